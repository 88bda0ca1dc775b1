#pragma once

// The sending side of the data-channel file protocol for one local file.

#include "PeerTransport.h"
#include "cdrc/transfer/TransferTypes.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace cdrc::transfer {

class FileSender {
public:
    FileSender(const Config& config, PeerTransport* transport, std::string filePath, const Callbacks& callbacks);
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    const FileInfo& Info() const { return fileInfo_; }

    // Sends "file-list".
    void AnnounceFile();
    // One incoming text message, on the peer connection's thread.
    void HandleMessage(const std::string& text);
    // Waits `seconds` for the receiver's request, then runs the transfer.
    bool Await(int seconds, std::string* error);
    void RunTransfer();

    // Decides the outcome once and wakes every waiter.
    void Finish(bool success, const std::string& text);
    // Ends the send from outside: a success once "file-complete" went out,
    // else a failure with `reason`. While "file-complete" is being sent, the
    // outcome waits for that send.
    void Abort(const std::string& reason);
    // True once "file-complete" is going out or gone: no abort changes the
    // outcome (a success) any more.
    bool Delivered();

private:
    void Fail(const std::string& text);
    bool IsFinished();

    const Config config_;
    PeerTransport* const transport_;
    const std::string filePath_;
    const Callbacks callbacks_;
    FileInfo fileInfo_;
    std::uint64_t totalChunks_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool confirmed_ = false;
    bool completeSent_ = false;
    bool completeGoingOut_ = false;                            // the send of "file-complete" has not returned yet
    std::optional<std::string> abortedWhileCompleteGoingOut_;  // reason of an abort meanwhile
    bool finished_ = false;
    bool succeeded_ = false;
    std::string outcomeText_;
    std::set<std::uint64_t> ackedChunks_;       // latest answer a success
    std::set<std::uint64_t> failedChunks_;      // latest answer a refusal
    std::set<std::uint64_t> unansweredChunks_;  // sent in the current pass, no answer since
    std::uint64_t ackCount_ = 0;
};

}  // namespace cdrc::transfer
