#include "QtLogCapture.h"
#include "StandInServices.h"

#include "shell/AppCfg.h"
#include "shell/InstallerSignature.h"
#include "shell/LanguageManager.h"
#include "shell/UpdateManager.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeHttpProxy.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/Http2Offer.h"
#include "cdrc/testsupport/TestInstallerSigner.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeHttpProxy;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::TestInstallerSigner;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

const QString kCheckPath = QStringLiteral("/api/appVersion/latest/info");
const QString kInstallerPath = QStringLiteral("/dl/CindrelSetup-1.2.0.run");

TEST(UpdateManagerRules, NewerVersionTable) {
    const struct {
        const char* candidate;
        bool newer;
    } cases[] = {
        {"v1.1.5", true},    {"1.1.4.0", false}, {"1.1.4", false},
        {" V1.1.4 ", false}, {"1.1.10", true},   {"1.2.0-beta", true},
        {"1.1", false},      {"", false},        {"1.0.9", false},
        {"2", true},         {"1.1.x", false},   {"1.1.99999999999", false},  // a part beyond 32 bits counts as 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateManager::isNewerVersion(QString::fromLatin1(c.candidate), QStringLiteral("1.1.4")), c.newer)
            << c.candidate;
    }
}

TEST(UpdateManagerRules, SizeTextAndSpeedTables) {
    const struct {
        const char* text;
        qint64 bytes;
    } sizes[] = {
        {"85.3 MB", static_cast<qint64>(85.3 * 1048576.0)},
        {"120", 120LL * 1048576},
        {"2 gb", 2LL * 1073741824},
        {"512KB", 512LL * 1024},
        {"about 7 B", 7},
        {"", 0},
        {"  ", 0},
        {"unknown", 0},
        // Beyond what a 64-bit size holds: unknown, never a wrapped value.
        {"99999999999999999999 GB", 0},
        {"8589934592 GB", 0},  // exactly 2^63 bytes
        {"8589934591 GB", 8589934591LL * 1073741824},
    };
    for (const auto& s : sizes) {
        EXPECT_EQ(UpdateManager::parseSizeText(QString::fromLatin1(s.text)), s.bytes) << s.text;
    }
    const struct {
        qint64 bytes;
        const char* text;
    } speeds[] = {{0, "0 B/s"},       {1023, "1023 B/s"},       {1024, "1.0 KB/s"},
                  {1536, "1.5 KB/s"}, {1048575, "1024.0 KB/s"}, {1048576, "1.0 MB/s"}};
    for (const auto& s : speeds) {
        EXPECT_EQ(UpdateManager::formatSpeed(s.bytes), QString::fromLatin1(s.text)) << s.bytes;
    }
}

TEST(UpdateManagerRules, InstallerFileNamesStayInTheUpdateFolder) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h.example/dl/CindrelSetup-1.2.0.run", "CindrelSetup-1.2.0.run"},
        {"https://h.example/dl/Cindrel%20Setup.run?x=1", "Cindrel Setup.run"},
        {"https://h.example/dl/", ""},
        {"https://h.example/dl/..%2F..%2Fevil.sh", "evil.sh"},
        {"https://h.example/dl/.bashrc", "bashrc"},
        {"https://h.example/dl/a%5Cb%0A.run", "a_b_.run"},
        {"https://h.example/dl/..", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateManager::installerFileName(QUrl(QString::fromLatin1(c.url))), QString::fromLatin1(c.name))
            << c.url;
    }
    EXPECT_EQ(UpdateManager::versionFromInstallerName(QStringLiteral("/x/CindrelSetup-1.2.0.run")), "1.2.0");
    EXPECT_EQ(UpdateManager::versionFromInstallerName(QStringLiteral("/x/setup.run")), "");
}

// RFC 8032, section 7.1, test 1, and the same checked against changed inputs.
TEST(InstallerSignatureTest, PublishedVectorAndAlterations) {
    const QByteArray key =
        InstallerSignature::publicKeyFromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const QByteArray signature = QByteArray::fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
        "be24655141438e7a100b");
    ASSERT_EQ(key.size(), 32);
    EXPECT_TRUE(InstallerSignature::verify(key, QByteArray(), signature));
    EXPECT_FALSE(InstallerSignature::verify(key, QByteArray("x"), signature));
    QByteArray flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(InstallerSignature::verify(key, QByteArray(), flipped));
    EXPECT_FALSE(InstallerSignature::verify(key, QByteArray(), signature.left(63)));
    EXPECT_FALSE(InstallerSignature::verify(QByteArray(), QByteArray(), signature));
    EXPECT_TRUE(InstallerSignature::publicKeyFromHex("abc").isEmpty());
    EXPECT_TRUE(InstallerSignature::publicKeyFromHex(QByteArray(64, 'g')).isEmpty());
}

// What the launcher was asked to do.
struct LaunchLog {
    QStringList started;
    QStringList opened;
    int quits = 0;
};

