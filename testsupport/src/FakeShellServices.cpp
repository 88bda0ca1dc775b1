/*
 * Plays the HTTP services a shell signs in to: a login callback that trades a code for a token,
 * account and user lookups, and an overview of arrears. IssueCode prepares a code, the callback
 * turns it into a valid token, and the other handlers accept that token. The handlers run on the
 * server's thread and share State with the test's calls, so its maps are used under the mutex.
 * AddUser fills the directory that user lookups search, separately from the users bound to tokens.
 */
#include "cdrc/testsupport/FakeShellServices.h"

#include "cdrc/testsupport/TestTls.h"

#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QUuid>

#include <optional>

namespace cdrc::testsupport {

namespace {

// JWT parts use this form: the URL alphabet without trailing "=".
QByteArray Base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QJsonObject SsoError(const QString& message) {
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("msg"), message}};
}

QJsonObject SsoOk(const QJsonObject& data) {
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("data"), data}};
}

}  // namespace

QJsonObject FakeSsoUser::ToJson() const {
    return QJsonObject{{QStringLiteral("owner"), owner},   {QStringLiteral("name"), name},
                       {QStringLiteral("id"), id},         {QStringLiteral("displayName"), displayName},
                       {QStringLiteral("avatar"), avatar}, {QStringLiteral("phone"), phone},
                       {QStringLiteral("email"), email}};
}

// The subject is "owner/name", the same form that keys State::users.
QJsonObject FakeSsoUser::Claims() const {
    QJsonObject claims = ToJson();
    claims.insert(QStringLiteral("sub"), owner + QLatin1Char('/') + name);
    return claims;
}

struct FakeShellServices::State {
    // The token is fixed when the code is issued, but it is accepted only after the code has been
    // redeemed.
    struct Grant {
        QString token;
        FakeSsoUser user;
        bool used = false;
    };

    QMutex mutex;
    QMap<QString, Grant> codes;
    QMap<QString, FakeSsoUser> tokens;
    QMap<QString, FakeSsoUser> users;  // by "owner/name"
    // Keyed by token, not by user: two tokens of one user can report different arrears.
    QMap<QString, QJsonObject> arrears;

    // Takes the lock itself and returns a copy of the user. Callers must not hold the mutex, and
    // may take it afterwards, as GetUser does.
    std::optional<FakeSsoUser> BearerUser(const HttpRequestRecord& request) {
        const QByteArray header = request.Header("Authorization");
        if (!header.startsWith("Bearer ")) {
            return std::nullopt;
        }
        QMutexLocker lock(&mutex);
        // 7 is the length of "Bearer " with its space.
        const auto found = tokens.constFind(QString::fromUtf8(header.mid(7)));
        return found == tokens.constEnd() ? std::nullopt : std::optional<FakeSsoUser>(*found);
    }

    FakeReply LoginCallback(const HttpRequestRecord& request) {
        const QString code = request.json ? request.json->value(QStringLiteral("code")).toString() : QString();
        QMutexLocker lock(&mutex);
        auto grant = codes.find(code);
        // Unknown and already redeemed codes get the same answer, so a client that redeems twice
        // fails the second time.
        if (grant == codes.end() || grant->used) {
            return EnvelopeReply(QJsonValue::Null, 400, std::nullopt, QStringLiteral("invalid authorization code"));
        }
        grant->used = true;
        // From here on the token is valid for the other handlers.
        tokens.insert(grant->token, grant->user);
        return EnvelopeReply(QJsonObject{{QStringLiteral("token"), grant->token},
                                         {QStringLiteral("idToken"), QStringLiteral("id-") + grant->token}});
    }

    FakeReply Account(const HttpRequestRecord& request) {
        const std::optional<FakeSsoUser> user = BearerUser(request);
        // A bad token is reported in the body's "status" here, while GetUser also answers it with
        // 401.
        return FakeReply::Json(user ? SsoOk(user->ToJson()) : SsoError(QStringLiteral("invalid access token")));
    }

