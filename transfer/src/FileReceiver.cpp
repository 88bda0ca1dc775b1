#include "FileReceiver.h"

#include "FileProtocol.h"
#include "SafeFileName.h"
#include "cdrc/PrivateFolders.h"
#include "cdrc/transfer/WireBasics.h"
#include "tcrypto/file_identity.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace cdrc::transfer {
namespace {

using Clock = std::chrono::steady_clock;

const char kTextBadSize[] = "对方声明的文件大小不合法";
const char kTextNoSaveDir[] = "无法创建保存目录: ";
const char kTextCannotCreate[] = "无法写入保存目录: ";
const char kTextWriteFailed[] = "写入文件失败: ";
const char kTextIncomplete[] = "对方已结束传输，但数据不完整";
const char kTextRenameFailed[] = "无法生成最终文件: ";
const char kTextNoStart[] = "对方长时间未开始发送文件";
const char kTextStalled[] = "传输长时间无进展，已中止";
const char kTextFailed[] = "传输失败";

// A sender has at most a few chunks in flight (its buffered-amount cap);
// more waiting announcements than this mean lost binary messages.
constexpr std::size_t kMaxWaitingAnnouncements = 16;

// Writes all of `data` at `offset`; false with errno set on failure.
bool WriteAll(int fd, const std::byte* data, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

}  // namespace

FileReceiver::FileReceiver(const Config& config, PeerTransport* transport, std::string saveDir,
                           const Callbacks& callbacks)
    : config_(config), transport_(transport), saveDir_(std::move(saveDir)), callbacks_(callbacks) {}

FileReceiver::~FileReceiver() {
    if (partFd_ >= 0) ::close(partFd_);
}

void FileReceiver::HandleMessage(const std::string& text) {
    const auto message = protocol::ParseControlMessage(text);
    if (!message) return;
    if (message->type == protocol::kFileChunkInfo) {
        OnChunkInfo(text);
    } else if (message->type == protocol::kFileMetadata) {
        OnMetadata(text);
    } else if (message->type == protocol::kFileComplete) {
        OnComplete();
    } else if (message->type == protocol::kFileList) {
        OnFileList(text);
    }
}

void FileReceiver::OnChunkInfo(const std::string& text) {
    const auto message = protocol::ParseControlMessage(text);
    if (!message) return;
    const QJsonObject payload = message->payload.toObject();
    const auto index = protocol::ChunkIndexMember(payload);
    if (!index) return;
    std::optional<Announcement> abandoned;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || *index >= totalChunks_) return;
        announced_.push_back({*index, protocol::TextMember(payload, QStringLiteral("checksum"))});
        // More announcements than a sender ever has in flight: the oldest
        // one's bytes are not coming. Refuse it so that it is sent again.
        if (announced_.size() > kMaxWaitingAnnouncements) {
            abandoned = std::move(announced_.front());
            announced_.pop_front();
            gathered_.clear();
        }
    }
    if (abandoned) SendAck(abandoned->index, false, Crc32Hex(nullptr, 0));
}

void FileReceiver::OnFileList(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (requestSent_) return;
    }
    const auto message = protocol::ParseControlMessage(text);
    if (!message) return;
    const QJsonArray list = message->payload.toArray();
    if (list.isEmpty()) return;
    const QJsonObject entry = list.first().toObject();
    const std::string id = protocol::TextMember(entry, QStringLiteral("id"));
    const std::string name = protocol::TextMember(entry, QStringLiteral("name"));
    if (id.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (requestSent_) return;
        requestSent_ = true;
    }
    changed_.notify_all();
    QJsonObject request;
    request.insert(QStringLiteral("fileId"), QString::fromStdString(id));
    request.insert(QStringLiteral("fileName"), QString::fromStdString(name));
    transport_->SendText(MakeWireMessage(protocol::kFileRequest, request));
}

