/*
 * Checks encryption and decryption of short byte strings under a text seed, both against the code
 * itself and against a separate Python model. Reference rows are read from a table; the model's
 * texts go through our decryption, and our texts go to the model in a child process. Decrypt and
 * Encrypt wrap the calls under test and check how results and error texts relate, so the tests
 * mostly compare plaintexts and messages. The last test feeds inputs that break the rules and pins
 * which error is reported first.
 */
#include "crypto/KeyForwarding.h"

#include "crypto/KeyHelpers.h"

#include "cdrc/testsupport/VectorFile.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using cdrc::crypto::DecryptBytesForAuthUserId;
using cdrc::crypto::EncryptBytesForAuthUserId;

namespace {

const std::string kData = std::string(CDRC_TEST_DIR) + "/data/";

// Made by data/key_format_model.py, an independent model of the format
// (python3-ecdsa, python3-pycryptodome, python3-cryptography).
struct Forwarded {
    QString seed;
    QByteArray plain;
    QString text;
};

// Each row holds the seed as hex of its UTF-8 bytes, the plaintext as hex, and the Base64 text. A
// lone "-" stands for an empty plaintext.
std::vector<Forwarded> References() {
    std::vector<Forwarded> out;
    for (const auto& row : cdrc::testsupport::ReadTable(kData + "forwarded_keys.txt")) {
        out.push_back({QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(row.at(0)))),
                       row.at(1) == "-" ? QByteArray() : QByteArray::fromHex(QByteArray::fromStdString(row.at(1))),
                       QString::fromStdString(row.at(2))});
    }
    return out;
}

// The model's decryption of a forwarded text: the plaintext, or an empty
// optional when it refuses the text.
std::optional<QByteArray> ModelDecrypt(const QString& seed, const QString& text) {
    QProcess model;
    // Debian's interpreter, which has the packages the model imports.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                             : QStringLiteral("python3");
    model.start(python, {QString::fromStdString(kData + "key_format_model.py"), QStringLiteral("decrypt"),
                         QString::fromLatin1(seed.toUtf8().toHex()), text});
    // A failed start, a run longer than two minutes and a crash all end here. The recorded failure
    // matters because the caller that expects a refusal would otherwise pass on the empty
    // optional.
    if (!model.waitForFinished(120000) || model.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "model did not run: " << model.errorString().toStdString();
        return std::nullopt;
    }
    // Exit code 2 means the script was called wrongly. It still returns an empty optional below,
    // but the failure keeps it from passing as a refusal of the text.
    if (model.exitCode() == 2) {
        ADD_FAILURE() << "model usage: " << model.readAllStandardError().toStdString();
    }
    if (model.exitCode() != 0) return std::nullopt;
    // An empty output gives an optional that holds empty bytes, which differs from a refusal.
    return QByteArray::fromHex(model.readAllStandardOutput().trimmed());
}

struct Outcome {
    bool ok = false;
    QByteArray plain;
    QString error;
};

// Decrypts once with both out-parameters and once with null ones, and expects the same verdict.
// Success must go with an empty error, and failure must leave the plaintext empty.
Outcome Decrypt(const QString& text, const QString& seed) {
    Outcome o;
    // Both outputs start filled, so a call that leaves one untouched on the path that should clear
    // it is noticed.
    o.plain = "stale";
    o.error = QStringLiteral("stale");
    o.ok = DecryptBytesForAuthUserId(text, seed, &o.plain, &o.error);
    EXPECT_EQ(o.ok, o.error.isEmpty()) << o.error.toStdString();
    if (!o.ok) {
        EXPECT_TRUE(o.plain.isEmpty());
    }
    EXPECT_EQ(DecryptBytesForAuthUserId(text, seed, nullptr, nullptr), o.ok);
    return o;
}

// A failure is recorded but does not stop the test; the caller then goes on with whatever text was
// left.
QString Encrypt(const QByteArray& plain, const QString& seed) {
    QString text;
    QString error;
    EXPECT_TRUE(EncryptBytesForAuthUserId(plain, seed, &text, &error)) << error.toStdString();
    return text;
}

// Standard Base64 with padding and nothing else.
bool IsStrictBase64(const QString& text) {
    static const QRegularExpression strict(
        QStringLiteral("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"));
    return strict.match(text).hasMatch();
}

TEST(KeyForwarding, ModelTextsDecrypt) {
    const auto refs = References();
    // Without this count an empty table would let the loops over the rows pass without checking
    // anything. A change in the number of rows has to be matched here.
    ASSERT_EQ(refs.size(), 5u);
    for (const Forwarded& r : refs) {
        SCOPED_TRACE(r.seed.toStdString());
        const Outcome o = Decrypt(r.text, QStringLiteral(" \t") + r.seed + QStringLiteral("\n"));
        if (r.plain.isEmpty()) {
            // A well-formed text of no bytes is still refused.
            EXPECT_EQ(o.error, QStringLiteral("ecc_decrypt returned empty result"));
            continue;
        }
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.plain.toHex(), r.plain.toHex());

        // Line breaks and spaces inside the text are skipped.
        QString wrapped = r.text;
        // Working from the end keeps the positions still to come unshifted by earlier inserts. The
        // odd step of 19 makes the two characters alternate: a text of 168 characters gets a line
        // break at 161, a space at 142, a line break at 123 and so on.
        for (qsizetype at = wrapped.size() - 7; at > 0; at -= 19) wrapped.insert(at, at % 2 ? u'\n' : u' ');
        EXPECT_EQ(Decrypt(wrapped, r.seed).plain.toHex(), r.plain.toHex());
    }
}

