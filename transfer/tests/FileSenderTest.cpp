// The sending side of the file protocol against a scripted receiver on the
// in-memory transport.

#include "FileSender.h"
#include "TransferTestHelpers.h"

#include "cdrc/testsupport/InMemoryPeer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

namespace cdrc::transfer {
namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::InMemoryPeer;
using cdrc::testsupport::InMemoryPeerPair;
using testing::PayloadOf;
using testing::TypeOf;

// Sizes in the tests are multiples of this plus a remainder, which fixes the number of chunks: 2 *
// kChunk + 1 bytes make three.
constexpr std::size_t kChunk = 262144;

// Plays the receiving side: requests the file, acknowledges every chunk as
// the script says and confirms "file-complete".
class ScriptedReceiver {
public:
    // Whether the `attempt`-th copy (from 1) of chunk `index` is acknowledged
    // with success; empty: always.
    std::function<bool(std::uint64_t index, int attempt)> ackSuccess;
    // When set instead: every acknowledgement the copy gets, in order (none,
    // or several for one copy).
    std::function<std::vector<bool>(std::uint64_t index, int attempt)> answers;
    // The index put into acknowledgements (out-of-range tests); empty: the real one.
    std::function<double(std::uint64_t index)> ackIndex;
    // False leaves "file-complete" without an answer, so the sender has to end its wait in some
    // other way.
    bool confirm = true;
    // False leaves the file list without an answer, so the sender never gets the request it waits
    // for.
    bool request = true;

    // The handlers keep a pointer to this object, so it must outlive the delivery of messages. The
    // tests shut the pair down before their receiver goes away.
    void Attach(InMemoryPeer& endpoint) {
        endpoint_ = &endpoint;
        endpoint.SetHandlers([this](const std::string& text) { OnText(text); },
                             [this](const std::byte* data, std::size_t size) { OnBinary(data, size); });
    }

