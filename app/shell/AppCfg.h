#pragma once

// The server profiles the program can talk to, the choice of one per process
// (stored in "server.ini"), and the name of the profile's own data root.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace AppCfg {

// One set of service addresses. Every text is a Latin-1 constant that lives as
// long as the process.
struct ServerProfile {
    const char* id;  // "prod" or "test", the value kept in server.ini
    bool isTest;
    const char* apiBaseUrl;       // REST server: scheme and host, no trailing "/"
    const char* soketiWsHost;     // real-time WebSocket server
    const char* casdoorEndpoint;  // single-sign-on server
    const char* casdoorClientId;
    const char* casdoorRedirectUri;  // path "/callback/"
    const char* websiteUrl;
    const char* walletUrl;
    const char* userCenterUrl;
    const char* kmsUrl;             // key service
    const char* transferSignalUrl;  // peer-to-peer transfer signalling
};

extern const ServerProfile PROD_PROFILE;
extern const ServerProfile TEST_PROFILE;

// The profile of this process: read from server.ini on the first call (from
// any thread), then fixed. With test overrides in force (below) this is a copy
// of the chosen profile carrying the overriding addresses.
const ServerProfile& currentProfile();

// Application-local data location joined with "server.ini".
QString serverIniPath();

// The profile that the server file at `iniPath` selects: the test profile only
// for "test" (trimmed, exact case), production for anything else or no file.
const ServerProfile& profileFromServerIni(const QString& iniPath);

// 64 lowercase hex digits: SHA-256 over the REST, WebSocket and sign-on
// addresses of the profile, so each profile has a data root of its own.
QString profileDataRootName(const ServerProfile& profile);
QString profileDataRootName();

// Stores `serverId` unchanged under "server/profile" in server.ini.
void writeServerProfile(const QString& serverId);

// The built-in profile whose REST address `url` is (trimmed, trailing "/"
// removed, "https://" assumed when no scheme, compared ignoring case), or null.
const ServerProfile* profileForBaseUrl(const QString& url);

// Base address of the update source: the REST server of the current profile
// unless a test override names another.
QString updateSourceUrl();

// Test overrides: with CINDREL_TEST_SERVICES=1 in the environment, each of the
// variables below that holds an address on a loopback host replaces that
// address of the chosen profile, so the program can be pointed at local fake
// servers. Anything else in those variables is ignored.
struct TestOverrides {
    QByteArray apiBaseUrl;          // CINDREL_TEST_API_URL
    QByteArray soketiWsHost;        // CINDREL_TEST_WS_URL
    QByteArray casdoorEndpoint;     // CINDREL_TEST_SSO_URL
    QByteArray casdoorRedirectUri;  // CINDREL_TEST_SSO_REDIRECT_URI
    QByteArray kmsUrl;              // CINDREL_TEST_KMS_URL
    QByteArray transferSignalUrl;   // CINDREL_TEST_TRANSFER_SIGNAL_URL
    QByteArray updateSourceUrl;     // CINDREL_TEST_UPDATE_URL
    QByteArray reportDsn;           // CINDREL_TEST_REPORT_DSN (crash-report ingest)
    QStringList applied;            // "VARIABLE=address" for each override taken
    QStringList rejected;           // names of variables set but refused

    bool any() const { return !applied.isEmpty(); }
};

// Reads the override variables from the environment now.
TestOverrides readTestOverrides();

// The overrides that currentProfile() applied (empty when none).
const TestOverrides& activeTestOverrides();

}  // namespace AppCfg
