#pragma once

// FileTransfer::Session: the signalling client, peer session and file sender
// or receiver of one transfer, with its abort reason. Handlers reach the
// parts through it; Close breaks the cycle between it and those handlers.

#include "FileReceiver.h"
#include "FileSender.h"
#include "PeerSession.h"
#include "SignalingClient.h"
#include "cdrc/transfer/FileTransfer.h"

#include <memory>
#include <mutex>
#include <string>

namespace cdrc::transfer {

class FileTransfer::Session {
public:
    // Keeps the parts; when the session was aborted before they existed,
    // they are aborted at once.
    void Attach(std::shared_ptr<SignalingClient> signaling, std::shared_ptr<PeerSession> peer,
                std::shared_ptr<FileSender> sender, std::shared_ptr<FileReceiver> receiver);

    // The first call records the reason and aborts the sender, the receiver
    // and the peer session, in that order, and ends a pending wait for the
    // signalling socket; later calls do nothing.
    void Abort(const std::string& reason);
    // Drops every part; closes the peer session, then the signalling client.
    void Close();
    // The reason of the abort, empty when there was none.
    std::string AbortReason();

    std::shared_ptr<SignalingClient> Signaling();
    std::shared_ptr<PeerSession> Peer();
    std::shared_ptr<FileSender> Sender();
    std::shared_ptr<FileReceiver> Receiver();

private:
    std::mutex mutex_;
    std::shared_ptr<SignalingClient> signalingClient_;
    std::shared_ptr<PeerSession> peerSession_;
    std::shared_ptr<FileSender> fileSender_;
    std::shared_ptr<FileReceiver> fileReceiver_;
    bool aborted_ = false;
    std::string abortReason_;
};

// The signalling handlers both directions share: descriptions and candidates
// to the peer session, a disconnection or error aborts, log lines to the
// caller.
void WireSignalingToPeer(const std::shared_ptr<FileTransfer::Session>& session, SignalingClient::Handlers* handlers,
                         const Callbacks& callbacks);

}  // namespace cdrc::transfer
