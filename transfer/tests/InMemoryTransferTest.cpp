// Sender and receiver end to end over the in-memory transport: whole files,
// damaged and lost messages, silent peers and aborts from other threads.

#include "FileReceiver.h"
#include "FileSender.h"
#include "TransferTestHelpers.h"

#include "cdrc/testsupport/InMemoryPeer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace cdrc::transfer {
namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::BinaryFault;
using cdrc::testsupport::InMemoryPeerPair;
using cdrc::testsupport::TextDelivery;

// Wires a FileSender and a FileReceiver to the two ends of an InMemoryPeerPair and checks how both
// sides end. Each run builds a fresh Loopback; rules on the endpoints decide what becomes of each
// message, and receiver hooks let a test act in the middle of a transfer. Rules are installed
// before AnnounceFile starts the traffic. Both Await calls block, so the receiver waits on a
// thread of its own. Each result becomes an Outcome, compared with the exact error text, and the
// inbox folder shows what was left on disk.
constexpr std::uint64_t kChunk = 262144;

// The default value is a failure without text, so a run that never sets it cannot pass for a
// success.
struct Outcome {
    bool ok = false;
    std::string text;  // the saved path on success, else the error
    // Compares the text as well as the flag, so an expected failure has to fail for the expected
    // reason.
    bool operator==(const Outcome&) const = default;
};

// gtest prints both outcomes through this when an EXPECT_EQ on them fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << (o.ok ? "ok " : "failed ") << o.text; }

// One sender on the first endpoint, one receiver on the second.
class Loopback {
public:
    // The handlers capture this, so a Loopback must stay where it was built. It does: the
    // unique_ptr members rule out copying and the declared destructor suppresses the implicit
    // move.
    Loopback(std::uint64_t size, Config config = {}, Callbacks receiverHooks = {}) : config_(config) {
        source_ = dir_.fsPath() / "outbox" / "payload.bin";
        // Only the outbox is made here; the inbox is left to the receiver. With the two apart, the
        // source file never shows up in Saved().
        fs::create_directories(source_.parent_path());
        content_ = testing::PatternBytes(size, size + 1);
        testing::WriteBytes(source_, content_);
        sender = std::make_unique<FileSender>(config_, &pair.first(), source_.string(), Callbacks{});
        receiver = std::make_unique<FileReceiver>(config_, &pair.second(), SaveDir().string(), receiverHooks);
        // No binary handler on this end: the chunks travel one way, and what the sender gets back
        // is text such as "file-chunk-ack".
        pair.first().SetHandlers([this](const std::string& text) { sender->HandleMessage(text); }, nullptr);
        pair.second().SetHandlers(
            [this](const std::string& text) { receiver->HandleMessage(text); },
            [this](const std::byte* data, std::size_t size) { receiver->HandleBinary(data, size); });
    }
    // Runs before any member is destroyed, so the pair is shut down while the sender and receiver
    // its handlers call into still exist.
    ~Loopback() { pair.Shutdown(); }

    // Runs both sides; the receiver on a thread of its own.
    std::pair<Outcome, Outcome> Run() {
        auto received = std::async(std::launch::async, [this] { return AwaitReceiver(); });
        sender->AnnounceFile();
        const Outcome sent = AwaitSender();
        return {sent, received.get()};
    }
    Outcome AwaitSender() {
        Outcome o;
        o.ok = sender->Await(config_.peerTimeoutSec, &o.text);
        return o;
    }
    // The path gets a variable of its own and replaces the text only on success, so a failure
    // keeps the error message.
    Outcome AwaitReceiver() {
        Outcome o;
        std::string path;
        o.ok = receiver->Await(config_.peerTimeoutSec, config_.stallTimeoutSec, &path, &o.text);
        if (o.ok) o.text = path;
        return o;
    }
    // What the transfer object does on an abort: both sides and the connection.
    void AbortEverything(const std::string& reason) {
        // The abort runs on a new thread, yet the caller waits for it. Called from a hook, this
        // proves that Abort and Close can finish while that hook is still on the stack; a lock
        // held around the hook and needed by Abort would hang here. Both sides are given the
        // reason before either endpoint closes.
        std::thread([this, reason] {
            sender->Abort(reason);
            receiver->Abort(reason);
            pair.first().Close();
            pair.second().Close();
        }).join();
    }

