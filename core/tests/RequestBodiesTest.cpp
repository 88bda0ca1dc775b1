// A request body goes out as Qt's engine sends it, whatever it is given as:
// bytes, a file or a buffer that can seek (streamed from where it stands,
// and again whole after a redirect that keeps it), or a device that gives
// its bytes later (read to its end first). A device its caller deleted
// while the request still needed it fails the reply (Qt's engine reads the
// freed device).

#include "cdrc/ReplyGuards.h"

#include "FinishedReply.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;
using cdrc::testsupport::Await;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::FinishedReply;
using cdrc::testsupport::HttpRequestRecord;

namespace {

// A device that cannot seek and gives its bytes in two parts, the second a
// while after the first, then ends.
class LateDevice : public QIODevice {
public:
    LateDevice(QByteArray first, QByteArray second) : first_(std::move(first)), second_(std::move(second)) {
        open(QIODevice::ReadOnly);
        QTimer::singleShot(100ms, this, [this] {
            pending_ += second_;
            emit readyRead();
            QTimer::singleShot(50ms, this, [this] {
                ended_ = true;
                emit readChannelFinished();
            });
        });
        pending_ = first_;
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return pending_.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (pending_.isEmpty()) {
            return ended_ ? -1 : 0;
        }
        const qint64 count = std::min<qint64>(maxSize, pending_.size());
        std::memcpy(data, pending_.constData(), static_cast<size_t>(count));
        pending_.remove(0, static_cast<qsizetype>(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray first_;
    QByteArray second_;
    QByteArray pending_;
    bool ended_ = false;
};

QByteArray Pattern(qsizetype bytes) {
    QByteArray out(bytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes; ++i) {
        out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    return out;
}

TEST(RequestBodiesTest, EveryKindOfBodyGoesOutWholeAsFromQtsEngine) {
    FakeHttpServer server;
    const auto echo = [](const HttpRequestRecord& r) {
        return FakeReply::Raw(QCryptographicHash::hash(r.body, QCryptographicHash::Sha256).toHex() + " " +
                              QByteArray::number(r.body.size()));
    };
    server.Route("POST", QStringLiteral("/echo"), echo);
    server.Route("PUT", QStringLiteral("/echo"), echo);
    server.Route("POST", QStringLiteral("/moved"), FakeReply::Redirect(server.Url(QStringLiteral("/echo")), 307));
    const cdrc::testsupport::TempDir dir;
    const QByteArray large = Pattern(12 << 20);
    const QString largePath = dir.filePath(QStringLiteral("large.bin"));
    cdrc::testsupport::WriteFile(largePath, large);
    const auto expected = [](const QByteArray& body) {
        return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + " " +
               QByteArray::number(body.size());
    };

    struct Case {
        const char* name;
        const char* path;
        QByteArray sent;
        // Sends the body with the manager; the device, if any, is the reply's.
        std::function<QNetworkReply*(QNetworkAccessManager&, const QNetworkRequest&)> send;
    };
    const Case cases[] = {
        {"Bytes", "/echo", large, [&](QNetworkAccessManager& m, const QNetworkRequest& r) { return m.post(r, large); }},
        {"FileThatCanSeek", "/echo", large,
         [&](QNetworkAccessManager& m, const QNetworkRequest& r) {
             auto* file = new QFile(largePath);
             EXPECT_TRUE(file->open(QIODevice::ReadOnly));
             QNetworkReply* reply = m.put(r, file);
             file->setParent(reply);
             return reply;
         }},
        {"BufferFromItsPosition", "/echo", QByteArray("23456789"),
         [](QNetworkAccessManager& m, const QNetworkRequest& r) {
             auto* buffer = new QBuffer;
             buffer->setData("0123456789");
             buffer->open(QIODevice::ReadOnly);
             buffer->seek(2);
             QNetworkReply* reply = m.post(r, buffer);
             buffer->setParent(reply);
             return reply;
         }},
        {"DeviceThatGivesItsBytesLater", "/echo", QByteArray("first part, second one"),
         [](QNetworkAccessManager& m, const QNetworkRequest& r) {
             auto* device = new LateDevice("first part", ", second one");
             QNetworkReply* reply = m.post(r, device);
             device->setParent(reply);
             return reply;
         }},
        {"FileAgainAfterARedirectThatKeepsIt", "/moved", large,
         [&](QNetworkAccessManager& m, const QNetworkRequest& r) {
             auto* file = new QFile(largePath);
             EXPECT_TRUE(file->open(QIODevice::ReadOnly));
             QNetworkReply* reply = m.post(r, file);
             file->setParent(reply);
             return reply;
         }},
    };
    for (const bool qtsEngine : {true, false}) {
        std::unique_ptr<QNetworkAccessManager> manager =
            qtsEngine ? std::make_unique<QNetworkAccessManager>()
                      : std::make_unique<cdrc::net::GuardedNetworkAccessManager>();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (qtsEngine ? ", Qt's engine" : ", this client"));
            QNetworkRequest request(server.Url(QString::fromLatin1(c.path)));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
            const FinishedReply out = Await(c.send(*manager, request));
            EXPECT_EQ(out.error, QNetworkReply::NoError) << out;
            EXPECT_EQ(out.body, expected(c.sent));
        }
    }
}

// The caller deletes the body's device while the request still needs it:
// once it was read whole when the request has to go again (after a redirect
// that keeps the body, or on a new connection when the kept one it went out
// on closed unanswered), or while it goes out. The reply fails as Qt's
// engine fails a body it cannot read again, or one that ends early; nothing
// but the body's own bytes ever reaches the server.
TEST(RequestBodiesTest, ABodyDeviceDeletedWhileStillNeededFailsTheReply) {
    struct Case {
        const char* name;
        const char* path;
        bool reusedConnectionCloses;
        bool deletedMidway;  // at the first piece sent, else once all of it was
        QNetworkReply::NetworkError error;
        int requests;  // that the server received whole
    };
    const Case cases[] = {
        {"RedirectThatKeepsTheBody", "/moved", false, false, QNetworkReply::ContentReSendError, 1},
        {"KeptConnectionClosedUnanswered", "/echo", true, false, QNetworkReply::ContentReSendError, 2},
        {"WhileTheBodyGoesOut", "/echo", false, true, QNetworkReply::UnknownNetworkError, 0},
    };
    const cdrc::testsupport::TempDir dir;
    const QByteArray body = Pattern(300000);  // more than goes out at once
    const QString path = dir.filePath(QStringLiteral("body.bin"));
    cdrc::testsupport::WriteFile(path, body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.Route("GET", QStringLiteral("/warm"), FakeReply::Raw("warm"));
        server.Route("POST", QStringLiteral("/echo"),
                     [](const HttpRequestRecord& r) { return FakeReply::Raw(QByteArray::number(r.body.size())); });
        server.Route("POST", QStringLiteral("/moved"), FakeReply::Redirect(server.Url(QStringLiteral("/echo")), 307));
        cdrc::net::GuardedNetworkAccessManager manager;
        if (c.reusedConnectionCloses) {
            // A kept connection to send on, which the server closes on the
            // request without a byte of reply.
            EXPECT_EQ(Await(manager.get(QNetworkRequest(server.Url(QStringLiteral("/warm"))))).body, "warm");
            server.Enqueue("POST", QStringLiteral("/echo"), FakeReply::Dropped());
        }
        auto file = std::make_unique<QFile>(path);
        ASSERT_TRUE(file->open(QIODevice::ReadOnly));
        QNetworkRequest request(server.Url(QString::fromLatin1(c.path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        QNetworkReply* reply = manager.post(request, file.get());
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&file, &c](qint64 sent, qint64 total) {
            if (total > 0 && (c.deletedMidway || sent == total)) {
                file.reset();
            }
        });
        const FinishedReply out = Await(reply);
        EXPECT_FALSE(file) << "the body was never read";
        EXPECT_EQ(out.error, c.error) << out;
        const QList<HttpRequestRecord> records = server.Requests();
        EXPECT_EQ(records.size(), c.requests);
        for (const HttpRequestRecord& record : records) {
            if (record.method == "POST") {
                EXPECT_EQ(record.path, QString::fromLatin1(c.path));
                EXPECT_TRUE(record.body == body) << record.body.size() << " bytes, not the body";
            }
        }
    }
}

}  // namespace
