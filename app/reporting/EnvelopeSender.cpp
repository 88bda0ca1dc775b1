#include "reporting/EnvelopeSender.h"

#include "cdrc/ReplyGuards.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

namespace crashreport {

namespace {

constexpr std::chrono::seconds kRetryPause{10};
constexpr std::chrono::seconds kIdlePause{60};
// A request that makes no progress for this long, or has not ended this long
// after it was sent, is given up.
constexpr std::chrono::milliseconds kTransferTimeout{20000};
// The ingest answers with a short JSON object, of which the sender reads
// nothing but the status: a longer reply is cut short here.
constexpr qint64 kMaxIngestReplyBytes = 64 * 1024;
constexpr int kStopPollMs = 50;

bool isDelivered(int status) { return status >= 200 && status < 300; }

// The ingest will never take this envelope: sending it again cannot help.
bool isRefusedForGood(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

}  // namespace

EnvelopeSender::EnvelopeSender(Outbox& outbox, QUrl endpoint, QByteArray authHeader)
    : outbox_(outbox), endpoint_(std::move(endpoint)), authHeader_(std::move(authHeader)) {}

EnvelopeSender::~EnvelopeSender() { stop(); }

void EnvelopeSender::start() {
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void EnvelopeSender::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wakeUp_.notify_all();
    roundDone_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EnvelopeSender::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeRequested_ = true;
    }
    wakeUp_.notify_all();
}

bool EnvelopeSender::waitUntilEmpty(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    wake();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!outbox_.isEmpty()) {
        if (stopping_ || roundDone_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return outbox_.isEmpty();
        }
    }
    return true;
}

void EnvelopeSender::run() {
    while (!stopping_) {
        bool failed = false;
        for (const QString& path : outbox_.pending()) {
            if (stopping_) {
                break;
            }
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray envelope = file.readAll();
            file.close();
            const int status = post(envelope);
            if (isDelivered(status) || isRefusedForGood(status)) {
                outbox_.remove(path);
                roundDone_.notify_all();
            } else {
                failed = true;
                break;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        roundDone_.notify_all();
        if (!stopping_ && !wakeRequested_) {
            wakeUp_.wait_for(lock, failed ? kRetryPause : kIdlePause, [this] { return stopping_ || wakeRequested_; });
        }
        wakeRequested_ = false;
    }
}

int EnvelopeSender::post(const QByteArray& envelope) {
    // Created per request on this thread; nothing of it outlives the call.
    cdrc::net::GuardedNetworkAccessManager network;
    QNetworkRequest request(endpoint_);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-sentry-envelope"));
    request.setRawHeader(QByteArrayLiteral("X-Sentry-Auth"), authHeader_);
    request.setTransferTimeout(static_cast<int>(kTransferTimeout.count()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    cdrc::net::PrepareCappedRequest(request);

    std::unique_ptr<QNetworkReply> reply(network.post(request, envelope));
    QEventLoop loop;
    // Connected before the watch, so that an abort there still ends the wait.
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that goes on, or trickles, ends with the status it brought: a
    // 2xx status line still means the ingest took the envelope.
    cdrc::net::WatchReply(reply.get(), {kMaxIngestReplyBytes, kTransferTimeout}, &loop);
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, &loop, [this, &reply] {
        if (stopping_) {
            reply->abort();
        }
    });
    stopPoll.start(kStopPollMs);
    if (!reply->isFinished()) {
        loop.exec();
    }
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}  // namespace crashreport
