// Peak memory of the crash-report sender while the ingest answers its
// envelope with an endless fast 200 reply. One reply per run, since the peak
// of a process only grows:
//
//   ReportReplyBench --body chunked|nolength [--mib 400]
//
// The reply's body is that many MiB (a finite stand-in for an endless one, so
// that an uncapped sender ends too), in chunked encoding or without any
// length, ended by closing the connection. Prints the peak resident size
// before the envelope went out and after the sender was done with it, the
// bytes the server handed to the socket, and the time the request took.

#include "reporting/EnvelopeSender.h"
#include "reporting/Outbox.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include "CommandLine.h"
#include "ProcessCpu.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string body = OptionValue(argc, argv, "--body", "chunked");
    if (body != "chunked" && body != "nolength") {
        std::fprintf(stderr, "--body is chunked or nolength\n");
        return 2;
    }
    const qint64 mib = std::stoll(OptionValue(argc, argv, "--mib", "400"));

    const QString path = QStringLiteral("/api/42/envelope/");
    cdrc::testsupport::FakeHttpServer server;
    cdrc::testsupport::FakeReply reply = cdrc::testsupport::FakeReply::Generated(mib * 1024 * 1024, false);
    reply.closeDelimited = body == "nolength";
    server.Route("POST", path, reply);

    cdrc::testsupport::TempDir dir;
    crashreport::Outbox outbox(dir.filePath(QStringLiteral("outbox")), 10, 1 << 20);
    if (!outbox.ensureFolder() || !outbox.store(QByteArrayLiteral("{}\n{\"type\":\"event\",\"length\":2}\n{}\n"))) {
        std::fprintf(stderr, "the outbox could not be written\n");
        return 1;
    }
    crashreport::EnvelopeSender sender(outbox, server.Url(path), QByteArrayLiteral("auth"));

    const long before = PeakRssKiB();
    QElapsedTimer clock;
    clock.start();
    sender.start();
    const bool taken = sender.waitUntilEmpty(std::chrono::minutes(10));
    const qint64 elapsed = clock.elapsed();
    sender.stop();
    const long after = PeakRssKiB();
    if (server.RequestCount() < 1) {
        std::fprintf(stderr, "no request reached the server\n");
        return 1;
    }
    const cdrc::testsupport::HttpRequestRecord request = server.Requests().value(0);
    std::printf("body=%s offered=%lld MiB sent=%.1f MiB closed_early=%d taken=%d time=%lld ms\n", body.c_str(),
                static_cast<long long>(mib), static_cast<double>(request.replyBodyBytesSent) / (1024.0 * 1024.0),
                request.clientClosedEarly ? 1 : 0, taken ? 1 : 0, static_cast<long long>(elapsed));
    std::printf("peak RSS before %.1f MiB, after %.1f MiB, growth %.1f MiB\n", static_cast<double>(before) / 1024.0,
                static_cast<double>(after) / 1024.0, static_cast<double>(after - before) / 1024.0);
    return taken ? 0 : 1;
}
