// Every request the program's shell sends ends against a server that would
// keep it waiting: an endless fast reply and an endless header section end at
// a cap, a trickle and a silent server at the request's deadline (its
// transfer time-out), each with what the user is told for a reply that cannot
// be read or a time-out. The trickle and the silent server meet the program's
// own deadlines: nothing here shortens them. The endless reply meets a far
// longer one, so that however slow a loaded machine reads, it ends at its
// cap. A cap shows as a cap: the client took a bounded part of what the server
// offered and held a few times its cap at most. Afterwards the same
// client, through the same network manager, is answered by a healthy route.

#include "reporting/EnvelopeSender.h"
#include "reporting/Outbox.h"
#include "shell/ArrearsManager.h"
#include "shell/CasdoorHelper.h"
#include "shell/UpdateManager.h"

#include "SignOnTestSettings.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeShellServices.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/TestInstallerSigner.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FakeShellServices;
using cdrc::testsupport::FakeSsoUser;
using cdrc::testsupport::HostileServer;
using cdrc::testsupport::ScopedTrustedCa;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::TestCertificateAuthority;
using cdrc::testsupport::TestInstallerSigner;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kInstallerPath = QStringLiteral("/dl/CindrelSetup-1.2.0.run");

FakeSsoUser Alice() {
    return FakeSsoUser{QStringLiteral("acme"),
                       QStringLiteral("alice"),
                       QStringLiteral("u-1001"),
                       QStringLiteral("Alice A."),
                       QString(),
                       QString(),
                       QString()};
}

// A client under way: what the user has been told so far (nothing until the
// request ended), a last look at its state once it has, and the same request
// sent again through the same client once the server answers it well (giving
// the check that it was answered).
struct Probe {
    std::function<std::optional<QString>()> told;
    std::function<void()> afterwards = [] {};
    std::function<std::function<bool()>()> again;
    std::shared_ptr<void> keep;  // the objects the request needs while it runs
};

// A spy's check that its signal came.
std::function<bool()> Came(const std::shared_ptr<QSignalSpy>& spy) {
    return [spy] { return !spy->isEmpty(); };
}

class AppHostileServerTest;

// The index of the first request to `path`; -1 when none came.
int FirstRequestTo(const cdrc::testsupport::FakeHttpServer& server, const QString& path) {
    const QList<cdrc::testsupport::HttpRequestRecord> requests = server.Requests();
    for (int i = 0; i < requests.size(); ++i) {
        if (requests[i].path == path) {
            return i;
        }
    }
    return -1;
}

struct ShellClient {
    const char* name;
    const char* method;
    QString path;  // the request the hostile server answers
    std::function<Probe(AppHostileServerTest&)> send;
    QString tooLarge;  // told for an endless reply or header section
    QString timedOut;  // told for a trickle or a silent server
    qint64 cap;        // the most the client reads of a reply's body
};

using HostileCase = cdrc::testsupport::AgainstHostileServer<ShellClient>;

// The first argument of the first signal a spy saw, once there is one.
std::function<std::optional<QString>()> FirstText(const std::shared_ptr<QSignalSpy>& spy) {
    return [spy]() -> std::optional<QString> {
        if (spy->isEmpty()) {
            return std::nullopt;
        }
        return spy->at(0).at(0).toString();
    };
}

