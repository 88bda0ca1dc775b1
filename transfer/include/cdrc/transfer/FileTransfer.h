#pragma once

// The one object the rest of the system uses to move a file peer to peer:
// SendFile offers a local file under a fresh pickup code, ReceiveFile fetches
// the file offered under a code; both block until the transfer has ended.
// Cancel may be called from any other thread.

#include "cdrc/transfer/TransferTypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace cdrc::transfer {

// Where the peer connection may look for a path: on every network, or only on
// 127.0.0.1 (for tests, which must stay on this machine).
enum class PeerReach { kAnyNetwork, kLoopbackOnly };

class FileTransfer {
public:
    // The state one transfer shares between the calling thread and the
    // handlers of its signalling client and peer session.
    class Session;

    // An empty `iceServers` list is replaced by DefaultIceServers().
    explicit FileTransfer(Config config, PeerReach reach = PeerReach::kAnyNetwork);
    // Cancels; must not run while a call on this object is still running.
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    TransferResult SendFile(const std::string& filePath, const Callbacks& callbacks);
    TransferResult ReceiveFile(const std::string& pickupCode, const std::string& saveDir, const Callbacks& callbacks);
    // Stops the running transfer, and every later call, for good.
    void Cancel();

    const Config& Settings() const { return config_; }

private:
    // Makes a new session the current one; if Cancel came meanwhile, the
    // session is aborted at once.
    std::shared_ptr<Session> RegisterSession();

    Config config_;
    PeerReach reach_;
    std::mutex mutex_;
    std::shared_ptr<Session> session_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace cdrc::transfer
