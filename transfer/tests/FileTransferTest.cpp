// Two FileTransfer objects in one process, through the fake signalling
// service and real peer connections on loopback: whole files, both orders of
// arrival, refused codes, cancels at every stage, signalling failures and a
// signalling socket closed while the file flows.

#include "TransferTestHelpers.h"
#include "cdrc/transfer/FileTransfer.h"

#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

namespace cdrc::transfer {
namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::FakeSignalingServer;
using cdrc::testsupport::RelayedFrame;
using cdrc::testsupport::SocketAdmission;
using namespace std::chrono_literals;

// Every test starts from these settings and changes its own copy where it needs other limits. The
// 60-second limits are ceilings for slow machines: a passing run ends sooner, and a test that
// means to run into a time-out sets a shorter one.
Config LoopbackConfig(const FakeSignalingServer& server) {
    Config config;
    config.serverUrl = server.BaseUrl().toStdString();
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // nothing listens there
    config.peerTimeoutSec = 60;
    config.stallTimeoutSec = 60;
    return config;
}

// What one side's hooks saw.
struct Seen {
    std::mutex mutex;
    std::vector<int> stages;
    std::vector<std::string> codes;
    std::uint64_t progressCalls = 0;

    // Returns a copy made under the lock, so the caller can compare it while hooks may still be
    // appending.
    std::vector<int> Stages() {
        std::lock_guard lock(mutex);
        return stages;
    }
};

// Builds callbacks that record into seen and then pass the event on to the optional extra hook.
// They keep a reference to seen, which must therefore outlive the transfer, while the extra hooks
// are captured by value, so a temporary lambda may be passed.
Callbacks Hooks(Seen& seen, std::function<void(Stage)> onStage = {},
                std::function<void(std::uint64_t, std::uint64_t)> onProgress = {}) {
    Callbacks callbacks;
    callbacks.onStage = [&seen, onStage](Stage stage) {
        {
            std::lock_guard lock(seen.mutex);
            seen.stages.push_back(static_cast<int>(stage));
        }
        // Called after the inner block has released the lock. The round-trip test's stage hook
        // locks the same mutex to read the code, and since std::mutex is not recursive, calling it
        // under the lock would deadlock.
        if (onStage) onStage(stage);
    };
    callbacks.onPickupCode = [&seen](const std::string& code) {
        std::lock_guard lock(seen.mutex);
        seen.codes.push_back(code);
    };
    // Only the variable's presence counts, so even an empty value turns the log on. Without it
    // onLog stays an empty function.
    if (std::getenv("TRANSFER_TEST_LOG")) {
        callbacks.onLog = [](const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); };
    }
    callbacks.onProgress = [&seen, onProgress](std::uint64_t done, std::uint64_t total) {
        {
            std::lock_guard lock(seen.mutex);
            ++seen.progressCalls;
        }
        if (onProgress) onProgress(done, total);
    };
    return callbacks;
}

// A file to send and a folder to receive into.
class Files {
public:
    explicit Files(std::uint64_t size, const std::string& name = "payload.bin") {
        source_ = dir_.fsPath() / "outbox" / name;
        fs::create_directories(source_.parent_path());
        // The second argument depends on the size, so files of different sizes do not share it: 7
        // bytes gives 10, and 300000 gives 300003.
        content_ = testing::PatternBytes(size, size + 3);
        testing::WriteBytes(source_, content_);
    }
    std::string Source() const { return source_.string(); }
    // Only names the folder. The constructor makes the outbox but not the inbox, so a test can
    // tell whether a receiver ever created it.
    std::string Inbox() const { return (dir_.fsPath() / "inbox").string(); }
    const std::vector<std::byte>& Content() const { return content_; }
    // Entries of the inbox (none when it was never made).
    std::vector<std::string> InboxEntries() const {
        return fs::exists(Inbox()) ? testing::FolderEntries(Inbox()) : std::vector<std::string>{};
    }

private:
    cdrc::testsupport::TempDir dir_;
    fs::path source_;
    std::vector<std::byte> content_;
};