class AppHostileServerTest : public ::testing::TestWithParam<HostileCase> {
public:
    void TearDown() override {
        probe_ = Probe();
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The clients' deadline for a reply: the program's own `own`, or a far
    // longer one while an endless reply is to end at its cap.
    std::chrono::milliseconds Deadline(std::chrono::milliseconds own) const {
        return capCase_ ? std::chrono::milliseconds(cdrc::testsupport::kCapCheckDeadline) : own;
    }

    SignOnSettings SignOn() const {
        const SignOnSettings settings = SignOnSettingsFor(services_.BaseUrl());
        return capCase_ ? WithEveryDeadline(settings, cdrc::testsupport::kCapCheckDeadline) : settings;
    }

    UpdateSettings Update() const {
        UpdateSettings settings;
        settings.checkTimeout = Deadline(settings.checkTimeout);
        settings.currentVersion = QStringLiteral("1.1.4");
        settings.versionCheckBaseUrl = services_.BaseUrl();
        settings.pendingRecordPath = dir_.filePath(QStringLiteral("profile/.pending_install"));
        settings.cacheDir = dir_.filePath(QStringLiteral("cache"));
        settings.installerPublicKey = signer_.PublicKey();
        return settings;
    }

    ScopedTrustedCa trust_{TestCertificateAuthority::Shared().Certificate()};
    FakeShellServices services_;
    TempDir dir_;
    TestInstallerSigner signer_ = TestInstallerSigner::Generate();
    Probe probe_;
    bool capCase_ = false;
};

Probe SendArrears(AppHostileServerTest& t) {
    auto manager =
        std::make_shared<ArrearsManager>(t.services_.BaseUrl(), nullptr, t.Deadline(ArrearsManager::kTransferTimeout));
    auto failed = std::make_shared<QSignalSpy>(manager.get(), &ArrearsManager::arrearsOverviewFetchFailed);
    manager->getArrearsOverview(QStringLiteral("tok-1"));
    auto again = [&t, manager] {
        t.services_.SetArrears(QStringLiteral("tok-1"), QJsonObject{{"isArrears", false}});
        auto fetched = std::make_shared<QSignalSpy>(manager.get(), &ArrearsManager::arrearsOverviewFetched);
        manager->getArrearsOverview(QStringLiteral("tok-1"));
        return Came(fetched);
    };
    return {FirstText(failed), [] {}, again,
            std::make_shared<std::pair<decltype(failed), decltype(manager)>>(failed, manager)};
}

Probe SendUpdateCheck(AppHostileServerTest& t) {
    auto manager = std::make_shared<UpdateManager>(t.Update(), nullptr);
    auto failed = std::make_shared<QSignalSpy>(manager.get(), &UpdateManager::checkUpdateFailed);
    manager->checkUpdate(true);
    EXPECT_TRUE(manager->isChecking());
    auto again = [&t, manager] {
        t.services_.Http().Route("POST", QStringLiteral("/api/appVersion/latest/info"),
                                 EnvelopeReply(QJsonObject{{"versionNo", "1.1.4"}}));
        auto none = std::make_shared<QSignalSpy>(manager.get(), &UpdateManager::noUpdateAvailable);
        // A later check is made again, not swallowed by the one that hung.
        manager->checkUpdate(true);
        EXPECT_TRUE(manager->isChecking());
        return Came(none);
    };
    return {FirstText(failed), [manager] { EXPECT_FALSE(manager->isChecking()); }, again,
            std::make_shared<std::pair<decltype(failed), decltype(manager)>>(failed, manager)};
}

// The installer itself comes whole; its signature is what the server holds back.
Probe SendSignatureFetch(AppHostileServerTest& t) {
    const QByteArray installer("#!/bin/sh\n");
    t.services_.Http().Route(
        "POST", QStringLiteral("/api/appVersion/latest/info"),
        EnvelopeReply(QJsonObject{{"versionNo", "v1.2.0"},
                                  {"downloadLinux", t.services_.Http().Url(kInstallerPath).toString()},
                                  {"sizeLinux", "1 KB"}}));
    t.services_.Http().Route("GET", kInstallerPath, FakeReply::Raw(installer, 200, "application/octet-stream"));
    auto manager = std::make_shared<UpdateManager>(t.Update(), nullptr);
    QSignalSpy available(manager.get(), &UpdateManager::updateAvailable);
    manager->checkUpdate(true);
    EXPECT_TRUE(WaitUntil([&] { return !available.isEmpty(); }));
    auto failed = std::make_shared<QSignalSpy>(manager.get(), &UpdateManager::downloadFailed);
    manager->startDownload();
    auto again = [&t, manager, installer] {
        t.services_.Http().Route("GET", kInstallerPath + QStringLiteral(".sig"),
                                 FakeReply::Raw(t.signer_.Sign(installer), 200, "application/octet-stream"));
        auto finished = std::make_shared<QSignalSpy>(manager.get(), &UpdateManager::downloadFinished);
        manager->startDownload();
        return Came(finished);
    };
    return {FirstText(failed), [manager] { EXPECT_FALSE(manager->isDownloading()); }, again,
            std::make_shared<std::pair<decltype(failed), decltype(manager)>>(failed, manager)};
}

struct SignOnClient {
    std::unique_ptr<CasdoorHelper> helper;
    std::shared_ptr<QSignalSpy> loginFailed, searchFailed;
};

std::shared_ptr<SignOnClient> MakeSignOn(AppHostileServerTest& t) {
    auto client = std::make_shared<SignOnClient>();
    client->helper = std::make_unique<CasdoorHelper>(t.SignOn());
    client->loginFailed = std::make_shared<QSignalSpy>(client->helper.get(), &CasdoorHelper::loginFailed);
    client->searchFailed = std::make_shared<QSignalSpy>(client->helper.get(), &CasdoorHelper::userSearchFailed);
    return client;
}

// Signs in again ("Re-login") with a code the sign-on server takes, whose
// claims are `claims` (the account is asked for when they lack an owner).
std::function<std::function<bool()>()> SignInAgain(AppHostileServerTest& t, const std::shared_ptr<SignOnClient>& client,
                                                   QJsonObject claims) {
    return [&t, client, claims] {
        const FakeSsoUser alice = Alice();
        t.services_.AddUser(alice);
        t.services_.IssueCode(QStringLiteral("code-again"), alice, claims);
        auto success = std::make_shared<QSignalSpy>(client->helper.get(), &CasdoorHelper::loginSuccess);
        client->helper->getSigninUrl();
        client->helper->handleAuthCode(QStringLiteral("code-again"), client->helper->getStateValue());
        return Came(success);
    };
}

Probe SendLoginCallback(AppHostileServerTest& t) {
    auto client = MakeSignOn(t);
    client->helper->getSigninUrl();
    client->helper->handleAuthCode(QStringLiteral("code-1"), client->helper->getStateValue());
    return {FirstText(client->loginFailed), [] {}, SignInAgain(t, client, Alice().Claims()), client};
}

Probe SendAccount(AppHostileServerTest& t) {
    auto client = MakeSignOn(t);
    // Claims without an owner: the account is asked for.
    const FakeSsoUser alice = Alice();
    QJsonObject noOwner = alice.Claims();
    noOwner.remove(QStringLiteral("owner"));
    t.services_.AddUser(alice);
    t.services_.IssueCode(QStringLiteral("code-account"), alice, noOwner);
    client->helper->getSigninUrl();
    client->helper->handleAuthCode(QStringLiteral("code-account"), client->helper->getStateValue());
    return {FirstText(client->loginFailed), [] {}, SignInAgain(t, client, noOwner), client};
}

Probe SendUserSearch(AppHostileServerTest& t) {
    auto client = MakeSignOn(t);
    const FakeSsoUser alice = Alice();
    t.services_.AddUser(alice);
    t.services_.IssueCode(QStringLiteral("code-alice"), alice);
    QSignalSpy success(client->helper.get(), &CasdoorHelper::loginSuccess);
    client->helper->getSigninUrl();
    client->helper->handleAuthCode(QStringLiteral("code-alice"), client->helper->getStateValue());
    EXPECT_TRUE(WaitUntil([&] { return !success.isEmpty(); })) << "signing in failed";
    client->helper->searchUser(QStringLiteral("bob"));
    auto again = [client] {
        auto found = std::make_shared<QSignalSpy>(client->helper.get(), &CasdoorHelper::userSearchCompleted);
        client->helper->searchUser(QStringLiteral("alice"));
        return Came(found);
    };
    return {FirstText(client->searchFailed), [] {}, again, client};
}

// The crash-report sender tells no one; what shows is the envelope: taken
// by the ingest once a 2xx status came, kept for a later attempt otherwise.
struct ReportSender {
    std::unique_ptr<crashreport::Outbox> outbox;
    std::unique_ptr<crashreport::EnvelopeSender> sender;
};

Probe SendEnvelope(AppHostileServerTest& t) {
    const QString path = QStringLiteral("/api/42/envelope/");
    auto report = std::make_shared<ReportSender>();
    report->outbox = std::make_unique<crashreport::Outbox>(t.dir_.filePath(QStringLiteral("outbox")), 10, 1 << 20);
    EXPECT_TRUE(report->outbox->ensureFolder());
    EXPECT_TRUE(report->outbox->store(QByteArrayLiteral("{}\n{\"type\":\"event\",\"length\":2}\n{}\n")));
    report->sender = std::make_unique<crashreport::EnvelopeSender>(*report->outbox, t.services_.Http().Url(path),
                                                                   QByteArrayLiteral("auth"));
    // Every later attempt is answered with a passing failure, which keeps the envelope.
    t.services_.Http().Route("POST", path, FakeReply::Raw(QByteArray(), 503));
    report->sender->start();
    cdrc::testsupport::FakeHttpServer* server = &t.services_.Http();
    crashreport::Outbox* outbox = report->outbox.get();
    return {[server, outbox, path]() -> std::optional<QString> {
                if (outbox->isEmpty()) {
                    return QStringLiteral("taken");
                }
                // The first attempt ended, and the sender came back with the
                // same envelope: it kept it. (Right after the first attempt
                // ends, the outbox may not yet show a delivered envelope gone.)
                const QList<cdrc::testsupport::HttpRequestRecord> requests = server->Requests();
                const int first = FirstRequestTo(*server, path);
                const bool retried =
                    std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; }) >= 2;
                if (first >= 0 && requests.value(first).clientClosedEarly && retried) {
                    return QStringLiteral("kept");
                }
                return std::nullopt;
            },
            [] {},
            [&t, report, path] {
                // The next envelope reaches an ingest that takes it.
                t.services_.Http().Route("POST", path, FakeReply::Raw(QByteArrayLiteral("{}"), 200));
                EXPECT_TRUE(report->outbox->store(QByteArrayLiteral("{}\n{\"type\":\"event\",\"length\":2}\n{}\n")));
                report->sender->wake();
                crashreport::Outbox* outbox = report->outbox.get();
                return std::function<bool()>([outbox] { return outbox->isEmpty(); });
            },
            report};
}

