/*
 * Receives report envelopes on a local HTTP server and gives them back to a test in parsed form.
 * The server records the requests; Envelopes parses them anew on each call, and Events and
 * LogEntries pick their items out of that result. ReplyWith sets the status a sender sees,
 * starting with 200 from the constructor.
 */
#include "cdrc/testsupport/FakeReportIngest.h"

#include <QJsonDocument>
#include <QUrl>

#include <atomic>
#include <memory>

namespace cdrc::testsupport {

namespace {

// The 42 must match the project at the end of Dsn, from which a client derives this path.
const QString kEnvelopePath = QStringLiteral("/api/42/envelope/");

}  // namespace

// Gives the first event item only. A payload that is no JSON object yields an empty object, not
// nullopt.
std::optional<QJsonObject> ReceivedEnvelope::event() const {
    for (const auto& [itemHeader, payload] : items) {
        if (itemHeader.value(QStringLiteral("type")).toString() == QLatin1String("event")) {
            return QJsonDocument::fromJson(payload).object();
        }
    }
    return std::nullopt;
}

// Each log item carries a batch under "items"; the batches are joined in the order they arrived.
QJsonArray ReceivedEnvelope::logEntries() const {
    QJsonArray entries;
    for (const auto& [itemHeader, payload] : items) {
        if (itemHeader.value(QStringLiteral("type")).toString() == QLatin1String("log")) {
            for (const QJsonValue& entry :
                 QJsonDocument::fromJson(payload).object().value(QStringLiteral("items")).toArray()) {
                entries.append(entry);
            }
        }
    }
    return entries;
}

// Expects a header line, then for each item a header line and a payload of the declared length. In
// {} newline {"length":2} newline ab newline, the item header starts at 3, the payload at 16, and
// parsing ends at 19.
ReceivedEnvelope ParseEnvelope(const QByteArray& bytes) {
    ReceivedEnvelope envelope;
    envelope.raw = bytes;
    qsizetype position = bytes.indexOf('\n');
    if (position < 0) return envelope;
    envelope.header = QJsonDocument::fromJson(bytes.left(position)).object();
    ++position;
    envelope.wellFormed = true;
    while (position < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', position);
        if (end < 0) break;
        const QJsonObject itemHeader = QJsonDocument::fromJson(bytes.mid(position, end - position)).object();
        // A missing length becomes -1 and marks the envelope as malformed below; items read before
        // it are kept.
        const qsizetype length = itemHeader.value(QStringLiteral("length")).toInteger(-1);
        position = end + 1;
        if (length < 0 || position + length > bytes.size()) {
            envelope.wellFormed = false;
            break;
        }
        // Cut by length, so a payload may itself contain newlines.
        envelope.items.append({itemHeader, bytes.mid(position, length)});
        position += length;
        // The newline after a payload is not part of its length and may be absent after the last
        // item.
        if (position < bytes.size() && bytes[position] == '\n') ++position;
    }
    return envelope;
}

FakeReportIngest::FakeReportIngest() { ReplyWith(200); }

QString FakeReportIngest::Dsn() const {
    return QStringLiteral("http://%1@127.0.0.1:%2/42").arg(QLatin1String(kKey)).arg(server_.Port());
}

QString FakeReportIngest::RefusingDsn() {
    QUrl url(FakeHttpServer::RefusingUrl());
    url.setUserName(QLatin1String(kKey));
    url.setPath(QStringLiteral("/42"));
    return url.toString();
}

void FakeReportIngest::ReplyWith(int status) {
    server_.Route("POST", kEnvelopePath, FakeReply::Raw(QByteArrayLiteral("{}"), status));
}

QList<ReceivedEnvelope> FakeReportIngest::Envelopes() const {
    QList<ReceivedEnvelope> envelopes;
    for (const HttpRequestRecord& request : server_.RequestsTo(kEnvelopePath)) {
        ReceivedEnvelope envelope = ParseEnvelope(request.body);
        envelope.authHeader = request.Header("X-Sentry-Auth");
        envelope.contentType = request.Header("Content-Type");
        envelopes.append(envelope);
    }
    return envelopes;
}

QList<QJsonObject> FakeReportIngest::Events() const {
    QList<QJsonObject> events;
    for (const ReceivedEnvelope& envelope : Envelopes()) {
        if (std::optional<QJsonObject> event = envelope.event()) events.append(*event);
    }
    return events;
}

QJsonArray FakeReportIngest::LogEntries() const {
    QJsonArray entries;
    for (const ReceivedEnvelope& envelope : Envelopes()) {
        for (const QJsonValue& entry : envelope.logEntries()) entries.append(entry);
    }
    return entries;
}

bool FakeReportIngest::WaitForEnvelopes(int count, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(count, timeout);
}

}  // namespace cdrc::testsupport
