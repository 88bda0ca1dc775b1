/*
 * Checks names, text lengths and manager ids given to operations. The checks stop at the first
 * broken rule, so `error` describes one fault, and a null `error` changes the report but not the
 * result.
 */
#include "ops/domain/InputValidators.h"

#include <QVariant>

namespace cdrc::ops {

namespace {

constexpr uint64_t kDomainNameMinLength = 2;
constexpr uint64_t kDomainNameMaxLength = 32;

bool IsAllowedDomainNameCodePoint(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'-' || c == U'_' ||
           (c >= 0x4E00 && c <= 0x9FFF);
}

// Same rule for managers of domains and of instances.
bool IsSameManager(const QString& a, const QString& b) {
    // An empty candidate never matches; otherwise two unset ids would compare equal and pass as
    // the same manager.
    const QString candidate = b.trimmed();
    return !candidate.isEmpty() && candidate == a.trimmed();
}

}  // namespace

uint64_t Utf8CodePointCount(const QString& text) {
    uint64_t count = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        // A surrogate pair takes two units of the string but counts once: "a" followed by one such
        // pair has size 3 and count 2. The bound on `i + 1` keeps a high surrogate at the very end
        // from reading past the text.
        if (text[i].isHighSurrogate() && i + 1 < size && text[i + 1].isLowSurrogate()) {
            ++i;
        }
        ++count;
    }
    return count;
}

bool ValidateMaxLength(const QString& text, unsigned long max, const QString& field, Notification* error) {
    if (Utf8CodePointCount(text) <= max) {
        return true;
    }
    if (error) {
        *error = Notification(Notification::kTextTooLong, Notification::kError,
                              {{QStringLiteral("field"), field},
                               {QStringLiteral("max"), QVariant::fromValue(static_cast<quint64>(max))}});
    }
    return false;
}

bool ValidateDomainName(const QString& name, Notification* error) {
    // Decoded to code points, so that the length and the character check below see a surrogate
    // pair as one element.
    const QList<uint> codePoints = name.toUcs4();
    const auto length = static_cast<uint64_t>(codePoints.size());
    // Length comes before characters: "!" is refused for its length, "!!" for its characters.
    if (length < kDomainNameMinLength || length > kDomainNameMaxLength) {
        if (error) {
            *error = Notification(Notification::kDomainNameLengthInvalid, Notification::kError,
                                  {{QStringLiteral("min"), QVariant::fromValue(quint64{kDomainNameMinLength})},
                                   {QStringLiteral("max"), QVariant::fromValue(quint64{kDomainNameMaxLength})}});
        }
        return false;
    }
    for (const uint c : codePoints) {
        if (!IsAllowedDomainNameCodePoint(static_cast<char32_t>(c))) {
            if (error) *error = Notification(Notification::kDomainNameCharsInvalid, Notification::kError);
            return false;
        }
    }
    return true;
}

bool IsDomainManager(const QString& a, const QString& b) { return IsSameManager(a, b); }

bool IsInstanceManager(const QString& a, const QString& b) { return IsSameManager(a, b); }

}  // namespace cdrc::ops
