#include "StandInServices.h"

#include "shell/CasdoorHelper.h"
#include "shell/PathManager.h"
#include "shell/UpdateManager.h"
#include "startup/ContextWiring.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

class ContextWiringTest : public ::testing::Test {
protected:
    // Runs after the test's local objects are gone but while the temporary folder still exists.
    // Spinning the loop lets work in flight finish; the explicit DeferredDelete pass then removes
    // objects on which deleteLater was called, which plain event processing outside a running loop
    // can leave behind.
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(50ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    TempDir dir_;
};

TEST_F(ContextWiringTest, CompiledQmlCacheAndUpdateCacheFollowTheCacheFolder) {
    PathManager paths(dir_.filePath("root"));
    UpdateSettings settings;
    settings.currentVersion = QStringLiteral("1.1.4");
    UpdateManager updates(settings, nullptr);
    // Declared after both objects, so it is destroyed first and anything tied to its lifetime ends
    // while they still exist.
    QObject context;
    ContextWiring::followCacheDirectory(paths, updates, &context);
    // Nothing has changed the folder yet, so the wiring must also apply the current value at once.
    EXPECT_EQ(updates.cacheDirectory(), paths.cacheDir());
    EXPECT_EQ(qEnvironmentVariable("QML_DISK_CACHE_PATH"), QDir(paths.cacheDir()).filePath("qml/disk-cache"));

    const QString before = paths.cacheDir();
    ASSERT_TRUE(paths.setTempDir(dir_.filePath("elsewhere")));
    // Without a real move, the two checks below would pass on the old values.
    ASSERT_NE(paths.cacheDir(), before);
    EXPECT_EQ(updates.cacheDirectory(), paths.cacheDir());
    EXPECT_EQ(qEnvironmentVariable("QML_DISK_CACHE_PATH"), QDir(paths.cacheDir()).filePath("qml/disk-cache"));
}

// A link a second start hands over signs in; other messages change nothing.
TEST_F(ContextWiringTest, SignInLinkHandOver) {
    cdrc::standin::StandInServices services;
    SignOnSettings settings;
    settings.endpoint = services.RestUrl();
    settings.apiBaseUrl = services.RestUrl();
    settings.clientId = QStringLiteral("demo-client");
    settings.redirectUri = QStringLiteral("brenvo://callback");
    CasdoorHelper helper(settings);
    QSignalSpy success(&helper, &CasdoorHelper::loginSuccess);
    QSignalSpy failure(&helper, &CasdoorHelper::loginFailed);

    // A bare word, the right address without a code (with and without a query), and a foreign
    // address that does carry a code.
    for (const char* ignored :
         {"wakeup", "brenvo://callback?state=s", "brenvo://callback", "https://x.invalid/?code=1"}) {
        EXPECT_FALSE(ContextWiring::handOverSignInLink(QString::fromLatin1(ignored), helper)) << ignored;
    }
    // Gives a wrongly started sign-in time to report; the return value alone would not reveal one.
    cdrc::testsupport::SpinEventLoop(100ms);
    EXPECT_TRUE(success.isEmpty());
    EXPECT_TRUE(failure.isEmpty());

    // The link the sign-on page redirects to.
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(helper.getSigninUrl())};
    // The redirect must stay unfollowed, because its Location header is the link the test needs.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    ASSERT_TRUE(WaitUntil([&] { return reply->isFinished(); }));
    const QString link = QString::fromUtf8(reply->rawHeader("Location"));

    EXPECT_TRUE(ContextWiring::handOverSignInLink(link, helper));
    // An accepted link is only the beginning; the outcome arrives later as one of the two signals.
    ASSERT_TRUE(WaitUntil([&] { return !success.isEmpty() || !failure.isEmpty(); }));
    ASSERT_EQ(success.size(), 1) << failure.value(0).value(0).toString().toStdString();
    EXPECT_EQ(success.at(0).at(0).toMap().value("authUserId").toString(), services.DemoUserId());
}

}  // namespace
