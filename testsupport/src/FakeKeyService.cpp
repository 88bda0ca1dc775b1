#include "cdrc/testsupport/FakeKeyService.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QUuid>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace cdrc::testsupport {

namespace {

// EVP_aes_256_gcm reads 32 bytes through a bare pointer and is given no length, so a shorter key
// would be read past its end.
constexpr int kKeyBytes = 32;
// This is the nonce length OpenSSL assumes for GCM, which is why Seal and Open set none. Another
// value here would need an extra EVP_CTRL_GCM_SET_IVLEN call in both.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
const QString kTransitPrefix = QStringLiteral("/v1/transit/");
const QString kKeyNamePrefix = QStringLiteral("user-");
// The version is fixed at 1 because a key here has a single version; Decrypt turns other versions
// away.
const QByteArray kCiphertextPrefix = QByteArrayLiteral("vault:v1:");

// Throws when the generator fails, so the zero-filled buffer is not handed out as a key or nonce.
QByteArray RandomBytes(int count) {
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
        throw std::runtime_error("fake key service: no random bytes");
    }
    return bytes;
}

// 18 bytes divide evenly by three, so the text has exactly 24 characters after the prefix. The URL
// alphabet has no "+", "/" or ".", so the text can also stand as one part of a JWT.
QString RandomText(const char* prefix) {
    return QString::fromLatin1(prefix) + QString::fromLatin1(RandomBytes(18).toBase64(QByteArray::Base64UrlEncoding |
                                                                                      QByteArray::OmitTrailingEquals));
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM: nonce, ciphertext and tag in one buffer.
QByteArray Seal(const QByteArray& key, const QByteArray& plaintext) {
    // GCM needs a fresh nonce for each message under a key. It also makes two encryptions of the
    // same plaintext differ, so callers can't compare ciphertexts for equality.
    const QByteArray nonce = RandomBytes(kNonceBytes);
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM adds no padding: the ciphertext is as long as the plaintext.
    QByteArray out(plaintext.size(), '\0');
    QByteArray tag(kTagBytes, '\0');
    int length = 0;
    int finalLength = 0;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce.constData());
    // The order matters: the tag exists only after EVP_EncryptFinal_ex. The chain stops at the
    // first failure, and testing ctx first keeps a failed allocation out of the other calls.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keyBytes, nonceBytes) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                          reinterpret_cast<const unsigned char*>(plaintext.constData()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1) {
        throw std::runtime_error("fake key service: encryption failed");
    }
    // Open cuts the buffer by this layout. A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
    return nonce + out + tag;
}

// The plaintext, or nothing when the tag does not check.
std::optional<QByteArray> Open(const QByteArray& key, const QByteArray& sealed) {
    // Below 28 bytes the nonce and tag would overlap and the body length would be negative.
    // Exactly 28 bytes is valid and stands for an empty plaintext.
    if (sealed.size() < kNonceBytes + kTagBytes) {
        return std::nullopt;
    }
    const QByteArray nonce = sealed.left(kNonceBytes);
    const QByteArray body = sealed.mid(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
    QByteArray tag = sealed.right(kTagBytes);
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(body.size(), '\0');
    int length = 0;
    int finalLength = 0;
    // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison. Until
    // that call succeeds, the bytes in `out` are unauthenticated, so a failure drops them.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                          reinterpret_cast<const unsigned char*>(body.constData()),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &finalLength) != 1) {
        return std::nullopt;
    }
    return out;
}

// An empty list still gives a body, {"errors": []}, as the 404 and 405 answers in Answer do.
FakeReply Errors(int status, const QStringList& errors) {
    return FakeReply::Json(QJsonObject{{QStringLiteral("errors"), QJsonArray::fromStringList(errors)}}, status);
}

