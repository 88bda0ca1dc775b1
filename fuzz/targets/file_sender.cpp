// The sending side of the data-channel file protocol against a receiver
// whose every answer comes from the input. The transfer runs on this thread:
// the receiver answers inside the sender's own sends, and the sender waits
// for nothing (a stall limit of 0 s), so a run is quick and repeatable.
//
// Input: four bytes for the file size (up to five chunks and one byte), then
// one script byte per event, read as the sender sends:
//   "file-metadata"   0xff refuses it (closed channel)
//   each chunk        0xff refuses it; else bits 0-1: number of answers,
//                     bit 2: then a raw text message (two-byte length and
//                     bytes), bit 3: then an abort; each answer is one byte:
//                     bit 0 set for a refusal, bit 1 set for another chunk
//                     (bits 2-7 pick it, possibly out of range)
//   "file-complete"   bit 0 refuses it, bit 1 aborts instead of confirming
//
// Properties: "file-complete" goes out only when every chunk's latest answer
// is a success given after its latest sending, and a send that succeeds has
// had "file-complete" accepted by the channel.

#include "FuzzSupport.h"

#include "FileProtocol.h"
#include "FileSender.h"
#include "PeerTransport.h"
#include "cdrc/transfer/WireBasics.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <map>
#include <memory>

namespace {

using cdrc::fuzz::InputReader;
using cdrc::transfer::FileSender;
namespace protocol = cdrc::transfer::protocol;

struct ChunkRecord {
    std::uint64_t lastSent = 0;      // step of the latest sending (0: never)
    std::uint64_t lastAnswered = 0;  // step of the latest answer (0: none)
    bool lastSuccess = false;
};

class ScriptedReceiver final : public cdrc::transfer::PeerTransport {
public:
    ScriptedReceiver(InputReader& script, std::uint64_t totalChunks, std::uint64_t size)
        : script_(script), totalChunks_(totalChunks), size_(size) {}

    void Attach(FileSender* sender) { sender_ = sender; }
    bool CompleteAccepted() const { return completeAccepted_; }

    bool SendText(const std::string& text) override {
        const auto message = protocol::ParseControlMessage(text);
        FUZZ_CHECK(message.has_value(), "the sender sent a text that is no JSON object");
        if (message->type == protocol::kFileMetadata) {
            return script_.Byte() != 0xff;
        }
        if (message->type == protocol::kFileChunkInfo) {
            const auto index = protocol::ChunkIndexMember(message->payload.toObject());
            FUZZ_CHECK(index && *index < totalChunks_, "announced a chunk out of range");
            announced_ = *index;
            return true;
        }
        if (message->type == protocol::kFileComplete) {
            CheckEveryChunkDelivered();
            const uint8_t choice = script_.Byte();
            if (choice & 1) {
                return false;
            }
            completeAccepted_ = true;
            if (choice & 2) {
                sender_->Abort("aborted by the script");
            } else {
                Deliver(cdrc::transfer::MakeWireMessage(protocol::kFileReceived,
                                                        QJsonObject{{QStringLiteral("fileId"), QStringLiteral("x")}}));
            }
            return true;
        }
        return true;
    }

    bool SendBinary(const std::byte*, std::size_t length) override {
        FUZZ_CHECK(length == protocol::ChunkLength(size_, announced_), "a chunk of the wrong length");
        const uint8_t action = script_.Byte();
        if (action == 0xff) {
            return false;
        }
        chunks_[announced_].lastSent = ++step_;
        for (int i = 0; i < (action & 3); ++i) {
            const uint8_t answer = script_.Byte();
            const bool success = (answer & 1) == 0;
            const double index = (answer & 2) == 0 ? static_cast<double>(announced_)
                                                   : static_cast<double>((answer >> 2) % (totalChunks_ + 2));
            Deliver(cdrc::transfer::MakeWireMessage(
                protocol::kFileChunkAck, QJsonObject{{QStringLiteral("fileId"), QStringLiteral("x")},
                                                     {QStringLiteral("chunkIndex"), index},
                                                     {QStringLiteral("success"), success},
                                                     {QStringLiteral("checksum"), QStringLiteral("00000000")}}));
        }
        if (action & 4) {
            const QByteArray raw = script_.Piece(4096);
            Deliver(raw.toStdString());
        }
        if (action & 8) {
            sender_->Abort("aborted by the script");
        }
        return true;
    }

    bool WaitBufferedBelow(std::size_t, int) override { return true; }

private:
    // Hands a message to the sender, noting first what an answer means for
    // the chunk it names (read with the protocol's own readers).
    void Deliver(const std::string& text) {
        if (const auto message = protocol::ParseControlMessage(text);
            message && message->type == protocol::kFileChunkAck) {
            const QJsonObject payload = message->payload.toObject();
            const auto index = protocol::ChunkIndexMember(payload);
            if (index && *index < totalChunks_) {
                ChunkRecord& record = chunks_[*index];
                record.lastAnswered = ++step_;
                record.lastSuccess = payload.value(QStringLiteral("success")).toBool(false);
            }
        }
        sender_->HandleMessage(text);
    }

    void CheckEveryChunkDelivered() {
        for (std::uint64_t i = 0; i < totalChunks_; ++i) {
            const ChunkRecord& record = chunks_[i];
            FUZZ_CHECK(record.lastSent > 0 && record.lastAnswered > record.lastSent && record.lastSuccess,
                       "file-complete while chunk " + std::to_string(i) + " (sent at step " +
                           std::to_string(record.lastSent) + ") has " +
                           (record.lastAnswered > record.lastSent ? std::string("a refusal as its latest answer")
                                                                  : "no answer since it was sent"));
        }
    }

    InputReader& script_;
    const std::uint64_t totalChunks_;
    const std::uint64_t size_;
    FileSender* sender_ = nullptr;
    std::uint64_t announced_ = 0;
    std::uint64_t step_ = 0;
    std::map<std::uint64_t, ChunkRecord> chunks_;
    bool completeAccepted_ = false;
};

QString g_filePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_filePath = QDir(cdrc::fuzz::ScratchFolder()).filePath(QStringLiteral("outgoing.bin"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader script(data, size);
    const std::uint64_t fileSize = script.Uint32() % (5 * protocol::kChunkBytes + 2);
    {
        QFile file(g_filePath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(static_cast<qint64>(fileSize))) {
            cdrc::fuzz::Violation("input written", "cannot write " + g_filePath.toStdString());
        }
    }
    cdrc::transfer::Config config;
    config.stallTimeoutSec = 0;
    ScriptedReceiver receiver(script, protocol::ChunkCount(fileSize), fileSize);
    auto sender =
        std::make_unique<FileSender>(config, &receiver, g_filePath.toStdString(), cdrc::transfer::Callbacks{});
    receiver.Attach(sender.get());
    sender->AnnounceFile();
    sender->HandleMessage(cdrc::transfer::MakeWireMessage(
        protocol::kFileRequest, QJsonObject{{QStringLiteral("fileId"), QStringLiteral("x")}}));
    std::string error;
    const bool ok = sender->Await(0, &error);
    FUZZ_CHECK(!ok || receiver.CompleteAccepted(), "the send succeeded though \"file-complete\" never went out");
    FUZZ_CHECK(ok || !error.empty(), "a failed send without text");
    cdrc::fuzz::Trace(ok ? "sent" : "failed: " + error);
    return 0;
}
