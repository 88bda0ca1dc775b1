/*
 * Keeps a Pusher-protocol connection alive over a WebSocket that it drives itself on a QSslSocket.
 * Start leads through ConnectSocket and the HTTP upgrade to HandleConnectionEstablished, which
 * subscribes the remembered channels. Received bytes pass from ConsumeReceived through
 * ProcessFrames and HandleFrame to HandleProtocolMessage. Transport failures meet in
 * HandleTransportLoss, which clears the connection's state and, while running_ is set, arms the
 * back-off timer. Signals run owner code that may stop or restart the client, so the reading loops
 * compare socket_ with the socket they began with.
 */
#include "api/pusher/SoketiClient.h"

#include "api/pusher/SoketiWebSocket.h"

#include "cdrc/JsonFieldReaders.h"
#include "cdrc/ReplyGuards.h"
#include "cdrc/Version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace cdrc {

namespace {

// Used until the server names its own timeout, and again when it names none that is usable.
constexpr int32_t kDefaultActivityTimeoutSeconds = 120;

// Presence channels need an auth string like private ones, and member data on top of it.
bool IsPresenceChannel(const QString& channel) { return channel.startsWith(QLatin1String("presence-")); }

bool IsPrivateChannel(const QString& channel) { return channel.startsWith(QLatin1String("private-")); }

}  // namespace

SoketiClient::SoketiClient(QObject* parent)
    : ActiveNotify(parent),
      reconnect_timer_(new QTimer(this)),
      activity_timer_(new QTimer(this)),
      connect_timer_(new QTimer(this)) {
    // Registered so that both types can travel through queued signal connections.
    qRegisterMetaType<SoketiConnectionState>("cdrc::SoketiConnectionState");
    qRegisterMetaType<SoketiEvent>("cdrc::SoketiEvent");

    // Named so that a test can read which back-off delay is pending.
    reconnect_timer_->setObjectName(QStringLiteral("soketi-reconnect"));
    // One loss arms one attempt; the next delay is chosen only when that attempt fails.
    reconnect_timer_->setSingleShot(true);
    connect(reconnect_timer_, &QTimer::timeout, this, &SoketiClient::HandleReconnectTimeout);
    activity_timer_->setInterval(timings_.activity_check_interval);
    connect(activity_timer_, &QTimer::timeout, this, &SoketiClient::HandleActivityTimeout);
    connect_timer_->setSingleShot(true);
    connect(connect_timer_, &QTimer::timeout, this, &SoketiClient::HandleConnectTimeout);
}

// Stop may emit Disconnected and ConnectionStateChanged, so receivers can still be called while
// the client is being destroyed.
SoketiClient::~SoketiClient() { Stop(); }

void SoketiClient::Configure(const QUrl& base_url, const QString& app_key) {
    // While stopped, the values are just stored. A running client is restarted even when they are
    // unchanged; channels_ is left alone, so its subscriptions come back after the new connection
    // is established.
    if (!running_) {
        base_url_ = base_url;
        app_key_ = app_key.trimmed();
        return;
    }
    Stop();
    base_url_ = base_url;
    app_key_ = app_key.trimmed();
    Start();
}

// Cuts a pending back-off delay short and connects at once. A second call while a socket exists
// changes nothing.
void SoketiClient::Start() {
    running_ = true;
    reconnect_timer_->stop();
    if (!activity_timer_->isActive()) {
        // The interval is passed again because SetTimings may have changed it since the
        // constructor set it.
        activity_timer_->start(timings_.activity_check_interval);
    }
    if (socket_ == nullptr &&
        (state_ == SoketiConnectionState::kDisconnected || state_ == SoketiConnectionState::kReconnecting)) {
        ConnectSocket();
    }
}

