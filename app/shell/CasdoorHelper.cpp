/*
 * Signs the user in through the browser and looks up other users afterwards. getSigninUrl() issues
 * a state value, handleAuthCode() accepts a code only with that state, and callBackendLogin()
 * trades it for a token at the REST server. onBackendLoginFinished() takes the user from the
 * token's claims or, when these fall short, from the sign-on server by way of onAccountFinished().
 * completeSignIn() or failExchange() ends the exchange; one watchdog spans both requests, and a
 * serial number keeps late replies out. searchUser() needs the token and organisation that a
 * completed sign-in leaves behind.
 */
#include "shell/CasdoorHelper.h"

#include "shell/ShellRequests.h"

#include "cdrc/HeaderToken.h"
#include "cdrc/ReplyGuards.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>
#include <QUrlQuery>
#include <QUuid>

#include <cmath>
#include <initializer_list>

namespace {

// The set of used codes holds these digests, not the codes. Callers pass the trimmed code, so
// surrounding blanks do not make a code look new.
QByteArray codeDigest(const QString& code) {
    return QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha256);
}

// A claim or record value as text: strings as they are, numbers in decimal,
// anything else empty.
QString valueText(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Below 9.0e15, just under 2^53, a double holds whole numbers exactly and the cast cannot
        // overflow. 42.0 becomes "42"; 0.5 takes the line below and becomes "0.5".
        if (std::floor(number) == number && std::fabs(number) < 9.0e15) {
            return QString::number(static_cast<qint64>(number));
        }
        return QString::number(number, 'g', 17);
    }
    return {};
}

// The payload of a JWT as a JSON object; empty when the token has no readable
// payload. The signature is not checked: the REST server that issued the token
// is its authority, and the claims only name the user.
QJsonObject tokenClaims(const QString& token) {
    // "header.payload.signature" splits into three parts, of which the second is decoded; two
    // parts are enough here.
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() < 2) {
        return {};
    }
    QByteArray payload = parts[1].toLatin1();
    // Tokens come with or without "=" padding. It is removed and then rebuilt to a multiple of
    // four: a payload of 10 characters gets two "=" and has 12.
    while (payload.endsWith('=')) {
        payload.chop(1);
    }
    while (payload.size() % 4 != 0) {
        payload.append('=');
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        payload, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return {};
    }
    return ShellRequests::parseObject(*decoded).value_or(QJsonObject());
}

// "sub" of the form "<organisation>/<name>" names the user by what follows
// the first "/"; a "sub" without one names the user whole.
QString subjectName(const QJsonObject& claims) {
    // "acme/alice" gives "alice" and "acme/a/b" gives "a/b". "acme/" gives an empty name, which
    // the caller treats as missing.
    const QString sub = valueText(claims.value(QLatin1String("sub")));
    const qsizetype slash = sub.indexOf(QLatin1Char('/'));
    return slash < 0 ? sub : sub.mid(slash + 1);
}

// The order of the keys is their priority, but an empty value does not block a later key: with
// "token" empty and "accessToken" set, the latter is returned.
QString firstNonEmpty(const QJsonObject& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const QString text = valueText(object.value(QLatin1String(key)));
        if (!text.isEmpty()) {
            return text;
        }
    }
    return {};
}

// "resultCode" as a number or as text holding one; -1 when absent or unreadable.
int resultCodeOf(const QJsonObject& root) {
    const QJsonValue value = root.value(QLatin1String("resultCode"));
    if (value.isDouble()) {
        // A number that is not whole, such as 200.5, also gives -1.
        return value.toInt(-1);
    }
    if (value.isString()) {
        bool ok = false;
        const int code = value.toString().trimmed().toInt(&ok);
        return ok ? code : -1;
    }
    return -1;
}

