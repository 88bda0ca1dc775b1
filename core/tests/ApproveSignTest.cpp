#include "crypto/ApproveSign.h"

#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/VectorFile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using cdrc::crypto::BuildApproveSign;
using cdrc::crypto::VerifyApproveSign;

namespace {

// Made by data/key_format_model.py with python3-ecdsa: RFC 6979, low S,
// personal-message hash of the hash bytes, v = recovery id + 27; the last
// column is the same signature with s replaced by n - s.
struct Reference {
    QString skey, pkey, hash, sign, highS;
};

std::vector<Reference> References() {
    std::vector<Reference> out;
    for (const auto& row : cdrc::testsupport::ReadTable(std::string(CDRC_TEST_DIR) + "/data/approve_signatures.txt")) {
        auto q = [&](int i) { return QString::fromStdString(row.at(i)); };
        out.push_back({q(0), q(1), q(2), q(3), q(4)});
    }
    return out;
}

QString Sign(const QString& skey, const QString& hash, QString* error = nullptr) {
    QString sign = QStringLiteral("stale");
    QString localError;
    if (!BuildApproveSign(skey, hash, &sign, &localError)) {
        EXPECT_TRUE(sign.isEmpty());
    }
    if (error != nullptr) *error = localError;
    return sign;
}

// The error of a failed check, "" when the signature is accepted.
QString VerifyError(const QString& pkey, const QString& hash, const QString& sign) {
    QString error = QStringLiteral("stale");
    const bool ok = VerifyApproveSign(pkey, hash, sign, &error);
    EXPECT_EQ(ok, error.isEmpty()) << error.toStdString();
    EXPECT_EQ(VerifyApproveSign(pkey, hash, sign, nullptr), ok);
    return error;
}

QString Flip(const QString& hex, int byte) {
    QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    raw[byte] = static_cast<char>(raw[byte] ^ 0x80);
    return QString::fromLatin1(raw.toHex());
}

const QString kVerificationFailed = QStringLiteral("signature verification failed");

TEST(ApproveSign, MatchesReferenceAndVerifiesOnlyForItsKeyAndHash) {
    const auto refs = References();
    ASSERT_EQ(refs.size(), 16u);
    for (size_t i = 0; i < refs.size(); ++i) {
        const Reference& r = refs[i];
        const Reference& other = refs[(i + 5) % refs.size()];  // another key and another hash
        SCOPED_TRACE(r.skey.toStdString() + " / " + r.hash.toStdString());
        ASSERT_NE(other.pkey, r.pkey);
        ASSERT_NE(other.hash, r.hash);

        EXPECT_EQ(Sign(r.skey, r.hash), r.sign);
        EXPECT_EQ(VerifyError(r.pkey, r.hash, r.sign), QString());
        EXPECT_EQ(VerifyError(other.pkey, r.hash, r.sign), kVerificationFailed);
        EXPECT_EQ(VerifyError(r.pkey, other.hash, r.sign), kVerificationFailed);
        // The malleated twin is a valid ECDSA signature, refused as high-S.
        EXPECT_EQ(VerifyError(r.pkey, r.hash, r.highS), kVerificationFailed);
        for (int byte : {0, 31, 32, 63})
            EXPECT_EQ(VerifyError(r.pkey, r.hash, Flip(r.sign, byte)), kVerificationFailed);
        // v must name one of the four recovery ids.
        EXPECT_EQ(VerifyError(r.pkey, r.hash, Flip(r.sign, 64)), kVerificationFailed);
    }
}

// Upper case, a "0X" prefix and white space around any input change nothing.
TEST(ApproveSign, SpellingOfTheHexTextDoesNotMatter) {
    const Reference r = References().front();
    auto spelled = [](const QString& hex) { return QStringLiteral(" \t0X") + hex.toUpper() + QStringLiteral("\n "); };
    EXPECT_EQ(Sign(spelled(r.skey), spelled(r.hash)), r.sign);
    EXPECT_EQ(Sign(QStringLiteral("0x") + r.skey, QStringLiteral("0x") + r.hash), r.sign);
    EXPECT_EQ(VerifyError(spelled(r.pkey), spelled(r.hash), spelled(r.sign)), QString());
    // Deterministic: the same text every time.
    EXPECT_EQ(Sign(r.skey, r.hash), Sign(r.skey, r.hash));
}

TEST(ApproveSign, BuildErrorsInCheckOrder) {
    const Reference r = References().front();
    struct Case {
        QString skey, hash;
        const char* error;
    };
    const Case cases[] = {
        {QString(), QStringLiteral("zz"), "privateKey empty"},
        {QStringLiteral("  0x "), r.hash, "privateKey empty"},
        // Both emptiness checks run before any decoding.
        {QStringLiteral("not hex"), QString(), "fileHash empty"},
        {r.skey, QStringLiteral("0X"), "fileHash empty"},
        {r.skey.left(63), r.hash, "hex text length must be even"},
        {r.skey.left(62) + QStringLiteral("zz"), QStringLiteral("zz"), "invalid hex string"},
        {r.skey, r.hash + QStringLiteral("0"), "hex text length must be even"},
        {r.skey, QStringLiteral("0g"), "invalid hex string"},
        {r.skey.left(62), r.hash, "quorin lib sig_message fail"},
        {r.skey + QStringLiteral("00"), r.hash, "quorin lib sig_message fail"},
        // Zero and the group order are no private keys.
        {QString(64, QLatin1Char('0')), r.hash, "quorin lib sig_message fail"},
        {QStringLiteral("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"), r.hash,
         "quorin lib sig_message fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skey.toStdString() + " / " + c.hash.toStdString());
        QString error;
        EXPECT_TRUE(Sign(c.skey, c.hash, &error).isEmpty());
        EXPECT_EQ(error.toStdString(), c.error);
        EXPECT_FALSE(BuildApproveSign(c.skey, c.hash, nullptr, nullptr));
    }
}

TEST(ApproveSign, VerifyErrorsInCheckOrder) {
    const Reference r = References().front();
    struct Case {
        QString pkey, hash, sign;
        QString error;
    };
    const Case cases[] = {
        {QString(), QString(), QString(), QStringLiteral("publicKey empty")},
        {r.pkey, QStringLiteral(" 0x "), QStringLiteral("zz"), QStringLiteral("fileHash empty")},
        {QStringLiteral("zz"), QStringLiteral("zz"), QStringLiteral("\n"), QStringLiteral("approveSign empty")},
        {r.pkey.left(126) + QStringLiteral("zz"), r.hash, r.sign, QStringLiteral("invalid hex string")},
        {r.pkey, r.hash + QStringLiteral(" 00"), r.sign, QStringLiteral("invalid hex string")},
        // A final unpaired digit is ignored, but only a digit.
        {r.pkey, r.hash, r.sign + QStringLiteral("z"), QStringLiteral("invalid hex string")},
        {r.pkey, r.hash, r.sign + QStringLiteral("0"), QString()},
        {r.pkey, QStringLiteral("a"), r.sign, QStringLiteral("hex decode produced empty bytes")},
        {QStringLiteral("0x7"), r.hash, QStringLiteral("zz"), QStringLiteral("invalid hex string")},
        {QStringLiteral("0x7"), r.hash, r.sign, QStringLiteral("hex decode produced empty bytes")},
        {r.pkey, r.hash, r.sign.left(128), QStringLiteral("unexpected signature length")},
        {r.pkey, r.hash, r.sign + QStringLiteral("00"), QStringLiteral("unexpected signature length")},
        // A key that is not 64 bytes, or no point of the curve, verifies nothing.
        {r.pkey.left(126), r.hash, r.sign, kVerificationFailed},
        {QStringLiteral("04") + r.pkey, r.hash, r.sign, kVerificationFailed},
        {r.pkey.left(126) + QStringLiteral("00"), r.hash, r.sign, kVerificationFailed},
        // The hash is signed as given: one digit less is another message.
        {r.pkey, r.hash + QStringLiteral("1"), r.sign, QString()},
        {r.pkey, r.hash.left(62), r.sign, kVerificationFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pkey.toStdString() + " / " + c.hash.toStdString() + " / " + c.sign.toStdString());
        EXPECT_EQ(VerifyError(c.pkey, c.hash, c.sign), c.error);
    }
}

}  // namespace
