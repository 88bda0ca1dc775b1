#include "cdrc/SecretRedaction.h"

#include "LogCapture.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using cdrc::IsSecretName;
using cdrc::RedactSecrets;

const QString kRedacted = QString::fromLatin1(cdrc::kRedactedText);

// Names and values as the log and the REST, key-service and sign-on JSON
// carry them; `masked` is whether the value must be hidden.
struct SecretCase {
    const char* name;
    QJsonValue value;
    bool masked;
};

const SecretCase kCases[] = {
    // Tokens, JWTs and cookies in every spelling.
    {"token", "t0k3n", true},
    {"access_token", "at", true},
    {"refresh_token", "rt", true},
    {"accessToken", "at", true},
    {"idToken", "it", true},
    {"client_token", "ct", true},
    {"jwt", "eyJhbGciOi", true},
    {"Set-Cookie", "sid=1", true},
    {"cookies", QJsonArray{"a=1"}, true},
    // Passwords, secrets and credentials.
    {"password", "hunter2", true},
    {"userPassword", "p", true},
    {"passphrase", "p", true},
    {"API_SECRET", "s", true},
    {"clientSecret", "s", true},
    {"credential", "c", true},
    {"credentials", QJsonObject{{"user", "u"}}, true},
    // Key material, wrapped or not, plaintexts and the key service's members.
    {"domainPriKey", "k1", true},
    {"encryptedDomainPriKey", QJsonObject{{"deep", 1}}, true},
    {"private_key", "k", true},
    {"data_key", "dk", true},
    {"forwarded_skey", "fk", true},
    {"plaintext", "aGVsbG8=", true},
    {"ciphertext", "vault:v1:abc", true},
    {"accessor", "acc", true},
    {"pin_token", 1234, true},
    // Sign-in flow values, API keys, sessions and authorisations.
    {"state", "1700000000000-9b2f", true},
    {"State", 17, true},
    {"code_verifier", "dBjftJeZ4CVP", true},
    {"codeVerifier", "dBjftJeZ4CVP", true},
    {"apikey", "ak", true},
    {"ApiKey", "ak", true},
    {"x-api-key", "ak", true},
    {"session", "s1", true},
    {"sessionid", "s1", true},
    {"session_id", "s1", true},
    {"sessionId", "s1", true},
    {"JSESSIONID", "s1", true},
    {"PHPSESSID", "s1", true},
    {"auth", "a1", true},
    {"Authorization", "Basic dXNlcjpwdw==", true},
    {"proxy_authorization", "Basic x", true},
    {"basicAuth", "u:p", true},
    // Flags and counts about secrets, public keys and ordinary members.
    {"has_credential", true, false},
    {"is_token_valid", false, false},
    {"token", true, false},
    {"token_count", 3, false},
    {"num_keys", 2, false},
    {"domainPubKey", "04ab", false},
    {"public_key", "04ab", false},
    {"key_id", "k-1", false},
    {"domain_code", "D1", false},
    {"monkey", "m", false},
    {"tokenizer", "x", false},
    {"code", 200, false},
    // A section named "auth" or "state" is walked like any other, its
    // members judged by their own names; users named by id stay readable.
    {"auth", QJsonObject{{"entity_id", "e-1"}, {"renewable", true}}, false},
    {"state", QJsonObject{{"phase", "ready"}}, false},
    {"authUserId", "u-1", false},
    {"auth_user_name", "alice", false},
    {"author", "ann", false},
    {"session_count", 2, false},
    {"has_session", true, false},
    {"statement", "s", false},
    {"sync_status", 2, false},
};

