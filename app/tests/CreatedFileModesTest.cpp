// Under a umask that lets everybody read, everything the program's pieces
// create on disk is their user's alone: a session's databases and a file
// sealed through the interface into folders that did not exist, the core's
// unsealing and copying jobs, a user's database moved into new folders, a
// file received from a peer, a downloaded update with its signature and its
// record, the interface language and the cache folder the user chose. The
// pieces run one after the other into one folder; then every entry in it is
// listed with its rights.

#include "BridgeTestSupport.h"

#include "bridge/CoreUserAssets.h"
#include "shell/LanguageManager.h"
#include "shell/PathManager.h"
#include "shell/UpdateManager.h"

#include "cdrc/AppAssets.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/CryptoManager.h"
#include "crypto/FileCopyManager.h"
#include "db/Database.h"
#include "db/Schema.h"

#include "FileReceiver.h"
#include "FileSender.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/FileModes.h"
#include "cdrc/testsupport/InMemoryPeer.h"
#include "cdrc/testsupport/TestInstallerSigner.h"
#include "cdrc/testsupport/TestSupport.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <future>
#include <optional>

using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

using bytes = tcrypto::crypto_pack_interface::bytes;

// Used both for the session and for the relocated database. The two do not meet, since the session
// keeps its records in meta.db and the relocation in relocation-meta.db in the other folder.
const QString kUser = QStringLiteral("user-1");

// Turns raw key bytes into the hex text that the sealing and unsealing calls take. Hex digits are
// ASCII, so each byte of the result becomes one character.
QString Hex(const bytes& raw) {
    const tcrypto::internal::hex_bytes hex = tcrypto::internal::to_hex(raw);
    return QString::fromLatin1(reinterpret_cast<const char*>(hex.data()), static_cast<qsizetype>(hex.size()));
}

// Builds repeatable text that starts "0 7919 15838 " and ends a few bytes past 150000. The numbers
// keep growing, so a block that was lost, repeated or swapped would show when the content is
// compared.
QByteArray Plain() {
    QByteArray plain;
    for (int i = 0; plain.size() < 150000; ++i) plain += QByteArray::number(i * 7919) + ' ';
    return plain;
}

// The first failure a file job reports, once it has ended.
std::optional<cdrc::Notification> RunJob(cdrc::FileJobManager& manager, const std::function<void()>& start) {
    // Starts a job and blocks until it finishes or is cancelled. Any message counts as a failure
    // and the first one is kept. A job that is cancelled without a message also yields no value,
    // so callers that need proof of success must look at the result too.
    std::optional<cdrc::Notification> failure;
    bool ended = false;
    // Declared after the variables the handlers write to, so it is destroyed before them and takes
    // the connections along. A signal the manager sends after this function returns then cannot
    // touch dead locals.
    QObject context;
    QObject::connect(&manager, &cdrc::FileJobManager::Message, &context,
                     [&](uint32_t, const cdrc::Notification& n) { failure = failure ? failure : n; });
    QObject::connect(&manager, &cdrc::FileJobManager::Finish, &context, [&](uint32_t) { ended = true; });
    QObject::connect(&manager, &cdrc::FileJobManager::Canceled, &context, [&](uint32_t) { ended = true; });
    // Runs only once the handlers are connected, so that a job which ends at once is still
    // noticed.
    start();
    EXPECT_TRUE(WaitUntil([&] { return ended; }));
    return failure;
}

class CreatedFileModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"QV_OPENBAO_JWT", "CASDOOR_ID_TOKEN", "QV_TEST_OPENBAO_SERVICE_URL", "QV_TEST_SSO_SERVICE_URL"}) {
            qunsetenv(name);
        }
        // Sends standard locations to Qt's test folders, away from the real profile of whoever
        // runs the tests.
        QStandardPaths::setTestModeEnabled(true);
        // QSettings builds its file name from these two names, which is where
        // "Torvane/cindrel-client.ini" in the expected list comes from.
        QCoreApplication::setOrganizationName(QStringLiteral("Torvane"));
        QCoreApplication::setApplicationName(QStringLiteral("cindrel-client"));
    }
    void TearDown() override {
        cdrc::SetServiceEndpoints(QString(), QString());
        // The default format is process-wide, so the change StoreTheSettings makes would otherwise
        // reach later tests in the same program.
        QSettings::setDefaultFormat(QSettings::NativeFormat);
    }

    // Output of the pieces under test belongs below Made and the test's own files below Input. The
    // final check judges everything in the first folder, so an input placed there would be judged
    // by rights the test itself gave it.
    QString Made(const QString& relative) const { return made_.filePath(relative); }
    QString Input(const QString& relative) const { return inputs_.filePath(relative); }

    // A session over the real core signs in, and the interface seals a file
    // into folders that do not exist yet; the sealed file's path.
    QString SealThroughTheInterface(const QString& publicHex) {
        // Both servers are declared before the bridge and so outlive it; the bridge can still
        // reach them while it shuts down.
        FakeHttpServer rest;
        cdrc::testsupport::FakeKeyService keys;
        rest.RouteEmptySync();
        // Set before the bridge is created, so that the session never sees other addresses.
        cdrc::SetServiceEndpoints(rest.BaseUrl(), keys.BaseUrl());
        RecordingReports reports;
        CdrcBridge bridge(Made(QStringLiteral("meta.db")), made_.path(), rest.BaseUrl(), QString(),
                          &CoreUserAssets::create, reports, BridgeWiring::serverProfile());
        // Attached before initialize so that signals sent during start-up and sign-in are recorded
        // too.
        SignalLog log(&bridge);
        bridge.initialize();
        bridge.setCurrentUser(kUser, QStringLiteral("User One"),
                              keys.IssueJwt(QStringLiteral("2f6c1a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b")), QString());
        // Catches only errors raised during the calls above; later trouble shows up as a missing
        // dataSynced in the wait that follows.
        EXPECT_TRUE(log.named(QStringLiteral("coreErrorOccurred")).isEmpty());
        // Sealing waits until the session has signed in and completed its first sync.
        EXPECT_TRUE(WaitUntil([&] { return !log.named(QStringLiteral("dataSynced")).isEmpty(); }));

        const QString source = Input(QStringLiteral("plain.bin"));
        // The bridge chooses the file name: "plain.bin" aimed at "sealed/by/interface" becomes
        // "sealed/by/interface/plain.bin.sealed".
        const QString target = bridge.encryptedTargetFilePath(source, Made(QStringLiteral("sealed/by/interface")));
        bridge.encryptFile(source, target, publicHex);
        // Waiting for either outcome lets a failure end the wait early; the check below then tells
        // the two apart.
        EXPECT_TRUE(WaitUntil([&] {
            return !log.named(QStringLiteral("encryptFileSucceeded")).isEmpty() ||
                   !log.named(QStringLiteral("encryptFileFailed")).isEmpty();
        }));
        EXPECT_EQ(log.named(QStringLiteral("encryptFileSucceeded")).size(), 1);
        bridge.clearCurrentUser();
        return target;
    }

    // The core's jobs open the sealed file and copy what they opened.
    void UnsealAndCopy(const QString& sealed, const QString& privateHex) {
        cdrc::CryptoManager crypto;
        const auto unsealed =
            RunJob(crypto, [&] { crypto.DecryptFile(sealed, Made(QStringLiteral("opened.bin")), privateHex); });
        // The streamed text is evaluated only when the check fails, which is when the optional
        // holds a value, so the dereference is sound.
        EXPECT_FALSE(unsealed.has_value()) << unsealed->DefaultText().toStdString();
        cdrc::FileCopyManager copies;
        // RunJob has blocked until the unsealing ended, so opened.bin is complete before it is
        // used as the source here.
        const auto copied = RunJob(
            copies, [&] { copies.CopyFile(Made(QStringLiteral("opened.bin")), Made(QStringLiteral("copied.bin"))); });
        EXPECT_FALSE(copied.has_value()) << copied->DefaultText().toStdString();
        // Comparing the last file of the chain with the original text covers sealing, unsealing
        // and copying at once.
        EXPECT_EQ(ReadFile(Made(QStringLiteral("copied.bin"))), Plain());
    }

    // A user's database, kept in the test's folder, moves into new folders.
    void MoveAUsersDatabase() {
        const QString oldPath = Input(QStringLiteral("old/domain.db"));
        // Made by the test in the inputs folder, so the old location does not appear in the final
        // listing.
        ASSERT_TRUE(QDir().mkpath(Input(QStringLiteral("old"))));
        {
            // The inner scope closes the new database before AppAssets is asked to move its file.
            cdrc::db::Database old(oldPath);
            ASSERT_TRUE(cdrc::db::CreateDomainDbSchema(old));
        }
        cdrc::AppAssets app(Input(QStringLiteral("relocation-meta.db")));
        const QString server = QStringLiteral("https://service.test");
        app.AddUser(server, kUser, QString(), oldPath, QString());
        bool moved = false;
        std::optional<cdrc::Notification> failure;
        QObject context;
        QObject::connect(&app, &cdrc::AppAssets::UserDBPathChanged, &context, [&] { moved = true; });
        QObject::connect(
            &app, &cdrc::AppAssets::UserDBPathChangeFailed, &context,
            [&](const QString&, const QString&, const QString&, const cdrc::Notification& n) { failure = n; });
        // The target lies two folders deep, neither of which exists, so the move has to create
        // "moved" and "moved/deeper" itself. Their rights are checked along with those of the
        // file.
        app.ChangeUserDBPath(server, kUser, Made(QStringLiteral("moved/deeper/domain.db")), QString());
        EXPECT_TRUE(WaitUntil([&] { return moved || failure.has_value(); }));
        EXPECT_FALSE(failure.has_value()) << failure->DefaultText().toStdString();
    }

    // A peer sends a file into a folder that does not exist yet.
    void ReceiveAFile() {
        cdrc::transfer::Config config;
        config.peerTimeoutSec = 60;
        config.stallTimeoutSec = 60;
        // Declared before the sender and receiver, which hold pointers to its two ends, so that it
        // outlives both.
        cdrc::testsupport::InMemoryPeerPair pair;
        cdrc::transfer::FileSender sender(config, &pair.first(), Input(QStringLiteral("payload.bin")).toStdString(),
                                          {});
        cdrc::transfer::FileReceiver receiver(config, &pair.second(),
                                              Made(QStringLiteral("inbox/from-peer")).toStdString(), {});
        // Each end passes its incoming text to the object on that side. File content flows one way
        // only, so the sender's end has no binary handler.
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        pair.second().SetHandlers([&](const std::string& text) { receiver.HandleMessage(text); },
                                  [&](const std::byte* data, std::size_t size) { receiver.HandleBinary(data, size); });
        // Both Await calls block, so the receiver waits on a second thread while the sender waits
        // on this one. Returning either the path or the error lets the comparison below print the
        // reason for a failure.
        auto received = std::async(std::launch::async, [&] {
            std::string path, error;
            return receiver.Await(config.peerTimeoutSec, config.stallTimeoutSec, &path, &error) ? path : error;
        });
        // Sent only after both ends have handlers, because the announcement opens the exchange and
        // the replies need somewhere to go.
        sender.AnnounceFile();
        std::string sendError;
        EXPECT_TRUE(sender.Await(config.peerTimeoutSec, &sendError)) << sendError;
        EXPECT_EQ(received.get(), Made(QStringLiteral("inbox/from-peer/payload.bin")).toStdString());
        // Called while the sender and receiver still exist, as the handlers refer to both and both
        // are destroyed before the pair.
        pair.Shutdown();
    }

    // An offered update is downloaded with its signature and remembered.
    void DownloadAnUpdate() {
        FakeHttpServer server;
        // The key pair is generated on each run; its public half goes into the settings below, so
        // the signature served here can be verified.
        const cdrc::testsupport::TestInstallerSigner signer = cdrc::testsupport::TestInstallerSigner::Generate();
        const QByteArray installer("#!/bin/sh\nexit 0\n");
        const QString installerPath = QStringLiteral("/dl/CindrelSetup-1.2.0.run");
        // Offers 1.2.0 to a client that states it is 1.1.4, so an update is due. The reply names
        // only the installer; the signature is served at the same path with ".sig" added.
        server.Route("POST", QStringLiteral("/api/appVersion/latest/info"),
                     EnvelopeReply(QJsonObject{{"versionNo", "1.2.0"},
                                               {"downloadLinux", server.Url(installerPath).toString()},
                                               {"sizeLinux", "1 KB"}}));
        server.Route("GET", installerPath, FakeReply::Raw(installer, 200, "application/octet-stream"));
        server.Route("GET", installerPath + ".sig",
                     FakeReply::Raw(signer.Sign(installer), 200, "application/octet-stream"));
        UpdateSettings settings;
        settings.currentVersion = QStringLiteral("1.1.4");
        settings.versionCheckBaseUrl = server.BaseUrl();
        // The record and the cache folder are both placed below the listed folder, so that their
        // rights are checked.
        settings.pendingRecordPath = Made(QStringLiteral("profile/.pending_install"));
        settings.installerPublicKey = signer.PublicKey();
        settings.allowLoopbackHttp = true;
        UpdateManager manager(settings, nullptr);
        manager.setCacheDirectory(Made(QStringLiteral("cache")));
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        QSignalSpy finished(&manager, &UpdateManager::downloadFinished);
        QSignalSpy failed(&manager, &UpdateManager::downloadFailed);
        manager.checkUpdate(true);
        // startDownload needs an offer to act on, so this is an ASSERT: without one, the rest of
        // this helper is pointless. It leaves only the helper, and the missing files then show in
        // the test's final list.
        ASSERT_TRUE(WaitUntil([&] { return !available.isEmpty(); }));
        manager.startDownload();
        ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty() || !failed.isEmpty(); }));
        EXPECT_TRUE(failed.isEmpty()) << failed.at(0).at(0).toString().toStdString();
        EXPECT_TRUE(manager.hasPendingInstall());
    }

    // The interface language and a cache folder the user chose are stored
    // in the profile's settings.
    void StoreTheSettings() {
        // Done before LanguageManager exists, so that settings opened with the default format land
        // in an INI file below the listed folder and not in the user's real settings.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, Made(QStringLiteral("profile")));
        {
            LanguageManager language(Input(QStringLiteral("no-catalogues/")), nullptr);
            language.switchLanguage(QStringLiteral("zh_cn"));
        }
        // Given its folder directly, unlike LanguageManager, and so stores its choice in a second
        // file, "profile/settings.ini".
        PathManager paths(Made(QStringLiteral("profile")));
        EXPECT_TRUE(paths.setTempDir(Made(QStringLiteral("chosen"))));
    }

    TempDir inputs_;  // the test's own files
    TempDir made_;    // what the program's pieces make, and nothing else
};

