// Threads of ours that use OpenSSL release its per-thread state (random
// generators, error queue, thread-exit handlers) before they count as ended.
//
// OpenSSL frees that state from a thread-exit handler of the system thread.
// QThread::wait returns once the thread has finished, before its system
// thread runs those handlers; on a busy machine the process can then reach
// exit, where OpenSSL's own clean-up frees the same state: a double free.
// Here each thread is held back at that point, as a busy machine would hold
// it, and the test looks at what OpenSSL memory it still owns.

#include "crypto/CryptoManager.h"
#include "runtime/ExecutionEngine.h"

#include "FileJobRecorder.h"

#include "cdrc/testsupport/TestSupport.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/seal_file.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Every block OpenSSL holds, with the thread that allocated it. Never
// destroyed: OpenSSL frees its last blocks after static destructors ran.
struct OpenSslBlocks {
    std::mutex mutex;
    std::unordered_map<void*, pid_t> owners;

    static OpenSslBlocks& Get() {
        static auto* blocks = new OpenSslBlocks;
        return *blocks;
    }
    std::size_t OwnedBy(pid_t tid) {
        std::lock_guard lock(mutex);
        std::size_t count = 0;
        for (const auto& [block, owner] : owners) count += owner == tid ? 1 : 0;
        return count;
    }
};

void* TrackedMalloc(std::size_t size, const char*, int) {
    void* block = std::malloc(size);
    if (block) {
        OpenSslBlocks& blocks = OpenSslBlocks::Get();
        std::lock_guard lock(blocks.mutex);
        blocks.owners[block] = CurrentTid();
    }
    return block;
}

void TrackedFree(void* block, const char*, int) {
    if (!block) return;
    {
        OpenSslBlocks& blocks = OpenSslBlocks::Get();
        std::lock_guard lock(blocks.mutex);
        blocks.owners.erase(block);
    }
    std::free(block);
}

void* TrackedRealloc(void* block, std::size_t size, const char* file, int line) {
    if (!block) return TrackedMalloc(size, file, line);
    if (size == 0) {
        TrackedFree(block, file, line);
        return nullptr;
    }
    OpenSslBlocks& blocks = OpenSslBlocks::Get();
    std::lock_guard lock(blocks.mutex);
    void* moved = std::realloc(block, size);
    if (moved) {
        blocks.owners.erase(block);
        blocks.owners[moved] = CurrentTid();
    }
    return moved;
}

// OpenSSL takes its memory functions only before its first allocation.
const bool kTracking = CRYPTO_set_mem_functions(TrackedMalloc, TrackedRealloc, TrackedFree) == 1;

// Keeps a thread, once it has finished, from running its system thread's
// exit handlers until released. Connected after the thread's owner made its
// own connections, so it runs after them.
class ThreadEndHold {
public:
    explicit ThreadEndHold(QThread* thread) {
        QObject::connect(
            thread, &QThread::finished, thread,
            [shared = shared_] {
                shared->tid.set_value(CurrentTid());
                thread_local const Held held{shared->released};
            },
            Qt::DirectConnection);
    }
    // Lets the thread go on and, if it had finished, waits until its system
    // thread is gone.
    ~ThreadEndHold() {
        shared_->release.set_value();
        if (tid_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        const std::string task = "/proc/self/task/" + std::to_string(tid_.get());
        EXPECT_TRUE(cdrc::testsupport::WaitUntil([&] { return ::access(task.c_str(), F_OK) != 0; }));
    }
    // The system thread's id; waits for the thread to finish.
    pid_t Tid() const { return tid_.get(); }

private:
    struct Shared {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<pid_t> tid;
    };
    struct Held {
        std::shared_future<void> released;
        ~Held() { released.wait(); }
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_future<pid_t> tid_ = shared_->tid.get_future().share();
};

class ThreadCryptoStateTest : public ::testing::Test, public cdrc::coretest::JobFolder {
protected:
    void SetUp() override {
        ASSERT_TRUE(kTracking) << "OpenSSL allocated before the test could watch it";
        // OpenSSL's process-wide state (providers, fetched ciphers, the
        // primary random generator) comes from this thread, so that what
        // the threads under test own is their own.
        cdrc::testsupport::WriteFile(In("plain.bin"), QByteArray(1000, 'x'));
        tcrypto::crypto_pack_interface::bytes hash;
        ASSERT_EQ(tcrypto::seal_file(provider.get(), public_key, In("plain.bin").toStdString(),
                                     In("warm.sealed").toStdString(), hash),
                  0);
    }

    std::shared_ptr<tcrypto::default_crypto_pack> provider = std::make_shared<tcrypto::default_crypto_pack>();
    tcrypto::crypto_pack_interface::bytes private_key = provider->gen_ecc_private_key();
    tcrypto::crypto_pack_interface::bytes public_key = provider->gen_ecc_public_key_from_private_key(private_key);
};

TEST_F(ThreadCryptoStateTest, SealingJobThreadOwnsNoOpenSslStateOnceTheManagerIsGone) {
    auto manager = std::make_unique<cdrc::CryptoManager>();
    QThread* jobThread = manager->findChild<QThread*>();
    ASSERT_NE(jobThread, nullptr);
    ThreadEndHold hold(jobThread);
    cdrc::coretest::FileJobRecorder rec(manager.get());
    const tcrypto::internal::hex_bytes hex = tcrypto::internal::to_hex(public_key);
    manager
        ->EncryptFile(
            In("plain.bin"), Out("plain.sealed"),
            QString::fromLatin1(reinterpret_cast<const char*>(hex.data()), static_cast<qsizetype>(hex.size())))
        .Start();
    ASSERT_TRUE(rec.WaitForEnds(1));
    ASSERT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0"}));

    manager.reset();
    EXPECT_EQ(OpenSslBlocks::Get().OwnedBy(hold.Tid()), 0u);
}

TEST_F(ThreadCryptoStateTest, EngineThreadOwnsNoOpenSslStateOnceStopped) {
    cdrc::ExecutionEngine engine;
    ThreadEndHold hold(engine.Thread());
    engine.Start();
    std::promise<bool> drawn;
    engine.SubmitImmediateTask([&drawn] {
        unsigned char bytes[32];
        drawn.set_value(RAND_bytes(bytes, sizeof bytes) == 1);
    });
    ASSERT_TRUE(drawn.get_future().get());

    engine.Stop();
    engine.Thread()->wait();
    EXPECT_EQ(OpenSslBlocks::Get().OwnedBy(hold.Tid()), 0u);
}

}  // namespace
