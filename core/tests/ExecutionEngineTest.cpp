/*
 * Checks how an engine with its own thread accepts, orders, runs and drops tasks and timers. The
 * tests submit closures from the test thread and get results back through atomics, signal spies or
 * a mutex-guarded log. Because the two threads run independently, progress is awaited with
 * WaitUntil, while Stop called by the owner also serves as the point after which a task's effects
 * can be checked directly. An id of 0 means that the engine refused the work. Later tests cover
 * stopping by the owner, from inside a task, before the first start and through destruction.
 */
#include "runtime/ExecutionEngine.h"
#include "runtime/NetworkManager.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using cdrc::ExecutionEngine;
using cdrc::TaskEvent;
using cdrc::testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

// Records which task ran, in what order and on which thread.
struct RunLog {
    // Guards both vectors while the engine thread appends to them. The tests read them without the
    // lock only after Stop has returned, when no task is left to write.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<QThread*> threads;

    // The closure holds a pointer to this log, not a copy, so the log has to exist whenever the
    // closure runs. Both entries are pushed under one lock, so order and threads have equal
    // lengths whenever the mutex is free.
    std::function<void()> Task(int index) {
        return [this, index] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(index);
            threads.push_back(QThread::currentThread());
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

TEST(ExecutionEngineTest, TasksRunInSubmissionOrderOnTheEngineThread) {
    ExecutionEngine engine;
    QSignalSpy started(&engine, &ExecutionEngine::Started);
    RunLog log;
    constexpr int kTasks = 40;
    std::vector<uint32_t> ids;
    // Submitted before Start: queued until the thread runs.
    for (int i = 0; i < kTasks / 2; ++i) {
        ids.push_back(engine.SubmitImmediateTask(log.Task(i)));
    }
    // Submitting work must not start the thread by itself. Tasks 0 to 19 are waiting at this
    // point, and 20 to 39 follow after Start, so the order check below spans both ways of
    // queueing.
    EXPECT_FALSE(engine.Thread()->isRunning());
    engine.Start();
    for (int i = kTasks / 2; i < kTasks; ++i) {
        ids.push_back(engine.SubmitImmediateTask(log.Task(i)));
    }
    // Started reaches this thread queued.
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == kTasks && started.count() == 1; }));
    engine.Stop();

    EXPECT_EQ(engine.Thread()->objectName(), QStringLiteral("cdrc-engine"));
    for (int i = 0; i < kTasks; ++i) {
        // For example, the task at index 0 gets id 1 and the one at index 39 gets id 40, with no
        // gap where Start was called.
        EXPECT_EQ(ids[i], static_cast<uint32_t>(i + 1)) << "ids count up from 1";
        EXPECT_EQ(log.order[i], i);
        EXPECT_EQ(log.threads[i], engine.Thread());
    }
    EXPECT_NE(log.threads[0], QThread::currentThread());
}

TEST(ExecutionEngineTest, TasksAndTimersShareOneIdCounter) {
    ExecutionEngine engine;
    EXPECT_EQ(engine.SubmitImmediateTask([] {}), 1u);
    // The engine is never started here, so ids are handed out at the moment of the request and do
    // not depend on a running thread.
    const uint32_t timer = engine.StartTimer(1000, [] {});
    EXPECT_EQ(timer, 2u);
    EXPECT_EQ(engine.SubmitImmediateTask([] {}), 3u);
    // AllocateId uses up a number without submitting anything, which is why the next task gets 5
    // and not 4.
    EXPECT_EQ(engine.AllocateId(), 4u);
    EXPECT_EQ(engine.SubmitTask(TaskEvent([] {})), 5u);
}

TEST(ExecutionEngineTest, HigherPriorityRunsFirst) {
    ExecutionEngine engine;
    RunLog log;
    // All three tasks are queued before Start. With the thread already running, task 0 could
    // finish before task 2 was submitted, and the order would depend on timing.
    engine.SubmitTask(TaskEvent(log.Task(0), TaskEvent::kNormalPriority));
    engine.SubmitTask(TaskEvent(log.Task(1), TaskEvent::kNormalPriority));
    engine.SubmitImmediateTask(log.Task(2));
    engine.Start();
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == 3; }));
    engine.Stop();
    // The immediate task, submitted last, overtakes both normal ones, and those two keep their own
    // order: 0, 1, 2 becomes 2, 0, 1.
    EXPECT_EQ(log.order, (std::vector<int>{2, 0, 1}));
}

