/*
 * Accepts or rejects a received token as a whole, trimming its ends but never repairing its
 * inside.
 */
#include "cdrc/HeaderToken.h"

#include <algorithm>

namespace cdrc {

QByteArray HeaderToken(const QString& received) {
    const QString trimmed = received.trimmed();
    const bool visible = std::all_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return u >= 0x21 && u <= 0x7E;
    });
    // Blank input passes all_of vacuously and still gives an empty array.
    return visible ? trimmed.toLatin1() : QByteArray();
}

}  // namespace cdrc
