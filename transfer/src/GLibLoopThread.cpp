#include "GLibLoopThread.h"

#include "ThreadsToJoin.h"

#include <utility>

namespace cdrc::transfer {

// State the thread keeps alive for as long as it runs, even when its owner
// has already let it go (Stop on the loop thread).
struct GLibLoopThread::Shared {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool drainScheduled = false;
    bool stopping = false;

    ~Shared() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Runs everything queued, in order; quits the loop after the last piece
    // of work once stopping.
    static gboolean Drain(gpointer data) {
        auto* self = static_cast<Shared*>(data);
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(self->mutex);
                if (self->queue.empty()) {
                    self->drainScheduled = false;
                    if (self->stopping) g_main_loop_quit(self->loop);
                    return G_SOURCE_REMOVE;
                }
                work = std::move(self->queue.front());
                self->queue.pop_front();
            }
            work();
        }
    }

    // Called with the mutex held.
    void ScheduleDrainLocked() {
        if (drainScheduled) return;
        drainScheduled = true;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &Shared::Drain, this, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    }
};

GLibLoopThread::GLibLoopThread() : shared_(std::make_shared<Shared>()) {
    std::shared_ptr<Shared> shared = shared_;
    thread_ = std::thread([shared] {
        g_main_context_push_thread_default(shared->context);
        g_main_loop_run(shared->loop);
        // Let sources that finish asynchronous work (cancelled operations,
        // closing streams) run before the context goes.
        for (int i = 0; i < 100 && g_main_context_iteration(shared->context, FALSE); ++i) {}
        g_main_context_pop_thread_default(shared->context);
    });
    loopThreadId_ = thread_.get_id();
}

GLibLoopThread::~GLibLoopThread() {
    Stop();
    // Still joinable only here on the loop thread: the thread outlives its
    // owner by the rest of the work that released it.
    if (thread_.joinable()) ThreadsToJoin::Keep(std::move(thread_));
}

void GLibLoopThread::Post(std::function<void()> work) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->queue.push_back(std::move(work));
    shared_->ScheduleDrainLocked();
}

void GLibLoopThread::Stop() {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->stopping) {
            shared_->stopping = true;
            if (!shared_->drainScheduled) {
                // Nothing queued: a drain of the empty queue quits the loop.
                shared_->ScheduleDrainLocked();
            }
        }
    }
    if (OnLoopThread()) return;
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
}

bool GLibLoopThread::OnLoopThread() const { return std::this_thread::get_id() == loopThreadId_; }

}  // namespace cdrc::transfer
