#include "chunk_workers.h"

#include <algorithm>

namespace tcrypto::internal {

namespace {
// Four encrypting threads outrun the sequential hash chain several times
// over; more only compete with it for cores.
constexpr unsigned kMaxThreads = 4;
}  // namespace

chunk_workers::chunk_workers(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

chunk_workers::~chunk_workers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Tasks not started yet are dropped; their futures report a broken promise.
        queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

std::future<chunk_workers::result> chunk_workers::submit(task t) {
    auto f = t.get_future();
    if (threads_.empty()) {
        t();
        return f;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(t));
    }
    cv_.notify_one();
    return f;
}

unsigned chunk_workers::threads_for(std::uint64_t chunks) {
    if (chunks <= 1) return 0;
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::uint64_t>({hw, kMaxThreads, chunks}));
}

void chunk_workers::run() {
    for (;;) {
        task t;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            t = std::move(queue_.front());
            queue_.pop_front();
        }
        t();
    }
}

}  // namespace tcrypto::internal
