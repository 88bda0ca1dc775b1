/*
 * Checks the helpers that turn bytes into hex text and back, make key pairs and choose the path
 * for a sealed file. The hex tests run tables of inputs through the helpers and compare values or
 * exact error texts. The key pair test derives the public key again with the crypto library. The
 * path tests build real files, folders and links in a temporary folder, because the chosen name
 * depends on what is already there.
 */
#include "crypto/KeyHelpers.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QRegularExpression>

#include <memory>

#include <gtest/gtest.h>

#include "tcrypto/crypto_pack.h"

using cdrc::crypto::DecodeHexBytes;
using cdrc::crypto::EncodeHexBytes;
using cdrc::crypto::GenerateKeyPair;
using cdrc::crypto::ResolveSealedTargetPath;
using cdrc::crypto::StripHexPrefix;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WriteFile;

namespace {

TEST(KeyHelpers, StripHexPrefixDropsOnePrefixAfterTrimming) {
    struct Case {
        QString in, out;
    };
    // Trimming comes before the prefix is removed and is not repeated after it, so "0x 0a" keeps
    // its inner space. Only the first prefix goes: "0x0x12" still starts with "0x".
    const Case cases[] = {
        {QStringLiteral("  0xAb \n"), QStringLiteral("Ab")},
        {QStringLiteral("0XAb"), QStringLiteral("Ab")},
        {QStringLiteral("0x 0a"), QStringLiteral(" 0a")},
        {QStringLiteral("0x0x12"), QStringLiteral("0x12")},
        {QStringLiteral("00x12"), QStringLiteral("00x12")},
        {QStringLiteral("x12"), QStringLiteral("x12")},
        {QStringLiteral(" \t "), QString()},
    };
    for (const Case& c : cases) EXPECT_EQ(StripHexPrefix(c.in), c.out) << c.in.toStdString();
}

// Bytes (as lower-case hex) or the error, in the order the checks run.
TEST(KeyHelpers, DecodeHexBytesTable) {
    // The middle field is the expected hex when ok is true and the expected error text otherwise.
    struct Case {
        QString in;
        const char* hexOrError;
        bool ok;
    };
    // The rows pin the order: prefix removal, then emptiness, then even length, then digits. "0x
    // 0a" leaves three characters and fails on length, while "0x 0ab" leaves four and gets as far
    // as the digit check. Length counts whole characters: "ab" plus an emoji is three, hence odd,
    // though it takes four UTF-16 units.
    const Case cases[] = {
        {QStringLiteral("0XAb"), "ab", true},
        {QStringLiteral("  0x0a0B\t"), "0a0b", true},
        {QStringLiteral("00ff7F"), "00ff7f", true},
        {QStringLiteral("0x"), "hex text empty", false},
        {QStringLiteral("   "), "hex text empty", false},
        {QString(), "hex text empty", false},
        {QStringLiteral("abc"), "hex text length must be even", false},
        // White space after the prefix stays and is no digit.
        {QStringLiteral("0x 0a"), "hex text length must be even", false},
        {QStringLiteral("0x 0ab"), "invalid hex string", false},
        {QStringLiteral("gh"), "invalid hex string", false},
        {QStringLiteral("12 4"), "invalid hex string", false},
        {QString::fromUtf8("\xc3\xa9"
                           "1"),
         "invalid hex string", false},
        // One character outside the BMP is one character (two UTF-16 units).
        {QString::fromUtf8("a\xf0\x9f\x98\x80"), "invalid hex string", false},
        {QString::fromUtf8("ab\xf0\x9f\x98\x80"), "hex text length must be even", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        // Filled beforehand so that the checks below show the unused output being cleared, on
        // success as well as on failure.
        QByteArray bytes("stale");
        QString error = QStringLiteral("stale");
        EXPECT_EQ(DecodeHexBytes(c.in, &bytes, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(bytes.toHex().toStdString(), c.hexOrError);
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_EQ(error.toStdString(), c.hexOrError);
            EXPECT_TRUE(bytes.isEmpty());
        }
        // Null out-parameters are allowed.
        EXPECT_EQ(DecodeHexBytes(c.in, nullptr, nullptr), c.ok);
    }
}

TEST(KeyHelpers, EncodeHexBytes) {
    QString hex = QStringLiteral("stale");
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(EncodeHexBytes(QByteArray("\x0a\xff", 2), &hex, &error));
    EXPECT_EQ(hex, QStringLiteral("0aff"));
    EXPECT_TRUE(error.isEmpty());

    EXPECT_FALSE(EncodeHexBytes(QByteArray(), &hex, &error));
    EXPECT_EQ(error, QStringLiteral("bytes empty"));
    EXPECT_TRUE(hex.isEmpty());
    EXPECT_FALSE(EncodeHexBytes(QByteArray(), nullptr, nullptr));
}

TEST(KeyHelpers, GenerateKeyPairGivesMatchingKeyText) {
    // This pattern also matches an empty text, so the length is asserted separately before it is
    // used.
    const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]*$"));
    const auto provider = std::make_shared<tcrypto::default_crypto_pack>();
    const cdrc::crypto::KeyPair first = GenerateKeyPair();
    const cdrc::crypto::KeyPair second = GenerateKeyPair();
    // Builds the text from pointer and length, so it does not rely on a terminating zero.
    const auto text = [](const cdrc::crypto::SecretBytes& key) {
        return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
    };
    for (const cdrc::crypto::KeyPair* pair : {&first, &second}) {
        // 64 digits stand for the 32 private key bytes and 128 for the 64 public key bytes. These
        // checks stop the test early, because fixed lengths of 32 and 64 bytes are read below.
        ASSERT_EQ(pair->privateKey.size(), 64u);
        ASSERT_EQ(pair->publicKey.size(), 128);
        EXPECT_TRUE(lowerHex.match(text(pair->privateKey)).hasMatch());
        EXPECT_TRUE(lowerHex.match(pair->publicKey).hasMatch());
        const QByteArray skey = QByteArray::fromHex(text(pair->privateKey).toLatin1());
        // Deriving the public key afresh from the private text proves that the two halves belong
        // together, which checking their form alone would not.
        const auto derived = provider->gen_ecc_public_key_from_private_key(
            tcrypto::crypto_pack_interface::bytes(reinterpret_cast<const uint8_t*>(skey.constData()), 32));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(derived.data()), 64).toHex(), pair->publicKey.toLatin1());
    }
    // Two calls in a row must not give the same key.
    EXPECT_NE(text(first.privateKey), text(second.privateKey));
}