void SoketiClient::Stop() {
    // Cleared first, so that no slot called from here on finds a client that still wants to
    // reconnect.
    running_ = false;
    reconnect_timer_->stop();
    activity_timer_->stop();
    reconnect_attempts_ = 0;
    const SoketiConnectionState previous = state_;
    ResetSocket();
    if (previous != SoketiConnectionState::kDisconnected) {
        emit Disconnected();
    }
    SetConnectionState(SoketiConnectionState::kDisconnected);
}

bool SoketiClient::IsConnected() const { return state_ == SoketiConnectionState::kConnected; }

// Delays and timeouts apply from their next use; a check interval changed while the activity timer
// runs waits for the next Stop and Start.
void SoketiClient::SetTimings(const SoketiTimings& timings) { timings_ = timings; }

// ---------------------------------------------------------------------------
// Transport

void SoketiClient::HandleReconnectTimeout() { ConnectSocket(); }

void SoketiClient::HandleActivityTimeout() {
    // A ping makes sense only on an established connection; during the handshake connect_timer_
    // watches for silence instead.
    if (state_ != SoketiConnectionState::kConnected || socket_ == nullptr || activity_timeout_seconds_ < 1) {
        return;
    }
    if (!last_activity_.isValid()) {
        last_activity_.start();
        return;
    }
    // 64-bit: a large timeout from the server must not overflow.
    const int64_t due_ms = int64_t{activity_timeout_seconds_} * int64_t{timings_.activity_timeout_unit.count()};
    // The timeout is a number of units: 120 with a unit of 1000 ms means 120000 ms without traffic
    // before a ping goes out.
    if (last_activity_.elapsed() < due_ms) {
        return;
    }
    if (SendFrame(soketi::kOpPing, QByteArray())) {
        // Counts the ping as activity, or each following check would send another one until the
        // server answers.
        last_activity_.restart();
    }
}

// The limit spans the whole way from opening the socket to pusher:connection_established, since
// the timer is stopped only there and in ResetSocket. A server that accepts the upgrade and then
// stays silent is dropped as well.
void SoketiClient::HandleConnectTimeout() {
    if (socket_ == nullptr || state_ == SoketiConnectionState::kConnected) {
        return;
    }
    HandleTransportLoss(QStringLiteral("WebSocket connection timed out"), true);
}

void SoketiClient::ConnectSocket() {
    if (!running_) {
        return;
    }
    // Configuration errors arm no reconnect, as a retry would fail in the same way. running_ stays
    // set, so a later Configure with good values connects by itself.
    if (!base_url_.isValid() || app_key_.isEmpty()) {
        EmitError(Notification::kSoketiInvalidConfig);
        SetConnectionState(SoketiConnectionState::kDisconnected);
        return;
    }

    const QUrl address = WebSocketUrl();
    const QString scheme = address.scheme().toLower();
    if (scheme == QLatin1String("wss")) {
        // Decides below which signal begins the handshake: encrypted for wss, connected for ws.
        secure_ = true;
    } else if (scheme == QLatin1String("ws")) {
        secure_ = false;
        EmitWarning(Notification::kSoketiInsecureConnection);
    } else {
        EmitError(Notification::kSoketiUnsupportedScheme);
        SetConnectionState(SoketiConnectionState::kDisconnected);
        return;
    }

    ResetSocket();
    socket_ = new QSslSocket(this);
    handshake_complete_ = false;
    read_buffer_.clear();
    fragment_opcode_ = 0;
    fragment_buffer_.clear();
    handshake_key_.clear();

    QSslSocket* socket = socket_;
    connect(socket, &QIODevice::readyRead, this, &SoketiClient::HandleSocketReadyRead);
    connect(socket, &QAbstractSocket::disconnected, this, &SoketiClient::HandleSocketDisconnected);
    connect(socket, &QAbstractSocket::connected, this, [this] {
        // With TLS this signal arrives before encryption is up, so the upgrade request is left to
        // the encrypted signal.
        if (!secure_ && socket_ != nullptr && !handshake_complete_) {
            BeginWebSocketHandshake();
        }
    });
    connect(socket, &QSslSocket::encrypted, this, &SoketiClient::HandleSocketReadyForHandshake);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SoketiClient::HandleSocketError);
    // A certificate problem ends the connection: nothing here tells the socket to ignore it. The
    // texts are joined into one report.
    connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        texts.reserve(errors.size());
        for (const QSslError& error : errors) {
            texts.append(error.errorString());
        }
        HandleTransportLoss(texts.join(QStringLiteral("; ")), true);
    });

    // The counter is above zero only after a loss, so a first attempt shows as connecting and
    // later ones as reconnecting.
    SetConnectionState(reconnect_attempts_ > 0 ? SoketiConnectionState::kReconnecting
                                               : SoketiConnectionState::kConnecting);
    // Started before the connect call, so that the host lookup falls under the limit too.
    connect_timer_->start(timings_.connect_timeout);

    const QString host = address.host(QUrl::FullyDecoded);
    const auto port = static_cast<quint16>(soketi::EffectivePort(address));
    if (secure_) {
        socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    } else {
        socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    }
}