class UpdateManagerTest : public ::testing::Test {
protected:
    UpdateManagerTest() {
        QDir().mkpath(cacheDir());
        installer_ = QByteArray("#!/bin/sh\necho started > '") + dir_.filePath("marker").toUtf8() + "'\n";
    }
    void TearDown() override {
        manager_.reset();
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString cacheDir() const { return dir_.filePath("cache"); }
    QString updateDir() const { return dir_.filePath("cache/update"); }
    QString recordPath() const { return dir_.filePath("profile/.pending_install"); }
    QString installerFile() const { return updateDir() + "/CindrelSetup-1.2.0.run"; }

    UpdateSettings Settings() const {
        UpdateSettings settings;
        settings.currentVersion = QStringLiteral("1.1.4");
        settings.versionCheckBaseUrl = server_.BaseUrl();
        settings.pendingRecordPath = recordPath();
        settings.cacheDir = cacheDir();
        settings.installerPublicKey = signer_.PublicKey();
        settings.allowLoopbackHttp = true;
        return settings;
    }

    UpdateManager& Make(const UpdateSettings& settings) {
        manager_ = std::make_unique<UpdateManager>(settings, nullptr);
        manager_->setCacheDirectory(cacheDir());
        InstallerLauncher launcher;
        launcher.startDetached = [this](const QString& path) {
            launches_.started << path;
            return startSucceeds_;
        };
        launcher.openWithDesktop = [this](const QString& path) {
            launches_.opened << path;
            return false;
        };
        launcher.quit = [this] { ++launches_.quits; };
        manager_->setLauncher(launcher);
        return *manager_;
    }
    UpdateManager& Make() { return Make(Settings()); }

    void RouteVersion(const QString& version, const QString& url, const QString& size = QStringLiteral("1 KB")) {
        server_.Route(
            "POST", kCheckPath,
            EnvelopeReply(QJsonObject{
                {"versionNo", version}, {"needForceUpdate", true}, {"downloadLinux", url}, {"sizeLinux", size}}));
    }
    // A manual check that offers 1.2.0 from the fake server.
    void Offer(UpdateManager& manager) {
        RouteVersion(QStringLiteral("v1.2.0"), server_.Url(kInstallerPath).toString());
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        manager.checkUpdate(true);
        ASSERT_TRUE(WaitUntil([&] { return !available.isEmpty(); }));
    }
    void RouteSignature(const QByteArray& signedBytes) {
        server_.Route("GET", kInstallerPath + ".sig",
                      FakeReply::Raw(signer_.Sign(signedBytes), 200, "application/octet-stream"));
    }
    // Serves the installer and honours "Range" the way a file server does.
    void RouteInstallerWithRanges() {
        const QByteArray content = installer_;
        server_.Route("GET", kInstallerPath, [content](const HttpRequestRecord& request) {
            const QByteArray range = request.Header("Range");
            if (range.isEmpty()) {
                return FakeReply::Raw(content, 200, "application/octet-stream");
            }
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            if (from >= content.size()) {
                return std::move(FakeReply::Raw("", 416))
                    .WithHeader("Content-Range", "bytes */" + QByteArray::number(content.size()));
            }
            return std::move(FakeReply::Raw(content.mid(from), 206, "application/octet-stream"))
                .WithHeader("Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                                 QByteArray::number(content.size() - 1) + "/" +
                                                 QByteArray::number(content.size()));
        });
    }

    struct Outcome {
        bool finished = false;
        QString failure;
    };
    Outcome Download(UpdateManager& manager) {
        QSignalSpy finished(&manager, &UpdateManager::downloadFinished);
        QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
        manager.startDownload();
        EXPECT_TRUE(WaitUntil([&] { return !finished.isEmpty() || !failed.isEmpty(); }));
        EXPECT_EQ(finished.size() + failed.size(), 1);
        EXPECT_FALSE(manager.isDownloading());
        Outcome outcome;
        outcome.finished = !finished.isEmpty();
        if (!failed.isEmpty()) {
            outcome.failure = failed.at(0).at(0).toString();
        }
        return outcome;
    }

    void WriteRecord(const QString& file, bool pending, const QString& version) {
        QDir().mkpath(QFileInfo(recordPath()).absolutePath());
        WriteFile(
            recordPath(),
            QJsonDocument(QJsonObject{{"hasPending", pending}, {"filePath", file}, {"version", version}}).toJson());
    }
    QJsonObject Record() const { return QJsonDocument::fromJson(ReadFile(recordPath())).object(); }
    // The index of the first request to `path` among the server's records; -1 when none came.
    int FirstRequestIndex(const QString& path) const {
        const QList<HttpRequestRecord> requests = server_.Requests();
        for (qsizetype i = 0; i < requests.size(); ++i) {
            if (requests[i].path == path) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    TempDir dir_;
    FakeHttpServer server_;
    TestInstallerSigner signer_ = TestInstallerSigner::Generate();
    QByteArray installer_;
    std::unique_ptr<UpdateManager> manager_;
    LaunchLog launches_;
    bool startSucceeds_ = true;
};

TEST_F(UpdateManagerTest, CheckOffersTheNewerVersionAndNamesTheInstaller) {
    UpdateManager& manager = Make();
    QSignalSpy available(&manager, &UpdateManager::updateAvailable);
    Offer(manager);
    ASSERT_EQ(available.size(), 1);
    EXPECT_EQ(available.at(0).at(0).toString(), "1.2.0");
    EXPECT_TRUE(available.at(0).at(2).toBool());
    EXPECT_EQ(manager.latestVersion(), "1.2.0");
    EXPECT_EQ(manager.clientSize(), 1024);
    EXPECT_EQ(manager.downloadPath(), installerFile());
    EXPECT_TRUE(QFileInfo(updateDir()).isDir());

    const auto requests = server_.RequestsTo(kCheckPath);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json");
    EXPECT_TRUE(requests[0].body.isEmpty());

    // A URL without a file name gets the pattern name.
    RouteVersion(QStringLiteral("1.3.0"), server_.Url("/dl/").toString());
    manager.checkUpdate(true);
    ASSERT_TRUE(WaitUntil([&] { return available.size() == 2; }));
    EXPECT_EQ(manager.downloadPath(), updateDir() + "/CindrelSetup-1.3.0.run");
}

TEST_F(UpdateManagerTest, EveryOfferedInstallerNameLandsInTheUpdateFolder) {
    const struct {
        const char* path;  // of the download URL
        const char* name;  // in the update folder
    } cases[] = {
        {"/dl/:setup.run", ":setup.run"},  // not a Qt resource path
        {"/dl/..%2F..%2Fevil.sh", "evil.sh"},
        {"/dl/..", "CindrelSetup-1.2.0.run"},
        {"/dl/C:%5Cwin.run", "C:_win.run"},
    };
    UpdateManager& manager = Make();
    QSignalSpy available(&manager, &UpdateManager::updateAvailable);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RouteVersion(QStringLiteral("1.2.0"), server_.BaseUrl() + QLatin1String(c.path));
        const qsizetype before = available.size();
        manager.checkUpdate(true);
        ASSERT_TRUE(WaitUntil([&] { return available.size() == before + 1; }));
        EXPECT_EQ(manager.downloadPath(), updateDir() + "/" + QLatin1String(c.name));
    }
}

TEST_F(UpdateManagerTest, CheckFailuresReachOnlyAManualCheck) {
    UpdateManager& manager = Make();
    // A reply that fails after its status "200 OK": no server error, its own.
    FakeReply cutShort = FakeReply::Raw(R"({"resultCode":200})").WithHeader("Content-Length", "100");
    cutShort.closeAfterReply = true;
    const struct {
        FakeReply reply;
        bool manual;
        const char* expected;  // nullptr: nothing is emitted
        bool expectedIsTheStart = false;
    } cases[] = {
        {FakeReply::Raw("busy", 503), false, nullptr},
        {FakeReply::Raw("busy", 503), true, "Server error: HTTP 503"},
        {cutShort, true, "Connection closed"},
        {FakeReply::Raw("not gzip").WithHeader("Content-Encoding", "gzip"), true, "Decompression failed: ", true},
        {FakeReply::Raw("not json"), false, nullptr},
        {FakeReply::Raw("not json"), true, "Invalid server response format"},
        {EnvelopeReply(QJsonValue(), 500), true, "Failed to check for updates"},
        {EnvelopeReply(QJsonValue(), 500, std::nullopt, QStringLiteral("maintenance")), false, "maintenance"},
        {EnvelopeReply(QJsonObject{{"versionNo", "1.1.4"}}), false, nullptr},
    };
    for (const auto& c : cases) {
        server_.Route("POST", kCheckPath, c.reply);
        QSignalSpy failed(&manager, &UpdateManager::checkUpdateFailed);
        QSignalSpy status(&manager, &UpdateManager::checkStatusChanged);
        QSignalSpy none(&manager, &UpdateManager::noUpdateAvailable);
        manager.checkUpdate(c.manual);
        manager.checkUpdate(c.manual);  // ignored while the first runs
        ASSERT_TRUE(WaitUntil([&] { return status.size() == 2; }));
        cdrc::testsupport::SpinEventLoop(20ms);
        EXPECT_FALSE(manager.isChecking());
        EXPECT_TRUE(none.isEmpty());
        if (c.expected == nullptr) {
            EXPECT_TRUE(failed.isEmpty()) << failed.value(0).value(0).toString().toStdString();
        } else {
            ASSERT_EQ(failed.size(), 1) << c.expected;
            const QString text = failed.at(0).at(0).toString();
            if (c.expectedIsTheStart) {
                EXPECT_TRUE(text.startsWith(QString::fromLatin1(c.expected))) << text.toStdString();
            } else {
                EXPECT_EQ(text, QString::fromLatin1(c.expected)) << text.toStdString();
            }
        }
    }
    EXPECT_EQ(server_.RequestsTo(kCheckPath).size(), 9);

    server_.Route("POST", kCheckPath, EnvelopeReply(QJsonObject{{"versionNo", "1.1.4"}}));
    QSignalSpy none(&manager, &UpdateManager::noUpdateAvailable);
    manager.checkUpdate(true);
    EXPECT_TRUE(WaitUntil([&] { return !none.isEmpty(); }));
}

// A failed manual check is worded on what failed, not on the words Qt gave
// the failure: with the interface in Chinese (the program's catalogues and
// Qt's loaded as the program loads them, so that Qt tells its own errors in
// Chinese) an unknown host, a time-out and a refused certificate give the
// catalogue's Chinese for the message a start in English gives; a refused
// connection, which has no message of its own, shows Qt's words as Qt's own
// engine tells them in that language. What the window keeps reads in the
// other language after a switch, asked for as the window asks.
TEST_F(UpdateManagerTest, CheckFailuresAreWordedOnWhatFailedInEitherLanguage) {
    using cdrc::testsupport::TestCertificateAuthority;
    const cdrc::testsupport::ScopedTrustedCa trust(TestCertificateAuthority::Shared().Certificate());
    TestCertificateAuthority stranger;
    FakeHttpServer untrusted(stranger.IssueLoopbackServer().ServerConfiguration());
    FakeHttpServer silent;
    silent.Route("POST", kCheckPath, FakeReply::Silent());
    // A name that resolves nowhere, without a look-up leaving the machine:
    // the proxy the request goes through answers for it.
    FakeHttpProxy proxy;
    const QString unknownHost = QStringLiteral("updates.unknown.test");
    proxy.MarkHostUnknown(unknownHost);
    // Qt's own engine's words for a refused connection, in the language now current.
    const auto qtRefusal = [] {
        QNetworkAccessManager qt;
        std::unique_ptr<QNetworkReply> reply(qt.get(QNetworkRequest(QUrl(FakeHttpServer::RefusingUrl() + kCheckPath))));
        EXPECT_TRUE(WaitUntil([&reply] { return reply->isFinished(); }));
        EXPECT_EQ(reply->error(), QNetworkReply::ConnectionRefusedError);
        return reply->errorString();
    };

    const struct {
        const char* name;
        QString base;
        const char* english;  // nullptr: Qt's words for a refused connection
    } cases[] = {
        {"refused", FakeHttpServer::RefusingUrl(), nullptr},
        {"unknown host", QStringLiteral("https://") + unknownHost,
         "Cannot resolve server address, please check your network"},
        {"timed out", silent.BaseUrl(), "Connection timed out, please check your network and try again"},
        {"untrusted certificate", untrusted.BaseUrl(),
         "SSL verification failed, please check your network environment"},
    };
    for (const QString& start : {QStringLiteral("en"), QStringLiteral("zh_cn")}) {
        const QString other = start == QLatin1String("en") ? QStringLiteral("zh_cn") : QStringLiteral("en");
        LanguageManager language(nullptr);
        language.loadLanguage(start);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", started in " + start.toStdString());
            const auto expected = [&c, &qtRefusal] {
                return c.english != nullptr ? QCoreApplication::translate("UpdateManager", c.english) : qtRefusal();
            };
            UpdateSettings settings = Settings();
            settings.versionCheckBaseUrl = c.base;
            settings.checkTimeout = 2s;
            UpdateManager& manager = Make(settings);
            QSignalSpy failed(&manager, &UpdateManager::checkUpdateFailed);
            const bool throughProxy = QUrl(c.base).host() == unknownHost;
            if (throughProxy) {
                QNetworkProxy::setApplicationProxy(proxy.Proxy());
            }
            manager.checkUpdate(true);
            const bool answered = WaitUntil([&] { return !failed.isEmpty(); });
            if (throughProxy) {
                QNetworkProxy::setApplicationProxy(QNetworkProxy::DefaultProxy);
            }
            ASSERT_TRUE(answered);
            const QString shown = failed.at(0).at(0).toString();
            const QString inStart = expected();
            EXPECT_EQ(shown.toStdString(), inStart.toStdString());

            language.loadLanguage(other);
            const QString inOther = expected();
            EXPECT_NE(inOther, inStart) << "the catalogues tell it in each language";
            EXPECT_EQ(language.inCurrentLanguage(shown, QString()).toStdString(), inOther.toStdString());
            language.loadLanguage(start);
        }
    }
    ASSERT_FALSE(proxy.Requests().isEmpty());
    EXPECT_TRUE(proxy.Requests().last().target.startsWith(unknownHost.toLatin1() + ':'));
}

