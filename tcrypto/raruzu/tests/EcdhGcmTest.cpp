/*
 * Tests the AES, SHA-256 and ECDH building blocks against published or precomputed vectors, then
 * the prefix-bound GCM class built on them. The low-level wrappers come first, because later tests
 * use them as the independent side of a comparison. Exact status numbers and the order of argument
 * checks are asserted too, so changing either in the library breaks tests here. The vectors are
 * read from disk at run time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "cdrc/testsupport/VectorFile.h"
#include "tcrypto/openssl_aes128.h"
#include "tcrypto/rijndael128GCM.h"
#include "tcrypto/secp256k1.h"
#include "tcrypto/secp256k1_ecdh_key.h"

namespace {

using cdrc::testsupport::ByteVector;
using cdrc::testsupport::FromHex;
using cdrc::testsupport::ToHex;
namespace aes = tcrypto::openssl::aes128;
using tcrypto::rijndael128GCM;

// One set of vectors comes from the source tree through CDRC_SOURCE_DIR, the other from the
// system's installed Python cryptography_vectors package; tests that read them need those files
// present.
const std::string kVectors = std::string(CDRC_SOURCE_DIR) + "/tcrypto/toolkit/tests/data/";
const std::string kNist = "/usr/lib/python3/dist-packages/cryptography_vectors/";

TEST(OpensslAes128, CmacMatchesNistVectors) {
    const auto blocks = cdrc::testsupport::ReadRsp(kNist + "CMAC/nist-800-38b-aes128.txt");
    // Guards against a file that parses to nothing, which would let the loop below pass without
    // checking a single vector.
    ASSERT_GE(blocks.size(), 4u);
    for (const auto& b : blocks) {
        const ByteVector key = FromHex(b.get("KEY")), msg = FromHex(b.get("MESSAGE"));
        uint8_t out[16];
        // An empty message still needs a valid pointer.
        const uint8_t* msg_ptr = msg.empty() ? key.data() : msg.data();
        ASSERT_EQ(aes::rijndael128_cmac_msg(key.data(), msg_ptr, static_cast<uint32_t>(msg.size()), out), 0u);
        EXPECT_EQ(ToHex(out, 16), b.get("OUTPUT")) << b.get("COUNT");
    }
    uint8_t out[16];
    const uint8_t key[16] = {};
    // A null key, message or output is expected to give status 1, not a crash. The message length
    // is 1 here, so the null message cannot pass as an empty one.
    EXPECT_EQ(aes::rijndael128_cmac_msg(nullptr, key, 1, out), 1u);
    EXPECT_EQ(aes::rijndael128_cmac_msg(key, nullptr, 1, out), 1u);
    EXPECT_EQ(aes::rijndael128_cmac_msg(key, key, 1, nullptr), 1u);
}

// The NIST sets hold every IV and tag length; the construction only ever uses
// 96-bit IVs and 128-bit tags.
bool UsableGcmVector(const cdrc::testsupport::RspBlock& b) {
    // Sizes are in hex digits: 32 for a 16-byte key or tag, 24 for a 12-byte IV. Key is tested
    // first, so get is not reached for a block without one.
    return b.has("Key") && b.get("Key").size() == 32 && b.get("IV").size() == 24 && b.get("Tag").size() == 32;
}

TEST(OpensslAes128, GcmEncryptMatchesNistVectors) {
    int checked = 0;
    for (const auto& b : cdrc::testsupport::ReadRsp(kNist + "ciphers/AES/GCM/gcmEncryptExtIV128.rsp")) {
        if (!UsableGcmVector(b)) continue;
        const ByteVector key = FromHex(b.get("Key")), iv = FromHex(b.get("IV")), pt = FromHex(b.get("PT")),
                         aad = FromHex(b.get("AAD"));
        // The spare byte keeps ct.data() pointing at real storage when the plaintext is empty; it
        // is cut off again before the comparison.
        ByteVector ct(pt.size() + 1), tag(16);
        ASSERT_EQ(aes::rijndael128GCM_encrypt(key.data(), pt.data(), static_cast<uint32_t>(pt.size()), ct.data(),
                                              iv.data(), 12, aad.data(), static_cast<uint32_t>(aad.size()), tag.data()),
                  0u);
        ct.resize(pt.size());
        EXPECT_EQ(ToHex(ct), b.get("CT"));
        EXPECT_EQ(ToHex(tag), b.get("Tag"));
        ++checked;
    }
    // Vectors are skipped silently by the filter, so this proves that a fair number were really
    // run.
    EXPECT_GT(checked, 100);
}

TEST(OpensslAes128, GcmDecryptMatchesNistVectorsAndRejectsForgeries) {
    int ok = 0, fail = 0;
    for (const auto& b : cdrc::testsupport::ReadRsp(kNist + "ciphers/AES/GCM/gcmDecrypt128.rsp")) {
        if (!UsableGcmVector(b)) continue;
        const ByteVector key = FromHex(b.get("Key")), iv = FromHex(b.get("IV")), ct = FromHex(b.get("CT")),
                         aad = FromHex(b.get("AAD")), tag = FromHex(b.get("Tag"));
        ByteVector pt(ct.size() + 1);
        const uint32_t st =
            aes::rijndael128GCM_decrypt(key.data(), ct.data(), static_cast<uint32_t>(ct.size()), pt.data(), iv.data(),
                                        12, aad.data(), static_cast<uint32_t>(aad.size()), tag.data());
        // Blocks marked FAIL carry a tag that must not verify. Status 1 is expected, and the
        // output buffer is not looked at.
        if (b.has("FAIL")) {
            EXPECT_EQ(st, 1u);
            ++fail;
        } else {
            ASSERT_EQ(st, 0u);
            pt.resize(ct.size());
            EXPECT_EQ(ToHex(pt), b.get("PT"));
            ++ok;
        }
    }
    // Separate minimums, so that neither the accepting nor the rejecting path can go untested.
    EXPECT_GT(ok, 50);
    EXPECT_GT(fail, 20);
}

TEST(OpensslAes128, Sha256OfFipsExample) {
    uint8_t out[32];
    ASSERT_EQ(aes::sha256_msg(reinterpret_cast<const uint8_t*>("abc"), 3, out), 0u);
    EXPECT_EQ(ToHex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Shared AES keys computed independently (ECDH, SHA-256 of the compressed
// point, two-step CMAC derivation with the label).
TEST(Ecdh, SharedKeysMatchReferenceAndAreSymmetric) {
    // Columns are the private key, the peer's public key and the expected AES key, all in hex.
    const auto rows = cdrc::testsupport::ReadTable(kVectors + "ecdh_keys.txt");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        const ByteVector a = FromHex(row[0]), peer = FromHex(row[1]);
        uint8_t key[16];
        ASSERT_EQ(tcrypto::secp256k1_ecdh_key::ecdh_shared_key(a.data(), 32, peer.data(), 64, key, 16), 0u);
        EXPECT_EQ(ToHex(key, 16), row[2]);
    }
    // Symmetry with two fresh key pairs: a with b's public key must give the same 16 bytes as b
    // with a's.
    ByteVector a(32), b(32), pa(64), pb(64);
    ASSERT_EQ(tcrypto::secp256k1::gen_private_key(32, a.data()), 0u);
    ASSERT_EQ(tcrypto::secp256k1::gen_private_key(32, b.data()), 0u);
    ASSERT_EQ(tcrypto::secp256k1::generate_pkey_from_skey(a.data(), 32, pa.data(), 64), 0u);
    ASSERT_EQ(tcrypto::secp256k1::generate_pkey_from_skey(b.data(), 32, pb.data(), 64), 0u);
    uint8_t ab[16], ba[16];
    ASSERT_EQ(tcrypto::secp256k1_ecdh_key::ecdh_shared_key(a.data(), 32, pb.data(), 64, ab, 16), 0u);
    ASSERT_EQ(tcrypto::secp256k1_ecdh_key::ecdh_shared_key(b.data(), 32, pa.data(), 64, ba, 16), 0u);
    EXPECT_EQ(0, std::memcmp(ab, ba, 16));
}

TEST(Ecdh, StatusValuesInCheckOrder) {
    const auto row = cdrc::testsupport::ReadTable(kVectors + "ecdh_keys.txt").at(0);
    const ByteVector skey = FromHex(row[0]), pkey = FromHex(row[1]);
    uint8_t out[17];
    using tcrypto::secp256k1_ecdh_key;
    // All three lengths are wrong here, and the output length is reported first. Correcting it to
    // 16 exposes the 31-byte private key, and correcting that exposes the public key length.
    EXPECT_EQ(secp256k1_ecdh_key::ecdh_shared_key(skey.data(), 31, pkey.data(), 63, out, 17), 0x100AAu);
    EXPECT_EQ(secp256k1_ecdh_key::ecdh_shared_key(skey.data(), 31, pkey.data(), 63, out, 16), 0x100A0u);
    EXPECT_EQ(secp256k1_ecdh_key::ecdh_shared_key(skey.data(), 32, pkey.data(), 65, out, 16), 0x100ADu);
    ByteVector off = pkey;
    // One flipped bit in X takes the point off the curve. The length is still right, so the
    // failure comes from parsing the key.
    off[10] ^= 1;
    EXPECT_EQ(secp256k1_ecdh_key::ecdh_shared_key(skey.data(), 32, off.data(), 64, out, 16), 0x100A1u);
    // A zero private key has a valid length and is refused only by the multiplication, with the
    // same status as a bad point.
    const ByteVector zero(32, 0);
    EXPECT_EQ(secp256k1_ecdh_key::ecdh_shared_key(zero.data(), 32, pkey.data(), 64, out, 16), 0x100A1u);
}

// The hash callback hashes 0x02|parity(y) followed by x.
TEST(Ecdh, HashCallbackHashesTheCompressedPoint) {
    ByteVector x(32), y(32);
    // y runs from 200 to 231, which still fits in a byte. Its last byte is replaced in the loop
    // below, as that is the one the callback reads.
    for (int i = 0; i < 32; ++i) x[i] = static_cast<uint8_t>(i), y[i] = static_cast<uint8_t>(200 + i);
    // One even and one odd ending, so both prefixes are covered: 0x10 gives 0x02 and 0x11 gives
    // 0x03.
    for (uint8_t last : {0x10, 0x11}) {
        y[31] = last;
        uint8_t got[32], want[32];
        ASSERT_EQ(tcrypto::ecdh_hash_function_sha256(got, x.data(), y.data(), nullptr), 1);
        ByteVector compressed = {static_cast<uint8_t>(0x02 | (last & 1))};
        compressed.insert(compressed.end(), x.begin(), x.end());
        ASSERT_EQ(aes::sha256_msg(compressed.data(), compressed.size(), want), 0u);
        EXPECT_EQ(ToHex(got, 32), ToHex(want, 32));
    }
}

// The additional-data block, built here by hand from its layout.
ByteVector ExpectedAad(uint32_t prefix) {
    // Starts as 64 zero bytes, so bytes 21 to 23 and those from 28 on stay zero. Prefix 0x01020304
    // is stored as 04 03 02 01.
    ByteVector aad(64, 0);
    std::memcpy(aad.data(), tcrypto::kEccLabel, 21);
    for (int i = 0; i < 4; ++i) aad[24 + i] = static_cast<uint8_t>(prefix >> (8 * i));
    return aad;
}

TEST(Rijndael128Gcm, PrefixIsBoundIntoTheAdditionalData) {
    const ByteVector key = FromHex("000102030405060708090a0b0c0d0e0f");
    const ByteVector msg = {'s', 'e', 'a', 'l', 'e', 'd'};
    // 0x01020304 has four different bytes, so a wrong byte order would show; 0 and 0xffffffff
    // cover the extremes.
    for (uint32_t prefix : {0u, 2u, 0x01020304u, 0xffffffffu}) {
        ByteVector out(msg.size() + 12), tag(16);
        ASSERT_EQ(
            rijndael128GCM::encrypt_with_prefix(key.data(), 16, msg.data(), 6, prefix, out.data(), 18, tag.data()), 0u);
        // Decrypt with the plain GCM wrapper and the hand-built block.
        const ByteVector aad = ExpectedAad(prefix);
        // One byte larger than the message; only the first 6 are compared.
        ByteVector plain(7);
        ASSERT_EQ(aes::rijndael128GCM_decrypt(key.data(), out.data(), 6, plain.data(), out.data() + 6, 12, aad.data(),
                                              64, tag.data()),
                  0u)
            << prefix;
        EXPECT_EQ(ByteVector(plain.begin(), plain.begin() + 6), msg);

        ByteVector back(6);
        EXPECT_EQ(
            rijndael128GCM::decrypt_with_prefix(key.data(), 16, out.data(), 18, prefix, back.data(), 6, tag.data()),
            0u);
        EXPECT_EQ(back, msg);
        // Flipping the lowest prefix bit changes one byte of additional data, and the tag check
        // must then fail with status 1.
        EXPECT_EQ(
            rijndael128GCM::decrypt_with_prefix(key.data(), 16, out.data(), 18, prefix ^ 1, back.data(), 6, tag.data()),
            1u);
    }
}

TEST(Rijndael128Gcm, SizesAndStatusValues) {
    EXPECT_EQ(rijndael128GCM::get_cipher_size(0), 12u);
    EXPECT_EQ(rijndael128GCM::get_cipher_size(100), 112u);
    EXPECT_EQ(rijndael128GCM::get_data_size(12), 0u);
    EXPECT_EQ(rijndael128GCM::get_data_size(112), 100u);
    // 11 is the largest size too small to hold an IV; 12, checked above, is valid and means empty
    // data.
    for (uint32_t c : {0u, 1u, 11u}) {
        try {
            rijndael128GCM::get_data_size(c);
            // Reached only if the call returned instead of throwing.
            ADD_FAILURE() << c;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid cipher size");
        }
    }
    const ByteVector key(16, 7), msg(10, 1);
    ByteVector out(22), tag(16);
    // Lengths that fit are 16 for the key and 10 + 12 = 22 for the output; each failing call gets
    // exactly one of them wrong.
    EXPECT_EQ(rijndael128GCM::encrypt_with_prefix(key.data(), 15, msg.data(), 10, 2, out.data(), 22, tag.data()),
              0x100AAu);
    EXPECT_EQ(rijndael128GCM::encrypt_with_prefix(key.data(), 16, msg.data(), 10, 2, out.data(), 21, tag.data()),
              0x100C3u);
    // This call succeeds and fills out and tag, which the decryption checks below depend on.
    EXPECT_EQ(rijndael128GCM::encrypt_with_prefix(key.data(), 16, msg.data(), 10, 2, out.data(), 22, tag.data()), 0u);
    ByteVector back(10);
    EXPECT_EQ(rijndael128GCM::decrypt_with_prefix(key.data(), 17, out.data(), 22, 2, back.data(), 10, tag.data()),
              0x100AAu);
    EXPECT_EQ(rijndael128GCM::decrypt_with_prefix(key.data(), 16, out.data(), 21, 2, back.data(), 10, tag.data()),
              0x100C2u);
    // A changed byte in the ciphertext, the IV or the tag fails the tag check.
    for (size_t pos : {0u, 9u, 10u, 21u}) {
        // Works on a fresh copy, so exactly one byte differs each time. Positions 0 and 9 are the
        // ends of the ciphertext, 10 and 21 the ends of the IV.
        ByteVector bad = out;
        bad[pos] ^= 0x80;
        EXPECT_EQ(rijndael128GCM::decrypt_with_prefix(key.data(), 16, bad.data(), 22, 2, back.data(), 10, tag.data()),
                  1u)
            << pos;
    }
    ByteVector bad_tag = tag;
    bad_tag[15] ^= 1;
    EXPECT_EQ(rijndael128GCM::decrypt_with_prefix(key.data(), 16, out.data(), 22, 2, back.data(), 10, bad_tag.data()),
              1u);
}

// Seals the same message twice under the same key and prefix, so any difference between the
// results must come from the IV. The second call overwrites the first tag, which is not compared.
TEST(Rijndael128Gcm, FreshIvEachTime) {
    const ByteVector key(16, 3), msg(32, 9);
    ByteVector a(44), b(44), tag(16);
    ASSERT_EQ(rijndael128GCM::encrypt_with_prefix(key.data(), 16, msg.data(), 32, 2, a.data(), 44, tag.data()), 0u);
    ASSERT_EQ(rijndael128GCM::encrypt_with_prefix(key.data(), 16, msg.data(), 32, 2, b.data(), 44, tag.data()), 0u);
    // The last 12 of the 44 bytes are the IV. Two random 96-bit values coincide with probability
    // 2^-96, so a failure here points to a fixed or repeated IV.
    EXPECT_NE(ByteVector(a.begin() + 32, a.end()), ByteVector(b.begin() + 32, b.end()));
    EXPECT_NE(ByteVector(a.begin(), a.begin() + 32), ByteVector(b.begin(), b.begin() + 32));
}

}  // namespace
