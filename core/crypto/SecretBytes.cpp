/*
 * Converts key material between UTF-16 text, UTF-8, Base64 and hex, with the results written
 * straight into SecretBytes buffers. The encoders and the shared Base64 decoder reserve an upper
 * bound first, so the appends that follow need no further block. Where an interface wants a
 * QString, TextCopyOf makes the copy and WipeText ends it; the two belong together around the
 * call.
 */
#include "crypto/SecretBytes.h"

#include "runtime/Log.h"

namespace cdrc::crypto {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside the alphabet, "=" included, which the decoder takes as "skip".
// For example "a" gives 26 and "/" gives 63.
int Base64Digit(char16_t c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c - u'0' + 52;
    if (c == u'+') return 62;
    if (c == u'/') return 63;
    return -1;
}

// Collects six bits per digit and gives out a byte once eight are there. "TWE=" has the digits 19,
// 22 and 4: after two digits the 12 bits 1238 give 1238 >> 4 = 77 ("M") and keep 6; the third
// makes 388, which gives 97 ("a") and leaves two bits to drop.
template <class Char, class ToUnit>
SecretBytes DecodeBase64(const Char* text, std::size_t size, ToUnit toUnit) {
    SecretBytes out;
    out.Reserve(size * 3 / 4 + 1);
    unsigned int bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const int digit = Base64Digit(toUnit(text[i]));
        if (digit < 0) continue;
        bits = (bits << 6) | static_cast<unsigned int>(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.Append(static_cast<char>((bits >> count) & 0xff));
            // Keeps just the bits not yet given out, so the accumulator never holds more than 12
            // bits.
            bits &= (1u << count) - 1;
        }
    }
    return out;
}

}  // namespace

SecretBytes Utf8Of(QStringView text) {
    // As QString::toUtf8 encodes: a surrogate without its partner gives "?".
    SecretBytes out;
    // Three bytes per UTF-16 unit is the worst case: a surrogate pair takes four bytes but has two
    // units.
    out.Reserve(static_cast<std::size_t>(text.size()) * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
                // The low half is used up here; without this step the loop would meet it alone and
                // add a "?".
                ++i;
            } else {
                out.Append('?');
                continue;
            }
        }
        if (c < 0x80) {
            out.Append(static_cast<char>(c));
        } else if (c < 0x800) {
            out.Append(static_cast<char>(0xc0 | (c >> 6)));
            out.Append(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.Append(static_cast<char>(0xe0 | (c >> 12)));
            out.Append(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.Append(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.Append(static_cast<char>(0xf0 | (c >> 18)));
            out.Append(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.Append(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.Append(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

void AppendBase64(const SecretBytes& bytes, SecretBytes* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // The buffer may already hold text before the Base64, so its present size counts too.
    out->Reserve(out->size() + (size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t left = size - i;
        // Bytes past the end count as zero and their digits become "=": the single byte 0x4d gives
        // "TQ==".
        const unsigned int group = (unsigned{in[i]} << 16) | (left > 1 ? unsigned{in[i + 1]} << 8 : 0u) |
                                   (left > 2 ? unsigned{in[i + 2]} : 0u);
        out->Append(kBase64Alphabet[(group >> 18) & 63]);
        out->Append(kBase64Alphabet[(group >> 12) & 63]);
        out->Append(left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=');
        out->Append(left > 2 ? kBase64Alphabet[group & 63] : '=');
    }
}

SecretBytes DecodeBase64Leniently(QStringView text) {
    return DecodeBase64(text.data(), static_cast<std::size_t>(text.size()), [](QChar c) { return c.unicode(); });
}

SecretBytes DecodeBase64Leniently(const SecretBytes& text) {
    return DecodeBase64(text.data(), text.size(), [](char c) { return char16_t(static_cast<unsigned char>(c)); });
}

SecretBytes HexOf(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    SecretBytes out;
    out.Reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.Append(kDigits[bytes[i] >> 4]);
        out.Append(kDigits[bytes[i] & 15]);
    }
    return out;
}

QString TextCopyOf(const SecretBytes& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

void WipeText(QString& text) {
    if (text.isEmpty()) {
        text = QString();
        return;
    }
    // Asking a shared string for writable data would detach it first, so the overwriting would hit
    // a fresh copy and leave the shared characters as they were.
    if (text.isDetached()) {
        OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    } else {
        LogWarning(QStringLiteral("key text still held elsewhere"),
                   {{QStringLiteral("reason"), QStringLiteral("a receiver kept a copy; it was not overwritten")}});
    }
    text = QString();
}

}  // namespace cdrc::crypto