// The version reply is the REST server's and bounded like every other of its
// replies, however late the program's event loop gets to it.
TEST_F(UpdateManagerTest, VersionReplyStaysCappedWhileTheEventLoopIsHeld) {
    constexpr qint64 kLimit = 10 * 1024 * 1024;
    // The reply is to end at its cap however slow a loaded machine reads it.
    UpdateSettings settings = Settings();
    settings.checkTimeout = cdrc::testsupport::kCapCheckDeadline;
    UpdateManager& manager = Make(settings);
    QSignalSpy failed(&manager, &UpdateManager::checkUpdateFailed);
    QSignalSpy available(&manager, &UpdateManager::updateAvailable);
    const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
        server_, "POST", kCheckPath, [&] { manager.checkUpdate(true); }, 8 * kLimit);

    ASSERT_TRUE(flood.served);
    cdrc::testsupport::ExpectHeldWithinTheCap(flood, kLimit, 8 * kLimit);
    ASSERT_TRUE(WaitUntil([&] { return !manager.isChecking(); }));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("The version check reply is too large"));
    EXPECT_TRUE(available.isEmpty());
    ASSERT_TRUE(server_.WaitForReplyEnd(flood.requestIndex));
    EXPECT_TRUE(server_.Requests().value(flood.requestIndex).clientClosedEarly);
}

// The signature is a few dozen bytes: a reply that goes on is cut short
// within about a megabyte, and the installer is not kept.
TEST_F(UpdateManagerTest, SignatureReplyStaysCappedWhileTheEventLoopIsHeld) {
    constexpr qint64 kCeiling = 64 * 1024 * 1024;
    constexpr qint64 kHeldAtMost = 8 * 1024 * 1024;
    UpdateManager& manager = Make();
    Offer(manager);
    RouteInstallerWithRanges();
    QSignalSpy finished(&manager, &UpdateManager::downloadFinished);
    QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
    const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
        server_, "GET", kInstallerPath + ".sig", [&] { manager.startDownload(); }, kCeiling);

    ASSERT_TRUE(flood.served);
    std::printf("held %lld bytes, server sent %lld\n", static_cast<long long>(flood.heldBytes),
                static_cast<long long>(flood.sentBytes));
    EXPECT_LT(flood.sentBytes, kCeiling) << "the client kept taking the reply";
    EXPECT_LE(flood.heldBytes, kHeldAtMost) << "the client held the reply far past the limit";
    ASSERT_TRUE(WaitUntil([&] { return !failed.isEmpty(); }));
    EXPECT_EQ(failed.at(0).at(0).toString(),
              QStringLiteral("Download error: the installer's signature could not be fetched"));
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(manager.hasPendingInstall());
    EXPECT_FALSE(QFileInfo::exists(installerFile() + ".sig"));
}

// The log gets the start of the version reply, with the secrets of a signed
// download address masked, never the whole reply.
TEST_F(UpdateManagerTest, VersionReplyIsLoggedAsABoundedMaskedExcerpt) {
    const QString signedUrl =
        server_.Url(kInstallerPath).toString() + QStringLiteral("?X-Amz-Date=1&X-Amz-Signature=SECRETSIG0");
    server_.Route(
        "POST", kCheckPath,
        EnvelopeReply(QJsonObject{
            {"versionNo", "1.1.4"}, {"downloadLinux", signedUrl}, {"pad", QString(1024 * 1024, QLatin1Char('p'))}}));
    UpdateManager& manager = Make();
    QSignalSpy none(&manager, &UpdateManager::noUpdateAvailable);
    QtLogCapture log;
    manager.checkUpdate(true);
    ASSERT_TRUE(WaitUntil([&] { return !none.isEmpty(); }));
    const QStringList lines = log.Lines().filter(QStringLiteral("[UpdateCheck] HTTP 200"));
    ASSERT_EQ(lines.size(), 1) << log.Text().left(2000).toStdString();
    EXPECT_LE(lines[0].size(), 4096);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("X-Amz-Signature=<redacted>"))) << lines[0].toStdString();
    EXPECT_FALSE(log.Text().contains(QStringLiteral("SECRETSIG0")));
}

// Version check and signature are capped replies: they ask for HTTP/1.1 even
// of a server that offers HTTP/2 (a read-buffer cap does not hold over it).
TEST_F(UpdateManagerTest, CappedRequestsAskForHttp1EvenOfAServerThatOffersHttp2) {
    using cdrc::testsupport::TestCertificateAuthority;
    const cdrc::testsupport::ScopedTrustedCa trust(TestCertificateAuthority::Shared().Certificate());
    FakeHttpServer http2(TestCertificateAuthority::Shared().IssueLoopbackServer().Http2OfferingConfiguration());
    FakeHttpServer http1(TestCertificateAuthority::Shared().IssueLoopbackServer().ServerConfiguration());

    ASSERT_TRUE(cdrc::testsupport::ExpectQtDefaultsTakeHttp2(http2));

    // The installer comes from a server of HTTP/1.1 only; its signature is
    // sent on to the one that offers HTTP/2.
    UpdateSettings settings = Settings();
    settings.versionCheckBaseUrl = http2.BaseUrl();
    UpdateManager& manager = Make(settings);
    http2.Route(
        "POST", kCheckPath,
        EnvelopeReply(QJsonObject{{"versionNo", "1.2.0"}, {"downloadLinux", http1.Url(kInstallerPath).toString()}}));
    QSignalSpy available(&manager, &UpdateManager::updateAvailable);
    QSignalSpy checkFailed(&manager, &UpdateManager::checkUpdateFailed);
    manager.checkUpdate(true);
    ASSERT_TRUE(WaitUntil([&] { return !available.isEmpty() || !checkFailed.isEmpty(); }));
    // The aborted probe's connection may still leave records of its HTTP/2
    // preface behind: look at the requests by their path.
    ASSERT_EQ(http2.RequestsTo(kCheckPath).size(), 1);
    EXPECT_EQ(http2.RequestsTo(kCheckPath)[0].version, QByteArray("HTTP/1.1"));
    ASSERT_EQ(available.size(), 1) << checkFailed.value(0).value(0).toString().toStdString();
    http1.Route("GET", kInstallerPath, FakeReply::Raw(installer_, 200, "application/octet-stream"));
    http1.Route("GET", kInstallerPath + ".sig", FakeReply::Redirect(http2.Url(kInstallerPath + ".sig"), 307));
    http2.Route("GET", kInstallerPath + ".sig",
                FakeReply::Raw(signer_.Sign(installer_), 200, "application/octet-stream"));
    const Outcome outcome = Download(manager);
    EXPECT_TRUE(outcome.finished) << outcome.failure.toStdString();

    const QList<HttpRequestRecord> signatures = http2.RequestsTo(kInstallerPath + ".sig");
    ASSERT_EQ(signatures.size(), 1);
    EXPECT_EQ(signatures[0].version, QByteArray("HTTP/1.1"));
    for (const HttpRequestRecord& request : http2.Requests()) {
        EXPECT_NE(request.version, QByteArray("HTTP/2.0")) << request.method.toStdString();
    }
}

