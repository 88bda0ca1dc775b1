#include "cdrc/testsupport/FakeSignalingServer.h"

#include "cdrc/testsupport/LoopbackCertificate.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cdrc::testsupport {

namespace {

// Header and body together have to fit in this, because OnHttpData looks at no more than this many
// bytes and waits until it sees the whole request.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

QByteArray JsonBytes(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The length is counted in bytes of the encoded body, so an empty body gives "Content-Length: 0".
// Statuses other than 200 and 404 get the placeholder reason "Status"; clients go by the number.
QByteArray HttpResponse(int status, const QByteArray& body, const QByteArray& contentType) {
    const QByteArray reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The QPointers turn null when a socket is destroyed, so an empty slot means that role is free.
// Once set, answered stays set for the life of the room, even after both sockets leave.
struct Room {
    QPointer<QWebSocket> sender;
    QPointer<QWebSocket> receiver;
    bool answered = false;
};

struct Served {
    QByteArray body;
    QByteArray contentType;
};

}  // namespace

// The members up to closedSockets are guarded by the mutex. The rooms and the Qt objects take no
// lock, because only the service thread touches them. The port and the TLS flag are settled before
// the constructor returns and are only read afterwards.
struct FakeSignalingServer::State {
    // Settings and records, shared with the test's threads.
    mutable std::mutex mutex;
    // While one of these replies is set it replaces the built-in answer on its path, whatever the
    // request method.
    std::optional<RoomApiReply> createReply;
    std::optional<RoomApiReply> infoReply;
    SocketAdmission admission = SocketAdmission::kAccept;
    bool errorOnJoin = false;
    // Null means the error frame carries no "message" at all; an empty but non-null string is sent
    // as an empty message.
    QString errorOnJoinMessage;
    std::function<bool(const RelayedFrame&)> frameFilter;
    std::optional<std::chrono::milliseconds> idleClose;
    std::map<QString, Served> files;
    QList<QByteArray> targets;
    QList<RelayedFrame> frames;
    int openSockets = 0;
    int idleClosed = 0;
    std::map<std::pair<QString, QString>, int> closedSockets;  // by code and role

    // The service thread. Not a QThread: Qt's threads are detached, so its
    // wait() returns while the system thread is still ending, and a test
    // program that exits right after its service went had a thread ending
    // while the leak check at exit stopped every thread to scan them (its
    // tracer then crashes now and then). Joining waits for the whole end.
    std::thread thread;
    // Points at a local variable of the thread function, so it is valid only between the start
    // signal and the end of exec().
    QEventLoop* loop = nullptr;  // the service thread's, while it runs

    // Lives on the service thread.
    QObject* context = nullptr;
    // Both servers are children of the context, so deleting the context also ends them.
    QTcpServer* tcp = nullptr;
    QWebSocketServer* webSockets = nullptr;
    std::map<QString, Room> rooms;  // by code
    QList<QTcpSocket*> silentSockets;
    quint16 port = 0;
    bool tls = false;

    // Runs the work on the service thread and returns when it is done, so the work may capture the
    // caller's locals by reference. Calling it from the service thread itself would deadlock; that
    // includes a frame filter, which runs there.
    template <typename F>
    void RunOnService(F&& work) {
        QMetaObject::invokeMethod(context, std::forward<F>(work), Qt::BlockingQueuedConnection);
    }

    QString NewCode() {
        for (;;) {
            // The upper bound is exclusive, so codes run from 100000 to 999999 and have six digits
            // without leading zeros.
            const QString code = QString::number(QRandomGenerator::global()->bounded(100000, 1000000));
            if (!rooms.count(code)) return code;
        }
    }

    void OnConnection();
    void OnHttpData(QTcpSocket* socket);
    void AnswerRoomApi(QTcpSocket* socket, const QByteArray& method, const QString& path, const QUrlQuery& query);
    void OnWebSocket(QWebSocket* socket);
    void OnFrame(QWebSocket* socket, const QString& code, const QString& role, const QString& text);
    void ArmIdleTimer(QWebSocket* socket);
};

void FakeSignalingServer::State::OnConnection() {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket* socket = tcp->nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, context, [this, socket] { OnHttpData(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that arrived before readyRead was connected raise no further signal of their own,
        // so they are looked at here.
        if (socket->bytesAvailable() > 0) OnHttpData(socket);
    }
}

// Called again for each batch of bytes until the request is complete. It only peeks, so an
// incomplete request stays in the socket for the next call, and an upgrade request is still unread
// when the WebSocket server takes over. The "handled" property keeps a request from being answered
// twice.
void FakeSignalingServer::State::OnHttpData(QTcpSocket* socket) {
    if (socket->property("handled").toBool()) return;
    const QByteArray head = socket->peek(kMaxHeaderBytes);
    const qsizetype headerEnd = head.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const QList<QByteArray> lines = head.left(headerEnd).split('\n');
    // For "GET /api/room-info?code=123456 HTTP/1.1" the target is "/api/room-info?code=123456".
    // value() yields an empty array for a missing part, so a malformed request line does not index
    // out of range.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    bool upgrade = false;
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade" && value.toLower() == "websocket") upgrade = true;
        if (name == "content-length") contentLength = value.toLongLong();
    }
    // The target is only a path and query; a host is put in front so that QUrl can split the two.
    const QUrl url = QUrl::fromEncoded("http://127.0.0.1" + target);
    if (upgrade && url.path() == QLatin1String("/api/ws/webrtc")) {
        socket->setProperty("handled", true);
        // The setting is copied under the lock and acted on after it is released, so no socket
        // call runs with the mutex held. The local name hides the member, hence this->.
        SocketAdmission admission;
        {
            std::lock_guard lock(mutex);
            targets.append(target);
            admission = this->admission;
        }
        // From here on the WebSocket server alone may read the socket; otherwise OnHttpData would
        // still be called for its data.
        QObject::disconnect(socket, &QTcpSocket::readyRead, context, nullptr);
        switch (admission) {
        case SocketAdmission::kCloseBeforeOpen: socket->abort(); return;
        // The TCP connection stays open with no handshake reply, so the client has to run into its
        // own timeout.
        case SocketAdmission::kNeverAnswer: silentSockets.append(socket); return;
        case SocketAdmission::kAccept: webSockets->handleConnection(socket); return;
        }
    }
    // The 4 is the blank line's "\r\n\r\n". With the header ending at 100 and a content length of
    // 20, the request is complete at 124 bytes. Without a Content-Length header the body counts as
    // empty.
    if (head.size() < headerEnd + 4 + contentLength) return;  // body still on its way
    socket->setProperty("handled", true);
    socket->read(headerEnd + 4 + contentLength);
    {
        std::lock_guard lock(mutex);
        targets.append(target);
    }
    // The query is passed still encoded, so an escaped "&" or "=" inside a value does not split
    // it; the values are decoded when they are looked up.
    AnswerRoomApi(socket, method, url.path(), QUrlQuery(url.query(QUrl::FullyEncoded)));
}

// Tries the scripted reply first, then the built-in room answers, then the served files, and falls
// back to 404. Every path but the silent one closes the connection after its reply, matching the
// "Connection: close" header.
void FakeSignalingServer::State::AnswerRoomApi(QTcpSocket* socket, const QByteArray& method, const QString& path,
                                               const QUrlQuery& query) {
    std::optional<RoomApiReply> scripted;
    std::optional<Served> file;
    {
        std::lock_guard lock(mutex);
        if (path == QLatin1String("/api/create-room")) scripted = createReply;
        if (path == QLatin1String("/api/room-info")) scripted = infoReply;
        if (const auto found = files.find(path); found != files.end()) file = found->second;
    }
    if (scripted) {
        if (scripted->silent) return;  // the connection stays open, unanswered
        socket->write(HttpResponse(scripted->status, scripted->body, "application/json"));
    } else if (method == "POST" && path == QLatin1String("/api/create-room")) {
        const QString code = NewCode();
        // Indexing creates the empty room, so the code is known to room-info and to joining
        // sockets before anyone is connected.
        rooms[code];
        socket->write(HttpResponse(200, JsonBytes({{"success", true}, {"code", code}}), "application/json"));
    } else if (method == "GET" && path == QLatin1String("/api/room-info")) {
        const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
        const auto room = rooms.find(code);
        // An unknown code is still answered with status 200; only "exists" tells the client that
        // there is no such room.
        QJsonObject answer{
            {"exists", false}, {"sender_online", false}, {"receiver_online", false}, {"is_room_full", false}};
        if (room != rooms.end()) {
            const bool sender = !room->second.sender.isNull();
            const bool receiver = !room->second.receiver.isNull();
            answer = {{"exists", true},
                      {"sender_online", sender},
                      {"receiver_online", receiver},
                      {"is_room_full", sender && receiver}};
        }
        socket->write(HttpResponse(200, JsonBytes(answer), "application/json"));
    } else if (method == "GET" && file) {
        socket->write(HttpResponse(200, file->body, file->contentType));
    } else {
        socket->write(HttpResponse(404, {}, "text/plain"));
    }
    // Closes only after the bytes written above have gone out, unlike abort(), which would discard
    // them.
    socket->disconnectFromHost();
}

// Admits a socket into the slot of its role or refuses it with an error frame. The disconnect
// handler is connected before that decision, so refused sockets are counted as opened and closed
// too.
void FakeSignalingServer::State::OnWebSocket(QWebSocket* socket) {
    const QUrlQuery query(socket->requestUrl().query(QUrl::FullyEncoded));
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const QString role = query.queryItemValue(QStringLiteral("role"), QUrl::FullyDecoded);
    {
        std::lock_guard lock(mutex);
        ++openSockets;
    }
    QObject::connect(socket, &QWebSocket::disconnected, context, [this, socket, code, role] {
        {
            std::lock_guard lock(mutex);
            --openSockets;
            ++closedSockets[{code, role}];
        }
        const auto room = rooms.find(code);
        if (room != rooms.end()) {
            // Any role other than "sender" is treated as the receiver, here and wherever a slot is
            // chosen.
            QPointer<QWebSocket>& own = role == QLatin1String("sender") ? room->second.sender : room->second.receiver;
            QPointer<QWebSocket>& other = role == QLatin1String("sender") ? room->second.receiver : room->second.sender;
            // A refused socket never got the slot. Without this comparison, a second sender turned
            // away from a full room would clear the first sender's slot when it closed.
            if (own == socket) {
                own.clear();
                // The service tells the one left behind, unless it is closing
                // the room's sockets itself.
                if (other && !socket->property("closedByService").toBool()) {
                    other->sendTextMessage(QString::fromUtf8(
                        JsonBytes({{"type", "disconnection"}, {"payload", QJsonObject{{"message", "对方已离开"}}}})));
                }
            }
        }
        // Deletion is deferred because the socket is still emitting the signal that led here.
        socket->deleteLater();
    });

    bool refuse = false;
    QString refusal;
    bool withMessage = true;
    {
        std::lock_guard lock(mutex);
        // A scripted error comes before the real checks, so it also refuses sockets that would
        // have been admitted.
        if (errorOnJoin) {
            refuse = true;
            refusal = errorOnJoinMessage;
            withMessage = !errorOnJoinMessage.isNull();
        }
    }
    const auto room = rooms.find(code);
    const bool isSender = role == QLatin1String("sender");
    if (!refuse && room == rooms.end()) {
        refuse = true;
        refusal = QStringLiteral("取件码不存在");
    } else if (!refuse && (isSender ? room->second.sender : room->second.receiver)) {
        refuse = true;
        refusal = QStringLiteral("房间已满");
    }
    if (refuse) {
        QJsonObject frame{{"type", "error"}};
        if (withMessage) frame.insert(QStringLiteral("message"), refusal);
        socket->setProperty("closedByService", true);
        socket->sendTextMessage(QString::fromUtf8(JsonBytes(frame)));
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    (isSender ? room->second.sender : room->second.receiver) = socket;
    // Connected only after admission, so frames from a refused socket are neither recorded nor
    // relayed.
    QObject::connect(socket, &QWebSocket::textMessageReceived, context,
                     [this, socket, code, role](const QString& text) { OnFrame(socket, code, role, text); });
    // Only the socket that was already there is told, and it gets the newcomer's role; the
    // newcomer itself receives nothing.
    if (QWebSocket* other = isSender ? room->second.receiver : room->second.sender) {
        other->sendTextMessage(
            QString::fromUtf8(JsonBytes({{"type", "peer-joined"}, {"payload", QJsonObject{{"role", role}}}})));
        ArmIdleTimer(other);
    }
    ArmIdleTimer(socket);
}

// Records a frame, relays it unless the filter drops it, and restarts the idle timers. Text that
// is not a JSON object is recorded as an empty object.
void FakeSignalingServer::State::OnFrame(QWebSocket* socket, const QString& code, const QString& role,
                                         const QString& text) {
    RelayedFrame record{code, role, QJsonDocument::fromJson(text.toUtf8()).object(), false};
    std::function<bool(const RelayedFrame&)> filter;
    {
        std::lock_guard lock(mutex);
        // The filter is copied and called without the lock, so it may itself use methods that take
        // the mutex, such as Frames(); std::mutex cannot be locked twice by one thread.
        filter = frameFilter;
    }
    record.dropped = filter && !filter(record);
    {
        // Dropped frames are recorded as well, marked as dropped, and so are frames sent while the
        // other slot is empty.
        std::lock_guard lock(mutex);
        frames.append(record);
    }
    const auto room = rooms.find(code);
    if (room == rooms.end()) return;
    // A dropped answer does not count: the other side never saw it, so the idle timers stay off.
    if (!record.dropped && record.frame.value(QLatin1String("type")).toString() == QLatin1String("answer")) {
        room->second.answered = true;
    }
    QWebSocket* other = role == QLatin1String("sender") ? room->second.receiver : room->second.sender;
    if (other && !record.dropped) {
        // The original text goes on, not the parsed object, so the receiver gets exactly what was
        // sent.
        other->sendTextMessage(text);
        ArmIdleTimer(other);
    }
    ArmIdleTimer(socket);
    if (room->second.answered) {
        // Both sockets count from the answer on.
        if (room->second.sender) ArmIdleTimer(room->second.sender);
        if (room->second.receiver) ArmIdleTimer(room->second.receiver);
    }
}

// Starts or restarts the socket's idle countdown, and does nothing until an idle time is set and
// the room has been answered. With 200 ms, a start at 0 and another at 150 close the socket at
// 350, not at 200.
void FakeSignalingServer::State::ArmIdleTimer(QWebSocket* socket) {
    std::optional<std::chrono::milliseconds> idle;
    {
        std::lock_guard lock(mutex);
        idle = idleClose;
    }
    const QUrlQuery query(socket->requestUrl().query(QUrl::FullyEncoded));
    const auto room = rooms.find(query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded));
    if (!idle || room == rooms.end() || !room->second.answered) return;
    auto* timer = socket->findChild<QTimer*>(QStringLiteral("idle"));
    if (!timer) {
        // The timer is a child of the socket, so it is found again by name and goes away with it.
        timer = new QTimer(socket);
        timer->setObjectName(QStringLiteral("idle"));
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, socket, [this, socket] {
            {
                std::lock_guard lock(mutex);
                ++idleClosed;
            }
            // Set before closing, so the disconnect handler does not tell the other side that its
            // peer left.
            socket->setProperty("closedByService", true);
            socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("idle"));
        });
    }
    timer->start(*idle);
}

