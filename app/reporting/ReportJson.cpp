/*
 * Turns a CBOR value tree into compact JSON text by recursive descent. write() picks the form by
 * the value's type and calls itself for map values and array elements, while writeString() and
 * writeDouble() handle the leaves that need care. The text grows in one buffer owned by
 * writeJson(), and nothing is kept between calls.
 */
#include "reporting/ReportJson.h"

#include <QCborArray>
#include <QCborMap>

#include <cmath>
#include <cstdio>

namespace crashreport {

namespace {

void writeString(QByteArray& out, const QString& text) {
    out += '"';
    // Works on UTF-8 bytes: those from 0x80 up pass through unescaped, so non-ASCII text stays
    // UTF-8 in the output.
    const QByteArray utf8 = text.toUtf8();
    for (const char raw : utf8) {
        // Where char is signed, a byte such as 0xE4 would be negative and wrongly pass the test
        // for control characters below.
        const auto c = static_cast<unsigned char>(raw);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += raw;
            }
        }
    }
    out += '"';
}

void writeDouble(QByteArray& out, double value) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[40];
    // 17 significant digits are enough to read the same double back. 2.0 is printed as "2" and
    // gets ".0" below; a text with an exponent is left as it is.
    std::snprintf(text, sizeof text, "%.17g", value);
    out += text;
    const QByteArrayView written(text);
    if (!written.contains('.') && !written.contains('e') && !written.contains('E')) {
        out += ".0";
    }
}

void write(QByteArray& out, const QCborValue& value) {
    if (value.isMap()) {
        out += '{';
        bool first = true;
        const QCborMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!first) out += ',';
            first = false;
            writeString(out, it.key().toString());
            out += ':';
            write(out, it.value());
        }
        out += '}';
    } else if (value.isArray()) {
        out += '[';
        bool first = true;
        for (const QCborValue& element : value.toArray()) {
            if (!first) out += ',';
            first = false;
            write(out, element);
        }
        out += ']';
    } else if (value.isInteger()) {
        out += QByteArray::number(value.toInteger());
    } else if (value.isDouble()) {
        writeDouble(out, value.toDouble());
    } else if (value.isBool()) {
        out += value.toBool() ? "true" : "false";
    } else if (value.isString()) {
        writeString(out, value.toString());
    } else {
        // Null and undefined end here, and so do CBOR types without a branch above, such as byte
        // strings.
        out += "null";
    }
}

}  // namespace

QByteArray writeJson(const QCborValue& value) {
    QByteArray out;
    write(out, value);
    return out;
}

}  // namespace crashreport
