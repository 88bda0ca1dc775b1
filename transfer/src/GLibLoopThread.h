#pragma once

// A private thread that runs its own GLib main context. Objects bound to that
// context (a libsoup session and its sockets) are only touched from work
// posted with Post, which runs on the thread in the order posted.

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cdrc::transfer {

class GLibLoopThread {
public:
    GLibLoopThread();
    // Stops the thread (see Stop). Run on the loop thread itself, it hands the
    // thread to ThreadsToJoin.
    ~GLibLoopThread();
    GLibLoopThread(const GLibLoopThread&) = delete;
    GLibLoopThread& operator=(const GLibLoopThread&) = delete;

    // Runs `work` on the loop thread after everything posted before it.
    // Dropped once Stop has begun.
    void Post(std::function<void()> work);
    // Ends the loop once the work posted so far has run, then joins the
    // thread. Called on the loop thread itself, it only lets the loop end;
    // the next Stop on another thread (at the latest the destructor's) joins.
    void Stop();
    bool OnLoopThread() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::thread::id loopThreadId_;  // set once, before anyone can call in
    std::mutex joinMutex_;          // one joiner at a time; never taken on the loop thread
};

}  // namespace cdrc::transfer
