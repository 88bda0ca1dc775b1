#pragma once

// Checksums and the text envelope of the data channel's control messages.

#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cdrc::transfer {

// CRC-32/ISO-HDLC (zlib's and Ethernet's CRC-32); 0 for an empty range.
std::uint32_t Crc32(const void* data, std::size_t size);

// Crc32 as exactly 8 lower-case hexadecimal digits.
std::string Crc32Hex(const void* data, std::size_t size);

// The compact UTF-8 JSON envelope {"type", "channel": "file-transfer", "payload"}.
std::string MakeWireMessage(const QString& type, const QJsonValue& payload);

}  // namespace cdrc::transfer
