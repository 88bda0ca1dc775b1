#pragma once

// AES-128-GCM whose additional data is a fixed 64-byte block carrying a
// caller-chosen 32-bit prefix. Output layout: ciphertext (n) || IV (12); the
// 16-byte tag is kept apart.

#include <array>
#include <cstdint>

#include "tcrypto/status.h"

namespace tcrypto {

// The 21-character ASCII label of the construction: the key-derivation label
// and the start of every additional-data block. Changing it makes every
// existing ciphertext unreadable.
inline constexpr char kEccLabel[] = "cindrel-ecc-aes128gcm";
inline constexpr std::uint32_t kEccLabelSize = sizeof(kEccLabel) - 1;
static_assert(kEccLabelSize == 21);

class rijndael128GCM {
public:
    static constexpr std::uint32_t key_size = 16;
    static constexpr std::uint32_t iv_size = 12;
    static constexpr std::uint32_t tag_size = 16;
    static constexpr std::uint32_t aad_size = 64;

    static std::uint32_t get_cipher_size(std::uint32_t n) { return n + iv_size; }
    // Throws std::runtime_error "invalid cipher size" for c below 12.
    static std::uint32_t get_data_size(std::uint32_t c);

    // label (0..20), zero (21..23), prefix little-endian (24..27), zero (28..63).
    static std::array<std::uint8_t, aad_size> additional_data(std::uint32_t prefix);

    static std::uint32_t encrypt_with_prefix(const std::uint8_t* key, std::uint32_t key_len, const std::uint8_t* in,
                                             std::uint32_t in_len, std::uint32_t prefix, std::uint8_t* out,
                                             std::uint32_t out_len, std::uint8_t* tag);

    // Returns 0, or 1 when the tag does not match (out then holds
    // unauthenticated bytes and must not be used).
    static std::uint32_t decrypt_with_prefix(const std::uint8_t* key, std::uint32_t key_len, const std::uint8_t* in,
                                             std::uint32_t in_len, std::uint32_t prefix, std::uint8_t* out,
                                             std::uint32_t out_len, const std::uint8_t* tag);
};

}  // namespace tcrypto
