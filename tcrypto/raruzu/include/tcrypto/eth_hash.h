#pragma once

#include <cstdint>

namespace tcrypto {

// Keccak-256 as Ethereum uses it (Keccak padding, not SHA3-256) and the
// personal-message hash every signature is made over. Both return 0.
class eth_hash {
public:
    // Keccak-256 of len bytes into out (32 bytes).
    static uint32_t hash_256(const uint8_t* data, uint32_t len, uint8_t* out);

    // Keccak-256 of "\x19Ethereum Signed Message:\n32" || Keccak-256(data)
    // into out, which must hold 32 bytes; out_len is not consulted.
    static uint32_t msg_hash(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t out_len);
};

}  // namespace tcrypto
