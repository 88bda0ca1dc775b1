#pragma once

// Look-up of one user's record on the sign-on server ("/api/get-user").

#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>

#include <functional>
#include <optional>

class QEventLoop;

namespace cdrc {

// Three fields of the sign-on server's user record, each trimmed and never
// empty in a present value.
struct UserLookupInfo {
    QString authUserId;    // data.id
    QString authUserName;  // data.name
    QString account;       // data.displayName, shown as the user's account
};

// The limit the domain detail query gives a blocking look-up.
inline constexpr int kUserLookupTimeoutMs = 3000;

// The GET request for one user: the trimmed server URL with the path
// "/api/get-user" and the single query item userId, the headers "accept" and
// "token" (the access token under the header-token rule: empty when it is no
// header value), over HTTP/1.1 only, as a capped reply needs.
QNetworkRequest MakeGetUserRequest(const QString& serverUrl, const QString& userId, const QString& accessToken);

// The user's fields from the reply's root, or nothing unless status is "ok"
// and data holds the three texts, none blank.
std::optional<UserLookupInfo> ParseUserLookupInfo(const QJsonObject& root);

// Runs the nested event loop of a blocking look-up; a caller that must know
// about the wait (to defer its own teardown) runs it itself. Quitting the
// loop early ends the wait as a time-out does.
using LookupWait = std::function<void(QEventLoop& loop)>;

// Asks the sign-on server (ResolveSsoServiceUrl) for the user and waits, in a
// nested event loop of the calling thread (run by `wait` when one is given),
// until the reply ends or `timeoutMs` passes. Nothing on any failure; each
// failure is logged once.
std::optional<UserLookupInfo> LookupUserSync(const QString& userId, const QString& accessToken, int timeoutMs,
                                             const LookupWait& wait = {});

}  // namespace cdrc