TEST_F(UpdateManagerTest, FullDownloadKeepsTheSignatureAndMarksThePendingInstall) {
    // The record names a file the program will run: its owner's alone, under
    // a umask that lets everybody read.
    const mode_t old_umask = ::umask(022);
    UpdateManager& manager = Make();
    Offer(manager);
    RouteInstallerWithRanges();
    RouteSignature(installer_);
    QSignalSpy reminder(&manager, &UpdateManager::pendingInstallReminder);
    const Outcome outcome = Download(manager);
    ASSERT_TRUE(outcome.finished) << outcome.failure.toStdString();
    EXPECT_EQ(ReadFile(installerFile()), installer_);
    EXPECT_EQ(ReadFile(installerFile() + ".sig"), signer_.Sign(installer_));
    EXPECT_DOUBLE_EQ(manager.downloadProgress(), 1.0);
    ASSERT_EQ(reminder.size(), 1);
    EXPECT_EQ(reminder.at(0).at(0).toString(), installerFile());
    EXPECT_TRUE(manager.hasPendingInstall());
    const QJsonObject record = Record();
    EXPECT_EQ(record.value("hasPending"), QJsonValue(true));
    EXPECT_EQ(record.value("filePath").toString(), installerFile());
    EXPECT_EQ(record.value("version").toString(), "1.2.0");
    // Members in the record's fixed order, indented by four spaces.
    const QByteArray raw = ReadFile(recordPath());
    EXPECT_LT(raw.indexOf("\"filePath\""), raw.indexOf("\"hasPending\""));
    EXPECT_LT(raw.indexOf("\"hasPending\""), raw.indexOf("\"version\""));
    EXPECT_TRUE(raw.contains("\n    \"filePath\""));
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(recordPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The signature is checked as soon as the download is complete: a tampered
// installer is never reported as downloaded, and nothing of it is kept.
TEST_F(UpdateManagerTest, TamperedDownloadIsDeletedAndReportedAsAFailedDownload) {
    UpdateManager& manager = Make();
    Offer(manager);
    RouteInstallerWithRanges();
    RouteSignature(QByteArray("the installer the publisher signed"));
    QSignalSpy reminder(&manager, &UpdateManager::pendingInstallReminder);
    Outcome outcome = Download(manager);
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(outcome.failure, "Download error: the installer failed its signature check");
    EXPECT_TRUE(reminder.isEmpty());
    EXPECT_FALSE(manager.hasPendingInstall());
    EXPECT_FALSE(QFileInfo::exists(installerFile()));
    EXPECT_FALSE(QFileInfo::exists(installerFile() + ".sig"));
    EXPECT_TRUE(!QFileInfo::exists(recordPath()) || Record().value("hasPending") != QJsonValue(true));

    // The next attempt starts from nothing and succeeds once the pair matches.
    RouteSignature(installer_);
    outcome = Download(manager);
    ASSERT_TRUE(outcome.finished) << outcome.failure.toStdString();
    EXPECT_TRUE(server_.RequestsTo(kInstallerPath).last().Header("Range").isEmpty());
    EXPECT_TRUE(manager.hasPendingInstall());
}

// The signature sits beside the installer under the installer's own encoded
// path: an address whose path holds encoded "../" never leads the signature
// request to another file of the server.
TEST_F(UpdateManagerTest, SignatureAddressKeepsTheInstallersEncodedPath) {
    UpdateManager& manager = Make();
    const QString decoded = QStringLiteral("/dl/../../evil.run");
    RouteVersion(QStringLiteral("1.2.0"), server_.BaseUrl() + QStringLiteral("/dl/..%2F..%2Fevil.run"));
    QSignalSpy available(&manager, &UpdateManager::updateAvailable);
    manager.checkUpdate(true);
    ASSERT_TRUE(WaitUntil([&] { return !available.isEmpty(); }));
    server_.Route("GET", decoded, FakeReply::Raw(installer_, 200, "application/octet-stream"));
    server_.Route("GET", decoded + ".sig", FakeReply::Raw(signer_.Sign(installer_), 200, "application/octet-stream"));
    server_.Route("GET", QStringLiteral("/evil.run.sig"),
                  FakeReply::Raw(signer_.Sign("another file"), 200, "application/octet-stream"));

    const Outcome outcome = Download(manager);
    ASSERT_TRUE(outcome.finished) << outcome.failure.toStdString();
    const auto signatureRequests = server_.RequestsTo(decoded + ".sig");
    ASSERT_EQ(signatureRequests.size(), 1);
    EXPECT_EQ(signatureRequests[0].target, "/dl/..%2F..%2Fevil.run.sig");
    EXPECT_TRUE(server_.RequestsTo(QStringLiteral("/evil.run.sig")).isEmpty());
}

// A build whose profile has no installer key cannot check an installer, so
// it downloads none and says so; an installer left from a build that had a
// key is neither started nor offered again.
TEST_F(UpdateManagerTest, WithoutAnInstallerKeyNothingIsDownloadedOrStarted) {
    const QString cannot =
        QStringLiteral("This build cannot install updates. Please get the new version from the official website.");
    EXPECT_TRUE(Make().canInstallUpdates());
    UpdateSettings settings = Settings();
    settings.installerPublicKey.clear();
    UpdateManager& manager = Make(settings);
    EXPECT_FALSE(manager.canInstallUpdates());
    Offer(manager);
    RouteInstallerWithRanges();
    RouteSignature(installer_);
    QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
    manager.startDownload();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), cannot);
    EXPECT_FALSE(manager.isDownloading());
    EXPECT_TRUE(server_.RequestsTo(kInstallerPath).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(installerFile()));

    manager_.reset();
    QDir().mkpath(updateDir());
    WriteFile(installerFile(), installer_);
    WriteFile(installerFile() + ".sig", signer_.Sign(installer_));
    WriteRecord(installerFile(), true, "1.2.0");
    UpdateManager& restored = Make(settings);
    QSignalSpy checkFailed(&restored, &UpdateManager::checkUpdateFailed);
    restored.installUpdate();
    EXPECT_TRUE(launches_.started.isEmpty());
    EXPECT_TRUE(launches_.opened.isEmpty());
    EXPECT_EQ(launches_.quits, 0);
    ASSERT_EQ(checkFailed.size(), 1);
    EXPECT_EQ(checkFailed.at(0).at(0).toString(), cannot);
    EXPECT_FALSE(restored.hasPendingInstall());
    EXPECT_EQ(Record().value("hasPending"), QJsonValue(false));
}

TEST_F(UpdateManagerTest, ResumeAsksForTheRestAndCompletes) {
    UpdateManager& manager = Make();
    Offer(manager);
    RouteInstallerWithRanges();
    RouteSignature(installer_);
    WriteFile(installerFile(), installer_.left(10));
    const Outcome outcome = Download(manager);
    ASSERT_TRUE(outcome.finished) << outcome.failure.toStdString();
    const auto requests = server_.RequestsTo(kInstallerPath);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=10-");
    EXPECT_EQ(ReadFile(installerFile()), installer_);
}

TEST_F(UpdateManagerTest, ServerIgnoringTheRangeRestartsTheFile) {
    UpdateManager& manager = Make();
    Offer(manager);
    server_.Route("GET", kInstallerPath, FakeReply::Raw(installer_, 200, "application/octet-stream"));
    RouteSignature(installer_);
    WriteFile(installerFile(), "stale bytes of another file");
    QSignalSpy progress(&manager, &UpdateManager::downloadProgressChanged);
    const Outcome outcome = Download(manager);
    ASSERT_TRUE(outcome.finished) << outcome.failure.toStdString();
    EXPECT_EQ(ReadFile(installerFile()), installer_);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.first().at(0).toDouble(), 0.0);  // progress starts over
}

TEST_F(UpdateManagerTest, RangePastTheEndCompletesOnlyAMatchingFile) {
    UpdateManager& manager = Make();
    Offer(manager);
    RouteInstallerWithRanges();
    RouteSignature(installer_);
    WriteFile(installerFile(), installer_);
    Outcome outcome = Download(manager);
    EXPECT_TRUE(outcome.finished) << outcome.failure.toStdString();
    EXPECT_EQ(ReadFile(installerFile()), installer_);

    // A longer file of the same name is not the server's file: it goes.
    WriteFile(installerFile(), installer_ + "trailing");
    outcome = Download(manager);
    EXPECT_FALSE(outcome.finished);
    EXPECT_TRUE(outcome.failure.startsWith("Download error: "));
    EXPECT_FALSE(QFileInfo::exists(installerFile()));
}