// The service's reply envelope around `data` or `auth`.
FakeReply Envelope(const QJsonObject& data, const QJsonObject& auth = {}) {
    QJsonObject root{{QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                     {QStringLiteral("lease_id"), QString()},
                     {QStringLiteral("renewable"), false},
                     {QStringLiteral("lease_duration"), 0},
                     {QStringLiteral("wrap_info"), QJsonValue::Null},
                     {QStringLiteral("warnings"), QJsonValue::Null}};
    // An empty object is sent as null and not as {}. A login reply therefore has "data": null
    // beside a filled "auth", and an encrypt reply has it the other way round.
    root.insert(QStringLiteral("data"), data.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(data));
    root.insert(QStringLiteral("auth"), auth.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(auth));
    return FakeReply::Json(root);
}

}  // namespace

// Held by shared pointer because the server's handler keeps its own reference. Apart from Answer,
// the methods don't lock: QMutex is not recursive, so a helper that locked again would hang.
struct FakeKeyService::State {
    struct Session {
        QString entityId;
        QString accessor;
    };

    mutable QMutex mutex;
    // Entries stay after a login, so one JWT can open several sessions.
    std::map<QString, QString> jwts;         // JWT -> entity id
    std::map<QString, Session> sessions;     // client token -> session
    // An entry here is what "the entity has a key" means. keyCreatedAt is written along with it,
    // so ReadKey can rely on both.
    std::map<QString, QByteArray> keys;      // entity id -> AES-256 key (version 1)
    std::map<QString, qint64> keyCreatedAt;  // entity id -> seconds
    // Keyed by method and exact path; a failure set for POST leaves GET on the same path alone.
    std::map<std::pair<QByteArray, QString>, FakeReply> failures;

    FakeReply Answer(const HttpRequestRecord& request) {
        QMutexLocker lock(&mutex);
        // Looked up before the path, method and token checks, so a configured reply also covers
        // login and requests without a valid token. The entry stays in force until Restore removes
        // it.
        const auto failure = failures.find({request.method, request.path});
        if (failure != failures.end()) {
            return failure->second;
        }
        if (request.path == LoginPath()) {
            return request.method == "POST" ? Login(request) : Errors(405, {});
        }
        if (!request.path.startsWith(kTransitPrefix)) {
            return Errors(404, {});
        }
        // "/v1/transit/<operation>/user-<entity>"; the operation may hold a "/".
        const QString rest = request.path.mid(kTransitPrefix.size());
        // Splitting at the last slash keeps two-part operations whole: "datakey/plaintext/user-7"
        // gives the operation "datakey/plaintext" and the key name "user-7". Entity ids must
        // therefore hold no slash.
        const qsizetype slash = rest.lastIndexOf(QLatin1Char('/'));
        const QString operation = rest.left(slash);
        const QString keyName = rest.mid(slash + 1);
        // lastIndexOf gives -1 when there is no slash, and 0 means the operation is empty.
        if (slash <= 0 || !keyName.startsWith(kKeyNamePrefix)) {
            return Errors(404, {});
        }
        const QString entityId = keyName.mid(kKeyNamePrefix.size());

        // The policy lets a token use its own entity's key only.
        const auto session = sessions.find(QString::fromUtf8(request.Header("X-Vault-Token")));
        // This runs before any key lookup, so an unknown token and another entity's token get the
        // same 403, whether or not the key exists.
        if (session == sessions.end() || session->second.entityId != entityId) {
            return Errors(403, {QStringLiteral("permission denied")});
        }
        // Key management is handled before the POST check below because it is the one transit
        // operation that also answers GET.
        if (operation == QLatin1String("keys")) {
            if (request.method == "GET") {
                return ReadKey(entityId, keyName);
            }
            if (request.method == "POST") {
                // Repeating the request keeps the existing key and still answers 204.
                EnsureKey(entityId);
                FakeReply created;
                created.status = 204;
                return created;
            }
            return Errors(405, {});
        }
        if (request.method != "POST") {
            return Errors(405, {});
        }
        // Without a JSON body the operations see an empty object and apply their own handling of
        // missing fields.
        const QJsonObject body = request.json.value_or(QJsonObject());
        if (operation == QLatin1String("encrypt")) {
            return Encrypt(entityId, body);
        }
        if (operation == QLatin1String("decrypt")) {
            return Decrypt(entityId, body);
        }
        if (operation == QLatin1String("datakey/plaintext")) {
            return DataKey(entityId);
        }
        return Errors(404, {});
    }

