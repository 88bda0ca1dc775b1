/*
 * Copies JSON for the log while replacing the values of members with telling names; the two
 * RedactSecrets overloads call each other to walk nested objects and arrays.
 */
#include "api/JsonRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace cdrc {

bool IsSecretMemberName(const QString& name) {
    // Matched anywhere in the name, so "monkey" is redacted as well because it contains "key".
    static const char* const kMarkers[] = {"key", "token", "secret", "password", "passwd", "credential"};
    for (const char* marker : kMarkers) {
        if (name.contains(QLatin1String(marker), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

QJsonValue RedactSecrets(const QJsonValue& value) {
    if (value.isObject()) {
        return RedactSecrets(value.toObject());
    }
    if (value.isArray()) {
        QJsonArray copy;
        for (const QJsonValue& element : value.toArray()) {
            copy.append(RedactSecrets(element));
        }
        return copy;
    }
    return value;
}

QJsonObject RedactSecrets(const QJsonObject& object) {
    QJsonObject copy;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (IsSecretMemberName(it.key())) {
            // The whole value goes, even an object or array, without looking inside. Array
            // elements have no name of their own and are judged by the members within them.
            copy.insert(it.key(), QString::fromLatin1(kRedactedText));
        } else {
            copy.insert(it.key(), RedactSecrets(it.value()));
        }
    }
    return copy;
}

QString RedactedCompactJson(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(RedactSecrets(object)).toJson(QJsonDocument::Compact));
}

}  // namespace cdrc