TEST_F(UpdateManagerTest, ShortBodyFailsAndKeepsThePartForResume) {
    UpdateManager& manager = Make();
    Offer(manager);
    FakeReply cut = std::move(FakeReply::Raw(installer_.left(20), 200, "application/octet-stream"))
                        .WithHeader("Content-Length", QByteArray::number(installer_.size()));
    cut.closeAfterReply = true;
    server_.Enqueue("GET", kInstallerPath, cut);
    RouteInstallerWithRanges();
    RouteSignature(installer_);
    Outcome outcome = Download(manager);
    EXPECT_FALSE(outcome.finished);
    EXPECT_TRUE(outcome.failure.startsWith("Download error: "));
    EXPECT_FALSE(manager.hasPendingInstall());
    EXPECT_EQ(ReadFile(installerFile()), installer_.left(20));

    outcome = Download(manager);
    ASSERT_TRUE(outcome.finished) << outcome.failure.toStdString();
    EXPECT_EQ(server_.RequestsTo(kInstallerPath).last().Header("Range"), "bytes=20-");
    EXPECT_EQ(ReadFile(installerFile()), installer_);
}

// The installer may be as large as the program's limit and no larger: a
// download that announces more, or brings more (in one go, or after a
// resumed part), is stopped, reported as failed, and what it wrote removed.
TEST_F(UpdateManagerTest, InstallerPastTheLimitIsStoppedReportedAndRemoved) {
    constexpr qint64 kLimit = 256 * 1024;
    const QByteArray atTheLimit(kLimit, 'x');  // the fake server's filler
    struct Case {
        const char* name;
        QByteArray partial;  // on disk before the download
        FakeReply reply;
        bool finishes;
    };
    const Case cases[] = {
        {"announced past the limit", {}, FakeReply::Generated(kLimit + 1, true), false},
        {"streamed past the limit", {}, FakeReply::Generated(4 * kLimit, false), false},
        {"resumed past the limit", QByteArray(kLimit / 2, 'x'),
         std::move(FakeReply::Generated(kLimit, true))
             .WithHeader("Content-Range", "bytes " + QByteArray::number(kLimit / 2) + "-" +
                                              QByteArray::number(kLimit / 2 + kLimit - 1) + "/" +
                                              QByteArray::number(kLimit / 2 + kLimit)),
         false},
        // Last: it leaves an installer pending.
        {"exactly the limit", {}, FakeReply::Generated(kLimit, true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateSettings settings = Settings();
        settings.maxInstallerBytes = kLimit;
        UpdateManager& manager = Make(settings);
        Offer(manager);
        FakeReply reply = c.reply;
        if (!c.partial.isEmpty()) {
            reply.status = 206;
            WriteFile(installerFile(), c.partial);
        } else {
            QFile::remove(installerFile());
        }
        server_.Enqueue("GET", kInstallerPath, reply);
        RouteSignature(atTheLimit);
        const Outcome outcome = Download(manager);
        if (c.finishes) {
            EXPECT_TRUE(outcome.finished) << outcome.failure.toStdString();
            EXPECT_EQ(ReadFile(installerFile()), atTheLimit);
            continue;
        }
        EXPECT_FALSE(outcome.finished);
        EXPECT_EQ(outcome.failure, QStringLiteral("Download error: the installer is larger than 262144 bytes"));
        EXPECT_FALSE(QFileInfo::exists(installerFile()));
        EXPECT_FALSE(manager.hasPendingInstall());
        // Nothing more was asked for: no signature of a refused installer.
        EXPECT_EQ(server_.Requests().last().path, kInstallerPath);
    }
}

// Whatever the server sends, the download holds about one read buffer of it:
// bytes leave the socket only as fast as they reach the file, also while the
// program's event loop is busy elsewhere (a gibibyte offered, the default
// installer limit in force).
TEST_F(UpdateManagerTest, DownloadHoldsAboutAReadBufferWhileTheEventLoopIsHeld) {
    constexpr qint64 kOffered = qint64(1) << 30;
    UpdateManager& manager = Make();
    Offer(manager);
    QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
    const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
        server_, "GET", kInstallerPath, [&] { manager.startDownload(); }, kOffered);

    ASSERT_TRUE(flood.served);
    cdrc::testsupport::ExpectHeldWithinTheCap(flood, UpdateManager::kDownloadReadBufferBytes, kOffered);
    EXPECT_TRUE(manager.isDownloading());
    EXPECT_TRUE(failed.isEmpty());
    manager.pauseDownload();
    ASSERT_TRUE(server_.WaitForReplyEnd(flood.requestIndex));
    EXPECT_TRUE(server_.Requests().value(flood.requestIndex).clientClosedEarly);
}

// The most the system's socket buffers on a loopback connection can hold:
// the largest receive and send buffers TCP grows to. Fails the test when the
// settings cannot be read.
qint64 LoopbackSocketBufferBytes() {
    qint64 total = 0;
    for (const char* setting : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        const QList<QByteArray> values = ReadFile(QString::fromLatin1(setting)).simplified().split(' ');
        bool ok = values.size() == 3;
        const qint64 largest = ok ? values[2].toLongLong(&ok) : 0;
        EXPECT_TRUE(ok && largest > 0) << setting << " does not hold three sizes";
        total += largest;
    }
    return total;
}

// A server that sends far more than the installer limit (a gibibyte, with no
// length announced) is stopped within a read buffer of the limit, with the
// process's heap near a small constant all the while, not only once the
// event loop gets to the bytes.
TEST_F(UpdateManagerTest, DownloadPastTheLimitEndsWithinAReadBufferOfIt) {
    constexpr qint64 kLimit = 20 * 1024 * 1024;
    constexpr qint64 kOffered = qint64(1) << 30;
    const qint64 socketBuffers = LoopbackSocketBufferBytes();
    ASSERT_FALSE(HasFailure());
    for (const bool closeDelimited : {false, true}) {
        SCOPED_TRACE(closeDelimited ? "ended by closing the connection" : "chunked");
        UpdateSettings settings = Settings();
        settings.maxInstallerBytes = kLimit;
        UpdateManager& manager = Make(settings);
        Offer(manager);
        QFile::remove(installerFile());
        FakeReply flood = FakeReply::Generated(kOffered, false);
        flood.closeDelimited = closeDelimited;
        flood.pieceBytes = 256 * 1024;
        server_.ClearRequests();
        server_.Enqueue("GET", kInstallerPath, flood);

        cdrc::testsupport::HeapPeakSampler heap;
        const Outcome outcome = Download(manager);
        const qint64 peak = heap.PeakGrowth();
        const int index = FirstRequestIndex(kInstallerPath);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(server_.WaitForReplyEnd(index));
        const qint64 sent = server_.Requests().value(index).replyBodyBytesSent;
        std::printf("heap peak +%lld bytes, server sent %lld bytes\n", static_cast<long long>(peak),
                    static_cast<long long>(sent));
        EXPECT_FALSE(outcome.finished);
        EXPECT_EQ(outcome.failure, QStringLiteral("Download error: the installer is larger than 20971520 bytes"));
        EXPECT_FALSE(QFileInfo::exists(installerFile()));
        EXPECT_LE(peak, cdrc::testsupport::kPeakLimitsAtMost * UpdateManager::kDownloadReadBufferBytes)
            << "the download held far more than its read buffer";
        EXPECT_LE(sent, kLimit + cdrc::testsupport::kHeldLimitsAtMost * UpdateManager::kDownloadReadBufferBytes +
                            socketBuffers)
            << "the download took far more than the limit off the socket";
    }
}

// A download that brings nothing for the stall time-out (a silent server, a
// header section that never ends) fails as a broken download does, and the
// user's next try through the same manager goes through; one that keeps
// bringing bytes, however slowly, goes on past that time: a download has no
// time limit of its own. The cases run side by side.
TEST_F(UpdateManagerTest, DownloadWithoutProgressFailsAndASlowOneGoesOn) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool progresses;
        const char* failure;  // what a download that makes no progress ends in
    };
    const Case cases[] = {
        {"silent", FakeReply::Silent(), false,
         "Download error: Connection timed out, please check your network and try again"},
        {"endless header section", FakeReply::EndlessHeaders(), false,
         "Download error: the server's reply header is too large"},
        {"trickle", FakeReply::Trickle(), true, ""},
    };
    struct Running {
        const Case* c;
        QString path;
        QString file;
        std::unique_ptr<UpdateManager> manager;
        std::unique_ptr<QSignalSpy> failed;
        std::unique_ptr<QSignalSpy> finished;
    };
    std::vector<Running> running;
    for (const Case& c : cases) {
        Running r;
        r.c = &c;
        const QString folder = QStringLiteral("/dl/%1/").arg(running.size());
        r.path = folder + QStringLiteral("CindrelSetup-1.2.0.run");
        const QString cache = dir_.filePath(QStringLiteral("cache-%1").arg(running.size()));
        r.file = cache + QStringLiteral("/update/CindrelSetup-1.2.0.run");
        UpdateSettings settings = Settings();
        settings.cacheDir = cache;
        r.manager = std::make_unique<UpdateManager>(settings, nullptr);
        r.manager->setCacheDirectory(cache);
        RouteVersion(QStringLiteral("v1.2.0"), server_.Url(r.path).toString());
        QSignalSpy available(r.manager.get(), &UpdateManager::updateAvailable);
        r.manager->checkUpdate(true);
        ASSERT_TRUE(WaitUntil([&] { return !available.isEmpty(); })) << c.name;
        server_.Enqueue("GET", r.path, c.reply);
        // What a later try gets.
        server_.Route("GET", r.path, FakeReply::Raw(installer_, 200, "application/octet-stream"));
        server_.Route("GET", r.path + ".sig",
                      FakeReply::Raw(signer_.Sign(installer_), 200, "application/octet-stream"));
        r.failed = std::make_unique<QSignalSpy>(r.manager.get(), &UpdateManager::downloadFailed);
        r.finished = std::make_unique<QSignalSpy>(r.manager.get(), &UpdateManager::downloadFinished);
        running.push_back(std::move(r));
    }
    QElapsedTimer clock;
    clock.start();
    for (Running& r : running) {
        r.manager->startDownload();
        ASSERT_TRUE(r.manager->isDownloading()) << r.c->name;
    }

    for (Running& r : running) {
        if (r.c->progresses) {
            continue;
        }
        SCOPED_TRACE(r.c->name);
        ASSERT_TRUE(WaitUntil([&] { return !r.failed->isEmpty(); })) << "the download never ended";
        EXPECT_EQ(r.failed->at(0).at(0).toString(), QString::fromUtf8(r.c->failure));
        EXPECT_TRUE(r.finished->isEmpty());
        EXPECT_FALSE(r.manager->isDownloading());
    }
    // The silent one ends at the stall time-out, whose coarse timer may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), UpdateManager::kDownloadStallTimeout.count() * 9 / 10)
        << "ended before the stall time-out";

    // Past the stall time-out, the slow one still goes on.
    const auto pastTheTimeOut = UpdateManager::kDownloadStallTimeout + 5s;
    if (clock.elapsed() < pastTheTimeOut.count()) {
        cdrc::testsupport::SpinEventLoop(std::chrono::milliseconds(pastTheTimeOut.count() - clock.elapsed()));
    }
    for (Running& r : running) {
        if (!r.c->progresses) {
            continue;
        }
        SCOPED_TRACE(r.c->name);
        EXPECT_TRUE(r.manager->isDownloading());
        EXPECT_TRUE(r.failed->isEmpty());
        const qint64 before = QFileInfo(r.file).size();
        EXPECT_GT(before, 0);
        EXPECT_TRUE(WaitUntil([&] { return QFileInfo(r.file).size() > before; })) << "no more bytes came";
        r.manager->pauseDownload();
    }

    // The failed ones: the connection was let go, and the next try goes through.
    for (Running& r : running) {
        if (r.c->progresses) {
            continue;
        }
        SCOPED_TRACE(r.c->name);
        const int index = FirstRequestIndex(r.path);
        ASSERT_GE(index, 0);
        EXPECT_TRUE(server_.WaitForReplyEnd(index)) << "the connection is still open";
        r.failed->clear();
        r.manager->startDownload();
        ASSERT_TRUE(WaitUntil([&] { return !r.finished->isEmpty() || !r.failed->isEmpty(); }))
            << "the next try never ended";
        EXPECT_EQ(r.finished->size(), 1) << (r.failed->isEmpty() ? "" : r.failed->at(0).at(0).toString().toStdString());
        EXPECT_EQ(ReadFile(r.file), installer_);
    }
}