// Which of the named members hold text, for log lines that must not show the values.
QString presentFields(const QJsonObject& object, std::initializer_list<const char*> keys) {
    QStringList present;
    for (const char* key : keys) {
        if (!valueText(object.value(QLatin1String(key))).isEmpty()) {
            present << QLatin1String(key);
        }
    }
    return present.isEmpty() ? QStringLiteral("none") : present.join(QLatin1Char(','));
}

// 0 when no HTTP answer came, for example after a refused connection.
int httpStatusOf(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// An OAuth error code as a log line may carry it: the characters an error
// code consists of (printable ASCII except the double quote and the
// backslash), others as '?', at most 64 of them. It comes from an address
// the browser was sent to, so anyone can make it.
QString loggableErrorCode(const QString& error) {
    constexpr qsizetype kMaxLength = 64;
    QString text;
    // A line break becomes '?', so the text cannot break up the log line. An error of 70
    // characters comes out as its first 64 followed by "...".
    for (const QChar c : error.left(kMaxLength)) {
        const char16_t u = c.unicode();
        const bool allowed = u >= 0x20 && u <= 0x7e && u != u'"' && u != u'\\';
        text.append(allowed ? c : QLatin1Char('?'));
    }
    return error.size() > kMaxLength ? text + QStringLiteral("...") : text;
}

// The message for what failed; a failure without one of its own is told by
// its error text itself.
QString networkFailureWording(ShellRequests::NetworkFailure failure, const QString& errorText) {
    // The texts are translated in the context of CasdoorHelper, since a free function has no tr()
    // of its own. kOther leaves the switch and is told by its error text.
    switch (failure) {
    case ShellRequests::NetworkFailure::kConnectionRefused:
        return CasdoorHelper::tr("Cannot connect to auth server, please check your network and try again");
    case ShellRequests::NetworkFailure::kHostNotFound:
        return CasdoorHelper::tr("Cannot resolve server address, please check your network");
    case ShellRequests::NetworkFailure::kTimedOut:
        return CasdoorHelper::tr("Connection timed out, please check your network and try again");
    case ShellRequests::NetworkFailure::kTls:
        return CasdoorHelper::tr("SSL verification failed, please check your network environment");
    case ShellRequests::NetworkFailure::kOther: break;
    }
    const QString trimmed = errorText.trimmed();
    if (!trimmed.isEmpty()) {
        return trimmed;
    }
    return CasdoorHelper::tr("Network error, please check your network and try again");
}

}  // namespace

// Copies the four texts out of the profile. The time limits are not touched and keep the values
// SignOnSettings starts with.
SignOnSettings SignOnSettings::fromProfile(const AppCfg::ServerProfile& profile) {
    SignOnSettings settings;
    settings.endpoint = QString::fromLatin1(profile.casdoorEndpoint);
    settings.clientId = QString::fromLatin1(profile.casdoorClientId);
    settings.redirectUri = QString::fromLatin1(profile.casdoorRedirectUri);
    settings.apiBaseUrl = QString::fromLatin1(profile.apiBaseUrl);
    return settings;
}

// The first call creates the object, reads the current server profile and binds the helper, with
// its timer and network manager, to the calling thread.
CasdoorHelper* CasdoorHelper::instance() {
    // Lives until the process ends, like the sign-in it holds.
    static CasdoorHelper* const helper = new CasdoorHelper();
    return helper;
}

CasdoorHelper::CasdoorHelper(QObject* parent)
    : CasdoorHelper(SignOnSettings::fromProfile(AppCfg::currentProfile()), parent) {}

CasdoorHelper::CasdoorHelper(const SignOnSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), network_(new cdrc::net::GuardedNetworkAccessManager(this)) {
    // Single shot: it runs once per exchange, started in handleAuthCode() and stopped by
    // clearAuthExchangeState(). It is not restarted for the account request, so its interval
    // limits the whole exchange.
    loginWatchdog_.setSingleShot(true);
    loginWatchdog_.setInterval(settings_.loginWatchdog);
    connect(&loginWatchdog_, &QTimer::timeout, this, &CasdoorHelper::onLoginWatchdogTimeout);
}

