/*
 * Makes and converts key text and picks a free file name for a sealed copy. Hex input passes
 * through prefix stripping, then a length check, then the digit decoder, which relies on the first
 * two. Encoding and key generation produce the same lower-case form. No state is kept between
 * calls, and provider exceptions become empty or false results here.
 */
#include "crypto/KeyHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>

#include "crypto/ProviderBytes.h"
#include "tcrypto/toolkit.h"
#include "tcrypto/unique_fd.h"

namespace cdrc::crypto {

using detail::Fail;

namespace {

// Gives 0 to 15, or -1 for anything else: 'c' is 2 + 10 = 12. Only ASCII ranges count, so
// full-width digits are refused.
int HexNibble(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

constexpr int kMaxSealedNameNumber = 9999;

}  // namespace

namespace detail {

// The caller must pass an even number of digits; *out stays untouched on failure.
bool DecodeHexDigits(const QString& hex, QByteArray* out) {
    // Every character is checked before any is combined, so -1 never reaches the shift below.
    for (const QChar c : hex) {
        if (HexNibble(c) < 0) return false;
    }
    QByteArray bytes(hex.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(HexNibble(hex[2 * i]) << 4 | HexNibble(hex[2 * i + 1]));
    *out = bytes;
    return true;
}

}  // namespace detail

KeyPair GenerateKeyPair() {
    try {
        const auto provider = detail::NewProvider();
        detail::Bytes privateKey;
        detail::Bytes publicKey;
        // Set up before the key is filled, so it also runs when generation throws.
        const detail::WipeOnExit wipe(privateKey);
        tcrypto::generate_ecc_private_key_and_public_key(provider.get(), privateKey, publicKey);
        // The private key goes straight into its owner's buffer as hex.
        return KeyPair{HexOf(privateKey.data(), privateKey.size()),
                       QString::fromLatin1(detail::ToByteArray(publicKey).toHex())};
    } catch (const std::exception&) {
        return KeyPair{};
    }
}

// White space after the prefix counts as text: "0x 1f" gives " 1f", three characters, which
// DecodeHexBytes refuses as odd.
QString StripHexPrefix(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) return trimmed.mid(2);
    return trimmed;
}

bool DecodeHexBytes(const QString& text, QByteArray* bytes, QString* error) {
    if (bytes != nullptr) bytes->clear();
    if (error != nullptr) error->clear();
    try {
        const QString hex = StripHexPrefix(text);
        if (hex.isEmpty()) return Fail(error, QStringLiteral("hex text empty"));
        // Characters, not UTF-16 units: one character outside the BMP is one.
        if (hex.toUcs4().size() % 2 != 0) return Fail(error, QStringLiteral("hex text length must be even"));
        QByteArray decoded;
        // A character outside the BMP takes two units, but neither is a hex digit, so text that
        // passes has an even unit count too.
        if (!detail::DecodeHexDigits(hex, &decoded)) return Fail(error, QStringLiteral("invalid hex string"));
        if (bytes != nullptr) *bytes = decoded;
        return true;
    } catch (const std::exception& e) {
        return Fail(error, QString::fromUtf8(e.what()));
    }
}

bool EncodeHexBytes(const QByteArray& bytes, QString* hex, QString* error) {
    if (hex != nullptr) hex->clear();
    if (error != nullptr) error->clear();
    try {
        if (bytes.isEmpty()) return Fail(error, QStringLiteral("bytes empty"));
        if (hex != nullptr) {
            // Written digit by digit: the bytes may be a key, and a hex
            // array made on the way would be freed as it is.
            static constexpr char16_t kDigits[] = u"0123456789abcdef";
            QString text(bytes.size() * 2, Qt::Uninitialized);
            QChar* out = text.data();
            for (const char byte : bytes) {
                // Unsigned first, since a negative char would index before the table: 0xAF gives
                // 10 and 15, "af".
                const auto value = static_cast<unsigned char>(byte);
                *out++ = QChar(kDigits[value >> 4]);
                *out++ = QChar(kDigits[value & 15]);
            }
            *hex = std::move(text);
        }
        return true;
    } catch (const std::exception& e) {
        return Fail(error, QString::fromUtf8(e.what()));
    }
}

QString ResolveSealedTargetPath(const QString& sourcePath, const QString& target) {
    const QString source = sourcePath.trimmed();
    // A source ending in "/" has no file name and gives an empty result.
    const QString name = QFileInfo(source).fileName().trimmed();
    if (name.isEmpty()) return {};

    const QString chosen = target.trimmed();
    const bool targetIsFolder = !chosen.isEmpty() && QFileInfo(chosen).isDir();
    // An existing file is returned too, without numbering, so the caller decides about
    // overwriting.
    if (!chosen.isEmpty() && !targetIsFolder) return QDir::cleanPath(chosen);

    const QString folder = targetIsFolder ? chosen : QFileInfo(source).absolutePath();
    // A name is taken by any directory entry, a dangling link too.
    const QString candidate = QDir::cleanPath(folder + QLatin1Char('/') + name + QLatin1String(".sealed"));
    if (!tcrypto::entry_exists(QFile::encodeName(candidate).toStdString())) return candidate;
    for (int i = 1; i <= kMaxSealedNameNumber; ++i) {
        // The number is filled into the suffix alone, so a "%1" in the source's name survives.
        // With "a.txt.sealed" taken, the first try is "a.txt (1).sealed".
        const QString numbered =
            QDir::cleanPath(folder + QLatin1Char('/') + name + QStringLiteral(" (%1).sealed").arg(i));
        if (!tcrypto::entry_exists(QFile::encodeName(numbered).toStdString())) return numbered;
    }
    return {};
}

}  // namespace cdrc::crypto
