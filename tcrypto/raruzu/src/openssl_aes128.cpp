/*
 * Runs AES-128-CMAC, AES-128-GCM and SHA-256 through OpenSSL's EVP interface. Both GCM directions
 * share one path: a context is set up with key and IV, the additional data goes in first, then the
 * text, and the final step produces or checks the tag. Contexts are created per call and held by
 * owning pointers, so nothing is shared between calls. CMAC reports failures as status values,
 * while GCM and SHA-256 throw, except that a tag mismatch is returned as a status.
 */
#include "tcrypto/openssl_aes128.h"

#include <climits>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "tcrypto/status.h"

namespace tcrypto::openssl::aes128 {

namespace {

// Also used as the CMAC output size, which equals the AES block size of 16 bytes.
constexpr std::size_t kAesKeySize = 16;
constexpr int kGcmTagSize = 16;
// EVP update calls take an int length; larger inputs go in pieces.
constexpr std::uint32_t kMaxUpdate = 1u << 30;

// These deleters let unique_ptr release OpenSSL objects on early returns and when an exception is
// thrown.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Initialises in two stages: the cipher is chosen first, then the IV length is set, and only then
// are key and IV loaded, since OpenSSL must know the length before it reads the IV. The first call
// uses the encrypt form for both directions; the second one settles the direction.
CipherCtx new_gcm_context(const std::uint8_t* key, const std::uint8_t* iv, std::uint32_t iv_len, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1)
        throw std::runtime_error("EVP_EncryptInit_ex failed");
    // The range test comes first so that the cast to int cannot turn a large length negative.
    if (iv_len > INT_MAX ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_len), nullptr) != 1)
        throw std::runtime_error("EVP_CIPHER_CTX_ctrl failed");
    if (encrypt) {
        if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1)
            throw std::runtime_error("EVP_EncryptInit_ex failed");
    } else {
        if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1)
            throw std::runtime_error("EVP_DecryptInit_ex failed");
    }
    return ctx;
}

// Feeds len bytes (additional data when out is null) in pieces EVP accepts.
bool gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out) {
    // A zero length makes no OpenSSL call and succeeds, so in is not read then. A length of 2^30 +
    // 5 takes two rounds, of 2^30 and 5 bytes.
    while (len > 0) {
        const std::uint32_t piece = len < kMaxUpdate ? len : kMaxUpdate;
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(piece))
                               : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(piece));
        if (ok != 1) return false;
        in += piece;
        // For additional data out has to stay null in later rounds too, because a null output is
        // what marks the bytes as additional data.
        if (out != nullptr) out += written;
        len -= piece;
    }
    return true;
}

}  // namespace

std::uint32_t rijndael128_cmac_msg(const std::uint8_t* key, const std::uint8_t* msg, std::uint32_t len,
                                   std::uint8_t* out) {
    // A null msg is refused even when len is 0, so a caller with an empty message still needs a
    // valid pointer.
    if (key == nullptr || msg == nullptr || out == nullptr) return cmac_null_argument;
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_CMAC, nullptr));
    if (!mac) return cmac_no_context;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return cmac_no_context;

    // A writable array, because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it makes OpenSSL measure the string itself.
    char cipher_name[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key, kAesKeySize, params) != 1) return cmac_failed;
    // An empty message skips the update, and the final step still yields its CMAC.
    if (len > 0 && EVP_MAC_update(ctx.get(), msg, len) != 1) return cmac_failed;
    std::size_t mac_len = 0;
    if (EVP_MAC_final(ctx.get(), out, &mac_len, kAesKeySize) != 1) return cmac_failed;
    return mac_len == kAesKeySize ? cmac_ok : cmac_failed;
}

std::uint32_t rijndael128GCM_encrypt(const std::uint8_t* key, const std::uint8_t* in, std::uint32_t in_len,
                                     std::uint8_t* out, const std::uint8_t* iv, std::uint32_t iv_len,
                                     const std::uint8_t* aad, std::uint32_t aad_len, std::uint8_t* tag) {
    CipherCtx ctx = new_gcm_context(key, iv, iv_len, true);
    // GCM authenticates the additional data ahead of the text, so this call cannot move below the
    // next one.
    if (!gcm_update(ctx.get(), true, aad, aad_len, nullptr))
        throw std::runtime_error("EVP_EncryptUpdate for add failed");
    if (!gcm_update(ctx.get(), true, in, in_len, out)) throw std::runtime_error("EVP_EncryptUpdate failed");
    int written = 0;
    // GCM has no padding, so the output is already complete at in_len bytes; this step finishes
    // the tag, which can be read only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), out + in_len, &written) != 1)
        throw std::runtime_error("EVP_EncryptFinal_ex failed");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) != 1)
        throw std::runtime_error("EVP_CIPHER_CTX_ctrl failed");
    return status_ok;
}

std::uint32_t rijndael128GCM_decrypt(const std::uint8_t* key, const std::uint8_t* in, std::uint32_t in_len,
                                     std::uint8_t* out, const std::uint8_t* iv, std::uint32_t iv_len,
                                     const std::uint8_t* aad, std::uint32_t aad_len, const std::uint8_t* tag) {
    CipherCtx ctx = new_gcm_context(key, iv, iv_len, false);
    if (!gcm_update(ctx.get(), false, aad, aad_len, nullptr)) throw std::runtime_error("EVP_DecryptUpdate failed");
    // Plaintext reaches out before the tag has been checked, so the caller must discard it when
    // the result is status_gcm_auth_failed.
    if (!gcm_update(ctx.get(), false, in, in_len, out)) throw std::runtime_error("EVP_DecryptUpdate failed");
    // Only hands over the expected tag, which must happen before the final step compares it. The
    // cast is needed because the control call takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<std::uint8_t*>(tag)) != 1)
        throw std::runtime_error("EVP_CIPHER_CTX_ctrl failed");
    int written = 0;
    // A failing final step is the tag check.
    return EVP_DecryptFinal_ex(ctx.get(), out + in_len, &written) == 1 ? status_ok : status_gcm_auth_failed;
}

std::uint32_t sha256_msg(const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The null test comes first, so a failed allocation throws the same error without reaching the
    // init call.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex failed");
    // With len 0 data is not touched, and the result is the SHA-256 of the empty message.
    if (len > 0 && EVP_DigestUpdate(ctx.get(), data, len) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
    unsigned int out_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &out_len) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
    if (out_len != 32) throw std::runtime_error("sha256_msg unexpected length");
    return status_ok;
}

}  // namespace tcrypto::openssl::aes128
