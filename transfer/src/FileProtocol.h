#pragma once

// The data-channel file protocol: message names, chunk arithmetic and the
// readers both sides use for incoming control messages.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace cdrc::transfer::protocol {

inline constexpr std::uint64_t kChunkBytes = 262144;  // 2^18
inline constexpr int kChunkShift = 18;
inline constexpr std::uint64_t kMaxFileBytes = 1099511627776ull;  // 2^40

inline const QString kFileList = QStringLiteral("file-list");
inline const QString kFileRequest = QStringLiteral("file-request");
inline const QString kFileMetadata = QStringLiteral("file-metadata");
inline const QString kFileChunkInfo = QStringLiteral("file-chunk-info");
inline const QString kFileChunkAck = QStringLiteral("file-chunk-ack");
inline const QString kFileComplete = QStringLiteral("file-complete");
inline const QString kFileReceived = QStringLiteral("file-received");

// Number of chunks of a file of `size` bytes (0 for an empty file).
constexpr std::uint64_t ChunkCount(std::uint64_t size) { return (size + (kChunkBytes - 1)) >> kChunkShift; }

// Byte offset of chunk `index`.
constexpr std::uint64_t ChunkOffset(std::uint64_t index) { return index << kChunkShift; }

// Length of chunk `index` of a file of `size` bytes; 0 past the end.
constexpr std::uint64_t ChunkLength(std::uint64_t size, std::uint64_t index) {
    const std::uint64_t offset = ChunkOffset(index);
    if (index >= ChunkCount(size)) return 0;
    const std::uint64_t rest = size - offset;
    return rest < kChunkBytes ? rest : kChunkBytes;
}

// Progress shown for `chunks` whole chunks of a file of `size` bytes.
constexpr std::uint64_t ChunkProgress(std::uint64_t chunks, std::uint64_t size) {
    const std::uint64_t done = chunks << kChunkShift;
    return done < size ? done : size;
}

// One incoming control message: its "type" and "payload".
struct ControlMessage {
    QString type;
    QJsonValue payload;
};

// Parses a text message; nothing when it is not a JSON object.
std::optional<ControlMessage> ParseControlMessage(const std::string& text);

// A number member read as a double with `fallback` when missing or not a number.
double NumberMember(const QJsonObject& object, const QString& key, double fallback);

// A chunk index member: nothing when missing, not a number or negative;
// otherwise the value truncated toward zero.
std::optional<std::uint64_t> ChunkIndexMember(const QJsonObject& object);

// A string member as UTF-8, empty when missing or not a string.
std::string TextMember(const QJsonObject& object, const QString& key);

// The file id: "file_" + milliseconds since the epoch + "_" + Crc32Hex of the name.
std::string MakeFileId(std::int64_t epochMs, const std::string& name);

}  // namespace cdrc::transfer::protocol
