/*
 * Runs a whole transfer as one blocking call, SendFile or ReceiveFile, and returns its result.
 * Each call builds a signalling client, a peer connection and a sender or receiver, attaches them
 * to a Session, opens signalling, waits for the channel, runs the exchange and closes. Callbacks
 * from the connections find those parts through the Session, whose mutex guards the pointers. A
 * cancel, a lost connection and the other side's disconnection all lead to Session::Abort, where
 * the first reason is kept. Attaching has to come before opening, so that early messages find
 * their target.
 */
#include "cdrc/transfer/FileTransfer.h"

#include "FileTransferSession.h"
#include "RoomClient.h"

#include <exception>
#include <utility>

namespace cdrc::transfer {

namespace {

constexpr char kCancelled[] = "传输已取消";
// How long a receive that has confirmed the file waits for the sender to hang
// up before it hangs up itself.
constexpr int kConfirmationDeliverySec = 5;

void ReportStage(const Callbacks& callbacks, Stage stage) {
    if (callbacks.onStage) callbacks.onStage(stage);
}

// `waitingText` unless an abort decided the outcome first.
std::string AbortOr(FileTransfer::Session& session, const std::string& waitingText) {
    // A cancel during a wait also makes that wait fail; this reports the cancel rather than a
    // misleading timeout.
    std::string reason = session.AbortReason();
    return reason.empty() ? waitingText : reason;
}

// Closes the session and ends the call with `waitingText`, unless an abort
// decided the outcome first.
TransferResult EndWithFailure(FileTransfer::Session& session, TransferResult result, const std::string& waitingText) {
    // Settled before closing, so nothing that closing sets off can alter the error.
    result.error = AbortOr(session, waitingText);
    session.Close();
    return result;
}

PeerSession::Options PeerOptions(PeerReach reach) {
    PeerSession::Options options;
    options.loopbackOnly = reach == PeerReach::kLoopbackOnly;
    return options;
}

}  // namespace

// Stores the parts, then passes on an abort that came earlier. Such an abort, for example from
// RegisterSession, found only null pointers and stopped nothing.
void FileTransfer::Session::Attach(std::shared_ptr<SignalingClient> signaling, std::shared_ptr<PeerSession> peer,
                                   std::shared_ptr<FileSender> sender, std::shared_ptr<FileReceiver> receiver) {
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        signalingClient_ = signaling;
        peerSession_ = peer;
        fileSender_ = sender;
        fileReceiver_ = receiver;
        if (!aborted_) return;
        reason = abortReason_;
    }
    // Outside the lock, because closing the peer may report back through onClosed into Abort,
    // which takes the same mutex.
    if (sender) sender->Abort(reason);
    if (receiver) receiver->Abort(reason);
    if (peer) peer->Abort(reason);
    if (signaling) signaling->Close();
}

// May be called from several threads; the first reason wins and later calls return at once. The
// copied pointers keep the parts alive while they are used without the lock, even if Close runs
// meanwhile.
void FileTransfer::Session::Abort(const std::string& reason) {
    std::shared_ptr<SignalingClient> signaling;
    std::shared_ptr<PeerSession> peer;
    std::shared_ptr<FileSender> sender;
    std::shared_ptr<FileReceiver> receiver;
    {
        std::lock_guard lock(mutex_);
        if (aborted_) return;
        aborted_ = true;
        abortReason_ = reason;
        signaling = signalingClient_;
        peer = peerSession_;
        sender = fileSender_;
        receiver = fileReceiver_;
    }
    // The other side hanging up once the file is across ends no transfer:
    // its own thread still tells the service that it is done.
    const bool exchangeDone = (sender && sender->Delivered()) || (receiver && receiver->Saved());
    // Sender and receiver come before the peer, so that they record this reason before a send
    // failing on the closed channel could give them another.
    if (sender) sender->Abort(reason);
    if (receiver) receiver->Abort(reason);
    if (peer) peer->Abort(reason);
    // A transfer still waiting for its signalling socket stops waiting.
    if (signaling && !exchangeDone) signaling->Close();
}