TEST(KeyHelpers, SealedTargetNumbersTakenNames) {
    TempDir dir;
    const QString source = dir.filePath(QStringLiteral("report.pdf"));
    WriteFile(source, "plain");
    WriteFile(dir.filePath(QStringLiteral("report.pdf.sealed")), "taken");
    WriteFile(dir.filePath(QStringLiteral("report.pdf (1).sealed")), "taken");
    // The number goes between the full source name and ".sealed". The plain name and (1) are
    // taken, so (2) is the first free one.
    EXPECT_EQ(ResolveSealedTargetPath(source, QString()), dir.filePath(QStringLiteral("report.pdf (2).sealed")));
    EXPECT_EQ(ResolveSealedTargetPath(QStringLiteral("  ") + source + QStringLiteral(" \n"), QStringLiteral("   ")),
              dir.filePath(QStringLiteral("report.pdf (2).sealed")));

    // A folder (or a dangling link) holding a name takes it as well.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("report.pdf (2).sealed")));
    // The link points to nothing, and QFile::exists reports false for such a link. A check built
    // on that alone would offer (3) as free.
    ASSERT_TRUE(
        QFile::link(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("report.pdf (3).sealed"))));
    EXPECT_EQ(ResolveSealedTargetPath(source, QString()), dir.filePath(QStringLiteral("report.pdf (4).sealed")));

    // An existing folder as the target: the name goes there, numbered there.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out")));
    const QString out = dir.filePath(QStringLiteral("out"));
    EXPECT_EQ(ResolveSealedTargetPath(source, out + QStringLiteral("/./")), out + QStringLiteral("/report.pdf.sealed"));
    WriteFile(out + QStringLiteral("/report.pdf.sealed"), "taken");
    // Numbering starts over in the target folder: only the plain name is taken there, so the
    // result is (1) even though the source's folder has reached (4).
    EXPECT_EQ(ResolveSealedTargetPath(source, out), out + QStringLiteral("/report.pdf (1).sealed"));

    // The source need not exist; only its name and folder count.
    EXPECT_EQ(ResolveSealedTargetPath(out + QStringLiteral("/new.tar.gz"), QString()),
              out + QStringLiteral("/new.tar.gz.sealed"));
}

// When the target is not an existing folder, it is used as the full path and the source's name
// plays no part. No number is added even if a file of that name exists, so a caller must deal with
// that case itself.
TEST(KeyHelpers, SealedTargetNamingAFileIsTakenAsGivenCleaned) {
    TempDir dir;
    const QString source = dir.filePath(QStringLiteral("report.pdf"));
    WriteFile(dir.filePath(QStringLiteral("exists.bin")), "x");
    struct Case {
        QString target, expected;
    };
    // Cleaning works on the text alone: "sub" does not exist, yet "sub/./.." cancels out. Missing
    // folders do not matter, and a relative path stays relative.
    const Case cases[] = {
        {dir.path() + QStringLiteral("//sub/./../exists.bin "), dir.filePath(QStringLiteral("exists.bin"))},
        {dir.path() + QStringLiteral("/missing/dir/x.sealed"), dir.path() + QStringLiteral("/missing/dir/x.sealed")},
        {QStringLiteral("rel//a/./b.sealed"), QStringLiteral("rel/a/b.sealed")},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveSealedTargetPath(source, c.target), c.expected);
}

TEST(KeyHelpers, SealedTargetEmptyWithoutNameOrFreeNumber) {
    TempDir dir;
    // An empty source, a blank one and one ending in a slash all lack a file name to build on, so
    // the result is empty.
    for (const QString& source : {QString(), QStringLiteral("   "), dir.path() + QStringLiteral("/")})
        EXPECT_TRUE(ResolveSealedTargetPath(source, QString()).isEmpty()) << source.toStdString();

    const QString source = dir.filePath(QStringLiteral("a"));
    WriteFile(dir.filePath(QStringLiteral("a.sealed")), QByteArray());
    // Together with the plain name this takes everything up to (9998), leaving 9999 as the last
    // number tried. Once that is taken too, the result is an empty path, not (10000), so callers
    // have to check for it.
    for (int i = 1; i <= 9998; ++i) WriteFile(dir.filePath(QStringLiteral("a (%1).sealed").arg(i)), QByteArray());
    EXPECT_EQ(ResolveSealedTargetPath(source, QString()), dir.filePath(QStringLiteral("a (9999).sealed")));
    WriteFile(dir.filePath(QStringLiteral("a (9999).sealed")), QByteArray());
    EXPECT_TRUE(ResolveSealedTargetPath(source, QString()).isEmpty());
}

}  // namespace
