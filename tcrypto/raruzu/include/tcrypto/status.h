#pragma once

// Status values of the cryptography primitives (0 is success).

#include <cstdint>

namespace tcrypto {

enum status : std::uint32_t {
    status_ok = 0,
    status_gcm_auth_failed = 1,               // tag mismatch
    status_bad_private_key_length = 0x100A0,  // not 32 bytes
    status_ecdh_failed = 0x100A1,             // peer key not on the curve, or private key unusable
    status_no_private_key_or_context = 0x100A2,
    status_private_key_rejected = 0x100A3,
    status_signature_failed = 0x100A4,  // signing failed, or signature does not parse
    status_serialize_failed = 0x100A5,
    status_signature_invalid = 0x100A8,
    status_bad_aes_key_length = 0x100AA,  // AES key or derived key not 16 bytes
    status_bad_sign_digest_length = 0x100AB,
    status_bad_verify_digest_length = 0x100AC,
    status_bad_public_key_length = 0x100AD,  // not 64 bytes
    status_bad_cipher_length = 0x100C2,
    status_bad_output_length = 0x100C3,
    status_no_random_iv = 0x100C6,
};

// Results of the AES-CMAC step.
enum cmac_status : std::uint32_t {
    cmac_ok = 0,
    cmac_null_argument = 1,
    cmac_failed = 2,
    cmac_no_context = 3,
};

}  // namespace tcrypto
