#include "cdrc/SecretRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>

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
        QLatin1String("privkey"),    QLatin1String("skey"),       QLatin1String("datakey"),    QLatin1String("apikey"),
        QLatin1String("verifier"),   QLatin1String("session"),    QLatin1String("sessionid"),  QLatin1String("sessid"),
        QLatin1String("jsessionid"), QLatin1String("phpsessid"),
    };
    if (word.size() > 1 && word.endsWith(QLatin1Char('s')) && !OneOf(word, kSecretWords)) {
        word.chop(1);
    }
    return OneOf(word, kSecretWords);
}

enum class Secrecy {
    kNone,
    // Whatever the value is, it is a secret.
    kAnyValue,
    // A text or a number under the name is a secret; an object or a list is a
    // section whose members are judged by their own names (the key service's
    // "auth" holds the token and the entity id).
    kTextOrNumber,
};

Secrecy SecrecyOf(const QString& name) {
    const QStringList words = Words(name);
    if (words.isEmpty()) {
        return Secrecy::kNone;
    }
    // Flags and counts about secrets say nothing secret.
    static const QLatin1String kFlagOrCountFirst[] = {QLatin1String("has"), QLatin1String("is"), QLatin1String("num")};
    static const QLatin1String kCountLast[] = {QLatin1String("count"), QLatin1String("counts"), QLatin1String("number"),
                                               QLatin1String("total")};
    if (OneOf(words.first(), kFlagOrCountFirst) || OneOf(words.last(), kCountLast)) {
        return Secrecy::kNone;
    }
    if (std::any_of(words.begin(), words.end(), IsSecretWord)) {
        return Secrecy::kAnyValue;
    }
    // Key material: a name ending in "key" ("private_key", "data_key",
    // "domainPriKey"), unless it is a public key.
    static const QLatin1String kKeyWords[] = {QLatin1String("key"), QLatin1String("keys")};
    static const QLatin1String kPublic[] = {QLatin1String("pub"), QLatin1String("public")};
    if (OneOf(words.last(), kKeyWords) &&
        std::none_of(words.begin(), words.end(), [](const QString& word) { return OneOf(word, kPublic); })) {
        return Secrecy::kAnyValue;
    }
    // An authorisation ("auth", "Authorization", "basicAuth"; not the user
    // named by "authUserId"), and the state of a sign-in, which lets whoever
    // holds it complete that sign-in.
    static const QLatin1String kAuthorisation[] = {QLatin1String("auth"), QLatin1String("authorization"),
                                                   QLatin1String("authorisation")};
    if (OneOf(words.last(), kAuthorisation) || (words.size() == 1 && words.first() == QLatin1String("state"))) {
        return Secrecy::kTextOrNumber;
    }
    return Secrecy::kNone;
}

bool IsContainer(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
    case QMetaType::QJsonDocument: return true;
    default: return false;
    }
}

}  // namespace

bool IsSecretName(const QString& name) { return SecrecyOf(name) != Secrecy::kNone; }

bool IsSecretValue(const QString& name, const QVariant& value) {
    if (value.metaType().id() == QMetaType::Bool) {
        return false;
    }
    const Secrecy secrecy = SecrecyOf(name);
    return secrecy == Secrecy::kAnyValue || (secrecy == Secrecy::kTextOrNumber && !IsContainer(value));
}

bool IsSecretValue(const QString& name, const QJsonValue& value) {
    if (value.isBool()) {
        return false;
    }
    const Secrecy secrecy = SecrecyOf(name);
    return secrecy == Secrecy::kAnyValue ||
           (secrecy == Secrecy::kTextOrNumber && !value.isObject() && !value.isArray());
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

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether no member name in valid JSON text is a secret one. A member name
// is a string followed by a colon; a name holding an escape is not decoded
// here and counts as secret. Each distinct name is judged once.
bool NamesNoSecret(std::string_view json) {
    std::unordered_set<std::string_view> plainNames;
    const size_t size = json.size();
    for (size_t i = 0; i < size; ++i) {
        if (json[i] != '"') continue;
        const size_t begin = i + 1;
        bool escaped = false;
        size_t end = begin;
        for (; end < size && json[end] != '"'; ++end) {
            if (json[end] == '\\') {
                escaped = true;
                ++end;
            }
        }
        if (end >= size) return false;  // no closing quote: not judged
        size_t next = end + 1;
        while (next < size && IsJsonSpace(json[next])) ++next;
        if (next < size && json[next] == ':') {
            if (escaped) return false;
            const std::string_view name = json.substr(begin, end - begin);
            if (plainNames.count(name) == 0) {
                if (IsSecretName(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))) return false;
                plainNames.insert(name);
            }
        }
        i = end;
    }
    return true;
}

}  // namespace

QString RedactedJsonText(QByteArrayView text, const QJsonObject& parsed) {
    if (NamesNoSecret(std::string_view(text.data(), static_cast<size_t>(text.size())))) {
        return QString::fromUtf8(text);
    }
    return RedactedCompactJson(parsed);
}

}  // namespace cdrc
