/*
 * Creates secp256k1 key pairs and makes and checks recoverable ECDSA signatures through
 * libsecp256k1. The operations share one library context, built on first use and held in a global
 * shared pointer. Public keys are passed as 64 raw bytes X||Y, so the 0x04 byte of the
 * uncompressed encoding is added before parsing and dropped after serialising. A signature is 65
 * bytes: the compact r||s, then the recovery id plus 27. Errors are returned as status values, but
 * key generation throws when randomness fails or its draws run out.
 */
#include "tcrypto/secp256k1.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1_recovery.h>

namespace tcrypto {

namespace {

// Sign and verify capabilities (SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY).
constexpr unsigned int kContextFlags = 0x301;

// RAND_bytes draws before giving up on finding a key the curve accepts; a
// uniformly random 32-byte value is rejected with probability about 2^-128.
constexpr int kKeyDrawBudget = 65536;

std::once_flag g_context_once;

// Reads 64 bytes X||Y as the uncompressed point 0x04||X||Y.
bool parse_public_key(secp256k1_context* ctx, const std::uint8_t* xy, secp256k1_pubkey* out) {
    std::uint8_t sec1[65];
    sec1[0] = 0x04;
    std::memcpy(sec1 + 1, xy, 64);
    // Parsing also checks the curve equation, so success means that xy is a real point and not
    // just 64 bytes.
    return secp256k1_ec_pubkey_parse(ctx, out, sec1, sizeof sec1) == 1;
}

}  // namespace

std::shared_ptr<secp256k1_context_i> context;

// Runs when the last shared_ptr to this wrapper goes; raw pointers handed out by
// init_secp256k1_context dangle from then on.
secp256k1_context_i::~secp256k1_context_i() {
    if (ctx_ != nullptr) secp256k1_context_destroy(ctx_);
}

// Concurrent first callers wait in call_once until the context is stored. If the library returns
// null, the attempt still counts as done, so later calls also return null instead of trying again.
// The caller gets a borrowed pointer and must not destroy it.
secp256k1_context* init_secp256k1_context() {
    std::call_once(g_context_once, [] {
        secp256k1_context* ctx = secp256k1_context_create(kContextFlags);
        if (ctx != nullptr) context = std::make_shared<secp256k1_context_i>(ctx);
    });
    return context ? context->get() : nullptr;
}

std::uint32_t secp256k1::gen_private_key(std::uint32_t len, std::uint8_t* out) {
    secp256k1_context* ctx = init_secp256k1_context();
    if (ctx == nullptr || out == nullptr) return status_no_private_key_or_context;
    // The curve check reads exactly 32 bytes; any other length would read or
    // leave bytes outside the key.
    if (len != private_key_size) return status_bad_private_key_length;
    int budget = kKeyDrawBudget;
    for (;;) {
        if (RAND_bytes(out, static_cast<int>(len)) != 1) throw std::runtime_error("RAND_bytes key failed");
        // Tested before the curve check, so the draw that uses up the budget is wiped instead of
        // examined and no candidate key is left in out when this throws.
        if (--budget == 0) {
            OPENSSL_cleanse(out, len);
            throw std::runtime_error("secp256k1::gen_private_key too many times, you may retry");
        }
        // Accepts scalars from 1 to the group order minus 1; a rejected value is simply
        // overwritten by the next draw.
        if (secp256k1_ec_seckey_verify(ctx, out) == 1) return status_ok;
    }
}

std::uint32_t secp256k1::generate_pkey_from_skey(const std::uint8_t* skey, std::uint32_t skey_len, std::uint8_t* pkey,
                                                 std::uint32_t pkey_len) {
    secp256k1_context* ctx = init_secp256k1_context();
    if (ctx == nullptr || skey == nullptr) return status_no_private_key_or_context;
    if (skey_len != private_key_size) return status_bad_private_key_length;
    // The key is written whole; a smaller buffer would overflow.
    if (pkey == nullptr || pkey_len < public_key_size) return status_bad_public_key_length;
    secp256k1_pubkey point;
    // Fails for a zero scalar or one not below the group order, which the length check above
    // cannot detect.
    if (secp256k1_ec_pubkey_create(ctx, &point, skey) != 1) return status_private_key_rejected;
    std::uint8_t sec1[65];
    size_t sec1_len = sizeof sec1;
    secp256k1_ec_pubkey_serialize(ctx, sec1, &sec1_len, &point, SECP256K1_EC_UNCOMPRESSED);
    // Skips the leading 0x04, leaving the X||Y form that parse_public_key expects.
    std::memcpy(pkey, sec1 + 1, public_key_size);
    return status_ok;
}

std::uint32_t secp256k1::sign_message(const std::uint8_t* skey, std::uint32_t skey_len, const std::uint8_t* hash,
                                      std::uint32_t hash_len, std::uint8_t* sig, std::uint32_t sig_len) {
    // Lengths are checked before the context and the pointers, so a wrong length is reported as
    // such even when a pointer is null.
    if (hash_len != digest_size) return status_bad_sign_digest_length;
    if (skey_len != private_key_size) return status_bad_private_key_length;
    secp256k1_context* ctx = init_secp256k1_context();
    if (ctx == nullptr || skey == nullptr || hash == nullptr) return status_signature_failed;
    if (sig == nullptr || sig_len < signature_size) return status_serialize_failed;

    secp256k1_ecdsa_recoverable_signature rsig;
    // Default nonce function: RFC 6979, no extra entropy; s is normalised low.
    if (secp256k1_ecdsa_sign_recoverable(ctx, &rsig, hash, skey, nullptr, nullptr) != 1) return status_signature_failed;
    int recid = 0;
    if (secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, sig, &recid, &rsig) != 1)
        return status_serialize_failed;
    // The recovery id is 0 to 3, so the last byte is 27 to 30; verify_signature subtracts the same
    // 27.
    sig[64] = static_cast<std::uint8_t>(recid + 27);
    return status_ok;
}

std::uint32_t secp256k1::verify_signature(const std::uint8_t* hash, std::uint32_t hash_len, const std::uint8_t* sig,
                                          std::uint32_t sig_len, const std::uint8_t* pkey, std::uint32_t pkey_len) {
    if (hash_len != digest_size) return status_bad_verify_digest_length;
    if (pkey_len != public_key_size) return status_bad_public_key_length;
    if (sig_len != signature_size) return status_signature_failed;
    secp256k1_context* ctx = init_secp256k1_context();
    if (ctx == nullptr || hash == nullptr || sig == nullptr || pkey == nullptr) return status_signature_failed;

    secp256k1_pubkey point;
    if (!parse_public_key(ctx, pkey, &point)) return status_signature_invalid;

    // Computed as a signed int so that bytes below 27 go negative: 26 gives -1 and 31 gives 4,
    // both refused. The range test must stay ahead of the parse call, which treats an id outside 0
    // to 3 as a misuse of the library, not as a bad signature.
    const int recid = static_cast<int>(sig[64]) - 27;
    if (recid < 0 || recid > 3) return status_signature_failed;
    secp256k1_ecdsa_recoverable_signature rsig;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig, recid) != 1)
        return status_signature_failed;
    secp256k1_ecdsa_signature plain;
    // Conversion drops the recovery id, since the check below runs against the given public key
    // and recovers none.
    if (secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &rsig) != 1) return status_signature_failed;
    // Rejects a high-S signature as well.
    return secp256k1_ecdsa_verify(ctx, &plain, hash, &point) == 1 ? status_ok : status_signature_invalid;
}

}  // namespace tcrypto