TEST(KeyForwarding, OurTextsDecryptWithTheModel) {
    for (const Forwarded& r : References()) {
        // Encryption refuses an empty plaintext, so such a row has nothing to send to the model.
        if (r.plain.isEmpty()) continue;
        SCOPED_TRACE(r.seed.toStdString());
        // Surrounding white space of the seed is not part of it.
        const QString text = Encrypt(r.plain, QStringLiteral("  ") + r.seed + QStringLiteral("\r\n"));
        EXPECT_TRUE(IsStrictBase64(text)) << text.toStdString();
        // The text carries 92 bytes on top of the plaintext, whatever its length.
        EXPECT_EQ(QByteArray::fromBase64(text.toLatin1()).size(), r.plain.size() + 92);
        const auto modelPlain = ModelDecrypt(r.seed, text);
        ASSERT_TRUE(modelPlain.has_value());
        EXPECT_EQ(modelPlain->toHex(), r.plain.toHex());
        // The model derives the same key pair from the seed: another seed is refused.
        EXPECT_FALSE(ModelDecrypt(r.seed + QStringLiteral("x"), text).has_value());
    }
}

TEST(KeyForwarding, RoundTripsAndSeedRules) {
    const QByteArray domainKey =
        QByteArray::fromHex("17ff8a39bc4f5c3d24e1e7cc4b02cc36f47bb63a5f43cfe9271e2fe64f85127f");
    const QString seed = QStringLiteral("3f2a9c1e-5b7d-4e0a-9f61-2c8d4b7a1e03D17");
    const QString first = Encrypt(domainKey, seed);
    const QString second = Encrypt(domainKey, seed);
    // The 32 key bytes plus 92 make 124 bytes, which Base64 turns into 42 groups of four
    // characters, or 168.
    EXPECT_EQ(first.size(), 168);
    EXPECT_NE(first, second);  // fresh ephemeral key and IV each time

    struct Case {
        QString text, seed;
        QString error;
    };
    // Differs from the seed only in the case of its last letter, which is enough to make
    // decryption fail.
    const QString lowerCaseCode = QStringLiteral("3f2a9c1e-5b7d-4e0a-9f61-2c8d4b7a1e03d17");
    // An empty error marks a case that must succeed. Blanks around the seed are dropped, but the
    // one inside the last case stays and gives a different seed.
    const Case cases[] = {
        {first, seed, QString()},
        {second, QStringLiteral("\t") + seed + QStringLiteral("  "), QString()},
        {first, lowerCaseCode, QStringLiteral("quorin lib ecc_decrypt fail")},
        {first, QStringLiteral("3f2a9c1e-5b7d-4e0a-9f61-2c8d4b7a1e03 D17"),
         QStringLiteral("quorin lib ecc_decrypt fail")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed.toStdString());
        const Outcome o = Decrypt(c.text, c.seed);
        EXPECT_EQ(o.error, c.error);
        if (c.error.isEmpty()) {
            QString hex;
            ASSERT_TRUE(cdrc::crypto::EncodeHexBytes(o.plain, &hex, nullptr));
            EXPECT_EQ(hex, QString::fromLatin1(domainKey.toHex()));
        }
    }
}

TEST(KeyForwarding, ErrorsInCheckOrder) {
    const Forwarded r = References().front();
    QByteArray damaged = QByteArray::fromBase64(r.text.toLatin1());
    // The length stays the same, so this text gets past the decoding and size checks and fails
    // only in the decryption itself.
    damaged[damaged.size() - 1] = static_cast<char>(damaged[damaged.size() - 1] ^ 1);  // the tag

    QString text = QStringLiteral("stale");
    QString error = QStringLiteral("stale");
    // Plaintext and seed are both empty here, so the message shows that the plaintext is checked
    // first.
    EXPECT_FALSE(EncryptBytesForAuthUserId(QByteArray(), QString(), &text, &error));
    EXPECT_EQ(error, QStringLiteral("plaintext empty"));
    EXPECT_TRUE(text.isEmpty());
    EXPECT_FALSE(EncryptBytesForAuthUserId("k", QStringLiteral(" \n"), &text, &error));
    EXPECT_EQ(error, QStringLiteral("authUserId empty"));
    EXPECT_FALSE(EncryptBytesForAuthUserId("k", QString(), nullptr, nullptr));

    struct Case {
        QString text, seed;
        const char* error;
    };
    // The first row breaks two rules at once and shows that the text is checked before the seed.
    // For size, 91 bytes is one short of the 92 that even an empty plaintext takes up.
    const Case cases[] = {
        {QString(), QString(), "ciphertext empty"},
        {r.text, QStringLiteral("   "), "authUserId empty"},
        // The text is not trimmed: white space alone decodes to nothing.
        {QStringLiteral("  \n"), r.seed, "base64 decode failed"},
        {QStringLiteral("!!!*"), r.seed, "base64 decode failed"},
        {QString::fromLatin1(QByteArray(40, 'k').toBase64()), r.seed, "invalid cipher size"},
        {QString::fromLatin1(QByteArray::fromBase64(r.text.toLatin1()).left(91).toBase64()), r.seed,
         "invalid cipher size"},
        {QString::fromLatin1(damaged.toBase64()), r.seed, "quorin lib ecc_decrypt fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(Decrypt(c.text, c.seed).error.toStdString(), c.error);
    }
}

}  // namespace
