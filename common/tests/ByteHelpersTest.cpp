/*
 * Tests the byte helpers: hashing, hex and blob conversion, the clock, and the pay type mapping.
 * Hashes are compared with fixed digests as hex text, made by HashHex. One test looks at the
 * loaded library itself through the dynamic loader, to see which symbols it exports.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include <dlfcn.h>

#include <array>
#include <string>
#include <vector>

#include "cdrc/ByteHelpers.h"
#include "cdrc/PayType.h"

namespace {

// A nonzero return from Hash256 is recorded as a failure, but the digest buffer is still returned
// as 64 hex digits, so the comparison in the caller runs as well.
std::string HashHex(const std::string& input) {
    std::array<uint8_t, 32> out{};
    EXPECT_EQ(
        cdrc::Hash256(reinterpret_cast<const uint8_t*>(input.data()), static_cast<uint32_t>(input.size()), out.data()),
        0);
    return cdrc::ToHex(std::string(out.begin(), out.end()));
}

}  // namespace

// Keccak-256 pads its input differently from the standardised SHA3-256, so the two give different
// digests even for empty input; these rows tell them apart.
TEST(ByteHelpersTest, Hash256IsKeccak256) {
    // Reference digests from python3-pycryptodome (Cryptodome.Hash.keccak).
    std::string longInput;
    // A 1000-byte input makes the sponge absorb several blocks: Keccak-256 takes 136 bytes at a
    // time, so this is seven full blocks and 48 bytes more. The bytes run 3, 10, 17 and wrap past
    // 255, so they include values above 0x7f.
    for (int i = 0; i < 1000; ++i) longInput.push_back(static_cast<char>((i * 7 + 3) & 0xff));
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {"The quick brown fox jumps over the lazy dog",
         "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
        {longInput, "80cdc8dd52cbb3dbaea8f383209893fa2bb52efbd5aedbb4b26dcfe307fcdc9b"},
    };
    for (const auto& c : cases) EXPECT_EQ(HashHex(c.input), c.digest) << c.input.size();
}

// The Keccak sponge under Hash256 belongs to the cryptography library, which
// exports it; the common library keeps its copy to itself, so that a process
// loading both has one definition of each sponge function to bind.
TEST(ByteHelpersTest, KeccakSpongeIsNotExported) {
    Dl_info info{};
    // Finds the file that Hash256 was loaded from, so the test needs no library path of its own.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&cdrc::Hash256), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so the copy examined is
    // the one in use. The handle still counts as a reference, which dlclose gives back.
    void* common = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(common, nullptr) << info.dli_fname;
    // The library's own exported function is found this way.
    EXPECT_NE(dlsym(common, "_ZN4cdrc7Hash256EPKhjPh"), nullptr);
    for (const char* name : {"sha3_Init", "sha3_Init256", "sha3_Init384", "sha3_Init512", "sha3_SetFlags",
                             "sha3_Update", "sha3_Finalize", "sha3_HashBuffer"})
        EXPECT_EQ(dlsym(common, name), nullptr) << name << " is exported by " << info.dli_fname;
    dlclose(common);
}

TEST(ByteHelpersTest, HexAndBlobConversions) {
    // The explicit length matters: built from the bare literal, the string would end at its
    // leading zero byte and be empty.
    EXPECT_EQ(cdrc::ToHex(std::string("\x00\xff", 2)), "00ff");
    EXPECT_EQ(cdrc::ToHex("\n"), "0a");
    EXPECT_EQ(cdrc::ToHex(""), "");

    const std::string withZeros("a\0b\0", 4);
    const std::vector<uint8_t> blob = cdrc::ToBlob(withZeros);
    EXPECT_EQ(blob, (std::vector<uint8_t>{'a', 0, 'b', 0}));
    EXPECT_EQ(cdrc::ToString(blob), withZeros);
    EXPECT_TRUE(cdrc::ToBlob("").empty());
}

// Reading the clock before and after brackets the result, so a second that ticks over during the
// test does no harm.
TEST(ByteHelpersTest, CurrentTimestampIsWallClockSeconds) {
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const uint64_t now = cdrc::CurrentTimestamp();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_GE(now, static_cast<uint64_t>(before));
    EXPECT_LE(now, static_cast<uint64_t>(after));
}

TEST(ByteHelpersTest, PayTypeMapping) {
    struct PayTypeCase {
        int payType;
        bool supported;
        uint32_t payer;
    };
    // The last row is the smallest int, written as a subtraction because 2147483648 does not fit
    // an int before the minus sign applies.
    for (const auto& c :
         {PayTypeCase{0, true, 2}, PayTypeCase{1, true, 0}, PayTypeCase{2, true, 1}, PayTypeCase{3, false, 0},
          PayTypeCase{-1, false, 0}, PayTypeCase{-2147483647 - 1, false, 0}}) {
        EXPECT_EQ(cdrc::IsSupportedPayType(c.payType), c.supported) << c.payType;
        EXPECT_EQ(cdrc::PayerFromPayType(c.payType), c.payer) << c.payType;
        // Only supported types survive the round trip: pay type 3 gives payer 0, which maps back
        // to 1.
        if (c.supported) {
            EXPECT_EQ(cdrc::PayTypeFromPayer(c.payer), c.payType) << c.payType;
        }
    }
    for (uint32_t payer : {3u, 7u, 4294967295u}) EXPECT_EQ(cdrc::PayTypeFromPayer(payer), 0) << payer;
}
