#pragma once

// A small pool of threads that run the per-chunk ECC work of sealed files.
// Every record of a sealed file is encrypted independently, so chunks can be
// processed out of order while the caller consumes results in file order.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tcrypto/crypto_pack_interface.h"

namespace tcrypto::internal {

class chunk_workers {
public:
    using result = crypto_pack_interface::bytes;
    using task = std::packaged_task<result()>;

    // threads == 0 runs every task at once on the calling thread.
    explicit chunk_workers(unsigned threads);
    ~chunk_workers();
    chunk_workers(const chunk_workers&) = delete;
    chunk_workers& operator=(const chunk_workers&) = delete;

    std::future<result> submit(task t);

    // Worker threads for a file of `chunks` chunks: none for a single chunk.
    static unsigned threads_for(std::uint64_t chunks);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tcrypto::internal