    // This and the three getters below copy under the lock, so a test can read them even while the
    // endpoint is delivering.
    std::map<std::uint64_t, int> Attempts() {
        std::lock_guard lock(mutex_);
        return attempts_;
    }
    std::vector<std::byte> Assembled() {
        std::lock_guard lock(mutex_);
        return assembled_;
    }
    std::vector<std::string> Types() {
        std::lock_guard lock(mutex_);
        return types_;
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    // Records first and answers afterwards. The lock ends with the inner block, because a send
    // made while holding it could deadlock if its effects led back to this object.
    void OnText(const std::string& text) {
        const std::string type = TypeOf(text);
        {
            std::lock_guard lock(mutex_);
            types_.push_back(type);
            texts_.push_back(text);
            // A binary message does not say which chunk it is, so the latest announcement is kept
            // for OnBinary.
            if (type == "file-chunk-info") pendingIndex_ = testing::ChunkIndexOf(text);
        }
        if (type == "file-list" && request) {
            // The request names fileId "x" whatever id the list offered. Sends succeed all the
            // same, so the sender does not insist on its own id coming back.
            endpoint_->SendText(MakeWireMessage("file-request", QJsonObject{{"fileId", "x"}, {"fileName", "y"}}));
        } else if (type == "file-complete" && confirm) {
            endpoint_->SendText(MakeWireMessage("file-received", QJsonObject{{"fileId", "x"}}));
        }
    }

    // Stores the chunk at its place in the file, counts the copy and then gives the scripted
    // answers outside the lock. An announcement must have come first, because pendingIndex_ starts
    // at -1, which is no valid index.
    void OnBinary(const std::byte* data, std::size_t size) {
        std::uint64_t index = 0;
        int attempt = 0;
        {
            std::lock_guard lock(mutex_);
            types_.push_back("binary");
            index = static_cast<std::uint64_t>(pendingIndex_);
            // Counted before the script is asked, so the first copy is attempt 1.
            attempt = ++attempts_[index];
            const std::size_t offset = index * kChunk;
            // Only ever grows, so a resent earlier chunk overwrites its own bytes and cuts nothing
            // off. A single byte for index 2 brings the size to 524289.
            if (assembled_.size() < offset + size) assembled_.resize(offset + size);
            std::copy(data, data + size, assembled_.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        // `answers` takes precedence over ackSuccess, and an empty list from it means silence.
        // With neither set, each copy gets one success.
        const std::vector<bool> replies =
            answers ? answers(index, attempt) : std::vector<bool>{!ackSuccess || ackSuccess(index, attempt)};
        for (const bool success : replies) {
            // The checksum is the same whatever arrived; the script varies only the index and the
            // success flag.
            endpoint_->SendText(MakeWireMessage(
                "file-chunk-ack", QJsonObject{{"fileId", "x"},
                                              {"chunkIndex", ackIndex ? ackIndex(index) : static_cast<double>(index)},
                                              {"success", success},
                                              {"checksum", "00000000"}}));
        }
    }

    InMemoryPeer* endpoint_ = nullptr;
    std::mutex mutex_;
    std::int64_t pendingIndex_ = -1;
    std::map<std::uint64_t, int> attempts_;
    std::vector<std::byte> assembled_;
    std::vector<std::string> types_;
    std::vector<std::string> texts_;
};

// Tests with a single transfer go through Start and Run on the members. Those that loop over cases
// build a pair, a receiver and a sender for each, so that counters and connection state start
// fresh.
class FileSenderTest : public ::testing::Test {
protected:
    FileSenderTest() {
        // Long enough not to interfere with a slow test run. Tests that want the stall limit to
        // strike lower it.
        config_.stallTimeoutSec = 30;
        callbacks_.onProgress = [this](std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex_);
            progress_.emplace_back(done, total);
        };
        callbacks_.onLog = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        };
    }
    // The handlers on the pair refer to sender_ and receiver_, which are declared after pair_ and
    // so destroyed before it. Shutting down here ends the exchange while both still exist.
    ~FileSenderTest() override { pair_.Shutdown(); }

    // The content comes from PatternBytes, so a test can also read the file back and compare it
    // with what arrived.
    fs::path MakeFile(const std::string& name, std::uint64_t size) {
        const fs::path path = dir_.fsPath() / name;
        testing::WriteBytes(path, testing::PatternBytes(size));
        return path;
    }

    // A sender on the first endpoint, the scripted receiver on the second.
    FileSender& Start(const fs::path& path) {
        sender_ = std::make_unique<FileSender>(config_, &pair_.first(), path.string(), callbacks_);
        pair_.first().SetHandlers([this](const std::string& text) { sender_->HandleMessage(text); }, nullptr);
        receiver_.Attach(pair_.second());
        // Announced last: the scripted receiver answers the list with a request, and both ends
        // need their handlers by then. The first endpoint has no binary handler, as the receiving
        // side answers in text only.
        sender_->AnnounceFile();
        return *sender_;
    }

    // requestSec limits the wait for the file request; the later waits go by the configured stall
    // limit. The error stays empty after success.
    std::pair<bool, std::string> Run(int requestSec = 30) {
        std::string error;
        const bool ok = sender_->Await(requestSec, &error);
        return {ok, error};
    }

    cdrc::testsupport::TempDir dir_;
    Config config_;
    Callbacks callbacks_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
    std::vector<std::string> log_;
    InMemoryPeerPair pair_;
    ScriptedReceiver receiver_;
    std::unique_ptr<FileSender> sender_;
};

TEST_F(FileSenderTest, AnnouncesDescribesAndStreamsTheFile) {
    const fs::path path = MakeFile("photo.png", 2 * kChunk + 1);
    FileSender& sender = Start(path);
    const auto [ok, error] = Run();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(receiver_.Assembled(), testing::ReadBytes(path));

    const FileInfo& info = sender.Info();
    EXPECT_EQ(info.name, "photo.png");
    EXPECT_EQ(info.size, 2 * kChunk + 1);
    EXPECT_EQ(info.type, "image/png");
    // The id consists of "file_", at least 13 digits and the CRC-32 of the file name. The 9 is the
    // length of "photo.png".
    EXPECT_TRUE(QRegularExpression("^file_[0-9]{13,}_" + QString::fromStdString(Crc32Hex("photo.png", 9)) + "$")
                    .match(QString::fromStdString(info.id))
                    .hasMatch())
        << info.id;

    const auto texts = receiver_.Texts();
    ASSERT_GE(texts.size(), 2u);
    // The list is an array with one entry. The metadata that follows has the same four describing
    // fields, without status and progress.
    const QJsonArray list = testing::ParseEnvelope(texts[0]).value("payload").toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject(), (QJsonObject{{"id", QString::fromStdString(info.id)},
                                               {"name", "photo.png"},
                                               {"size", static_cast<double>(2 * kChunk + 1)},
                                               {"type", "image/png"},
                                               {"status", "ready"},
                                               {"progress", 0}}));
    EXPECT_EQ(PayloadOf(texts[1]), (QJsonObject{{"id", QString::fromStdString(info.id)},
                                                {"name", "photo.png"},
                                                {"size", static_cast<double>(2 * kChunk + 1)},
                                                {"type", "image/png"}}));
    // Each announcement is directly followed by its data, which is what lets the receiver match
    // the two.
    const std::vector<std::string> expectedTypes = {"file-list",       "file-metadata",   "file-chunk-info",
                                                    "binary",          "file-chunk-info", "binary",
                                                    "file-chunk-info", "binary",          "file-complete"};
    EXPECT_EQ(receiver_.Types(), expectedTypes);
    // Texts() leaves out the binaries: list and metadata are 0 and 1, and the three announcements
    // are 2 to 4. Number 4 is therefore the last chunk, whose checksum covers a single byte.
    const QJsonObject chunkInfo = PayloadOf(texts[4]);
    EXPECT_EQ(chunkInfo.value("chunkIndex").toDouble(), 2.0);
    EXPECT_EQ(chunkInfo.value("totalChunks").toDouble(), 3.0);
    EXPECT_EQ(chunkInfo.value("checksum").toString().toStdString(),
              testing::Checksum(testing::ReadBytes(path), 2 * kChunk, 1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(progress_.back(), std::make_pair(info.size, info.size));
    EXPECT_TRUE(log_.empty());
}

TEST_F(FileSenderTest, EmptyFileAndUnknownContent) {
    // Content and name the MIME database does not know.
    EXPECT_EQ(FileSender(config_, &pair_.first(), MakeFile("blob", 1000).string(), {}).Info().type,
              "application/octet-stream");
    Start(MakeFile("empty", 0));
    const auto [ok, error] = Run();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(receiver_.Types(), (std::vector<std::string>{"file-list", "file-metadata", "file-complete"}));
    std::lock_guard lock(mutex_);
    // No chunk goes out, so one report of 0 of 0 is all there is.
    EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST_F(FileSenderTest, ResendPasses) {
    struct Case {
        const char* what;
        std::function<bool(std::uint64_t, int)> ackSuccess;
        bool ok;
        std::map<std::uint64_t, int> attempts;
        std::string error;
    };
    // In the first case n > 2 refuses copies 1 and 2 of chunk 3 and accepts the third. In the
    // second, chunk 1 is refused every time and goes out four times, once in the first pass and
    // three times again, before the sender gives up. The other chunks stay at one copy: only
    // refused ones are repeated.
    const Case cases[] = {
        {"chunk 3 fails twice",
         [](std::uint64_t i, int n) { return i != 3 || n > 2; },
         true,
         {{0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 1}},
         ""},
        {"chunk 1 always fails",
         [](std::uint64_t i, int) { return i != 1; },
         false,
         {{0, 1}, {1, 4}, {2, 1}, {3, 1}, {4, 1}},
         "多个数据块校验失败，传输中止"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InMemoryPeerPair pair;
        ScriptedReceiver receiver;
        receiver.ackSuccess = c.ackSuccess;
        FileSender sender(config_, &pair.first(), MakeFile("five.bin", 5 * kChunk).string(), {});
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        receiver.Attach(pair.second());
        sender.AnnounceFile();
        std::string error;
        EXPECT_EQ(sender.Await(30, &error), c.ok);
        EXPECT_EQ(error, c.error);
        // Ends the exchange before the counts are read, so that nothing is added to them in
        // between.
        pair.Shutdown();
        EXPECT_EQ(receiver.Attempts(), c.attempts);
        const auto types = receiver.Types();
        // A send that fails must not tell the receiver that the file is complete.
        EXPECT_EQ(std::count(types.begin(), types.end(), "file-complete"), c.ok ? 1 : 0);
    }
}

// A chunk acknowledged with success and then refused is sent again, and
// "file-complete" waits for the answer to that copy.
TEST_F(FileSenderTest, RefusalAfterSuccessIsResentAndItsAnswerAwaited) {
    struct Case {
        const char* what;
        std::vector<bool> resendAnswers;
        int stallSec;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"the resent copy is accepted", {true}, 30, true, ""},
        // Without an answer the wait runs into the stall limit.
        {"the resent copy is never answered", {}, 1, false, "等待对方确认超时，传输中止"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = config_;
        // Only the case without an answer gets the short limit, since it has to run into it.
        config.stallTimeoutSec = c.stallSec;
        InMemoryPeerPair pair;
        ScriptedReceiver receiver;
        // Chunk 0 is first accepted and then refused for the same copy, and its second copy gets
        // the answers of the case. Chunk 1 is accepted at once, so only chunk 0 can hold the send
        // up.
        receiver.answers = [&c](std::uint64_t index, int attempt) {
            if (index != 0) return std::vector<bool>{true};
            return attempt == 1 ? std::vector<bool>{true, false} : c.resendAnswers;
        };
        FileSender sender(config, &pair.first(), MakeFile("two.bin", 2 * kChunk).string(), {});
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        receiver.Attach(pair.second());
        sender.AnnounceFile();
        std::string error;
        EXPECT_EQ(sender.Await(30, &error), c.ok);
        EXPECT_EQ(error, c.error);
        pair.Shutdown();
        const auto types = receiver.Types();
        EXPECT_EQ(std::count(types.begin(), types.end(), "file-complete"), c.ok ? 1 : 0);
        // Exactly one resend in both cases. A missing answer leads to the stall limit, not to a
        // third copy.
        EXPECT_EQ(receiver.Attempts().at(0), 2);
    }
}

// Passes "file-complete" to the channel's refusal, everything else through.
class RefusingCompleteTransport final : public PeerTransport {
public:
    explicit RefusingCompleteTransport(PeerTransport& inner) : inner_(inner) {}
    // For "file-complete" the result is false without the inner transport seeing the message, so
    // the scripted receiver never confirms either.
    bool SendText(const std::string& text) override { return TypeOf(text) != "file-complete" && inner_.SendText(text); }
    bool SendBinary(const std::byte* data, std::size_t size) override { return inner_.SendBinary(data, size); }
    bool WaitBufferedBelow(std::size_t bytes, int timeoutSec) override {
        return inner_.WaitBufferedBelow(bytes, timeoutSec);
    }

private:
    PeerTransport& inner_;
};

TEST_F(FileSenderTest, RefusedCompleteFailsTheSendEvenWhenAnAbortFollows) {
    for (const bool abortAfterwards : {false, true}) {
        SCOPED_TRACE(abortAfterwards);
        InMemoryPeerPair pair;
        ScriptedReceiver receiver;
        RefusingCompleteTransport transport(pair.first());
        FileSender sender(config_, &transport, MakeFile("one.bin", 1000).string(), {});
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        receiver.Attach(pair.second());
        sender.AnnounceFile();
        std::string error;
        // The chunk itself was sent and acknowledged as usual, so the refused "file-complete" is
        // the only cause of the failure.
        EXPECT_FALSE(sender.Await(30, &error));
        EXPECT_EQ(error, "数据通道已关闭");
        if (abortAfterwards) {
            // The connection's end that follows keeps the failure.
            sender.Abort("连接已断开");
            std::string again;
            // With the outcome decided, a second Await needs no waiting time and repeats the first
            // error, not the text of the abort.
            EXPECT_FALSE(sender.Await(0, &again));
            EXPECT_EQ(again, "数据通道已关闭");
        }
        pair.Shutdown();
    }
}

TEST_F(FileSenderTest, AcknowledgementsOutOfRangeDoNotCount) {
    // No acknowledgement counts in these cases, so each one lasts until the stall limit; one
    // second keeps that short.
    config_.stallTimeoutSec = 1;
    // Two chunks allow the indexes 0 and 1, so 2 is the first one past the end. 1e300 fits no
    // integer type, and converting it without a range check first would be undefined behaviour.
    for (const double index : {-1.0, 2.0, 1e300}) {
        SCOPED_TRACE(index);
        InMemoryPeerPair pair;
        ScriptedReceiver receiver;
        receiver.ackIndex = [index](std::uint64_t) { return index; };
        FileSender sender(config_, &pair.first(), MakeFile("two.bin", 2 * kChunk).string(), {});
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        receiver.Attach(pair.second());
        sender.AnnounceFile();
        std::string error;
        EXPECT_FALSE(sender.Await(30, &error));
        EXPECT_EQ(error, "等待对方确认超时，传输中止");
        pair.Shutdown();
    }
}

TEST_F(FileSenderTest, AcknowledgementsThatTrickleInBelowTheStallLimit) {
    config_.stallTimeoutSec = 2;
    // Each acknowledgement is held back 700 ms: the whole send takes longer
    // than the stall limit, but no gap between two of them reaches it.
    pair_.second().SetTextRule([](const std::string& text) {
        return cdrc::testsupport::TextDelivery{
            false, TypeOf(text) == "file-chunk-ack" ? std::chrono::milliseconds(700) : std::chrono::milliseconds(0)};
    });
    Start(MakeFile("four.bin", 4 * kChunk));
    const auto [ok, error] = Run();
    EXPECT_TRUE(ok) << error;
}

TEST_F(FileSenderTest, FailuresBeforeAndDuringStreaming) {
    struct Case {
        const char* what;
        bool receiverReads;
        bool receiverRequests;
        // Runs after the sender has measured the file and before it announces it, so the file on
        // disk no longer fits the size that is sent. Empty for the cases that leave the file
        // alone.
        std::function<void(const fs::path&)> afterMeasuring;
        std::string error;
    };
    // The shrunken file still has all of chunk 0 but only 5 bytes of chunk 1, so the read of that
    // second chunk fails. The vanished file cannot be read at all, and its error ends with the
    // system's own text.
    const Case cases[] = {
        {"no request", true, false, {}, "对方未发起下载请求"},
        {"file shrank after it was measured", true, true, [](const fs::path& p) { fs::resize_file(p, kChunk + 5); },
         "读取文件分块失败"},
        {"file vanished", true, true, [](const fs::path& p) { fs::remove(p); },
         "无法读取待发送文件: No such file or directory"},
        {"receiver stops reading", false, true, {}, "对方长时间未接收数据，传输中止"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = config_;
        // With room for just one chunk in the buffer, a receiver that stops reading holds the
        // sender up early in the three-chunk file.
        config.maxBufferedBytes = kChunk;
        config.stallTimeoutSec = 1;
        InMemoryPeerPair pair;
        ScriptedReceiver receiver;
        receiver.request = c.receiverRequests;
        const fs::path path = MakeFile("three.bin", 3 * kChunk);
        FileSender sender(config, &pair.first(), path.string(), {});
        if (c.afterMeasuring) c.afterMeasuring(path);
        if (!c.receiverReads) {
            // Delivery stops with the first chunk: the buffer never drains.
            pair.first().SetBinaryRule([&pair](std::uint64_t, const std::string&) {
                pair.first().SetDeliveryPaused(true);
                return cdrc::testsupport::BinaryFault::kNone;
            });
        }
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        receiver.Attach(pair.second());
        sender.AnnounceFile();
        std::string error;
        // The one second is the limit for the request and matters to the "no request" case; the
        // last case ends through the stall limit set above.
        EXPECT_FALSE(sender.Await(1, &error));
        EXPECT_EQ(error, c.error);
        pair.Shutdown();
    }
}

TEST_F(FileSenderTest, FileThatGrowsSendsOnlyTheAnnouncedBytes) {
    const fs::path path = MakeFile("growing.log", kChunk + 10);
    const auto original = testing::ReadBytes(path);
    FileSender& sender = Start(path);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << std::string(kChunk, 'z');
    }
    const auto [ok, error] = Run();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(sender.Info().size, kChunk + 10);
    EXPECT_EQ(receiver_.Assembled(), original);
}

TEST_F(FileSenderTest, ClosedChannelFailsTheSend) {
    cdrc::testsupport::RecordingTransport transport;
    FileSender sender(config_, &transport, MakeFile("x.bin", 10).string(), {});
    // The request is handed over before the channel closes, so Await does not stop at the missing
    // request and the failure comes from the refused send. An empty payload is enough for it to
    // count.
    sender.HandleMessage(MakeWireMessage("file-request", QJsonObject{}));
    transport.SetAccept(false);
    std::string error;
    EXPECT_FALSE(sender.Await(1, &error));
    EXPECT_EQ(error, "数据通道已关闭");
}

// Calls hooks where the sender ends the exchange: while "file-complete" is
// being sent (after the channel has taken it or refused it, before the send
// returns) and when the sender lets the channel drain afterwards.
class CompletionHookTransport final : public PeerTransport {
public:
    explicit CompletionHookTransport(PeerTransport& inner) : inner_(inner) {}
    std::function<void()> whileCompleteGoesOut;
    bool refuseComplete = false;
    std::function<void()> onDrain;
    bool SendText(const std::string& text) override {
        if (TypeOf(text) != "file-complete") return inner_.SendText(text);
        // The channel's answer is settled before the hook runs, but the sender has not seen it
        // yet. With refuseComplete the inner transport is not called at all.
        const bool sent = !refuseComplete && inner_.SendText(text);
        if (whileCompleteGoesOut) whileCompleteGoesOut();
        return sent;
    }
    bool SendBinary(const std::byte* data, std::size_t size) override { return inner_.SendBinary(data, size); }
    bool WaitBufferedBelow(std::size_t bytes, int timeoutSec) override {
        // A wait for zero buffered bytes marks the drain; waits with a higher limit pass without
        // calling the hook.
        if (bytes == 0 && onDrain) onDrain();
        return inner_.WaitBufferedBelow(bytes, timeoutSec);
    }

private:
    PeerTransport& inner_;
};

TEST_F(FileSenderTest, AbortDecidesByWhetherCompleteWentOut) {
    enum class AbortPoint {
        kSecondChunk,
        // The receiver's notice that it has the file can overtake the return
        // of the send that carried "file-complete" to it.
        kWhileCompleteGoesOut,
        kDrain,
    };
    struct Case {
        const char* what;
        AbortPoint point;
        bool refuseComplete;
        bool ok;
        std::string error;
    };
    // An abort after "file-complete" was taken by the channel cannot undo the success, even if
    // that send has not returned yet. If the channel refused the message, the abort's own text is
    // the outcome, because it arrives before the sender learns of the refusal.
    const Case cases[] = {
        {"abort while streaming", AbortPoint::kSecondChunk, false, false, "已取消"},
        {"abort while file-complete goes out", AbortPoint::kWhileCompleteGoesOut, false, true, ""},
        {"abort while file-complete is refused", AbortPoint::kWhileCompleteGoesOut, true, false, "已取消"},
        {"abort after file-complete", AbortPoint::kDrain, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InMemoryPeerPair pair;
        ScriptedReceiver receiver;
        receiver.confirm = false;  // without the abort the sender would wait 15 s
        CompletionHookTransport transport(pair.first());
        transport.refuseComplete = c.refuseComplete;
        FileSender sender(config_, &transport, MakeFile("abort.bin", 4 * kChunk).string(), {});
        std::uint64_t binariesSent = 0;
        // Runs Abort on another thread and waits for it, so the abort is complete when the hook
        // returns. It also means that a lock held by the sender during the send and needed by
        // Abort would hang the test.
        auto abortFromAnotherThread = [&] { std::thread([&] { sender.Abort("已取消"); }).join(); };
        switch (c.point) {
        case AbortPoint::kSecondChunk:
            // Ordinals start at 0, so 1 is the second chunk. Two of the four chunks are still
            // unsent at that point.
            pair.first().SetBinaryRule([&](std::uint64_t ordinal, const std::string&) {
                binariesSent = ordinal + 1;
                if (ordinal == 1) abortFromAnotherThread();
                return cdrc::testsupport::BinaryFault::kNone;
            });
            break;
        case AbortPoint::kWhileCompleteGoesOut: transport.whileCompleteGoesOut = abortFromAnotherThread; break;
        case AbortPoint::kDrain: transport.onDrain = abortFromAnotherThread; break;
        }
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        receiver.Attach(pair.second());
        sender.AnnounceFile();
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(sender.Await(30, &error), c.ok);
        EXPECT_EQ(error, c.error);
        // Well below the 15 seconds the sender would spend on the confirmation, so the abort must
        // have ended that wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // The outcome is decided once.
        sender.Finish(!c.ok, "later");
        sender.Abort("later");
        std::string again;
        EXPECT_EQ(sender.Await(0, &again), c.ok);
        EXPECT_EQ(again, c.error);
        pair.Shutdown();
        if (c.point == AbortPoint::kSecondChunk) {
            // Nothing was sent after the aborted chunk.
            EXPECT_EQ(binariesSent, 2u);
        }
    }
}

TEST_F(FileSenderTest, MissingConfirmationStillSucceedsButIsLogged) {
    receiver_.confirm = false;
    Start(MakeFile("unconfirmed.bin", 1000));
    const auto started = std::chrono::steady_clock::now();
    const auto [ok, error] = Run();
    EXPECT_TRUE(ok) << error;
    // The sender waits out its 15 seconds for the confirmation; the bound is a second lower to
    // leave some margin.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
    std::lock_guard lock(mutex_);
    // The send counts as a success because the data was acknowledged, so the log line is the only
    // sign that the confirmation never came.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("接收确认"), std::string::npos);
}

}  // namespace
}  // namespace cdrc::transfer