CasdoorHelper::~CasdoorHelper() = default;

// Starts a sign-in by replacing the pending state. A callback that belongs to an earlier URL then
// fails the state check in handleAuthCode().
QString CasdoorHelper::getSigninUrl() {
    // Milliseconds since 1970, a hyphen and a random UUID: 13 + 1 + 36 = 50 characters at present.
    // The UUID keeps two URLs made in the same millisecond apart.
    pendingState_ = QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('-') +
                    QUuid::createUuid().toString(QUuid::WithoutBraces);
    QUrl url(settings_.endpoint + QStringLiteral("/login/oauth/authorize"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), settings_.clientId);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("redirect_uri"), settings_.redirectUri);
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("read"));
    query.addQueryItem(QStringLiteral("state"), pendingState_);
    url.setQuery(query);
    return url.toString();
}

// The address the browser is sent back to; the code exchange names the same one.
QString CasdoorHelper::getRedirectUri() const { return settings_.redirectUri; }

QString CasdoorHelper::getStateValue() const { return pendingState_; }

QString CasdoorHelper::getEndpoint() const { return settings_.endpoint; }

// Checks the callback and starts the exchange. The test for a used code comes before the test for
// a pending state: the first delivery clears the state, so a second delivery of the same code
// would otherwise report a failure while the exchange is running.
void CasdoorHelper::handleAuthCode(const QString& code, const QString& state) {
    const QString trimmedCode = code.trimmed();
    if (trimmedCode.isEmpty()) {
        emit loginFailed(tr("Authorization code is empty"));
        return;
    }
    // The same callback may arrive twice (web view and sign-in link); a code
    // is sent to the REST server once at most.
    if (exchangedCodes_.contains(codeDigest(trimmedCode))) {
        // No signal here, because the first delivery of this code already reports its outcome.
        qInfo("[CasdoorHelper] authorization code already handed in; ignored");
        return;
    }
    // Empty before the first getSigninUrl(), after a callback has used the state up, and after
    // logout().
    if (pendingState_.isEmpty()) {
        qWarning("[CasdoorHelper] authorization code without a pending sign-in");
        emit loginFailed(tr("Login state error, please try again"));
        return;
    }
    const QString trimmedState = state.trimmed();
    if (trimmedState.isEmpty() || trimmedState != pendingState_) {
        // A state that does not match consumes the pending one: only a new
        // authorisation URL can start another sign-in.
        pendingState_.clear();
        qWarning("[CasdoorHelper] sign-in state mismatch; hand-over stopped");
        emit loginFailed(tr("Login state verification failed, please try again"));
        return;
    }
    // The state serves once. From here on another code needs a new authorisation URL.
    pendingState_.clear();
    // Marked as used before the request goes out, so a code whose exchange fails is not sent again
    // either.
    exchangedCodes_.insert(codeDigest(trimmedCode));
    exchangeInProgress_ = true;
    // Gives this exchange its own number. If exchange 1 timed out and exchange 2 is running, a
    // late reply to the first still carries 1 and is dropped.
    ++exchangeSerial_;
    codeBeingExchanged_ = trimmedCode;
    loginWatchdog_.start();
    callBackendLogin(trimmedCode, trimmedState);
}

// Ends a sign-in that brought no code. An error that arrives while a code is being exchanged
// changes nothing, not even the pending state.
void CasdoorHelper::handleAuthError(const QString& error, const QString& description) {
    const QString code = error.trimmed();
    if (exchangeInProgress_) {
        // A code handed in another way (a sign-in link) is being exchanged;
        // that exchange decides the sign-in.
        qInfo("[CasdoorHelper] sign-on server error during a running exchange; ignored");
        return;
    }
    // The authorisation URL is used up: only a new one starts another sign-in.
    pendingState_.clear();
    if (code.isEmpty()) {
        qWarning("[CasdoorHelper] sign-on server returned neither an authorization code nor an error");
        emit loginFailed(tr("The sign-on server returned no authorization code, please try again"));
        return;
    }
    qWarning().noquote() << QStringLiteral("[CasdoorHelper] sign-on server ended the sign-in with error \"%1\"")
                                .arg(loggableErrorCode(code));
    // The description is preferred for the user; without one, the error code itself is shown, for
    // example "access_denied".
    const QString shown = description.trimmed();
    emit loginFailed(shown.isEmpty() ? code : shown);
}

