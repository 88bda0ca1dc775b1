#pragma once

// A TCP relay on 127.0.0.1 (port chosen by the system) to a target port on
// 127.0.0.1 that holds every piece of bytes for a fixed time in each
// direction before passing it on, in order: a one-way network latency in
// front of a loopback server. The connection itself opens at once (the
// system completes it before the relay sees it); only the bytes wait. It
// runs on a thread of its own and counts connections and bytes.

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <memory>

namespace cdrc::testsupport {

class DelayingRelay {
public:
    // Starts listening at once; throws std::runtime_error when it cannot.
    // A `oneWayDelay` of 0 passes bytes on as they come.
    DelayingRelay(quint16 targetPort, std::chrono::milliseconds oneWayDelay);
    ~DelayingRelay();
    DelayingRelay(const DelayingRelay&) = delete;
    DelayingRelay& operator=(const DelayingRelay&) = delete;

    quint16 Port() const;
    std::chrono::milliseconds Delay() const;

    // Connections accepted so far.
    int ConnectionCount() const;
    // Bytes taken from the clients (for the target) and from the target (for
    // the clients) so far, counted as they arrive.
    qint64 BytesToTarget() const;
    qint64 BytesFromTarget() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cdrc::testsupport
