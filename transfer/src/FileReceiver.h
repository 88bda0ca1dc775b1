#pragma once

// The receiving side of the data-channel file protocol for one file.

#include "PeerTransport.h"
#include "cdrc/transfer/TransferTypes.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

    // Decides the outcome once; a failure removes the ".part" file.
    void Finish(bool success, const std::string& text);
    void Abort(const std::string& reason);

private:
    void OnChunkInfo(const std::string& text);
    // Checks a whole chunk and writes it; acknowledges it either way.
    void AcceptChunk(std::uint64_t index, const std::string& announced, const std::byte* data, std::size_t length);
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
    bool succeeded_ = false;
    std::string outcomeText_;
    std::string partPath_;
    std::string finalPath_;
    int partFd_ = -1;
    std::set<std::uint64_t> writtenChunks_;
    std::uint64_t progressCount_ = 0;
    bool pendingChunk_ = false;
    std::uint64_t pendingIndex_ = 0;
    std::string pendingChecksum_;
    // Pieces of the pending chunk when the channel delivered it split.
    std::vector<std::byte> gathered_;
};

}  // namespace cdrc::transfer
