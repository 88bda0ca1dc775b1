/*
 * Seals and opens data with AES-128-GCM, keeping the ciphertext and its random IV together in one
 * buffer and the tag in another. Both directions rebuild the same additional data from a fixed
 * label and the caller's prefix, so a message opens only under the prefix it was sealed with.
 * Length errors and failures come back as status values, except in the size helper, which throws.
 */
#include "tcrypto/rijndael128GCM.h"

#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

#include "tcrypto/openssl_aes128.h"

namespace tcrypto {

std::uint32_t rijndael128GCM::get_data_size(std::uint32_t c) {
    if (c < iv_size) throw std::runtime_error("invalid cipher size");
    return c - iv_size;
}

// Label at the start, prefix little-endian in bytes 24 to 27, zeros elsewhere. Changing this
// layout makes existing ciphertexts fail their tag check.
std::array<std::uint8_t, rijndael128GCM::aad_size> rijndael128GCM::additional_data(std::uint32_t prefix) {
    std::array<std::uint8_t, aad_size> aad{};
    std::memcpy(aad.data(), kEccLabel, kEccLabelSize);
    for (int i = 0; i < 4; ++i) aad[24 + i] = static_cast<std::uint8_t>(prefix >> (8 * i));
    return aad;
}

std::uint32_t rijndael128GCM::encrypt_with_prefix(const std::uint8_t* key, std::uint32_t key_len,
                                                  const std::uint8_t* in, std::uint32_t in_len, std::uint32_t prefix,
                                                  std::uint8_t* out, std::uint32_t out_len, std::uint8_t* tag) {
    if (key_len != key_size) return status_bad_aes_key_length;
    // Summed in 64 bits because a 32-bit sum could wrap: 0xFFFFFFFF + 12 would give 11 and accept
    // a tiny buffer.
    if (static_cast<std::uint64_t>(out_len) != static_cast<std::uint64_t>(in_len) + iv_size)
        return status_bad_output_length;
    // The IV is stored right after the ciphertext, where decrypt_with_prefix looks for it.
    std::uint8_t* iv = out + in_len;
    if (RAND_bytes(iv, iv_size) != 1) return status_no_random_iv;
    const auto aad = additional_data(prefix);
    return openssl::aes128::rijndael128GCM_encrypt(key, in, in_len, out, iv, iv_size, aad.data(), aad_size, tag);
}

std::uint32_t rijndael128GCM::decrypt_with_prefix(const std::uint8_t* key, std::uint32_t key_len,
                                                  const std::uint8_t* in, std::uint32_t in_len, std::uint32_t prefix,
                                                  std::uint8_t* out, std::uint32_t out_len, const std::uint8_t* tag) {
    if (key_len != key_size) return status_bad_aes_key_length;
    if (static_cast<std::uint64_t>(in_len) != static_cast<std::uint64_t>(out_len) + iv_size)
        return status_bad_cipher_length;
    const std::uint8_t* iv = in + out_len;
    const auto aad = additional_data(prefix);
    return openssl::aes128::rijndael128GCM_decrypt(key, in, out_len, out, iv, iv_size, aad.data(), aad_size, tag);
}

}  // namespace tcrypto
