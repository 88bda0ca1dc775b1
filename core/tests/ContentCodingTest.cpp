// Bodies a server compressed because the request offered it: this client
// offers and undoes what Qt's engine offers and undoes (gzip, deflate, br,
// zstd), sends the same Accept-Language, and holds the decoded body to the
// same caps as any other, so a small body that inflates without end is
// refused as too large.

#include "cdrc/ReplyGuards.h"

#include "FinishedReply.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/ReferenceEncoders.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using cdrc::testsupport::Await;
using cdrc::testsupport::Brotli;
using cdrc::testsupport::Deflate;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FinishedReply;
using cdrc::testsupport::Gzip;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::Zstd;

namespace {

// A JSON-like text that compresses as the service's lists do, with enough
// noise that every coding's blocks and windows are crossed.
QByteArray SampleBody(qsizetype bytes) {
    QByteArray body;
    QRandomGenerator random(7);
    while (body.size() < bytes) {
        body += "{\"domainCode\":\"d-" + QByteArray::number(random.bounded(100000)) + "\",\"name\":\"domain " +
                QByteArray::number(random.generate(), 36) + "\"},";
    }
    body.truncate(bytes);
    return body;
}

class ContentCodingTest : public ::testing::Test {
protected:
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static std::unique_ptr<QNetworkAccessManager> Manager(bool qtsEngine) {
        if (qtsEngine) {
            return std::make_unique<QNetworkAccessManager>();
        }
        return std::make_unique<cdrc::net::GuardedNetworkAccessManager>();
    }

    // The path a case of a table is served at: its name.
    static QString CasePath(const char* name) { return QStringLiteral("/") + QString::fromLatin1(name); }

    FakeHttpServer server_;
};

// Every coding both engines undo, read whole and read through a small read
// buffer; the reply shows the coding, and no length (that of the coded
// body would mislead), in both.
TEST_F(ContentCodingTest, EachOfferedCodingIsUndoneAsByQtsEngine) {
    const QByteArray plain = SampleBody(3 << 20);
    struct Case {
        const char* name;
        QByteArray coding;
        QByteArray body;
    };
    const Case cases[] = {
        {"Gzip", "gzip", Gzip(plain)},
        {"GzipOfTwoMembers", "gzip", Gzip(plain.left(1000)) + Gzip(plain.mid(1000))},
        {"DeflateInZlibWrapping", "deflate", Deflate(plain, 15)},
        {"DeflateRaw", "deflate", Deflate(plain, -15)},
        {"Brotli", "br", Brotli(plain)},
        {"Zstd", "zstd", Zstd(plain)},
        {"Identity", "identity", plain},
    };
    for (const Case& c : cases) {
        server_.Route("GET", CasePath(c.name), FakeReply::Raw(c.body).WithHeader("Content-Encoding", c.coding));
    }
    for (const bool qtsEngine : {true, false}) {
        const std::unique_ptr<QNetworkAccessManager> manager = Manager(qtsEngine);
        for (const Case& c : cases) {
            for (const qint64 readBuffer : {qint64(0), qint64(4096)}) {
                SCOPED_TRACE(std::string(c.name) + (qtsEngine ? ", Qt's engine" : ", this client") + ", read buffer " +
                             std::to_string(readBuffer));
                QNetworkRequest request(server_.Url(CasePath(c.name)));
                request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
                QNetworkReply* reply = manager->get(request);
                reply->setReadBufferSize(readBuffer);
                QByteArray body;
                QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, &body] { body += reply->readAll(); });
                const FinishedReply out = Await(reply);
                body += out.body;
                EXPECT_EQ(out.error, QNetworkReply::NoError) << out;
                EXPECT_EQ(body.size(), plain.size());
                EXPECT_TRUE(body == plain);
                EXPECT_EQ(reply->rawHeader("Content-Encoding"), c.coding);
            }
        }
    }
    const QList<HttpRequestRecord> records = server_.Requests();
    ASSERT_FALSE(records.isEmpty());
    for (const HttpRequestRecord& record : records) {
        EXPECT_EQ(record.Header("Accept-Encoding"), records.first().Header("Accept-Encoding"));
        EXPECT_EQ(record.Header("Accept-Language"), records.first().Header("Accept-Language"));
    }
    EXPECT_EQ(records.first().Header("Accept-Encoding"), QByteArray("zstd, br, gzip, deflate"));
}

