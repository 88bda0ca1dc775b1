#pragma once

#include "runtime/ActiveNotify.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDataStream>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QUrl>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class QSslSocket;
class QTimer;

namespace cdrc {

enum class SoketiConnectionState : int32_t {
    kDisconnected = 0,  // no connection and none scheduled
    kConnecting = 1,    // first attempt: TCP or TLS connection under way
    kHandshaking = 2,   // handshake request sent; Pusher connection not yet established
    kConnected = 3,     // the server confirmed the connection
    kReconnecting = 4,  // after a loss: waiting for the reconnect timer, or connecting again
};

// Queued signals carry the state by its integer value.
inline bool operator<(SoketiConnectionState a, SoketiConnectionState b) {
    return static_cast<int32_t>(a) < static_cast<int32_t>(b);
}
inline QDataStream& operator<<(QDataStream& out, SoketiConnectionState state) {
    return out << static_cast<qint32>(state);
}
inline QDataStream& operator>>(QDataStream& in, SoketiConnectionState& state) {
    qint32 value = 0;
    in >> value;
    state = static_cast<SoketiConnectionState>(value);
    return in;
}

// What the owner's provider returns for a private or presence channel.
struct SoketiSubscriptionAuth {
    QString auth;              // sent as "auth", trimmed
    QJsonObject channel_data;  // sent as "channel_data" (presence channels only)
};

// One server event handed to the owner.
struct SoketiEvent {
    QString event;        // the message's "event", trimmed
    QString channel;      // the message's "channel" as text, trimmed
    QString socket_id;    // the message's "socket_id", or the client's own
    QString user_id;      // the message's "user_id", or the data object's
    QString data_text;    // "data" as text: a string as received, else its compact JSON
    QJsonValue data;      // "data" as a value: a string holding JSON is decoded once
    QJsonObject message;  // the whole message as received
};

// Timings of the client. The defaults are the production values; tests
// shorten them.
struct SoketiTimings {
    // Wait before the next attempt, by the number of losses since the last
    // established connection (the last entry for every further loss).
    std::array<std::chrono::milliseconds, 5> reconnect_delays{
        std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
        std::chrono::milliseconds(10000), std::chrono::milliseconds(30000)};
    // How often the keep-alive check runs.
    std::chrono::milliseconds activity_check_interval{1000};
    // The length of one second of the server's activity timeout.
    std::chrono::milliseconds activity_timeout_unit{1000};
    // From the start of a connection attempt until the server establishes
    // the Pusher connection; an attempt that takes longer is a loss.
    std::chrono::milliseconds connect_timeout{30000};
};

// Client for a real-time server that speaks the Pusher protocol (version 7)
// over its own RFC 6455 WebSocket client on a QSslSocket. Lives on the thread
// that creates it; reconnects with back-off while its owner wants it running.
class SoketiClient : public ActiveNotify {
    Q_OBJECT

public:
    using AuthProvider = std::function<std::optional<SoketiSubscriptionAuth>(const QString&)>;

    explicit SoketiClient(QObject* parent = nullptr);
    ~SoketiClient() override;

    // Stores the base URL and the trimmed key; a running client is taken down
    // and started again with the new values.
    void Configure(const QUrl& base_url, const QString& app_key);
    void Start();
    // Takes the connection down without a close frame and cancels any
    // scheduled reconnect; the channel set stays. What the sync driver calls
    // before it deletes the client.
    void Stop();
    bool IsConnected() const;

    void SetAuthProvider(AuthProvider provider);
    void Subscribe(const QString& channel);
    void Unsubscribe(const QString& channel);

    // Replaces the timings; takes effect at the next timer start.
    void SetTimings(const SoketiTimings& timings);

signals:
    void ConnectionStateChanged(cdrc::SoketiConnectionState state);
    void Connected(const QString& socket_id, int activity_timeout_seconds);
    void Disconnected();
    void Subscribed(const QString& channel);
    void EventReceived(const cdrc::SoketiEvent& ev);

private:
    // Hands received bytes to the client without a server, for the fuzz
    // targets of the frame and message readers.
    friend struct SoketiClientTestAccess;

    // Transport.
    void HandleReconnectTimeout();
    void HandleActivityTimeout();
    void HandleConnectTimeout();
    void ConnectSocket();
    void ResetSocket();
    void SetConnectionState(SoketiConnectionState state);
    QUrl WebSocketUrl() const;
    void HandleSocketReadyRead();
    // Bytes the socket received: buffered, then the handshake answer and the
    // frames are read from the buffer.
    void ConsumeReceived(const QByteArray& data);
    void HandleSocketDisconnected();
    void HandleSocketReadyForHandshake();
    void HandleSocketError(QAbstractSocket::SocketError error);
    void BeginWebSocketHandshake();
    void HandleTransportLoss(const QString& reason, bool report);
    void ScheduleReconnect();
    void TouchActivity();
    bool ProcessHandshakeResponse();
    bool ProcessFrames();
    bool SendFrame(uint8_t opcode, const QByteArray& payload);
    bool HandleFrame(uint8_t opcode, const QByteArray& payload);
    bool SendJsonMessage(const QJsonObject& message);

    // Protocol.
    bool SendSubscribeMessage(const QString& channel);
    bool SendUnsubscribeMessage(const QString& channel);
    void ResubscribeAll();
    void HandleProtocolMessage(const QJsonObject& message);
    void HandleConnectionEstablished(const QJsonValue& data);
    void HandleServerError(const QString& data_text, const QJsonValue& data);
    SoketiEvent BuildEvent(const QJsonObject& message, const QString& event, const QString& channel,
                           const QString& data_text, const QJsonValue& data) const;

    QUrl base_url_;
    QString app_key_;
    AuthProvider auth_provider_;
    QSslSocket* socket_ = nullptr;
    QTimer* reconnect_timer_ = nullptr;
    QTimer* activity_timer_ = nullptr;
    QByteArray read_buffer_;
    uint8_t fragment_opcode_ = 0;
    QByteArray fragment_buffer_;
    QByteArray handshake_key_;
    QString socket_id_;
    QSet<QString> channels_;
    SoketiConnectionState state_ = SoketiConnectionState::kDisconnected;
    int32_t reconnect_attempts_ = 0;
    int32_t activity_timeout_seconds_ = 120;
    bool running_ = false;
    bool handshake_complete_ = false;
    bool secure_ = false;
    QElapsedTimer last_activity_;
    // Bounds a connection attempt that gets no answer.
    QTimer* connect_timer_ = nullptr;
    SoketiTimings timings_;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::SoketiConnectionState)
Q_DECLARE_METATYPE(cdrc::SoketiEvent)
