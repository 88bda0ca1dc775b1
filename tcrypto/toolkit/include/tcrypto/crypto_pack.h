/*
 * Adapts static primitive classes, which take raw pointers with 32-bit lengths and return a
 * status, to an interface of owned buffers and exceptions. Each operation sizes its output, calls
 * the primitives and turns a nonzero status into a std::runtime_error, except signature
 * verification, which answers false. Encryption makes a one-time key pair, derives an AES key from
 * it and the recipient's public key, and stores the one-time public key in the ciphertext, from
 * which decryption derives the same AES key.
 */
#pragma once

// The system's crypto provider: the nine operations of crypto_pack_interface
// bound to the primitives of libtcrypto_raruzu. It holds no data; make one
// with std::make_shared<tcrypto::default_crypto_pack>() where it is needed and
// hand the toolkit a pointer to its interface.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "tcrypto/crypto_pack_interface.h"
#include "tcrypto/eth_hash.h"
#include "tcrypto/rijndael128GCM.h"
#include "tcrypto/secp256k1.h"
#include "tcrypto/secp256k1_ecdh_key.h"

namespace tcrypto {

// Bundle of the four primitive classes. The flag is carried for the type's
// identity only; nothing depends on it.
template <class Curve, class Hash, class Cipher, class Ecdh, bool Flag>
struct crypto_pack {
    using curve = Curve;
    using hash = Hash;
    using cipher = Cipher;
    using ecdh = Ecdh;
    static constexpr bool flag = Flag;
};

// ECC ciphertext of n plaintext bytes: GCM ciphertext (n) || IV (12) ||
// ephemeral public key (64) || tag (16).
inline constexpr std::uint32_t kEccOverhead = 92;

template <class Pack>
class crypto_pack_t final : public crypto_pack_interface {
    using curve = typename Pack::curve;
    using hasher = typename Pack::hash;
    using cipher = typename Pack::cipher;
    using ecdh = typename Pack::ecdh;

    // Sizes in bytes. The IV (12), public key (64) and 16-byte tag add up to kEccOverhead, so a
    // change to one of them must change that constant too, or the offsets in ecc_encrypt and
    // ecc_decrypt go wrong.
    static constexpr std::uint32_t kSkeySize = 32;
    static constexpr std::uint32_t kPkeySize = 64;
    static constexpr std::uint32_t kDigestSize = 32;
    static constexpr std::uint32_t kAesKeySize = 16;
    static constexpr std::uint32_t kIvSize = 12;

public:
    crypto_pack_t() = default;
    ~crypto_pack_t() = default;

    bytes gen_ecc_private_key() override {
        bytes skey(kSkeySize);
        if (curve::gen_private_key(kSkeySize, skey.data()) != 0) fail("gen_ecc_private_key");
        return skey;
    }

    bytes gen_ecc_public_key_from_private_key(const bytes& skey) override {
        bytes pkey(kPkeySize);
        if (curve::generate_pkey_from_skey(skey.data(), len32(skey, "gen_ecc_public_key_from_private_key"), pkey.data(),
                                           kPkeySize) != 0)
            fail("gen_ecc_public_key_from_private_key");
        return pkey;
    }

    bytes hash_256(const bytes& msg) override {
        bytes out(kDigestSize);
        if (hasher::hash_256(msg.data(), len32(msg, "hash_256"), out.data()) != 0) fail("hash_256");
        return out;
    }

    bytes sign_message(const bytes& msg, const bytes& skey) override {
        std::uint8_t digest[kDigestSize];
        // Signs the digest from msg_hash, not the one hash_256 returns; verify_message_signature
        // must use the same function or signatures stop matching.
        if (hasher::msg_hash(msg.data(), len32(msg, "sig_message"), digest, kDigestSize) != 0) fail("sig_message");
        bytes sig(curve::get_signature_size());
        if (curve::sign_message(skey.data(), len32(skey, "sig_message"), digest, kDigestSize, sig.data(),
                                static_cast<std::uint32_t>(sig.size())) != 0)
            fail("sig_message");
        return sig;
    }

    bool verify_message_signature(const bytes& sig, const bytes& msg, const bytes& pkey) override {
        // Oversized input counts as a failed verification here instead of throwing through len32,
        // so false does not tell a wrong signature from unusable input.
        if (sig.size() > UINT32_MAX || msg.size() > UINT32_MAX || pkey.size() > UINT32_MAX) return false;
        std::uint8_t digest[kDigestSize];
        if (hasher::msg_hash(msg.data(), static_cast<std::uint32_t>(msg.size()), digest, kDigestSize) != 0)
            return false;
        return curve::verify_signature(digest, kDigestSize, sig.data(), static_cast<std::uint32_t>(sig.size()),
                                       pkey.data(), static_cast<std::uint32_t>(pkey.size())) == 0;
    }

