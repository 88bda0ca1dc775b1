#pragma once

// A key-management service on 127.0.0.1 (port chosen by the system) speaking
// the Vault-compatible paths the core's key-service client uses:
//
//   POST /v1/auth/jwt/login                    {"role":"casdoor-cli","jwt":...}
//   GET  /v1/transit/keys/user-<entity>        404 {"errors":[]} while missing
//   POST /v1/transit/keys/user-<entity>        creates the key: 204, empty body
//   POST /v1/transit/encrypt/user-<entity>     {"plaintext":<Base64>}
//   POST /v1/transit/decrypt/user-<entity>     {"ciphertext":"vault:v1:..."}
//   POST /v1/transit/datakey/plaintext/user-<entity>   32 random bytes
//
// A sign-in with a registered JWT issues a client token and the entity id of
// its identity. Every transit call needs "X-Vault-Token" with a token issued
// here whose entity owns the key ("user-" + entity id), else 403. Transit
// ciphertexts are real AES-256-GCM under a random key per entity, so a
// ciphertext decrypted under another entity's key, or tampered with, fails
// with 400 and an "errors" array, as the real service answers.
//
// Every request is recorded by the underlying FakeHttpServer. Scripted
// replies replace the service's answer for a method and path: one-time ones
// through Server().Enqueue, lasting ones through FailWith. Script a dropped
// connection as lasting: Qt sends a request again when a kept-alive
// connection closes before any reply byte.

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace cdrc::testsupport {

class FakeKeyService {
public:
    // The role the client signs in with.
    static constexpr char kRole[] = "casdoor-cli";

    // Starts listening at once; throws std::runtime_error when it cannot.
    FakeKeyService();
    ~FakeKeyService();
    FakeKeyService(const FakeKeyService&) = delete;
    FakeKeyService& operator=(const FakeKeyService&) = delete;

    // "http://127.0.0.1:<port>"
    QString BaseUrl() const;
    // The HTTP server underneath: its request records, one-time replies.
    FakeHttpServer& Server() { return server_; }
    const FakeHttpServer& Server() const { return server_; }

    // A new JWT (three Base64url parts) whose sign-in gives `entityId`.
    QString IssueJwt(const QString& entityId);
    // Accepts `jwt`, exactly as sent, as a sign-in token of `entityId`.
    void AcceptJwt(const QString& jwt, const QString& entityId);

    // The entity's transit key: present, or created as if by an earlier run.
    bool HasKey(const QString& entityId) const;
    void CreateKey(const QString& entityId);
    // The entity's transit key is `key` (32 bytes): what it wrapped in an
    // earlier run of a demo unwraps again.
    void CreateKey(const QString& entityId, const QByteArray& key);
    // A transit ciphertext of `plaintext` under the entity's key (created
    // when missing), as its encrypt path would answer.
    QString Encrypt(const QString& entityId, const QByteArray& plaintext);

    // Every client token and accessor issued so far, for searching logs.
    QStringList IssuedSecrets() const;

    // The reply to every request for `method` and `path` until Restore.
    void FailWith(const QByteArray& method, const QString& path, FakeReply reply);
    void Restore(const QByteArray& method, const QString& path);

    static QString LoginPath();
    static QString KeyPath(const QString& entityId);
    static QString EncryptPath(const QString& entityId);
    static QString DecryptPath(const QString& entityId);
    static QString DataKeyPath(const QString& entityId);

    struct State;

private:
    FakeHttpServer server_;
    std::shared_ptr<State> state_;
};

}  // namespace cdrc::testsupport
