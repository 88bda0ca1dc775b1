#pragma once

// Sends the outbox's envelopes to the ingest on a thread of its own, oldest
// first. A 2xx reply deletes the envelope, as does a refusal that no retry
// can mend (4xx other than 408 and 429); anything else keeps it for a later
// attempt (in this run after a pause, or at the next start).

#include "reporting/Outbox.h"

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace crashreport {

class EnvelopeSender {
public:
    EnvelopeSender(Outbox& outbox, QUrl endpoint, QByteArray authHeader);
    ~EnvelopeSender();
    EnvelopeSender(const EnvelopeSender&) = delete;
    EnvelopeSender& operator=(const EnvelopeSender&) = delete;

    void start();
    // Ends the thread; a request under way is abandoned.
    void stop();
    // Asks for a sending round now.
    void wake();
    // Waits until the outbox is empty or `timeout` passes; safe on any
    // thread and while other threads report.
    bool waitUntilEmpty(std::chrono::milliseconds timeout);

private:
    void run();
    // The reply's HTTP status, or 0 when no reply came.
    int post(const QByteArray& envelope);

    Outbox& outbox_;
    QUrl endpoint_;
    QByteArray authHeader_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;     // to the sender
    std::condition_variable roundDone_;  // to waiters
    bool wakeRequested_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace crashreport