// Brings everything that belongs to one connection back to its initial value. It leaves state_
// alone and emits nothing, so that callers can first compare the old state and then choose the new
// one.
void SoketiClient::ResetSocket() {
    read_buffer_.clear();
    fragment_opcode_ = 0;
    fragment_buffer_.clear();
    handshake_key_.clear();
    handshake_complete_ = false;
    socket_id_.clear();
    activity_timeout_seconds_ = kDefaultActivityTimeoutSeconds;
    connect_timer_->stop();
    if (socket_ != nullptr) {
        QSslSocket* socket = socket_;
        // Cleared before the abort, so that loops further up the call stack see that their
        // connection is over.
        socket_ = nullptr;
        // Disconnect first so that no late signal of the old socket reaches
        // the client; delete later because this may run inside one of its
        // own signal handlers.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void SoketiClient::SetConnectionState(SoketiConnectionState state) {
    // Repeated states stay silent: after a loss ScheduleReconnect sets kReconnecting, and
    // ConnectSocket setting it again for the next attempt emits nothing.
    if (state == state_) {
        return;
    }
    state_ = state;
    emit ConnectionStateChanged(state);
}

QUrl SoketiClient::WebSocketUrl() const {
    return soketi::BuildWebSocketUrl(base_url_, app_key_, QString::fromStdString(GetCdrcVersion()));
}

void SoketiClient::HandleSocketReadyRead() {
    if (socket_ == nullptr) {
        return;
    }
    ConsumeReceived(socket_->readAll());
}

void SoketiClient::ConsumeReceived(const QByteArray& data) {
    // Taken in pieces the read buffer has room for, each read as far as it
    // goes: frames that came together are taken one by one, so only bytes
    // that cannot be consumed yet count against the buffer's limit, and a
    // handshake reply is looked at before more than its cap is held.
    const QSslSocket* const socket = socket_;
    qsizetype offset = 0;
    // Once a handler has dropped or replaced the socket, the rest of data belongs to the old
    // connection and must not reach the new one's buffer.
    while (offset < data.size() && socket_ != nullptr && socket_ == socket) {
        qsizetype room = soketi::kReadBufferLimit - read_buffer_.size();
        if (!handshake_complete_) {
            // One byte more than the cap is let in, because ProcessHandshakeResponse recognises an
            // oversized header section by the buffer being larger than the cap.
            room = std::min<qsizetype>(room, net::kMaxReplyHeaderBytes + 1 - read_buffer_.size());
        }
        // Reached when the buffer is full and still holds no complete frame; waiting for more
        // could never help.
        if (room <= 0) {
            EmitError(Notification::kSoketiWebSocketFrameTooLarge);
            HandleTransportLoss(QString(), false);
            return;
        }
        const qsizetype take = std::min(room, data.size() - offset);
        read_buffer_.append(data.constData() + offset, take);
        offset += take;
        TouchActivity();
        if (handshake_complete_) {
            ProcessFrames();
        } else if (ProcessHandshakeResponse()) {
            // The server may send its first frames right behind the upgrade reply, and no further
            // readyRead need follow for bytes already taken.
            ProcessFrames();
        }
    }
}

void SoketiClient::HandleSocketDisconnected() { HandleTransportLoss(QString(), false); }

void SoketiClient::HandleSocketReadyForHandshake() {
    if (socket_ != nullptr && !handshake_complete_) {
        BeginWebSocketHandshake();
    }
}

void SoketiClient::HandleSocketError(QAbstractSocket::SocketError /*error*/) {
    if (socket_ == nullptr) {
        return;
    }
    const QString text = socket_->errorString().trimmed();
    if (!text.isEmpty()) {
        HandleTransportLoss(text, true);
        return;
    }
    EmitError(Notification::kSoketiSocketError);
    HandleTransportLoss(QString(), false);
}

void SoketiClient::BeginWebSocketHandshake() {
    if (socket_ == nullptr) {
        return;
    }
    // A new key for each connection; ProcessHandshakeResponse checks the reply against it, so it
    // must be stored before the request is sent.
    handshake_key_ = soketi::NewHandshakeKey();
    const QByteArray request = soketi::BuildHandshakeRequest(WebSocketUrl(), handshake_key_);
    // The socket buffers what it is given, so a shorter count means a failed write and not a
    // partial one to continue.
    if (socket_->write(request) != request.size()) {
        EmitError(Notification::kSoketiFailedToSendHandshake);
        HandleTransportLoss(QString(), false);
        return;
    }
    SetConnectionState(SoketiConnectionState::kHandshaking);
}

// The common end of a broken connection. ResetSocket disconnects the socket's signals, so an error
// followed by disconnected is handled once and advances the back-off by one step. Callers that
// have already emitted a more exact error pass false for report.
void SoketiClient::HandleTransportLoss(const QString& reason, bool report) {
    if (report) {
        EmitError(Notification::kNetworkError, {{QStringLiteral("error_string"), reason}});
    }
    // Read after the report: a receiver of the error may already have stopped us.
    const SoketiConnectionState previous = state_;
    ResetSocket();
    if (previous != SoketiConnectionState::kDisconnected) {
        // Emitted before the state changes: a slot that asks IsConnected here can still get true.
        emit Disconnected();
    }
    // Checked after the signal, because a slot of Disconnected may have called Stop, and then no
    // reconnect may be armed.
    if (running_) {
        ScheduleReconnect();
    } else {
        SetConnectionState(SoketiConnectionState::kDisconnected);
    }
}

void SoketiClient::ScheduleReconnect() {
    // The delay list must hold at least one entry. Attempts beyond its end keep using the last
    // one: with three delays, attempts 0, 1, 2 and 3 take entries 0, 1, 2 and 2.
    const auto last = static_cast<int32_t>(timings_.reconnect_delays.size() - 1);
    const auto delay = timings_.reconnect_delays[static_cast<size_t>(std::min(reconnect_attempts_, last))];
    // Stops at the maximum, since overflow would make the index negative.
    if (reconnect_attempts_ < std::numeric_limits<int32_t>::max()) {
        ++reconnect_attempts_;
    }
    SetConnectionState(SoketiConnectionState::kReconnecting);
    reconnect_timer_->start(delay);
}

void SoketiClient::TouchActivity() {
    // QElapsedTimer must have been started before restart may be called on it.
    if (last_activity_.isValid()) {
        last_activity_.restart();
    } else {
        last_activity_.start();
    }
}

// Returns true just once per connection, when the upgrade is accepted. The failing cases have
// already torn the connection down, so the caller has nothing left to clean up.
bool SoketiClient::ProcessHandshakeResponse() {
    switch (soketi::ParseHandshakeResponse(&read_buffer_, handshake_key_)) {
    case soketi::HandshakeResult::kIncomplete:
        if (read_buffer_.size() > net::kMaxReplyHeaderBytes) {
            // A header section that goes on: refused for its size, as every
            // reply's header section is.
            EmitError(Notification::kSoketiHandshakeTooLarge);
            HandleTransportLoss(QString(), false);
        }
        return false;
    case soketi::HandshakeResult::kBadStatus:
        EmitError(Notification::kSoketiHandshakeStatusError);
        HandleTransportLoss(QString(), false);
        return false;
    case soketi::HandshakeResult::kInvalid:
        EmitError(Notification::kSoketiInvalidHandshake);
        HandleTransportLoss(QString(), false);
        return false;
    case soketi::HandshakeResult::kAccepted: break;
    }
    handshake_complete_ = true;
    TouchActivity();
    return true;
}

bool SoketiClient::ProcessFrames() {
    // A handler may end this connection (and an owner's slot may even start a
    // new one); frames of the old connection are then no longer read.
    const QSslSocket* const socket = socket_;
    // Two bytes are the shortest possible WebSocket frame header.
    while (socket_ != nullptr && socket_ == socket && read_buffer_.size() >= 2) {
        soketi::FrameHeader header;
        switch (soketi::ParseFrameHeader(read_buffer_, &header)) {
        case soketi::FrameHeaderResult::kIncomplete: return true;
        case soketi::FrameHeaderResult::kUnsupported:
            EmitError(Notification::kSoketiUnsupportedWebSocketFrame);
            HandleTransportLoss(QString(), false);
            return false;
        case soketi::FrameHeaderResult::kTooLarge:
            EmitError(Notification::kSoketiWebSocketFrameTooLarge);
            HandleTransportLoss(QString(), false);
            return false;
        case soketi::FrameHeaderResult::kComplete: break;
        }

        // Copied out and removed before any handler runs, so the buffer already starts at the next
        // frame. A 2-byte header with a 5-byte payload takes 7 bytes off the front.
        const QByteArray payload = read_buffer_.mid(header.header_size, header.payload_size);
        read_buffer_.remove(0, header.header_size + header.payload_size);
        TouchActivity();

        bool go_on = true;
        // Opcodes from 8 up are control frames. They may arrive between the fragments of a
        // message, so they are handled without touching the fragment state.
        if (header.opcode >= 8) {
            go_on = HandleFrame(header.opcode, payload);
        } else if (header.opcode != soketi::kOpContinuation) {
            // A new data frame may not begin while an earlier message is still waiting for its
            // last fragment.
            if (fragment_opcode_ != 0) {
                EmitError(Notification::kSoketiUnsupportedWebSocketFrame);
                HandleTransportLoss(QString(), false);
                return false;
            }
            if (header.fin) {
                go_on = HandleFrame(header.opcode, payload);
            } else {
                // Non-zero marks an open message; 0 can serve as none because it is the
                // continuation opcode, which never begins a message.
                fragment_opcode_ = header.opcode;
                fragment_buffer_ = payload;
            }
        } else {
            if (fragment_opcode_ == 0) {
                EmitError(Notification::kSoketiUnsupportedWebSocketFrame);
                HandleTransportLoss(QString(), false);
                return false;
            }
            // Each fragment can be small enough by itself, so the limit has to be applied to the
            // sum before it is appended.
            if (fragment_buffer_.size() + payload.size() > soketi::kPayloadLimit) {
                EmitError(Notification::kSoketiWebSocketFrameTooLarge);
                HandleTransportLoss(QString(), false);
                return false;
            }
            fragment_buffer_.append(payload);
            if (header.fin) {
                const uint8_t opcode = fragment_opcode_;
                // Copied and cleared before the handler, which may reset the connection. A text
                // frame "Hel" without fin followed by a continuation "lo" with fin is handed on as
                // one text message "Hello".
                const QByteArray message = fragment_buffer_;
                fragment_opcode_ = 0;
                fragment_buffer_.clear();
                go_on = HandleFrame(opcode, message);
            }
        }
        if (!go_on) {
            return false;
        }
    }
    // Checked again because HandleFrame returns true for a text message even if a slot it reached
    // has ended the connection.
    return socket_ != nullptr && socket_ == socket;
}

// After a failed write the loss has already been reported and handled here, so callers must not do
// it again.
bool SoketiClient::SendFrame(uint8_t opcode, const QByteArray& payload) {
    if (socket_ == nullptr) {
        return false;
    }
    // WebSocket requires frames from a client to be masked, with a fresh mask for each.
    const QByteArray frame = soketi::EncodeClientFrame(opcode, payload, soketi::NewFrameMask());
    if (socket_->write(frame) != frame.size()) {
        EmitError(Notification::kSoketiSocketWriteFailed);
        HandleTransportLoss(QString(), false);
        return false;
    }
    return true;
}

// The result tells ProcessFrames whether to go on reading; false means that this connection has
// ended.
bool SoketiClient::HandleFrame(uint8_t opcode, const QByteArray& payload) {
    switch (opcode) {
    case soketi::kOpText: {
        QJsonParseError parse_error{};
        const QJsonDocument document = QJsonDocument::fromJson(payload, &parse_error);
        if (parse_error.error == QJsonParseError::NoError && document.isObject()) {
            HandleProtocolMessage(document.object());
        } else {
            // One unreadable message is reported and skipped; the framing is still intact, so the
            // connection stays.
            EmitError(Notification::kInvalidJson, {{QStringLiteral("error"), parse_error.errorString()},
                                                   {QStringLiteral("offset"), static_cast<int>(parse_error.offset)}});
        }
        return true;
    }
    case soketi::kOpClose: HandleTransportLoss(QString(), false); return false;
    // A pong has to carry the ping's payload back unchanged.
    case soketi::kOpPing: return SendFrame(soketi::kOpPong, payload);
    case soketi::kOpPong: return true;
    default:
        EmitError(Notification::kSoketiUnsupportedWebSocketOpcode);
        HandleTransportLoss(QString(), false);
        return false;
    }
}

bool SoketiClient::SendJsonMessage(const QJsonObject& message) {
    return SendFrame(soketi::kOpText, QJsonDocument(message).toJson(QJsonDocument::Compact));
}

// ---------------------------------------------------------------------------
// Protocol

void SoketiClient::SetAuthProvider(AuthProvider provider) { auth_provider_ = std::move(provider); }

// The channel is remembered in any state. Without an established connection nothing is sent now
// and ResubscribeAll does it later; a name that is already known sends nothing.
void SoketiClient::Subscribe(const QString& channel) {
    const QString name = channel.trimmed();
    if (name.isEmpty()) {
        return;
    }
    const bool known = channels_.contains(name);
    channels_.insert(name);
    if (!known && state_ == SoketiConnectionState::kConnected) {
        SendSubscribeMessage(name);
    }
}

void SoketiClient::Unsubscribe(const QString& channel) {
    const QString name = channel.trimmed();
    // Forgotten even while offline, so that the next connection does not subscribe it again.
    if (!name.isEmpty() && channels_.remove(name) && state_ == SoketiConnectionState::kConnected) {
        SendUnsubscribeMessage(name);
    }
}

bool SoketiClient::SendSubscribeMessage(const QString& channel) {
    QJsonObject data{{QStringLiteral("channel"), channel}};
    const bool presence = IsPresenceChannel(channel);
    if (presence || IsPrivateChannel(channel)) {
        if (!auth_provider_) {
            EmitError(Notification::kSoketiMissingSubscriptionAuth);
            return false;
        }
        // Asked at each subscription and never cached: Pusher's signature covers the socket id,
        // which changes with every connection.
        const std::optional<SoketiSubscriptionAuth> auth = auth_provider_(channel);
        const QString auth_text = auth ? auth->auth.trimmed() : QString();
        // The channel stays in channels_ after a refusal, so the provider is asked again on the
        // next connection.
        if (auth_text.isEmpty()) {
            EmitError(Notification::kSoketiMissingSubscriptionAuth);
            return false;
        }
        data.insert(QStringLiteral("auth"), auth_text);
        if (presence) {
            // The protocol wants this member as a string holding JSON text, not as a nested
            // object.
            data.insert(QStringLiteral("channel_data"),
                        QString::fromUtf8(QJsonDocument(auth->channel_data).toJson(QJsonDocument::Compact)));
        }
    }
    return SendJsonMessage(
        {{QStringLiteral("event"), QStringLiteral("pusher:subscribe")}, {QStringLiteral("data"), data}});
}

bool SoketiClient::SendUnsubscribeMessage(const QString& channel) {
    return SendJsonMessage({{QStringLiteral("event"), QStringLiteral("pusher:unsubscribe")},
                            {QStringLiteral("data"), QJsonObject{{QStringLiteral("channel"), channel}}}});
}

void SoketiClient::ResubscribeAll() {
    // A copy: the provider runs owner code, which may change the set.
    const QSet<QString> channels = channels_;
    // A channel that fails does not hold back the others, and after a lost socket SendFrame turns
    // the remaining ones away.
    for (const QString& channel : channels) {
        SendSubscribeMessage(channel);
    }
}

void SoketiClient::HandleProtocolMessage(const QJsonObject& message) {
    const std::optional<QString> event_value = ParseStringValue(message.value(QLatin1String("event")));
    const QString event = event_value ? event_value->trimmed() : QString();
    if (event.isEmpty()) {
        EmitError(Notification::kSoketiMissingEvent);
        return;
    }
    const QString channel = message.value(QLatin1String("channel")).toString().trimmed();

    // The payload is kept in two forms, as text and as a decoded value. A message without data
    // leaves the text empty and the value undefined.
    QString data_text;
    QJsonValue data(QJsonValue::Undefined);
    const QJsonValue raw = message.value(QLatin1String("data"));
    if (raw.isString()) {
        data_text = raw.toString();
        // The plain string stands unless the decoding below succeeds: "{\"a\":1}" becomes an
        // object, while "hello" is not JSON and stays a string.
        data = raw;
        if (!data_text.trimmed().isEmpty()) {
            // Wrapped in an array so that JSON text of any kind (not only an
            // object or array) is decoded, once.
            QJsonParseError parse_error{};
            const QJsonDocument wrapped =
                QJsonDocument::fromJson(QByteArray("[") + data_text.toUtf8() + QByteArray("]"), &parse_error);
            // The size check rejects text that is valid only because of the added brackets: "1,2"
            // would give two elements and therefore stays a string.
            if (parse_error.error == QJsonParseError::NoError && wrapped.isArray() && wrapped.array().size() == 1) {
                data = wrapped.array().at(0);
            }
        }
    } else if (!raw.isUndefined()) {
        data = raw;
        // Wrapped because a bare value may not be a document of its own: 5 is written as [5], and
        // cutting off the first and last byte leaves 5.
        const QByteArray text = QJsonDocument(QJsonArray{raw}).toJson(QJsonDocument::Compact);
        data_text = QString::fromUtf8(text.mid(1, text.size() - 2));
    }

    if (event == QLatin1String("pusher:ping")) {
        // This ping is a message of the protocol and needs an answer in kind, apart from the
        // WebSocket ping answered in HandleFrame.
        SendJsonMessage(
            {{QStringLiteral("event"), QStringLiteral("pusher:pong")}, {QStringLiteral("data"), QJsonObject()}});
    } else if (event == QLatin1String("pusher:pong")) {
        // The server's answer to a ping message: nothing to do.
    } else if (event == QLatin1String("pusher:error")) {
        HandleServerError(data_text, data);
    } else if (event == QLatin1String("pusher:connection_established")) {
        HandleConnectionEstablished(data);
    } else if (event == QLatin1String("pusher_internal:subscription_succeeded")) {
        emit Subscribed(channel);
    } else {
        // Events with no branch above, including other names with a pusher prefix, go to the
        // owner.
        emit EventReceived(BuildEvent(message, event, channel, data_text, data));
    }
}

void SoketiClient::HandleConnectionEstablished(const QJsonValue& data) {
    if (!data.isObject()) {
        EmitError(Notification::kSoketiInvalidConnectionEstablishedData);
        HandleTransportLoss(QString(), false);
        return;
    }
    const QJsonObject object = data.toObject();
    const std::optional<QString> socket_id = ParseStringValue(object.value(QLatin1String("socket_id")));
    const QString id = socket_id ? socket_id->trimmed() : QString();
    if (id.isEmpty()) {
        EmitError(Notification::kSoketiMissingSocketId);
        HandleTransportLoss(QString(), false);
        return;
    }

    // Stored before Connected and ResubscribeAll, since owner code run by them may need the id to
    // sign a subscription.
    socket_id_ = id;
    const std::optional<int> timeout = ParseIntValue(object.value(QLatin1String("activity_timeout")));
    // A timeout that is missing, unreadable, zero or negative gives the default of 120.
    activity_timeout_seconds_ = timeout && *timeout >= 1 ? *timeout : kDefaultActivityTimeoutSeconds;
    // Reset only here and in Stop, not when the socket opens, so a server that accepts and then
    // drops connections still meets growing steps in the delay list.
    reconnect_attempts_ = 0;
    TouchActivity();
    connect_timer_->stop();
    SetConnectionState(SoketiConnectionState::kConnected);
    emit Connected(socket_id_, activity_timeout_seconds_);
    // Comes last because sending needs the established state, and so that owners hear Connected
    // before any Subscribed.
    ResubscribeAll();
}

// Reports the error and leaves the connection open; if the server closes it, the loss is handled
// there.
void SoketiClient::HandleServerError(const QString& data_text, const QJsonValue& data) {
    QString text = data_text;
    if (data.isObject()) {
        const QJsonObject object = data.toObject();
        const QString message = object.value(QLatin1String("message")).toString().trimmed();
        // Going through a variant gives "4001" for the number 4001 as well as for the string.
        const QString code = object.value(QLatin1String("code")).toVariant().toString();
        if (!message.isEmpty()) {
            // "No such app" with code 4001 reads "No such app (4001)". Both values are filled in
            // by one call, so a %2 inside the server's message is not taken for a placeholder.
            text = code.isEmpty() ? message : QStringLiteral("%1 (%2)").arg(message, code);
        }
    }
    if (!text.isEmpty()) {
        EmitError(Notification::kSoketiError, {{QStringLiteral("error"), text}});
    } else {
        EmitError(Notification::kSoketiPusherError);
    }
}

SoketiEvent SoketiClient::BuildEvent(const QJsonObject& message, const QString& event, const QString& channel,
                                     const QString& data_text, const QJsonValue& data) const {
    SoketiEvent ev;
    ev.event = event;
    ev.channel = channel;
    ev.socket_id = message.value(QLatin1String("socket_id")).toString().trimmed();
    if (ev.socket_id.isEmpty()) {
        // Events that name no socket are given the id of this connection.
        ev.socket_id = socket_id_;
    }
    ev.user_id = message.value(QLatin1String("user_id")).toString().trimmed();
    // The member beside the event name wins; the one inside the decoded data is only a fallback,
    // and data that is not an object is not searched.
    if (ev.user_id.isEmpty() && data.isObject()) {
        ev.user_id = data.toObject().value(QLatin1String("user_id")).toString().trimmed();
    }
    ev.data_text = data_text;
    ev.data = data;
    ev.message = message;
    return ev;
}

}  // namespace cdrc
