#pragma once

// ECDH on secp256k1 and the AES-CMAC derivation of a 16-byte AES key from the
// shared secret.

#include <cstddef>
#include <cstdint>

#include "tcrypto/status.h"

namespace tcrypto {

// 16-byte CMAC key of the first derivation step: "qorv.mint.plaxe" and a zero byte.
inline constexpr std::uint8_t kDeriveCmacKey[16] = {'q', 'o', 'r', 'v', '.', 'm', 'i', 'n',
                                                    't', '.', 'p', 'l', 'a', 'x', 'e', 0};

// Hash callback for secp256k1_ecdh: out = SHA-256 of the compressed shared
// point (0x02 | parity of y, then x). data is ignored.
int ecdh_hash_function_sha256(unsigned char* out, const unsigned char* x, const unsigned char* y, void* data);

// K1 = CMAC(kDeriveCmacKey, data); out = CMAC(K1, 0x01 || label || 0x00 || 0x80 0x00).
// Returns the CMAC status.
std::uint32_t derive_key(const std::uint8_t* data, std::size_t data_len, const char* label, std::uint32_t label_len,
                         std::uint8_t* out);

class secp256k1_ecdh_key {
public:
    static constexpr std::uint32_t shared_key_size = 16;

    static std::uint32_t ecdh_shared_key(const std::uint8_t* skey, std::uint32_t skey_len, const std::uint8_t* pkey,
                                         std::uint32_t pkey_len, std::uint8_t* out, std::uint32_t out_len);
};

}  // namespace tcrypto
