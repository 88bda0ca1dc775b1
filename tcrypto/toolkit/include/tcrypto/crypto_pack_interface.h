#pragma once

// The abstract crypto provider the toolkit works through. It owns nothing and
// has no virtual destructor: a provider is always owned and destroyed through
// its concrete type (held in a std::shared_ptr made for that type).

#include <cstdint>

#include "tcrypto/bytes.h"

namespace tcrypto {

class crypto_pack_interface {
public:
    using bytes = internal::bytes<std::uint8_t, byte_encode_raw>;

    // Slot order is part of the contract.
    virtual bytes gen_ecc_private_key() = 0;
    virtual bytes gen_ecc_public_key_from_private_key(const bytes& skey) = 0;
    virtual bytes hash_256(const bytes& msg) = 0;
    virtual bytes sign_message(const bytes& msg, const bytes& skey) = 0;
    virtual bool verify_message_signature(const bytes& sig, const bytes& msg, const bytes& pkey) = 0;
    virtual std::uint32_t ecc_cipher_size(std::uint32_t n) = 0;
    virtual std::uint32_t ecc_data_size(std::uint32_t c) = 0;
    virtual bytes ecc_encrypt(const bytes& msg, const bytes& pkey, std::uint32_t prefix) = 0;
    virtual bytes ecc_decrypt(const bytes& cipher, const bytes& skey, std::uint32_t prefix) = 0;

protected:
    crypto_pack_interface() = default;
    crypto_pack_interface(const crypto_pack_interface&) = default;
    crypto_pack_interface& operator=(const crypto_pack_interface&) = default;
    // Not virtual on purpose; protected so nobody deletes through this type.
    ~crypto_pack_interface() = default;
};

}  // namespace tcrypto
