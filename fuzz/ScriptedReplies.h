#pragma once

// What the targets that play a server share: a server on 127.0.0.1 whose
// replies the input scripts (each a status line, then the body) and the
// check that a client's requests carry no header the client did not mean to
// write.

#include "FuzzSupport.h"

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <iterator>
#include <memory>

namespace cdrc::fuzz {

// "<status>\n<body>"; a missing or unreadable status gives 200. Final
// statuses only: an interim one would leave the client waiting.
inline testsupport::FakeReply ScriptedReply(const QByteArray& part) {
    const qsizetype newline = part.indexOf('\n');
    const QByteArray statusLine = newline < 0 ? part : part.left(newline);
    bool ok = false;
    const int status = statusLine.trimmed().toInt(&ok);
    return testsupport::FakeReply::Raw(newline < 0 ? QByteArray() : part.mid(newline + 1),
                                       ok ? std::clamp(status, 200, 599) : 200);
}

// Answers every request, whatever its method and path, with the next reply of
// the script, and with 500 and an empty body once the script is used up.
// One per process (SharedScriptedServer), scripted anew for every input.
class ScriptedServer {
public:
    ScriptedServer() : replies_(std::make_shared<Replies>()) {
        server_.SetFallback([replies = replies_](const testsupport::HttpRequestRecord&) {
            QMutexLocker lock(&replies->mutex);
            return replies->script.isEmpty() ? testsupport::FakeReply::Raw("", 500) : replies->script.takeFirst();
        });
    }

    QString BaseUrl() const { return server_.BaseUrl(); }

    // The replies to the coming requests, one per part (see ScriptedReply);
    // what is left of the last script and the requests it answered are
    // forgotten.
    void Play(const QList<QByteArray>& parts) {
        QList<testsupport::FakeReply> script;
        for (const QByteArray& part : parts) {
            script.append(ScriptedReply(part));
        }
        {
            QMutexLocker lock(&replies_->mutex);
            replies_->script = std::move(script);
        }
        server_.ClearRequests();
    }

    // The requests received since the last Play, in order.
    QList<testsupport::HttpRequestRecord> Requests() const { return server_.Requests(); }

private:
    struct Replies {
        QMutex mutex;
        QList<testsupport::FakeReply> script;
    };

    testsupport::FakeHttpServer server_;
    std::shared_ptr<Replies> replies_;  // shared with the handler on the server's thread
};

// The fuzz program's scripted server, made with the application object on
// first use and kept to the end of the process.
inline ScriptedServer& SharedScriptedServer() {
    static ScriptedServer* const server = [] {
        EnsureApplication();
        return new ScriptedServer();
    }();
    return *server;
}

// A header the network library writes on its own for a request.
inline bool IsNetworkLibraryHeader(const QByteArray& name) {
    static const char* const kOwn[] = {
        "host", "connection", "content-type", "content-length", "accept-encoding", "accept-language", "user-agent"};
    const QByteArray lower = name.toLower();
    return std::any_of(std::begin(kOwn), std::end(kOwn), [&](const char* own) { return lower == own; });
}

// Bytes a header value may be made of when it carries a token.
inline bool IsVisibleAscii(const QByteArray& value) {
    return !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace cdrc::fuzz
