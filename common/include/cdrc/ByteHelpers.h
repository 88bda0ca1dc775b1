#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cdrc {

// Keccak-256 (Keccak padding, as Ethereum uses it; not SHA3-256) of `length`
// bytes into the 32 bytes at `out`. Always returns 0.
int Hash256(const uint8_t* data, uint32_t length, uint8_t* out);

// Byte-for-byte copies between text and byte vectors (embedded zeros kept).
std::vector<uint8_t> ToBlob(const std::string& text);
std::string ToString(const std::vector<uint8_t>& blob);

// Two lower-case hexadecimal digits per byte.
std::string ToHex(const std::string& bytes);

// Whole seconds since the Unix epoch, from the system clock.
uint64_t CurrentTimestamp();

}  // namespace cdrc
