// Every request the program's shell sends ends against a server that would
// keep it waiting: an endless fast reply ends at the size cap, a trickle and a
// silent server at the request's deadline (its transfer time-out), each with
// what the user is told for a reply that cannot be read or a time-out. The
// deadlines are the program's own: nothing here shortens them.

#include "reporting/EnvelopeSender.h"
#include "reporting/Outbox.h"
#include "shell/ArrearsManager.h"
#include "shell/CasdoorHelper.h"
#include "shell/UpdateManager.h"

#include "SignOnTestSettings.h"

#include "cdrc/testsupport/FakeShellServices.h"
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
// request ended), and a last look at its state once it has.
struct Probe {
    std::function<std::optional<QString>()> told;
    std::function<void()> afterwards = [] {};
    std::shared_ptr<void> keep;  // the objects the request needs while it runs
};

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
    QString tooLarge;  // told for an endless reply
    QString timedOut;  // told for a trickle or a silent server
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

    SignOnSettings SignOn() const { return SignOnSettingsFor(services_.BaseUrl()); }

    UpdateSettings Update() const {
        UpdateSettings settings;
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
};

Probe SendArrears(AppHostileServerTest& t) {
    auto manager = std::make_shared<ArrearsManager>(t.services_.BaseUrl(), nullptr);
    auto failed = std::make_shared<QSignalSpy>(manager.get(), &ArrearsManager::arrearsOverviewFetchFailed);
    manager->getArrearsOverview(QStringLiteral("tok-1"));
    return {FirstText(failed), [] {},
            std::make_shared<std::pair<decltype(failed), decltype(manager)>>(failed, manager)};
}

Probe SendUpdateCheck(AppHostileServerTest& t) {
    auto manager = std::make_shared<UpdateManager>(t.Update(), nullptr);
    auto failed = std::make_shared<QSignalSpy>(manager.get(), &UpdateManager::checkUpdateFailed);
    manager->checkUpdate(true);
    EXPECT_TRUE(manager->isChecking());
    return {FirstText(failed),
            [manager] {
                EXPECT_FALSE(manager->isChecking());
                // A later check is made again, not swallowed by the one that hung.
                manager->checkUpdate(true);
                EXPECT_TRUE(manager->isChecking());
            },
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
    return {FirstText(failed), [manager] { EXPECT_FALSE(manager->isDownloading()); },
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

Probe SendLoginCallback(AppHostileServerTest& t) {
    auto client = MakeSignOn(t);
    client->helper->getSigninUrl();
    client->helper->handleAuthCode(QStringLiteral("code-1"), client->helper->getStateValue());
    return {FirstText(client->loginFailed), [] {}, client};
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
    return {FirstText(client->loginFailed), [] {}, client};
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
    return {FirstText(client->searchFailed), [] {}, client};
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
            [] {}, report};
}

const QString kTimedOut = QStringLiteral("Connection timed out, please check your network and try again");

const ShellClient kClients[] = {
    {"BillingStatus", "POST", QStringLiteral("/api/user/arrears/overview"), SendArrears,
     QStringLiteral("Failed to parse arrears status"), QStringLiteral("Operation canceled")},
    {"UpdateCheck", "POST", QStringLiteral("/api/appVersion/latest/info"), SendUpdateCheck,
     QStringLiteral("Invalid server response format"), kTimedOut},
    {"InstallerSignature", "GET", kInstallerPath + QStringLiteral(".sig"), SendSignatureFetch,
     QStringLiteral("Download error: the installer's signature could not be fetched"),
     QStringLiteral("Download error: the installer's signature could not be fetched")},
    {"LoginCallback", "POST", QStringLiteral("/api/user/login/callback"), SendLoginCallback,
     QStringLiteral("Server response error, please try again"), kTimedOut},
    {"Account", "GET", QStringLiteral("/api/get-account"), SendAccount, QStringLiteral("Failed to get user info"),
     kTimedOut},
    {"UserSearch", "GET", QStringLiteral("/api/get-user"), SendUserSearch, QStringLiteral("Failed to parse user info"),
     kTimedOut},
    {"CrashReportSender", "POST", QStringLiteral("/api/42/envelope/"), SendEnvelope, QStringLiteral("taken"),
     QString()},
};

TEST_P(AppHostileServerTest, RequestEndsAndTheUserIsTold) {
    const HostileCase& c = GetParam();
    services_.Http().Enqueue(c.client.method, c.client.path, c.server.reply());
    probe_ = c.client.send(*this);
    ASSERT_FALSE(HasFailure());

    // Generous: the longest deadline here is 20 s, and a loaded machine may
    // be slow to get there.
    ASSERT_TRUE(WaitUntil([&] { return probe_.told().has_value(); }, 300s)) << "the request never ended";
    QString expected = QByteArray(c.server.name) == "EndlessReply" ? c.client.tooLarge : c.client.timedOut;
    if (expected.isEmpty()) {
        // The crash-report sender: a trickle brought a 2xx status, silence none.
        expected = QByteArray(c.server.name) == "Silent" ? QStringLiteral("kept") : QStringLiteral("taken");
    }
    EXPECT_EQ(*probe_.told(), expected);
    probe_.afterwards();

    // The client let go of the connection: nothing of the reply is still coming.
    const int index = FirstRequestTo(services_.Http(), c.client.path);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(services_.Http().WaitForReplyEnd(index));
    EXPECT_TRUE(services_.Http().Requests().value(index).clientClosedEarly);
}

INSTANTIATE_TEST_SUITE_P(Clients, AppHostileServerTest,
                         ::testing::ValuesIn(cdrc::testsupport::EachAgainstHostileServers(kClients)),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return cdrc::testsupport::HostileCaseName(info.param);
                         });

}  // namespace