void FileReceiver::OnMetadata(const std::string& text) {
    const auto message = protocol::ParseControlMessage(text);
    if (!message) return;
    const QJsonObject payload = message->payload.toObject();
    const QJsonValue sizeValue = payload.value(QStringLiteral("size"));
    const double size = sizeValue.isUndefined() ? 0.0 : sizeValue.toDouble(std::nan(""));
    if (!(size >= 0 && size <= static_cast<double>(protocol::kMaxFileBytes))) {
        Finish(false, kTextBadSize);
        return;
    }
    FileInfo info;
    info.id = protocol::TextMember(payload, QStringLiteral("id"));
    info.name = SanitizeFileName(protocol::TextMember(payload, QStringLiteral("name")));
    info.type = protocol::TextMember(payload, QStringLiteral("type"));
    info.size = static_cast<std::uint64_t>(size);
    {
        std::lock_guard lock(mutex_);
        if (metadataAccepted_ || finished_) return;
        metadataAccepted_ = true;
    }
    changed_.notify_all();

    // The folders made for it are the user's alone, as the file is.
    std::error_code ec;
    if (!std::filesystem::is_directory(saveDir_, ec) &&
        !cdrc::detail::MakePrivatePath(QString::fromUtf8(saveDir_.data(), static_cast<qsizetype>(saveDir_.size())))) {
        Finish(false, kTextNoSaveDir + saveDir_);
        return;
    }
    std::string error;
    PartFile part = CreateFreePartFile(saveDir_, info.name, &error, config_.recordPartFile);
    if (part.fd < 0) {
        Finish(false, kTextCannotCreate + error);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            // Aborted while the file was being created: leave nothing behind.
            ::close(part.fd);
            part.record->Remove();
            return;
        }
        fileInfo_ = info;
        totalChunks_ = protocol::ChunkCount(info.size);
        finalPath_ = part.finalPath;
        partPath_ = part.partPath;
        partFd_ = part.fd;
        partRecord_ = std::move(part.record);
        ++progressCount_;
    }
    changed_.notify_all();
    if (callbacks_.onFileInfo) callbacks_.onFileInfo(info);
    if (callbacks_.onProgress) callbacks_.onProgress(0, info.size);
}

void FileReceiver::HandleBinary(const std::byte* data, std::size_t length) {
    std::deque<Announcement> waiting;
    std::vector<std::byte> whole;
    bool shortMessage = false;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || announced_.empty() || partFd_ < 0) return;
        const std::uint64_t expected = protocol::ChunkLength(fileInfo_.size, announced_.front().index);
        if (!gathered_.empty() && gathered_.size() + length > expected) {
            // Pieces never span two messages: what was gathered was a
            // message too short for its chunk, and this one starts the next.
            whole.swap(gathered_);
            waiting = {announced_.front()};
            announced_.pop_front();
            shortMessage = true;
        } else if (gathered_.empty() && length >= expected) {
            // The usual case: the chunk came as one message (or too long).
        } else {
            gathered_.insert(gathered_.end(), data, data + length);
            if (gathered_.size() < expected) return;  // wait for the rest
            whole.swap(gathered_);
            data = whole.data();
            length = whole.size();
        }
        if (!shortMessage) waiting = announced_;
    }
    if (shortMessage) {
        SendAck(waiting.front().index, false, Crc32Hex(whole.data(), whole.size()));
        HandleBinary(data, length);
        return;
    }
    TakeMessage(std::move(waiting), data, length);
}

void FileReceiver::TakeMessage(std::deque<Announcement> waiting, const std::byte* data, std::size_t length) {
    const std::string computed = Crc32Hex(data, length);
    // Normally the bytes belong to the oldest announcement. When an earlier
    // binary message never came, they match a later one: the skipped chunks
    // are refused and sent again. A chunk counts only with exactly its own
    // length and, when one was announced, its checksum.
    std::size_t match = 0;
    while (match < waiting.size() && !(length == protocol::ChunkLength(fileInfo_.size, waiting[match].index) &&
                                       (waiting[match].checksum.empty() || waiting[match].checksum == computed))) {
        ++match;
    }
    const bool accepted = match < waiting.size();
    const std::size_t consumed = accepted ? match + 1 : 1;
    std::uint64_t written = 0;
    bool writeFailed = false;
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || partFd_ < 0) return;
        // Only what is still at the front is consumed (an abort may have
        // cleared it meanwhile).
        for (std::size_t i = 0; i < consumed && !announced_.empty(); ++i) announced_.pop_front();
        if (accepted) {
            if (WriteAll(partFd_, data, length, protocol::ChunkOffset(waiting[match].index))) {
                writtenChunks_.insert(waiting[match].index);
                written = writtenChunks_.size();
                ++progressCount_;
            } else {
                writeFailed = true;
                reason = std::strerror(errno);
            }
        }
    }
    if (writeFailed) {
        Finish(false, kTextWriteFailed + reason);
        return;
    }
    for (std::size_t i = 0; i + 1 < consumed; ++i) SendAck(waiting[i].index, false, Crc32Hex(nullptr, 0));
    if (!accepted) {
        SendAck(waiting.front().index, false, computed);
        return;
    }
    changed_.notify_all();
    SendAck(waiting[match].index, true, computed);
    if (callbacks_.onProgress) {
        callbacks_.onProgress(protocol::ChunkProgress(written, fileInfo_.size), fileInfo_.size);
    }
}