// A request that names its codings itself gets the body as the server sent
// it, as from Qt's engine.
TEST_F(ContentCodingTest, ARequestThatNamesItsCodingsGetsTheBodyAsSent) {
    const QByteArray coded = Gzip("plain text");
    server_.Route("GET", QStringLiteral("/x"), FakeReply::Raw(coded).WithHeader("Content-Encoding", "gzip"));
    for (const bool qtsEngine : {true, false}) {
        SCOPED_TRACE(qtsEngine ? "Qt's engine" : "this client");
        QNetworkRequest request(server_.Url(QStringLiteral("/x")));
        request.setRawHeader("Accept-Encoding", "gzip");
        EXPECT_EQ(Await(Manager(qtsEngine)->get(request)).body, coded);
    }
}

// A reply that names more than one coding (stacked, in one header line or
// in two) gets its body as the server sent it, as from Qt's engine: never
// half decoded.
TEST_F(ContentCodingTest, StackedCodingsComeAsSent) {
    const QByteArray plain = SampleBody(5000);
    struct Case {
        const char* name;
        FakeReply reply;
    };
    Case cases[] = {
        {"GzipGzip", FakeReply::Raw(Gzip(Gzip(plain))).WithHeader("Content-Encoding", "gzip, gzip")},
        {"GzipBrotli", FakeReply::Raw(Brotli(Gzip(plain))).WithHeader("Content-Encoding", "gzip, br")},
        {"GzipGzipInTwoLines", FakeReply::Raw(Gzip(Gzip(plain)))
                                   .WithHeader("Content-Encoding", "gzip")
                                   .WithHeader("Content-Encoding", "gzip")},
    };
    for (Case& c : cases) {
        server_.Route("GET", CasePath(c.name), FakeReply(c.reply));
    }
    for (const bool qtsEngine : {true, false}) {
        const std::unique_ptr<QNetworkAccessManager> manager = Manager(qtsEngine);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (qtsEngine ? ", Qt's engine" : ", this client"));
            const FinishedReply out = Await(manager->get(QNetworkRequest(server_.Url(CasePath(c.name)))));
            EXPECT_EQ(out.error, QNetworkReply::NoError) << out;
            EXPECT_TRUE(out.body == c.reply.body) << out;
        }
    }
}

// An empty body is an empty body whatever coding the reply names, with a
// length of 0 or as an empty chunked body: a success, or the error of its
// status, as Qt's engine gives them; never a failure to decode.
TEST_F(ContentCodingTest, AnEmptyCodedBodyIsAnEmptyBody) {
    struct Status {
        int status;
        QNetworkReply::NetworkError error;
    };
    const Status statuses[] = {
        {200, QNetworkReply::NoError},
        {404, QNetworkReply::ContentNotFoundError},
        {401, QNetworkReply::AuthenticationRequiredError},
    };
    const QByteArray codings[] = {"gzip", "deflate", "br", "zstd"};
    const auto path = [](const QByteArray& coding, bool chunked, int status) {
        return QStringLiteral("/%1/%2/%3")
            .arg(QString::fromLatin1(coding), chunked ? QStringLiteral("chunked") : QStringLiteral("length"))
            .arg(status);
    };
    for (const QByteArray& coding : codings) {
        for (const bool chunked : {false, true}) {
            for (const Status& s : statuses) {
                FakeReply reply = FakeReply::Raw(QByteArray(), s.status).WithHeader("Content-Encoding", coding);
                reply.announceLength = !chunked;
                server_.Route("GET", path(coding, chunked, s.status), std::move(reply));
            }
        }
    }
    for (const bool qtsEngine : {true, false}) {
        const std::unique_ptr<QNetworkAccessManager> manager = Manager(qtsEngine);
        for (const QByteArray& coding : codings) {
            for (const bool chunked : {false, true}) {
                for (const Status& s : statuses) {
                    const QString name = path(coding, chunked, s.status);
                    SCOPED_TRACE(name.toStdString() + (qtsEngine ? ", Qt's engine" : ", this client"));
                    const FinishedReply out = Await(manager->get(QNetworkRequest(server_.Url(name))));
                    EXPECT_EQ(out.error, s.error) << out;
                    EXPECT_EQ(out.status, s.status);
                    EXPECT_TRUE(out.body.isEmpty()) << out;
                }
            }
        }
    }
}

