/*
 * Checks the SHA-3 and Keccak sponge and the Ethereum hashes built on Keccak-256 against known
 * digests. ReadRsp turns response files into vectors, which are hashed in one call or piece by
 * piece and compared as lower-case hex text. Flag 0 selects SHA-3 padding and flag 1 Keccak
 * padding, so the same message has two different digests. Further tests pin down the context's
 * fields, the refusal of bad parameters and the clamping of output. A context is used in the order
 * init, flags, updates, finalize.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tcrypto/eth_hash.h"
#include "tcrypto/sha3.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Comparing i + 1 avoids unsigned wrap-around on empty text and ignores an odd last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* data, size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// The digest stays as hex text, since the hash helpers return text as well.
struct Vector {
    unsigned bits = 0;
    Bytes msg;
    std::string md;
};

// Reads the CAVS response format: "[L = n]" sections with Len / Msg / MD.
std::vector<Vector> ReadRsp(const std::string& path) {
    std::ifstream in(path);
    std::vector<Vector> out;
    unsigned bits = 0;
    size_t lenBits = 0;
    Bytes msg;
    std::string line;
    // Takes the text after '=' and trims it, including the '\r' of CRLF files. For a blank value
    // find_last_not_of gives npos, and npos + 1 wraps to 0, so erase leaves an empty string.
    auto value = [](const std::string& l) {
        std::string v = l.substr(l.find('=') + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t\r") + 1);
        return v;
    };
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. stoul stops at the bracket, so "[L = 256]" gives 256.
        if (line.rfind("[L = ", 0) == 0) {
            bits = static_cast<unsigned>(std::stoul(line.substr(5)));
        } else if (line.rfind("Len = ", 0) == 0) {
            lenBits = std::stoul(value(line));
        } else if (line.rfind("Msg = ", 0) == 0) {
            msg = FromHex(value(line));
            // Len counts bits and must come before Msg. A record with Len = 0 and Msg = 00 shrinks
            // to an empty message instead of one zero byte.
            msg.resize(lenBits / 8);
        } else if (line.rfind("MD = ", 0) == 0) {
            // MD completes a record. The digest size carries over to later records until the next
            // section header.
            out.push_back({bits, msg, value(line)});
        }
    }
    // A file that cannot be opened yields no lines and so an empty result, which callers must
    // check for.
    return out;
}

const std::string kNistDir = "/usr/lib/python3/dist-packages/cryptography_vectors/hashes/SHA3/";
const std::string kKeccakFixture = std::string(CDRC_TEST_DIR) + "/data/keccak_vectors.rsp";

const char* kKeccak256Empty = "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";
const char* kSha3_256Empty = "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a";

std::string HashIncrementally(unsigned bits, unsigned flags, const Bytes& msg, size_t piece) {
    sha3_context ctx;
    EXPECT_EQ(sha3_Init(&ctx, bits), 0);
    sha3_SetFlags(&ctx, flags);
    // piece must not be zero, or pos would never advance. An empty message makes no update call at
    // all, and the last piece is cut to what remains.
    for (size_t pos = 0; pos < msg.size(); pos += piece)
        sha3_Update(&ctx, msg.data() + pos, std::min(piece, msg.size() - pos));
    // The digest lies inside ctx, so it is turned into text before the context goes out of scope.
    const auto* digest = static_cast<const uint8_t*>(sha3_Finalize(&ctx));
    return ToHex(digest, bits / 8);
}

std::string HashBuffer(unsigned bits, unsigned flags, const Bytes& msg) {
    // Large enough for the longest digest, 512 bits; only the first bits / 8 bytes are compared.
    std::array<uint8_t, 64> out{};
    EXPECT_EQ(sha3_HashBuffer(bits, flags, msg.data(), static_cast<unsigned>(msg.size()), out.data(),
                              static_cast<unsigned>(out.size())),
              0);
    return ToHex(out.data(), bits / 8);
}

}  // namespace

TEST(Sha3Nist, ShortAndLongMessagesWithSha3Padding) {
    size_t checked = 0;
    for (const char* size : {"256", "384", "512"}) {
        for (const char* kind : {"ShortMsg", "LongMsg"}) {
            const std::string path = kNistDir + "SHA3_" + size + kind + ".rsp";
            const auto vectors = ReadRsp(path);
            ASSERT_FALSE(vectors.empty()) << "missing NIST vectors: " << path;
            for (const auto& v : vectors) {
                // Fatal, so that a broken hash stops at the first mismatch instead of reporting
                // hundreds.
                ASSERT_EQ(HashBuffer(v.bits, 0, v.msg), v.md) << path << " len " << v.msg.size();
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 600u);
}

TEST(Sha3Keccak, DigestsMatchIndependentReference) {
    const auto vectors = ReadRsp(kKeccakFixture);
    ASSERT_EQ(vectors.size(), 78u);
    for (const auto& v : vectors) {
        EXPECT_EQ(HashBuffer(v.bits, SHA3_FLAGS_KECCAK, v.msg), v.md) << v.bits << " len " << v.msg.size();
        // Both helpers in the sponge's multi-call form, in awkward piece sizes.
        for (size_t piece : {1, 3, 7, 8, 9, 135, 136, 137}) {
            // Sizes 7, 8 and 9 surround the 8-byte word, and 135 to 137 surround the 136-byte
            // block of the 256-bit digest, (1600 - 512) / 8. Leftover bytes and full blocks thus
            // meet the piece boundaries in many ways.
            EXPECT_EQ(HashIncrementally(v.bits, SHA3_FLAGS_KECCAK, v.msg, piece), v.md)
                << v.bits << " len " << v.msg.size() << " piece " << piece;
        }
    }
}

TEST(Sha3Keccak, EmptyInputDiffersBetweenPaddings) {
    EXPECT_EQ(HashBuffer(256, SHA3_FLAGS_KECCAK, {}), kKeccak256Empty);
    EXPECT_EQ(HashBuffer(256, SHA3_FLAGS_NONE, {}), kSha3_256Empty);

    sha3_context ctx;
    sha3_Init256(&ctx);
    sha3_SetFlags(&ctx, SHA3_FLAGS_KECCAK);
    // An update with null and length 0 must leave the digest that of the empty message.
    sha3_Update(&ctx, nullptr, 0);
    EXPECT_EQ(ToHex(static_cast<const uint8_t*>(sha3_Finalize(&ctx)), 32), kKeccak256Empty);
}

TEST(Sha3Keccak, FlagSticksOnceSet) {
    sha3_context ctx;
    sha3_Init256(&ctx);
    // Only the Keccak bit of 3 is taken over, and the result reports what this call accepted. The
    // later call with 0 returns 0 but does not clear the flag, as the digest shows.
    EXPECT_EQ(sha3_SetFlags(&ctx, 3), 1u);
    EXPECT_EQ(sha3_SetFlags(&ctx, 0), 0u);
    EXPECT_EQ(ToHex(static_cast<const uint8_t*>(sha3_Finalize(&ctx)), 32), kKeccak256Empty);
}

TEST(Sha3Context, LayoutAndFinalizeResult) {
    sha3_context ctx;
    ASSERT_EQ(sha3_Init(&ctx, 384), 0);
    // The capacity is twice the digest size in 64-bit words: 2 * 384 / 64 = 12.
    EXPECT_EQ(ctx.capacityWords, 12u);
    ASSERT_EQ(sha3_Init(&ctx, 512), 0);
    EXPECT_EQ(ctx.capacityWords, 16u);
    sha3_Init256(&ctx);
    EXPECT_EQ(ctx.capacityWords, 8u);
    sha3_SetFlags(&ctx, 1);
    // The Keccak flag shares this field as its top bit, 0x80000000 | 8, so code reading the
    // capacity must mask it off.
    EXPECT_EQ(ctx.capacityWords, 0x80000008u);

    // Partial words wait in `saved`, little-endian; whole words go to the state.
    const uint8_t bytes[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    sha3_Update(&ctx, bytes, 3);
    EXPECT_EQ(ctx.byteIndex, 3u);
    EXPECT_EQ(ctx.saved, 0x030201u);
    EXPECT_EQ(ctx.wordIndex, 0u);
    // Five of these bytes complete the waiting word, which moves to the state; the other three
    // wait in turn.
    sha3_Update(&ctx, bytes + 3, 8);
    EXPECT_EQ(ctx.wordIndex, 1u);
    EXPECT_EQ(ctx.s[0], 0x0807060504030201ull);
    EXPECT_EQ(ctx.byteIndex, 3u);
    EXPECT_EQ(ctx.saved, 0x0b0a09u);

    const void* digest = sha3_Finalize(&ctx);
    // No separate buffer is returned, so the digest is valid only while the context exists and is
    // not reused.
    EXPECT_EQ(digest, static_cast<const void*>(ctx.s));
}

TEST(Sha3Params, RejectedSizesAndFlagsTouchNothing) {
    sha3_context ctx;
    // A known fill pattern makes a write by a refused init show up in the comparison.
    std::memset(&ctx, 0xAB, sizeof ctx);
    sha3_context before = ctx;
    for (unsigned bits : {0u, 128u, 224u, 255u, 1024u}) {
        EXPECT_EQ(sha3_Init(&ctx, bits), 1) << bits;
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << bits;
    }

    struct Case {
        unsigned bits;
        unsigned flags;
    };
    // One unsupported size, then two flag values with unknown bits. Unlike sha3_SetFlags, which
    // ignored the extra bit of 3, the one-call form refuses 7 even though it contains the Keccak
    // bit.
    for (const Case c : {Case{128, 0}, Case{256, 2}, Case{512, 7}}) {
        std::array<uint8_t, 64> out;
        out.fill(0x5A);
        EXPECT_EQ(sha3_HashBuffer(c.bits, c.flags, "abc", 3, out.data(), 64), 1);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
    }
}

TEST(Sha3Params, OutputLengthIsClampedToDigest) {
    const Bytes expected = FromHex(kKeccak256Empty);
    struct Case {
        unsigned outLen;
        size_t written;
    };
    // A short buffer gets a truncated digest, 20 of 32 bytes; a long one gets 32 and keeps its
    // other 32 bytes; a length of 0 writes nothing and still succeeds.
    for (const Case c : {Case{20, 20}, Case{64, 32}, Case{0, 0}}) {
        std::array<uint8_t, 64> out;
        out.fill(0x5A);
        ASSERT_EQ(sha3_HashBuffer(256, 1, "", 0, out.data(), c.outLen), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.written, expected.begin())) << c.outLen;
        EXPECT_TRUE(std::all_of(out.begin() + c.written, out.end(), [](uint8_t b) { return b == 0x5A; })) << c.outLen;
    }
}

TEST(EthHash, Hash256IsKeccak256) {
    std::array<uint8_t, 32> out{};
    EXPECT_EQ(tcrypto::eth_hash::hash_256(nullptr, 0, out.data()), 0u);
    EXPECT_EQ(ToHex(out.data(), 32), kKeccak256Empty);

    for (const auto& v : ReadRsp(kKeccakFixture)) {
        // The fixture holds other digest sizes too, which hash_256 cannot produce.
        if (v.bits != 256) continue;
        EXPECT_EQ(tcrypto::eth_hash::hash_256(v.msg.data(), static_cast<uint32_t>(v.msg.size()), out.data()), 0u);
        EXPECT_EQ(ToHex(out.data(), 32), v.md) << v.msg.size();
    }
}

TEST(EthHash, PersonalMessageHash) {
    // Keccak-256("\x19Ethereum Signed Message:\n32" || Keccak-256(data)),
    // computed with python3-pycryptodome.
    Bytes counting(200);
    // Bytes 0 to 199, longer than one 136-byte block, so the inner hash runs over more than one
    // block.
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    struct Case {
        Bytes data;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "618e860eefb172f655b56aad9bdc5685c037efba70b9c34a8e303b19778efd2c"},
        {{'a', 'b', 'c'}, "3fac6754a0cd58cba660370a3151a67fd111c6f803f3ef0edafaa9e27f9e184b"},
        {counting, "44367f7c5b22ab536f4fe3b51858092c380ab43e2387b01ab9b63f1bd0dccdd7"},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 32> out{};
        // The 32 in the prefix is the length of the inner hash, so the prefix is the same for
        // every data size. For the empty case data() may be null.
        EXPECT_EQ(tcrypto::eth_hash::msg_hash(c.data.data(), static_cast<uint32_t>(c.data.size()), out.data(), 32), 0u);
        EXPECT_EQ(ToHex(out.data(), 32), c.expected) << c.data.size();
    }
}
