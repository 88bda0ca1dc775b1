/*
 * Runs the blocking HTTP calls of the room API. Each call builds a capped request, waits for the
 * reply in a local event loop, and turns the outcome first into a RoomReply and then into a JSON
 * object whose members fill the caller's outputs. A failure at either stage passes its user-facing
 * text up unchanged. Between calls only the address and the TLS flag are kept.
 */
#include "RoomClient.h"

#include "ServiceUrl.h"
#include "TlsPolicy.h"

#include "cdrc/ReplyGuards.h"

#include <QByteArray>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

#include <utility>

namespace cdrc::transfer {

namespace {

constexpr char kUnparsableReply[] = "信令服务返回了无法解析的应答";
constexpr char kReplyTooLarge[] = "信令服务返回的应答过大";

struct RoomReply {
    bool ok = false;
    QByteArray body;
    std::string error;
};

QNetworkRequest MakeRequest(const QByteArray& encodedUrl, bool insecureTls) {
    QNetworkRequest request(QUrl::fromEncoded(encodedUrl, QUrl::StrictMode));
    // Its reply is capped, which holds over HTTP/1.1 only.
    net::PrepareCappedRequest(request);
    if (insecureTls && encodedUrl.toLower().startsWith("https://")) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        request.setSslConfiguration(tls);
        WarnCertificateChecksOff(QStringLiteral("room request ") + QString::fromUtf8(encodedUrl));
    }
    return request;
}

// Waits for `reply` at most kRoomReplyTimeoutMs (aborting it then) and maps the
// outcome to the body or a failure text. A reply that grows past
// kMaxRoomReplyBytes (or whose header section passes its cap) is cut short
// and reported as too large.
RoomReply AwaitReply(QNetworkReply* reply) {
    QEventLoop loop;
    // Connected before the watch, so that an abort there is still seen.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    net::WatchReply(reply, {kMaxRoomReplyBytes, std::chrono::milliseconds(kRoomReplyTimeoutMs)}, &loop);
    // A reply that has already finished emits no second signal, and a quit sent before exec() has
    // no effect, so entering the loop then would block for good.
    if (!reply->isFinished()) {
        loop.exec();
    }
    RoomReply result;
    // Must come before the error code is looked at: a reply cut short for its size would otherwise
    // be taken for a cancelled one and reported as a timeout.
    if (net::ReplyTooLarge(reply, kMaxRoomReplyBytes)) {
        reply->deleteLater();
        result.error = kReplyTooLarge;
        return result;
    }
    if (reply->isOpen()) result.body = reply->readAll();
    const QNetworkReply::NetworkError code = reply->error();
    const QString text = reply->errorString();
    reply->deleteLater();
    // Qt also reports HTTP statuses from 400 up as errors, so the body of such a reply is never
    // parsed for a message.
    if (code == QNetworkReply::NoError) {
        result.ok = true;
    } else if (code == QNetworkReply::OperationCanceledError) {
        result.error = "连接文件传输服务超时";
    } else if (!text.isEmpty()) {
        result.error = "无法连接文件传输服务: " + text.toStdString();
    } else {
        result.error = "无法连接文件传输服务";
    }
    return result;
}

// The reply's body as a JSON object, or false with the failure text.
bool ReadObject(const RoomReply& reply, QJsonObject* root, std::string* error) {
    if (!reply.ok) {
        *error = reply.error;
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    // Also covers an empty body and malformed JSON, which give a null document, and a valid array.
    if (!document.isObject()) {
        *error = kUnparsableReply;
        return false;
    }
    *root = document.object();
    return true;
}

}  // namespace

RoomClient::RoomClient(std::string baseUrl, bool insecureTls)
    : baseUrl_(HttpServiceBase(baseUrl)), insecureTls_(insecureTls) {}

bool RoomClient::CreateRoom(std::string* code, std::string* error) {
    net::GuardedNetworkAccessManager manager;
    QNetworkRequest request = MakeRequest(QByteArray::fromStdString(baseUrl_ + "/api/create-room"), insecureTls_);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QJsonObject root;
    if (!ReadObject(AwaitReply(manager.post(request, QByteArrayLiteral("{}"))), &root, error)) return false;
    if (root.value(QLatin1String("success")) == QJsonValue(true)) {
        // Only a JSON string counts: a numeric code such as 1234 reads as empty and fails below.
        const std::string issued = root.value(QLatin1String("code")).toString().toStdString();
        if (issued.empty()) {
            *error = "信令服务未返回取件码";
            return false;
        }
        *code = issued;
        return true;
    }
    const std::string message = root.value(QLatin1String("message")).toString().toStdString();
    *error = message.empty() ? "创建传输房间失败" : message;
    return false;
}

bool RoomClient::QueryRoom(const std::string& code, RoomStatus* status, std::string* error) {
    net::GuardedNetworkAccessManager manager;
    // The code is escaped so that an "&" or "#" in it stays part of the value. On failure
    // `*status` is left untouched.
    const QNetworkRequest request =
        MakeRequest(QByteArray::fromStdString(baseUrl_ + "/api/room-info?code=" + PercentEncode(code)), insecureTls_);
    QJsonObject root;
    if (!ReadObject(AwaitReply(manager.get(request)), &root, error)) return false;
    // A missing or non-boolean member reads as false, so an object with none of them still
    // succeeds.
    const auto flag = [&root](const char* key) { return root.value(QLatin1String(key)).toBool(false); };
    status->exists = flag("exists");
    status->sender_online = flag("sender_online");
    status->receiver_online = flag("receiver_online");
    status->is_room_full = flag("is_room_full");
    return true;
}

}  // namespace cdrc::transfer
