#include "cdrc/SecretRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <optional>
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

// The end of the string whose opening quote is at `quote` (the index of its
// closing quote), or npos; `escaped` tells whether it holds an escape.
size_t StringEnd(std::string_view json, size_t quote, bool* escaped) {
    for (size_t i = quote + 1; i < json.size(); ++i) {
        if (json[i] == '\\') {
            *escaped = true;
            ++i;
        } else if (json[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The end (one past) of the value that starts at `at` in valid JSON text.
size_t ValueEnd(std::string_view json, size_t at) {
    const char first = json[at];
    if (first == '"') {
        bool escaped = false;
        const size_t end = StringEnd(json, at, &escaped);
        return end == std::string_view::npos ? json.size() : end + 1;
    }
    if (first == '{' || first == '[') {
        int depth = 0;
        for (size_t i = at; i < json.size(); ++i) {
            const char c = json[i];
            if (c == '"') {
                bool escaped = false;
                i = StringEnd(json, i, &escaped);
                if (i == std::string_view::npos) return json.size();
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return json.size();
    }
    size_t i = at;
    while (i < json.size() && json[i] != ',' && json[i] != '}' && json[i] != ']' && !IsJsonSpace(json[i])) ++i;
    return i;
}

// A value of the kind that starts with `first`, as IsSecretValue judges it.
QJsonValue ValueOfKind(char first) {
    switch (first) {
    case '"': return QJsonValue(QString());
    case '{': return QJsonValue(QJsonObject());
    case '[': return QJsonValue(QJsonArray());
    case 't':
    case 'f': return QJsonValue(true);
    case 'n': return QJsonValue(QJsonValue::Null);
    default: return QJsonValue(0);
    }
}

// Valid JSON text with the value of every secret member replaced by
// "<redacted>", as RedactSecrets judges them, without parsing it into values;
// nothing when a member name holds an escape (such names are not decoded
// here). Names that are no secret are judged once each.
std::optional<QByteArray> RedactedText(std::string_view json) {
    std::unordered_set<std::string_view> plainNames;
    QByteArray out;
    size_t copiedUpTo = 0;
    const size_t size = json.size();
    for (size_t i = 0; i < size; ++i) {
        if (json[i] != '"') continue;
        bool escaped = false;
        const size_t end = StringEnd(json, i, &escaped);
        if (end == std::string_view::npos) return std::nullopt;
        size_t next = end + 1;
        while (next < size && IsJsonSpace(json[next])) ++next;
        if (next < size && json[next] == ':') {
            if (escaped) return std::nullopt;
            const std::string_view name = json.substr(i + 1, end - i - 1);
            if (plainNames.count(name) == 0) {
                const QString decoded = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
                if (!IsSecretName(decoded)) {
                    plainNames.insert(name);
                } else {
                    size_t value = next + 1;
                    while (value < size && IsJsonSpace(json[value])) ++value;
                    if (value < size && IsSecretValue(decoded, ValueOfKind(json[value]))) {
                        if (out.isEmpty()) out.reserve(static_cast<qsizetype>(size));
                        out.append(json.data() + copiedUpTo, static_cast<qsizetype>(value - copiedUpTo));
                        out.append('"').append(kRedactedText).append('"');
                        copiedUpTo = ValueEnd(json, value);
                        i = copiedUpTo - 1;
                        continue;
                    }
                }
            }
        }
        i = end;
    }
    if (copiedUpTo == 0) return QByteArray(json.data(), static_cast<qsizetype>(size));
    out.append(json.data() + copiedUpTo, static_cast<qsizetype>(size - copiedUpTo));
    return out;
}

}  // namespace

QString RedactedJsonText(QByteArrayView text, const QJsonObject& parsed) {
    if (const std::optional<QByteArray> redacted =
            RedactedText(std::string_view(text.data(), static_cast<size_t>(text.size())))) {
        return QString::fromUtf8(*redacted);
    }
    return RedactedCompactJson(parsed);
}

}  // namespace cdrc
