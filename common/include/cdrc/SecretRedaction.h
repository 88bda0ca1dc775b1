#pragma once

// The one rule for what is a secret in anything the core or the program
// writes out: log record fields, request or reply JSON, the program's log and
// its crash reports. A secret's value is replaced by "<redacted>"; a boolean
// or a count about a secret ("has_credential", "token_count") is not a secret
// and stays readable.

#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

namespace cdrc {

// What a secret's value is replaced by.
inline constexpr char kRedactedText[] = "<redacted>";

// True for names of tokens, JWTs, passwords, cookies, secrets, credentials,
// key material other than public keys (API keys among them), plaintexts,
// ciphertexts, accessors, sessions, code verifiers, authorisations and the
// state of a sign-in, in snake_case, kebab-case or camelCase and any letter
// case ("access_token", "idToken", "domainPriKey", "API_SECRET",
// "Set-Cookie", "apikey", "JSESSIONID", "code_verifier", "auth",
// "Authorization", "state"). False for flags and counts about them
// ("has_credential", "is_token_valid", "token_count", "num_keys") and for
// names that only begin with "auth" ("authUserId").
bool IsSecretName(const QString& name);

// Whether a value stored under `name` must be masked: a secret name, and a
// value that is not a boolean. Under an authorisation or a state name only a
// text or a number is masked: an object or a list there ("auth" of the key
// service's sign-in reply) is a section whose members are judged by their own
// names.
bool IsSecretValue(const QString& name, const QVariant& value);
bool IsSecretValue(const QString& name, const QJsonValue& value);

// A copy of the value with every secret member, inside objects and arrays at
// any depth, replaced by "<redacted>".
QJsonValue RedactSecrets(const QJsonValue& value);
QJsonObject RedactSecrets(const QJsonObject& object);

// Compact JSON text of the redacted object, as it is written to the log.
QString RedactedCompactJson(const QJsonObject& object);

// JSON text received (`text`, which parsed to `parsed`) as it is written to
// the log: the text as it came with the value of every secret member, as
// RedactSecrets judges them, replaced by "<redacted>". A text with a member
// name written with an escape is written as RedactedCompactJson of `parsed`
// instead. Working on the text costs a small part of redacting the parsed
// object and writing it anew, which counts for large replies.
QString RedactedJsonText(QByteArrayView text, const QJsonObject& parsed);

}  // namespace cdrc
