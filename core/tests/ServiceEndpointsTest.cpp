/*
 * Checks how the service addresses and the key-service token are resolved from stored values and
 * environment variables. An address override from the environment wins over the stored one if it
 * is an http or https URL on a loopback host, while the token is looked for in two variables
 * before the caller's access token is used. Variables and stored addresses are process-wide state,
 * so the fixture resets both around each test. The parameterised suite runs one body over a table
 * of variable settings and expected results.
 */
#include "cdrc/ServiceEndpoints.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The variables the fixture unsets. One that a test sets but that is missing here would leak into
// the tests that run after it in the same process.
const char* const kVariables[] = {"QV_TEST_SSO_SERVICE_URL", "QV_TEST_OPENBAO_SERVICE_URL", "QV_OPENBAO_JWT",
                                  "CASDOOR_ID_TOKEN"};

class ServiceEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }

    // Runs before a test as well as after it, since the shell that starts the binary may already
    // have these variables set.
    static void Clear() {
        for (const char* name : kVariables) {
            qunsetenv(name);
        }
        cdrc::SetServiceEndpoints(QString(), QString());
    }
};

TEST_F(ServiceEndpointsTest, NothingSetResolvesToEmpty) {
    EXPECT_TRUE(cdrc::ResolveSsoServiceUrl().isEmpty());
    EXPECT_TRUE(cdrc::ResolveOpenBaoServiceUrl().isEmpty());
    EXPECT_TRUE(cdrc::ResolveOpenBaoJwt(QStringLiteral("  ")).isEmpty());
}

TEST_F(ServiceEndpointsTest, StoresTrimmedAddressesAsGiven) {
    cdrc::SetServiceEndpoints(QStringLiteral("  https://sso.example/app/ \n"), QStringLiteral("\thttp://kms:8200/"));
    EXPECT_EQ(cdrc::ConfiguredSsoServiceUrl(), QStringLiteral("https://sso.example/app/"));
    EXPECT_EQ(cdrc::ConfiguredOpenBaoServiceUrl(), QStringLiteral("http://kms:8200/"));
    EXPECT_EQ(cdrc::ResolveSsoServiceUrl(), QStringLiteral("https://sso.example/app/"));
    EXPECT_EQ(cdrc::ResolveOpenBaoServiceUrl(), QStringLiteral("http://kms:8200/"));

    // An empty QString clears the stored address, so the key-service address set above must not
    // survive this call. The bare word sso2 shows that stored values, unlike overrides, need no
    // scheme or host.
    cdrc::SetServiceEndpoints(QStringLiteral("sso2"), QString());
    EXPECT_EQ(cdrc::ResolveSsoServiceUrl(), QStringLiteral("sso2")) << "later values replace earlier ones";
    EXPECT_TRUE(cdrc::ResolveOpenBaoServiceUrl().isEmpty());
}

// Each row sets the variables given (nullopt: unset) and checks every resolver.
struct OverrideCase {
    const char* name;
    std::optional<QByteArray> ssoUrl;
    std::optional<QByteArray> keyUrl;
    std::optional<QByteArray> jwt;
    std::optional<QByteArray> idToken;
    const char* expectedSso;
    const char* expectedKey;
    const char* expectedJwt;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class ServiceEndpointsOverrideTest : public ServiceEndpointsTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(ServiceEndpointsOverrideTest, OnlyNonBlankLoopbackOverridesCount) {
    const OverrideCase& c = GetParam();
    cdrc::SetServiceEndpoints(QStringLiteral("http://sso.conf"), QStringLiteral("http://kms.conf"));
    const std::pair<const char*, const std::optional<QByteArray>*> settings[] = {
        {"QV_TEST_SSO_SERVICE_URL", &c.ssoUrl},
        {"QV_TEST_OPENBAO_SERVICE_URL", &c.keyUrl},
        {"QV_OPENBAO_JWT", &c.jwt},
        {"CASDOOR_ID_TOKEN", &c.idToken}};
    for (const auto& [name, value] : settings) {
        // An empty optional leaves the variable unset, as SetUp() left it. That is a different
        // case from a variable set to an empty value.
        if (value->has_value()) {
            qputenv(name, **value);
        }
    }

    EXPECT_EQ(cdrc::ResolveSsoServiceUrl(), QString::fromUtf8(c.expectedSso));
    EXPECT_EQ(cdrc::ResolveOpenBaoServiceUrl(), QString::fromUtf8(c.expectedKey));
    // The token comes from QV_OPENBAO_JWT, then CASDOOR_ID_TOKEN, then the argument, trimmed and
    // skipped when blank: with "   " and " id-2 " in the variables the result is id-2.
    EXPECT_EQ(cdrc::ResolveOpenBaoJwt(QStringLiteral(" access-token\t")), QString::fromUtf8(c.expectedJwt));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ServiceEndpointsOverrideTest,
    ::testing::Values(
        OverrideCase{"NoneSet", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "http://sso.conf",
                     "http://kms.conf", "access-token"},
        OverrideCase{"SetAndTrimmed", QByteArray(" http://127.0.0.1:8000/sso \n"), QByteArray("\thttps://[::1]:8200"),
                     QByteArray(" jwt-1 "), QByteArray("id-1"), "http://127.0.0.1:8000/sso", "https://[::1]:8200",
                     "jwt-1"},
        OverrideCase{"LocalhostAndLoopbackRange", QByteArray("http://LocalHost:1"), QByteArray("http://127.4.5.6"),
                     std::nullopt, std::nullopt, "http://LocalHost:1", "http://127.4.5.6", "access-token"},
        // The key-service login sends the user's token to this address: an
        // override names a local test service or nothing.
        OverrideCase{"OtherHostsRefused", QByteArray("http://sso.example"), QByteArray("https://10.0.0.8:8200"),
                     std::nullopt, std::nullopt, "http://sso.conf", "http://kms.conf", "access-token"},
        OverrideCase{"LookAlikesRefused", QByteArray("http://127.0.0.1.evil.example"),
                     QByteArray("http://localhost@kms.example"), std::nullopt, std::nullopt, "http://sso.conf",
                     "http://kms.conf", "access-token"},
        OverrideCase{"OtherSchemesAndNoSchemeRefused", QByteArray("ftp://127.0.0.1/"), QByteArray("127.0.0.1:8200"),
                     std::nullopt, std::nullopt, "http://sso.conf", "http://kms.conf", "access-token"},
        OverrideCase{"BlankDoesNotCount", QByteArray("  \t"), QByteArray(" "), QByteArray("   "), QByteArray(" id-2 "),
                     "http://sso.conf", "http://kms.conf", "id-2"},
        OverrideCase{"EmptyDoesNotCount", QByteArray(""), QByteArray(""), QByteArray(""), QByteArray(""),
                     "http://sso.conf", "http://kms.conf", "access-token"},
        OverrideCase{"Utf8Value", QByteArray("http://127.0.0.1/\xC3\xA9x"), std::nullopt, std::nullopt, std::nullopt,
                     "http://127.0.0.1/\xC3\xA9x", "http://kms.conf", "access-token"}),
    [](const ::testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

}  // namespace