// Takes the pointers out under the lock and closes outside it, so a second call finds nothing to
// do. Messages arriving later find no sender or receiver and are dropped. Letting go of the
// pointers also breaks the ring in which the session holds the clients and their handlers hold the
// session.
void FileTransfer::Session::Close() {
    std::shared_ptr<SignalingClient> signaling;
    std::shared_ptr<PeerSession> peer;
    {
        std::lock_guard lock(mutex_);
        fileSender_.reset();
        fileReceiver_.reset();
        signaling = std::move(signalingClient_);
        peer = std::move(peerSession_);
    }
    if (peer) peer->Close();
    if (signaling) signaling->Close();
}

// An empty text means that no abort has happened, which is how AbortOr reads it.
std::string FileTransfer::Session::AbortReason() {
    std::lock_guard lock(mutex_);
    return aborted_ ? abortReason_ : std::string();
}

// This and the next three return a copy taken under the lock, so the object outlives a Close on
// another thread. The result is null before Attach and after Close, or when this side has no such
// part; handlers check for that.
std::shared_ptr<SignalingClient> FileTransfer::Session::Signaling() {
    std::lock_guard lock(mutex_);
    return signalingClient_;
}

std::shared_ptr<PeerSession> FileTransfer::Session::Peer() {
    std::lock_guard lock(mutex_);
    return peerSession_;
}

std::shared_ptr<FileSender> FileTransfer::Session::Sender() {
    std::lock_guard lock(mutex_);
    return fileSender_;
}

std::shared_ptr<FileReceiver> FileTransfer::Session::Receiver() {
    std::lock_guard lock(mutex_);
    return fileReceiver_;
}

// Fills in the handlers both sides need. The peer is looked up for each message because it is
// created after the signalling client that owns these handlers.
void WireSignalingToPeer(const std::shared_ptr<FileTransfer::Session>& session, SignalingClient::Handlers* handlers,
                         const Callbacks& callbacks) {
    handlers->onDescription = [session](const std::string& type, const std::string& sdp) {
        if (auto peer = session->Peer()) peer->OnRemoteDescription(type, sdp);
    };
    handlers->onCandidate = [session](const std::string& candidate, const std::string& mid) {
        if (auto peer = session->Peer()) peer->OnRemoteCandidate(candidate, mid);
    };
    // The other side may hang up right after the file is across. That still arrives here as an
    // abort, but the sender and receiver keep a success already reached.
    handlers->onDisconnection = [session](const std::string& text) { session->Abort(text); };
    handlers->onError = [session](const std::string& text) { session->Abort(text); };
    handlers->onLog = callbacks.onLog;
}

FileTransfer::FileTransfer(Config config, PeerReach reach) : config_(std::move(config)), reach_(reach) {
    // An empty list stands for the default servers, not for none.
    if (config_.iceServers.empty()) config_.iceServers = DefaultIceServers();
}

// Cancel only signals and does not wait. SendFile and ReceiveFile use members of this object, so
// they must have returned before it is destroyed.
FileTransfer::~FileTransfer() { Cancel(); }

// Stores the session first and reads the flag second, while Cancel sets the flag first and reads
// the session second. In whatever order the two threads run, at least one of them sees the other's
// step. If both do, the second Abort has no effect.
std::shared_ptr<FileTransfer::Session> FileTransfer::RegisterSession() {
    auto session = std::make_shared<Session>();
    {
        std::lock_guard lock(mutex_);
        session_ = session;
    }
    // A Cancel between the caller's first check and the registration found
    // no session to abort.
    if (cancelled_.load(std::memory_order_acquire)) session->Abort(kCancelled);
    return session;
}

// The flag stays set here, so later SendFile and ReceiveFile calls on this object end at once as
// cancelled.
void FileTransfer::Cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (session) session->Abort(kCancelled);
}