// One rule for both outputs: a member inside objects and arrays at any depth
// of logged JSON, and a field of a log record.
TEST(SecretRedactionTest, MasksSecretsAndNotFlagsOrCountsAboutThem) {
    cdrc::testsupport::TempDir dir;
    cdrc::coretest::LogCapture capture(dir.filePath(QStringLiteral("core.log")));
    for (const SecretCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        const QJsonValue expected = c.masked ? QJsonValue(kRedacted) : c.value;

        const QJsonObject top{{name, c.value}};
        EXPECT_EQ(RedactSecrets(top), (QJsonObject{{name, expected}}));
        const QJsonObject nested{{QStringLiteral("data"), QJsonArray{5, QJsonArray{top}, QJsonObject{{"auth", top}}}},
                                 {QStringLiteral("keep"), QStringLiteral("visible")}};
        const QJsonObject redacted = RedactSecrets(nested);
        const QJsonArray list = redacted.value(QStringLiteral("data")).toArray();
        ASSERT_EQ(list.size(), 3);
        EXPECT_EQ(list[0], QJsonValue(5));
        EXPECT_EQ(list[1].toArray().at(0).toObject().value(name), expected);
        EXPECT_EQ(list[2].toObject().value(QStringLiteral("auth")).toObject().value(name), expected);
        EXPECT_EQ(redacted.value(QStringLiteral("keep")), QJsonValue(QStringLiteral("visible")));

        capture.clear();
        QFile::remove(dir.filePath(QStringLiteral("core.log")));
        cdrc::LogInfo(QStringLiteral("m"), {{name, c.value.toVariant()}});
        const auto records = capture.withMessage(QStringLiteral("m"));
        ASSERT_EQ(records.size(), 1u);
        ASSERT_EQ(records[0].fields.size(), 1);
        if (c.masked) {
            EXPECT_EQ(records[0].fields[0].second, QVariant(kRedacted));
        } else {
            EXPECT_EQ(records[0].fields[0].second, c.value.toVariant());
        }
        const QString line = QString::fromUtf8(cdrc::testsupport::ReadFile(dir.filePath(QStringLiteral("core.log"))));
        EXPECT_EQ(line.contains(name + QLatin1Char('=') + kRedacted), c.masked);
    }
}

TEST(SecretRedactionTest, CompactTextHidesNestedSecrets) {
    const QJsonObject reply = QJsonDocument::fromJson(R"({
        "auth": {"client_token": "hvs.SECRET", "accessor": "ACCESSOR", "renewable": true},
        "data": {"ciphertext": "vault:v1:WRAPPED", "plaintext": "PLAIN", "key_version": 1}
    })")
                                  .object();
    const QString text = cdrc::RedactedCompactJson(reply);
    for (const char* secret : {"hvs.SECRET", "ACCESSOR", "WRAPPED", "PLAIN"}) {
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
    }
    EXPECT_TRUE(text.contains(QStringLiteral("\"renewable\":true")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"key_version\":1")));
    EXPECT_EQ(text.count(kRedacted), 4);
}

// A received reply goes to the log as it came, with the values of its secret
// members replaced: read back, it is the redacted object.
TEST(SecretRedactionTest, ReceivedTextIsLoggedAsItCameWithSecretsReplaced) {
    const auto readBack = [](const QString& logged) {
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(logged.toUtf8(), &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << logged.toStdString();
        return object;
    };
    for (const SecretCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        const QJsonObject object{{QStringLiteral("data"), QJsonArray{QJsonObject{{name, c.value}}, 7}},
                                 {QStringLiteral("auth"), QJsonObject{{name, c.value}}},
                                 {QStringLiteral("keep"), QStringLiteral("visible")}};
        const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
        const QString logged = cdrc::RedactedJsonText(text, object);
        EXPECT_EQ(readBack(logged), RedactSecrets(object));
        EXPECT_EQ(logged.contains(kRedacted), c.masked);
        if (!c.masked) {
            EXPECT_EQ(logged, QString::fromUtf8(text)) << "kept as it came";
        }
    }

    // Texts that a scan of the text could misread.
    const char* const texts[] = {
        R"({"note": "say \"password\": \"no\"", "n": 1, "token" : "SECRET-1"})",
        R"({"domain\u0050riKey": "SECRET-2", "k": 1})",  // a name with an escape
        R"({"list": [{"a": 1}, {"accessToken" : {"x": ["SECRET-3", "]}"]}}], "tail": 2})",
        R"({"k\"ey": 1, "auth": "SECRET-4", "state": {"apiKey": -1.5e3, "n": null}, "clientSecret": null})",
        R"({"naïve": "x", "authUserId": "u", "is_token_valid": true, "password": false})",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        const QByteArray text(t);
        const QJsonObject parsed = QJsonDocument::fromJson(text).object();
        ASSERT_FALSE(parsed.isEmpty());
        const QString logged = cdrc::RedactedJsonText(text, parsed);
        EXPECT_EQ(readBack(logged), RedactSecrets(parsed));
        EXPECT_FALSE(logged.contains(QLatin1String("SECRET-")));
        EXPECT_FALSE(logged.contains(QLatin1String("-1.5e3")));
    }
}

}  // namespace