// An error page is no part of the installer and is read no further than any
// reply of the program: one that goes on, or announces more than the reply
// cap, is cut there and reported by its status; a short one ends as it is,
// with the text it always had. None of them moves the progress, nothing of
// them lands in the file, and the next try goes through.
TEST_F(UpdateManagerTest, ErrorPageIsReadNoFurtherThanTheReplyCap) {
    const qint64 socketBuffers = LoopbackSocketBufferBytes();
    ASSERT_FALSE(HasFailure());
    const auto withStatus = [](FakeReply reply, int status) {
        reply.status = status;
        return reply;
    };
    struct Case {
        const char* name;
        FakeReply reply;
        bool cut;  // the client ends it
        QString failure;
    };
    const Case cases[] = {
        {"short page", FakeReply::Raw("<html>not here</html>", 404, "text/html"), false,
         QStringLiteral("Download error: Error transferring %1 - server replied: Not Found")
             .arg(server_.Url(kInstallerPath).toString())},
        {"endless page, chunked", withStatus(FakeReply::Endless(), 404), true,
         QStringLiteral("Download error: Server error: HTTP 404")},
        {"endless page, ended by closing", withStatus(FakeReply::Endless(true), 404), true,
         QStringLiteral("Download error: Server error: HTTP 404")},
        {"page announcing a gibibyte", withStatus(FakeReply::Generated(cdrc::testsupport::kEndlessBytes, true), 500),
         true, QStringLiteral("Download error: Server error: HTTP 500")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateManager& manager = Make();
        Offer(manager);
        QFile::remove(installerFile());
        server_.ClearRequests();
        server_.Enqueue("GET", kInstallerPath, c.reply);
        QSignalSpy progress(&manager, &UpdateManager::downloadProgressChanged);

        const Outcome outcome = Download(manager);

        EXPECT_FALSE(outcome.finished);
        EXPECT_EQ(outcome.failure, c.failure);
        for (const QList<QVariant>& emitted : progress) {
            EXPECT_LT(emitted.at(0).toDouble(), 1.0) << "an error page showed as progress";
        }
        EXPECT_LT(manager.downloadProgress(), 1.0);
        EXPECT_TRUE(ReadFile(installerFile()).isEmpty());
        const int index = FirstRequestIndex(kInstallerPath);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(server_.WaitForReplyEnd(index)) << "the connection was never closed";
        const HttpRequestRecord record = server_.Requests().value(index);
        std::printf("%s: server sent %lld bytes\n", c.name, static_cast<long long>(record.replyBodyBytesSent));
        EXPECT_EQ(record.clientClosedEarly, c.cut);
        EXPECT_LE(record.replyBodyBytesSent,
                  cdrc::net::kMaxReplyBytes +
                      cdrc::testsupport::kHeldLimitsAtMost * UpdateManager::kDownloadReadBufferBytes + socketBuffers)
            << "the error page was read far past the reply cap";

        RouteInstallerWithRanges();
        RouteSignature(installer_);
        const Outcome next = Download(manager);
        EXPECT_TRUE(next.finished) << next.failure.toStdString();
        EXPECT_EQ(ReadFile(installerFile()), installer_);
    }
}

// Progress is the share of the installer's whole length that has come; a
// download whose whole length the server does not give (chunked, ended by
// closing, a range whose total is "*") shows its progress as unknown, never
// as done, and no time left. Each reply goes on far longer than it is
// looked at.
TEST_F(UpdateManagerTest, ProgressWithoutATotalIsUnknown) {
    constexpr qint64 kOffered = qint64(1) << 30;
    constexpr qint64 kPartial = 1024 * 1024;
    const QByteArray rangeStart =
        "bytes " + QByteArray::number(kPartial) + "-" + QByteArray::number(kPartial + kOffered - 1) + "/";
    const auto paced = [](FakeReply reply, int status, const QByteArray& contentRange) {
        // A first piece moves a known progress past the display's step.
        reply.pieceBytes = 4 * 1024 * 1024;
        reply.pieceInterval = 200ms;
        reply.status = status;
        return contentRange.isEmpty() ? reply : std::move(reply).WithHeader("Content-Range", contentRange);
    };
    FakeReply closing = FakeReply::Generated(kOffered, false);
    closing.closeDelimited = true;
    struct Case {
        const char* name;
        bool resumed;  // a part of kPartial bytes is on disk
        FakeReply reply;
        bool known;
    };
    const Case cases[] = {
        {"announced length", false, paced(FakeReply::Generated(kOffered, true), 200, {}), true},
        {"resumed, total given", true,
         paced(FakeReply::Generated(kOffered, true), 206, rangeStart + QByteArray::number(kPartial + kOffered)), true},
        {"chunked", false, paced(FakeReply::Generated(kOffered, false), 200, {}), false},
        {"ended by closing", false, paced(closing, 200, {}), false},
        {"resumed, total not given", true, paced(FakeReply::Generated(kOffered, true), 206, rangeStart + "*"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateManager& manager = Make();
        Offer(manager);
        if (c.resumed) {
            WriteFile(installerFile(), QByteArray(kPartial, 'x'));
        } else {
            QFile::remove(installerFile());
        }
        server_.Enqueue("GET", kInstallerPath, c.reply);
        QSignalSpy progress(&manager, &UpdateManager::downloadProgressChanged);
        QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
        manager.startDownload();
        ASSERT_TRUE(WaitUntil([&] { return !progress.isEmpty() || !failed.isEmpty(); }));
        ASSERT_TRUE(failed.isEmpty()) << failed.at(0).at(0).toString().toStdString();
        ASSERT_TRUE(manager.isDownloading());
        if (c.known) {
            EXPECT_GT(manager.downloadProgress(), 0.0);
            EXPECT_LT(manager.downloadProgress(), 1.0);
        } else {
            EXPECT_EQ(manager.downloadProgress(), UpdateManager::kProgressUnknown);
            // A second's worth of bytes gives the speed, and still no time left.
            ASSERT_TRUE(WaitUntil([&] {
                const QString speed = manager.downloadSpeed();
                return !speed.isEmpty() && speed != QStringLiteral("0 B/s");
            }));
            EXPECT_EQ(manager.downloadProgress(), UpdateManager::kProgressUnknown);
            EXPECT_EQ(manager.downloadEta(), QString());
        }
        ASSERT_TRUE(manager.isDownloading());
        manager.pauseDownload();
    }
}

TEST_F(UpdateManagerTest, PauseReportsNothingAndResumesFromThePartialFile) {
    UpdateManager& manager = Make();
    Offer(manager);
    const qint64 total = 4 * 1024 * 1024;
    server_.Enqueue("GET", kInstallerPath, FakeReply::Generated(total, true, 20ms));
    const QByteArray whole(static_cast<qsizetype>(total), 'x');
    server_.Route("GET", kInstallerPath, [&whole](const HttpRequestRecord& request) {
        const qint64 from = request.Header("Range").mid(6).chopped(1).toLongLong();
        return std::move(FakeReply::Raw(whole.mid(from), 206, "application/octet-stream"))
            .WithHeader("Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                             QByteArray::number(whole.size() - 1) + "/" +
                                             QByteArray::number(whole.size()));
    });
    RouteSignature(whole);

    QSignalSpy finished(&manager, &UpdateManager::downloadFinished);
    QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
    manager.startDownload();
    ASSERT_TRUE(manager.isDownloading());
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(installerFile()).size() > 0; }));
    manager.pauseDownload();
    EXPECT_FALSE(manager.isDownloading());
    cdrc::testsupport::SpinEventLoop(200ms);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(failed.isEmpty());
    const qint64 partial = QFileInfo(installerFile()).size();
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, total);

    const Outcome outcome = Download(manager);
    ASSERT_TRUE(outcome.finished) << outcome.failure.toStdString();
    EXPECT_EQ(server_.RequestsTo(kInstallerPath).last().Header("Range"), "bytes=" + QByteArray::number(partial) + "-");
    EXPECT_EQ(QFileInfo(installerFile()).size(), total);
}

