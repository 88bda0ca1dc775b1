#pragma once

// An in-process signalling service on 127.0.0.1 (port chosen by the system)
// for the transfer tests: the room API ("/api/create-room", "/api/room-info")
// and the signalling WebSocket ("/api/ws/webrtc") on one port, relaying
// frames between the sender and the receiver of a room and announcing
// arrivals with "peer-joined". It runs on a thread of its own; switches make
// it misbehave the ways a real service or proxy can.

#include "cdrc/testsupport/TestSupport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace cdrc::testsupport {

// A room API answer that replaces the service's own.
struct RoomApiReply {
    int status = 200;
    QByteArray body;
    bool silent = false;  // take the request and never answer
};

// What the service does with a WebSocket upgrade request.
enum class SocketAdmission {
    kAccept,           // handshake, join the room
    kCloseBeforeOpen,  // hang up before answering the handshake
    kNeverAnswer,      // take the request and stay silent
};

// One frame a peer sent to the service.
struct RelayedFrame {
    QString code;
    QString role;
    QJsonObject frame;
    bool dropped = false;  // the frame filter kept it from the other peer
};

class FakeSignalingServer {
public:
    // Starts listening at once; throws std::runtime_error when it cannot.
    // With `tls`, every connection is TLS with a fresh self-signed
    // certificate for 127.0.0.1 (see LoopbackCertificate).
    explicit FakeSignalingServer(bool tls = false);
    ~FakeSignalingServer();
    FakeSignalingServer(const FakeSignalingServer&) = delete;
    FakeSignalingServer& operator=(const FakeSignalingServer&) = delete;

    quint16 Port() const;
    // "http://127.0.0.1:<port>" ("https://" with TLS)
    QString BaseUrl() const;

    // A room under a code of the test's choosing (codes the service makes are
    // six digits).
    void AddRoom(const QString& code);

    void SetCreateRoomReply(std::optional<RoomApiReply> reply);
    void SetRoomInfoReply(std::optional<RoomApiReply> reply);
    void SetSocketAdmission(SocketAdmission admission);
    // Every socket that joins first gets {"type":"error","message":<text>}
    // (no "message" member for a null text) and is then closed.
    void SetErrorOnJoin(std::optional<QString> message);
    // Frames for which `keep` is false are recorded but not relayed.
    void SetFrameFilter(std::function<bool(const RelayedFrame&)> keep);
    // Once a room has relayed an "answer", its sockets are closed (normally,
    // as an idle-closing proxy does) after `idle` without a frame.
    void SetIdleClose(std::optional<std::chrono::milliseconds> idle);
    // A plain HTTP resource, for pages a browser loads.
    void ServeFile(const QString& path, const QByteArray& body, const QByteArray& contentType);

    // Sends a text frame to the peer of `role` in room `code` (if connected).
    void SendToPeer(const QString& code, const QString& role, const QByteArray& text);
    // Closes every signalling socket normally.
    void CloseAllSockets();

    // The raw request targets of every HTTP request and upgrade, in order.
    QList<QByteArray> RequestTargets() const;
    // The value of query member `key` in the first request for `path` that
    // carried it (how pages served here report back).
    std::optional<QString> QueryValue(const QString& path, const QString& key) const;
    QList<RelayedFrame> Frames() const;
    int OpenSocketCount() const;
    // Signalling sockets of `role` in room `code` that have closed; every
    // frame such a socket sent is in Frames() by then.
    int ClosedSocketCount(const QString& code, const QString& role) const;
    // Whether the peer of `role` in room `code` sent a "disconnection" frame
    // with payload "reason" `reason`: waits (up to `timeout`) until it did or
    // its socket closed without it.
    bool AwaitDisconnection(const QString& code, const QString& role, const QString& reason,
                            std::chrono::milliseconds timeout = kWaitBound) const;
    int IdleClosedSocketCount() const;
    // Waits (without an event loop of the caller) until `done` holds.
    static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitBound);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cdrc::testsupport
