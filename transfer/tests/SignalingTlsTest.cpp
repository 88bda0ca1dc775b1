// The signalling client over TLS against the fake signalling service on
// loopback: certificate checks stay on unless the caller turns them off, and
// turning them off is logged.

#include "SignalingClient.h"
#include "SignalingEventLog.h"
#include "TlsWarnings.h"

#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QSslSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace cdrc::transfer {
namespace {

using cdrc::testsupport::FakeSignalingServer;
using testing::EventLog;
using testing::Open;
using testing::TlsWarnings;

TEST(SignalingTlsTest, CertificateChecksAreOffOnlyWhenAskedAndTheUseIsLogged) {
    FakeSignalingServer server(/*tls=*/true);
    server.AddRoom("5");
    TlsWarnings warnings;
    EventLog checkingLog;
    SignalingClient checking(server.BaseUrl().toStdString(), "5", SignalingClient::kSender, false,
                             checkingLog.Handlers());
    // Loading the system's certificate bundle can take tens of seconds on a
    // loaded machine under the sanitizers: wait long enough that a refusal is
    // never mistaken for the open time-out.
    constexpr int kTlsOpenTimeoutSec = 120;
    const std::string refused = Open(checking, kTlsOpenTimeoutSec);
    EXPECT_NE(refused, "open");
    EXPECT_NE(refused, "连接信令服务超时");
    EXPECT_TRUE(warnings.Taken().isEmpty());

    EventLog trustingLog;
    SignalingClient trusting(server.BaseUrl().toStdString(), "5", SignalingClient::kReceiver, true,
                             trustingLog.Handlers());
    ASSERT_EQ(Open(trusting, kTlsOpenTimeoutSec), "open");
    trusting.SendDescription("answer", "v=0");
    ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return server.Frames().size() == 1; }));
    const QStringList taken = warnings.Taken();
    ASSERT_EQ(taken.size(), 1);
    EXPECT_TRUE(taken[0].contains("wss://127.0.0.1")) << taken[0].toStdString();

    trusting.Close();
    checking.Close();
}

// A loaded machine can take long to start a handshake: the fake service waits
// for one as long as any wait of the tests, not Qt's five seconds.
TEST(SignalingTlsTest, ServiceWaitsForASlowHandshake) {
    FakeSignalingServer server(/*tls=*/true);
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.Port());
    ASSERT_TRUE(socket.waitForConnected(cdrc::testsupport::kWaitBoundMs)) << socket.errorString().toStdString();
    constexpr auto kQtHandshakeTimeout = std::chrono::seconds(5);
    std::this_thread::sleep_for(kQtHandshakeTimeout + std::chrono::seconds(2));
    socket.startClientEncryption();
    EXPECT_TRUE(socket.waitForEncrypted(cdrc::testsupport::kWaitBoundMs)) << socket.errorString().toStdString();
}

}  // namespace
}  // namespace cdrc::transfer
