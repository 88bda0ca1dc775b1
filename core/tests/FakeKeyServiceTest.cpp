// The fake key service answers as the real one does on the paths the core
// uses; later tests of domain creation, file import and the database key
// rely on these answers.

#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <memory>

using cdrc::testsupport::FakeKeyService;

namespace {

struct Answer {
    int status = 0;
    QByteArray body;
    // A body that isn't a JSON object gives an empty object, so lookups on it yield empty values
    // and the expectations fail instead of crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// GoogleTest builds a new fixture for each test, so issued tokens and created keys don't carry
// over from one test to the next.
class FakeKeyServiceTest : public ::testing::Test {
protected:
    // One request straight through Qt; a null body sends a GET.
    Answer Exchange(const QString& path, const QByteArray& body, const QString& token = QString()) {
        QNetworkRequest request(QUrl(service_.BaseUrl() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (!token.isEmpty()) {
            request.setRawHeader("X-Vault-Token", token.toUtf8());
        }
        // Null and empty differ here: QByteArray() sends a GET, while "{}" or an empty but
        // non-null array sends a POST.
        std::unique_ptr<QNetworkReply> reply(body.isNull() ? network_.get(request) : network_.post(request, body));
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and can't be
        // used in a function that returns an Answer.
        EXPECT_TRUE(cdrc::testsupport::WaitUntil([&] { return reply->isFinished(); }));
        // The status is 0 when no HTTP response arrived, which matches none of the codes the tests
        // expect.
        return Answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    }

    // The client token of a sign-in as `entity`.
    QString SignIn(const QString& entity) {
        const QJsonObject body{{QStringLiteral("role"), QStringLiteral("casdoor-cli")},
                               {QStringLiteral("jwt"), service_.IssueJwt(entity)}};
        const Answer answer = Exchange(FakeKeyService::LoginPath(), QJsonDocument(body).toJson());
        EXPECT_EQ(answer.status, 200);
        const QJsonObject auth = answer.json().value(QLatin1String("auth")).toObject();
        EXPECT_EQ(auth.value(QLatin1String("entity_id")).toString(), entity);
        EXPECT_FALSE(auth.value(QLatin1String("accessor")).toString().isEmpty());
        return auth.value(QLatin1String("client_token")).toString();
    }

    // Declared before network_, so it is destroyed after it and outlives the client that talks to
    // it.
    FakeKeyService service_;
    QNetworkAccessManager network_;
};

TEST_F(FakeKeyServiceTest, SignInRefusesAnUnknownJwtOrRole) {
    const QString jwt = service_.IssueJwt(QStringLiteral("e1"));
    // Each pair spoils one half of the sign-in: the accepted role with a token that was never
    // issued, then an issued token with another role. A refusal therefore can't be blamed on the
    // other half.
    for (const auto& [role, token] :
         {std::pair{QStringLiteral("casdoor-cli"), QStringLiteral("x.y.z")}, std::pair{QStringLiteral("admin"), jwt}}) {
        const Answer answer = Exchange(
            FakeKeyService::LoginPath(),
            QJsonDocument(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("jwt"), token}}).toJson());
        EXPECT_EQ(answer.status, 400) << role.toStdString();
        EXPECT_FALSE(answer.json().value(QLatin1String("errors")).toArray().isEmpty());
    }
}

TEST_F(FakeKeyServiceTest, EveryTransitCallNeedsATokenOfTheKeysOwnEntity) {
    const QString entity = QStringLiteral("owner");
    const QString own = SignIn(entity);
    // A genuine token, but for another entity: it shows that being signed in is not enough to
    // reach the key.
    const QString foreign = SignIn(QStringLiteral("someone-else"));
    service_.CreateKey(entity);
    const QByteArray wrapped =
        QJsonDocument(QJsonObject{{QStringLiteral("ciphertext"), QStringLiteral("vault:v1:AAAA")}}).toJson();
    const struct {
        QString path;
        QByteArray body;
    } calls[] = {{FakeKeyService::KeyPath(entity), QByteArray()},
                 {FakeKeyService::KeyPath(entity), "{}"},
                 {FakeKeyService::EncryptPath(entity), R"({"plaintext":"aGk="})"},
                 {FakeKeyService::DecryptPath(entity), wrapped},
                 {FakeKeyService::DataKeyPath(entity), "{}"}};
    for (const auto& call : calls) {
        // The empty string sends no token header at all, the second token belongs to the other
        // entity, and the third was never issued. All three must get the same answer.
        for (const QString& token : {QString(), foreign, QStringLiteral("hvs.forged")}) {
            const Answer refused = Exchange(call.path, call.body, token);
            EXPECT_EQ(refused.status, 403) << call.path.toStdString();
            EXPECT_EQ(refused.json().value(QLatin1String("errors")), QJsonArray{QStringLiteral("permission denied")});
        }
        // Checks only that access is granted. The decrypt call still fails with the owner's token,
        // since its ciphertext is malformed, but with 400 rather than 403.
        EXPECT_NE(Exchange(call.path, call.body, own).status, 403) << call.path.toStdString();
    }
}

TEST_F(FakeKeyServiceTest, MissingKeyIs404UntilCreatedWithAnEmpty204) {
    const QString entity = QStringLiteral("fresh");
    const QString token = SignIn(entity);

    const Answer missing = Exchange(FakeKeyService::KeyPath(entity), QByteArray(), token);
    EXPECT_EQ(missing.status, 404);
    // Compared byte for byte: a missing key has an empty error list, unlike a refusal, which
    // carries "permission denied".
    EXPECT_EQ(missing.body, R"({"errors":[]})");

    const Answer created = Exchange(FakeKeyService::KeyPath(entity), "{}", token);
    EXPECT_EQ(created.status, 204);
    EXPECT_TRUE(created.body.isEmpty());
    // Asks the service directly, so the creation is confirmed apart from the HTTP reply.
    EXPECT_TRUE(service_.HasKey(entity));

    const Answer found = Exchange(FakeKeyService::KeyPath(entity), QByteArray(), token);
    EXPECT_EQ(found.status, 200);
    // The key's name is the entity with "user-" in front, so "fresh" gives "user-fresh".
    EXPECT_EQ(found.json().value(QLatin1String("data")).toObject().value(QLatin1String("name")).toString(),
              QStringLiteral("user-fresh"));
}

TEST_F(FakeKeyServiceTest, MalformedTransitInputIs400WithErrors) {
    const QString entity = QStringLiteral("e2");
    const QString token = SignIn(entity);
    // With the key in place and a valid token, a 400 can only come from the input.
    service_.CreateKey(entity);
    const struct {
        QString path;
        QByteArray body;
    } calls[] = {{FakeKeyService::EncryptPath(entity), R"({"plaintext":"not base64!"})"},
                 {FakeKeyService::DecryptPath(entity), R"({"ciphertext":"plain text"})"},
                 {FakeKeyService::DecryptPath(entity), R"({"ciphertext":"vault:v1:@@@"})"},
                 {FakeKeyService::DecryptPath(entity), R"({"ciphertext":"vault:v1:AAAA"})"},
                 {FakeKeyService::DecryptPath(entity), R"({})"}};
    for (const auto& call : calls) {
        const Answer answer = Exchange(call.path, call.body, token);
        EXPECT_EQ(answer.status, 400) << call.body.toStdString();
        EXPECT_FALSE(answer.json().value(QLatin1String("errors")).toArray().isEmpty()) << call.body.toStdString();
    }
}

}  // namespace
