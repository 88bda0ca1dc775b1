#pragma once

// The codes a new domain or instance carries until the server has assigned
// its own.

#include <QString>

#include <cstdint>

namespace cdrc {

// "TMP_D" followed by `nowMs` (milliseconds since the Unix epoch) in decimal,
// or by one more than the last value handed out when `nowMs` is not above
// it: no value is handed out twice in a process.
QString NextTemporaryDomainCode(int64_t nowMs);
// The same with the current time.
QString NextTemporaryDomainCode();

// "TMP_I" followed by a random UUID without braces.
QString NewTemporaryInstanceCode();

}  // namespace cdrc
