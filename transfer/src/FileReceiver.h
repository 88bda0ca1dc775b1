#pragma once

// The receiving side of the data-channel file protocol for one file.

#include "PeerTransport.h"
#include "cdrc/transfer/TransferTypes.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cdrc::transfer {

class FileReceiver {
public:
    FileReceiver(const Config& config, PeerTransport* transport, std::string saveDir, const Callbacks& callbacks);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // Incoming messages, on the peer connection's thread.
    void HandleMessage(const std::string& text);
    void OnFileList(const std::string& text);
    void OnMetadata(const std::string& text);
    void OnComplete();
    void HandleBinary(const std::byte* data, std::size_t length);

    void SendAck(std::uint64_t index, bool success, const std::string& checksum);

    // Waits `startSec` seconds for the announcement, then for the end with at
    // most `stallSec` seconds between two steps of progress.
    bool Await(int startSec, int stallSec, std::string* savedPath, std::string* error);

    // True once the file is saved under its final name and "file-received"
    // has been handed to the channel.
    bool Received();
    // True once the file is saved under its final name: "file-received" is
    // then on its way, and no abort changes the outcome.
    bool Saved();

    // Decides the outcome once; a failure removes the ".part" file.
    void Finish(bool success, const std::string& text);
    void Abort(const std::string& reason);

private:
    // Chunks announced and still waiting for their bytes, oldest first. A
    // peer connection may deliver the end of a large binary message after
    // the text message sent behind it, so a new announcement does not
    // cancel the one whose bytes are still arriving.
    struct Announcement {
        std::uint64_t index = 0;
        std::string checksum;
    };
    void OnChunkInfo(const std::string& text);
    // Matches a whole binary message with the waiting announcements, then
    // writes it or refuses it; acknowledges either way.
    void TakeMessage(std::deque<Announcement> waiting, const std::byte* data, std::size_t length);
    void CloseAndRemovePartLocked();

    const Config config_;
    PeerTransport* const transport_;
    const std::string saveDir_;
    const Callbacks callbacks_;
    FileInfo fileInfo_;              // written once, with the metadata, on the delivering thread
    std::uint64_t totalChunks_ = 0;  // guarded by mutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    bool requestSent_ = false;
    bool metadataAccepted_ = false;
    bool finished_ = false;
    // The file is saved and "file-received" is on its way: the outcome is
    // success, announced once the message has been handed to the channel.
    bool confirming_ = false;
    bool succeeded_ = false;
    std::string outcomeText_;
    std::string partPath_;
    std::string finalPath_;
    int partFd_ = -1;
    // Removes or keeps the ".part" file; set while it is this receive's.
    std::unique_ptr<RecordedPartFile> partRecord_;
    std::set<std::uint64_t> writtenChunks_;
    std::uint64_t progressCount_ = 0;
    std::deque<Announcement> announced_;
    // Pieces of the oldest announced chunk when the channel delivered it split.
    std::vector<std::byte> gathered_;
};

}  // namespace cdrc::transfer
