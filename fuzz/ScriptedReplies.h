#pragma once

// What the targets that play a server share: replies scripted by the input
// (a status line, then the body) and the check that a client's requests
// carry no header the client did not mean to write.

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QByteArray>

#include <algorithm>
#include <iterator>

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
