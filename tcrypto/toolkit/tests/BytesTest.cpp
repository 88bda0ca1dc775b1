/*
 * Checks the byte containers' copy, move and concatenation behaviour, then the hex conversions in
 * both directions. The conversion cases run through one table, where each hex input is decoded and
 * encoded again for comparison or is expected to throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "tcrypto/bytes.h"

namespace {

using tcrypto::internal::hex_bytes;
using tcrypto::internal::raw_bytes;

std::string Text(const hex_bytes& h) { return std::string(h.begin(), h.end()); }
hex_bytes Hex(const std::string& s) { return hex_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Bytes, MoveLeavesSourceEmptyAndConcatenationKeepsOrder) {
    const uint8_t ab[] = {1, 2}, c[] = {3};
    raw_bytes a(ab, 2), b(c, 1);
    const raw_bytes joined = a + b;
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0], 1);
    EXPECT_EQ(joined[2], 3);
    EXPECT_EQ((raw_bytes() + raw_bytes()).size(), 0u);

    raw_bytes moved(std::move(a));
    // Reading a moved-from object is deliberate: empty with a null pointer is the state these
    // containers promise.
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    b = std::move(moved);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(moved.size(), 0u);
    const raw_bytes copy = b;
    EXPECT_TRUE(copy == b);
    // Equal content at different addresses shows that a copy owns its own buffer.
    EXPECT_NE(copy.data(), b.data());
}

TEST(Bytes, HexConversions) {
    const uint8_t raw[] = {0x0a, 0xff, 0x00, 0x7e};
    EXPECT_EQ(Text(tcrypto::internal::to_hex(raw_bytes(raw, 4))), "0aff007e");

    struct Case {
        const char* hex;
        std::string want;  // hex of the decoded bytes, or "throws"
    } cases[] = {
        {"0aFF", "0aff"}, {"ABcd", "abcd"}, {"", ""},           {"abc", "ab"},  // a final unpaired digit is ignored
        {"zz", "throws"}, {"0x", "throws"}, {"12 4", "throws"},
    };
    for (const auto& c : cases) {
        if (c.want == "throws") {
            EXPECT_THROW(tcrypto::internal::to_raw(Hex(c.hex)), std::invalid_argument) << c.hex;
        } else {
            // Encoding again gives lower case, so "0aFF" decodes to 0a ff and comes back as
            // "0aff".
            EXPECT_EQ(Text(tcrypto::internal::to_hex(tcrypto::internal::to_raw(Hex(c.hex)))), c.want) << c.hex;
        }
    }
}

}  // namespace
