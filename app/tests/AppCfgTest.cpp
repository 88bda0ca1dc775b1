/*
 * Checks how AppCfg chooses and identifies a server profile. The tests cover four steps: reading
 * the choice from server.ini, naming the data root after a profile's addresses, finding a built-in
 * profile by a typed address, and accepting address overrides from environment variables. The
 * first and third are tables of named cases, run through parameterised tests. The override tests
 * change the environment of the whole process through a scoped helper, so they must not run beside
 * other threads that read it.
 */
#include "shell/AppCfg.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using cdrc::testsupport::TempDir;
using cdrc::testsupport::WriteFile;

struct ServerIniCase {
    const char* name;
    const char* contents;  // null: no file at all
    const char* expectedId;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ServerIniCase& c, std::ostream* out) { *out << c.name; }

class ServerIniChoice : public ::testing::TestWithParam<ServerIniCase> {};

TEST_P(ServerIniChoice, SelectsTheProfile) {
    TempDir dir;
    const QString ini = dir.filePath(QStringLiteral("server.ini"));
    // A null leaves the path without a file, which is a different case from an empty file.
    if (GetParam().contents != nullptr) {
        WriteFile(ini, QByteArray(GetParam().contents));
    }
    // Compares the text of the ids; comparing the pointers would prove nothing about their
    // contents.
    EXPECT_STREQ(AppCfg::profileFromServerIni(ini).id, GetParam().expectedId);
}

