#pragma once

// A crash-report ingest on 127.0.0.1 for tests: takes envelopes at
// "/api/<project>/envelope/", keeps them for assertions and answers with a
// status the test chooses (200 unless told otherwise).

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>
#include <utility>

namespace cdrc::testsupport {

// One envelope as received: its header and its items, each an item header
// with the payload bytes.
struct ReceivedEnvelope {
    QByteArray raw;
    QByteArray authHeader;
    QByteArray contentType;
    QJsonObject header;
    QList<std::pair<QJsonObject, QByteArray>> items;
    bool wellFormed = false;  // every item's length matched its payload

    // The payload of the first "event" item, parsed.
    std::optional<QJsonObject> event() const;
    // The entries of every "log" item.
    QJsonArray logEntries() const;
};

ReceivedEnvelope ParseEnvelope(const QByteArray& bytes);

class FakeReportIngest {
public:
    static constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

    FakeReportIngest();

    // "http://<key>@127.0.0.1:<port>/42"
    QString Dsn() const;
    // A DSN whose port nothing listens on.
    static QString RefusingDsn();

    // The status of every later reply.
    void ReplyWith(int status);

    QList<ReceivedEnvelope> Envelopes() const;
    // Events of every envelope received, in order.
    QList<QJsonObject> Events() const;
    QJsonArray LogEntries() const;
    int RequestCount() const { return server_.RequestCount(); }
    bool WaitForEnvelopes(int count, std::chrono::milliseconds timeout = kWaitBound) const;

private:
    FakeHttpServer server_;
};

}  // namespace cdrc::testsupport