TEST_F(UpdateManagerTest, DownloadAddressesOtherThanHttpsAreRefused) {
    const struct {
        const char* url;
        bool allowLoopbackHttp;
    } cases[] = {
        {"http://127.0.0.1:9/dl/setup.run", false},
        {"http://203.0.113.5/dl/setup.run", true},
        {"ftp://127.0.0.1/dl/setup.run", true},
        {"file:///tmp/setup.run", true},
    };
    for (const auto& c : cases) {
        UpdateSettings settings = Settings();
        settings.allowLoopbackHttp = c.allowLoopbackHttp;
        UpdateManager& manager = Make(settings);
        RouteVersion(QStringLiteral("1.2.0"), QString::fromLatin1(c.url));
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        manager.checkUpdate(true);
        ASSERT_TRUE(WaitUntil([&] { return !available.isEmpty(); }));
        QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
        manager.startDownload();
        ASSERT_EQ(failed.size(), 1) << c.url;
        EXPECT_EQ(failed.at(0).at(0).toString(), "Invalid download URL");
        EXPECT_FALSE(manager.isDownloading());
    }
}

TEST_F(UpdateManagerTest, PendingRecordRestoredStaleOrMissing) {
    QDir().mkpath(updateDir());
    WriteFile(installerFile(), installer_);

    {  // a newer installer that exists is restored
        WriteRecord(installerFile(), true, "1.2.0");
        UpdateManager& manager = Make();
        EXPECT_TRUE(manager.hasPendingInstall());
        EXPECT_EQ(manager.latestVersion(), "1.2.0");
        EXPECT_EQ(manager.downloadPath(), installerFile());
    }
    {  // the version comes from the file name when the record has none
        WriteRecord(installerFile(), true, "");
        EXPECT_EQ(Make().latestVersion(), "1.2.0");
    }
    {  // a record naming a missing installer is cleared in memory only
        const QString missing = updateDir() + "/gone-1.3.0.run";
        WriteRecord(missing, true, "1.3.0");
        const QByteArray before = ReadFile(recordPath());
        EXPECT_FALSE(Make().hasPendingInstall());
        EXPECT_EQ(ReadFile(recordPath()), before);
    }
    {  // an installer outside the update folder is never deleted
        const QString outside = dir_.filePath("Documents-1.0.0.run");
        WriteFile(outside, "user data");
        WriteRecord(outside, true, "1.0.0");
        EXPECT_FALSE(Make().hasPendingInstall());
        EXPECT_TRUE(QFileInfo::exists(outside));
        EXPECT_EQ(Record().value("hasPending"), QJsonValue(false));
    }
    {  // a stale installer of our folder goes, and the record says so
        WriteRecord(installerFile(), true, "1.1.4");
        EXPECT_FALSE(Make().hasPendingInstall());
        EXPECT_FALSE(QFileInfo::exists(installerFile()));
        EXPECT_EQ(Record().value("hasPending"), QJsonValue(false));
        EXPECT_EQ(Record().value("filePath").toString(), "");
    }
    {  // not JSON, or not pending
        WriteFile(recordPath(), "{broken");
        EXPECT_FALSE(Make().hasPendingInstall());
        WriteRecord(installerFile(), false, "1.2.0");
        EXPECT_FALSE(Make().hasPendingInstall());
    }
}

TEST_F(UpdateManagerTest, SignedInstallerIsStartedAndTheProgramQuits) {
    QDir().mkpath(updateDir());
    WriteFile(installerFile(), installer_);
    WriteFile(installerFile() + ".sig", signer_.Sign(installer_));
    WriteRecord(installerFile(), true, "1.2.0");
    UpdateManager& restored = Make();
    ASSERT_TRUE(restored.hasPendingInstall());
    // The real start, so the script runs.
    InstallerLauncher launcher = InstallerLauncher::system();
    launcher.quit = [this] { ++launches_.quits; };
    restored.setLauncher(launcher);
    QSignalSpy failed(&restored, &UpdateManager::checkUpdateFailed);
    restored.installUpdate();
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_EQ(launches_.quits, 1);
    EXPECT_FALSE(restored.hasPendingInstall());
    EXPECT_EQ(Record().value("hasPending"), QJsonValue(false));
    // The script creates the marker before it writes to it: wait for what it
    // writes, not for the name.
    const QString marker = dir_.filePath("marker");
    const auto written = [&] { return QFileInfo::exists(marker) ? ReadFile(marker) : QByteArray("(no marker)"); };
    EXPECT_TRUE(WaitUntil([&] { return written() == "started\n"; })) << written().toStdString();
}

