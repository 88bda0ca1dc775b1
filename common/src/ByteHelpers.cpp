/*
 * Stateless conversions between text, bytes and hexadecimal, plus a one-shot hash and a clock
 * reading; none of them calls another.
 */
#include "cdrc/ByteHelpers.h"

#include <chrono>
#include <cstring>

#include "tcrypto/sha3.h"

namespace cdrc {

int Hash256(const uint8_t* data, uint32_t length, uint8_t* out) {
    sha3_context ctx;
    sha3_Init256(&ctx);
    // Has to come after the init, which sets up the context, and before finalizing, where the
    // padding is applied.
    sha3_SetFlags(&ctx, SHA3_FLAGS_KECCAK);
    sha3_Update(&ctx, data, length);
    std::memcpy(out, sha3_Finalize(&ctx), 32);
    return 0;
}

std::vector<uint8_t> ToBlob(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string ToString(const std::vector<uint8_t>& blob) { return std::string(blob.begin(), blob.end()); }

std::string ToHex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Plain char may be signed: uncast, 0xE1 would shift to a negative index; cast, it gives
        // 14 and 1, so "e1".
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

uint64_t CurrentTimestamp() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    return static_cast<uint64_t>(micros / 1000000);
}

}  // namespace cdrc