const QString kTimedOut = QStringLiteral("Connection timed out, please check your network and try again");

constexpr qint64 kSignatureCap = 4096;
constexpr qint64 kReportReplyCap = 64 * 1024;

const ShellClient kClients[] = {
    {"BillingStatus", "POST", QStringLiteral("/api/user/arrears/overview"), SendArrears,
     QStringLiteral("The billing status reply is too large"), kTimedOut, cdrc::net::kMaxReplyBytes},
    {"UpdateCheck", "POST", QStringLiteral("/api/appVersion/latest/info"), SendUpdateCheck,
     QStringLiteral("The version check reply is too large"), kTimedOut, cdrc::net::kMaxReplyBytes},
    {"InstallerSignature", "GET", kInstallerPath + QStringLiteral(".sig"), SendSignatureFetch,
     QStringLiteral("Download error: the installer's signature could not be fetched"),
     QStringLiteral("Download error: the installer's signature could not be fetched"), kSignatureCap},
    {"LoginCallback", "POST", QStringLiteral("/api/user/login/callback"), SendLoginCallback,
     QStringLiteral("Server response error, please try again"), kTimedOut, cdrc::net::kMaxReplyBytes},
    {"Account", "GET", QStringLiteral("/api/get-account"), SendAccount, QStringLiteral("Failed to get user info"),
     kTimedOut, cdrc::net::kMaxReplyBytes},
    {"UserSearch", "GET", QStringLiteral("/api/get-user"), SendUserSearch,
     QStringLiteral("The user search reply is too large"), kTimedOut, cdrc::net::kMaxReplyBytes},
    {"CrashReportSender", "POST", QStringLiteral("/api/42/envelope/"), SendEnvelope, QStringLiteral("taken"), QString(),
     kReportReplyCap},
};

