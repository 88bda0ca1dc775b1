/*
 * Checks secp256k1 signing, verification and key creation against fixed vectors and expected
 * status codes. Table rows carry a secret key, its public key, a digest and a 65-byte signature,
 * which is r (32 bytes), s (32 bytes) and v (1 byte). Helpers convert the vectors to fixed 32-byte
 * values and wrap the library calls, and the tests then compare bytes or status values. Public
 * keys are 64 bytes, x then y, with no prefix byte. The last tests need no vectors: they cover
 * random keys and the shared context.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cdrc/testsupport/VectorFile.h"
#include "tcrypto/secp256k1.h"

namespace {

using cdrc::testsupport::ByteVector;
using cdrc::testsupport::FromHex;
using cdrc::testsupport::ToHex;
using tcrypto::secp256k1;

const std::string kVectors = std::string(CDRC_SOURCE_DIR) + "/tcrypto/toolkit/tests/data/";
const std::string kNistSigGen =
    "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/ECDSA/SECP256K1/SigGen.txt";

// Group order n, big-endian.
const ByteVector kOrder = FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

// n - s for a 32-byte big-endian s.
ByteVector Negate(const ByteVector& s) {
    // Schoolbook subtraction from the last byte up. With s ending in 42 the first step gives 0x41
    // - 0x42 = -1, so 255 is stored and 1 is borrowed from the next byte. s must not exceed n,
    // because a borrow left after the top byte is dropped.
    ByteVector out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = kOrder[i] - s[i] - borrow;
        borrow = d < 0;
        out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
}

bool IsHighS(const ByteVector& s) {
    // Compare s with n / 2 (= 7fffffff...5d576e7357a4501ddfe92f46681b20a0).
    const ByteVector half = FromHex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
    // Vectors compare lexicographically, which equals numeric order here because both sides are
    // big-endian and 32 bytes long. A value equal to half counts as low.
    return s > half;
}

// The NIST files drop leading zero digits of 32-byte values.
ByteVector Scalar32(std::string hex) {
    // A 62-digit value gains "00" in front, so FromHex sees 64 digits and returns 32 bytes. The
    // text may hold at most 64 digits, since the count is unsigned.
    hex.insert(0, 64 - hex.size(), '0');
    return FromHex(hex);
}

ByteVector Sha256(const ByteVector& msg) {
    ByteVector out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}

ByteVector PublicKey(const ByteVector& skey) {
    ByteVector pkey(64);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // After a failure the caller still gets 64 bytes, and its own comparison runs on them.
    EXPECT_EQ(secp256k1::generate_pkey_from_skey(skey.data(), 32, pkey.data(), 64), 0u);
    return pkey;
}

// Sizes are passed on exactly as the vectors have them, so a test can provoke length errors just
// by handing in a shorter or longer vector.
uint32_t Verify(const ByteVector& digest, const ByteVector& sig, const ByteVector& pkey) {
    return secp256k1::verify_signature(digest.data(), static_cast<uint32_t>(digest.size()), sig.data(),
                                       static_cast<uint32_t>(sig.size()), pkey.data(),
                                       static_cast<uint32_t>(pkey.size()));
}

// RFC 6979 signatures made by an independent implementation (see
// tests/data/make_vectors.py in the toolkit), low-S, v = recovery id + 27.
TEST(Secp256k1, SignsExactlyAsTheReferenceAndVerifies) {
    const auto rows = cdrc::testsupport::ReadTable(kVectors + "secp256k1_signatures.txt");
    // Fatal, so that rows.back() below is not reached with an empty table.
    ASSERT_EQ(rows.size(), 30u);
    // The last row's key serves as the wrong key. Rows that share it skip the wrong-key check
    // below, since their signatures do verify under it.
    ByteVector other_pkey = FromHex(rows.back()[1]);
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0] + " / " + row[2]);
        const ByteVector skey = FromHex(row[0]), digest = FromHex(row[2]);
        EXPECT_EQ(ToHex(PublicKey(skey)), row[1]);

        ByteVector sig(secp256k1::get_signature_size());
        ASSERT_EQ(sig.size(), 65u);
        ASSERT_EQ(secp256k1::sign_message(skey.data(), 32, digest.data(), 32, sig.data(), 65), 0u);
        // Deterministic nonces make the whole signature reproducible, so all 65 bytes can be
        // compared, v included.
        EXPECT_EQ(ToHex(sig), row[3]);
        EXPECT_GE(sig[64], 27);
        EXPECT_LE(sig[64], 30);

        EXPECT_EQ(Verify(digest, sig, FromHex(row[1])), 0u);
        if (ToHex(other_pkey) != row[1]) {
            EXPECT_EQ(Verify(digest, sig, other_pkey), tcrypto::status_signature_invalid);
        }
        // One changed bit in the digest must be enough to invalidate the signature under the right
        // key.
        ByteVector flipped = digest;
        flipped[5] ^= 0x10;
        EXPECT_EQ(Verify(flipped, sig, FromHex(row[1])), tcrypto::status_signature_invalid);
    }
}

// NIST-format secp256k1 vectors (random nonces, s not normalised): the public
// key matches, the low-S form verifies and a high-S original is refused.
TEST(Secp256k1, NistVectorsPublicKeysAndLowSVerification) {
    const auto blocks = cdrc::testsupport::ReadRsp(kNistSigGen);
    int checked = 0, high = 0;
    for (const auto& b : blocks) {
        // Other curves and hashes in the file are skipped, and so are blocks without a message.
        if (b.section != "[K-256,SHA-256]" || !b.has("Msg")) continue;
        const ByteVector skey = Scalar32(b.get("d"));
        ByteVector pkey = Scalar32(b.get("Qx"));
        const ByteVector qy = Scalar32(b.get("Qy"));
        pkey.insert(pkey.end(), qy.begin(), qy.end());
        ASSERT_EQ(pkey.size(), 64u);
        EXPECT_EQ(ToHex(PublicKey(skey)), ToHex(pkey));

        const ByteVector digest = Sha256(FromHex(b.get("Msg")));
        const ByteVector r = Scalar32(b.get("R")), s = Scalar32(b.get("S"));
        ByteVector low = r, orig = r;
        // If (r, s) is valid for a digest and key, so is (r, n - s). Negating a high s therefore
        // gives a form that must verify without signing again.
        const ByteVector low_s = IsHighS(s) ? Negate(s) : s;
        low.insert(low.end(), low_s.begin(), low_s.end());
        orig.insert(orig.end(), s.begin(), s.end());
        low.push_back(27);
        orig.push_back(27);
        // The recovery id only has to be well-formed; any of 27..30 verifies.
        EXPECT_EQ(Verify(digest, low, pkey), 0u);
        low[64] = 30;
        EXPECT_EQ(Verify(digest, low, pkey), 0u);
        if (IsHighS(s)) {
            ++high;
            // The original satisfies the curve equation, so this refusal comes from the low-S rule
            // alone.
            EXPECT_EQ(Verify(digest, orig, pkey), tcrypto::status_signature_invalid);
        }
        ++checked;
    }
    // These floors keep the test from passing with an empty loop, or with too few high-S cases to
    // exercise the refusal.
    EXPECT_GT(checked, 100);
    EXPECT_GT(high, 10);
}

TEST(Secp256k1, StatusValuesForBadInput) {
    const auto row = cdrc::testsupport::ReadTable(kVectors + "secp256k1_signatures.txt").at(3);
    const ByteVector skey = FromHex(row[0]), pkey = FromHex(row[1]), digest = FromHex(row[2]), sig = FromHex(row[3]);
    ByteVector out(65), key_out(64);
    // Holds 33 bytes so that both wrong lengths, 31 and 33, stay within the buffer.
    const ByteVector long_digest(33, 1);

    // Signing: digest length is checked before the key length.
    EXPECT_EQ(secp256k1::sign_message(skey.data(), 32, long_digest.data(), 31, out.data(), 65), 0x100ABu);
    EXPECT_EQ(secp256k1::sign_message(skey.data(), 32, long_digest.data(), 33, out.data(), 65), 0x100ABu);
    EXPECT_EQ(secp256k1::sign_message(skey.data(), 31, digest.data(), 32, out.data(), 65), 0x100A0u);
    EXPECT_EQ(secp256k1::sign_message(skey.data(), 31, long_digest.data(), 31, out.data(), 65), 0x100ABu);

    // Verification.
    EXPECT_EQ(secp256k1::verify_signature(long_digest.data(), 31, sig.data(), 65, pkey.data(), 64), 0x100ACu);
    EXPECT_EQ(secp256k1::verify_signature(long_digest.data(), 33, sig.data(), 65, pkey.data(), 64), 0x100ACu);
    ByteVector sec1 = {0x04};
    sec1.insert(sec1.end(), pkey.begin(), pkey.end());
    EXPECT_EQ(Verify(digest, sig, sec1), 0x100ADu);
    ByteVector compressed(sec1.begin(), sec1.begin() + 33);
    // SEC1 compressed form: prefix 02 for an even y and 03 for an odd one, read from the last byte
    // of y. It is a well-formed encoding of the right key, yet only the bare 64-byte form is
    // accepted.
    compressed[0] = 0x02 | (pkey[63] & 1);
    EXPECT_EQ(Verify(digest, sig, compressed), 0x100ADu);
    EXPECT_EQ(Verify(digest, ByteVector(sig.begin(), sig.end() - 1), pkey), 0x100A4u);
    // The values just outside 27..30, and the two ends of the byte range.
    for (uint8_t v : {0, 26, 31, 255}) {
        ByteVector bad_v = sig;
        bad_v[64] = v;
        EXPECT_EQ(Verify(digest, bad_v, pkey), 0x100A4u) << int(v);
    }
    // s = n does not parse as a scalar.
    ByteVector s_is_n = sig;
    std::copy(kOrder.begin(), kOrder.end(), s_is_n.begin() + 32);
    EXPECT_EQ(Verify(digest, s_is_n, pkey), 0x100A4u);
    // The high-S twin of a valid signature.
    ByteVector twin = sig;
    const ByteVector neg = Negate(ByteVector(sig.begin() + 32, sig.begin() + 64));
    std::copy(neg.begin(), neg.end(), twin.begin() + 32);
    // Negating s flips the parity bit of the recovery id, so 27 pairs with 28 and 29 with 30. The
    // twin is thus consistent in v too, and its high s is what gets it refused.
    twin[64] = static_cast<uint8_t>(((sig[64] - 27) ^ 1) + 27);
    EXPECT_EQ(Verify(digest, twin, pkey), 0x100A8u);
    // A point off the curve.
    ByteVector off = pkey;
    // For a given x only y and p - y lie on the curve, so changing the lowest bit of y leaves it.
    // The length is still right, hence a different status than for a key of the wrong size.
    off[63] ^= 1;
    EXPECT_EQ(Verify(digest, sig, off), 0x100A8u);

    // Public-key creation.
    const ByteVector zero(32, 0);
    EXPECT_EQ(secp256k1::generate_pkey_from_skey(zero.data(), 32, key_out.data(), 64), 0x100A3u);
    // Valid secret keys run from 1 to n - 1, so zero and n are the nearest values outside the
    // range.
    EXPECT_EQ(secp256k1::generate_pkey_from_skey(kOrder.data(), 32, key_out.data(), 64), 0x100A3u);
    EXPECT_EQ(secp256k1::generate_pkey_from_skey(skey.data(), 31, key_out.data(), 64), 0x100A0u);
    EXPECT_EQ(secp256k1::generate_pkey_from_skey(nullptr, 32, key_out.data(), 64), 0x100A2u);
    // Signing reports an out-of-range key with a different status than public-key creation does.
    EXPECT_EQ(secp256k1::sign_message(zero.data(), 32, digest.data(), 32, out.data(), 65), 0x100A4u);
}

TEST(Secp256k1, GeneratedKeysAreValidAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        ByteVector skey(32), pkey(64);
        ASSERT_EQ(secp256k1::gen_private_key(32, skey.data()), 0u);
        EXPECT_EQ(secp256k1::generate_pkey_from_skey(skey.data(), 32, pkey.data(), 64), 0u);
        seen.insert(ToHex(skey));
    }
    // The set drops duplicates, so a size of 8 means that no key was repeated.
    EXPECT_EQ(seen.size(), 8u);
    ByteVector small(31);
    EXPECT_EQ(secp256k1::gen_private_key(31, small.data()), 0x100A0u);
}

// First use from many threads at once ends with one shared context.
TEST(Secp256k1, ContextIsCreatedOnce) {
    // Each thread writes only its own slot and the vector is never resized, so no lock is needed.
    // The slots are read after every join.
    std::vector<secp256k1_context*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&got, i] { got[i] = tcrypto::init_secp256k1_context(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (auto* c : got) EXPECT_EQ(c, got[0]);
    // The threads keep raw pointers, which do not count as owners, so the global holds the single
    // reference.
    EXPECT_EQ(tcrypto::context.use_count(), 1);
}

}  // namespace