// One name ending in ".part" is enough to fail, so "payload.bin.part" gives false. An empty list
// gives true, which is why callers check separately whether the inbox may hold anything.
bool NoPartFile(const std::vector<std::string>& entries) {
    for (const auto& name : entries)
        if (name.ends_with(".part")) return false;
    return true;
}

struct RoundTripCase {
    const char* name;
    std::uint64_t size;
    bool receiverFirst;  // the receiver is in the room before the sender's socket opens
};

class FileTransferRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Runs one whole transfer with the order of arrival forced by the sender's hooks. With
// receiverFirst the receiver starts in onPickupCode, and the hook holds the sender back until the
// receiver's socket is open. Otherwise it starts at kWaitingForPeer and itself waits for the
// sender's socket. Both orders must give the same stages, results and single offer.
TEST_P(FileTransferRoundTripTest, FileArrivesIdentical) {
    FakeSignalingServer server;
    const Config config = LoopbackConfig(server);
    Files files(GetParam().size);
    FileTransfer sending(config, PeerReach::kLoopbackOnly);
    FileTransfer receiving(config, PeerReach::kLoopbackOnly);
    Seen sent;
    Seen received;
    // Declared after the objects its task borrows. The destructor of a future from std::async
    // waits for the task, so an ASSERT that leaves the test early still keeps receiving, files and
    // received alive until the receiver has ended.
    std::future<TransferResult> receiverDone;
    const auto startReceiver = [&](const std::string& code) {
        receiverDone = std::async(std::launch::async,
                                  [&, code] { return receiving.ReceiveFile(code, files.Inbox(), Hooks(received)); });
    };
    Callbacks senderHooks = Hooks(sent, [&](Stage stage) {
        if (stage == Stage::kWaitingForPeer && !GetParam().receiverFirst) {
            std::string code;
            {
                std::lock_guard lock(sent.mutex);
                // Relies on the code having been announced before this stage is reported; at(0)
                // throws if it was not.
                code = sent.codes.at(0);
            }
            // Joins once the sender's socket is in the room.
            receiverDone = std::async(std::launch::async, [&, code] {
                // The wait belongs in the new task and not in the stage hook: the hook runs inside
                // SendFile, and the socket being waited for is the sender's own.
                EXPECT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 1; }));
                return receiving.ReceiveFile(code, files.Inbox(), Hooks(received));
            });
        }
    });
    // Replaces the recorder that Hooks installed, so it has to store the code itself for the
    // checks on sent.codes below.
    senderHooks.onPickupCode = [&](const std::string& code) {
        {
            std::lock_guard lock(sent.mutex);
            sent.codes.push_back(code);
        }
        if (GetParam().receiverFirst) {
            startReceiver(code);
            // Blocks SendFile inside its own callback. The one open socket can only be the
            // receiver's as long as the code is announced before the sender opens its own. The
            // ASSERT leaves just this lambda, not the test.
            ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 1; }));
        }
    };

    const TransferResult out = sending.SendFile(files.Source(), senderHooks);
    ASSERT_TRUE(receiverDone.valid());
    const TransferResult in = receiverDone.get();

    // Prints both errors, because the side that fails first often explains the other's failure.
    ASSERT_TRUE(out.ok) << out.error << " / " << in.error;
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(out.bytes, GetParam().size);
    EXPECT_EQ(out.path, files.Source());
    EXPECT_EQ(out.code, sent.codes.at(0));
    EXPECT_EQ(in.code, out.code);
    EXPECT_EQ(in.bytes, GetParam().size);
    EXPECT_EQ(in.path, (fs::path(files.Inbox()) / "payload.bin").string());
    EXPECT_TRUE(testing::ReadBytes(in.path) == files.Content());
    // The exact list also proves that no partial file is left beside the finished one.
    EXPECT_EQ(files.InboxEntries(), std::vector<std::string>{"payload.bin"});
    // The lists fix both the order and the number of reports. Stage 2 belongs to the receiver
    // alone, 0 and 1 to the sender alone, and both end with 3 and 4, so a stage reported twice
    // fails here. Renumbering the enum means changing these lists.
    EXPECT_EQ(sent.Stages(), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(received.Stages(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(sent.codes.size(), 1u);
    EXPECT_TRUE(received.codes.empty());

    // Only the first offer counts, whichever way the sender learnt of the receiver.
    int offers = 0;
    for (const RelayedFrame& frame : server.Frames()) offers += frame.frame.value("type").toString() == "offer" ? 1 : 0;
    EXPECT_EQ(offers, 1);

    // Each side tells the service that it is done before it leaves.
    const QString code = QString::fromStdString(out.code);
    EXPECT_TRUE(server.AwaitDisconnection(code, "sender", "传输完成"));
    EXPECT_TRUE(server.AwaitDisconnection(code, "receiver", "接收完成"));
}

// The sizes cover the edges as well as the bulk: 0 bytes, where no content has to cross, 1 byte,
// and two files of many chunks. Each order of arrival gets one tiny and one large file.
INSTANTIATE_TEST_SUITE_P(Table, FileTransferRoundTripTest,
                         ::testing::Values(RoundTripCase{"Empty", 0, false}, RoundTripCase{"OneByte", 1, true},
                                           RoundTripCase{"SixtyFourMiB", 64ull << 20, false},
                                           RoundTripCase{"SixteenMiBReceiverFirst", 16ull << 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses the same two objects for two transfers in a row, 300000 bytes and then 7, to show that a
// finished transfer leaves nothing behind that spoils the next. Each round has its own Files, so
// the second payload.bin does not meet the first one in the inbox.
TEST(FileTransferTest, OneObjectServesConsecutiveSends) {
    FakeSignalingServer server;
    const Config config = LoopbackConfig(server);
    FileTransfer sending(config, PeerReach::kLoopbackOnly);
    FileTransfer receiving(config, PeerReach::kLoopbackOnly);
    for (const std::uint64_t size : {300000ull, 7ull}) {
        Files files(size);
        std::future<TransferResult> receiverDone;
        Callbacks hooks;
        hooks.onPickupCode = [&](const std::string& code) {
            receiverDone =
                std::async(std::launch::async, [&, code] { return receiving.ReceiveFile(code, files.Inbox(), {}); });
        };
        const TransferResult out = sending.SendFile(files.Source(), hooks);
        const TransferResult in = receiverDone.get();
        ASSERT_TRUE(out.ok) << out.error;
        ASSERT_TRUE(in.ok) << in.error;
        EXPECT_TRUE(testing::ReadBytes(in.path) == files.Content());
    }
}

// Both refusals must come back as results with their own text and the code that was asked for,
// before any stage is reported. The same Seen serves both calls, so one check at the end covers
// them.
TEST(FileTransferTest, ReceiveRefusesUnknownAndTakenCodes) {
    FakeSignalingServer server;
    FileTransfer receiving(LoopbackConfig(server), PeerReach::kLoopbackOnly);
    Files files(1);
    Seen seen;
    TransferResult unknown = receiving.ReceiveFile("000000", files.Inbox(), Hooks(seen));
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "取件码不存在或已过期");
    EXPECT_EQ(unknown.code, "000000");

    server.AddRoom("424242");
    auto first = std::make_unique<FileTransfer>(LoopbackConfig(server), PeerReach::kLoopbackOnly);
    auto firstDone = std::async(std::launch::async, [&] { return first->ReceiveFile("424242", files.Inbox(), {}); });
    // Without this wait the two receivers would race for the room, and the one meant to be refused
    // might get in first.
    ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 1; }));
    const TransferResult taken = receiving.ReceiveFile("424242", files.Inbox(), Hooks(seen));
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.error, "该取件码已有人在取件");
    EXPECT_EQ(taken.code, "424242");
    EXPECT_TRUE(seen.Stages().empty()) << "a refused code opens no session";
    // The one socket left is the first receiver's: the refused call opened none and did not
    // disturb the one in place.
    EXPECT_EQ(server.OpenSocketCount(), 1);

    // No sender ever joins this room, so without the cancel the first receiver would wait out its
    // 60-second peer limit before get() returned.
    first->Cancel();
    EXPECT_EQ(firstDone.get().error, "传输已取消");
}

