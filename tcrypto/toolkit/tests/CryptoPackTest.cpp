/*
 * Checks the default crypto provider and the toolkit functions that sit on top of it. The fixture
 * tests compare results with reference tables, with round trips under new keys, or with the exact
 * text of the exception thrown. The final test swaps in a mock provider, so it sees only which
 * arguments the toolkit hands on and what it does with the answers. Through all the real-provider
 * tests, private keys are 32 bytes, public keys 64, and a ciphertext is 92 bytes longer than its
 * plaintext.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "cdrc/testsupport/VectorFile.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/toolkit.h"

namespace {

using cdrc::testsupport::ByteVector;
using cdrc::testsupport::FromHex;
using cdrc::testsupport::ToHex;
using bytes = tcrypto::crypto_pack_interface::bytes;

const std::string kVectors = std::string(CDRC_SOURCE_DIR) + "/tcrypto/toolkit/tests/data/";

bytes B(const ByteVector& v) { return bytes(v.data(), v.size()); }
bytes B(const std::string& s) { return bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string Hex(const bytes& b) { return ToHex(b.data(), b.size()); }

// Runs f and returns the text of the std::runtime_error it throws ("" if none).
template <class F>
std::string ErrorOf(F&& f) {
    // Other exception types are not caught and fail the test, so a match proves both the type and
    // the text.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A new provider is built for each test, so no test depends on another's calls.
class CryptoPack : public ::testing::Test {
protected:
    std::shared_ptr<tcrypto::default_crypto_pack> owner = std::make_shared<tcrypto::default_crypto_pack>();
    // Borrowed from owner, which must stay declared first because members are initialised in
    // declaration order.
    tcrypto::crypto_pack_interface* p = owner.get();
};

// Ciphertexts made by an independent implementation decrypt; the one made
// with prefix 3 is refused under the toolkit's prefix 2.
TEST_F(CryptoPack, DecryptsReferenceCiphertexts) {
    const auto rows = cdrc::testsupport::ReadTable(kVectors + "ecc_ciphertexts.txt");
    // Fixes the row count, so a shortened or empty table cannot pass by running the loop fewer
    // times.
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) {
        const bytes skey = B(FromHex(row[0]));
        const uint32_t prefix = static_cast<uint32_t>(std::stoul(row[1]));
        const bytes cipher = B(FromHex(row[3]));
        // A "-" in the plaintext column stands for an empty plaintext, which Hex gives as "".
        EXPECT_EQ(Hex(p->ecc_decrypt(cipher, skey, prefix)), row[2] == "-" ? "" : row[2]);
        if (prefix != 2) {
            EXPECT_EQ(ErrorOf([&] { tcrypto::ecc_decrypt(p, cipher, skey); }), "quorin lib ecc_decrypt fail");
        } else {
            EXPECT_EQ(Hex(tcrypto::ecc_decrypt(p, cipher, skey)), row[2] == "-" ? "" : row[2]);
        }
    }
}

TEST_F(CryptoPack, RoundTripAcrossChunkSizes) {
    bytes skey, pkey;
    ASSERT_EQ(tcrypto::generate_ecc_private_key_and_public_key(p, skey, pkey), 0u);
    // Empty, one byte, and one byte either side of 65536, where a length or chunk boundary mistake
    // would show.
    for (size_t n : {0u, 1u, 65535u, 65536u, 65537u}) {
        bytes msg(n);
        // Steps of 7 modulo 256 visit all byte values before repeating: 1, 8, 15 and so on.
        for (size_t i = 0; i < n; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
        const bytes cipher = tcrypto::ecc_encrypt(p, msg, pkey);
        // The 92 added bytes are a 12-byte IV, a 64-byte ephemeral key and a 16-byte tag.
        ASSERT_EQ(cipher.size(), n + 92);
        EXPECT_TRUE(tcrypto::ecc_decrypt(p, cipher, skey) == msg) << n;
    }
}

// One flipped bit in any field is refused: ciphertext, IV, ephemeral key, tag.
TEST_F(CryptoPack, TamperedCiphertextIsRefused) {
    bytes skey, pkey;
    ASSERT_EQ(tcrypto::generate_ecc_private_key_and_public_key(p, skey, pkey), 0u);
    const bytes msg = B(std::string("forty bytes of plaintext for tampering."));
    const size_t n = msg.size();
    const bytes cipher = tcrypto::ecc_encrypt(p, msg, pkey);
    struct Field {
        const char* name;
        size_t begin, end;
    };
    // The ranges are half-open and follow the ciphertext's layout from start to end, so together
    // they cover all n + 92 bytes.
    for (const Field& f : {Field{"ciphertext", 0, n}, Field{"iv", n, n + 12}, Field{"ephemeral key", n + 12, n + 76},
                           Field{"tag", n + 76, n + 92}}) {
        // First, middle and last byte of the field; for the IV these are n, n + 6 and n + 11.
        for (size_t pos : {f.begin, (f.begin + f.end) / 2, f.end - 1}) {
            for (uint8_t bit : {0x01, 0x80}) {
                // A new copy each round keeps exactly one bit wrong; flips would otherwise pile
                // up.
                bytes bad = cipher;
                bad[pos] ^= bit;
                EXPECT_EQ(ErrorOf([&] { tcrypto::ecc_decrypt(p, bad, skey); }), "quorin lib ecc_decrypt fail")
                    << f.name << " byte " << pos;
            }
        }
    }
    bytes other_skey, other_pkey;
    tcrypto::generate_ecc_private_key_and_public_key(p, other_skey, other_pkey);
    // An intact ciphertext under the wrong private key gives the same error as a damaged one.
    EXPECT_EQ(ErrorOf([&] { tcrypto::ecc_decrypt(p, cipher, other_skey); }), "quorin lib ecc_decrypt fail");
    // Key and ciphertext match here; only the prefix differs from the one used to encrypt.
    EXPECT_EQ(ErrorOf([&] { p->ecc_decrypt(cipher, skey, 3); }), "quorin lib ecc_decrypt fail");
}

TEST_F(CryptoPack, SizeRulesAndShortCiphertexts) {
    EXPECT_EQ(p->ecc_cipher_size(0), 92u);
    EXPECT_EQ(p->ecc_cipher_size(65536), 65628u);
    EXPECT_EQ(p->ecc_data_size(92), 0u);
    EXPECT_EQ(p->ecc_data_size(65628), 65536u);
    // 91 is one below the smallest ciphertext. Subtracting 92 from it unsigned would wrap to
    // 4294967295, so the size has to be refused first.
    EXPECT_EQ(ErrorOf([&] { p->ecc_data_size(91); }), "invalid cipher size");
    const bytes skey = p->gen_ecc_private_key();
    // Short input is told apart from failed decryption by its own error text.
    for (size_t c : {0u, 12u, 91u})
        EXPECT_EQ(ErrorOf([&] { tcrypto::ecc_decrypt(p, bytes(c), skey); }), "invalid cipher size") << c;

    const bytes pkey = p->gen_ecc_public_key_from_private_key(skey);
    const bytes empty_cipher = tcrypto::ecc_encrypt(p, bytes(), pkey);
    EXPECT_EQ(empty_cipher.size(), 92u);
    EXPECT_EQ(tcrypto::ecc_decrypt(p, empty_cipher, skey).size(), 0u);
    // Fresh ephemeral key and IV each time.
    const bytes again = tcrypto::ecc_encrypt(p, bytes(), pkey);
    // With an empty plaintext the first 76 bytes are just the IV and the ephemeral key; the tag is
    // left out of the comparison.
    EXPECT_NE(Hex(bytes(again.data(), 76)), Hex(bytes(empty_cipher.data(), 76)));
}

TEST_F(CryptoPack, KeyLengthsArePartOfTheContract) {
    const bytes skey = p->gen_ecc_private_key();
    ASSERT_EQ(skey.size(), 32u);
    const bytes pkey = p->gen_ecc_public_key_from_private_key(skey);
    ASSERT_EQ(pkey.size(), 64u);
    // One byte short and one byte long for private keys, which makes 62 and 66 bytes for public
    // keys.
    for (size_t len : {31u, 33u}) {
        bytes wrong_skey(len), wrong_pkey(len * 2);
        // Stops at 31 bytes, and at 62 below, so that the copy fits the shorter buffer as well.
        std::copy(skey.begin(), skey.begin() + 31, wrong_skey.begin());
        std::copy(pkey.begin(), pkey.begin() + 62, wrong_pkey.begin());
        EXPECT_EQ(ErrorOf([&] { p->sign_message(B(std::string("m")), wrong_skey); }), "quorin lib sig_message fail");
        EXPECT_EQ(ErrorOf([&] { p->gen_ecc_public_key_from_private_key(wrong_skey); }),
                  "quorin lib gen_ecc_public_key_from_private_key fail");
        EXPECT_EQ(ErrorOf([&] { p->ecc_encrypt(bytes(4), wrong_pkey, 2); }), "quorin lib ecc_encrypt fail");
    }
    EXPECT_EQ(ErrorOf([&] { p->gen_ecc_public_key_from_private_key(bytes(ByteVector(32, 0).data(), 32)); }),
              "quorin lib gen_ecc_public_key_from_private_key fail");
    const bytes cipher = tcrypto::ecc_encrypt(p, bytes(4), pkey);
    // The ciphertext is good and the key bytes are right but one is missing, so the key length
    // alone causes the refusal.
    EXPECT_EQ(ErrorOf([&] { p->ecc_decrypt(cipher, bytes(skey.data(), 31), 2); }), "quorin lib ecc_decrypt fail");
}

// Personal-message signatures made independently (Keccak-256, EIP-191 prefix
// for 32-byte messages, RFC 6979, low S).
TEST_F(CryptoPack, PersonalMessageSignaturesMatchReference) {
    const auto rows = cdrc::testsupport::ReadTable(kVectors + "personal_signatures.txt");
    ASSERT_EQ(rows.size(), 8u);
    // The last row's public key doubles as a key that did not sign the other rows.
    const bytes stranger = B(FromHex(rows.back()[1]));
    for (const auto& row : rows) {
        const bytes skey = B(FromHex(row[0])), pkey = B(FromHex(row[1])), msg = B(FromHex(row[2]));
        const bytes sig = tcrypto::sign_message(p, msg, skey);
        // Exact comparison works because RFC 6979 derives the nonce from the key and message, so
        // signing again gives the same bytes.
        EXPECT_EQ(Hex(sig), row[4]);
        EXPECT_TRUE(tcrypto::verify_message_signature(p, sig, msg, pkey));
        bytes other_msg = msg + B(std::string("!"));
        EXPECT_FALSE(tcrypto::verify_message_signature(p, sig, other_msg, pkey));
        // Rows signed with the last row's key are skipped, since their signatures rightly verify
        // under it.
        if (Hex(stranger) != row[1]) {
            EXPECT_FALSE(tcrypto::verify_message_signature(p, sig, msg, stranger));
        }
        // Wrong shapes answer false without throwing.
        bytes sec1(65);
        // Builds the SEC1 uncompressed form, a 0x04 byte before the 64 key bytes. The provider
        // takes the bare 64 bytes only.
        sec1[0] = 4;
        std::copy(pkey.begin(), pkey.end(), sec1.begin() + 1);
        EXPECT_FALSE(tcrypto::verify_message_signature(p, sig, msg, sec1));
        EXPECT_FALSE(tcrypto::verify_message_signature(p, bytes(sig.data(), 64), msg, pkey));
    }
}

TEST_F(CryptoPack, HashAndKeyPairGeneration) {
    // The Keccak-256 digest of empty input; SHA3-256 pads differently and would give another
    // value.
    EXPECT_EQ(Hex(tcrypto::hash_256(p, bytes())), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    // Odd starting sizes show that the outputs are replaced, not written into the buffers passed
    // in.
    bytes skey(5), pkey(7);
    ASSERT_EQ(tcrypto::generate_ecc_private_key_and_public_key(p, skey, pkey), 0u);
    ASSERT_EQ(skey.size(), 32u);
    ASSERT_EQ(pkey.size(), 64u);
    EXPECT_EQ(Hex(p->gen_ecc_public_key_from_private_key(skey)), Hex(pkey));
    const bytes msg = B(std::string("approve"));
    EXPECT_TRUE(tcrypto::verify_message_signature(p, tcrypto::sign_message(p, msg, skey), msg, pkey));
}

// The toolkit passes its arguments through in the provider's order, with prefix 2.
class MockProvider : public tcrypto::crypto_pack_interface {
public:
    MOCK_METHOD(bytes, gen_ecc_private_key, (), (override));
    MOCK_METHOD(bytes, gen_ecc_public_key_from_private_key, (const bytes&), (override));
    MOCK_METHOD(bytes, hash_256, (const bytes&), (override));
    MOCK_METHOD(bytes, sign_message, (const bytes&, const bytes&), (override));
    MOCK_METHOD(bool, verify_message_signature, (const bytes&, const bytes&, const bytes&), (override));
    MOCK_METHOD(uint32_t, ecc_cipher_size, (uint32_t), (override));
    MOCK_METHOD(uint32_t, ecc_data_size, (uint32_t), (override));
    MOCK_METHOD(bytes, ecc_encrypt, (const bytes&, const bytes&, uint32_t), (override));
    MOCK_METHOD(bytes, ecc_decrypt, (const bytes&, const bytes&, uint32_t), (override));
};

// Compares whole contents as text, so swapped arguments of the same type fail to match.
MATCHER_P(Is, text, "") { return std::string(arg.begin(), arg.end()) == text; }

TEST(Toolkit, PassesArgumentsInOrderWithPrefixTwo) {
    MockProvider mock;
    using ::testing::ByMove;
    using ::testing::Return;
    // Each expectation holds for one call; a missing or repeated call fails the test.
    EXPECT_CALL(mock, ecc_encrypt(Is("msg"), Is("pub"), 2u)).WillOnce(Return(ByMove(B(std::string("c1")))));
    EXPECT_CALL(mock, ecc_decrypt(Is("cipher"), Is("sec"), 2u)).WillOnce(Return(ByMove(B(std::string("p1")))));
    EXPECT_CALL(mock, sign_message(Is("msg"), Is("sec"))).WillOnce(Return(ByMove(B(std::string("s1")))));
    EXPECT_CALL(mock, verify_message_signature(Is("sig"), Is("msg"), Is("pub"))).WillOnce(Return(true));
    EXPECT_CALL(mock, hash_256(Is("msg"))).WillOnce(Return(ByMove(B(std::string("h1")))));
    // The mock's "c1" is the bytes 0x63 0x31, so "6331" shows that its answer came back unaltered.
    // The checks below work alike.
    EXPECT_EQ(Hex(tcrypto::ecc_encrypt(&mock, B(std::string("msg")), B(std::string("pub")))), "6331");
    EXPECT_EQ(Hex(tcrypto::ecc_decrypt(&mock, B(std::string("cipher")), B(std::string("sec")))), "7031");
    EXPECT_EQ(Hex(tcrypto::sign_message(&mock, B(std::string("msg")), B(std::string("sec")))), "7331");
    EXPECT_TRUE(
        tcrypto::verify_message_signature(&mock, B(std::string("sig")), B(std::string("msg")), B(std::string("pub"))));
    EXPECT_EQ(Hex(tcrypto::hash_256(&mock, B(std::string("msg")))), "6831");

    // Provider exceptions pass through unchanged.
    EXPECT_CALL(mock, gen_ecc_private_key()).WillOnce(::testing::Throw(std::runtime_error("boom")));
    bytes skey, pkey;
    EXPECT_EQ(ErrorOf([&] { tcrypto::generate_ecc_private_key_and_public_key(&mock, skey, pkey); }), "boom");
}

}  // namespace