// Starts the service thread, waits until its loop and context exist, then builds the servers on
// that thread so their events are handled there. Work posted before exec() begins just waits in
// the queue.
FakeSignalingServer::FakeSignalingServer(bool tls) : state_(std::make_shared<State>()) {
    State* state = state_.get();
    state->tls = tls;
    std::promise<void> started;
    std::future<void> running = started.get_future();
    state->thread = std::thread([state, &started] {
        QEventLoop loop;
        state->loop = &loop;
        // Created here so that it belongs to this thread; RunOnService relies on that to have its
        // work run here.
        state->context = new QObject;
        started.set_value();
        loop.exec();
        state->loop = nullptr;
        // What the service let go with deleteLater() goes before the thread does.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    running.wait();
    bool listening = false;
    state->RunOnService([state, &listening] {
        if (state->tls) {
            const LoopbackCertificate identity = MakeLoopbackCertificate();
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(identity.certificate);
            configuration.setPrivateKey(identity.key);
            auto* server = new QSslServer(state->context);
            server->setSslConfiguration(configuration);
            // Qt gives a client five seconds for its handshake, which a loaded
            // machine can exceed; the tests' one bound for what is bound to happen.
            server->setHandshakeTimeout(cdrc::testsupport::kWaitBoundMs);
            state->tcp = server;
        } else {
            state->tcp = new QTcpServer(state->context);
        }
        // Non-secure also with TLS, because the TCP server has already done the encryption by the
        // time a socket is handed over.
        state->webSockets =
            new QWebSocketServer(QStringLiteral("fake-signalling"), QWebSocketServer::NonSecureMode, state->context);
        QObject::connect(state->tcp, &QTcpServer::pendingConnectionAvailable, state->context,
                         [state] { state->OnConnection(); });
        QObject::connect(state->webSockets, &QWebSocketServer::newConnection, state->context, [state] {
            while (QWebSocket* socket = state->webSockets->nextPendingConnection()) state->OnWebSocket(socket);
        });
        // Port 0 lets the system pick a free port, so several services can run at once; the chosen
        // one is read back next.
        listening = state->tcp->listen(QHostAddress(QHostAddress::LocalHost), 0);
        state->port = state->tcp->serverPort();
    });
    // A constructor that throws gets no destructor call, so the thread is ended here. Destroying a
    // std::thread that was not joined would terminate the program.
    if (!listening) {
        state->RunOnService([state] {
            delete state->context;
            state->context = nullptr;
            state->loop->quit();
        });
        state->thread.join();
        throw std::runtime_error("fake signalling service cannot listen on 127.0.0.1");
    }
}

// Sockets, context and servers are taken down on their own thread while its loop still runs, and
// only then is the loop told to quit. The handlers hold a plain pointer to the state, so the
// thread must be joined before the state is released.
FakeSignalingServer::~FakeSignalingServer() {
    State* state = state_.get();
    state->RunOnService([state] {
        for (auto& [code, room] : state->rooms) {
            for (QWebSocket* socket : {room.sender.data(), room.receiver.data()}) {
                if (socket) socket->abort();
            }
        }
        delete state->context;
        state->context = nullptr;
        state->loop->quit();
    });
    state->thread.join();
}

quint16 FakeSignalingServer::Port() const { return state_->port; }

QString FakeSignalingServer::BaseUrl() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(state_->tls ? "https" : "http").arg(state_->port);
}

// An existing room with this code is left as it is, with its sockets.
void FakeSignalingServer::AddRoom(const QString& code) {
    State* state = state_.get();
    state->RunOnService([state, code] { state->rooms[code]; });
}

void FakeSignalingServer::SetCreateRoomReply(std::optional<RoomApiReply> reply) {
    std::lock_guard lock(state_->mutex);
    state_->createReply = std::move(reply);
}

void FakeSignalingServer::SetRoomInfoReply(std::optional<RoomApiReply> reply) {
    std::lock_guard lock(state_->mutex);
    state_->infoReply = std::move(reply);
}

// Applies to upgrade requests that arrive from now on; sockets already open are not affected.
void FakeSignalingServer::SetSocketAdmission(SocketAdmission admission) {
    std::lock_guard lock(state_->mutex);
    state_->admission = admission;
}

// No value turns the refusal off. A null string refuses without a message, and any other string is
// sent as the message.
void FakeSignalingServer::SetErrorOnJoin(std::optional<QString> message) {
    std::lock_guard lock(state_->mutex);
    state_->errorOnJoin = message.has_value();
    state_->errorOnJoinMessage = message.value_or(QString());
}

// The filter runs on the service thread, returns true to let a frame pass, and must not call a
// method that waits for that thread, such as AddRoom or SendToPeer.
void FakeSignalingServer::SetFrameFilter(std::function<bool(const RelayedFrame&)> keep) {
    std::lock_guard lock(state_->mutex);
    state_->frameFilter = std::move(keep);
}

// Read each time a timer is armed, so a new value counts from the next frame or join.
void FakeSignalingServer::SetIdleClose(std::optional<std::chrono::milliseconds> idle) {
    std::lock_guard lock(state_->mutex);
    state_->idleClose = idle;
}

// The path is matched without the query, for GET only, and a second call for the same path
// replaces the first.
void FakeSignalingServer::ServeFile(const QString& path, const QByteArray& body, const QByteArray& contentType) {
    std::lock_guard lock(state_->mutex);
    state_->files[path] = Served{body, contentType};
}

// Sends as if from the service: the frame is not recorded, not filtered and restarts no timer. An
// unknown room or an empty slot is silently skipped.
void FakeSignalingServer::SendToPeer(const QString& code, const QString& role, const QByteArray& text) {
    State* state = state_.get();
    state->RunOnService([state, code, role, text] {
        const auto room = state->rooms.find(code);
        if (room == state->rooms.end()) return;
        QWebSocket* socket = role == QLatin1String("sender") ? room->second.sender : room->second.receiver;
        if (socket) socket->sendTextMessage(QString::fromUtf8(text));
    });
}

// Reaches only sockets that hold a slot in a room; refused and unanswered ones are not in the
// rooms.
void FakeSignalingServer::CloseAllSockets() {
    State* state = state_.get();
    state->RunOnService([state] {
        for (auto& [code, room] : state->rooms) {
            for (QWebSocket* socket : {room.sender.data(), room.receiver.data()}) {
                if (!socket) continue;
                socket->setProperty("closedByService", true);
                socket->close(QWebSocketProtocol::CloseCodeNormal);
            }
        }
    });
}

QList<QByteArray> FakeSignalingServer::RequestTargets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

// Takes the oldest request that has both the path and the key. A key present with an empty value
// gives an empty string, not nullopt.
std::optional<QString> FakeSignalingServer::QueryValue(const QString& path, const QString& key) const {
    for (const QByteArray& target : RequestTargets()) {
        const QUrl url = QUrl::fromEncoded("http://127.0.0.1" + target);
        if (url.path() != path) continue;
        const QUrlQuery query(url.query(QUrl::FullyEncoded));
        if (query.hasQueryItem(key)) return query.queryItemValue(key, QUrl::FullyDecoded);
    }
    return std::nullopt;
}

QList<RelayedFrame> FakeSignalingServer::Frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

int FakeSignalingServer::OpenSocketCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->openSockets;
}

