#include "cdrc/ThreadEnd.h"
#include "crypto/FileJobManager.h"
#include "crypto/FileJobWorker.h"
#include "runtime/ExecutionEngine.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cdrc::testsupport::AtThisThreadsEnd;
using cdrc::testsupport::WaitUntil;

// How long a thread's end takes here: longer than an owner's destructor
// takes on any machine once its thread has left its run.
constexpr auto kSlowEnd = 300ms;

// Runs jobs of any kind on the manager's thread.
class AnyJobs : public cdrc::FileJobManager {
public:
    void Run(std::function<void()> body) {
        auto* worker = new cdrc::FileJobWorker;
        const uint32_t id = AddJob(worker);
        MakeHandle(id, worker, [worker, body] {
            if (!worker->BeginOperation()) return;
            body();
            worker->EmitFinishOnce();
        }).Start();
    }
};

// Runs `onItsThread` as a task on the engine's thread and waits for it.
void RunOnEngine(cdrc::ExecutionEngine& engine, const std::function<void()>& onItsThread) {
    std::atomic<bool> ran{false};
    ASSERT_NE(engine.SubmitImmediateTask([&] {
        onItsThread();
        ran.store(true);
    }),
              0u);
    ASSERT_TRUE(WaitUntil([&ran] { return ran.load(); }));
}

struct Owner {
    const char* name;
    // Makes the owner, runs `onItsThread` on the owner's thread, then
    // destroys the owner.
    void (*run)(const std::function<void()>& onItsThread);
};

const Owner kOwners[] = {
    {"FileJobManager",
     [](const std::function<void()>& onItsThread) {
         auto jobs = std::make_unique<AnyJobs>();
         bool finished = false;
         QObject::connect(jobs.get(), &cdrc::FileJobManager::Finish, [&finished] { finished = true; });
         jobs->Run(onItsThread);
         ASSERT_TRUE(WaitUntil([&finished] { return finished; }));
     }},
    {"ExecutionEngine",
     [](const std::function<void()>& onItsThread) {
         cdrc::ExecutionEngine engine;
         engine.Start();
         RunOnEngine(engine, onItsThread);
     }},
    // Started again after a stop: the thread that ran first has gone too.
    {"ExecutionEngineStartedAgain",
     [](const std::function<void()>& onItsThread) {
         cdrc::ExecutionEngine engine;
         engine.Start();
         RunOnEngine(engine, onItsThread);
         engine.Stop();
         engine.Start();
     }},
    {"FakeHttpServer",
     [](const std::function<void()>& onItsThread) {
         cdrc::testsupport::FakeHttpServer server;
         server.Route("GET", QStringLiteral("/"), [onItsThread](const cdrc::testsupport::HttpRequestRecord&) {
             onItsThread();
             return cdrc::testsupport::FakeReply::Raw("ok");
         });
         QTcpSocket socket;
         socket.connectToHost(QStringLiteral("127.0.0.1"), server.Port());
         ASSERT_TRUE(socket.waitForConnected(60000));
         socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
         ASSERT_TRUE(WaitUntil([&socket] {
             socket.waitForReadyRead(100);
             return socket.peek(64).startsWith("HTTP/1.1 200");
         }));
     }},
};

void PrintTo(const Owner& owner, std::ostream* out) { *out << owner.name; }

class OwnedThreadEndTest : public ::testing::TestWithParam<Owner> {};

// An owner of a thread returns from its destructor once the thread has gone,
// its thread-local clean-up included: a process ending right after holds no
// memory of the thread that nothing frees.
TEST_P(OwnedThreadEndTest, DestructorReturnsOnceTheThreadHasGone) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    GetParam().run([ended] {
        AtThisThreadsEnd([ended] {
            std::this_thread::sleep_for(kSlowEnd);
            ended->store(true);
        });
    });
    EXPECT_TRUE(ended->load()) << "the owner's thread was still ending";
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnedThreadEndTest, ::testing::ValuesIn(kOwners),
                         [](const ::testing::TestParamInfo<Owner>& info) { return std::string(info.param.name); });

TEST(ThreadEndTest, WaitsForTheEndWithinItsLimit) {
    QThread thread;
    const cdrc::ThreadEnd end(&thread);
    EXPECT_TRUE(end.WaitUntilGone(0ms)) << "a thread that never started has nothing to wait for";

    // The thread's end waits for the test's word.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(
        &thread, &QThread::started, &thread,
        [release, ended] {
            AtThisThreadsEnd([release, ended] {
                const auto limit = std::chrono::steady_clock::now() + 2min;
                while (!release->load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
                ended->store(true);
            });
        },
        Qt::DirectConnection);
    thread.start();
    thread.quit();
    ASSERT_TRUE(thread.wait());
    EXPECT_FALSE(end.WaitUntilGone(50ms)) << "the thread is still ending";
    release->store(true);
    EXPECT_TRUE(end.WaitUntilGone(60s));
    EXPECT_TRUE(ended->load());
    EXPECT_TRUE(end.WaitUntilGone(0ms)) << "gone once, gone for good";
}

}  // namespace