// Sends the code to the REST server as JSON. The redirect address is included under two spellings
// and comes from the same setting as in getSigninUrl(), since OAuth requires both steps to name
// the same address.
void CasdoorHelper::callBackendLogin(const QString& code, const QString& state) {
    QJsonObject body{{QStringLiteral("code"), code},
                     {QStringLiteral("redirectUri"), settings_.redirectUri},
                     {QStringLiteral("redirect_uri"), settings_.redirectUri}};
    if (!state.isEmpty()) {
        body.insert(QStringLiteral("state"), state);
    }
    QNetworkRequest request = ShellRequests::jsonRequest(
        QUrl(settings_.apiBaseUrl + QStringLiteral("/api/user/login/callback")), settings_.loginCallbackTimeout);
    cdrc::net::PrepareCappedRequest(request);
    qInfo("[CasdoorHelper] exchanging the authorization code at the REST server");
    QNetworkReply* reply = network_->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Copied now, because exchangeSerial_ may have moved on to a newer exchange by the time the
    // reply ends.
    const quint64 serial = exchangeSerial_;
    // Connected before the size watch, so that an abort there is still seen.
    connect(reply, &QNetworkReply::finished, this, [this, reply, serial] {
        // Comes first so that each return below leaves the reply scheduled for deletion; it stays
        // readable until control is back in the event loop.
        reply->deleteLater();
        if (!isCurrentExchange(serial)) {
            qInfo("[CasdoorHelper] login reply after the exchange ended; ignored");
            return;
        }
        const int status = httpStatusOf(reply);
        // Tested before the error, because the abort for size also sets an error and would be
        // shown as a network problem.
        if (cdrc::net::ReplyTooLarge(reply, cdrc::net::kMaxReplyBytes)) {
            qWarning("[CasdoorHelper] login reply larger than %lld bytes: refused, httpStatus=%d",
                     static_cast<long long>(cdrc::net::kMaxReplyBytes), status);
            failExchange(tr("Server response error, please try again"));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            qWarning("[CasdoorHelper] login callback failed: httpStatus=%d networkError=%d", status,
                     static_cast<int>(reply->error()));
            failExchange(networkErrorMessage(*reply));
            return;
        }
        qInfo("[CasdoorHelper] login callback answered: httpStatus=%d", status);
        // Network failures were handled above, hence the empty error text.
        onBackendLoginFinished(reply->readAll(), QString());
    });
    cdrc::net::WatchReply(reply, {cdrc::net::kMaxReplyBytes, settings_.loginCallbackTimeout}, this);
}