void FileReceiver::SendAck(std::uint64_t index, bool success, const std::string& checksum) {
    QJsonObject ack;
    ack.insert(QStringLiteral("fileId"), QString::fromStdString(fileInfo_.id));
    ack.insert(QStringLiteral("chunkIndex"), static_cast<double>(index));
    ack.insert(QStringLiteral("success"), success);
    ack.insert(QStringLiteral("checksum"), QString::fromStdString(checksum));
    transport_->SendText(MakeWireMessage(protocol::kFileChunkAck, ack));
}

void FileReceiver::OnComplete() {
    const std::uint64_t size = fileInfo_.size;
    const std::string received = [&] {
        QJsonObject payload;
        payload.insert(QStringLiteral("fileId"), QString::fromStdString(fileInfo_.id));
        return MakeWireMessage(protocol::kFileReceived, payload);
    }();
    const auto onProgress = callbacks_.onProgress;
    PeerTransport* const transport = transport_;
    {
        std::unique_lock lock(mutex_);
        if (finished_ || partFd_ < 0) return;
        struct stat st {};
        if (writtenChunks_.size() < totalChunks_ || ::fstat(partFd_, &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) != size) {
            lock.unlock();
            Finish(false, kTextIncomplete);
            return;
        }
        // Published from its descriptor, after the close has told whether
        // every byte was written: only the very file written is saved.
        const int fd = std::exchange(partFd_, -1);
        const tcrypto::unique_fd held = tcrypto::hold_open_file(fd);
        if (::close(fd) != 0) {
            const std::string reason = std::strerror(errno);
            partRecord_->Remove();
            finished_ = true;
            outcomeText_ = kTextWriteFailed + reason;
            lock.unlock();
            changed_.notify_all();
            return;
        }
        // Publishing and decision under one lock: an abort from another
        // thread either comes first (and removed the ".part") or finds
        // success reserved, never a saved file reported as failed.
        std::string error;
        if (!held || !PublishPartFile(held.get(), partPath_, finalPath_, &error)) {
            // The whole file stays under its ".part" name (while that still
            // holds it), the user's now.
            partRecord_->Forget();
            finished_ = true;
            outcomeText_ = kTextRenameFailed + finalPath_;
            lock.unlock();
            changed_.notify_all();
            return;
        }
        partRecord_->Forget();
        // The sender's disconnection that follows "file-received" must not
        // turn this into a failed receive.
        confirming_ = true;
    }
    // Only once the confirmation is handed over and the last progress
    // reported does the waiting thread learn of the end: it closes the
    // connection then, and a message still to be sent would be lost.
    transport->SendText(received);
    if (onProgress) onProgress(size, size);
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        succeeded_ = true;
    }
    changed_.notify_all();
}

void FileReceiver::CloseAndRemovePartLocked() {
    if (partFd_ < 0) return;
    ::close(partFd_);
    partFd_ = -1;
    partRecord_->Remove();
}

void FileReceiver::Finish(bool success, const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (finished_ || confirming_) return;
        finished_ = true;
        succeeded_ = success;
        outcomeText_ = text;
        if (!success) CloseAndRemovePartLocked();
    }
    changed_.notify_all();
}

void FileReceiver::Abort(const std::string& reason) { Finish(false, reason); }

bool FileReceiver::Received() {
    std::lock_guard lock(mutex_);
    return finished_ && succeeded_;
}

bool FileReceiver::Saved() {
    std::lock_guard lock(mutex_);
    return confirming_ || (finished_ && succeeded_);
}

bool FileReceiver::Await(int startSec, int stallSec, std::string* savedPath, std::string* error) {
    std::unique_lock lock(mutex_);
    const auto startDeadline = Clock::now() + std::chrono::seconds(startSec);
    if (!changed_.wait_until(lock, startDeadline, [&] { return metadataAccepted_ || finished_; })) {
        lock.unlock();
        Finish(false, kTextNoStart);
        lock.lock();
    }
    while (!finished_) {
        const std::uint64_t seen = progressCount_;
        const auto deadline = Clock::now() + std::chrono::seconds(stallSec);
        if (!changed_.wait_until(lock, deadline, [&] { return finished_ || progressCount_ != seen; })) {
            lock.unlock();
            Finish(false, kTextStalled);
            lock.lock();
        }
    }
    if (succeeded_) {
        if (savedPath) *savedPath = finalPath_;
        return true;
    }
    if (error) *error = outcomeText_.empty() ? std::string(kTextFailed) : outcomeText_;
    return false;
}

}  // namespace cdrc::transfer