    FakeReply Login(const HttpRequestRecord& request) {
        // The checks run in a fixed order: body, role, presence of the JWT, then whether it is
        // known. A request with several faults reports the first of them.
        if (!request.json) {
            return Errors(400, {QStringLiteral("failed to parse JSON input")});
        }
        const QString role = request.json->value(QLatin1String("role")).toString();
        if (role != QLatin1String(kRole)) {
            return Errors(400, {QStringLiteral("role \"%1\" could not be found").arg(role)});
        }
        const QString jwt = request.json->value(QLatin1String("jwt")).toString();
        if (jwt.isEmpty()) {
            return Errors(400, {QStringLiteral("missing token")});
        }
        // The JWT is matched as one whole string. It is not parsed, so neither its claims nor its
        // signature decide the outcome; only registration does.
        const auto identity = jwts.find(jwt);
        if (identity == jwts.end()) {
            return Errors(400, {QStringLiteral("error validating token: invalid signature")});
        }
        const QString token = RandomText("hvs.");
        const QString accessor = RandomText("");
        // Each login adds a session and leaves earlier ones valid. Sessions don't expire: the
        // lease of 3600 in the reply is only reported.
        sessions[token] = Session{identity->second, accessor};
        const QJsonObject auth{
            {QStringLiteral("client_token"), token},
            {QStringLiteral("accessor"), accessor},
            {QStringLiteral("policies"), QJsonArray{QStringLiteral("default"), QStringLiteral("transit-user")}},
            {QStringLiteral("token_policies"), QJsonArray{QStringLiteral("default"), QStringLiteral("transit-user")}},
            {QStringLiteral("metadata"), QJsonObject{{QStringLiteral("role"), role}}},
            {QStringLiteral("lease_duration"), 3600},
            {QStringLiteral("renewable"), true},
            {QStringLiteral("entity_id"), identity->second},
            {QStringLiteral("token_type"), QStringLiteral("service")},
            {QStringLiteral("orphan"), true}};
        return Envelope({}, auth);
    }

    // Keeps an existing key, because a new one would make everything encrypted before
    // undecryptable. The caller holds the mutex.
    void EnsureKey(const QString& entityId) {
        if (keys.find(entityId) == keys.end()) {
            keys[entityId] = RandomBytes(kKeyBytes);
            keyCreatedAt[entityId] = QDateTime::currentSecsSinceEpoch();
        }
    }

    // Returns metadata only, never the key bytes, and does not create a missing key.
    FakeReply ReadKey(const QString& entityId, const QString& keyName) {
        if (keys.find(entityId) == keys.end()) {
            return Errors(404, {});
        }
        // "keys" maps the version number to its creation time in seconds. A double holds that
        // exactly, as such values stay far below 2^53.
        return Envelope(QJsonObject{
            {QStringLiteral("name"), keyName},
            {QStringLiteral("type"), QStringLiteral("aes256-gcm96")},
            {QStringLiteral("latest_version"), 1},
            {QStringLiteral("min_decryption_version"), 1},
            {QStringLiteral("min_encryption_version"), 0},
            {QStringLiteral("keys"), QJsonObject{{QStringLiteral("1"), static_cast<double>(keyCreatedAt[entityId])}}},
            {QStringLiteral("deletion_allowed"), false},
            {QStringLiteral("exportable"), false},
            {QStringLiteral("supports_encryption"), true},
            {QStringLiteral("supports_decryption"), true},
            {QStringLiteral("supports_derivation"), true},
            {QStringLiteral("supports_signing"), false}});
    }

    // The entity must already have a key: operator[] would otherwise insert an empty one, and Seal
    // would read 32 bytes from it. Callers either run EnsureKey or check first. A 32-byte
    // plaintext becomes 60 sealed bytes, so 80 base64 characters after the 9-character prefix.
    QString Wrap(const QString& entityId, const QByteArray& plaintext) {
        return QString::fromLatin1(kCiphertextPrefix + Seal(keys[entityId], plaintext).toBase64());
    }

