// FileTransfer::Session on its own: what an abort (the other side hanging up)
// does to a transfer whose file exchange has, or has not yet, succeeded. The
// sender and the receiver talk over the in-memory transport; the signalling
// client is a real one, in a room of the fake service.

#include "FileTransferSession.h"
#include "TransferTestHelpers.h"

#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/InMemoryPeer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace cdrc::transfer {
namespace {

using cdrc::testsupport::FakeSignalingServer;
using cdrc::testsupport::InMemoryPeerPair;

struct SessionCase {
    const char* name;
    bool receiving;     // the session is the receiver's (else the sender's)
    bool exchangeDone;  // the file exchange has succeeded when the other side hangs up
};

class FileTransferSessionTest : public ::testing::TestWithParam<SessionCase> {};

// The other side's hanging up aborts a transfer still under way, and its
// signalling goes with it; a transfer whose exchange has succeeded keeps its
// signalling for its own disconnection notice, sent before it closes.
TEST_P(FileTransferSessionTest, HangingUpEndsTheSignallingOnlyOfAnUnfinishedExchange) {
    const SessionCase& param = GetParam();
    const QString code = QStringLiteral("515151");
    FakeSignalingServer server;
    server.AddRoom(code);
    Config config;
    config.peerTimeoutSec = 60;
    config.stallTimeoutSec = 60;
    cdrc::testsupport::TempDir dir;
    const std::string source = (dir.fsPath() / "payload.bin").string();
    testing::WriteBytes(source, testing::PatternBytes(300000, 5));

    InMemoryPeerPair pair;
    auto sender = std::make_shared<FileSender>(config, &pair.first(), source, Callbacks{});
    auto receiver =
        std::make_shared<FileReceiver>(config, &pair.second(), (dir.fsPath() / "inbox").string(), Callbacks{});
    pair.first().SetHandlers([&](const std::string& text) { sender->HandleMessage(text); }, nullptr);
    pair.second().SetHandlers([&](const std::string& text) { receiver->HandleMessage(text); },
                              [&](const std::byte* data, std::size_t size) { receiver->HandleBinary(data, size); });

    auto signaling = std::make_shared<SignalingClient>(
        server.BaseUrl().toStdString(), code.toStdString(),
        param.receiving ? SignalingClient::kReceiver : SignalingClient::kSender, false, SignalingClient::Handlers{});
    std::string error;
    ASSERT_TRUE(signaling->Open(60, &error)) << error;
    auto session = std::make_shared<FileTransfer::Session>();
    session->Attach(signaling, nullptr, param.receiving ? nullptr : sender, param.receiving ? receiver : nullptr);

    if (param.exchangeDone) {
        auto received = std::async(std::launch::async, [&] {
            std::string path;
            std::string text;
            return receiver->Await(60, 60, &path, &text);
        });
        sender->AnnounceFile();
        ASSERT_TRUE(sender->Await(60, &error)) << error;
        ASSERT_TRUE(received.get());
    }

    session->Abort("对方已离开");
    const QString notice = param.receiving ? QStringLiteral("接收完成") : QStringLiteral("传输完成");
    signaling->SendDisconnection(notice.toStdString());
    session->Close();
    pair.Shutdown();

    EXPECT_EQ(server.AwaitDisconnection(code, param.receiving ? "receiver" : "sender", notice), param.exchangeDone);
    EXPECT_EQ(session->AbortReason(), "对方已离开");
}

INSTANTIATE_TEST_SUITE_P(Table, FileTransferSessionTest,
                         ::testing::Values(SessionCase{"ReceiverDone", true, true},
                                           SessionCase{"ReceiverUnderWay", true, false},
                                           SessionCase{"SenderDone", false, true},
                                           SessionCase{"SenderUnderWay", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cdrc::transfer
