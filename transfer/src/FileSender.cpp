/*
 * Sends one local file over a data channel in numbered chunks, each announced as text with its
 * checksum and then sent as bytes. Two threads meet here: HandleMessage, on the connection's
 * thread, records requests and answers under mutex_ and signals changed_, while the thread in
 * Await runs RunTransfer and waits for them. AnnounceFile comes before Await, since nothing is
 * read or sent until the receiver asks for the file. Refused chunks are sent again, then
 * "file-complete" closes the exchange. The outcome is decided once, by whoever sets finished_
 * first, be it RunTransfer or an outside Abort.
 */
#include "FileSender.h"

#include "FileProtocol.h"
#include "cdrc/transfer/WireBasics.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMimeDatabase>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace cdrc::transfer {
namespace {

using Clock = std::chrono::steady_clock;

const char kTextNoRequest[] = "对方未发起下载请求";
const char kTextCannotOpen[] = "无法读取待发送文件: ";
const char kTextChannelClosed[] = "数据通道已关闭";
const char kTextNotDraining[] = "对方长时间未接收数据，传输中止";
const char kTextReadFailed[] = "读取文件分块失败";
const char kTextAckTimeout[] = "等待对方确认超时，传输中止";
const char kTextTooManyBad[] = "多个数据块校验失败，传输中止";
const char kTextFailed[] = "传输失败";
const char kLogUnconfirmed[] = "文件已发送完毕，但未在 15 秒内收到对方的接收确认";

// Passes after the first one, so a chunk goes out at most four times: once in pass 0 and again in
// passes 1, 2 and 3.
constexpr int kMaxResendPasses = 3;
// kLogUnconfirmed spells this number out, so the two have to change together.
constexpr auto kConfirmationWait = std::chrono::seconds(15);

// Reads exactly `length` bytes at `offset`; false on an error or a short file.
bool ReadExactly(int fd, std::byte* buffer, std::size_t length, std::uint64_t offset) {
    // pread may return fewer bytes than asked for, so the loop moves on by what it got. With 100
    // bytes wanted and 60 read, the next call asks for 40 bytes, 60 further on.
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        // A signal interrupted the call before it read anything: the same range is tried again.
        if (got < 0 && errno == EINTR) continue;
        // Zero means the end of the file, where repeating the call would loop forever.
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Closes a descriptor when the transfer ends, whichever way.
struct FdCloser {
    int fd;
    // A failed open leaves a negative descriptor, which must not be closed.
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Shared by the announcement and the metadata, so that both describe the file alike. The size
// travels as a JSON number, held in a double, which is exact up to 2^53 bytes.
QJsonObject DescribeFile(const FileInfo& info) {
    QJsonObject object;
    object.insert(QStringLiteral("id"), QString::fromStdString(info.id));
    object.insert(QStringLiteral("name"), QString::fromStdString(info.name));
    object.insert(QStringLiteral("size"), static_cast<double>(info.size));
    object.insert(QStringLiteral("type"), QString::fromStdString(info.type));
    return object;
}

}  // namespace

// Fixes the file's description once. The size measured here sets the number of chunks and the
// length of each, whatever happens to the file later. A file that cannot be measured counts as
// empty here without an exception; whether it can be opened shows in RunTransfer.
FileSender::FileSender(const Config& config, PeerTransport* transport, std::string filePath, const Callbacks& callbacks)
    : config_(config), transport_(transport), filePath_(std::move(filePath)), callbacks_(callbacks) {
    const std::filesystem::path path(filePath_);
    fileInfo_.name = path.filename().string();
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    fileInfo_.size = ec ? 0 : static_cast<std::uint64_t>(size);
    const QString mime = QMimeDatabase().mimeTypeForFile(QString::fromStdString(filePath_)).name();
    fileInfo_.type = mime.isEmpty() ? std::string("application/octet-stream") : mime.toStdString();
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    fileInfo_.id = protocol::MakeFileId(now.count(), fileInfo_.name);
    totalChunks_ = protocol::ChunkCount(fileInfo_.size);
}

void FileSender::AnnounceFile() {
    QJsonObject entry = DescribeFile(fileInfo_);
    entry.insert(QStringLiteral("status"), QStringLiteral("ready"));
    entry.insert(QStringLiteral("progress"), 0);
    transport_->SendText(MakeWireMessage(protocol::kFileList, QJsonArray{entry}));
}

// Runs while RunTransfer may be sending. Each branch changes the shared state under mutex_ and
// wakes the waiters after releasing it; messages that do not parse or have another type are
// ignored.
void FileSender::HandleMessage(const std::string& text) {
    const auto message = protocol::ParseControlMessage(text);
    if (!message) return;
    const QJsonObject payload = message->payload.toObject();
    if (message->type == protocol::kFileChunkAck) {
        const auto index = protocol::ChunkIndexMember(payload);
        if (!index) return;
        // An answer without a boolean "success" counts as a refusal, so the chunk is sent again.
        const bool success = payload.value(QStringLiteral("success")).toBool(false);
        std::uint64_t acked = 0;
        {
            std::lock_guard lock(mutex_);
            // An index past the end would otherwise enter failedChunks_ and be sent as a chunk
            // that does not exist.
            if (*index >= totalChunks_) return;
            // The latest answer counts: a refusal after a success is a refusal.
            if (success) {
                ackedChunks_.insert(*index);
                failedChunks_.erase(*index);
            } else {
                failedChunks_.insert(*index);
                ackedChunks_.erase(*index);
            }
            unansweredChunks_.erase(*index);
            // Counts repeated answers too; RunTransfer compares it with an earlier value to see
            // that the receiver is still alive.
            ++ackCount_;
            acked = ackedChunks_.size();
        }
        changed_.notify_all();
        // Called without mutex_, so the hook may call back into this object. The count was taken
        // under the lock and covers acknowledged chunks, not merely sent ones.
        if (success && callbacks_.onProgress) {
            callbacks_.onProgress(protocol::ChunkProgress(acked, fileInfo_.size), fileInfo_.size);
        }
    } else if (message->type == protocol::kFileReceived) {
        {
            std::lock_guard lock(mutex_);
            confirmed_ = true;
        }
        changed_.notify_all();
    } else if (message->type == protocol::kFileRequest) {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        changed_.notify_all();
    }
}

bool FileSender::Await(int seconds, std::string* error) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, Clock::now() + std::chrono::seconds(seconds),
                            [&] { return requested_ || finished_; });
        // Checked before the request: if an abort and a request have both arrived, the abort's
        // outcome stands and nothing is sent.
        if (finished_) {
            if (!succeeded_ && error) *error = outcomeText_.empty() ? std::string(kTextFailed) : outcomeText_;
            return succeeded_;
        }
        if (!requested_) {
            if (error) *error = kTextNoRequest;
            return false;
        }
    }
    // The lock is gone by now, because RunTransfer takes the same non-recursive mutex on this
    // thread.
    RunTransfer();
    std::lock_guard lock(mutex_);
    if (succeeded_) return true;
    if (error) *error = outcomeText_.empty() ? std::string(kTextFailed) : outcomeText_;
    return false;
}

