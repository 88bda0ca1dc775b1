// FileTransfer against a browser's own WebRTC stack: headless Chromium runs a
// small page that speaks the data-channel file protocol through the fake
// signalling service on loopback; both directions are checked by SHA-256.

#include "TransferTestHelpers.h"
#include "cdrc/transfer/FileTransfer.h"

#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/HeadlessBrowser.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <future>

namespace cdrc::transfer {
namespace {

using cdrc::testsupport::FakeSignalingServer;
using Browser = cdrc::testsupport::HeadlessBrowser;
using namespace std::chrono_literals;

constexpr std::uint64_t kFileBytes = 32ull << 20;

class BrowserPeerTest : public ::testing::Test {
protected:
    BrowserPeerTest() {
        QFile page(QStringLiteral(CDRC_TEST_DIR "/data/browser-peer.html"));
        EXPECT_TRUE(page.open(QIODevice::ReadOnly));
        server_.ServeFile(QStringLiteral("/peer.html"), page.readAll(), "text/html; charset=utf-8");
        config_.serverUrl = server_.BaseUrl().toStdString();
        config_.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // nothing listens there
        config_.peerTimeoutSec = 120;
        config_.signalingTimeoutSec = 30;
        config_.stallTimeoutSec = 120;
    }

    QString PageUrl(const QUrlQuery& query) const {
        return server_.BaseUrl() + QStringLiteral("/peer.html?") + query.toString(QUrl::FullyEncoded);
    }

    // The value the page reported under `key`, once it has.
    std::optional<QString> Reported(const QString& key) const {
        return server_.QueryValue(QStringLiteral("/report"), key);
    }
    std::optional<QString> AwaitReport(const QString& key, std::chrono::milliseconds limit = 120s) const {
        FakeSignalingServer::WaitFor([&] { return Reported(key).has_value() || Reported("error").has_value(); }, limit);
        if (const auto error = Reported("error")) ADD_FAILURE() << "page: " << error->toStdString();
        return Reported(key);
    }

    FakeSignalingServer server_;
    Config config_;
};

QString Sha256Of(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

TEST_F(BrowserPeerTest, SendsToTheBrowser) {
    cdrc::testsupport::TempDir dir;
    const std::string source = (dir.fsPath() / "outgoing.bin").string();
    testing::WriteBytes(source, testing::PatternBytes(kFileBytes, 11));
    FileTransfer sending(config_, PeerReach::kLoopbackOnly);
    std::unique_ptr<Browser> browser;
    Callbacks hooks;
    hooks.onPickupCode = [&](const std::string& code) {
        browser =
            std::make_unique<Browser>(PageUrl(QUrlQuery{{"mode", "receive"}, {"code", QString::fromStdString(code)}}));
    };
    const TransferResult out = sending.SendFile(source, hooks);
    ASSERT_TRUE(browser && browser->Started()) << "chromium cannot be started";
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.bytes, kFileBytes);
    EXPECT_EQ(AwaitReport("name"), QStringLiteral("outgoing.bin"));
    EXPECT_EQ(AwaitReport("sha256"), Sha256Of(source));
}

TEST_F(BrowserPeerTest, ReceivesFromTheBrowser) {
    Browser browser(PageUrl(QUrlQuery{{"mode", "send"}, {"size", QString::number(kFileBytes)}, {"seed", "7"}}));
    ASSERT_TRUE(browser.Started()) << "chromium cannot be started";
    const std::optional<QString> code = AwaitReport("code");
    ASSERT_TRUE(code.has_value());
    cdrc::testsupport::TempDir inbox;
    FileTransfer receiving(config_, PeerReach::kLoopbackOnly);
    const TransferResult in = receiving.ReceiveFile(code->toStdString(), inbox.path().toStdString(), {});
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.bytes, kFileBytes);
    EXPECT_EQ(in.path, (inbox.fsPath() / "browser.bin").string());
    const std::optional<QString> expected = AwaitReport("sha256");
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(Sha256Of(in.path), *expected);
    EXPECT_EQ(AwaitReport("confirmation").value_or("(none)").toStdString(), "received");
}

// The receiver hands "file-received" over and keeps the connection until the
// sender hangs up: closing at once could drop the confirmation with it.
// Whether it was dropped depends on how the two ends race, so one page offers
// the file in many rooms, one after another, and each is received. The
// sender's hanging up does not end the receive before the receiver has told
// the service its own end, "接收完成".
TEST_F(BrowserPeerTest, EveryReceiveIsConfirmedToTheSenderAndSignedOff) {
    constexpr int kRounds = 20;
    constexpr std::uint64_t kBytes = 3 * 262144 + 1000;
    Browser browser(PageUrl(QUrlQuery{
        {"mode", "send"}, {"size", QString::number(kBytes)}, {"seed", "5"}, {"rounds", QString::number(kRounds)}}));
    ASSERT_TRUE(browser.Started()) << "chromium cannot be started";
    std::vector<int> unconfirmed;
    std::vector<int> notSignedOff;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const QString suffix = "." + QString::number(round);
        const std::optional<QString> code = AwaitReport("code" + suffix);
        ASSERT_TRUE(code.has_value());
        cdrc::testsupport::TempDir inbox;
        FileTransfer receiving(config_, PeerReach::kLoopbackOnly);
        const TransferResult in = receiving.ReceiveFile(code->toStdString(), inbox.path().toStdString(), {});
        ASSERT_TRUE(in.ok) << in.error;
        ASSERT_EQ(in.bytes, kBytes);
        const std::optional<QString> expected = AwaitReport("sha256" + suffix);
        ASSERT_TRUE(expected.has_value());
        ASSERT_EQ(Sha256Of(in.path), *expected);
        // The page decides once the message came or its connection ended.
        const std::optional<QString> confirmation = AwaitReport("confirmation" + suffix);
        ASSERT_TRUE(confirmation.has_value()) << "the page saw neither the message nor the end of its connection";
        if (*confirmation != QStringLiteral("received")) unconfirmed.push_back(round);
        if (!server_.AwaitDisconnection(*code, "receiver", "接收完成")) notSignedOff.push_back(round);
    }
    EXPECT_TRUE(unconfirmed.empty()) << unconfirmed.size() << " of " << kRounds
                                     << " receives were never confirmed to the sender, rounds "
                                     << ::testing::PrintToString(unconfirmed);
    EXPECT_TRUE(notSignedOff.empty()) << notSignedOff.size() << " of " << kRounds
                                      << " receives never sent their disconnection, rounds "
                                      << ::testing::PrintToString(notSignedOff);
}

// A sender that stays connected after the confirmation does not keep the
// receive from ending.
TEST_F(BrowserPeerTest, ReceiveEndsWhenTheSenderStaysConnected) {
    constexpr std::uint64_t kBytes = 262144 + 1;
    Browser browser(
        PageUrl(QUrlQuery{{"mode", "send"}, {"size", QString::number(kBytes)}, {"seed", "3"}, {"hangup", "no"}}));
    ASSERT_TRUE(browser.Started()) << "chromium cannot be started";
    const std::optional<QString> code = AwaitReport("code");
    ASSERT_TRUE(code.has_value());
    cdrc::testsupport::TempDir inbox;
    FileTransfer receiving(config_, PeerReach::kLoopbackOnly);
    const TransferResult in = receiving.ReceiveFile(code->toStdString(), inbox.path().toStdString(), {});
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.bytes, kBytes);
    const std::optional<QString> expected = AwaitReport("sha256");
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(Sha256Of(in.path), *expected);
}

}  // namespace
}  // namespace cdrc::transfer