    FakeReply Encrypt(const QString& entityId, const QJsonObject& body) {
        // Aborting on errors makes stray characters a 400, where the default decoding would skip
        // them. A missing or non-string field reads as empty text and is encrypted as zero bytes.
        const auto decoded = QByteArray::fromBase64Encoding(
            body.value(QLatin1String("plaintext")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            return Errors(400, {QStringLiteral("failed to base64-decode plaintext")});
        }
        EnsureKey(entityId);  // encryption creates a missing key, as the service does
        return Envelope(
            QJsonObject{{QStringLiteral("ciphertext"), Wrap(entityId, *decoded)}, {QStringLiteral("key_version"), 1}});
    }

    FakeReply Decrypt(const QString& entityId, const QJsonObject& body) {
        const QByteArray ciphertext = body.value(QLatin1String("ciphertext")).toString().toLatin1();
        if (ciphertext.isEmpty()) {
            return Errors(400, {QStringLiteral("missing ciphertext to decrypt")});
        }
        // Unlike Encrypt, this does not create a key: a new one could not open an existing
        // ciphertext.
        const auto key = keys.find(entityId);
        if (key == keys.end()) {
            return Errors(400, {QStringLiteral("encryption key not found")});
        }
        // Two prefix checks give two messages: "abc" has no prefix, while "vault:v2:..." passes
        // here and fails the next check as an unsupported version.
        if (!ciphertext.startsWith("vault:")) {
            return Errors(400, {QStringLiteral("invalid ciphertext: no prefix")});
        }
        if (!ciphertext.startsWith(kCiphertextPrefix)) {
            return Errors(400, {QStringLiteral("invalid ciphertext: key version is not supported")});
        }
        const auto sealed = QByteArray::fromBase64Encoding(ciphertext.mid(kCiphertextPrefix.size()),
                                                           QByteArray::AbortOnBase64DecodingErrors);
        if (!sealed) {
            return Errors(400, {QStringLiteral("invalid ciphertext: could not decode")});
        }
        const std::optional<QByteArray> plaintext = Open(key->second, *sealed);
        // A changed byte, a ciphertext made under another key and a buffer too short for nonce and
        // tag all end here, with the same message.
        if (!plaintext) {
            return Errors(400, {QStringLiteral("cipher: message authentication failed")});
        }
        return Envelope(QJsonObject{{QStringLiteral("plaintext"), QString::fromLatin1(plaintext->toBase64())}});
    }

    FakeReply DataKey(const QString& entityId) {
        // The wrapping key must exist beforehand; this operation does not make one.
        if (keys.find(entityId) == keys.end()) {
            return Errors(400, {QStringLiteral("encryption key not found")});
        }
        // The data key is returned both in the clear and wrapped, and is not stored. Later the
        // caller gets it back by sending the wrapped form to Decrypt.
        const QByteArray dataKey = RandomBytes(kKeyBytes);
        return Envelope(QJsonObject{{QStringLiteral("plaintext"), QString::fromLatin1(dataKey.toBase64())},
                                    {QStringLiteral("ciphertext"), Wrap(entityId, dataKey)},
                                    {QStringLiteral("key_version"), 1}});
    }
};

FakeKeyService::FakeKeyService() : state_(std::make_shared<State>()) {
    // The handler captures this copy and not `this`, so the state lives as long as the handler
    // does, even past the FakeKeyService object.
    std::shared_ptr<State> state = state_;
    server_.SetFallback([state](const HttpRequestRecord& request) { return state->Answer(request); });
}

FakeKeyService::~FakeKeyService() = default;

QString FakeKeyService::BaseUrl() const { return server_.BaseUrl(); }

// Builds a token with the three-part JWT shape and registers it. The last part is random text and
// no real RS256 signature, and the "jti" makes two tokens for one entity differ. AcceptJwt takes
// the lock, so it must not be held here.
QString FakeKeyService::IssueJwt(const QString& entityId) {
    const auto part = [](const QJsonObject& object) {
        return QString::fromLatin1(QJsonDocument(object)
                                       .toJson(QJsonDocument::Compact)
                                       .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    const QString jwt = part(QJsonObject{{QStringLiteral("alg"), QStringLiteral("RS256")},
                                         {QStringLiteral("typ"), QStringLiteral("JWT")}}) +
                        QLatin1Char('.') +
                        part(QJsonObject{{QStringLiteral("sub"), entityId},
                                         {QStringLiteral("jti"), QUuid::createUuid().toString(QUuid::WithoutBraces)}}) +
                        QLatin1Char('.') + RandomText("");
    AcceptJwt(jwt, entityId);
    return jwt;
}

void FakeKeyService::AcceptJwt(const QString& jwt, const QString& entityId) {
    QMutexLocker lock(&state_->mutex);
    // Registering a JWT again moves it to the new entity. Sessions opened with it before keep the
    // entity they started with.
    state_->jwts[jwt] = entityId;
}

bool FakeKeyService::HasKey(const QString& entityId) const {
    QMutexLocker lock(&state_->mutex);
    return state_->keys.find(entityId) != state_->keys.end();
}

void FakeKeyService::CreateKey(const QString& entityId) {
    QMutexLocker lock(&state_->mutex);
    state_->EnsureKey(entityId);
}

// Replaces a key the entity already has, unlike the overload above; ciphertexts made under the old
// one then fail authentication.
void FakeKeyService::CreateKey(const QString& entityId, const QByteArray& key) {
    // The cipher takes the key without a length, so a wrong size has to be stopped here.
    if (key.size() != kKeyBytes) {
        throw std::invalid_argument("fake key service: a transit key has 32 bytes");
    }
    QMutexLocker lock(&state_->mutex);
    state_->keys[entityId] = key;
    state_->keyCreatedAt[entityId] = QDateTime::currentSecsSinceEpoch();
}

// Goes straight to the state, so it needs no session and is unaffected by FailWith. The result can
// be decrypted over HTTP by a session of the same entity.
QString FakeKeyService::Encrypt(const QString& entityId, const QByteArray& plaintext) {
    QMutexLocker lock(&state_->mutex);
    state_->EnsureKey(entityId);
    return state_->Wrap(entityId, plaintext);
}

// Lists each session's token followed by its accessor, in token order. JWTs and keys are not
// included.
QStringList FakeKeyService::IssuedSecrets() const {
    QMutexLocker lock(&state_->mutex);
    QStringList secrets;
    for (const auto& [token, session] : state_->sessions) {
        secrets << token << session.accessor;
    }
    return secrets;
}

void FakeKeyService::FailWith(const QByteArray& method, const QString& path, FakeReply reply) {
    QMutexLocker lock(&state_->mutex);
    // A second call for the same method and path replaces the earlier reply.
    state_->failures[{method, path}] = std::move(reply);
}

void FakeKeyService::Restore(const QByteArray& method, const QString& path) {
    QMutexLocker lock(&state_->mutex);
    // Erasing a pair that was not set does nothing.
    state_->failures.erase({method, path});
}

QString FakeKeyService::LoginPath() { return QStringLiteral("/v1/auth/jwt/login"); }

// These builders must match the way Answer splits a path: KeyPath("7") is
// "/v1/transit/keys/user-7", read back as operation "keys" and entity "7".
QString FakeKeyService::KeyPath(const QString& entityId) {
    return kTransitPrefix + QStringLiteral("keys/") + kKeyNamePrefix + entityId;
}

QString FakeKeyService::EncryptPath(const QString& entityId) {
    return kTransitPrefix + QStringLiteral("encrypt/") + kKeyNamePrefix + entityId;
}

QString FakeKeyService::DecryptPath(const QString& entityId) {
    return kTransitPrefix + QStringLiteral("decrypt/") + kKeyNamePrefix + entityId;
}

QString FakeKeyService::DataKeyPath(const QString& entityId) {
    return kTransitPrefix + QStringLiteral("datakey/plaintext/") + kKeyNamePrefix + entityId;
}

}  // namespace cdrc::testsupport