// Returns only once the outcome is decided, by itself or by an abort; Await reads it straight
// afterwards.
void FileSender::RunTransfer() {
    const FdCloser file{::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        Fail(kTextCannotOpen + std::string(std::strerror(errno)));
        return;
    }
    if (!transport_->SendText(MakeWireMessage(protocol::kFileMetadata, DescribeFile(fileInfo_)))) {
        Fail(kTextChannelClosed);
        return;
    }
    if (callbacks_.onFileInfo) callbacks_.onFileInfo(fileInfo_);

    const QString fileId = QString::fromStdString(fileInfo_.id);
    // One buffer serves all chunks. With no chunks the loops below have nothing to send, and
    // "file-complete" follows the metadata directly.
    std::vector<std::byte> buffer(totalChunks_ == 0 ? 0 : protocol::kChunkBytes);
    std::vector<std::uint64_t> pending;
    pending.reserve(totalChunks_);
    for (std::uint64_t i = 0; i < totalChunks_; ++i) pending.push_back(i);

    // Pass 0 sends the whole file, later passes just the refused chunks: if 3 and 7 of ten are
    // refused, pass 1 sends 3 and 7.
    for (int pass = 0;; ++pass) {
        for (const std::uint64_t index : pending) {
            // An outside abort has decided the outcome: stop sending.
            if (IsFinished()) return;
            // Holds back reading while too much is queued, so a slow receiver does not make the
            // whole file pile up in memory.
            if (!transport_->WaitBufferedBelow(config_.maxBufferedBytes, config_.stallTimeoutSec)) {
                Fail(kTextNotDraining);
                return;
            }
            // Exactly the announced bytes of the chunk: a file that grew
            // since it was measured sends no more, one that shrank fails.
            const std::size_t length = protocol::ChunkLength(fileInfo_.size, index);
            if (!ReadExactly(file.fd, buffer.data(), length, protocol::ChunkOffset(index))) {
                Fail(kTextReadFailed);
                return;
            }
            {
                // Noted before it goes out, so that its answer cannot come first.
                std::lock_guard lock(mutex_);
                unansweredChunks_.insert(index);
            }
            QJsonObject info;
            info.insert(QStringLiteral("fileId"), fileId);
            info.insert(QStringLiteral("chunkIndex"), static_cast<double>(index));
            info.insert(QStringLiteral("totalChunks"), static_cast<double>(totalChunks_));
            info.insert(QStringLiteral("checksum"), QString::fromLatin1(Crc32Hex(buffer.data(), length)));
            // The announcement goes first because the receiver matches bytes with announcements
            // already waiting. If it cannot be sent, the bytes are not sent either.
            if (!transport_->SendText(MakeWireMessage(protocol::kFileChunkInfo, info)) ||
                !transport_->SendBinary(buffer.data(), length)) {
                Fail(kTextChannelClosed);
                return;
            }
        }

        // Every chunk of this pass needs an answer of its own: an earlier
        // answer to another copy of it does not count.
        std::unique_lock lock(mutex_);
        // The time limit restarts with each answer. With a limit of 30 seconds, answers 20 seconds
        // apart keep the transfer going however long it takes in total.
        while (!finished_ && !unansweredChunks_.empty()) {
            const std::uint64_t seen = ackCount_;
            const auto deadline = Clock::now() + std::chrono::seconds(config_.stallTimeoutSec);
            if (!changed_.wait_until(lock, deadline, [&] { return finished_ || ackCount_ != seen; })) {
                // Fail locks mutex_ itself, so it has to be free first.
                lock.unlock();
                Fail(kTextAckTimeout);
                return;
            }
        }
        if (finished_) return;
        // Tested under the same lock as finished_: an abort either was seen just above or will
        // find completeGoingOut_ set.
        if (failedChunks_.empty()) {
            // From here an abort waits for the send of "file-complete": the
            // receiver may have the file, and leave, before that send returns.
            completeGoingOut_ = true;
            break;
        }
        if (pass == kMaxResendPasses) {
            lock.unlock();
            Fail(kTextTooManyBad);
            return;
        }
        // The set is sorted, so chunks are resent in file order. Clearing it leaves only refusals
        // of the coming pass to be counted.
        pending.assign(failedChunks_.begin(), failedChunks_.end());
        failedChunks_.clear();
    }

    QJsonObject complete;
    complete.insert(QStringLiteral("fileId"), fileId);
    const bool completeSent = transport_->SendText(MakeWireMessage(protocol::kFileComplete, complete));
    {
        std::lock_guard lock(mutex_);
        completeGoingOut_ = false;
        completeSent_ = completeSent;
        // An abort arrived during the send and left the decision to this point: success if the
        // message went out, else failure with the abort's reason.
        if (abortedWhileCompleteGoingOut_ && !finished_) {
            finished_ = true;
            succeeded_ = completeSent;
            outcomeText_ = completeSent ? std::string() : *abortedWhileCompleteGoingOut_;
        }
    }
    changed_.notify_all();
    // Unsent, the receiver never finalises its file: the send has failed.
    if (!completeSent) {
        Fail(kTextChannelClosed);
        return;
    }
    // Lets the queue drain before the wait for confirmation starts. The result is not needed: with
    // "file-complete" sent, even an abort ends in success.
    transport_->WaitBufferedBelow(0, config_.stallTimeoutSec);
    bool confirmed = false;
    {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, Clock::now() + kConfirmationWait, [&] { return confirmed_ || finished_; });
        confirmed = confirmed_;
    }
    if (callbacks_.onProgress) callbacks_.onProgress(fileInfo_.size, fileInfo_.size);
    // A missing confirmation is only logged; the send still succeeds.
    if (!confirmed && callbacks_.onLog) callbacks_.onLog(kLogUnconfirmed);
    Finish(true, std::string());
}

bool FileSender::IsFinished() {
    std::lock_guard lock(mutex_);
    return finished_;
}

void FileSender::Fail(const std::string& text) { Finish(false, text); }

// The first decision stays and later calls change nothing. Must be called without holding mutex_.
void FileSender::Finish(bool success, const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        succeeded_ = success;
        outcomeText_ = text;
    }
    changed_.notify_all();
}

// Before "file-complete" this is a failure with `reason`, after it a success without text. During
// that send only the first reason is noted, and RunTransfer decides.
void FileSender::Abort(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        if (completeGoingOut_) {
            // Decided by RunTransfer as soon as the send returns.
            if (!abortedWhileCompleteGoingOut_) abortedWhileCompleteGoingOut_ = reason;
            return;
        }
        finished_ = true;
        succeeded_ = completeSent_;
        outcomeText_ = completeSent_ ? std::string() : reason;
    }
    changed_.notify_all();
}

// Turns false again if the send of "file-complete" fails, because completeGoingOut_ is then
// cleared and completeSent_ stays false.
bool FileSender::Delivered() {
    std::lock_guard lock(mutex_);
    return completeSent_ || completeGoingOut_ || (finished_ && succeeded_);
}

}  // namespace cdrc::transfer