int FakeSignalingServer::ClosedSocketCount(const QString& code, const QString& role) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->closedSockets.find({code, role});
    return found == state_->closedSockets.end() ? 0 : found->second;
}

// Waits for a disconnection frame from this role with this reason; one that the filter dropped
// counts too. A closed socket of the same code and role ends the wait early, since closes are
// counted from the start of the service.
bool FakeSignalingServer::AwaitDisconnection(const QString& code, const QString& role, const QString& reason,
                                             std::chrono::milliseconds timeout) const {
    const auto sent = [&] {
        for (const RelayedFrame& record : Frames()) {
            if (record.code == code && record.role == role &&
                record.frame.value(QLatin1String("type")).toString() == QLatin1String("disconnection") &&
                record.frame.value(QLatin1String("payload")).toObject().value(QLatin1String("reason")).toString() ==
                    reason) {
                return true;
            }
        }
        return false;
    };
    WaitFor([&] { return sent() || ClosedSocketCount(code, role) > 0; }, timeout);
    // Checked again because the frame may be recorded, and the socket closed, between the two
    // checks in the wait; the close alone would then have ended it.
    return sent();
}

int FakeSignalingServer::IdleClosedSocketCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->idleClosed;
}

// Polls every 5 ms on the calling thread, holding no lock, so the condition may use the locking
// getters. The condition is tested before the clock, so it is tried at least once even with a
// timeout of zero.
bool FakeSignalingServer::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace cdrc::testsupport