TEST(ExecutionEngineTest, ThrowingTaskIsReportedAndTheEngineGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> task;
        QString expected;
    };
    // The cases cover the ways a task can throw: text from what(), which must be decoded as UTF-8,
    // a thrown int that has no what(), and an empty std::function, whose call throws
    // std::bad_function_call. The last expected text is taken from the library because its wording
    // differs between implementations.
    const std::vector<Case> cases = {
        {"std exception", [] { throw std::runtime_error("abc"); }, QStringLiteral("abc")},
        {"utf-8 text", [] { throw std::logic_error("\xE5\x9F\x9F failed"); }, QStringLiteral("域 failed")},
        {"not an exception class", [] { throw 42; }, QStringLiteral("unknown exception")},
        {"empty action", std::function<void()>(), QString::fromUtf8(std::bad_function_call().what())},
    };
    ExecutionEngine engine;
    QSignalSpy exceptions(&engine, &ExecutionEngine::TaskException);
    engine.Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forget the report of the previous case, so that a count of 1 below belongs to this one.
        exceptions.clear();
        std::atomic<bool> nextRan{false};
        // Even an empty action is accepted with a valid id; the failure shows only when the engine
        // calls it.
        EXPECT_NE(engine.SubmitImmediateTask(c.task), 0u);
        engine.SubmitImmediateTask([&] { nextRan = true; });
        // Wait for both: the follow-up task having run does not prove that the report has been
        // recorded, nor the other way round.
        ASSERT_TRUE(WaitUntil([&] { return nextRan.load() && exceptions.count() == 1; }));
        EXPECT_EQ(exceptions.first().first().toString(), c.expected);
    }
    engine.Stop();
}

TEST(ExecutionEngineTest, TimerRepeatsOnTheEngineThreadUntilStopped) {
    ExecutionEngine engine;
    engine.Start();
    std::atomic<int> fired{0};
    std::atomic<QThread*> firedOn{nullptr};
    const uint32_t id = engine.StartTimer(10, [&] {
        // Stored before the counter goes up, so a test thread that has seen fired reach 3 also
        // finds the thread pointer set.
        firedOn = QThread::currentThread();
        ++fired;
    });
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil([&] { return fired.load() >= 3; }));
    EXPECT_EQ(firedOn.load(), engine.Thread());

    engine.StopTimer(id + 100);  // never handed out: the timer goes on
    const int before = fired.load();
    // One more tick could come from a callback already under way when the wrong id was passed, so
    // two are required: with 3 counted, this waits for 5.
    ASSERT_TRUE(WaitUntil([&] { return fired.load() >= before + 2; }));

    engine.StopTimer(id);
    // StopTimer's call and a normal-priority task are delivered in posting
    // order, so once the task has run the timer is gone.
    std::atomic<int> atStop{-1};
    // The count is sampled on the engine thread, where the callbacks also run, so no tick can be
    // halfway through. The start value of -1 tells "not sampled yet" from any real count.
    engine.SubmitTask(TaskEvent([&] { atStop = fired.load(); }, TaskEvent::kNormalPriority));
    ASSERT_TRUE(WaitUntil([&] { return atStop.load() >= 0; }));
    // Ten periods of the 10 ms timer, time enough for a surviving timer to show itself.
    cdrc::testsupport::SpinEventLoop(100ms);
    EXPECT_EQ(fired.load(), atStop.load());
    engine.StopTimer(id);  // twice: nothing happens
    engine.Stop();
}

TEST(ExecutionEngineTest, ThrowingTimerIsReportedAndKeepsRunning) {
    ExecutionEngine engine;
    QSignalSpy exceptions(&engine, &ExecutionEngine::TaskException);
    engine.Start();
    engine.StartTimer(5, [] { throw std::runtime_error("tick failed"); });
    // A second report can only come from a tick after the first throw, which proves that the
    // exception did not end the timer.
    ASSERT_TRUE(WaitUntil([&] { return exceptions.count() >= 2; }));
    EXPECT_EQ(exceptions.first().first().toString(), QStringLiteral("tick failed"));
    engine.Stop();
}

