// The fake server's compression is opt-in: a reply set to it goes out
// gzip-encoded exactly when the request's Accept-Encoding offers gzip, and
// every other reply as it was scripted, whatever the request offers. It
// counts the connections open at once as a client opens and closes them.

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::WaitUntil;

namespace {

// Each row pairs what the client offers and whether the reply opted in with the expected outcome
// in `compressed`, which the test checks against the bytes sent and the headers.
struct CompressionCase {
    const char* name;
    const char* acceptEncoding;  // null: Qt's engine offers its own and decodes the reply
    bool optIn;
    bool compressed;
};

// The offers cover the parsing rules: the coding name matches in either case, "*" counts as an
// offer of gzip, and "gzip;q=0" is a refusal although the word gzip appears in it.
const CompressionCase kCompressionCases[] = {
    {"QtsOwnOffer", nullptr, true, true},
    {"GzipAmongOthers", "br, GZIP;q=0.5", true, true},
    {"AnyCoding", "*", true, true},
    {"IdentityOnly", "identity", true, false},
    {"GzipRefused", "gzip;q=0, identity", true, false},
    {"NotOptedIn", nullptr, false, false},
    {"NotOptedInGzipOffered", "gzip", false, false},
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is printed by name instead
// of as the raw bytes of the struct.
void PrintTo(const CompressionCase& c, std::ostream* os) { *os << c.name; }

class FakeHttpServerCompressionTest : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(FakeHttpServerCompressionTest, GzipOnlyWhenOptedInAndOffered) {
    const CompressionCase& c = GetParam();
    QByteArray json = "[";
    for (int i = 0; i < 2000; ++i) {
        json += "{\"domainCode\":\"dom-" + QByteArray::number(i) + "\",\"domainStatus\":1},";
    }
    // Overwrites the comma after the last record, which makes the array valid JSON. The body comes
    // to 84891 bytes of nearly identical records, so gzip shrinks it far below the bound checked
    // later.
    json.back() = ']';
    FakeHttpServer server;
    FakeReply reply = FakeReply::Raw(json);
    reply.gzipWhenAccepted = c.optIn;
    server.Route("GET", QStringLiteral("/list"), reply);

    QNetworkAccessManager network;
    QNetworkRequest request(server.Url(QStringLiteral("/list")));
    // Setting this header by hand turns off Qt's own decoding, so in those cases the body arrives
    // exactly as it was sent.
    if (c.acceptEncoding != nullptr) {
        request.setRawHeader("Accept-Encoding", c.acceptEncoding);
    }
    std::unique_ptr<QNetworkReply> answer(network.get(request));
    ASSERT_TRUE(WaitUntil([&] { return answer->isFinished(); }));
    ASSERT_EQ(answer->error(), QNetworkReply::NoError);
    const QByteArray body = answer->readAll();

    const QList<HttpRequestRecord> received = server.Requests();
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].HasHeader("Accept-Encoding"), true) << "the case must offer something";
    // Taken from the server because the client can't tell the compressed size once Qt has decoded
    // the body.
    const qint64 onTheWire = received[0].replyBodyBytesSent;
    if (!c.compressed) {
        EXPECT_EQ(onTheWire, json.size());
        EXPECT_TRUE(body == json);
        EXPECT_FALSE(answer->hasRawHeader("Content-Encoding"));
    } else {
        EXPECT_LT(onTheWire, json.size() / 5);
        EXPECT_EQ(answer->rawHeader("Content-Encoding"), "gzip");
        if (c.acceptEncoding == nullptr) {
            EXPECT_TRUE(body == json) << "Qt decoded " << body.size() << " bytes";  // a valid gzip stream
        } else {
            EXPECT_EQ(body.size(), onTheWire);
            EXPECT_TRUE(body.startsWith("\x1f\x8b"));  // the gzip magic
        }
    }
    // Vary follows the opt-in, not the outcome: a reply sent plain because gzip was refused still
    // carries it, since another request could get a different encoding.
    EXPECT_EQ(answer->rawHeader("Vary"), c.optIn ? QByteArray("Accept-Encoding") : QByteArray());
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeHttpServerCompressionTest, ::testing::ValuesIn(kCompressionCases),
                         [](const ::testing::TestParamInfo<CompressionCase>& info) { return info.param.name; });

TEST(FakeHttpServerTest, CountsTheConnectionsOpenAtOnce) {
    FakeHttpServer server;
    FakeReply closing = FakeReply::Raw("bye");
    closing.closeAfterReply = true;
    server.Route("GET", QStringLiteral("/bye"), closing);
    // Connecting is asynchronous, so callers wait on the server's count. They must also keep the
    // returned vector, because destroying a socket closes its connection.
    const auto connectAll = [&server](int count) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, server.Port());
        }
        return sockets;
    };
    auto three = connectAll(3);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 3; }));
    EXPECT_EQ(server.MostOpenConnections(), 3);
    // The server closes these: it has counted them closed before the client
    // sees the close.
    for (const auto& socket : three) {
        socket->write("GET /bye HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(three.begin(), three.end(),
                           [](const auto& socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
    }));
    auto two = connectAll(2);
    // ConnectionCount is a running total that closing doesn't lower: 3 + 2 = 5 here, then 7. Only
    // two are open now, so the peak stays at 3.
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 5; }));
    EXPECT_EQ(server.MostOpenConnections(), 3);
    auto more = connectAll(2);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 7; }));
    // `two` is still in scope, so 2 + 2 connections are open together and the peak rises from 3 to
    // 4.
    EXPECT_EQ(server.MostOpenConnections(), 4);
}

}  // namespace