// A coded body is one whole stream of its coding: one cut short inside a
// later gzip member, or followed by bytes that are no part of it, is an
// error, never a complete reply of what came before. Qt's engine refuses
// most of these; where it does not, gzip(1) refuses a body cut in a member
// and curl refuses bytes after a brotli stream.
TEST_F(ContentCodingTest, ACodedBodyIsOneWholeStream) {
    const QByteArray plain = SampleBody(20000);
    const QByteArray firstMember = Gzip(plain.left(7000));
    struct Case {
        const char* name;
        QByteArray coding;
        QByteArray body;
        bool chunked;
        bool qtsEngineFails;
    };
    const Case cases[] = {
        {"GzipCutInItsSecondMember", "gzip", firstMember + Gzip(plain.mid(7000)).left(1), false, false},
        {"GzipCutInItsSecondMemberChunked", "gzip", firstMember + Gzip(plain.mid(7000)).left(1), true, false},
        {"GzipFollowedByOtherBytes", "gzip", Gzip(plain) + "JUNK", false, true},
        {"DeflateFollowedByOtherBytes", "deflate", Deflate(plain, 15) + "JUNK", false, true},
        {"RawDeflateFollowedByOtherBytes", "deflate", Deflate(plain, -15) + "JUNK", false, true},
        {"BrotliFollowedByOtherBytes", "br", Brotli(plain) + "JUNK", false, false},
        {"ZstdFollowedByOtherBytes", "zstd", Zstd(plain) + "JUNK", false, true},
    };
    for (const Case& c : cases) {
        FakeReply reply = FakeReply::Raw(c.body).WithHeader("Content-Encoding", c.coding);
        reply.announceLength = !c.chunked;
        server_.Route("GET", CasePath(c.name), std::move(reply));
    }
    for (const bool qtsEngine : {true, false}) {
        const std::unique_ptr<QNetworkAccessManager> manager = Manager(qtsEngine);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (qtsEngine ? ", Qt's engine" : ", this client"));
            const FinishedReply out = Await(manager->get(QNetworkRequest(server_.Url(CasePath(c.name)))));
            if (!qtsEngine) {
                EXPECT_EQ(out.error, QNetworkReply::UnknownContentError) << out;
            } else if (c.qtsEngineFails) {
                EXPECT_NE(out.error, QNetworkReply::NoError) << out;
            } else {
                EXPECT_EQ(out.error, QNetworkReply::NoError) << out;
            }
        }
    }
}

// A coded body that inflates past the reply's cap ends as too large with
// its connection, holding no more than the cap; one cut short or not of its
// coding is an error, never a complete reply.
TEST_F(ContentCodingTest, ADecodedBodyIsHeldToItsCapAndMustBeWhole) {
    constexpr qint64 kCap = 1 << 20;
    const QByteArray zeros(64 << 20, '\0');  // 64 MiB that compress to some kilobytes
    struct Case {
        const char* name;
        QByteArray coding;
        QByteArray body;
        QNetworkReply::NetworkError error;
        bool tooLarge;
    };
    const QByteArray gzipped = Gzip(SampleBody(100000));
    const Case cases[] = {
        {"GzipBomb", "gzip", Gzip(zeros), QNetworkReply::OperationCanceledError, true},
        {"BrotliBomb", "br", Brotli(zeros), QNetworkReply::OperationCanceledError, true},
        {"ZstdBomb", "zstd", Zstd(zeros), QNetworkReply::OperationCanceledError, true},
        {"GzipCutShort", "gzip", gzipped.left(gzipped.size() / 2), QNetworkReply::UnknownContentError, false},
        {"NotGzipAtAll", "gzip", QByteArray("this is no gzip stream"), QNetworkReply::UnknownContentError, false},
        {"BrotliCutShort", "br", Brotli(SampleBody(100000)).left(500), QNetworkReply::UnknownContentError, false},
    };
    cdrc::net::GuardedNetworkAccessManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Route("GET", CasePath(c.name), FakeReply::Raw(c.body).WithHeader("Content-Encoding", c.coding));
        QNetworkReply* reply = manager.get(QNetworkRequest(server_.Url(QStringLiteral("/") + c.name)));
        qint64 held = 0;
        QObject::connect(reply, &QNetworkReply::readyRead, reply,
                         [reply, &held] { held = std::max(held, reply->bytesAvailable()); });
        cdrc::net::WatchReply(reply, {kCap, 0ms}, reply);
        const FinishedReply out = Await(reply);
        EXPECT_EQ(out.error, c.error) << out;
        EXPECT_EQ(out.tooLarge, c.tooLarge);
        EXPECT_LE(held, kCap + (1 << 20));
    }
    // The manager goes on as before.
    server_.Route("GET", QStringLiteral("/ok"), FakeReply::Raw(Gzip("fine")).WithHeader("Content-Encoding", "gzip"));
    EXPECT_EQ(Await(manager.get(QNetworkRequest(server_.Url(QStringLiteral("/ok"))))).body, QByteArray("fine"));
}

}  // namespace