    fs::path SaveDir() const { return dir_.fsPath() / "inbox"; }
    // Lists everything in the inbox, so a leftover partial file would show as well. A folder that
    // was never created counts as empty.
    std::vector<std::string> Saved() const {
        return fs::exists(SaveDir()) ? testing::FolderEntries(SaveDir()) : std::vector<std::string>{};
    }
    const std::vector<std::byte>& Content() const { return content_; }

    // Declared ahead of the sender and receiver, hence destroyed after them: both were given
    // pointers to its endpoints.
    InMemoryPeerPair pair;
    std::unique_ptr<FileSender> sender;
    std::unique_ptr<FileReceiver> receiver;

private:
    cdrc::testsupport::TempDir dir_;
    Config config_;
    fs::path source_;
    std::vector<std::byte> content_;
};

Config TestConfig(int stallSec = 30) {
    Config config;
    config.peerTimeoutSec = 30;
    config.stallTimeoutSec = stallSec;
    return config;
}

TEST(InMemoryTransferTest, WholeFilesArriveByteIdentical) {
    for (const BinaryFault delivery : {BinaryFault::kNone, BinaryFault::kSplit, BinaryFault::kSplitTailLate}) {
        // The sizes sit on the chunk borders: empty, one byte, 262143, 262144 and 262145 bytes,
        // then 3145745, which is twelve full chunks and one of 17 bytes.
        for (const std::uint64_t size :
             {std::uint64_t{0}, std::uint64_t{1}, kChunk - 1, kChunk, kChunk + 1, std::uint64_t{3 << 20} + 17}) {
            SCOPED_TRACE(::testing::Message() << size << " delivery " << static_cast<int>(delivery));
            Loopback loop(size, TestConfig());
            loop.pair.first().SetSplitPieceBytes(66304);
            loop.pair.first().SetBinaryRule([delivery](std::uint64_t, const std::string&) { return delivery; });
            const auto [sent, received] = loop.Run();
            EXPECT_EQ(sent, (Outcome{true, ""}));
            // Must stop the test on failure: the text would then be an error message, not a path
            // to read back.
            ASSERT_TRUE(received.ok) << received.text;
            EXPECT_EQ(received.text, (loop.SaveDir() / "payload.bin").string());
            EXPECT_EQ(loop.Saved(), std::vector<std::string>{"payload.bin"});
            EXPECT_TRUE(testing::ReadBytes(received.text) == loop.Content());
        }
    }
}

