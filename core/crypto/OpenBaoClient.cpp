#include "crypto/OpenBaoClient.h"

#include "cdrc/HeaderToken.h"
#include "cdrc/ReplyGuards.h"
#include "cdrc/SecretRedaction.h"
#include "crypto/SecretBytes.h"
#include "net/TransportError.h"
#include "runtime/Log.h"
#include "runtime/NetworkManager.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <optional>
#include <utility>

namespace cdrc {

namespace {

const QString kLoginEndpoint = QStringLiteral("/v1/auth/jwt/login");
const QString kLoginRole = QStringLiteral("casdoor-cli");
const QByteArray kTokenHeader = QByteArrayLiteral("X-Vault-Token");

using RawHeaders = QList<std::pair<QByteArray, QByteArray>>;

Notification Error(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

// The base URL's scheme, host, port and path (without trailing "/") with the
// end-point appended; the base URL's query is dropped. The token never
// follows a redirect to another origin, a stalled request ends, and the
// reply, being capped, comes over HTTP/1.1.
QNetworkRequest BuildOpenBaoRequest(const QString& baseUrl, const QString& endpoint, const RawHeaders& headers,
                                    int transferTimeoutMs) {
    QUrl url(baseUrl, QUrl::TolerantMode);
    QString path = url.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    url.setPath(path + endpoint, QUrl::DecodedMode);
    url.setQuery(QString());
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    net::PrepareCappedRequest(request);
    return request;
}

// The failure text of a non-2xx reply: the "errors" texts, an "errors"
// string, the "error" member, or for a body that is no JSON object the body.
QString ErrorReason(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    if (object.isEmpty()) {
        return QString::fromUtf8(body).trimmed();
    }
    const QJsonValue errors = object.value(QLatin1String("errors"));
    if (errors.isArray()) {
        QStringList kept;
        for (const QJsonValue& element : errors.toArray()) {
            const QString text = element.toVariant().toString().trimmed();
            if (!text.isEmpty()) {
                kept.append(text);
            }
        }
        if (!kept.isEmpty()) {
            return kept.join(QLatin1String("; "));
        }
    }
    if (errors.isString() && !errors.toString().trimmed().isEmpty()) {
        return errors.toString().trimmed();
    }
    return object.value(QLatin1String("error")).toVariant().toString().trimmed();
}

// The whole body of a finished reply, read into a buffer that overwrites
// itself: a reply can carry an unwrapped key.
crypto::SecretBytes ReadBody(QNetworkReply* reply) {
    crypto::SecretBytes body;
    if (!reply->isOpen()) {
        return body;
    }
    for (qint64 available = reply->bytesAvailable(); available > 0; available = reply->bytesAvailable()) {
        const std::size_t at = body.size();
        body.Resize(at + static_cast<std::size_t>(available));
        const qint64 read = reply->read(body.data() + at, available);
        body.Resize(at + static_cast<std::size_t>(std::max<qint64>(read, 0)));
        if (read <= 0) {
            break;
        }
    }
    return body;
}

bool IsBlank(const crypto::SecretBytes& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes.data()[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Reads a finished reply: the body's object (empty for an empty 2xx body),
// or the failure. The body is read in place, never copied into a Qt array.
std::optional<Notification> ReadOpenBaoReply(QNetworkReply* reply, QJsonObject* object) {
    if (net::ReplyTooLarge(reply, net::kMaxReplyBytes)) {
        return Error(Notification::kOpenBaoResponseTooLarge);
    }
    const crypto::SecretBytes bytes = ReadBody(reply);
    if (bytes.size() > static_cast<std::size_t>(net::kMaxReplyBytes)) {
        return Error(Notification::kOpenBaoResponseTooLarge);
    }
    const QByteArray body = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 1 || (status >= 200 && status <= 299)) {
        if (reply->error() != QNetworkReply::NoError) {
            QVariant reason = net::TransportError(reply);
            if (reason.metaType() == QMetaType::fromType<QString>()) {
                reason = reason.toString().trimmed();
            }
            return Error(Notification::kOpenBaoNetworkError, {{QStringLiteral("reason"), reason}});
        }
        if (IsBlank(bytes)) {
            *object = QJsonObject();
            return std::nullopt;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            return Error(Notification::kOpenBaoInvalidJson);
        }
        *object = document.object();
        return std::nullopt;
    }
    const QString reason = ErrorReason(body);
    if (reason.isEmpty()) {
        return Error(Notification::kOpenBaoHttpError, {{QStringLiteral("status_code"), status}});
    }
    return Error(Notification::kOpenBaoHttpErrorWithReason,
                 {{QStringLiteral("status_code"), status}, {QStringLiteral("reason"), reason}});
}

// A request or reply body as it is logged: the sign-in JWT, the token and its
// accessor, plaintexts and transit ciphertexts (a wrapped domain key is key
// material, and the log travels further than the database) are all secrets
// under the one secret-name rule.
QString RedactForLog(const QJsonObject& body) { return RedactedCompactJson(body); }

// The user's key is "user-" + entity id, one segment of the transit paths:
// only characters that need no escaping in a path (letters, digits, "-",
// ".", "_", "~") keep the id inside it.
bool IsPlainPathSegment(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                           u == u'-' || u == u'.' || u == u'_' || u == u'~';
        if (!plain) {
            return false;
        }
    }
    return true;
}

QJsonValue DataValue(const QJsonObject& reply, const char* member) {
    return reply.value(QLatin1String("data")).toObject().value(QLatin1String(member));
}

QString DataMember(const QJsonObject& reply, const char* member) {
    return DataValue(reply, member).toVariant().toString().trimmed();
}

// A member that holds key material, as text and trimmed like DataMember,
// taken straight into a buffer of its own: its UTF-8 bytes, or the bytes
// its Base64 text decodes to. The text Qt hands out for it is overwritten.
crypto::SecretBytes SecretDataMember(const QJsonObject& reply, const char* member, bool decodeBase64) {
    const QJsonValue value = DataValue(reply, member);
    QString text = value.isString() ? value.toString() : value.toVariant().toString();
    const QStringView trimmed = QStringView(text).trimmed();
    crypto::SecretBytes bytes = decodeBase64 ? crypto::DecodeBase64Leniently(trimmed) : crypto::Utf8Of(trimmed);
    crypto::WipeText(text);
    return bytes;
}

// Emits a result signal with a text copy of key material, made for the
// call and overwritten once the receivers have returned.
template <class Emit>
void EmitSecretText(const crypto::SecretBytes& bytes, Emit emitWith) {
    QString text = crypto::TextCopyOf(bytes);
    emitWith(text);
    crypto::WipeText(text);
}

// An upload body holding key material: the request reads it where it lies,
// and it is overwritten when the reply that sent it (its parent) is deleted.
class SecretUploadBody : public QBuffer {
public:
    explicit SecretUploadBody(crypto::SecretBytes bytes)
        : bytes_(std::move(bytes)),
          view_(QByteArray::fromRawData(bytes_.data(), static_cast<qsizetype>(bytes_.size()))) {
        setBuffer(&view_);
        open(QIODevice::ReadOnly);
    }
    ~SecretUploadBody() override { close(); }

private:
    crypto::SecretBytes bytes_;
    QByteArray view_;  // a view of bytes_, not a copy
};

}  // namespace

OpenBaoClient::OpenBaoClient(const QString& baseUrl, QObject* parent) : QObject(parent), baseUrl_(baseUrl.trimmed()) {
    while (baseUrl_.endsWith(QLatin1Char('/'))) {
        baseUrl_.chop(1);
    }
}

OpenBaoClient::~OpenBaoClient() {
    if (QNetworkReply* reply = pending_.data()) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void OpenBaoClient::EncryptText(const QString& jwt, const QString& plaintext) {
    Start(kEncryptText, jwt, crypto::Utf8Of(plaintext), QString());
}

void OpenBaoClient::EncryptText(const QString& jwt, crypto::SecretBytes plaintext) {
    Start(kEncryptText, jwt, std::move(plaintext), QString());
}

void OpenBaoClient::DecryptText(const QString& jwt, const QString& ciphertext) {
    Start(kDecryptText, jwt, crypto::SecretBytes(), ciphertext.trimmed());
}

void OpenBaoClient::GenerateDataKey(const QString& jwt) {
    Start(kGenerateDataKey, jwt, crypto::SecretBytes(), QString());
}

void OpenBaoClient::DecryptDataKey(const QString& jwt, const QString& ciphertext) {
    Start(kDecryptDataKey, jwt, crypto::SecretBytes(), ciphertext.trimmed());
}

void OpenBaoClient::Start(Kind kind, const QString& jwt, crypto::SecretBytes plaintext, const QString& ciphertext) {
    finished_ = false;
    kind_ = kind;
    jwt_ = jwt.trimmed();
    plaintext_ = std::move(plaintext);
    ciphertext_ = ciphertext;
    clientToken_.clear();
    entityId_.clear();
    if (baseUrl_.isEmpty()) {
        Fail(Error(Notification::kOpenBaoServiceUrlEmpty));
    } else if (jwt_.isEmpty()) {
        Fail(Error(Notification::kOpenBaoJwtRequired));
    } else if (jwt_.count(QLatin1Char('.')) != 2) {
        Fail(Error(Notification::kOpenBaoJwtInvalid));
    } else if (kind_ == kEncryptText && plaintext_.empty()) {
        Fail(Error(Notification::kOpenBaoPlaintextEmpty));
    } else if ((kind_ == kDecryptText || kind_ == kDecryptDataKey) && ciphertext_.isEmpty()) {
        Fail(Error(Notification::kOpenBaoCiphertextEmpty));
    } else {
        Login();
    }
}

QNetworkRequest OpenBaoClient::Request(const QString& endpoint, bool withToken) const {
    RawHeaders headers;
    if (withToken) {
        headers.append({kTokenHeader, clientToken_.toUtf8()});
    }
    return BuildOpenBaoRequest(baseUrl_, endpoint, headers, transferTimeoutMs_);
}

void OpenBaoClient::Send(const QString& endpoint, const QByteArray& body, bool withToken, ReplyHandler handler) {
    const QNetworkRequest request = Request(endpoint, withToken);
    QNetworkAccessManager* network = net::NetworkManager::Instance().Network();
    Track(body.isNull() ? network->get(request) : network->post(request, body), handler);
}

void OpenBaoClient::SendSecret(const QString& endpoint, crypto::SecretBytes body, ReplyHandler handler) {
    auto* upload = new SecretUploadBody(std::move(body));
    QNetworkReply* reply = net::NetworkManager::Instance().Network()->post(Request(endpoint, true), upload);
    upload->setParent(reply);
    Track(reply, handler);
}

void OpenBaoClient::Track(QNetworkReply* reply, ReplyHandler handler) {
    pending_ = reply;
    // Connected before the size watch, so that an abort there is still handled.
    connect(reply, &QNetworkReply::finished, this, [this, reply, handler] {
        if (pending_ == reply) {
            pending_.clear();
        }
        (this->*handler)(reply);
        reply->deleteLater();
    });
    net::WatchReply(reply, {net::kMaxReplyBytes, kDeadline}, this);
}

void OpenBaoClient::PostJson(const QString& endpoint, const QJsonObject& body, bool withToken, ReplyHandler handler) {
    LogInfo(QStringLiteral("openbao request"), {{QStringLiteral("endpoint"), endpoint},
                                                {QStringLiteral("base_url"), baseUrl_},
                                                {QStringLiteral("payload"), RedactForLog(body)}});
    Send(endpoint, QJsonDocument(body).toJson(QJsonDocument::Compact), withToken, handler);
}

bool OpenBaoClient::ReadReply(QNetworkReply* reply, const QString& endpoint, QJsonObject* object) {
    if (const std::optional<Notification> failure = ReadOpenBaoReply(reply, object)) {
        Fail(*failure);
        return false;
    }
    LogInfo(QStringLiteral("openbao response"),
            {{QStringLiteral("endpoint"), endpoint}, {QStringLiteral("body"), RedactForLog(*object)}});
    return true;
}

void OpenBaoClient::Login() {
    PostJson(kLoginEndpoint, QJsonObject{{QStringLiteral("role"), kLoginRole}, {QStringLiteral("jwt"), jwt_}}, false,
             &OpenBaoClient::OnLoginReply);
}

void OpenBaoClient::OnLoginReply(QNetworkReply* reply) {
    QJsonObject root;
    if (!ReadReply(reply, kLoginEndpoint, &root)) {
        return;
    }
    const QJsonObject auth = root.value(QLatin1String("auth")).toObject();
    // The token goes back in the "X-Vault-Token" header: one that could end
    // that header and start another is no token.
    clientToken_ = QString::fromLatin1(HeaderToken(auth.value(QLatin1String("client_token")).toVariant().toString()));
    if (clientToken_.isEmpty()) {
        Fail(Error(Notification::kOpenBaoMissingClientToken));
        return;
    }
    entityId_ = auth.value(QLatin1String("entity_id")).toVariant().toString().trimmed();
    // An id that would leave its path segment names no key of this user.
    if (entityId_.isEmpty() || !IsPlainPathSegment(entityId_)) {
        Fail(Error(Notification::kOpenBaoMissingEntityId));
        return;
    }
    EnsureTransitKey();
}

QString OpenBaoClient::TransitEndpoint(const char* operation) const {
    return QStringLiteral("/v1/transit/%1/user-%2").arg(QLatin1String(operation), entityId_);
}

void OpenBaoClient::EnsureTransitKey() {
    const QString endpoint = TransitEndpoint("keys");
    LogInfo(QStringLiteral("openbao request"), {{QStringLiteral("endpoint"), endpoint},
                                                {QStringLiteral("base_url"), baseUrl_},
                                                {QStringLiteral("method"), QStringLiteral("GET")}});
    Send(endpoint, QByteArray(), true, &OpenBaoClient::OnKeyLookupReply);
}

void OpenBaoClient::OnKeyLookupReply(QNetworkReply* reply) {
    const QString endpoint = TransitEndpoint("keys");
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
        // The service does not know the key yet; its body does not matter.
        LogInfo(QStringLiteral("openbao response"),
                {{QStringLiteral("endpoint"), endpoint}, {QStringLiteral("status_code"), 404}});
        CreateTransitKey();
        return;
    }
    QJsonObject root;
    if (!ReadReply(reply, endpoint, &root)) {
        return;
    }
    TransitOperation();
}

void OpenBaoClient::CreateTransitKey() {
    PostJson(TransitEndpoint("keys"), QJsonObject(), true, &OpenBaoClient::OnKeyCreatedReply);
}

void OpenBaoClient::OnKeyCreatedReply(QNetworkReply* reply) {
    QJsonObject root;
    if (!ReadReply(reply, TransitEndpoint("keys"), &root)) {
        return;
    }
    TransitOperation();
}

void OpenBaoClient::TransitOperation() {
    switch (kind_) {
    case kDecryptText: TransitDecrypt(); break;
    case kGenerateDataKey: TransitGenerateDataKey(); break;
    case kDecryptDataKey: TransitDecryptDataKey(); break;
    default: TransitEncrypt(); break;
    }
}

void OpenBaoClient::TransitEncrypt() {
    // The body is written straight into a buffer of its own: compact JSON
    // holding the plaintext's Base64, which never passes through Qt's JSON.
    static constexpr char kOpen[] = R"({"plaintext":")";
    static constexpr char kClose[] = R"("})";
    crypto::SecretBytes body;
    body.Append(kOpen, sizeof kOpen - 1);
    crypto::AppendBase64(plaintext_, &body);
    body.Append(kClose, sizeof kClose - 1);
    plaintext_.Clear();
    const QString endpoint = TransitCallEndpoint();
    LogInfo(QStringLiteral("openbao request"),
            {{QStringLiteral("endpoint"), endpoint},
             {QStringLiteral("base_url"), baseUrl_},
             {QStringLiteral("payload"),
              RedactForLog(QJsonObject{{QStringLiteral("plaintext"), QLatin1String(kRedactedText)}})}});
    SendSecret(endpoint, std::move(body), &OpenBaoClient::OnTransitReply);
}