    std::uint32_t ecc_cipher_size(std::uint32_t n) override { return n + kEccOverhead; }

    std::uint32_t ecc_data_size(std::uint32_t c) override {
        // 92 bytes is the ciphertext of an empty message and gives 0; 91 would wrap around in the
        // subtraction, so it throws.
        if (c < kEccOverhead) throw std::runtime_error("invalid cipher size");
        return c - kEccOverhead;
    }

    bytes ecc_encrypt(const bytes& msg, const bytes& pkey, std::uint32_t prefix) override {
        // Keeps n + 92 within 32 bits: a message of 4294967204 bytes would otherwise wrap to an
        // output size of 0.
        if (msg.size() > UINT32_MAX - kEccOverhead) fail("ecc_encrypt");
        const auto n = static_cast<std::uint32_t>(msg.size());
        bytes out(ecc_cipher_size(n));
        // Points just past the IV, where the ephemeral public key starts. For n = 100 the output
        // has 192 bytes: ciphertext and IV in 0-111, public key in 112-175, tag from 176.
        std::uint8_t* iv_end = out.data() + n + kIvSize;
        Secret<kSkeySize> ephemeral;
        Secret<kAesKeySize> key;
        // Each later step runs only while st is 0, so the first failure skips the rest and the
        // partly filled output is dropped by the throw below.
        std::uint32_t st = curve::gen_private_key(kSkeySize, ephemeral.data);
        if (st == 0) st = curve::generate_pkey_from_skey(ephemeral.data, kSkeySize, iv_end, kPkeySize);
        if (st == 0)
            st = ecdh::ecdh_shared_key(ephemeral.data, kSkeySize, pkey.data(), len32(pkey, "ecc_encrypt"), key.data,
                                       kAesKeySize);
        if (st == 0)
            st = cipher::encrypt_with_prefix(key.data, kAesKeySize, msg.data(), n, prefix, out.data(), n + kIvSize,
                                             iv_end + kPkeySize);
        if (st != 0) fail("ecc_encrypt");
        return out;
    }

    bytes ecc_decrypt(const bytes& cipher_text, const bytes& skey, std::uint32_t prefix) override {
        if (cipher_text.size() > UINT32_MAX) fail("ecc_decrypt");
        const std::uint32_t c = static_cast<std::uint32_t>(cipher_text.size());
        // Throws for fewer than 92 bytes, which must happen before iv_end is computed so that the
        // IV, public key and tag lie inside the buffer.
        const std::uint32_t n = ecc_data_size(c);
        bytes out(n);
        const std::uint8_t* iv_end = cipher_text.data() + n + kIvSize;
        Secret<kAesKeySize> key;
        // The recipient's private key with the stored ephemeral public key yields the AES key that
        // ecc_encrypt derived from the opposite halves.
        std::uint32_t st =
            ecdh::ecdh_shared_key(skey.data(), len32(skey, "ecc_decrypt"), iv_end, kPkeySize, key.data, kAesKeySize);
        if (st == 0)
            st = cipher::decrypt_with_prefix(key.data, kAesKeySize, cipher_text.data(), n + kIvSize, prefix, out.data(),
                                             n, iv_end + kPkeySize);
        if (st != 0) {
            // Never hand back bytes that failed authentication.
            if (n != 0) OPENSSL_cleanse(out.data(), n);
            fail("ecc_decrypt");
        }
        return out;
    }

private:
    // Key material wiped when it goes out of scope, exceptions included.
    template <std::size_t N>
    struct Secret {
        std::uint8_t data[N];
        // OPENSSL_cleanse is used because a plain memset on memory about to go out of scope may be
        // optimised away.
        ~Secret() { OPENSSL_cleanse(data, N); }
    };

    [[noreturn]] static void fail(const char* op) {
        throw std::runtime_error(std::string("quorin lib ") + op + " fail");
    }

    // The primitives take 32-bit lengths; a larger buffer is refused rather
    // than silently truncated.
    static std::uint32_t len32(const bytes& b, const char* op) {
        if (b.size() > UINT32_MAX) fail(op);
        return static_cast<std::uint32_t>(b.size());
    }
};

using default_crypto_pack = crypto_pack_t<crypto_pack<secp256k1, eth_hash, rijndael128GCM, secp256k1_ecdh_key, true>>;

// Stops including files from instantiating the class themselves; crypto_pack.cpp holds the one
// explicit instantiation, and its template arguments must stay identical to these or linking
// fails.
extern template class crypto_pack_t<crypto_pack<secp256k1, eth_hash, rijndael128GCM, secp256k1_ecdh_key, true>>;

}  // namespace tcrypto
