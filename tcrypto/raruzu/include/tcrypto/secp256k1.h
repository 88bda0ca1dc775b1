#pragma once

// secp256k1 keys and recoverable signatures.
//
// Private key: 32 bytes big-endian. Public key: 64 bytes X||Y big-endian (the
// uncompressed SEC 1 encoding without its 0x04). Signature: 65 bytes r||s||v
// with v = recovery id + 27.

#include <cstdint>
#include <memory>

#include <secp256k1.h>

#include "tcrypto/status.h"

namespace tcrypto {

// Owns one libsecp256k1 context.
class secp256k1_context_i {
public:
    explicit secp256k1_context_i(secp256k1_context* ctx) : ctx_(ctx) {}
    virtual ~secp256k1_context_i();
    secp256k1_context_i(const secp256k1_context_i&) = delete;
    secp256k1_context_i& operator=(const secp256k1_context_i&) = delete;

    secp256k1_context* get() const { return ctx_; }

private:
    secp256k1_context* ctx_;
};

// The process-wide curve context, empty until first use.
extern std::shared_ptr<secp256k1_context_i> context;

// The shared curve context (sign and verify), created once on first use.
secp256k1_context* init_secp256k1_context();

class secp256k1 {
public:
    static constexpr std::uint32_t private_key_size = 32;
    static constexpr std::uint32_t public_key_size = 64;
    static constexpr std::uint32_t signature_size = 65;
    static constexpr std::uint32_t digest_size = 32;

    // A new random private key into out (len must be 32). Throws
    // std::runtime_error when the random source fails or no valid key turns up.
    static std::uint32_t gen_private_key(std::uint32_t len, std::uint8_t* out);

    static std::uint32_t generate_pkey_from_skey(const std::uint8_t* skey, std::uint32_t skey_len, std::uint8_t* pkey,
                                                 std::uint32_t pkey_len);

    static std::uint32_t get_signature_size() { return signature_size; }

    // RFC 6979 deterministic, low-S recoverable signature of a 32-byte digest.
    static std::uint32_t sign_message(const std::uint8_t* skey, std::uint32_t skey_len, const std::uint8_t* hash,
                                      std::uint32_t hash_len, std::uint8_t* sig, std::uint32_t sig_len);

    static std::uint32_t verify_signature(const std::uint8_t* hash, std::uint32_t hash_len, const std::uint8_t* sig,
                                          std::uint32_t sig_len, const std::uint8_t* pkey, std::uint32_t pkey_len);
};

}  // namespace tcrypto
