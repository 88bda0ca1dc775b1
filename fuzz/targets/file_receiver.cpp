// The receiving side of the data-channel file protocol, fed a sequence of
// messages from the input. Each record starts with a kind byte:
//   0  a raw text message (two-byte length and bytes)
//   1  a raw binary message (two-byte length and bytes)
//   2  "file-metadata" with a name (two-byte length and bytes) and a size
//      (four bytes)
//   3  a chunk with its right checksum: index (two bytes), fill byte, and
//      whether the bytes come in two messages (one byte)
//   4  "file-complete"
// Properties: whatever the sender says, everything the receiver leaves is a
// regular file directly in the save folder under a name that is neither
// hidden nor a path, and it acknowledges only chunks of the announced file.

#include "FuzzSupport.h"

#include "FileProtocol.h"
#include "FileReceiver.h"
#include "PeerTransport.h"
#include "cdrc/transfer/WireBasics.h"

#include <QJsonObject>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

using cdrc::fuzz::InputReader;
namespace protocol = cdrc::transfer::protocol;
namespace fs = std::filesystem;

class AnswerLog final : public cdrc::transfer::PeerTransport {
public:
    std::uint64_t declaredChunks = 0;

    bool SendText(const std::string& text) override {
        const auto message = protocol::ParseControlMessage(text);
        FUZZ_CHECK(message.has_value(), "the receiver sent a text that is no JSON object");
        if (message->type == protocol::kFileChunkAck) {
            const auto index = protocol::ChunkIndexMember(message->payload.toObject());
            FUZZ_CHECK(index && *index < declaredChunks, "acknowledged a chunk outside the announced file");
        }
        return true;
    }
    bool SendBinary(const std::byte*, std::size_t) override {
        cdrc::fuzz::Violation("receiver sends text only", "the receiver sent a binary message");
    }
    bool WaitBufferedBelow(std::size_t, int) override { return true; }
};

std::string Text(const QByteArray& bytes) { return std::string(bytes.constData(), static_cast<size_t>(bytes.size())); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path saveDir = cdrc::fuzz::FreshFolder(QStringLiteral("received")).toStdString();
    InputReader input(data, size);
    AnswerLog transport;
    cdrc::transfer::Config config;
    // The size the receiver took, as it reports it.
    std::uint64_t declaredSize = 0;
    cdrc::transfer::Callbacks callbacks;
    callbacks.onFileInfo = [&](const cdrc::transfer::FileInfo& info) {
        declaredSize = info.size;
        transport.declaredChunks = protocol::ChunkCount(info.size);
    };
    auto receiver = std::make_unique<cdrc::transfer::FileReceiver>(config, &transport, saveDir.string(), callbacks);
    std::vector<std::byte> chunk;
    while (!input.Empty()) {
        switch (input.Byte() % 5) {
        case 0: receiver->HandleMessage(Text(input.Piece(8192))); break;
        case 1: {
            const QByteArray bytes = input.Piece();
            receiver->HandleBinary(reinterpret_cast<const std::byte*>(bytes.constData()),
                                   static_cast<size_t>(bytes.size()));
            break;
        }
        case 2: {
            const QString name = QString::fromUtf8(input.Piece(512));
            const std::uint32_t fileSize = input.Uint32();
            receiver->HandleMessage(cdrc::transfer::MakeWireMessage(
                protocol::kFileMetadata, QJsonObject{{QStringLiteral("id"), QStringLiteral("file_1_00000000")},
                                                     {QStringLiteral("name"), name},
                                                     {QStringLiteral("size"), static_cast<double>(fileSize)},
                                                     {QStringLiteral("type"), QStringLiteral("text/plain")}}));
            break;
        }
        case 3: {
            const std::uint64_t index = input.Uint16();
            const auto fill = static_cast<std::byte>(input.Byte());
            const bool split = (input.Byte() & 1) != 0;
            chunk.assign(protocol::ChunkLength(declaredSize, index), fill);
            receiver->HandleMessage(cdrc::transfer::MakeWireMessage(
                protocol::kFileChunkInfo,
                QJsonObject{{QStringLiteral("fileId"), QStringLiteral("file_1_00000000")},
                            {QStringLiteral("chunkIndex"), static_cast<double>(index)},
                            {QStringLiteral("totalChunks"), static_cast<double>(protocol::ChunkCount(declaredSize))},
                            {QStringLiteral("checksum"),
                             QString::fromLatin1(cdrc::transfer::Crc32Hex(chunk.data(), chunk.size()))}}));
            const std::size_t first = split ? chunk.size() / 2 : chunk.size();
            receiver->HandleBinary(chunk.data(), first);
            if (split) {
                receiver->HandleBinary(chunk.data() + first, chunk.size() - first);
            }
            break;
        }
        case 4:
            receiver->HandleMessage(cdrc::transfer::MakeWireMessage(
                protocol::kFileComplete, QJsonObject{{QStringLiteral("fileId"), QStringLiteral("file_1_00000000")}}));
            break;
        }
    }
    receiver.reset();
    cdrc::fuzz::Trace("declared " + std::to_string(declaredSize) + " bytes");

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(saveDir, ec)) {
        const std::string name = entry.path().filename().string();
        FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink(), "left something that is no file: " + name);
        FUZZ_CHECK(!name.empty() && name[0] != '.', "saved a hidden file: " + name);
    }
    FUZZ_CHECK(!ec, "cannot list the save folder");
    return 0;
}
