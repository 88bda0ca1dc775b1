#pragma once

#include "cdrc/Notification.h"
#include "crypto/SecretBytes.h"

#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>

class QNetworkReply;

namespace cdrc {

// Client of the key-management service (Vault-compatible HTTP interface: JWT
// sign-in and the transit engine). The service keeps one transit key per user,
// named "user-" followed by the user's entity id; the client wraps and unwraps
// short texts with it and has it issue and unwrap data keys.
//
// One operation at a time per object. Each signs in anew, makes sure the
// user's transit key exists (creating it when the service answers 404) and
// makes one transit call, then answers with exactly one result signal or
// Failed, followed by exactly one Finished. An input failure is answered
// inside the call. Another operation may start once Finished has come.
//
// The object, its requests and their replies belong to the creating thread,
// which must run an event loop until Finished.
class OpenBaoClient : public QObject {
    Q_OBJECT

public:
    // A request that makes no progress for this long ends as a network error.
    static constexpr int kDefaultTransferTimeoutMs = 60000;
    // A request that has not ended this long after it was sent, however its
    // reply trickles, ends as the same network error.
    static constexpr std::chrono::milliseconds kDeadline{60000};

    // Stores the base URL trimmed and without trailing "/"; sends nothing.
    explicit OpenBaoClient(const QString& baseUrl, QObject* parent = nullptr);
    // Abandons a request still running: no signal follows.
    ~OpenBaoClient() override;

    void EncryptText(const QString& jwt, const QString& plaintext);
    // The same with the text handed over in its owning buffer (a new private
    // key): no other copy of it is made but the request body's Base64.
    void EncryptText(const QString& jwt, crypto::SecretBytes plaintext);
    void DecryptText(const QString& jwt, const QString& ciphertext);
    void GenerateDataKey(const QString& jwt);
    void DecryptDataKey(const QString& jwt, const QString& ciphertext);

    const QString& BaseUrl() const { return baseUrl_; }

    // Time without progress after which a request is given up (for requests
    // made afterwards); 0 turns the limit off. kDeadline holds regardless.
    void SetTransferTimeout(int milliseconds) { transferTimeoutMs_ = milliseconds; }
    int TransferTimeout() const { return transferTimeoutMs_; }

signals:
    void EncryptTextFinished(const QString& ciphertext);
    void DecryptTextFinished(const QString& plaintext);
    void DataKeyGenerated(const QString& plaintext_base64, const QString& ciphertext);
    void DataKeyDecrypted(const QString& plaintext_base64);
    void Failed(cdrc::Notification notification);
    void Finished();

private:
    enum Kind : uint32_t {
        kEncryptText = 0,
        kDecryptText = 1,
        kGenerateDataKey = 2,
        kDecryptDataKey = 3,
    };
    using ReplyHandler = void (OpenBaoClient::*)(QNetworkReply*);

    // Resets the per-operation fields, checks the input in order (base URL,
    // JWT, the operation's own input) and signs in, or reports the first
    // failure.
    void Start(Kind kind, const QString& jwt, crypto::SecretBytes plaintext, const QString& ciphertext);
    void Login();
    void EnsureTransitKey();
    void CreateTransitKey();
    void TransitOperation();
    void TransitEncrypt();
    void TransitDecrypt();
    void TransitGenerateDataKey();
    void TransitDecryptDataKey();
    void Fail(const Notification& notification);
    void Finish();

    // Logs "openbao request" with the redacted body and posts it compact.
    void PostJson(const QString& endpoint, const QJsonObject& body, bool withToken, ReplyHandler handler);
    QNetworkRequest Request(const QString& endpoint, bool withToken) const;
    // Sends; the handler runs when the reply has finished. A null body sends
    // a GET.
    void Send(const QString& endpoint, const QByteArray& body, bool withToken, ReplyHandler handler);
    // Posts a body holding key material (with the token), overwritten when
    // its reply is deleted.
    void SendSecret(const QString& endpoint, crypto::SecretBytes body, ReplyHandler handler);
    // Keeps the reply as the request in flight and runs the handler on it.
    void Track(QNetworkReply* reply, ReplyHandler handler);
    // Reads a reply to the end: the body object, or the failure reported.
    bool ReadReply(QNetworkReply* reply, const QString& endpoint, QJsonObject* object);
    void OnLoginReply(QNetworkReply* reply);
    void OnKeyLookupReply(QNetworkReply* reply);
    void OnKeyCreatedReply(QNetworkReply* reply);
    void OnTransitReply(QNetworkReply* reply);

    QString TransitEndpoint(const char* operation) const;
    // The end-point of the current operation's transit call.
    QString TransitCallEndpoint() const;

    QString baseUrl_;
    QString jwt_;
    crypto::SecretBytes plaintext_;  // the text to wrap, overwritten once it is sent or the operation ends
    QString ciphertext_;
    QString clientToken_;
    QString entityId_;
    uint32_t kind_ = kEncryptText;
    bool finished_ = false;

    int transferTimeoutMs_ = kDefaultTransferTimeoutMs;
    QPointer<QNetworkReply> pending_;  // the request in flight, abandoned on destruction
};

}  // namespace cdrc
