#pragma once

// The signalling WebSocket of one transfer: built from the service's base
// URL, the pickup code and the peer's role; frames in are dispatched to
// handlers, descriptions and candidates of the peer session go out. The
// socket is libsoup's, driven on a private thread with its own GLib main
// context; handlers run on that thread.

#include "SignalingSink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cdrc::transfer {

class SignalingClient final : public SignalingSink {
public:
    enum Role : std::int32_t { kSender = 0, kReceiver = 1 };  // any non-zero value is a receiver

    struct Handlers {
        std::function<void(const std::string& role)> onPeerJoined;
        std::function<void(const std::string& type, const std::string& sdp)> onDescription;
        std::function<void(const std::string& candidate, const std::string& mid)> onCandidate;
        std::function<void(const std::string& text)> onDisconnection;
        std::function<void(const std::string& text)> onError;
        std::function<void()> onClosed;
        std::function<void(const std::string& line)> onLog;
    };

    // Seconds between two keep-alive pings of an open socket, so that idle
    // proxies keep it through a long transfer.
    static constexpr int kKeepAliveIntervalSec = 20;

    SignalingClient(const std::string& baseUrl, const std::string& code, Role role, bool insecureTls,
                    Handlers handlers);
    ~SignalingClient() override;
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // base + "/api/ws/webrtc?code=<percent-encoded>&role=<sender|receiver>&channel=shared"
    static std::string BuildUrl(const std::string& baseUrl, const std::string& code, Role role);
    const std::string& Url() const;

    // Before Open: another keep-alive interval (seconds, 0 for none).
    void SetKeepAliveInterval(int seconds);

    // Opens the socket and waits at most `timeoutSec` seconds for the outcome.
    bool Open(int timeoutSec, std::string* error);

    void SendDescription(const std::string& type, const std::string& sdp) override;
    void SendCandidate(const std::string& candidate, const std::string& mid) override;
    void SendDisconnection(const std::string& reason);
    // One text frame; false when closed or not open.
    bool SendRaw(const std::string& text);

    // One incoming text frame.
    void HandleText(const std::string& text);

    // Idempotent, from any thread; no handler runs once it has returned
    // (unless called from a handler itself, which then finishes). Called
    // from a handler it lets the socket's thread end; the next call from
    // another thread (at the latest the destructor's) joins that thread.
    void Close();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The system's trusted root certificates (as Qt reports them) written once
// into a temporary PEM file; empty when there are none or the file failed.
const std::string& SystemCaBundlePath();

}  // namespace cdrc::transfer