TEST(InMemoryTransferTest, DamagedAndLostChunks) {
    // Which copy of which chunk meets which fault (copies counted from 1).
    using Rule = std::function<BinaryFault(std::int64_t index, int copy)>;
    struct Case {
        const char* what;
        Rule rule;
        // Cases that can only end by a time-out use 1 second, the others 30, so the limit does not
        // cut into a transfer that should recover.
        int stallSec;
        Outcome sent;  // the receiver is aborted like a closed connection after a failed send
    };
    const Case cases[] = {
        {"corrupted once",
         [](std::int64_t i, int n) { return i == 1 && n == 1 ? BinaryFault::kCorrupt : BinaryFault::kNone; },
         30,
         {true, ""}},
        {"too long once",
         [](std::int64_t i, int n) { return i == 2 && n == 1 ? BinaryFault::kOversize : BinaryFault::kNone; },
         30,
         {true, ""}},
        {"every chunk twice", [](std::int64_t, int) { return BinaryFault::kDuplicate; }, 30, {true, ""}},
        {"dropped once",
         [](std::int64_t i, int n) { return i == 0 && n == 1 ? BinaryFault::kDrop : BinaryFault::kNone; },
         30,
         {true, ""}},
        {"corrupted for good",
         [](std::int64_t i, int) { return i == 1 ? BinaryFault::kCorrupt : BinaryFault::kNone; },
         30,
         {false, "多个数据块校验失败，传输中止"}},
        // Lost once, the chunk is refused when the next announcement comes
        // and sent again; lost for good, its last copy is never answered.
        {"dropped for good",
         [](std::int64_t i, int) { return i == 1 ? BinaryFault::kDrop : BinaryFault::kNone; },
         1,
         {false, "等待对方确认超时，传输中止"}},
        {"last chunk dropped for good",
         [](std::int64_t i, int) { return i == 3 ? BinaryFault::kDrop : BinaryFault::kNone; },
         1,
         {false, "等待对方确认超时，传输中止"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three full chunks and one of 5 bytes, so the indexes run from 0 to 3 and the rule for
        // index 3 hits the last chunk.
        Loopback loop(3 * kChunk + 5, TestConfig(c.stallSec));
        std::map<std::int64_t, int> copies;  // only touched on the sending thread
        loop.pair.first().SetBinaryRule([&](std::uint64_t, const std::string& info) {
            const std::int64_t index = testing::ChunkIndexOf(info);
            // A new map entry starts at 0 and is raised before use, so the first copy is number 1.
            // In "corrupted once", chunk 1 is damaged as copy 1 and passes as copy 2.
            return c.rule(index, ++copies[index]);
        });
        auto received = std::async(std::launch::async, [&] { return loop.AwaitReceiver(); });
        loop.sender->AnnounceFile();
        const Outcome sent = loop.AwaitSender();
        EXPECT_EQ(sent, c.sent);
        // Has to come between the two results, which is why Run() is not used here. Without it the
        // receiver could sit out its own limit, 30 seconds in "corrupted for good".
        if (!sent.ok) loop.AbortEverything("P2P 连接已断开");
        const Outcome got = received.get();
        if (c.sent.ok) {
            ASSERT_TRUE(got.ok) << got.text;
            EXPECT_TRUE(testing::ReadBytes(got.text) == loop.Content());
        } else {
            // Its own stall limit or the closed connection, whichever came first.
            EXPECT_FALSE(got.ok);
            EXPECT_TRUE(got.text == "P2P 连接已断开" || got.text == "传输长时间无进展，已中止") << got.text;
            EXPECT_TRUE(loop.Saved().empty());
        }
    }
}

TEST(InMemoryTransferTest, SilentPeersFailAtTheStallLimit) {
    {
        SCOPED_TRACE("receiver never acknowledges");
        Loopback loop(2 * kChunk, TestConfig(1));
        // Only the acknowledgements are lost; other texts from the receiver still pass.
        loop.pair.second().SetTextRule([](const std::string& text) {
            return TextDelivery{testing::TypeOf(text) == "file-chunk-ack", {}};
        });
        auto received = std::async(std::launch::async, [&] { return loop.AwaitReceiver(); });
        loop.sender->AnnounceFile();
        EXPECT_EQ(loop.AwaitSender(), (Outcome{false, "等待对方确认超时，传输中止"}));
        // The receiver has every chunk but no "file-complete": it stalls too.
        EXPECT_EQ(received.get(), (Outcome{false, "传输长时间无进展，已中止"}));
        EXPECT_TRUE(loop.Saved().empty());
    }
    {
        SCOPED_TRACE("sender falls silent after the metadata");
        std::atomic<bool> announced{false};
        Callbacks hooks;
        hooks.onFileInfo = [&](const FileInfo&) { announced = true; };
        Loopback loop(2 * kChunk, TestConfig(1), hooks);
        loop.pair.first().SetBinaryRule([&](std::uint64_t, const std::string&) {
            // Holds the first chunk back until the receiver has handled the metadata. Pausing
            // sooner could stop the metadata too, and the receiver would then be waiting for the
            // announcement instead of for data. For later chunks the flag is already set and the
            // wait ends at once.
            EXPECT_TRUE(testing::Eventually([&] { return announced.load(); }));
            loop.pair.first().SetDeliveryPaused(true);
            return BinaryFault::kNone;
        });
        auto received = std::async(std::launch::async, [&] { return loop.AwaitReceiver(); });
        loop.sender->AnnounceFile();
        auto sent = std::async(std::launch::async, [&] { return loop.AwaitSender(); });
        EXPECT_EQ(received.get(), (Outcome{false, "传输长时间无进展，已中止"}));
        EXPECT_TRUE(loop.Saved().empty());
        EXPECT_EQ(sent.get(), (Outcome{false, "等待对方确认超时，传输中止"}));
    }
}

TEST(InMemoryTransferTest, AbortFromAnotherThreadInEachPhase) {
    const std::string reason = "用户已取消";
    enum class Phase { kBeforeAnnouncement, kFileCreated, kWriting, kCompleting };
    for (const Phase phase : {Phase::kBeforeAnnouncement, Phase::kFileCreated, Phase::kWriting, Phase::kCompleting}) {
        SCOPED_TRACE(static_cast<int>(phase));
        // The hooks must exist before the Loopback they abort, so they reach it through this
        // pointer. It is set before AnnounceFile, and no hook fires without traffic.
        Loopback* self = nullptr;
        std::atomic<bool> aborted{false};
        auto abortOnce = [&] {
            // The flag is set before the abort starts, so repeated progress reports, or a hook
            // that fires during the abort, do not start a second one.
            if (!aborted.exchange(true)) self->AbortEverything(reason);
        };
        Callbacks hooks;
        if (phase == Phase::kFileCreated) hooks.onFileInfo = [&](const FileInfo&) { abortOnce(); };
        if (phase == Phase::kWriting)
            hooks.onProgress = [&](std::uint64_t done, std::uint64_t) {
                // Half of the file: 524288 of 1048576 bytes.
                if (done >= 2 * kChunk) abortOnce();
            };
        Loopback loop(4 * kChunk, TestConfig(), hooks);
        self = &loop;
        if (phase == Phase::kCompleting) {
            // The rule runs while the sender is handing over "file-complete", and it returns only
            // after both sides are aborted and both endpoints closed.
            loop.pair.first().SetTextRule([&](const std::string& text) {
                if (testing::TypeOf(text) == "file-complete") abortOnce();
                return TextDelivery{};
            });
        }
        // In the phase before the announcement, this thread may enter its wait before or after the
        // abort; the outcome must be the same either way.
        auto received = std::async(std::launch::async, [&] { return loop.AwaitReceiver(); });
        if (phase == Phase::kBeforeAnnouncement) {
            abortOnce();
        } else {
            loop.sender->AnnounceFile();
        }
        // Without an announcement there is no send to wait for. The placeholder is not compared
        // with anything below.
        const Outcome sent = phase == Phase::kBeforeAnnouncement ? Outcome{} : loop.AwaitSender();
        const Outcome got = received.get();
        if (phase == Phase::kCompleting) {
            // The channel had taken "file-complete" when the abort came: the
            // send is done, though this pair drops what it still held.
            EXPECT_EQ(sent, (Outcome{true, ""}));
        } else if (phase != Phase::kBeforeAnnouncement) {
            EXPECT_EQ(sent, (Outcome{false, reason}));
        }
        EXPECT_EQ(got, (Outcome{false, reason}));
        EXPECT_TRUE(loop.Saved().empty()) << ::testing::PrintToString(loop.Saved());
        // Exactly one outcome: asking again gives the same, late events change nothing.
        loop.receiver->HandleMessage(testing::Complete());
        loop.receiver->Finish(true, "");
        loop.sender->Finish(true, "");
        EXPECT_EQ(loop.AwaitReceiver(), got);
        if (phase != Phase::kBeforeAnnouncement) {
            EXPECT_EQ(loop.AwaitSender(), sent);
        }
    }
}

}  // namespace
}  // namespace cdrc::transfer
