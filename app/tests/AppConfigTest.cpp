#include "shell/AppCfg.h"
#include "shell/AppConfig.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// The profile of a process is fixed on first use, so this program sets its
// data location and test overrides before anything reads them.
cdrc::testsupport::TempDir& dataHome() {
    static cdrc::testsupport::TempDir dir;
    return dir;
}

const bool kEnvironmentReady = [] {
    qputenv("XDG_DATA_HOME", dataHome().path().toUtf8());
    qputenv("CINDREL_TEST_SERVICES", "1");
    qputenv("CINDREL_TEST_API_URL", "http://127.0.0.1:18080");
    qputenv("CINDREL_TEST_UPDATE_URL", "http://127.0.0.1:18081");
    qputenv("CINDREL_TEST_KMS_URL", "https://kms.example.org");
    return true;
}();

TEST(AppConfig, ProductionWithoutServerFileAndTestOverridesApplied) {
    ASSERT_TRUE(kEnvironmentReady);
    ASSERT_TRUE(AppCfg::serverIniPath().startsWith(dataHome().path()));
    AppConfig config;
    EXPECT_EQ(config.currentServerId(), QStringLiteral("prod"));
    EXPECT_FALSE(config.isTestEnv());
    EXPECT_EQ(config.apiBaseUrl(), QStringLiteral("http://127.0.0.1:18080"));
    EXPECT_EQ(AppCfg::updateSourceUrl(), QStringLiteral("http://127.0.0.1:18081"));
    // A non-loopback override is refused: the built-in key service stays.
    EXPECT_STREQ(AppCfg::currentProfile().kmsUrl, AppCfg::PROD_PROFILE.kmsUrl);
    EXPECT_EQ(config.casdoorEndpoint(), QString::fromLatin1(AppCfg::PROD_PROFILE.casdoorEndpoint));
    EXPECT_EQ(AppCfg::activeTestOverrides().applied.size(), 2);
    EXPECT_EQ(AppCfg::activeTestOverrides().rejected, QStringList{QStringLiteral("CINDREL_TEST_KMS_URL")});
    // Data of the overridden services never mixes with the real ones.
    EXPECT_NE(AppCfg::profileDataRootName(), AppCfg::profileDataRootName(AppCfg::PROD_PROFILE));
    EXPECT_FALSE(config.startedAfterServerSwitch());
}

TEST(AppConfig, SelectServerWritesAndRestartsOnlyOnChange) {
    AppConfig config;
    QSignalSpy restarts(&config, &AppConfig::restartRequested);

    config.selectServer(QStringLiteral("prod"));
    EXPECT_EQ(restarts.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(AppCfg::serverIniPath()));

    config.selectServer(QStringLiteral("test"));
    EXPECT_EQ(restarts.count(), 1);
    EXPECT_STREQ(AppCfg::profileFromServerIni(AppCfg::serverIniPath()).id, "test");
    // The running process keeps its profile until the restart.
    EXPECT_EQ(config.currentServerId(), QStringLiteral("prod"));

    config.selectServer(QStringLiteral("prod"));
    EXPECT_EQ(restarts.count(), 1);
    EXPECT_STREQ(AppCfg::profileFromServerIni(AppCfg::serverIniPath()).id, "test");
}

TEST(AppConfig, ServerIdForBaseUrl) {
    AppConfig config;
    EXPECT_EQ(config.serverIdForBaseUrl(QString::fromLatin1(AppCfg::TEST_PROFILE.apiBaseUrl) + QStringLiteral("/")),
              QStringLiteral("test"));
    EXPECT_EQ(config.serverIdForBaseUrl(QStringLiteral(" ")), QString());
    // The overridden address, which the address dialog offers in the test
    // profile, is the chosen server's; other loopback addresses are none.
    EXPECT_EQ(config.serverIdForBaseUrl(config.apiBaseUrl()), QStringLiteral("prod"));
    EXPECT_EQ(config.serverIdForBaseUrl(QStringLiteral("HTTP://127.0.0.1:18080//")), QStringLiteral("prod"));
    EXPECT_EQ(config.serverIdForBaseUrl(QStringLiteral("http://127.0.0.1:18081")), QString());
}

}  // namespace