// Blanks around the value are forgiven, capitals are not: " test " selects test, while Test and
// TEST give prod. Everything else falls back to prod as well: no file, no key, an unknown word, or
// the right key in the wrong group. The names become part of the test names, so each must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Files, ServerIniChoice,
                         ::testing::Values(ServerIniCase{"NoFile", nullptr, "prod"},
                                           ServerIniCase{"NoKey", "[server]\nother=test\n", "prod"},
                                           ServerIniCase{"Test", "[server]\nprofile=test\n", "test"},
                                           ServerIniCase{"TestWithBlanks", "[server]\nprofile=\" test \"\n", "test"},
                                           ServerIniCase{"TestCapitalised", "[server]\nprofile=Test\n", "prod"},
                                           ServerIniCase{"TestUpperCase", "[server]\nprofile=TEST\n", "prod"},
                                           ServerIniCase{"Prod", "[server]\nprofile=prod\n", "prod"},
                                           ServerIniCase{"OtherText", "[server]\nprofile=staging\n", "prod"},
                                           ServerIniCase{"WrongGroup", "[general]\nprofile=test\n", "prod"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileDataRoot, DependsOnTheThreeServiceAddressesOnly) {
    const QString prod = AppCfg::profileDataRootName(AppCfg::PROD_PROFILE);
    const QString test = AppCfg::profileDataRootName(AppCfg::TEST_PROFILE);
    // A SHA-256 digest has 256 bits, at four bits per hex digit 64 characters; the pattern also
    // demands lower case.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(prod).hasMatch()) << prod.toStdString();
    EXPECT_NE(prod, test);
    // The same profile must give the same name on every call, or a later start would not find its
    // data root again.
    EXPECT_EQ(prod, AppCfg::profileDataRootName(AppCfg::PROD_PROFILE));

    // Addresses outside the three change nothing; each of the three does.
    AppCfg::ServerProfile changed = AppCfg::PROD_PROFILE;
    changed.kmsUrl = "https://127.0.0.1:1";
    changed.casdoorRedirectUri = "https://127.0.0.1:2/callback/";
    EXPECT_EQ(AppCfg::profileDataRootName(changed), prod);
    // The loop runs over pointers to members, so a further address that enters the name needs only
    // one more entry in this list.
    for (const char* AppCfg::ServerProfile::*field :
         {&AppCfg::ServerProfile::apiBaseUrl, &AppCfg::ServerProfile::soketiWsHost,
          &AppCfg::ServerProfile::casdoorEndpoint}) {
        // Each round starts from a fresh copy, so a changed name can only come from the one field
        // under test.
        AppCfg::ServerProfile other = AppCfg::PROD_PROFILE;
        other.*field = "http://127.0.0.1:9";
        EXPECT_NE(AppCfg::profileDataRootName(other), prod);
    }
}

TEST(ProfileDataRoot, IsTheSha256OfTheConcatenatedAddresses) {
    // Reference digest of "abc" (FIPS 180-2, appendix B.1), split across the fields.
    AppCfg::ServerProfile profile = AppCfg::PROD_PROFILE;
    // The parts join to "a" + "" + "bc" = "abc". A separator between the fields, or the first and
    // last swapped, would give another digest and fail the test.
    profile.apiBaseUrl = "a";
    profile.soketiWsHost = "";
    profile.casdoorEndpoint = "bc";
    EXPECT_EQ(AppCfg::profileDataRootName(profile).toStdString(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct BaseUrlCase {
    const char* name;
    QString url;
    // Null when the address must match no built-in profile.
    const AppCfg::ServerProfile* expected;
};

void PrintTo(const BaseUrlCase& c, std::ostream* out) { *out << c.name; }

class BaseUrlMatch : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlMatch, FindsTheBuiltInProfile) {
    // Compares addresses, not contents: the lookup has to return the built-in object itself, and a
    // copy with equal fields would fail.
    EXPECT_EQ(AppCfg::profileForBaseUrl(GetParam().url), GetParam().expected);
}

QString prodApi() { return QString::fromLatin1(AppCfg::PROD_PROFILE.apiBaseUrl); }

QString withoutScheme(const char* url) { return QString::fromLatin1(url).section(QStringLiteral("://"), 1); }

// Capitals, trailing slashes, outer blanks and a missing scheme are forgiven. A scheme that is
// given must be the right one, and an extra path or port makes it another server. In "Blanks" a
// slash stands before the last blank, so the blanks have to go before the slashes are cut. Input
// with nothing left after that must match nothing.
INSTANTIATE_TEST_SUITE_P(
    Addresses, BaseUrlMatch,
    ::testing::Values(
        BaseUrlCase{"Exact", prodApi(), &AppCfg::PROD_PROFILE},
        BaseUrlCase{"Capitals", prodApi().toUpper(), &AppCfg::PROD_PROFILE},
        BaseUrlCase{"TrailingSlashes", prodApi() + QStringLiteral("///"), &AppCfg::PROD_PROFILE},
        BaseUrlCase{"Blanks", QStringLiteral("  ") + prodApi() + QStringLiteral("/ "), &AppCfg::PROD_PROFILE},
        BaseUrlCase{"NoScheme", withoutScheme(AppCfg::PROD_PROFILE.apiBaseUrl), &AppCfg::PROD_PROFILE},
        BaseUrlCase{"TestServer", QString::fromLatin1(AppCfg::TEST_PROFILE.apiBaseUrl), &AppCfg::TEST_PROFILE},
        BaseUrlCase{"PlainHttp", QStringLiteral("http://") + withoutScheme(AppCfg::PROD_PROFILE.apiBaseUrl), nullptr},
        BaseUrlCase{"ExtraPath", prodApi() + QStringLiteral("/api"), nullptr},
        BaseUrlCase{"ExtraPort", prodApi() + QStringLiteral(":8443"), nullptr},
        BaseUrlCase{"Empty", QString(), nullptr}, BaseUrlCase{"OnlySlashesAndBlanks", QStringLiteral(" // "), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
public:
    void set(const char* name, const QByteArray& value) {
        // The old value has to be read before the next line overwrites it.
        remember(name);
        qputenv(name, value);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, old] : saved_) {
            if (old.has_value()) {
                qputenv(name.constData(), *old);
            } else {
                qunsetenv(name.constData());
            }
        }
    }

private:
    void remember(const char* name) {
        // Nullopt marks a variable that was not set at all, kept apart from one set to an empty
        // value: the destructor unsets the former and writes the latter back.
        saved_.emplace_back(QByteArray(name),
                            qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

TEST(TestOverrides, AreIgnoredWithoutTheTestSwitch) {
    ScopedEnvironment env;
    // This address would be accepted with the switch on, so only the switch can explain its
    // absence.
    env.set("CINDREL_TEST_API_URL", "http://127.0.0.1:8080");
    // Only "1" is seen to open the switch, in the next test; an empty value, "0" and even "yes"
    // leave it closed.
    for (const QByteArray& gate : {QByteArray(), QByteArray("0"), QByteArray("yes")}) {
        env.set("CINDREL_TEST_SERVICES", gate);
        const AppCfg::TestOverrides overrides = AppCfg::readTestOverrides();
        EXPECT_FALSE(overrides.any()) << gate.constData();
        EXPECT_TRUE(overrides.apiBaseUrl.isEmpty());
    }
}

TEST(TestOverrides, TakeLoopbackAddressesOnly) {
    ScopedEnvironment env;
    env.set("CINDREL_TEST_SERVICES", "1");
    // The outer blanks are there to be trimmed: the expected value below has none.
    env.set("CINDREL_TEST_API_URL", " http://127.0.0.1:8080 ");
    env.set("CINDREL_TEST_WS_URL", "ws://[::1]:6001");
    env.set("CINDREL_TEST_SSO_URL", "http://localhost:9000");
    env.set("CINDREL_TEST_SSO_REDIRECT_URI", "http://127.0.0.2:9001/callback/");
    env.set("CINDREL_TEST_KMS_URL", "https://kms.example.org");
    // The host only begins like a loopback address but is an ordinary domain name, so a check of
    // the prefix alone would wrongly let it in.
    env.set("CINDREL_TEST_TRANSFER_SIGNAL_URL", "http://127.0.0.1.example.org:1");
    // Blanks alone count as not set: the variable ends up neither applied nor rejected.
    env.set("CINDREL_TEST_UPDATE_URL", "   ");
    env.set("CINDREL_TEST_REPORT_DSN", "http://feedc0de@127.0.0.1:9000/42");
    const AppCfg::TestOverrides o = AppCfg::readTestOverrides();
    // The override itself keeps the key, since reporting needs the whole DSN; only the text meant
    // for the log drops it.
    EXPECT_EQ(o.reportDsn, "http://feedc0de@127.0.0.1:9000/42");
    // What is logged of the overrides never shows the DSN's key.
    EXPECT_FALSE(o.applied.join(QLatin1Char(' ')).contains(QStringLiteral("feedc0de")));
    EXPECT_TRUE(o.applied.contains(QStringLiteral("CINDREL_TEST_REPORT_DSN=http://127.0.0.1:9000/42")));
    EXPECT_EQ(o.apiBaseUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(o.soketiWsHost, "ws://[::1]:6001");
    EXPECT_EQ(o.casdoorEndpoint, "http://localhost:9000");
    EXPECT_EQ(o.casdoorRedirectUri, "http://127.0.0.2:9001/callback/");
    EXPECT_TRUE(o.kmsUrl.isEmpty());
    EXPECT_TRUE(o.transferSignalUrl.isEmpty());
    EXPECT_TRUE(o.updateSourceUrl.isEmpty());
    // Of the eight addresses set, five are applied (API, WS, SSO, redirect and report DSN), two
    // are rejected and the blank one is passed over.
    EXPECT_EQ(o.applied.size(), 5);
    // List equality includes the order, so the KMS name must be recorded before the transfer one.
    EXPECT_EQ(o.rejected, (QStringList{QStringLiteral("CINDREL_TEST_KMS_URL"),
                                       QStringLiteral("CINDREL_TEST_TRANSFER_SIGNAL_URL")}));
}

}  // namespace
