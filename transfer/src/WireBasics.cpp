/*
 * Computes CRC-32 checksums through zlib, as a number or as hex text, and wraps typed payloads in
 * the compact JSON envelope of the file-transfer channel.
 */
#include "cdrc/transfer/WireBasics.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <zlib.h>

namespace cdrc::transfer {

std::uint32_t Crc32(const void* data, std::size_t size) {
    // An empty block gives zero without zlib seeing the pointer, which may then be null.
    if (size == 0) return 0;
    return static_cast<std::uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

std::string Crc32Hex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::uint32_t crc = Crc32(data, size);
    std::string hex(8, '0');
    // Highest digit first, with shifts from 28 down to 0: 0x1a becomes "0000001a".
    for (int i = 0; i < 8; ++i) hex[i] = kDigits[(crc >> (28 - 4 * i)) & 0xfu];
    return hex;
}

std::string MakeWireMessage(const QString& type, const QJsonValue& payload) {
    QJsonObject envelope;
    envelope.insert(QStringLiteral("type"), type);
    envelope.insert(QStringLiteral("channel"), QStringLiteral("file-transfer"));
    envelope.insert(QStringLiteral("payload"), payload);
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace cdrc::transfer