// Judges the REST server's answer. Without a running exchange it does nothing; otherwise it fails
// the exchange, completes it from the token's claims, or passes on to the account request.
void CasdoorHelper::onBackendLoginFinished(const QByteArray& body, const QString& networkError) {
    if (!exchangeInProgress_) {
        return;
    }
    if (!networkError.isEmpty()) {
        failExchange(networkErrorMessage(networkError));
        return;
    }
    const std::optional<QJsonObject> root = ShellRequests::parseObject(body);
    if (!root) {
        qWarning("[CasdoorHelper] login reply is not a JSON object");
        failExchange(tr("Server response error, please try again"));
        return;
    }
    const int resultCode = resultCodeOf(*root);
    if (resultCode != 200) {
        QString message;
        for (const char* key : {"resultDesc", "msg", "error"}) {
            // The first key that is present decides, even with an empty value: an empty
            // "resultDesc" next to a filled "msg" gives "Login failed". This differs from
            // firstNonEmpty().
            if (root->contains(QLatin1String(key))) {
                message = root->value(QLatin1String(key)).toVariant().toString();
                break;
            }
        }
        qWarning("[CasdoorHelper] login refused: resultCode=%d", resultCode);
        failExchange(message.isEmpty() ? tr("Login failed") : message);
        return;
    }
    // A missing "data" becomes an empty object and ends as a reply without a token below.
    const QJsonObject data = root->value(QLatin1String("data")).toObject();
    // The token goes into "Authorization: Bearer" and into the "token" header
    // of every REST request: one that could end a header and start another
    // is no token.
    exchangeToken_ =
        QString::fromLatin1(cdrc::HeaderToken(firstNonEmpty(data, {"token", "accessToken", "access_token"})));
    // Optional: if it is missing, the sign-in goes on and "idToken" is empty in the user map.
    exchangeIdToken_ = firstNonEmpty(data, {"idToken", "id_token"});
    if (exchangeToken_.isEmpty()) {
        qWarning() << "[CasdoorHelper] login reply without a token; data fields present:"
                   << presentFields(data, {"token", "accessToken", "access_token", "idToken", "id_token"});
        failExchange(tr("Server response error, please try again"));
        return;
    }

    const QJsonObject claims = tokenClaims(exchangeToken_);
    // "name" and "id" each fall back to "sub". A token with neither but with "sub" set to
    // "acme/alice" yields "alice" for both.
    QString userName = valueText(claims.value(QLatin1String("name")));
    if (userName.isEmpty()) {
        userName = subjectName(claims);
    }
    QString authUserId = valueText(claims.value(QLatin1String("id")));
    if (authUserId.isEmpty()) {
        authUserId = subjectName(claims);
    }
    // Has no fallback among the claims. It is required because searchUser() builds its query from
    // it.
    const QString organisation = valueText(claims.value(QLatin1String("owner")));
    if (userName.isEmpty() || authUserId.isEmpty() || organisation.isEmpty()) {
        qInfo() << "[CasdoorHelper] token claims incomplete, asking the account interface; claims present:"
                << presentFields(claims, {"name", "id", "sub", "owner"});
        // Still the same exchange: the serial stays, the watchdog keeps running and the token
        // remains in exchangeToken_ for onAccountFinished().
        fetchCasdoorUserInfo(exchangeToken_);
        return;
    }
    const QVariantMap user{
        {QStringLiteral("token"), exchangeToken_},
        {QStringLiteral("idToken"), exchangeIdToken_},
        {QStringLiteral("userName"), userName},
        {QStringLiteral("authUserId"), authUserId},
        {QStringLiteral("displayName"), valueText(claims.value(QLatin1String("displayName")))},
        {QStringLiteral("avatar"), valueText(claims.value(QLatin1String("avatar")))},
        {QStringLiteral("phone"), valueText(claims.value(QLatin1String("phone")))},
        {QStringLiteral("email"), valueText(claims.value(QLatin1String("email")))},
    };
    // Display name, avatar, phone and email may be empty; they do not hold up the sign-in.
    completeSignIn(user, organisation);
}

