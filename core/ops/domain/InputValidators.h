#pragma once

#include <cdrc/Notification.h>

#include <QString>

#include <cstdint>

// Checks of operation inputs. Lengths count Unicode code points: a character
// outside the Basic Multilingual Plane counts once, an unpaired surrogate
// counts once. A rejected input is described in `error` (when not null) as a
// ready error notification; nothing is logged.
namespace cdrc::ops {

uint64_t Utf8CodePointCount(const QString& text);

// True when the text has at most `max` code points; else 301 with the
// parameters "field" and "max".
bool ValidateMaxLength(const QString& text, unsigned long max, const QString& field, Notification* error);

// 2 to 32 code points (else 299 with "min" and "max"), each an ASCII letter or
// digit, "-", "_" or a CJK Unified Ideograph U+4E00..U+9FFF (else 300). The
// name is checked as given; the caller trims it.
bool ValidateDomainName(const QString& name, Notification* error);

// True when the trimmed `b` is not empty and equals the trimmed `a` exactly.
bool IsDomainManager(const QString& a, const QString& b);
bool IsInstanceManager(const QString& a, const QString& b);

}  // namespace cdrc::ops
