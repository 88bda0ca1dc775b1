#pragma once

// File sizes at the edges of what a double and a signed 64-bit integer hold,
// with the JSON text a request carries for each: a number below 2^63, the
// decimal text from there.

#include <cstdint>

namespace cdrc::testsupport {

struct WrittenSize {
    uint64_t size;
    const char* json;
};

inline constexpr WrittenSize kWrittenSizes[] = {
    {0ull, "0"},
    {9007199254740993ull, "9007199254740993"},  // 2^53 + 1
    {9223372036854775807ull, "9223372036854775807"},
    {9223372036854775808ull, "\"9223372036854775808\""},  // 2^63
    {9223372036854775809ull, "\"9223372036854775809\""},
    {18446744073709551615ull, "\"18446744073709551615\""},  // 2^64 - 1
};

}  // namespace cdrc::testsupport