TEST_F(UpdateManagerTest, InstallerFailingItsCheckIsDeletedAndNeverStarted) {
    const TestInstallerSigner other = TestInstallerSigner::Generate();
    const struct {
        const char* label;
        QByteArray content;
        std::optional<QByteArray> signature;
    } cases[] = {
        {"tampered", installer_ + "rm -rf ~\n", signer_.Sign(installer_)},
        {"other key", installer_, other.Sign(installer_)},
        {"no signature", installer_, std::nullopt},
        {"empty signature", installer_, QByteArray()},
    };
    for (const auto& c : cases) {
        QDir().mkpath(updateDir());
        WriteFile(installerFile(), c.content);
        QFile::remove(installerFile() + ".sig");
        if (c.signature) {
            WriteFile(installerFile() + ".sig", *c.signature);
        }
        WriteRecord(installerFile(), true, "1.2.0");
        launches_ = LaunchLog{};
        UpdateManager& manager = Make();
        ASSERT_TRUE(manager.hasPendingInstall()) << c.label;
        QSignalSpy failed(&manager, &UpdateManager::checkUpdateFailed);
        manager.installUpdate();
        EXPECT_TRUE(launches_.started.isEmpty()) << c.label;
        EXPECT_TRUE(launches_.opened.isEmpty()) << c.label;
        EXPECT_EQ(launches_.quits, 0) << c.label;
        ASSERT_EQ(failed.size(), 1) << c.label;
        EXPECT_EQ(failed.at(0).at(0).toString(),
                  "The installer failed its signature check and was deleted, please download again");
        EXPECT_FALSE(QFileInfo::exists(installerFile())) << c.label;
        EXPECT_FALSE(manager.hasPendingInstall()) << c.label;
        EXPECT_EQ(Record().value("hasPending"), QJsonValue(false)) << c.label;
    }
}

// No server profile of the build trusts a key the test support signs with:
// the stand-in update source's signed demo installer is never started by a
// program built from this repository, whichever profile it runs with.
TEST_F(UpdateManagerTest, NoProfileTrustsTheTestSupportsInstallers) {
    cdrc::standin::StandInOptions options;
    options.offerUpdate = true;
    cdrc::standin::StandInServices services(options);
    QString updateSource;
    for (const auto& [name, value] : services.Environment()) {
        if (name == QStringLiteral("CINDREL_TEST_UPDATE_URL")) updateSource = value;
    }
    ASSERT_FALSE(updateSource.isEmpty());
    for (const AppCfg::ServerProfile* profile : {&AppCfg::PROD_PROFILE, &AppCfg::TEST_PROFILE}) {
        UpdateSettings settings = UpdateSettings::forProfile(*profile);
        settings.versionCheckBaseUrl = updateSource;
        settings.pendingRecordPath = recordPath();
        settings.cacheDir = cacheDir();
        settings.allowLoopbackHttp = true;
        launches_ = LaunchLog{};
        UpdateManager& manager = Make(settings);
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        manager.checkUpdate(true);
        ASSERT_TRUE(WaitUntil([&] { return !available.isEmpty(); })) << profile->id;
        Download(manager);
        manager.installUpdate();
        EXPECT_TRUE(launches_.started.isEmpty()) << profile->id;
        EXPECT_TRUE(launches_.opened.isEmpty()) << profile->id;
        EXPECT_EQ(launches_.quits, 0) << profile->id;
    }
}

TEST_F(UpdateManagerTest, InstallerThatCannotBeStartedClearsThePendingRecord) {
    QDir().mkpath(updateDir());
    WriteFile(installerFile(), installer_);
    WriteFile(installerFile() + ".sig", signer_.Sign(installer_));
    WriteRecord(installerFile(), true, "1.2.0");
    startSucceeds_ = false;
    UpdateManager& manager = Make();
    QSignalSpy failed(&manager, &UpdateManager::checkUpdateFailed);
    manager.installUpdate();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), "Cannot launch installer, please install manually.\nLocation: " +
                                                 QDir::toNativeSeparators(installerFile()));
    EXPECT_EQ(launches_.quits, 0);
    EXPECT_EQ(launches_.opened, QStringList({installerFile(), updateDir()}));
    EXPECT_FALSE(manager.hasPendingInstall());
    EXPECT_TRUE(QFileInfo::exists(installerFile()));  // kept for a manual install
    manager_.reset();
    Make();
    EXPECT_TRUE(QFileInfo::exists(installerFile())) << "the next start keeps it for the manual install";

    manager_.reset();
    QFile::remove(installerFile());
    UpdateManager& again = Make();
    QSignalSpy notFound(&again, &UpdateManager::checkUpdateFailed);
    again.installUpdate();
    ASSERT_EQ(notFound.size(), 1);
    EXPECT_EQ(notFound.at(0).at(0).toString(), "Installer file not found, please download again");
}

// The installer that was started stays while it may still run; the next
// start removes it and its signature, and the record forgets it.
TEST_F(UpdateManagerTest, StartedInstallerIsRemovedAtTheNextStart) {
    QDir().mkpath(updateDir());
    WriteFile(installerFile(), installer_);
    WriteFile(installerFile() + ".sig", signer_.Sign(installer_));
    WriteRecord(installerFile(), true, "1.2.0");
    Make().installUpdate();
    ASSERT_EQ(launches_.started, QStringList{QDir::toNativeSeparators(installerFile())});
    EXPECT_EQ(launches_.quits, 1);
    EXPECT_TRUE(QFileInfo::exists(installerFile())) << "the started installer may still be running";
    EXPECT_EQ(Record().value("hasPending"), QJsonValue(false));

    manager_.reset();
    UpdateManager& next = Make();
    EXPECT_FALSE(next.hasPendingInstall());
    EXPECT_FALSE(QFileInfo::exists(installerFile()));
    EXPECT_FALSE(QFileInfo::exists(installerFile() + ".sig"));
    EXPECT_EQ(
        QDir(updateDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString(),
        "");
    EXPECT_FALSE(ReadFile(recordPath()).contains("CindrelSetup")) << ReadFile(recordPath()).toStdString();
    EXPECT_EQ(Record().value("hasPending"), QJsonValue(false));
}

// Only a regular file directly in the update folder, named by the record as
// the started installer, is removed: never a link, a folder, a file
// elsewhere, nor the installer that is pending now.
TEST_F(UpdateManagerTest, StartedInstallerRemovalStaysInTheUpdateFolder) {
    QDir().mkpath(updateDir() + "/folder.run");
    QDir().mkpath(updateDir() + "/sub");
    QDir().mkpath(dir_.filePath("Documents"));
    const QString outside = dir_.filePath("Documents/report.run");
    WriteFile(outside, "user data");
    const QString link = updateDir() + "/CindrelSetup-9.0.0.run";
    ASSERT_TRUE(QFile::link(outside, link));
    const QString nested = updateDir() + "/sub/CindrelSetup-1.2.0.run";
    WriteFile(nested, installer_);
    WriteFile(installerFile(), installer_);

    const auto writeRecord = [&](const QString& started, bool pending) {
        QDir().mkpath(QFileInfo(recordPath()).absolutePath());
        WriteFile(recordPath(), QJsonDocument(QJsonObject{{"hasPending", pending},
                                                          {"filePath", pending ? started : QString()},
                                                          {"version", pending ? QStringLiteral("1.2.0") : QString()},
                                                          {"startedInstaller", started}})
                                    .toJson());
    };
    const struct {
        const char* label;
        QString named;
    } cases[] = {
        {"a file outside", outside},
        {"a link in the folder", link},
        {"a path that climbs out", updateDir() + "/../../Documents/report.run"},
        {"a folder", updateDir() + "/folder.run"},
        {"a file in a sub-folder", nested},
        {"a relative name", QStringLiteral("CindrelSetup-1.2.0.run")},
    };
    for (const auto& c : cases) {
        writeRecord(c.named, false);
        manager_.reset();
        Make();
        EXPECT_TRUE(QFileInfo(outside).isFile()) << c.label;
        EXPECT_EQ(ReadFile(outside), "user data") << c.label;
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << c.label;
        EXPECT_TRUE(QFileInfo(updateDir() + "/folder.run").isDir()) << c.label;
        EXPECT_TRUE(QFileInfo::exists(nested)) << c.label;
        EXPECT_TRUE(QFileInfo::exists(installerFile())) << c.label;
    }

    // The installer that is pending again (the same version downloaded anew) stays.
    writeRecord(installerFile(), true);
    manager_.reset();
    EXPECT_TRUE(Make().hasPendingInstall());
    EXPECT_TRUE(QFileInfo::exists(installerFile()));

    // An update folder that is itself a link leads elsewhere: nothing there is removed.
    const QString linkedCache = dir_.filePath("linked-cache");
    QDir().mkpath(linkedCache);
    ASSERT_TRUE(QFile::link(dir_.filePath("Documents"), linkedCache + "/update"));
    UpdateSettings settings = Settings();
    settings.cacheDir = linkedCache;
    writeRecord(linkedCache + "/update/report.run", false);
    manager_.reset();
    Make(settings);
    EXPECT_EQ(ReadFile(outside), "user data");
}

}  // namespace