    FakeReply GetUser(const HttpRequestRecord& request) {
        const std::optional<FakeSsoUser> caller = BearerUser(request);
        if (!caller) {
            return FakeReply::Json(SsoError(QStringLiteral("invalid access token")), 401);
        }
        // Decoding fully turns "org%2Fuser1" into "org/user1", the form of the map's keys.
        const QString id = request.query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded);
        QMutexLocker lock(&mutex);
        const auto found = users.constFind(id);
        // A user of another owner is reported as not found, just like one that does not exist.
        if (found == users.constEnd() || found->owner != caller->owner) {
            return FakeReply::Json(SsoError(QStringLiteral("user not found")));
        }
        return FakeReply::Json(SsoOk(found->ToJson()));
    }

    FakeReply Arrears(const HttpRequestRecord& request) {
        // This endpoint reads the bare token from its own "token" header, not from
        // "Authorization".
        const QString token = QString::fromUtf8(request.Header("token"));
        QMutexLocker lock(&mutex);
        if (!tokens.contains(token)) {
            return EnvelopeReply(QJsonValue::Null, 401, std::nullopt, QStringLiteral("token invalid"));
        }
        // A valid token without a configured overview gets one with nothing owed.
        return EnvelopeReply(arrears.value(token, QJsonObject{{QStringLiteral("isArrears"), false},
                                                              {QStringLiteral("isPaused"), false},
                                                              {QStringLiteral("balance"), 0}}));
    }
};

FakeShellServices::FakeShellServices(Transport transport) : FakeShellServices(transport, 0) {}

// The preferred port applies to plain HTTP only; with TLS it is ignored.
FakeShellServices::FakeShellServices(Transport transport, quint16 preferredPort)
    : http_(transport == Transport::Tls
                ? std::make_unique<FakeHttpServer>(
                      TestCertificateAuthority::Shared().IssueLoopbackServer().ServerConfiguration())
                : std::make_unique<FakeHttpServer>(preferredPort)),
      state_(std::make_shared<State>()) {
    // Each handler holds its own reference to the state and does not touch the FakeShellServices
    // object.
    std::shared_ptr<State> state = state_;
    http_->Route("POST", QStringLiteral("/api/user/login/callback"),
                 [state](const HttpRequestRecord& r) { return state->LoginCallback(r); });
    http_->Route("GET", QStringLiteral("/api/get-account"),
                 [state](const HttpRequestRecord& r) { return state->Account(r); });
    http_->Route("GET", QStringLiteral("/api/get-user"),
                 [state](const HttpRequestRecord& r) { return state->GetUser(r); });
    http_->Route("POST", QStringLiteral("/api/user/arrears/overview"),
                 [state](const HttpRequestRecord& r) { return state->Arrears(r); });
}

// The server goes first: its thread may still run a handler that uses the state.
FakeShellServices::~FakeShellServices() { http_.reset(); }

void FakeShellServices::AddUser(const FakeSsoUser& user) {
    QMutexLocker lock(&state_->mutex);
    state_->users.insert(user.owner + QLatin1Char('/') + user.name, user);
}

QString FakeShellServices::IssueCode(const QString& code, const FakeSsoUser& user, const QJsonObject& claims) {
    QJsonObject withNonce = claims;
    // Makes tokens with equal claims differ; a "jti" passed by the caller is overwritten.
    withNonce.insert(QStringLiteral("jti"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString token = MakeJwt(withNonce);
    QMutexLocker lock(&state_->mutex);
    // Issuing a code again replaces its grant and makes it redeemable once more. A token already
    // redeemed from it stays valid.
    state_->codes.insert(code, State::Grant{token, user, false});
    return token;
}

void FakeShellServices::SetArrears(const QString& token, const QJsonObject& overview) {
    QMutexLocker lock(&state_->mutex);
    // Makes the token valid even if no login issued it. A known token keeps its user; an unknown
    // one gets a default-constructed FakeSsoUser.
    state_->tokens.insert(token, state_->tokens.value(token));
    state_->arrears.insert(token, overview);
}

// The signature is a constant text, so the token can be decoded but would fail real verification.
QString FakeShellServices::MakeJwt(const QJsonObject& claims) {
    const QByteArray header = Base64Url(R"({"alg":"RS256","typ":"JWT"})");
    const QByteArray payload = Base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(header + '.' + payload + '.' + Base64Url("test-signature"));
}

}  // namespace cdrc::testsupport
