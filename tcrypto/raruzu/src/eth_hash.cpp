/*
 * Hashes bytes with the Keccak sponge, either once or in the two-step form used for signed
 * messages. Both entry points go through one helper whose sponge context lives on its stack, so
 * calls share no state.
 */
#include "tcrypto/eth_hash.h"

#include <array>
#include <cstring>

#include "tcrypto/sha3.h"

namespace tcrypto {

namespace {

constexpr uint32_t kDigestSize = 32;

// 0x19, "Ethereum Signed Message:", line feed, then the fixed length "32".
constexpr char kPersonalPrefix[] =
    "\x19"
    "Ethereum Signed Message:\n32";
// The literal is split in two because \x would otherwise take the E as a further hex digit. The
// size is 1 + 24 + 1 + 2 = 28, without the terminating zero.
constexpr size_t kPersonalPrefixSize = sizeof(kPersonalPrefix) - 1;
static_assert(kPersonalPrefixSize == 28);

void Keccak256(const void* data, size_t len, uint8_t* out) {
    sha3_context ctx;
    sha3_Init256(&ctx);
    sha3_SetFlags(&ctx, SHA3_FLAGS_KECCAK);
    sha3_Update(&ctx, data, len);
    // The returned pointer refers into ctx, so the digest is copied out before ctx goes out of
    // scope.
    std::memcpy(out, sha3_Finalize(&ctx), kDigestSize);
}

}  // namespace

uint32_t eth_hash::hash_256(const uint8_t* data, uint32_t len, uint8_t* out) {
    Keccak256(data, len, out);
    return 0;
}

uint32_t eth_hash::msg_hash(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t /*out_len*/) {
    std::array<uint8_t, kPersonalPrefixSize + kDigestSize> buffer{};
    std::memcpy(buffer.data(), kPersonalPrefix, kPersonalPrefixSize);
    // The inner digest fills bytes 28 to 59, right after the prefix, so the outer hash covers
    // exactly 60 bytes.
    Keccak256(data, len, buffer.data() + kPersonalPrefixSize);
    Keccak256(buffer.data(), buffer.size(), out);
    return 0;
}

}  // namespace tcrypto
