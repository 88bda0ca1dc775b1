#pragma once

// The sign-on server and the service's REST server as the desktop program's
// shell meets them, on one TLS listener on 127.0.0.1 whose certificate the
// test process's own authority signed (see TestTls.h; clients keep verifying
// the peer). It behaves like the real pair for the paths the shell uses:
//
//   POST /api/user/login/callback   exchanges an issued code, once, for a token
//   GET  /api/get-account           the token's user ("Authorization: Bearer")
//   GET  /api/get-user              a user of the token's organisation by "id"
//   POST /api/user/arrears/overview the billing status ("token" header)
//
// Tests script other answers through Http() (queued replies come first).

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace cdrc::testsupport {

struct FakeSsoUser {
    QString owner;  // organisation
    QString name;
    QString id;
    QString displayName;
    QString avatar;
    QString phone;
    QString email;

    // The sign-on server's user record.
    QJsonObject ToJson() const;
    // Claims of a token naming this user ("sub" = owner/name).
    QJsonObject Claims() const;
};

class FakeShellServices {
public:
    enum class Transport { Tls, PlainHttp };

    // Plain http serves a separate program on this machine, which cannot
    // trust the test process's own authority.
    explicit FakeShellServices(Transport transport = Transport::Tls);
    // Plain http on `preferredPort` when it is free (see FakeHttpServer).
    FakeShellServices(Transport transport, quint16 preferredPort);
    ~FakeShellServices();
    FakeShellServices(const FakeShellServices&) = delete;
    FakeShellServices& operator=(const FakeShellServices&) = delete;

    FakeHttpServer& Http() { return *http_; }
    // "https://127.0.0.1:<port>" (or "http://"), for both the sign-on and the REST address.
    QString BaseUrl() const { return http_->BaseUrl(); }

    // A user the directory knows.
    void AddUser(const FakeSsoUser& user);
    // The login callback exchanges `code` (once) for a new token carrying
    // `claims`, valid for `user` at the account and search interfaces.
    // Returns the token.
    QString IssueCode(const QString& code, const FakeSsoUser& user, const QJsonObject& claims);
    QString IssueCode(const QString& code, const FakeSsoUser& user) { return IssueCode(code, user, user.Claims()); }
    // The billing overview answered for the given token.
    void SetArrears(const QString& token, const QJsonObject& overview);

    // An unsigned JWT with these claims (header and signature are filler).
    static QString MakeJwt(const QJsonObject& claims);

    struct State;

private:
    std::unique_ptr<FakeHttpServer> http_;
    std::shared_ptr<State> state_;
};

}  // namespace cdrc::testsupport
