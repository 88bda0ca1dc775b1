#include "cdrc/SecretRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>
#include <QStringList>

#include <algorithm>
#include <iterator>

namespace cdrc {
namespace {

// Lower-case words of a name: split at any character that is not a letter
// or digit and before an upper-case letter that follows a lower-case one or
// a digit ("encryptedDomainPriKey" -> encrypted, domain, pri, key).
QStringList Words(const QString& name) {
    QStringList words;
    QString current;
    QChar previous;
    for (const QChar c : name) {
        if (!c.isLetterOrNumber()) {
            if (!current.isEmpty()) {
                words.append(current);
                current.clear();
            }
        } else {
            if (c.isUpper() && !current.isEmpty() && (previous.isLower() || previous.isDigit())) {
                words.append(current);
                current.clear();
            }
            current += c.toLower();
        }
        previous = c;
    }
    if (!current.isEmpty()) {
        words.append(current);
    }
    return words;
}

template <size_t N>
bool OneOf(const QString& word, const QLatin1String (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list), [&](const QLatin1String& item) { return word == item; });
}

// Words naming the secret itself, singular and plural.
bool IsSecretWord(QString word) {
    static const QLatin1String kSecretWords[] = {
        QLatin1String("token"),      QLatin1String("jwt"),        QLatin1String("password"),   QLatin1String("passwd"),
        QLatin1String("passphrase"), QLatin1String("secret"),     QLatin1String("credential"), QLatin1String("cookie"),
        QLatin1String("plaintext"),  QLatin1String("ciphertext"), QLatin1String("accessor"),   QLatin1String("prikey"),
        QLatin1String("privkey"),    QLatin1String("skey"),       QLatin1String("datakey"),
    };
    if (word.size() > 1 && word.endsWith(QLatin1Char('s')) && !OneOf(word, kSecretWords)) {
        word.chop(1);
    }
    return OneOf(word, kSecretWords);
}

}  // namespace

bool IsSecretName(const QString& name) {
    const QStringList words = Words(name);
    if (words.isEmpty()) {
        return false;
    }
    // Flags and counts about secrets say nothing secret.
    static const QLatin1String kFlagOrCountFirst[] = {QLatin1String("has"), QLatin1String("is"), QLatin1String("num")};
    static const QLatin1String kCountLast[] = {QLatin1String("count"), QLatin1String("counts"), QLatin1String("number"),
                                               QLatin1String("total")};
    if (OneOf(words.first(), kFlagOrCountFirst) || OneOf(words.last(), kCountLast)) {
        return false;
    }
    if (std::any_of(words.begin(), words.end(), IsSecretWord)) {
        return true;
    }
    // Key material: a name ending in "key" ("private_key", "data_key",
    // "domainPriKey"), unless it is a public key.
    static const QLatin1String kKeyWords[] = {QLatin1String("key"), QLatin1String("keys")};
    static const QLatin1String kPublic[] = {QLatin1String("pub"), QLatin1String("public")};
    return OneOf(words.last(), kKeyWords) &&
           std::none_of(words.begin(), words.end(), [](const QString& word) { return OneOf(word, kPublic); });
}

bool IsSecretValue(const QString& name, const QVariant& value) {
    return value.metaType().id() != QMetaType::Bool && IsSecretName(name);
}

bool IsSecretValue(const QString& name, const QJsonValue& value) { return !value.isBool() && IsSecretName(name); }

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
        if (IsSecretValue(it.key(), it.value())) {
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
