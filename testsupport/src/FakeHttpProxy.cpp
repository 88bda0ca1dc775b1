#include "cdrc/testsupport/FakeHttpProxy.h"

#include "cdrc/testsupport/TestSupport.h"

#include "ListenerThread.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cdrc::testsupport {

namespace {

// A request head longer than this is refused, so that a client that never
// ends its head cannot fill the test process.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

class ProxyConnection;

// Where an upstream socket connects. Forward also compares it with the next request's destination
// to decide whether the open socket can be reused.
struct Destination {
    QHostAddress address;
    quint16 port = 0;
};

}  // namespace

// Returns the first header whose name matches, ignoring case. A missing header and one with an
// empty value both give an empty result.
QByteArray ProxyRequestRecord::Header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// What the test thread and the proxy thread share. The map, the credentials
// and the records are guarded by the mutex; the sockets live on the proxy
// thread and are touched only there.
struct FakeHttpProxy::State {
    mutable QMutex mutex;
    // Maps the lower-case host and the port the client asked for to a port on 127.0.0.1.
    std::map<std::pair<QString, quint16>, quint16> hosts;
    QSet<QString> unknownHosts;        // lower case
    QByteArray expectedAuthorization;  // empty: none asked for
    QList<ProxyRequestRecord> records;
    // Guarded by the mutex as well; it doubles as the source of the connections' serial numbers.
    int connections = 0;

    ListenerThread server{QStringLiteral("FakeHttpProxy")};  // its listener: parent of every socket
    LiveConnections<ProxyConnection> live;                   // the listener's thread only

    std::optional<Destination> Resolve(const QString& host, quint16 port) const {
        {
            QMutexLocker lock(&mutex);
            const auto mapped = hosts.find({host.toLower(), port});
            if (mapped != hosts.end()) {
                return Destination{QHostAddress(QHostAddress::LocalHost), mapped->second};
            }
        }
        const QHostAddress literal(host);
        if (!literal.isNull() && literal.isLoopback()) {
            return Destination{literal, port};
        }
        return std::nullopt;
    }

    bool Unknown(const QString& host) const {
        QMutexLocker lock(&mutex);
        return unknownHosts.contains(host.toLower());
    }

    // The whole header value is compared byte for byte, so the scheme's spelling counts too.
    bool Authorized(const QByteArray& given) const {
        QMutexLocker lock(&mutex);
        return expectedAuthorization.isEmpty() || given == expectedAuthorization;
    }

    void AddRecord(ProxyRequestRecord record) {
        QMutexLocker lock(&mutex);
        records.append(std::move(record));
    }
};

namespace {

// One client connection: requests one after another, each either forwarded
// to its origin (the reply's bytes relayed back as they come) or a CONNECT
// that turns the connection into a raw tunnel. A client is expected to wait
// for a reply before its next request, as Qt's engine does: a request for
// another origin closes the connection to the previous one.
class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
public:
    ProxyConnection(FakeHttpProxy::State* state, QTcpSocket* client, quint64 serial)
        : state_(state), client_(client), serial_(serial) {}

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the object. The handlers hold such pointers, so the connection lives at least as long as
    // they stay connected.
    void Attach() {
        auto self = shared_from_this();
        QObject::connect(client_, &QTcpSocket::readyRead, client_, [self] { self->FromClient(); });
        QObject::connect(client_, &QTcpSocket::disconnected, client_, [self] { self->ClientGone(); });
        // Bytes that arrived before readyRead was connected may not be signalled again, so they
        // are taken now.
        if (client_->bytesAvailable() > 0) {
            FromClient();
        }
    }

    // The proxy's end: both sockets closed at once, no handler runs after.
    void Shutdown() {
        // Disconnecting destroys the handlers and the references they hold; this one keeps the
        // object alive until the function returns.
        auto self = shared_from_this();
        closed_ = true;
        DropUpstream();
        // Comes before abort(), which emits disconnected and would otherwise run ClientGone.
        QObject::disconnect(client_, nullptr, client_, nullptr);
        client_->abort();
    }

private:
    // In a tunnel the bytes pass straight through. Otherwise they join the buffer, also while a
    // CONNECT is still waiting: ParseRequests then does nothing, and UpstreamConnected sends them
    // on.
    void FromClient() {
        if (closed_) {
            return;
        }
        if (tunnel_) {
            if (upstream_ != nullptr) {
                upstream_->write(client_->readAll());
            }
            return;
        }
        buffer_.append(client_->readAll());
        ParseRequests();
    }

