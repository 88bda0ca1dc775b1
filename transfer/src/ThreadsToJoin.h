#pragma once

// Threads whose owner went away on the thread itself (a loop thread whose
// owner was released by work running on it, a pipeline stop started from a
// pipeline's own thread): no thread can join itself, so the thread is kept
// here and joined by whoever calls JoinAll, at the latest when the process
// ends. Nothing of the library is left running at exit.

#include <thread>

namespace cdrc::transfer {

class ThreadsToJoin {
public:
    // Keeps `thread` until the next JoinAll.
    static void Keep(std::thread thread);
    // Joins every kept thread, the caller's own excepted. Must not be called
    // from a thread a kept one may wait for (a pipeline's own thread).
    static void JoinAll();
};

}  // namespace cdrc::transfer
