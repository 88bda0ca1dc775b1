#pragma once

// The listening socket of a fake server (HTTP server, proxy, relay) on a
// thread of its own, so that a client under test may live on the test's
// thread, even inside a nested event loop. Started from the fake's
// constructor, stopped and waited for from its destructor.

#include "cdrc/ThreadEnd.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cdrc::testsupport {

class ListenerThread {
public:
    explicit ListenerThread(const QString& name);
    ~ListenerThread();
    ListenerThread(const ListenerThread&) = delete;
    ListenerThread& operator=(const ListenerThread&) = delete;

    // Starts the thread and has `make` create the listener there (with the
    // parent it is given) and start it listening; throws
    // std::runtime_error(`failure`), the thread ended, when it is not.
    void Start(const std::function<QTcpServer*(QObject* parent)>& make, const std::string& failure);
    // On the thread: runs `beforeClose`, then closes and deletes the
    // listener, which deletes every socket it accepted (and what they own);
    // then ends the thread and waits until it is gone.
    void Stop(const std::function<void()>& beforeClose = {});

    // Before Start, to prepare the thread; not to be run elsewhere.
    QThread* Thread() { return &thread_; }
    // On the listener's thread only: the parent for sockets of the fake's own.
    QTcpServer* Listener() const { return listener_; }
    quint16 Port() const { return port_; }

private:
    void EndThread();

    QThread thread_;
    std::optional<ThreadEnd> threadEnd_;
    QObject* anchor_ = nullptr;  // lives on the thread; parent of the listener
    QTcpServer* listener_ = nullptr;
    quint16 port_ = 0;
};

// A listener on 127.0.0.1 at a port the system chooses, made with `parent`,
// that hands every connection it accepts to `accept` (on its thread); for
// ListenerThread::Start.
QTcpServer* LoopbackListener(QObject* parent, std::function<void(QTcpSocket*)> accept);

// The connections of a fake that outlive their sockets' signals (each owned
// by the lambdas of its socket), for shutting them down when the fake stops.
// Used on the listener's thread only.
template <typename Connection>
class LiveConnections {
public:
    void Add(const std::shared_ptr<Connection>& connection) {
        std::erase_if(live_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
        live_.push_back(connection);
    }
    void ShutdownAll() {
        for (const std::weak_ptr<Connection>& weak : live_) {
            if (auto connection = weak.lock()) {
                connection->Shutdown();
            }
        }
        live_.clear();
    }

private:
    std::vector<std::weak_ptr<Connection>> live_;
};

}  // namespace cdrc::testsupport