    void ClientGone() {
        closed_ = true;
        DropUpstream();
        // Deferred, because this runs inside a signal of the same socket.
        client_->deleteLater();
    }

    // Takes as many complete requests as the buffer holds. An incomplete one stays there untouched
    // and is parsed again from its start when more bytes arrive. The loop also stops at a CONNECT,
    // since what follows it belongs to the tunnel.
    void ParseRequests() {
        while (!closed_ && !tunnel_ && !tunnelPending_) {
            const qsizetype headEnd = buffer_.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                // An unfinished head may wait for more until the buffer holds 65536 bytes; one
                // byte more gets the 431.
                if (buffer_.size() > kMaxHeadBytes) {
                    Answer(431, "Request Header Fields Too Large");
                    CloseClient();
                }
                return;
            }
            // Splitting at the line feed leaves a carriage return on the lines, which trimmed()
            // removes below.
            const QList<QByteArray> lines = buffer_.left(headEnd).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            // Exactly one space must separate the parts: a doubled space yields an empty fourth
            // part and a 400.
            if (requestLine.size() != 3) {
                Answer(400, "Bad Request");
                CloseClient();
                return;
            }
            ProxyRequestRecord record;
            record.method = requestLine[0];
            record.target = requestLine[1];
            record.connection = serial_;
            const QByteArray version = requestLine[2];
            qint64 contentLength = 0;
            bool framed = true;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                // A line without a colon, or with nothing before it, is neither recorded nor
                // forwarded.
                if (colon <= 0) {
                    continue;
                }
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                record.headers.append(std::pair<QByteArray, QByteArray>(name, value));
                if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                    bool ok = false;
                    contentLength = value.toLongLong(&ok);
                    // Once false it stays false, so a later valid length cannot make up for a bad
                    // one. "abc" fails through ok, "-5" through the range.
                    framed = framed && ok && contentLength >= 0;
                } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
                    framed = false;  // only Content-Length frames a request body here
                }
            }
            if (!framed) {
                Answer(400, "Bad Request");
                CloseClient();
                return;
            }
            // The 4 is the blank line's "\r\n\r\n". With headEnd at 100 and a length of 20, the
            // request is complete at 124 bytes. Nothing has been removed or recorded yet, so
            // parsing it again leaves no duplicate record.
            if (buffer_.size() < headEnd + 4 + contentLength) {
                return;
            }
            const QByteArray body = buffer_.mid(headEnd + 4, static_cast<qsizetype>(contentLength));
            // Removed before the request is handled, so that after a CONNECT the buffer holds only
            // bytes meant for the tunnel.
            buffer_.remove(0, headEnd + 4 + static_cast<qsizetype>(contentLength));
            // Recorded ahead of the credentials check, so requests answered with 407 appear in the
            // records too.
            state_->AddRecord(record);

            if (!state_->Authorized(record.Header("Proxy-Authorization"))) {
                Answer(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"fake\"\r\n");
                // The connection stays open, so the client can repeat the request with credentials
                // on it.
                continue;
            }
            if (record.method == "CONNECT") {
                OpenTunnel(record.target);
            } else {
                Forward(record, version, body);
            }
        }
    }

    void OpenTunnel(const QByteArray& target) {
        // The last colon, because an IPv6 host contains others: "[::1]:443" gives port 443 and,
        // without its brackets, host "::1".
        const qsizetype colon = target.lastIndexOf(':');
        bool ok = false;
        // A missing, non-numeric or too large port, such as 70000, leaves ok false and ends in the
        // 502 below.
        const quint16 port = colon > 0 ? target.mid(colon + 1).toUShort(&ok) : 0;
        QByteArray host = target.left(colon);
        if (host.startsWith('[') && host.endsWith(']')) {
            host = host.mid(1, host.size() - 2);
        }
        // Checked before the mappings, so a host marked unknown gets 404 even if it is mapped; a
        // host that merely has no destination gets 502.
        if (state_->Unknown(QString::fromLatin1(host))) {
            Answer(404, "Not Found");
            return;
        }
        const std::optional<Destination> destination =
            ok ? state_->Resolve(QString::fromLatin1(host), port) : std::nullopt;
        if (!destination) {
            Answer(502, "Bad Gateway");
            return;
        }
        DropUpstream();
        // Set before connecting: it halts ParseRequests and tells UpstreamConnected to answer the
        // CONNECT.
        tunnelPending_ = true;
        OpenUpstream(*destination);
    }

    void Forward(const ProxyRequestRecord& record, const QByteArray& version, const QByteArray& body) {
        // Only the absolute form names the origin; the origin form is kept
        // byte for byte from the target.
        const QByteArray& target = record.target;
        if (!target.toLower().startsWith("http://")) {
            Answer(400, "Bad Request");
            return;
        }
        const QUrl url = QUrl::fromEncoded(target);
        if (!url.isValid() || url.host().isEmpty()) {
            Answer(400, "Bad Request");
            return;
        }
        const std::optional<Destination> destination = state_->Resolve(url.host(), static_cast<quint16>(url.port(80)));
        if (!destination) {
            Answer(502, "Bad Gateway");
            return;
        }
        const qsizetype authority = static_cast<qsizetype>(sizeof "http://" - 1);
        qsizetype pathStart = target.indexOf('/', authority);
        const qsizetype queryStart = target.indexOf('?', authority);
        if (pathStart < 0 || (queryStart >= 0 && queryStart < pathStart)) {
            pathStart = queryStart;
        }
        QByteArray originForm = pathStart < 0 ? QByteArray("/") : target.mid(pathStart);
        if (originForm.startsWith('?')) {
            originForm.prepend('/');
        }
        QByteArray request = record.method + ' ' + originForm + ' ' + version + "\r\n";
        for (const auto& [name, value] : record.headers) {
            // These two headers concern only the client and the proxy, so the origin does not get
            // them.
            if (name.compare("proxy-authorization", Qt::CaseInsensitive) == 0 ||
                name.compare("proxy-connection", Qt::CaseInsensitive) == 0) {
                continue;
            }
            request += name + ": " + value + "\r\n";
        }
        request += "\r\n" + body;

        // Requests to the same address and port share one upstream socket. For another destination
        // the old socket is dropped first, so a late reply from it cannot reach the client.
        if (upstream_ == nullptr || upstreamAt_.address != destination->address ||
            upstreamAt_.port != destination->port) {
            DropUpstream();
            OpenUpstream(*destination);
        }
        if (upstreamConnected_) {
            upstream_->write(request);
        } else {
            // Appended, so requests made while the socket is still connecting go out in the order
            // they came.
            pendingUpstream_ += request;
        }
    }

    // Callers drop the previous upstream first. Each handler compares its socket with the current
    // one, so a replaced socket cannot act on the connection's state.
    void OpenUpstream(const Destination& destination) {
        auto self = shared_from_this();
        QTcpSocket* socket = new QTcpSocket(state_->server.Listener());
        upstream_ = socket;
        upstreamAt_ = destination;
        upstreamConnected_ = false;
        QObject::connect(socket, &QTcpSocket::connected, socket, [self, socket] {
            if (self->upstream_ == socket) {
                self->UpstreamConnected();
            }
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [self, socket] {
            if (self->upstream_ == socket && !self->closed_) {
                self->client_->write(socket->readAll());
            }
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [self, socket](QAbstractSocket::SocketError) {
            // Errors after the connection was made are left to the disconnected handler.
            if (self->upstream_ == socket && !self->upstreamConnected_) {
                self->UpstreamUnreachable();
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [self, socket] {
            if (self->upstream_ == socket) {
                self->UpstreamClosed();
            }
        });
        socket->connectToHost(destination.address, destination.port);
    }

    void UpstreamConnected() {
        upstreamConnected_ = true;
        if (tunnelPending_) {
            tunnelPending_ = false;
            tunnel_ = true;
            // Written before tunnel_ lets origin bytes be relayed, so the client sees the 200
            // ahead of any tunnel data.
            client_->write("HTTP/1.1 200 Connection established\r\n\r\n");
            pendingUpstream_ += buffer_;  // bytes the client sent ahead of the answer
            buffer_.clear();
        }
        if (!pendingUpstream_.isEmpty()) {
            upstream_->write(pendingUpstream_);
            pendingUpstream_.clear();
        }
    }

    void UpstreamUnreachable() {
        DropUpstream();
        Answer(502, "Bad Gateway");
        if (tunnelPending_) {
            tunnelPending_ = false;
            // Parsing stopped at the CONNECT; requests buffered since then would otherwise wait
            // for the client's next bytes.
            ParseRequests();
        }
    }

    // The origin closed: the tunnel, or a reply delimited by the close, ends
    // with it, after the bytes already relayed.
    void UpstreamClosed() {
        if (!closed_) {
            // Takes the last bytes before DropUpstream, whose abort() would discard them.
            client_->write(upstream_->readAll());
        }
        DropUpstream();
        CloseClient();
    }

    // Forgets the socket along with any requests still queued for it; does nothing when there is
    // none. The handlers are disconnected before abort(), or its disconnected signal would run
    // UpstreamClosed and close the client too. Deletion is deferred because the call may come from
    // one of the socket's own signals.
    void DropUpstream() {
        if (upstream_ == nullptr) {
            return;
        }
        QTcpSocket* socket = upstream_;
        upstream_ = nullptr;
        upstreamConnected_ = false;
        pendingUpstream_.clear();
        QObject::disconnect(socket, nullptr, socket, nullptr);
        socket->abort();
        socket->deleteLater();
    }

    // The zero length marks the end of the reply, so the connection can carry further requests.
    // Each extra header must bring its own "\r\n".
    void Answer(int status, const QByteArray& reason, const QByteArray& extraHeaders = {}) {
        client_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n" + extraHeaders +
                       "Content-Length: 0\r\n\r\n");
    }

    // Closes the client's connection once what was written to it is sent.
    void CloseClient() {
        if (!closed_) {
            // The clean-up follows in ClientGone, when the socket reports disconnected.
            client_->disconnectFromHost();
        }
    }

    FakeHttpProxy::State* state_;
    QTcpSocket* client_;
    // Copied into each record, so a test can tell which requests shared a connection.
    quint64 serial_;
    QByteArray buffer_;  // client bytes not yet taken as requests
    QTcpSocket* upstream_ = nullptr;
    // Meaningful only while upstream_ is set.
    Destination upstreamAt_;
    bool upstreamConnected_ = false;
    QByteArray pendingUpstream_;  // for the origin, written once it is connected
    bool tunnelPending_ = false;  // a CONNECT waits for its origin
    bool tunnel_ = false;
    bool closed_ = false;
};

}  // namespace

FakeHttpProxy::FakeHttpProxy() : state_(std::make_shared<State>()) {
    State* state = state_.get();
    state->server.Start(
        [state](QObject* parent) {
            return LoopbackListener(parent, [state](QTcpSocket* socket) {
                quint64 serial = 0;
                {
                    QMutexLocker lock(&state->mutex);
                    // Incremented first, so the first connection has serial 1.
                    serial = static_cast<quint64>(++state->connections);
                }
                auto connection = std::make_shared<ProxyConnection>(state, socket, serial);
                state->live.Add(connection);
                connection->Attach();
            });
        },
        "fake HTTP proxy cannot listen on 127.0.0.1");
}

FakeHttpProxy::~FakeHttpProxy() {
    State* state = state_.get();
    // Deleting the listener deletes every socket left.
    state->server.Stop([state] { state->live.ShutdownAll(); });
}

// Mapping the same host and port again replaces the earlier target.
void FakeHttpProxy::MapHost(const QString& host, quint16 port, quint16 loopbackPort) {
    QMutexLocker lock(&state_->mutex);
    state_->hosts[{host.toLower(), port}] = loopbackPort;
}

// Applies to CONNECT requests for the host, whatever the port.
void FakeHttpProxy::MarkHostUnknown(const QString& host) {
    QMutexLocker lock(&state_->mutex);
    state_->unknownHosts.insert(host.toLower());
}

void FakeHttpProxy::RequireBasicAuth(const QString& user, const QString& password) {
    QMutexLocker lock(&state_->mutex);
    // Even an empty user and password give a non-empty value ("Basic Og=="), so credentials are
    // then demanded.
    state_->expectedAuthorization = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

// Returns a copy, which stays unchanged while the proxy adds records.
QList<ProxyRequestRecord> FakeHttpProxy::Requests() const {
    QMutexLocker lock(&state_->mutex);
    return state_->records;
}

int FakeHttpProxy::ConnectionCount() const {
    QMutexLocker lock(&state_->mutex);
    return state_->connections;
}

// The lock is taken inside the condition, not around the wait, so the proxy thread can add records
// in between. Requests answered with 407 or 502 count; those refused as malformed before being
// recorded do not.
bool FakeHttpProxy::WaitForRequests(int count, std::chrono::milliseconds timeout) const {
    return WaitUntil(
        [this, count] {
            QMutexLocker lock(&state_->mutex);
            return state_->records.size() >= count;
        },
        timeout);
}

quint16 FakeHttpProxy::Port() const { return state_->server.Port(); }

QString FakeHttpProxy::Url() const { return QStringLiteral("http://127.0.0.1:%1").arg(state_->server.Port()); }

// The credentials are only what the client will offer; RequireBasicAuth sets what the proxy
// expects.
QNetworkProxy FakeHttpProxy::Proxy(const QString& user, const QString& password) const {
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), state_->server.Port(), user, password);
}

}  // namespace cdrc::testsupport