// A cancel made while nothing is running is remembered, and it outlasts the first call it stops:
// the ReceiveFile after the SendFile is refused too. The paths do not exist, yet the error is the
// cancel's, so the cancel is noticed before any complaint about a path.
TEST(FileTransferTest, CancelBeforeTheCallCreatesNothing) {
    FakeSignalingServer server;
    FileTransfer transfer(LoopbackConfig(server), PeerReach::kLoopbackOnly);
    transfer.Cancel();
    Seen seen;
    const TransferResult sent = transfer.SendFile("/nonexistent", Hooks(seen));
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, "传输已取消");
    EXPECT_TRUE(sent.code.empty());
    const TransferResult received = transfer.ReceiveFile("123456", "/nonexistent", Hooks(seen));
    EXPECT_EQ(received.error, "传输已取消");
    EXPECT_EQ(received.code, "123456");
    EXPECT_TRUE(seen.Stages().empty());
    EXPECT_TRUE(seen.codes.empty());
    // Not one request reached the service, so no room was created for a transfer that was already
    // cancelled.
    EXPECT_TRUE(server.RequestTargets().isEmpty());
}

// Where a cancel strikes.
enum class CancelPoint {
    kSenderRequestingCode,  // while the room is being created: before the session exists
    kSenderWaitingForPeer,  // no receiver ever comes
    kSenderTransferring,    // after the first acknowledged chunk
    kReceiverConnecting,    // the sender never opens its socket
    kReceiverTransferring,  // after the first written chunk
};