void OpenBaoClient::TransitDecrypt() {
    PostJson(TransitCallEndpoint(), QJsonObject{{QStringLiteral("ciphertext"), ciphertext_}}, true,
             &OpenBaoClient::OnTransitReply);
}

void OpenBaoClient::TransitGenerateDataKey() {
    PostJson(TransitCallEndpoint(), QJsonObject(), true, &OpenBaoClient::OnTransitReply);
}

void OpenBaoClient::TransitDecryptDataKey() { TransitDecrypt(); }

QString OpenBaoClient::TransitCallEndpoint() const {
    switch (kind_) {
    case kDecryptText:
    case kDecryptDataKey: return TransitEndpoint("decrypt");
    case kGenerateDataKey: return TransitEndpoint("datakey/plaintext");
    default: return TransitEndpoint("encrypt");
    }
}

void OpenBaoClient::OnTransitReply(QNetworkReply* reply) {
    QJsonObject root;
    if (!ReadReply(reply, TransitCallEndpoint(), &root)) {
        return;
    }
    switch (kind_) {
    // Unwrapped texts and data keys are key material: each is held in a
    // buffer of its own, and the text made for the signal is overwritten
    // once the receivers have returned.
    case kDecryptText: {
        const crypto::SecretBytes decoded = SecretDataMember(root, "plaintext", true);
        if (decoded.empty()) {
            Fail(Error(Notification::kOpenBaoMissingPlaintext));
            return;
        }
        EmitSecretText(decoded, [this](const QString& text) { emit DecryptTextFinished(text); });
        break;
    }
    case kGenerateDataKey: {
        const crypto::SecretBytes plaintext = SecretDataMember(root, "plaintext", false);
        if (plaintext.empty()) {
            Fail(Error(Notification::kOpenBaoMissingDataKeyPlaintext));
            return;
        }
        const QString ciphertext = DataMember(root, "ciphertext");
        if (ciphertext.isEmpty()) {
            Fail(Error(Notification::kOpenBaoMissingDataKeyCiphertext));
            return;
        }
        EmitSecretText(plaintext,
                       [this, &ciphertext](const QString& text) { emit DataKeyGenerated(text, ciphertext); });
        break;
    }
    case kDecryptDataKey: {
        const crypto::SecretBytes plaintext = SecretDataMember(root, "plaintext", false);
        if (plaintext.empty()) {
            Fail(Error(Notification::kOpenBaoMissingDataKeyPlaintext));
            return;
        }
        EmitSecretText(plaintext, [this](const QString& text) { emit DataKeyDecrypted(text); });
        break;
    }
    default: {
        const QString ciphertext = DataMember(root, "ciphertext");
        if (ciphertext.isEmpty()) {
            Fail(Error(Notification::kOpenBaoMissingCiphertext));
            return;
        }
        emit EncryptTextFinished(ciphertext);
        break;
    }
    }
    Finish();
}

void OpenBaoClient::Fail(const Notification& notification) {
    if (finished_) {
        return;
    }
    emit Failed(notification);
    Finish();
}

void OpenBaoClient::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    plaintext_.Clear();
    emit Finished();
}

}  // namespace cdrc