TEST(ExecutionEngineTest, StopDropsQueuedTasksAfterTheRunningOne) {
    ExecutionEngine engine;
    QSignalSpy finished(&engine, &ExecutionEngine::Finished);
    engine.Start();
    std::atomic<bool> blockerRunning{false};
    std::atomic<bool> blockerDone{false};
    std::atomic<int> laterRan{0};
    engine.SubmitImmediateTask([&] {
        blockerRunning = true;
        // Hold the thread until Stop has begun (it no longer accepts work),
        // then a little longer so it has removed the queued tasks.
        while (engine.SubmitImmediateTask([] {}) != 0) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(200ms);
        blockerDone = true;
    });
    // The blocker must occupy the engine thread before anything else is submitted; otherwise some
    // of the ten tasks could run before Stop.
    ASSERT_TRUE(WaitUntil([&] { return blockerRunning.load(); }));
    for (int i = 0; i < 10; ++i) {
        // A nonzero id shows that the task was accepted, so a final count of 0 means dropped from
        // the queue and not refused.
        ASSERT_NE(engine.SubmitImmediateTask([&] { ++laterRan; }), 0u);
    }
    std::atomic<int> timerFired{0};
    ASSERT_NE(engine.StartTimer(1, [&] { ++timerFired; }), 0u);

    engine.Stop();

    EXPECT_TRUE(blockerDone.load()) << "Stop returns after the running task";
    EXPECT_FALSE(engine.Thread()->isRunning());
    EXPECT_EQ(engine.SubmitImmediateTask([&] { ++laterRan; }), 0u);
    EXPECT_EQ(engine.StartTimer(1, [&] { ++timerFired; }), 0u);
    cdrc::testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(laterRan.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return finished.count() == 1; }));
}

TEST(ExecutionEngineTest, QueuedTasksOfAnEngineNeverStartedAreDropped) {
    std::atomic<int> ran{0};
    {
        ExecutionEngine engine;
        engine.SubmitImmediateTask([&] { ++ran; });
        engine.Stop();
        EXPECT_EQ(engine.SubmitImmediateTask([&] { ++ran; }), 0u);
        // A later Start accepts work again; the dropped task stays dropped.
        engine.Start();
        // The weights tell the tasks apart: the dropped and the refused one would add 1, this one
        // adds 10, so a total of exactly 10 means that only this one ran.
        EXPECT_NE(engine.SubmitImmediateTask([&] { ran += 10; }), 0u);
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == 10; }));
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(ExecutionEngineTest, DestructionStopsARunningEngine) {
    std::atomic<int> ran{0};
    std::atomic<bool> blockerRunning{false};
    auto engine = std::make_unique<ExecutionEngine>();
    engine->Start();
    // The task needs its own pointer because unique_ptr::reset clears the stored pointer before it
    // deletes the engine, so going through engine inside the task would meet null during
    // destruction.
    ExecutionEngine* raw = engine.get();
    engine->SubmitImmediateTask([&, raw] {
        blockerRunning = true;
        while (raw->SubmitImmediateTask([] {}) != 0) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(100ms);
    });
    ASSERT_TRUE(WaitUntil([&] { return blockerRunning.load(); }));
    engine->SubmitImmediateTask([&] { ++ran; });
    engine->StartTimer(1, [&] { ++ran; });
    engine.reset();
    EXPECT_EQ(ran.load(), 0);
}

TEST(ExecutionEngineTest, StopFromATaskEndsTheThreadWithoutHanging) {
    ExecutionEngine engine;
    std::atomic<int> ran{0};
    engine.Start();
    engine.SubmitImmediateTask([&] {
        engine.Stop();
        ++ran;
    });
    // Depending on timing this is either queued and then dropped, or refused because Stop came
    // first. The id is therefore not checked, only that the 10 is never added.
    engine.SubmitImmediateTask([&] { ran += 10; });
    // Stop called on the engine's own thread cannot wait for that thread to end, so its end is
    // polled from here. The total of 1 shows that the rest of the stopping task still ran.
    ASSERT_TRUE(WaitUntil([&] { return !engine.Thread()->isRunning(); }));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(engine.SubmitImmediateTask([] {}), 0u);
}

TEST(ExecutionEngineTest, StopReleasesTheEngineThreadsNetworkManager) {
    ExecutionEngine engine;
    engine.Start();
    std::atomic<QNetworkAccessManager*> manager{nullptr};
    std::atomic<QThread*> destroyedOn{nullptr};
    engine.SubmitImmediateTask([&] {
        QNetworkAccessManager* m = cdrc::net::NetworkManager::Instance().Network();
        // Without a context object the lambda runs directly in the thread that destroys the
        // manager, which is what the test wants to record.
        QObject::connect(m, &QObject::destroyed, [&] { destroyedOn = QThread::currentThread(); });
        // Published last, so the destroyed handler is already connected when the test thread goes
        // on to Stop.
        manager = m;
    });
    ASSERT_TRUE(WaitUntil([&] { return manager.load() != nullptr; }));
    EXPECT_EQ(destroyedOn.load(), nullptr);
    QThread* engineThread = engine.Thread();
    engine.Stop();
    EXPECT_EQ(destroyedOn.load(), engineThread);
}

