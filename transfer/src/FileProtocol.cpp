/*
 * Reads control messages leniently: a missing or mistyped member becomes a fallback value rather
 * than an error, and only text that is not a JSON object is refused.
 */
#include "FileProtocol.h"

#include "cdrc/transfer/WireBasics.h"

#include <QJsonDocument>

#include <cmath>

namespace cdrc::transfer::protocol {

std::optional<ControlMessage> ParseControlMessage(const std::string& text) {
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())));
    if (!document.isObject()) return std::nullopt;
    const QJsonObject root = document.object();
    return ControlMessage{root.value(QStringLiteral("type")).toString(), root.value(QStringLiteral("payload"))};
}

double NumberMember(const QJsonObject& object, const QString& key, double fallback) {
    return object.value(key).toDouble(fallback);
}

std::optional<std::uint64_t> ChunkIndexMember(const QJsonObject& object) {
    // The fallback of -1 sends a missing or non-numeric member down the same path as a negative
    // one. An index of 2.9 becomes 2, while -0.5 is refused.
    const double value = NumberMember(object, QStringLiteral("chunkIndex"), -1);
    // Indexes at or above 2^64 cannot be converted; they are out of range anyway.
    if (!(value >= 0) || value >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::string TextMember(const QJsonObject& object, const QString& key) {
    return object.value(key).toString().toStdString();
}

std::string MakeFileId(std::int64_t epochMs, const std::string& name) {
    return "file_" + std::to_string(epochMs) + "_" + Crc32Hex(name.data(), name.size());
}

}  // namespace cdrc::transfer::protocol