TEST_P(AppHostileServerTest, RequestEndsTheUserIsToldAndTheNextOneIsAnswered) {
    const HostileCase& c = GetParam();
    const QByteArray kind(c.server.name);
    const bool endlessBody = kind == "EndlessReply";
    const bool endlessHeaders = kind == "EndlessHeader";
    services_.Http().Enqueue(c.client.method, c.client.path, c.server.reply());
    capCase_ = endlessBody;
    qint64 held = 0;
    {
        cdrc::testsupport::HeapPeakSampler heap;
        probe_ = c.client.send(*this);
        ASSERT_FALSE(HasFailure());

        // Generous: the longest deadline here is the endless reply's, and a
        // loaded machine may be slow to get there.
        ASSERT_TRUE(WaitUntil([&] { return probe_.told().has_value(); }, 300s)) << "the request never ended";
        held = heap.PeakGrowth();
    }
    QString expected = endlessBody || endlessHeaders ? c.client.tooLarge : c.client.timedOut;
    if (expected.isEmpty()) {
        // The crash-report sender: a trickle brought a 2xx status, silence
        // and an endless header section none.
        expected = kind == "Trickle" ? QStringLiteral("taken") : QStringLiteral("kept");
    } else if (endlessHeaders && c.client.tooLarge == QStringLiteral("taken")) {
        expected = QStringLiteral("kept");
    }
    EXPECT_EQ(*probe_.told(), expected);
    probe_.afterwards();

    // The client let go of the connection: nothing of the reply is still coming.
    const int index = FirstRequestTo(services_.Http(), c.client.path);
    ASSERT_GE(index, 0);
    EXPECT_TRUE(services_.Http().WaitForReplyEnd(index)) << "the connection was never closed";
    const cdrc::testsupport::HttpRequestRecord record = services_.Http().Requests().value(index);
    EXPECT_TRUE(record.clientClosedEarly);
    if (endlessBody || endlessHeaders) {
        cdrc::testsupport::ExpectEndlessReplyCapped(
            record, endlessHeaders, endlessHeaders ? cdrc::net::kMaxReplyHeaderBytes : c.client.cap, held);
    }

    // The same client, through the same network manager, is answered now.
    const std::function<bool()> answered = probe_.again();
    EXPECT_TRUE(WaitUntil(answered)) << "a later request was never answered";
}

INSTANTIATE_TEST_SUITE_P(Clients, AppHostileServerTest,
                         ::testing::ValuesIn(cdrc::testsupport::EachAgainstHostileServers(kClients)),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return cdrc::testsupport::HostileCaseName(info.param);
                         });

}  // namespace