// Blocks until the file is sent or the attempt has failed. Once a room exists the result carries
// its code, also on failure.
TransferResult FileTransfer::SendFile(const std::string& filePath, const Callbacks& callbacks) {
    TransferResult result;
    if (cancelled_.load(std::memory_order_acquire)) {
        result.error = kCancelled;
        return result;
    }
    ReportStage(callbacks, Stage::kRequestingCode);
    RoomClient room(config_.serverUrl, config_.insecureTls);
    std::string code;
    std::string error;
    if (!room.CreateRoom(&code, &error)) {
        result.error = error;
        return result;
    }
    result.code = code;
    // The code is out before signalling is open, so a receiver may join first; the room query
    // further down covers that case.
    if (callbacks.onPickupCode) callbacks.onPickupCode(code);

    const std::shared_ptr<Session> session = RegisterSession();
    try {
        SignalingClient::Handlers signalingHandlers;
        signalingHandlers.onPeerJoined = [session](const std::string& role) {
            // Only a receiver joining starts the offer; other roles are ignored.
            if (role != "receiver") return;
            if (auto peer = session->Peer()) peer->StartOffer();
        };
        WireSignalingToPeer(session, &signalingHandlers, callbacks);
        // The peer is given a bare pointer to this client, and the sender one to the peer. These
        // locals keep both alive, and their order of declaration destroys each user before what it
        // uses.
        auto signaling = std::make_shared<SignalingClient>(config_.serverUrl, code, SignalingClient::kSender,
                                                           config_.insecureTls, std::move(signalingHandlers));
        PeerSession::Handlers peerHandlers;
        peerHandlers.onText = [session](const std::string& text) {
            if (auto sender = session->Sender()) sender->HandleMessage(text);
        };
        peerHandlers.onClosed = [session](const std::string& reason) { session->Abort(reason); };
        peerHandlers.onLog = callbacks.onLog;
        auto peer = std::make_shared<PeerSession>(config_, PeerSession::Role::kSender, signaling.get(),
                                                  std::move(peerHandlers), PeerOptions(reach_));
        auto sender = std::make_shared<FileSender>(config_, peer.get(), filePath, callbacks);
        session->Attach(signaling, peer, sender, nullptr);
        ReportStage(callbacks, Stage::kWaitingForPeer);

        if (!signaling->Open(config_.signalingTimeoutSec, &error)) {
            return EndWithFailure(*session, std::move(result), error);
        }
        RoomStatus status;
        // A receiver that joined before signalling was open may have caused no onPeerJoined, so
        // the room is asked directly. Both paths can call StartOffer. If the query fails, the wait
        // below still gives a later receiver its chance.
        if (room.QueryRoom(code, &status, &error) && status.receiver_online) peer->StartOffer();
        if (!peer->WaitOpen(config_.peerTimeoutSec)) {
            return EndWithFailure(*session, std::move(result), "等待对方取件超时");
        }
        ReportStage(callbacks, Stage::kTransferring);
        // Sent only once the channel is open. Await then waits for the request that answers it,
        // with the same limit as the wait for the peer.
        sender->AnnounceFile();
        error.clear();
        const bool sent = sender->Await(config_.peerTimeoutSec, &error);
        // Has to come before Close, which shuts the signalling client down.
        if (sent) signaling->SendDisconnection("传输完成");
        session->Close();
        result.path = filePath;
        // Decided by the sender alone: a hang-up that aborted the session after delivery does not
        // turn a success into an error.
        if (sent) {
            result.ok = true;
            result.bytes = sender->Info().size;
            ReportStage(callbacks, Stage::kCompleted);
        } else {
            result.error = AbortOr(*session, error);
        }
        return result;
    } catch (const std::exception& failure) {
        return EndWithFailure(*session, std::move(result), std::string("传输失败: ") + failure.what());
    }
}

