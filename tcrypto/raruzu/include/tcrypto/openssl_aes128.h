#pragma once

// Thin wrappers over OpenSSL 3 for AES-128-CMAC, one-shot AES-128-GCM and
// SHA-256. Every OpenSSL context is freed before return, on every path.

#include <cstddef>
#include <cstdint>

namespace tcrypto::openssl::aes128 {

// AES-128-CMAC (NIST SP 800-38B) of msg under a 16-byte key into out (16 bytes).
// Returns a cmac_status value.
std::uint32_t rijndael128_cmac_msg(const std::uint8_t* key, const std::uint8_t* msg, std::uint32_t len,
                                   std::uint8_t* out);

// AES-128-GCM with a 16-byte tag. Encryption returns 0; decryption returns 0,
// or 1 when the tag does not match. OpenSSL failures throw std::runtime_error.
std::uint32_t rijndael128GCM_encrypt(const std::uint8_t* key, const std::uint8_t* in, std::uint32_t in_len,
                                     std::uint8_t* out, const std::uint8_t* iv, std::uint32_t iv_len,
                                     const std::uint8_t* aad, std::uint32_t aad_len, std::uint8_t* tag);
std::uint32_t rijndael128GCM_decrypt(const std::uint8_t* key, const std::uint8_t* in, std::uint32_t in_len,
                                     std::uint8_t* out, const std::uint8_t* iv, std::uint32_t iv_len,
                                     const std::uint8_t* aad, std::uint32_t aad_len, const std::uint8_t* tag);

// SHA-256 into out (32 bytes); throws std::runtime_error on failure.
std::uint32_t sha256_msg(const std::uint8_t* data, std::size_t len, std::uint8_t* out);

}  // namespace tcrypto::openssl::aes128
