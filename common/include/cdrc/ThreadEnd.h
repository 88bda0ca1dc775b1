#pragma once

// QThread::wait() returns once the thread has left its run, while the system
// thread still has its clean-up ahead: thread-local objects are destroyed and
// Qt frees its data of the thread there. On a busy machine that thread may not
// run again for a while, so a process that ends right after an owner waited
// for its thread can end with that data neither freed nor referenced, and the
// tests' leak check at exit reports a leak that is none. ThreadEnd lets the
// owner wait, after wait(), until the thread has gone from the process.
//
// Header-only: the test support's servers use it too, without linking this
// library.

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace cdrc {

class ThreadEnd {
public:
    // Made before `thread` starts; records the system's id of the thread each
    // time it starts.
    explicit ThreadEnd(QThread* thread) : id_(std::make_shared<std::atomic<pid_t>>(0)) {
        QObject::connect(
            thread, &QThread::started, thread, [id = id_] { id->store(static_cast<pid_t>(::syscall(SYS_gettid))); },
            Qt::DirectConnection);
    }

    // Once wait() has returned true for the thread: returns when the thread
    // last started has gone from the process, or false when it is still there
    // after `limit`. Returns at once when the thread never started.
    bool WaitUntilGone(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        pid_t id = id_->load();
        if (id == 0) return true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (::syscall(SYS_tgkill, ::getpid(), id, 0) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        id_->compare_exchange_strong(id, 0);
        return true;
    }

private:
    std::shared_ptr<std::atomic<pid_t>> id_;
};

}  // namespace cdrc
