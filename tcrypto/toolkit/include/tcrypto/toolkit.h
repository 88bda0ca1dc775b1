#pragma once

// High-level crypto operations over an abstract provider. None of them checks
// anything itself: what the provider throws reaches the caller unchanged.

#include <cstdint>

#include "tcrypto/crypto_pack_interface.h"

namespace tcrypto {

// The prefix bound into every toolkit ECC ciphertext.
inline constexpr std::uint32_t kToolkitEccPrefix = 2;

using toolkit_bytes = crypto_pack_interface::bytes;

// skey = a new private key, pkey = its public key; the buffers' old contents
// are freed. Returns 0.
std::uint32_t generate_ecc_private_key_and_public_key(crypto_pack_interface* p, toolkit_bytes& skey,
                                                      toolkit_bytes& pkey);

toolkit_bytes hash_256(crypto_pack_interface* p, const toolkit_bytes& msg);

// Message before key for encryption and signing; ciphertext before key for
// decryption; signature first for verification.
toolkit_bytes ecc_encrypt(crypto_pack_interface* p, const toolkit_bytes& msg, const toolkit_bytes& pkey);
toolkit_bytes ecc_decrypt(crypto_pack_interface* p, const toolkit_bytes& cipher, const toolkit_bytes& skey);
toolkit_bytes sign_message(crypto_pack_interface* p, const toolkit_bytes& msg, const toolkit_bytes& skey);
bool verify_message_signature(crypto_pack_interface* p, const toolkit_bytes& sig, const toolkit_bytes& msg,
                              const toolkit_bytes& pkey);

}  // namespace tcrypto
