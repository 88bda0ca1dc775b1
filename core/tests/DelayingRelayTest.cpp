// The delaying relay stands for a network's latency in front of a loopback
// server in the benchmarks: every byte goes through in order, each direction
// waits at least the delay, the ends of a connection pass on, and the
// counters count what went through.

#include "cdrc/testsupport/DelayingRelay.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using cdrc::testsupport::DelayingRelay;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::RefusingAddress;
using cdrc::testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

struct Answer {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

Answer Exchange(QNetworkAccessManager& network, const QUrl& url, const QByteArray& body = QByteArray()) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    std::unique_ptr<QNetworkReply> reply(body.isNull() ? network.get(request) : network.post(request, body));
    EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); })) << url.toString().toStdString();
    return Answer{reply->error(), reply->readAll()};
}

QUrl Through(const DelayingRelay& relay, const QString& path) {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(relay.Port()).arg(path));
}

// Bytes that differ at every offset within 64 KiB: a piece passed on out of
// order, twice or not at all shows.
QByteArray Pattern(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 65536 + seed) & 0xff);
    }
    return bytes;
}

class DelayingRelayTest : public ::testing::TestWithParam<int> {};

TEST_P(DelayingRelayTest, PassesEveryByteInOrderBothWaysAndCountsWhatPassed) {
    FakeHttpServer server;
    const QByteArray download = Pattern(3 << 20, 1);
    const QByteArray upload = Pattern(1 << 20, 2);
    server.Route("GET", QStringLiteral("/download"), FakeReply::Raw(download, 200, "application/octet-stream"));
    server.Route("POST", QStringLiteral("/upload"), FakeReply::Raw("taken", 200, "text/plain"));
    DelayingRelay relay(server.Port(), std::chrono::milliseconds(GetParam()));
    EXPECT_EQ(relay.Delay(), std::chrono::milliseconds(GetParam()));
    QNetworkAccessManager network;

    const Answer got = Exchange(network, Through(relay, QStringLiteral("/download")));
    EXPECT_EQ(got.error, QNetworkReply::NoError);
    EXPECT_TRUE(got.body == download) << "received " << got.body.size() << " bytes of " << download.size();
    const Answer sent = Exchange(network, Through(relay, QStringLiteral("/upload")), upload);
    EXPECT_EQ(sent.error, QNetworkReply::NoError);
    EXPECT_EQ(sent.body, "taken");
    const QList<HttpRequestRecord> received = server.Requests();
    ASSERT_EQ(received.size(), 2);
    EXPECT_TRUE(received[1].body == upload) << "the server took " << received[1].body.size() << " bytes";

    // Qt's engine kept its connection: one through the relay for both.
    EXPECT_EQ(relay.ConnectionCount(), 1);
    EXPECT_GT(relay.BytesFromTarget(), download.size());
    EXPECT_LT(relay.BytesFromTarget(), download.size() + 4096);
    EXPECT_GT(relay.BytesToTarget(), upload.size());
    EXPECT_LT(relay.BytesToTarget(), upload.size() + 4096);
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayingRelayTest, ::testing::Values(0, 40),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Delay" + std::to_string(info.param) + "ms";
                         });

// A request on a new connection crosses the relay once each way, so it
// takes at least twice the delay; how much longer depends on the machine.
TEST(DelayingRelayTimingTest, AnExchangeTakesAtLeastTheDelayEachWay) {
    FakeHttpServer server;
    server.Route("GET", QStringLiteral("/"), FakeReply::Raw("late", 200, "text/plain"));
    DelayingRelay relay(server.Port(), 150ms);
    QNetworkAccessManager network;
    QElapsedTimer took;
    took.start();
    const Answer answer = Exchange(network, Through(relay, QStringLiteral("/")));
    const qint64 elapsed = took.elapsed();
    EXPECT_EQ(answer.error, QNetworkReply::NoError);
    EXPECT_EQ(answer.body, "late");
    EXPECT_GE(elapsed, 300);
}

// The server's close reaches the client after the bytes before it: a reply
// delimited by the close arrives whole. A target that refuses makes the
// relay drop the client.
TEST(DelayingRelayEndsTest, AClosePassesOnAfterTheBytesBeforeIt) {
    FakeHttpServer server;
    FakeReply untilClose = FakeReply::Raw("a body that ends with the connection", 200, "text/plain");
    untilClose.announceLength = false;
    untilClose.closeDelimited = true;
    server.Route("GET", QStringLiteral("/"), untilClose);
    DelayingRelay relay(server.Port(), 50ms);
    QNetworkAccessManager network;
    const Answer answer = Exchange(network, Through(relay, QStringLiteral("/")));
    EXPECT_EQ(answer.error, QNetworkReply::NoError);
    EXPECT_EQ(answer.body, "a body that ends with the connection");

    RefusingAddress refusing;
    DelayingRelay toNowhere(static_cast<quint16>(QUrl(refusing.Url()).port()), 0ms);
    const Answer refused = Exchange(network, Through(toNowhere, QStringLiteral("/")));
    EXPECT_NE(refused.error, QNetworkReply::NoError);
    EXPECT_GE(toNowhere.ConnectionCount(), 1);
}

}  // namespace