// Blocks until the file is saved or the attempt has failed. The room is checked first, so an
// unknown code or one already in use is refused before a session or connection is created.
TransferResult FileTransfer::ReceiveFile(const std::string& pickupCode, const std::string& saveDir,
                                         const Callbacks& callbacks) {
    TransferResult result;
    result.code = pickupCode;
    if (cancelled_.load(std::memory_order_acquire)) {
        result.error = kCancelled;
        return result;
    }
    RoomClient room(config_.serverUrl, config_.insecureTls);
    RoomStatus status;
    std::string error;
    if (!room.QueryRoom(pickupCode, &status, &error)) {
        result.error = error;
        return result;
    }
    if (!status.exists) {
        result.error = "取件码不存在或已过期";
        return result;
    }
    if (status.receiver_online) {
        result.error = "该取件码已有人在取件";
        return result;
    }

    const std::shared_ptr<Session> session = RegisterSession();
    try {
        SignalingClient::Handlers signalingHandlers;
        // No onPeerJoined here: the sending side makes the offer and this side waits for it.
        WireSignalingToPeer(session, &signalingHandlers, callbacks);
        auto signaling = std::make_shared<SignalingClient>(config_.serverUrl, pickupCode, SignalingClient::kReceiver,
                                                           config_.insecureTls, std::move(signalingHandlers));
        PeerSession::Handlers peerHandlers;
        peerHandlers.onText = [session](const std::string& text) {
            if (auto receiver = session->Receiver()) receiver->HandleMessage(text);
        };
        peerHandlers.onBinary = [session](const std::byte* data, std::size_t size) {
            if (auto receiver = session->Receiver()) receiver->HandleBinary(data, size);
        };
        peerHandlers.onClosed = [session](const std::string& reason) { session->Abort(reason); };
        peerHandlers.onLog = callbacks.onLog;
        auto peer = std::make_shared<PeerSession>(config_, PeerSession::Role::kReceiver, signaling.get(),
                                                  std::move(peerHandlers), PeerOptions(reach_));
        // The declared size, as the receiver announces it to the hooks.
        auto declaredSize = std::make_shared<std::atomic<std::uint64_t>>(0);
        Callbacks receiverCallbacks = callbacks;
        // Wraps the caller's hook to note the size on the way; the caller still gets the same
        // information.
        receiverCallbacks.onFileInfo = [declaredSize, onFileInfo = callbacks.onFileInfo](const FileInfo& info) {
            declaredSize->store(info.size);
            if (onFileInfo) onFileInfo(info);
        };
        auto receiver = std::make_shared<FileReceiver>(config_, peer.get(), saveDir, receiverCallbacks);
        session->Attach(signaling, peer, nullptr, receiver);
        ReportStage(callbacks, Stage::kConnecting);

        if (!signaling->Open(config_.signalingTimeoutSec, &error)) {
            return EndWithFailure(*session, std::move(result), error);
        }
        // The whole exchange runs on the connection's threads: a small file
        // can arrive, and the sender's disconnection end the channel, before
        // this thread sees the channel open.
        if (!peer->WaitOpen(config_.peerTimeoutSec) && !receiver->Received()) {
            return EndWithFailure(*session, std::move(result), "与发送方建立连接超时");
        }
        ReportStage(callbacks, Stage::kTransferring);
        std::string savedPath;
        error.clear();
        // Two limits: the first for the sender's announcement, the second for the longest pause
        // between steps of progress.
        const bool received = receiver->Await(config_.peerTimeoutSec, config_.stallTimeoutSec, &savedPath, &error);
        const std::uint64_t bytes = declaredSize->load();
        if (received) {
            // "file-received" has been handed to the channel, which does not
            // say when it has reached the sender: closing now could drop it.
            // The sender hangs up once it has it, which ends the connection.
            peer->WaitEnded(kConfirmationDeliverySec);
            // Comes after the wait because the sender aborts its session on a disconnection, which
            // would cut off a confirmation still under way.
            signaling->SendDisconnection("接收完成");
        }
        session->Close();
        if (received) {
            result.ok = true;
            result.path = savedPath;
            // The size the sender declared in its metadata, not a count made here.
            result.bytes = bytes;
            ReportStage(callbacks, Stage::kCompleted);
        } else {
            result.error = AbortOr(*session, error);
        }
        return result;
    } catch (const std::exception& failure) {
        // Exceptions from building or running the parts become an ordinary failure, with the
        // session closed and the pickup code kept in the result.
        return EndWithFailure(*session, std::move(result), std::string("传输失败: ") + failure.what());
    }
}

}  // namespace cdrc::transfer
