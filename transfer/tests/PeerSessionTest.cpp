// Two peer sessions in one process on loopback, joined by an in-process
// signalling pipe. Every Config lists only a STUN address on 127.0.0.1 that
// nothing answers, so no test reaches beyond this machine.

#include "FileReceiver.h"
#include "FileSender.h"
#include "PeerSession.h"
#include "TransferTestHelpers.h"

#include "cdrc/testsupport/InProcessSignaling.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>

namespace cdrc::transfer {
namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::SignalingPipe;
using Role = PeerSession::Role;

constexpr std::size_t kMessage = 262144;

Config LoopbackConfig() {
    Config config;
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // nothing listens there
    config.stallTimeoutSec = 30;
    return config;
}

// What one side's handlers saw.
struct Observed {
    std::mutex mutex;
    std::vector<std::string> closedReasons;
    std::vector<std::string> logs;
    std::function<void(const std::string&)> onText;
    std::function<void(const std::byte*, std::size_t)> onBinary;

    PeerSession::Handlers Handlers() {
        PeerSession::Handlers h;
        h.onText = [this](const std::string& text) {
            if (onText) onText(text);
        };
        h.onBinary = [this](const std::byte* data, std::size_t size) {
            if (onBinary) onBinary(data, size);
        };
        h.onClosed = [this](const std::string& reason) {
            std::lock_guard lock(mutex);
            closedReasons.push_back(reason);
        };
        h.onLog = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            logs.push_back(line);
        };
        return h;
    }
    std::vector<std::string> Reasons() {
        std::lock_guard lock(mutex);
        return closedReasons;
    }
    bool Logged(const std::string& prefix) {
        std::lock_guard lock(mutex);
        for (const auto& line : logs)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// A sending and a receiving session joined both ways.
struct SessionPair {
    explicit SessionPair(Config config = LoopbackConfig(), PeerSession::Options options = {true, 0}) {
        toReceiver.SetCandidateFilter(filter);
        toSender.SetCandidateFilter(filter);
        sender = std::make_unique<PeerSession>(config, Role::kSender, &toReceiver, senderSide.Handlers(), options);
        receiver = std::make_unique<PeerSession>(config, Role::kReceiver, &toSender, receiverSide.Handlers(), options);
        toReceiver.SetTarget(receiver.get());
        toSender.SetTarget(sender.get());
    }
    ~SessionPair() {
        toReceiver.Stop();
        toSender.Stop();
        if (sender) sender->Close();
        if (receiver) receiver->Close();
    }
    bool Open(int seconds = 60) {
        sender->StartOffer();
        const bool open = sender->WaitOpen(seconds) && receiver->WaitOpen(seconds);
        if (!open) {
            for (Observed* side : {&senderSide, &receiverSide}) {
                std::lock_guard lock(side->mutex);
                for (const auto& reason : side->closedReasons) ADD_FAILURE() << "closed: " << reason;
                for (const auto& line : side->logs) std::cerr << "log: " << line << "\n";
            }
        }
        return open;
    }

    std::function<bool(std::string&)> filter;
    SignalingPipe toReceiver;
    SignalingPipe toSender;
    Observed senderSide;
    Observed receiverSide;
    std::unique_ptr<PeerSession> sender;
    std::unique_ptr<PeerSession> receiver;
};

// Sends `count` pairs of a text and a 256 KiB binary message and checks what
// arrives on the other side: every text in order, every binary whole.
class MessageStream {
public:
    explicit MessageStream(Observed& arrival) {
        arrival.onText = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            // webrtcbin may deliver the last piece of a large message after
            // the text sent behind it; nothing else may change places.
            const int started = binaries_ + (gathered_.empty() ? 0 : 1);
            if (text != "message " + std::to_string(texts_) || started != texts_) {
                if (ok_)
                    fault_ = "text " + text + " after " + std::to_string(texts_) + " with " +
                             std::to_string(gathered_.size()) + " bytes gathered";
                ok_ = false;
            }
            ++texts_;
        };
        arrival.onBinary = [this](const std::byte* data, std::size_t size) {
            std::lock_guard lock(mutex_);
            gathered_.insert(gathered_.end(), data, data + size);
            if (gathered_.size() < kMessage) return;
            if (gathered_.size() != kMessage || gathered_ != Payload(binaries_)) {
                if (ok_)
                    fault_ = "binary " + std::to_string(binaries_) + " of " + std::to_string(gathered_.size()) +
                             " bytes (last piece " + std::to_string(size) + ")";
                ok_ = false;
            }
            gathered_.clear();
            ++binaries_;
        };
    }
    static std::vector<std::byte> Payload(int index) { return testing::PatternBytes(kMessage, 1000 + index % 7); }

    static bool Send(PeerSession& session, int count) {
        for (int i = 0; i < count; ++i) {
            if (!session.WaitBufferedBelow(1 << 20, 60)) return false;
            const auto payload = Payload(i);
            if (!session.SendText("message " + std::to_string(i))) return false;
            if (!session.SendBinary(payload.data(), payload.size())) return false;
        }
        return true;
    }
    bool Complete(int count) {
        return testing::Eventually(
            [&] {
                std::lock_guard lock(mutex_);
                return !ok_ || binaries_ == count;
            },
            std::chrono::seconds(240));
    }
    // Empty while everything arrived as sent, else the first fault seen.
    std::string Fault() {
        std::lock_guard lock(mutex_);
        return fault_;
    }

private:
    std::mutex mutex_;
    bool ok_ = true;
    std::string fault_;
    int texts_ = 0;
    int binaries_ = 0;
    std::vector<std::byte> gathered_;
};

TEST(PeerSessionTest, LargeMessagesArriveWholeAndInOrderBothWays) {
    SessionPair pair;
    MessageStream atReceiver(pair.receiverSide);
    MessageStream atSender(pair.senderSide);
    ASSERT_TRUE(pair.Open());
    constexpr int kCount = 500;  // each way: 1000 messages of 256 KiB in all
    auto forward = std::async(std::launch::async, [&] { return MessageStream::Send(*pair.sender, kCount); });
    auto backward = std::async(std::launch::async, [&] { return MessageStream::Send(*pair.receiver, kCount); });
    EXPECT_TRUE(forward.get());
    EXPECT_TRUE(backward.get());
    EXPECT_TRUE(atReceiver.Complete(kCount));
    EXPECT_TRUE(atSender.Complete(kCount));
    EXPECT_EQ(atReceiver.Fault(), "");
    EXPECT_EQ(atSender.Fault(), "");
    // No handler runs after Close: the streams may go.
    pair.sender->Close();
    pair.receiver->Close();
    EXPECT_TRUE(pair.senderSide.Reasons().empty());
    // Only loopback candidates were offered.
    for (const auto& candidate : pair.toReceiver.CandidatesSent())
        EXPECT_NE(candidate.find(" 127.0.0.1 "), std::string::npos) << candidate;
}

TEST(PeerSessionTest, LoopbackOnlySessionsOpenNoSocketOffLoopback) {
    // Nothing of a loopback-only pair may reach another address: no host
    // candidate there, and no router discovery on the other interfaces.
    SessionPair pair;
    ASSERT_TRUE(pair.Open());
    EXPECT_EQ(testing::SocketsOffLoopback(), std::vector<std::string>{});
}

TEST(PeerSessionTest, FileSenderAndReceiverOverRealSessions) {
    cdrc::testsupport::TempDir dir;
    const fs::path source = dir.fsPath() / "big.bin";
    const auto content = testing::PatternBytes(16ull << 20);
    testing::WriteBytes(source, content);
    SessionPair pair;
    Config config = LoopbackConfig();
    FileSender sender(config, pair.sender.get(), source.string(), {});
    FileReceiver receiver(config, pair.receiver.get(), (dir.fsPath() / "inbox").string(), {});
    pair.senderSide.onText = [&](const std::string& text) { sender.HandleMessage(text); };
    pair.receiverSide.onText = [&](const std::string& text) { receiver.HandleMessage(text); };
    pair.receiverSide.onBinary = [&](const std::byte* data, std::size_t size) { receiver.HandleBinary(data, size); };
    ASSERT_TRUE(pair.Open());
    auto received = std::async(std::launch::async, [&] {
        std::string path, error;
        return receiver.Await(60, 60, &path, &error) ? path : "failed: " + error;
    });
    sender.AnnounceFile();
    std::string error;
    EXPECT_TRUE(sender.Await(60, &error)) << error;
    const std::string path = received.get();
    ASSERT_EQ(path, (dir.fsPath() / "inbox" / "big.bin").string());
    EXPECT_TRUE(testing::ReadBytes(path) == content);
    pair.sender->Close();
    pair.receiver->Close();
}

// A wait for the end of the connection returns once it has ended: aborted
// (as the transfer does on the other side's disconnection or on a failure of
// the connection) or closed, and runs out while the connection stays open.
TEST(PeerSessionTest, WaitEndedReturnsOnceTheConnectionEnds) {
    struct Case {
        const char* name;
        std::function<void(PeerSession&)> end;
        std::size_t reasons;  // how often the session's handler heard of the end
    };
    const Case cases[] = {
        {"aborted", [](PeerSession& s) { s.Abort("stop"); }, 1},
        {"closed", [](PeerSession& s) { s.Close(); }, 0},  // Close is silent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair pair;
        ASSERT_TRUE(pair.Open());
        EXPECT_FALSE(pair.receiver->WaitEnded(1));
        auto ending = std::async(std::launch::async, [&] { c.end(*pair.receiver); });
        EXPECT_TRUE(pair.receiver->WaitEnded(120));
        ending.get();
        EXPECT_EQ(pair.receiverSide.Reasons().size(), c.reasons);
    }
}

TEST(PeerSessionTest, StalledPeerIsDetectedAndTeardownDoesNotHang) {
    SessionPair pair(LoopbackConfig(), {true, 1});
    ASSERT_TRUE(pair.Open());
    const auto payload = MessageStream::Payload(0);
    // The receiving side goes away without a word: its pipeline stops while
    // its own send buffer is full, so it closes nothing politely.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(pair.receiver->SendBinary(payload.data(), payload.size()));
    pair.toSender.Stop();
    pair.toReceiver.Stop();
    pair.receiver->Close();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(pair.sender->SendBinary(payload.data(), payload.size()));

    // The connection reports nothing; the session's own time-out does.
    EXPECT_FALSE(pair.sender->WaitBufferedBelow(0, 60));
    EXPECT_FALSE(pair.sender->IsOpen());
    EXPECT_EQ(pair.senderSide.Reasons(), std::vector<std::string>{"P2P 连接已断开"});

    // Stopping a pipeline whose send buffer the vanished peer left full
    // would wait for ever without the session's flushing teardown; a
    // loaded machine may still take seconds.
    const auto started = std::chrono::steady_clock::now();
    pair.sender->Close();
    pair.sender->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(pair.senderSide.Reasons().size(), 1u);  // Close is silent
}

TEST(PeerSessionTest, SessionClosedInItsOwnHandlerIsStoppedAndIdleOnceDestroyed) {
    SessionPair pair;
    // The sender closes its own session from its text handler, that is on a
    // thread of its own pipeline, and lingers in the handler afterwards.
    std::atomic<bool> closedInHandler{false};
    pair.senderSide.onText = [&](const std::string&) {
        pair.sender->Close();
        closedInHandler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    ASSERT_TRUE(pair.Open());
    ASSERT_TRUE(pair.receiver->SendText("bye"));
    ASSERT_TRUE(testing::Eventually([&] { return closedInHandler.load(); }));
    pair.toReceiver.Stop();
    pair.toSender.Stop();
    // Destroying waits for the handler still running and for the stop of the
    // pipeline: no stop of either connection is still under way afterwards.
    pair.sender.reset();
    pair.receiver.reset();
    EXPECT_EQ(PeerSession::PipelineStopsUnderWay(), 0);
}

// Where the first session of a pair is closed before both are destroyed.
enum class ClosedOn { kCallingThread, kItsOwnHandler };

class PeerSessionReleaseTest : public ::testing::TestWithParam<ClosedOn> {};

TEST_P(PeerSessionReleaseTest, DestroyedSessionsLeaveNoIceSocketBehind) {
    const std::vector<std::string> before = testing::UdpSocketsOnLoopback();
    {
        SessionPair pair;
        std::atomic<bool> closedInHandler{false};
        if (GetParam() == ClosedOn::kItsOwnHandler) {
            pair.senderSide.onText = [&](const std::string&) {
                pair.sender->Close();
                closedInHandler = true;
            };
        }
        ASSERT_TRUE(pair.Open());
        // The ICE agents gathered on loopback: their sockets are open now.
        EXPECT_GT(testing::UdpSocketsOnLoopback().size(), before.size());
        if (GetParam() == ClosedOn::kItsOwnHandler) {
            ASSERT_TRUE(pair.receiver->SendText("bye"));
            ASSERT_TRUE(testing::Eventually([&] { return closedInHandler.load(); }));
        }
        pair.toReceiver.Stop();
        pair.toSender.Stop();
        pair.sender->Close();
        pair.receiver->Close();
        pair.sender.reset();
        pair.receiver.reset();
    }
    // The ICE agent's own thread may still be on its way out. Sockets open
    // before the pair (of an earlier test in this process) may go meanwhile.
    const auto leftBehind = [&] {
        std::vector<std::string> left;
        for (const auto& socket : testing::UdpSocketsOnLoopback())
            if (std::find(before.begin(), before.end(), socket) == before.end()) left.push_back(socket);
        return left;
    };
    EXPECT_TRUE(testing::Eventually([&] { return leftBehind().empty(); }));
    EXPECT_EQ(leftBehind(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BothClosePaths, PeerSessionReleaseTest,
                         ::testing::Values(ClosedOn::kCallingThread, ClosedOn::kItsOwnHandler),
                         [](const ::testing::TestParamInfo<ClosedOn>& info) {
                             return info.param == ClosedOn::kCallingThread ? "ClosedOnCallingThread"
                                                                           : "ClosedInItsOwnHandler";
                         });

TEST(PeerSessionTest, RejectedDescriptionAndBadCandidates) {
    {
        SCOPED_TRACE("rejected remote description");
        Observed side;
        SignalingPipe nowhere;
        PeerSession session(LoopbackConfig(), Role::kReceiver, &nowhere, side.Handlers(), {true, 0});
        session.OnRemoteCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0");  // queued
        session.OnRemoteDescription("offer", "this is not a session description");
        const auto reasons = side.Reasons();
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0].rfind("处理对方的连接描述失败: ", 0), 0u) << reasons[0];
        EXPECT_FALSE(session.WaitOpen(1));
        session.StartOffer();
        session.Close();
        session.Close();
        EXPECT_EQ(side.Reasons().size(), 1u);
    }
    {
        SCOPED_TRACE("invalid candidates are logged and skipped");
        SessionPair pair;
        pair.filter = nullptr;
        // Ahead of every real candidate: one malformed, one off loopback.
        pair.receiver->OnRemoteCandidate("garbage", "0");
        pair.receiver->OnRemoteCandidate("candidate:1 1 UDP 2130706431 192.0.2.1 9 typ host", "0");
        ASSERT_TRUE(pair.Open());
        EXPECT_TRUE(pair.receiverSide.Logged("忽略无效 ICE 候选: "));
        EXPECT_TRUE(pair.receiverSide.Reasons().empty());
    }
}

}  // namespace
}  // namespace cdrc::transfer