// Second step, taken only when the token's claims do not name the user fully. It asks the sign-on
// server, not the REST server, for the account behind the token.
void CasdoorHelper::fetchCasdoorUserInfo(const QString& token) {
    // The token travels in the Authorization header only, never in the URL.
    QNetworkRequest request = ShellRequests::jsonRequest(QUrl(settings_.endpoint + QStringLiteral("/api/get-account")),
                                                         settings_.accountTimeout);
    request.setRawHeader("Authorization", "Bearer " + cdrc::HeaderToken(token));
    cdrc::net::PrepareCappedRequest(request);
    QNetworkReply* reply = network_->get(request);
    // The number given in handleAuthCode(): a timeout, a logout or a newer exchange makes this
    // reply stale as well.
    const quint64 serial = exchangeSerial_;
    // Connected before the size watch, so that an abort there is still seen.
    connect(reply, &QNetworkReply::finished, this, [this, reply, serial] {
        reply->deleteLater();
        if (!isCurrentExchange(serial)) {
            qInfo("[CasdoorHelper] account reply after the exchange ended; ignored");
            return;
        }
        onAccountFinished(reply);
    });
    cdrc::net::WatchReply(reply, {cdrc::net::kMaxReplyBytes, settings_.accountTimeout}, this);
}

// Takes the user from the account reply. There is no further source after this one, so a missing
// name, id or owner fails the sign-in.
void CasdoorHelper::onAccountFinished(QNetworkReply* reply) {
    const int status = httpStatusOf(reply);
    if (cdrc::net::ReplyTooLarge(reply, cdrc::net::kMaxReplyBytes)) {
        qWarning("[CasdoorHelper] account reply larger than %lld bytes: refused, httpStatus=%d",
                 static_cast<long long>(cdrc::net::kMaxReplyBytes), status);
        failExchange(tr("Failed to get user info"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qWarning("[CasdoorHelper] account request failed: httpStatus=%d networkError=%d", status,
                 static_cast<int>(reply->error()));
        failExchange(networkErrorMessage(*reply));
        return;
    }
    const std::optional<QJsonObject> root = ShellRequests::parseObject(reply->readAll());
    if (!root) {
        qWarning("[CasdoorHelper] account reply is not a JSON object: httpStatus=%d", status);
        failExchange(tr("Failed to get user info"));
        return;
    }
    // The HTTP status alone does not mean success: the body must also say "ok", in upper or lower
    // case. Otherwise the server's "msg" is shown if it has one.
    if (valueText(root->value(QLatin1String("status"))).compare(QLatin1String("ok"), Qt::CaseInsensitive) != 0) {
        qWarning("[CasdoorHelper] account request refused: httpStatus=%d", status);
        const QString message = valueText(root->value(QLatin1String("msg")));
        failExchange(message.isEmpty() ? tr("Failed to get user info") : message);
        return;
    }
    const QJsonValue dataValue = root->value(QLatin1String("data"));
    // Tested explicitly, so that "data" set to null is reported as missing user data and not as
    // incomplete fields.
    if (!dataValue.isObject()) {
        qWarning("[CasdoorHelper] account reply without user data");
        failExchange(tr("Failed to get user info"));
        return;
    }
    const QJsonObject data = dataValue.toObject();
    const QString name = ShellRequests::stringOrEmpty(data.value(QLatin1String("name")));
    const QString id = ShellRequests::stringOrEmpty(data.value(QLatin1String("id")));
    const QString owner = ShellRequests::stringOrEmpty(data.value(QLatin1String("owner")));
    if (name.isEmpty() || id.isEmpty() || owner.isEmpty()) {
        qWarning() << "[CasdoorHelper] account data incomplete; fields present:"
                   << presentFields(data, {"name", "id", "owner"});
        failExchange(tr("Failed to get user info: missing required fields"));
        return;
    }
    auto text = [&data](const char* key) { return ShellRequests::stringOrEmpty(data.value(QLatin1String(key))); };
    // Same keys as the map built from the claims, so receivers of loginSuccess need not know which
    // way the sign-in took. A key added to one map belongs in the other too.
    const QVariantMap user{
        {QStringLiteral("token"), exchangeToken_},
        {QStringLiteral("idToken"), exchangeIdToken_},
        {QStringLiteral("userName"), name},
        {QStringLiteral("authUserId"), id},
        {QStringLiteral("displayName"), text("displayName")},
        {QStringLiteral("avatar"), text("avatar")},
        {QStringLiteral("phone"), text("phone")},
        {QStringLiteral("email"), text("email")},
    };
    completeSignIn(user, owner);
}

// Keeps the token and organisation for searchUser() and closes the exchange. The state is settled
// before the signal, so a slot that calls back into this object finds the sign-in finished. `user`
// carries its own copies of both tokens, which clearing the members does not affect.
void CasdoorHelper::completeSignIn(const QVariantMap& user, const QString& organisation) {
    searchToken_ = exchangeToken_;
    organisation_ = organisation;
    exchangeToken_.clear();
    exchangeIdToken_.clear();
    clearAuthExchangeState();
    qInfo("[CasdoorHelper] sign-in complete");
    emit loginSuccess(user);
}

// The common end of a started exchange that failed. It resets the exchange before the signal, so a
// slot may begin a new sign-in at once. searchToken_ and organisation_ are left alone, so an
// earlier sign-in can still search.
void CasdoorHelper::failExchange(const QString& message) {
    clearAuthExchangeState();
    exchangeToken_.clear();
    exchangeIdToken_.clear();
    emit loginFailed(message);
}

// Ends the exchange without a signal. The tokens are not cleared here, because completeSignIn()
// and failExchange() do that themselves.
void CasdoorHelper::clearAuthExchangeState() {
    loginWatchdog_.stop();
    exchangeInProgress_ = false;
    codeBeingExchanged_.clear();
}

// Both parts are needed: the flag rejects replies after the exchange has ended, the serial rejects
// those of an older exchange while a newer one runs.
bool CasdoorHelper::isCurrentExchange(quint64 serial) const { return exchangeInProgress_ && serial == exchangeSerial_; }

void CasdoorHelper::onLoginWatchdogTimeout() {
    if (!exchangeInProgress_) {
        return;
    }
    qWarning("[CasdoorHelper] sign-in timed out");
    // The request still under way is not aborted here; its reply is dropped later, since the
    // exchange is no longer current.
    failExchange(tr("Login timed out, please try again"));
}

// Looks up one user in the organisation of the signed-in user. Searches may overlap, so `username`
// is passed back with every result and tells the receiver which search it answers. The two checks
// at the start fail before the call returns.
void CasdoorHelper::searchUser(const QString& username) {
    if (username.isEmpty()) {
        emit userSearchFailed(tr("Username cannot be empty"), username);
        return;
    }
    if (searchToken_.isEmpty() || organisation_.isEmpty()) {
        emit userSearchFailed(tr("Not logged in, cannot search user"), username);
        return;
    }
    QUrl url(settings_.endpoint + QStringLiteral("/api/get-user"));
    QUrlQuery query;
    // The id has the form "<organisation>/<name>", for example "acme/alice".
    query.addQueryItem(QStringLiteral("id"), organisation_ + QLatin1Char('/') + username);
    url.setQuery(query);
    QNetworkRequest request = ShellRequests::jsonRequest(url, settings_.userSearchTimeout, false);
    request.setRawHeader("Authorization", "Bearer " + cdrc::HeaderToken(searchToken_));
    cdrc::net::PrepareCappedRequest(request);
    QNetworkReply* reply = network_->get(request);
    // Connected before the size watch, so that an abort there is still seen.
    connect(reply, &QNetworkReply::finished, this, [this, reply, username] {
        reply->deleteLater();
        onUserSearchFinished(reply, username);
    });
    cdrc::net::WatchReply(reply, {cdrc::net::kMaxReplyBytes, settings_.userSearchTimeout}, this);
}

// Turns the reply into one search signal. The log line is written before the outcome is judged, so
// that failed searches are recorded too.
void CasdoorHelper::onUserSearchFinished(QNetworkReply* reply, const QString& username) {
    const int status = httpStatusOf(reply);
    if (cdrc::net::ReplyTooLarge(reply, cdrc::net::kMaxReplyBytes)) {
        qWarning(
            "[CasdoorHelper] /api/get-user reply larger than %lld bytes (or its header section than %lld): "
            "refused, httpStatus=%d",
            static_cast<long long>(cdrc::net::kMaxReplyBytes), static_cast<long long>(cdrc::net::kMaxReplyHeaderBytes),
            status);
        emit userSearchFailed(tr("The user search reply is too large"), username);
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    // After a network error the body is not read, so the log line shows "json=none" for it.
    const QByteArray body = error == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    const std::optional<QJsonObject> root = ShellRequests::parseObject(body);
    const QJsonObject data = root ? root->value(QLatin1String("data")).toObject() : QJsonObject();
    // Another user's record: the log gets the outcome and which fields came, never the values.
    qInfo().noquote() << QStringLiteral(
                             "[CasdoorHelper] /api/get-user response httpStatus=%1 networkError=%2 "
                             "json=%3 fields=%4")
                             .arg(status)
                             .arg(static_cast<int>(error))
                             .arg(root ? QStringLiteral("object") : QStringLiteral("none"))
                             .arg(presentFields(data, {"id", "name", "displayName"}));
    if (error != QNetworkReply::NoError) {
        // 404 reaches this branch as a network error, but for the user it means that the name is
        // unknown.
        emit userSearchFailed(status == 404 ? tr("User not found") : networkErrorMessage(*reply), username);
        return;
    }
    if (!root) {
        emit userSearchFailed(tr("Failed to parse user info"), username);
        return;
    }
    // A status other than "ok" is also told as an unknown user; the server's own message is not
    // passed on.
    if (valueText(root->value(QLatin1String("status"))).compare(QLatin1String("ok"), Qt::CaseInsensitive) != 0) {
        emit userSearchFailed(tr("User not found"), username);
        return;
    }
    const QString id = valueText(data.value(QLatin1String("id"))).trimmed();
    const QString name = valueText(data.value(QLatin1String("name"))).trimmed();
    const QString displayName = valueText(data.value(QLatin1String("displayName"))).trimmed();
    // Values were trimmed above, so a field of blanks counts as missing. The display name is
    // required here, unlike in the sign-in.
    if (data.isEmpty() || id.isEmpty() || name.isEmpty() || displayName.isEmpty()) {
        emit userSearchFailed(tr("Search result missing required fields, please contact admin"), username);
        return;
    }
    // Each of the three values appears under two keys. "account" holds the display name, not the
    // user name.
    const QVariantMap result{
        {QStringLiteral("user_id"), id},          {QStringLiteral("user_name"), name},
        {QStringLiteral("account"), displayName}, {QStringLiteral("authUserId"), id},
        {QStringLiteral("authUserName"), name},   {QStringLiteral("displayName"), displayName},
    };
    emit userSearchCompleted(result, username);
}

// Signs out in this process only; no request is sent. An exchange still running ends without
// loginFailed, and its late reply is ignored.
void CasdoorHelper::logout() {
    clearAuthExchangeState();
    performLocalCleanup();
    qInfo("[CasdoorHelper] signed out locally");
    emit logoutCompleted();
}

// Clearing the pending state makes a callback from a page opened earlier fail. exchangedCodes_ is
// kept, so a used code stays used after signing out.
void CasdoorHelper::performLocalCleanup() {
    pendingState_.clear();
    exchangeToken_.clear();
    exchangeIdToken_.clear();
    searchToken_.clear();
    organisation_.clear();
}

// Used where the reply object is at hand: it supplies both the kind of failure and the text for
// failures without a wording of their own.
QString CasdoorHelper::networkErrorMessage(const QNetworkReply& reply) {
    return networkFailureWording(ShellRequests::networkFailureOf(reply), ShellRequests::replyErrorText(reply));
}

// For callers that hold only an error text; the kind of failure is then derived from that text.
QString CasdoorHelper::networkErrorMessage(const QString& errorText) {
    return networkFailureWording(ShellRequests::networkFailureOf(errorText), errorText);
}
