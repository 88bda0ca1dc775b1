#pragma once

// Request and reply JSON goes to the core log only after every member that
// carries secret material has been replaced, at any depth.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace cdrc {

// What a secret member's value is replaced by.
inline constexpr char kRedactedText[] = "<redacted>";

// True for member names that carry a key, a token, a secret, a password or a
// credential, in any letter case ("domainPriKey", "encryptedDomainPriKey",
// "access_token", "clientSecret", ...).
bool IsSecretMemberName(const QString& name);

// A copy of the value with the value of every secret member, inside objects
// and arrays at any depth, replaced by "<redacted>".
QJsonValue RedactSecrets(const QJsonValue& value);
QJsonObject RedactSecrets(const QJsonObject& object);

// Compact JSON text of the redacted object, as it is written to the log.
QString RedactedCompactJson(const QJsonObject& object);

}  // namespace cdrc