struct CancelCase {
    const char* name;
    CancelPoint point;
};

class FileTransferCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Strikes one cancel at the chosen point and checks how each side ends. The hooks are shared by
// all the cases and compare point themselves, so a new CancelPoint needs its trigger there and its
// place in the two flags below.
TEST_P(FileTransferCancelTest, EndsBothSidesOnceAndLeavesNoPartFile) {
    const CancelPoint point = GetParam().point;
    FakeSignalingServer server;
    Config config = LoopbackConfig(server);
    config.peerTimeoutSec = 120;  // far beyond the test's bound: only the cancel ends it
    config.stallTimeoutSec = 120;
    // The cancel is sent at the first progress above zero and runs on another thread, so plenty of
    // the file must remain. A small one could finish before Cancel takes effect.
    Files files(32ull << 20);
    FileTransfer sending(config, PeerReach::kLoopbackOnly);
    FileTransfer receiving(config, PeerReach::kLoopbackOnly);
    std::atomic<bool> cancelled{false};
    std::future<void> canceller;
    // Cancels from a thread of its own, as an interface would.
    const auto cancelOnce = [&](FileTransfer& target) {
        // Progress hooks fire again and again, but only the first call gets past the exchange. A
        // second assignment to canceller would make the hook wait for the earlier cancel to
        // finish, because the old std::async future is released there.
        if (cancelled.exchange(true)) return;
        canceller = std::async(std::launch::async, [&target] { target.Cancel(); });
    };
    // Two flags steer the checks. For kSenderWaitingForPeer, senderCancels is true and
    // receiverJoins false, so in stays untouched and unchecked. For kReceiverConnecting both are
    // false and SendFile is never called.
    const bool senderCancels = point == CancelPoint::kSenderRequestingCode ||
                               point == CancelPoint::kSenderWaitingForPeer || point == CancelPoint::kSenderTransferring;
    const bool receiverJoins = point == CancelPoint::kSenderTransferring || point == CancelPoint::kReceiverTransferring;

    std::future<TransferResult> receiverDone;
    Seen sent;
    Seen received;
    Callbacks senderHooks = Hooks(
        sent,
        [&](Stage stage) {
            if (point == CancelPoint::kSenderRequestingCode && stage == Stage::kRequestingCode) {
                // Called directly on the thread that runs the hook, unlike the other points, so
                // the cancel is certain to be in place before SendFile goes on.
                sending.Cancel();  // lands before the session is registered
            }
            if (point == CancelPoint::kSenderWaitingForPeer && stage == Stage::kWaitingForPeer) cancelOnce(sending);
        },
        [&](std::uint64_t done, std::uint64_t) {
            if (point == CancelPoint::kSenderTransferring && done > 0) cancelOnce(sending);
        });
    senderHooks.onPickupCode = [&](const std::string& code) {
        if (receiverJoins) {
            receiverDone = std::async(std::launch::async, [&, code] {
                return receiving.ReceiveFile(code, files.Inbox(),
                                             Hooks(received, {}, [&](std::uint64_t done, std::uint64_t) {
                                                 if (point == CancelPoint::kReceiverTransferring && done > 0)
                                                     cancelOnce(receiving);
                                             }));
            });
        }
    };

    const auto start = std::chrono::steady_clock::now();
    TransferResult out;
    TransferResult in;
    if (point == CancelPoint::kReceiverConnecting) {
        // The room is made by hand because no sender takes part. The receiver finds a valid code
        // and gets as far as connecting to a peer that never comes.
        server.AddRoom("777777");
        in = receiving.ReceiveFile("777777", files.Inbox(), Hooks(received, [&](Stage stage) {
                                       if (stage == Stage::kConnecting) cancelOnce(receiving);
                                   }));
    } else {
        out = sending.SendFile(files.Source(), senderHooks);
        if (receiverDone.valid()) in = receiverDone.get();
    }
    if (canceller.valid()) canceller.get();
    // The limits above are 120 seconds, so a cancel that was ignored would show up as a run longer
    // than 90.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90s) << "ended by the cancel, not by a time-out";

    if (senderCancels) {
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, "传输已取消");
        // Holds for the cancel during the code request as well: the room is still created, and the
        // result reports its code although the transfer ends cancelled.
        EXPECT_FALSE(out.code.empty());
    }
    if (point == CancelPoint::kReceiverConnecting || point == CancelPoint::kReceiverTransferring) {
        EXPECT_FALSE(in.ok);
        EXPECT_EQ(in.error, "传输已取消");
    }
    if (receiverJoins) {
        // The other side ends too, with a failure of its own.
        EXPECT_FALSE(senderCancels ? in.ok : out.ok);
        EXPECT_FALSE((senderCancels ? in.error : out.error).empty());
        EXPECT_TRUE((senderCancels ? in.path : out.path).empty() || !senderCancels);
    }
    EXPECT_TRUE(NoPartFile(files.InboxEntries()));
    // Where no file data flowed, the inbox must be empty or absent. Once a transfer was under way,
    // only the rule against part files applies.
    EXPECT_TRUE(files.InboxEntries().empty() || point == CancelPoint::kReceiverTransferring ||
                point == CancelPoint::kSenderTransferring);
    const std::vector<int> senderStages = sent.Stages();
    // 4 is the stage that ends a successful transfer in the round-trip test. No sender may report
    // it here, whichever side cancelled.
    EXPECT_EQ(std::count(senderStages.begin(), senderStages.end(), 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FileTransferCancelTest,
                         ::testing::Values(CancelCase{"SenderRequestingCode", CancelPoint::kSenderRequestingCode},
                                           CancelCase{"SenderWaitingForPeer", CancelPoint::kSenderWaitingForPeer},
                                           CancelCase{"SenderTransferring", CancelPoint::kSenderTransferring},
                                           CancelCase{"ReceiverConnecting", CancelPoint::kReceiverConnecting},
                                           CancelCase{"ReceiverTransferring", CancelPoint::kReceiverTransferring}),
                         [](const auto& info) { return std::string(info.param.name); });

// What both sides logged and when (seconds since it began), for a failure's
// report.
class Timeline {
public:
    // The returned hook keeps this and the side pointer, not copies, so the Timeline must outlive
    // both transfers and side should be a string literal.
    std::function<void(const std::string&)> Of(const char* side) {
        return [this, side](const std::string& line) { Add(side, line); };
    }
    void Add(const char* side, const std::string& line) {
        char at[32];
        // Gives the seconds in a fixed width, so 1.5 becomes "   1.500 " and the lines align. The
        // time is taken before the lock, so two lines written at nearly the same moment may stand
        // in swapped order.
        std::snprintf(at, sizeof at, "%8.3f ",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        std::lock_guard lock(mutex_);
        text_ += at + std::string(side) + ": " + line + "\n";
    }
    std::string Text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::string text_;
};

// Once the peers are connected the file no longer needs the signalling service. The test forces
// the loss of both sockets in mid-file by holding the receiver at its first chunk until the
// service has closed them, so the outcome does not depend on how fast the machine copies 24 MiB.
TEST(FileTransferTest, SignallingClosedIdleMidTransferDoesNotAbortIt) {
    FakeSignalingServer server;
    server.SetIdleClose(200ms);
    const Config config = LoopbackConfig(server);
    Files files(24ull << 20);
    FileTransfer sending(config, PeerReach::kLoopbackOnly);
    FileTransfer receiving(config, PeerReach::kLoopbackOnly);
    Timeline timeline;
    std::future<TransferResult> receiverDone;
    std::atomic<bool> waited{false};
    Callbacks senderHooks;
    senderHooks.onLog = timeline.Of("sender");
    senderHooks.onPickupCode = [&](const std::string& code) {
        Callbacks receiverHooks;
        receiverHooks.onLog = timeline.Of("receiver");
        receiverHooks.onProgress = [&](std::uint64_t done, std::uint64_t) {
            // Hold the first chunk until the service has dropped both idle sockets.
            if (done > 0 && !waited.exchange(true)) {
                timeline.Add("test", "first chunk held");
                const bool dropped = FakeSignalingServer::WaitFor([&] { return server.IdleClosedSocketCount() == 2; });
                timeline.Add("test", dropped ? "both sockets dropped for idleness: chunk let go"
                                             : "the service dropped not both sockets: chunk let go");
            }
        };
        // The code and the receiver's hooks are copied into the task, because both belong to a
        // callback that returns while the task is still running.
        receiverDone = std::async(std::launch::async, [&, code, receiverHooks] {
            return receiving.ReceiveFile(code, files.Inbox(), receiverHooks);
        });
    };
    const TransferResult out = sending.SendFile(files.Source(), senderHooks);
    timeline.Add("test", "sender ended: " + (out.ok ? std::string("ok") : out.error));
    const TransferResult in = receiverDone.get();
    timeline.Add("test", "receiver ended: " + (in.ok ? std::string("ok") : in.error));
    // Guards the meaning of the test: had a socket stayed open, a successful transfer would prove
    // nothing about losing it.
    EXPECT_EQ(server.IdleClosedSocketCount(), 2);
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_TRUE(in.ok) << in.error;
    if (in.ok) {
        EXPECT_TRUE(testing::ReadBytes(in.path) == files.Content());
    }
    if (HasFailure()) {
        std::string relayed;
        for (const RelayedFrame& frame : server.Frames()) {
            relayed += " " + frame.role.toStdString() + ":" +
                       frame.frame.value(QStringLiteral("type")).toString().toStdString();
        }
        ADD_FAILURE() << "frames the service was sent:" << relayed << "\nwhat happened when:\n" << timeline.Text();
    }
}

// Four failures, each of which must surface with its own text. The blocks share one server, so a
// block that changes its behaviour must put it back before the next one, or the earlier fault
// would hide the one under test.
TEST(FileTransferTest, SignallingFailuresEndTheCallWithTheirText) {
    FakeSignalingServer server;
    Config config = LoopbackConfig(server);
    config.peerTimeoutSec = 3;  // only where the wait for the peer is what is tested
    Files files(1000);

    {  // The service hangs up before the socket opens.
        server.SetSocketAdmission(SocketAdmission::kCloseBeforeOpen);
        FileTransfer sending(config, PeerReach::kLoopbackOnly);
        const TransferResult out = sending.SendFile(files.Source(), {});
        EXPECT_EQ(out.error, "信令连接被服务端关闭");
        // The room is created before the socket is opened, so the result still carries a code
        // although the connection failed.
        EXPECT_FALSE(out.code.empty());
        EXPECT_TRUE(out.path.empty());
    }
    {  // The service never answers the handshake.
        server.SetSocketAdmission(SocketAdmission::kNeverAnswer);
        Config impatient = config;
        // Shortens only the signalling limit, to 2 seconds, below the 3-second peer limit. The
        // expected text names the signalling service, which tells the two time-outs apart.
        impatient.signalingTimeoutSec = 2;
        FileTransfer sending(impatient, PeerReach::kLoopbackOnly);
        EXPECT_EQ(sending.SendFile(files.Source(), {}).error, "连接信令服务超时");
        server.SetSocketAdmission(SocketAdmission::kAccept);
    }
    {  // The service refuses the peer after the socket opened: its text wins over the wait's.
        server.SetErrorOnJoin(QStringLiteral("房间已过期"));
        FileTransfer sending(config, PeerReach::kLoopbackOnly);
        EXPECT_EQ(sending.SendFile(files.Source(), {}).error, "房间已过期");
        server.SetErrorOnJoin(std::nullopt);
    }
    {  // The answer is lost: neither side's channel opens within the peer time.
        // Returning false drops the frame. The offer and all other frames still pass, so both
        // sides join and begin to connect, but the sender never learns the answer.
        server.SetFrameFilter(
            [](const RelayedFrame& frame) { return frame.frame.value("type").toString() != "answer"; });
        // The receiver waits far longer than the sender, so that the sender's
        // wait is the one that ends first however slow the machine.
        Config patient = config;
        // The sender gives up after 3 seconds and the receiver only after 120, which keeps the
        // order of the two endings fixed.
        patient.peerTimeoutSec = 120;
        FileTransfer sending(config, PeerReach::kLoopbackOnly);
        FileTransfer receiving(patient, PeerReach::kLoopbackOnly);
        std::future<TransferResult> receiverDone;
        Callbacks hooks;
        hooks.onPickupCode = [&](const std::string& code) {
            receiverDone =
                std::async(std::launch::async, [&, code] { return receiving.ReceiveFile(code, files.Inbox(), {}); });
        };
        const TransferResult out = sending.SendFile(files.Source(), hooks);
        const TransferResult in = receiverDone.get();
        EXPECT_EQ(out.error, "等待对方取件超时");
        // The receiver hears that the sender left, or gives up on its own.
        EXPECT_TRUE(in.error == "与发送方建立连接超时" || in.error == "对方已离开") << in.error;
        // The channel never opened, so no file data could arrive and the inbox has to be empty or
        // absent.
        EXPECT_TRUE(files.InboxEntries().empty());
    }
}

}  // namespace
}  // namespace cdrc::transfer
