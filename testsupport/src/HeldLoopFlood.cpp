#include "cdrc/testsupport/HeldLoopFlood.h"

#include "cdrc/testsupport/TestSupport.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CDRC_HEAP_COUNT_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CDRC_HEAP_COUNT_FROM_SANITIZER 1
#endif
#endif

#if defined(CDRC_HEAP_COUNT_FROM_SANITIZER)
#include <cstddef>
// From the sanitizers' allocator interface, which not every compiler ships
// as a header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace cdrc::testsupport {

using namespace std::chrono_literals;

qint64 HeapBytesInUse() {
#if defined(CDRC_HEAP_COUNT_FROM_SANITIZER)
    return static_cast<qint64>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<qint64>(info.uordblks + info.hblkhd);
#endif
}

struct HeapPeakSampler::State {
    qint64 base = HeapBytesInUse();
    std::atomic<qint64> peak{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    void Sample() {
        const qint64 growth = HeapBytesInUse() - base;
        qint64 seen = peak.load();
        while (growth > seen && !peak.compare_exchange_weak(seen, growth)) {}
    }
};

HeapPeakSampler::HeapPeakSampler() : state_(std::make_unique<State>()) {
    State* state = state_.get();
    state->thread = std::thread([state] {
        while (!state->stop.load()) {
            state->Sample();
            std::this_thread::sleep_for(2ms);
        }
    });
}

HeapPeakSampler::~HeapPeakSampler() {
    state_->stop.store(true);
    state_->thread.join();
}

qint64 HeapPeakSampler::PeakGrowth() const {
    state_->Sample();
    return state_->peak.load();
}

HeldFlood FloodWhileEventLoopHeld(FakeHttpServer& server, const QByteArray& method, const QString& path,
                                  const std::function<void()>& start, qint64 ceiling) {
    // The reply waits on the server's thread until the client's thread has
    // stopped running events, so that none of it is taken early.
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    server.Route(method, path, [arrived, released](const HttpRequestRecord&) {
        arrived->store(true);
        released.wait();
        FakeReply reply = FakeReply::Generated(std::numeric_limits<qint64>::max() / 2, false);
        reply.pieceBytes = 256 * 1024;
        return reply;
    });

    HeldFlood flood;
    const qint64 heapBefore = HeapBytesInUse();
    start();
    const bool reached = WaitUntil([&] { return arrived->load(); });
    go.set_value();
    if (!reached) {
        return flood;
    }
    flood.served = true;

    // From here on this thread runs no events. The flood ends for the client
    // once the server can no longer hand bytes to its socket: every buffer
    // on the way is full. Sixty seconds without that is a failure of its own.
    constexpr auto kPoll = 20ms;
    constexpr int kStillPollsForStalled = 50;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    qint64 last = -1;
    int still = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(kPoll);
        const QList<HttpRequestRecord> records = server.Requests();
        for (qsizetype i = 0; i < records.size(); ++i) {
            if (records[i].path == path) {
                flood.requestIndex = static_cast<int>(i);
                flood.sentBytes = records[i].replyBodyBytesSent;
            }
        }
        if (flood.sentBytes >= ceiling) {
            break;
        }
        still = (flood.sentBytes == last && flood.sentBytes > 0) ? still + 1 : 0;
        last = flood.sentBytes;
        if (still >= kStillPollsForStalled) {
            break;
        }
    }
    flood.heldBytes = HeapBytesInUse() - heapBefore;
    return flood;
}

}  // namespace cdrc::testsupport