TEST_F(CreatedFileModesTest, EverythingCreatedUnderAnOpenUmaskIsOwnerOnly) {
    // The inputs are written before the umask changes and outside the listed folder, so they play
    // no part in the result.
    WriteFile(Input(QStringLiteral("plain.bin")), Plain());
    WriteFile(Input(QStringLiteral("payload.bin")), Plain().left(70000));
    const auto provider = std::make_shared<tcrypto::default_crypto_pack>();
    const bytes privateKey = provider->gen_ecc_private_key();
    // The public key is derived from the private one, so what the interface seals with the first
    // can be opened by the core's job with the second.
    const QString publicHex = Hex(provider->gen_ecc_public_key_from_private_key(privateKey));

    {
        // With umask 022 a file requested as 0666 is created as 0644 and a folder requested as
        // 0777 as 0755, both readable by everybody. Only code that narrows the rights itself can
        // pass; under 077 careless code would pass as well.
        const cdrc::testsupport::ScopedUmask openToAll(022);
        // Must run before UnsealAndCopy, which opens the file whose path is returned here.
        const QString sealed = SealThroughTheInterface(publicHex);
        UnsealAndCopy(sealed, Hex(privateKey));
        MoveAUsersDatabase();
        ReceiveAFile();
        DownloadAnUpdate();
        StoreTheSettings();
    }

    const std::vector<cdrc::testsupport::CreatedEntry> entries = cdrc::testsupport::EntriesBelow(made_.path());
    const QString listing = cdrc::testsupport::Describe(entries).join(QLatin1Char('\n'));
    std::printf("Created under umask 022:\n%s\n", qPrintable(listing));
    QStringList paths;
    for (const auto& entry : entries) paths << entry.path;
    // What each piece is known to leave; a piece that left nothing would be
    // a piece not checked.
    for (const char* expected :
         {"meta.db", "users", "sealed/by/interface/plain.bin.sealed", "opened.bin", "copied.bin",
          "moved/deeper/domain.db", "inbox/from-peer/payload.bin", "cache/update/CindrelSetup-1.2.0.run",
          "cache/update/CindrelSetup-1.2.0.run.sig", "profile/.pending_install", "profile/Torvane/cindrel-client.ini",
          "profile/settings.ini", "chosen/cindrel-client/.cindrel-cache"}) {
        EXPECT_TRUE(paths.contains(QLatin1String(expected))) << expected << " is missing from\n"
                                                             << listing.toStdString();
    }
    bool domainDb = false;
    // The folder between "users/" and "/domain.db" is not spelled out by the test, so the path is
    // matched by its two ends instead of being in the fixed list above.
    for (const QString& path : paths) domainDb = domainDb || (path.startsWith("users/") && path.endsWith("/domain.db"));
    EXPECT_TRUE(domainDb) << "the session's domain database is missing from\n" << listing.toStdString();
    // Comparing the joined lines instead of a count makes a failure print exactly which entries
    // are open to others.
    EXPECT_EQ(cdrc::testsupport::OpenToOthers(entries).join(QLatin1Char('\n')).toStdString(), "")
        << "everything else:\n"
        << listing.toStdString();
}

}  // namespace
