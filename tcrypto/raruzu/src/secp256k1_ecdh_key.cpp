/*
 * Turns a secp256k1 private key and a peer's public key into a 16-byte AES key. The library
 * multiplies the point and passes the result to the SHA-256 callback, whose 32-byte digest goes
 * through two AES-CMAC steps in derive_key. Two parties holding each other's public keys reach the
 * same point and so the same key.
 */
#include "tcrypto/secp256k1_ecdh_key.h"

#include <cstring>
#include <exception>
#include <vector>

#include <openssl/crypto.h>
#include <secp256k1_ecdh.h>

#include "tcrypto/openssl_aes128.h"
#include "tcrypto/rijndael128GCM.h"
#include "tcrypto/secp256k1.h"

namespace tcrypto {

int ecdh_hash_function_sha256(unsigned char* out, const unsigned char* x, const unsigned char* y, void* /*data*/) {
    std::uint8_t compressed[33];
    // Coordinates are big-endian, so y[31] holds the parity bit: even y gives 0x02, odd y gives
    // 0x03.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (y[31] & 0x01));
    std::memcpy(compressed + 1, x, 32);
    // Called from C code: an exception must not unwind through it.
    try {
        openssl::aes128::sha256_msg(compressed, sizeof compressed, out);
    } catch (const std::exception&) {
        OPENSSL_cleanse(compressed, sizeof compressed);
        // Zero makes secp256k1_ecdh fail, which ecdh_shared_key reports as status_ecdh_failed.
        return 0;
    }
    OPENSSL_cleanse(compressed, sizeof compressed);
    return 1;
}

std::uint32_t derive_key(const std::uint8_t* data, std::size_t data_len, const char* label, std::uint32_t label_len,
                         std::uint8_t* out) {
    // The CMAC call takes a 32-bit length; without this test the cast below would silently shorten
    // the input.
    if (data_len > UINT32_MAX) return cmac_failed;
    std::uint8_t k1[16];
    std::uint32_t st =
        openssl::aes128::rijndael128_cmac_msg(kDeriveCmacKey, data, static_cast<std::uint32_t>(data_len), k1);
    if (st != cmac_ok) return st;

    // Second-step message: 0x01, the label, 0x00, then the two length bytes. A 21-byte label gives
    // 25 bytes. The first step's output k1 is the key here.
    std::vector<std::uint8_t> m(static_cast<std::size_t>(label_len) + 4);
    m[0] = 0x01;
    if (label_len != 0) std::memcpy(m.data() + 1, label, label_len);
    m[label_len + 1] = 0x00;
    // 128 (the derived key's bit length), little-endian.
    m[label_len + 2] = 0x80;
    m[label_len + 3] = 0x00;
    st = openssl::aes128::rijndael128_cmac_msg(k1, m.data(), static_cast<std::uint32_t>(m.size()), out);
    OPENSSL_cleanse(k1, sizeof k1);
    return st;
}

std::uint32_t secp256k1_ecdh_key::ecdh_shared_key(const std::uint8_t* skey, std::uint32_t skey_len,
                                                  const std::uint8_t* pkey, std::uint32_t pkey_len, std::uint8_t* out,
                                                  std::uint32_t out_len) {
    // Output, private key and public key lengths are checked in that order, ahead of the pointers,
    // and the order decides which status a caller sees when several are wrong.
    if (out_len != shared_key_size) return status_bad_aes_key_length;
    if (skey_len != secp256k1::private_key_size) return status_bad_private_key_length;
    if (pkey_len != secp256k1::public_key_size) return status_bad_public_key_length;
    secp256k1_context* ctx = init_secp256k1_context();
    if (ctx == nullptr || skey == nullptr || pkey == nullptr || out == nullptr) return status_ecdh_failed;

    std::uint8_t sec1[65];
    sec1[0] = 0x04;
    std::memcpy(sec1 + 1, pkey, 64);
    secp256k1_pubkey point;
    // Refuses a peer key that is not on the curve before the private key is used with it.
    if (secp256k1_ec_pubkey_parse(ctx, &point, sec1, sizeof sec1) != 1) return status_ecdh_failed;

    std::uint8_t secret[32];
    if (secp256k1_ecdh(ctx, secret, &point, skey, ecdh_hash_function_sha256, nullptr) != 1) {
        OPENSSL_cleanse(secret, sizeof secret);
        return status_ecdh_failed;
    }
    const std::uint32_t st = derive_key(secret, sizeof secret, kEccLabel, kEccLabelSize, out);
    OPENSSL_cleanse(secret, sizeof secret);
    return st;
}

}  // namespace tcrypto