// Ends the process when the guarded scope has not finished in time: a hang
// is reported as a failure instead of stalling the run.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds limit) {
        thread_ = std::thread([this, what = std::move(what), limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers spurious wakeups and a guard that ended before this thread
            // began to wait. The result is false only if the limit passed with done_ still unset.
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "Watchdog: %s did not return within %llds\n", what.c_str(),
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            // The lock is released before the join. Held any longer, it would keep the waiting
            // thread from leaving wait_for, and the join would never return.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A task stops its own engine and goes on running for a while; the owner
// meanwhile stops, restarts or destroys the engine. Every order must return,
// let the task finish with the thread's network manager intact, and leave
// the engine either stopped or running its new tasks.
TEST(ExecutionEngineTest, OwnerCallsWhileATaskThatStoppedTheEngineStillRuns) {
    enum class Step { Stop, Start, Destroy };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"stop", {Step::Stop}},
        {"destroy", {Step::Destroy}},
        {"start", {Step::Start}},
        {"stop, start", {Step::Stop, Step::Start}},
        {"start, stop", {Step::Start, Step::Stop}},
        {"start, destroy", {Step::Start, Step::Destroy}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_unique<ExecutionEngine>();
        ExecutionEngine* raw = engine.get();
        engine->Start();
        std::atomic<bool> stopReturned{false};
        std::atomic<bool> taskDone{false};
        std::atomic<bool> managerAliveAfterStop{false};
        std::atomic<int> queuedBehindRan{0};
        engine->SubmitImmediateTask([&, raw] {
            QNetworkAccessManager* manager = cdrc::net::NetworkManager::Instance().Network();
            // Shared with the handler because the manager may be destroyed after this task has
            // returned, when a local flag would be gone.
            auto destroyed = std::make_shared<std::atomic<bool>>(false);
            QObject::connect(manager, &QObject::destroyed, [destroyed] { *destroyed = true; });
            raw->Stop();
            stopReturned = true;
            // Keeps the task busy after its own Stop, so that the owner's steps below meet a
            // thread that is stopping but has not ended.
            std::this_thread::sleep_for(300ms);
            // Comparing the pointer as well catches a manager that was replaced by a new one for
            // this thread.
            managerAliveAfterStop = !destroyed->load() && cdrc::net::NetworkManager::Instance().Network() == manager;
            taskDone = true;
        });
        engine->SubmitImmediateTask([&] { ++queuedBehindRan; });
        ASSERT_TRUE(WaitUntil([&] { return stopReturned.load(); }));
        EXPECT_EQ(engine->SubmitImmediateTask([&] { ++queuedBehindRan; }), 0u) << "stopped from the task";

        std::atomic<int> laterRan{0};
        {
            // One limit covers all steps of a case. The inner scope ends the guard before the
            // later wait for laterRan.
            Watchdog watchdog(c.name, std::chrono::seconds(10));
            for (Step step : c.steps) {
                switch (step) {
                case Step::Stop:
                    engine->Stop();
                    EXPECT_TRUE(taskDone.load()) << "Stop returns after the running task";
                    EXPECT_FALSE(engine->Thread()->isRunning());
                    EXPECT_EQ(engine->SubmitImmediateTask([&] { ++laterRan; }), 0u);
                    break;
                case Step::Start:
                    engine->Start();
                    EXPECT_TRUE(taskDone.load()) << "Start restarts the thread after the stopping task";
                    EXPECT_NE(engine->SubmitImmediateTask([&] { ++laterRan; }), 0u);
                    break;
                case Step::Destroy:
                    engine.reset();
                    EXPECT_TRUE(taskDone.load());
                    break;
                }
            }
        }
        EXPECT_TRUE(managerAliveAfterStop.load()) << "the manager outlives the task that stopped the engine";
        EXPECT_EQ(queuedBehindRan.load(), 0);
        // Only a case that ends with Start can expect the task to run. In "start, stop" it was
        // accepted too, but Stop may drop it or come after it ran, so its count is left unchecked.
        if (c.steps.back() == Step::Start) {
            EXPECT_TRUE(WaitUntil([&] { return laterRan.load() == 1; })) << "tasks accepted after Start run";
        }
    }
}

// Timers asked for before a Start that never came go with Stop like tasks.
TEST(ExecutionEngineTest, StopBeforeStartDropsRequestedTimers) {
    ExecutionEngine engine;
    std::atomic<int> fired{0};
    ASSERT_NE(engine.StartTimer(1, [&] { ++fired; }), 0u);
    engine.Stop();
    engine.Start();
    std::atomic<bool> ran{false};
    ASSERT_NE(engine.SubmitImmediateTask([&] { ran = true; }), 0u);
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    // The probe task shows that the restarted thread is working; the extra 50 ms then give a 1 ms
    // timer that wrongly survived many chances to fire.
    cdrc::testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(fired.load(), 0);
}

}  // namespace
