#include "cdrc/testsupport/DelayingRelay.h"

#include "ListenerThread.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cdrc::testsupport {

namespace {
class RelayedConnection;
}  // namespace

// The counters are read by the test thread; everything else lives on the
// relay's thread.
struct DelayingRelay::State {
    quint16 targetPort = 0;
    std::chrono::milliseconds delay{0};
    std::atomic<int> connections{0};
    std::atomic<qint64> toTarget{0};
    std::atomic<qint64> fromTarget{0};

    ListenerThread server{QStringLiteral("DelayingRelay")};  // its listener: parent of every socket
    LiveConnections<RelayedConnection> live;                 // the listener's thread only
};

namespace {

using Clock = std::chrono::steady_clock;

// One client connection and its own connection to the target. Each
// direction keeps what it read, stamped with the time it may go on; a
// closed side is passed on once everything it sent has.
class RelayedConnection : public std::enable_shared_from_this<RelayedConnection> {
public:
    RelayedConnection(DelayingRelay::State* state, QTcpSocket* client) : state_(state), client_(client) {
        up_.from = client;
        up_.counter = &state->toTarget;
        down_.to = client;
        down_.counter = &state->fromTarget;
    }

    void Attach() {
        auto self = shared_from_this();
        target_ = new QTcpSocket(state_->server.Listener());
        up_.to = target_;
        down_.from = target_;
        for (Direction* d : {&up_, &down_}) {
            // A child of the client's socket, gone with it.
            d->timer = new QTimer(client_);
            d->timer->setSingleShot(true);
            d->timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(d->timer, &QTimer::timeout, d->timer, [self, d] { self->Release(*d); });
        }
        QObject::connect(client_, &QTcpSocket::readyRead, client_, [self] { self->Take(self->up_); });
        QObject::connect(target_, &QTcpSocket::readyRead, target_, [self] { self->Take(self->down_); });
        QObject::connect(target_, &QTcpSocket::connected, target_, [self] {
            self->targetConnected_ = true;
            self->Release(self->up_);
        });
        QObject::connect(target_, &QTcpSocket::errorOccurred, target_, [self](QAbstractSocket::SocketError) {
            if (!self->targetConnected_) {
                self->client_->abort();  // the target refused: so does the relay
                self->FinishWhenBothClosed();
            }
        });
        QObject::connect(client_, &QTcpSocket::disconnected, client_, [self] { self->Closed(self->up_, self->down_); });
        QObject::connect(target_, &QTcpSocket::disconnected, target_, [self] { self->Closed(self->down_, self->up_); });
        target_->connectToHost(QHostAddress(QHostAddress::LocalHost), state_->targetPort);
        if (client_->bytesAvailable() > 0) {
            Take(up_);
        }
    }

    // The relay's end: both sockets closed at once, no handler runs after.
    void Shutdown() {
        auto self = shared_from_this();
        finished_ = true;
        for (Direction* d : {&up_, &down_}) {
            d->timer->stop();
        }
        for (QTcpSocket* socket : {client_, target_}) {
            QObject::disconnect(socket, nullptr, socket, nullptr);
            socket->abort();
        }
    }

private:
    struct Direction {
        QTcpSocket* from = nullptr;
        QTcpSocket* to = nullptr;
        std::atomic<qint64>* counter = nullptr;
        std::deque<std::pair<Clock::time_point, QByteArray>> held;
        QTimer* timer = nullptr;  // runs while something is held
        bool sourceClosed = false;
        bool ended = false;  // the destination was closed, or went away
    };

    void Take(Direction& d) {
        const QByteArray bytes = d.from->readAll();
        if (bytes.isEmpty()) {
            return;
        }
        d.counter->fetch_add(bytes.size());
        if (d.ended) {
            return;
        }
        d.held.emplace_back(Clock::now() + state_->delay, bytes);
        Release(d);
    }

    // Passes on every piece whose time has come, in order, and waits for the next.
    void Release(Direction& d) {
        if (finished_ || d.ended || (&d == &up_ && !targetConnected_)) {
            return;
        }
        const Clock::time_point now = Clock::now();
        while (!d.held.empty() && d.held.front().first <= now) {
            d.to->write(d.held.front().second);
            d.held.pop_front();
        }
        if (!d.held.empty()) {
            if (!d.timer->isActive()) {
                d.timer->start(std::chrono::ceil<std::chrono::milliseconds>(d.held.front().first - now));
            }
            return;
        }
        if (d.sourceClosed) {
            d.ended = true;
            d.to->disconnectFromHost();  // after what was written
        }
    }

    // `source` sent its last byte; what `back` still held for it cannot be delivered.
    void Closed(Direction& source, Direction& back) {
        source.sourceClosed = true;
        back.ended = true;
        back.held.clear();
        Release(source);
        FinishWhenBothClosed();
    }

    void FinishWhenBothClosed() {
        if (finished_ || client_->state() != QAbstractSocket::UnconnectedState ||
            target_->state() != QAbstractSocket::UnconnectedState) {
            return;
        }
        finished_ = true;
        for (Direction* d : {&up_, &down_}) {
            d->timer->stop();
        }
        for (QTcpSocket* socket : {client_, target_}) {
            QObject::disconnect(socket, nullptr, socket, nullptr);
            socket->deleteLater();
        }
    }

    DelayingRelay::State* state_;
    QTcpSocket* client_;
    QTcpSocket* target_ = nullptr;
    Direction up_;    // client to target
    Direction down_;  // target to client
    bool targetConnected_ = false;
    bool finished_ = false;
};

}  // namespace

DelayingRelay::DelayingRelay(quint16 targetPort, std::chrono::milliseconds oneWayDelay)
    : state_(std::make_shared<State>()) {
    State* state = state_.get();
    state->targetPort = targetPort;
    state->delay = std::max(oneWayDelay, std::chrono::milliseconds(0));
    state->server.Start(
        [state](QObject* parent) {
            return LoopbackListener(parent, [state](QTcpSocket* socket) {
                state->connections.fetch_add(1);
                auto connection = std::make_shared<RelayedConnection>(state, socket);
                state->live.Add(connection);
                connection->Attach();
            });
        },
        "delaying relay cannot listen on 127.0.0.1");
}

DelayingRelay::~DelayingRelay() {
    State* state = state_.get();
    // Deleting the listener deletes every socket left, and with them the
    // timers of bytes still held.
    state->server.Stop([state] { state->live.ShutdownAll(); });
}

quint16 DelayingRelay::Port() const { return state_->server.Port(); }

std::chrono::milliseconds DelayingRelay::Delay() const { return state_->delay; }

int DelayingRelay::ConnectionCount() const { return state_->connections.load(); }

qint64 DelayingRelay::BytesToTarget() const { return state_->toTarget.load(); }

qint64 DelayingRelay::BytesFromTarget() const { return state_->fromTarget.load(); }

}  // namespace cdrc::testsupport
