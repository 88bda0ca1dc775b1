#include "ThreadsToJoin.h"

#include <mutex>
#include <utility>
#include <vector>

namespace cdrc::transfer {
namespace {

class KeptThreads {
public:
    ~KeptThreads() { JoinAll(); }

    void Keep(std::thread thread) {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::move(thread));
    }

    // A thread being joined may hand over another one: loops until none is left.
    void JoinAll() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty()) return;
            for (std::thread& thread : threads) {
                if (thread.get_id() == std::this_thread::get_id()) {
                    // Only a process ending on a kept thread gets here.
                    thread.detach();
                } else {
                    thread.join();
                }
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

KeptThreads& Kept() {
    static KeptThreads kept;
    return kept;
}

}  // namespace

void ThreadsToJoin::Keep(std::thread thread) { Kept().Keep(std::move(thread)); }

void ThreadsToJoin::JoinAll() { Kept().JoinAll(); }

}  // namespace cdrc::transfer
