#pragma once

// One WebRTC peer connection with its one reliable, ordered data channel,
// on GStreamer's webrtcbin. Every way the connection can end is folded into
// one failed state with one user-facing reason, reported once.

#include "PeerTransport.h"
#include "SignalingSink.h"
#include "cdrc/transfer/TransferTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cdrc::transfer {

class PeerSession final : public PeerTransport {
public:
    enum class Role : std::int32_t { kSender = 0, kReceiver = 1 };

    struct Handlers {
        std::function<void()> onOpen;
        std::function<void(const std::string& text)> onText;
        // The bytes are valid only during the call. A large message may come
        // in several pieces, in order.
        std::function<void(const std::byte* data, std::size_t size)> onBinary;
        std::function<void(const std::string& reason)> onClosed;
        std::function<void(const std::string& line)> onLog;
    };

    // Settings beside the transfer's Config.
    struct Options {
        // Gather only 127.0.0.1 and drop remote candidates on other
        // addresses: for tests, which never reach beyond loopback.
        bool loopbackOnly = false;
        // Seconds the send buffer may stay non-empty without draining before
        // the peer counts as gone; 0 means the Config's stallTimeoutSec.
        int noProgressTimeoutSec = 0;
    };

    PeerSession(const Config& config, Role role, SignalingSink* sink, Handlers handlers, Options options);
    PeerSession(const Config& config, Role role, SignalingSink* sink, Handlers handlers)
        : PeerSession(config, role, sink, std::move(handlers), Options{}) {}
    ~PeerSession() override;
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    void StartOffer();
    void OnRemoteDescription(const std::string& type, const std::string& sdp);
    void OnRemoteCandidate(const std::string& candidate, const std::string& mid);
    bool WaitOpen(int timeoutSec);
    bool IsOpen();
    // Waits until the connection has ended (failed, aborted, closed by either
    // side) or `timeoutSec` seconds have passed; true when it has ended.
    bool WaitEnded(int timeoutSec);

    bool SendText(const std::string& text) override;
    bool SendBinary(const std::byte* data, std::size_t size) override;
    bool WaitBufferedBelow(std::size_t bytes, int timeoutSec) override;

    void Abort(const std::string& reason);
    void Fail(const std::string& reason);
    // Ends the connection; no handler runs once it has returned (unless
    // called from a handler, which then finishes). The pipeline is stopped
    // before it returns, except when called on a thread of a session's
    // pipeline, which cannot stop it: a thread of the session's own stops it
    // then, and the destructor joins that thread.
    void Close();

    // Pipelines of this process being stopped at this moment, of sessions
    // alive or gone: none once every session is destroyed.
    static int PipelineStopsUnderWay();

    // The webrtcbin side; defined with the session.
    struct Native;

private:
    friend struct Native;
    void AttachChannel(void* channel);
    void FlushPendingCandidates();
    void ApplyRemoteDescription(void* webrtc, const std::string& type, const std::string& sdp);
    void AddCandidate(const std::string& candidate);
    void Log(const std::string& line);
    void OnOpened();
    void OnConnectionState(int state);
    void SendLocalDescription(const std::string& type, const std::string& sdp);
    void SendLocalCandidate(unsigned mline, const std::string& candidate);
    // Sends through the open channel (arguments are the webrtcbin channel
    // and a GError**); a library error fails the session.
    bool Send(const std::function<bool(void* channel, void* error)>& send);
    bool EnterCallback();
    void LeaveCallback();

    const Config config_;
    const Role role_;
    SignalingSink* const sink_;
    const Handlers handlers_;
    const Options options_;
    std::unique_ptr<Native> native_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool channelOpen_ = false;
    bool failed_ = false;
    bool offerStarted_ = false;
    bool remoteDescriptionSet_ = false;
    std::vector<std::string> pendingCandidates_;
    std::string localMid_ = "0";
    int callbacksRunning_ = 0;
    bool callbacksClosed_ = false;
    std::atomic<bool> closed_{false};
    // Stops the pipeline when Close ran on a pipeline thread.
    std::thread pipelineStopper_;
};

}  // namespace cdrc::transfer
