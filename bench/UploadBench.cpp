// Peak memory of one upload of a large request body, this program's HTTP
// client beside Qt's engine, the body given as a byte array or as a file:
//
//   UploadBench [--mib 50] [--rounds 3]
//
// Each upload runs in a process of its own (a process's peak only grows)
// against a sink in yet another process that reads the body and drops it, so
// that only the client's memory is measured. Prints, per case, the growth of
// the peak resident size from before the body was made (the byte array) or
// opened (the file) to after the reply, median and range over the rounds.

#include "cdrc/ReplyGuards.h"

#include "CommandLine.h"
#include "ProcessCpu.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads each request's head and as many body bytes as it announces, drops
// them, answers "200 OK"; prints its port first.
int RunSink() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return 1;
    }
    std::printf("%d\n", server.serverPort());
    std::fflush(stdout);
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            // The head read so far, then how much of the body is still to come.
            auto head = std::make_shared<QByteArray>();
            auto left = std::make_shared<qint64>(0);
            auto inBody = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head, left, inBody] {
                while (socket->bytesAvailable() > 0) {
                    if (!*inBody) {
                        head->append(socket->read(4096));
                        const qsizetype end = head->indexOf("\r\n\r\n");
                        if (end < 0) {
                            continue;
                        }
                        const QByteArray lower = head->left(end).toLower();
                        const qsizetype at = lower.indexOf("content-length:");
                        const qint64 length =
                            at < 0 ? 0 : lower.mid(at + 15).split('\r').value(0).trimmed().toLongLong();
                        *left = length - (head->size() - end - 4);  // what came after the head is body
                        *inBody = true;
                        head->clear();
                    } else {
                        *left -= socket->read(std::min<qint64>(*left, 1 << 20)).size();
                    }
                    if (*inBody && *left <= 0) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                        *inBody = false;
                    }
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return QCoreApplication::exec();
}

// One upload; prints the peak's growth in KiB, or fails.
int RunClient(const std::string& engine, const std::string& body, qint64 bytes, int port, const QString& folder) {
    std::unique_ptr<QNetworkAccessManager> manager = engine == "qt"
                                                         ? std::make_unique<QNetworkAccessManager>()
                                                         : std::make_unique<cdrc::net::GuardedNetworkAccessManager>();
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/upload").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    const long before = PeakRssKiB();
    QNetworkReply* reply = nullptr;
    QByteArray array;
    std::unique_ptr<QFile> file;
    if (body == "bytes") {
        array = QByteArray(bytes, 'b');
        reply = manager->post(request, array);
    } else {
        file = std::make_unique<QFile>(folder + QStringLiteral("/body.bin"));
        if (!file->open(QIODevice::ReadOnly)) {
            return 1;
        }
        reply = manager->post(request, file.get());
    }
    QObject::connect(reply, &QNetworkReply::finished, qApp, &QCoreApplication::quit);
    QTimer::singleShot(120000, qApp, [] { QCoreApplication::exit(3); });
    const int rc = QCoreApplication::exec();
    if (rc != 0 || reply->error() != QNetworkReply::NoError || reply->readAll() != "ok") {
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(reply->errorString()));
        return 1;
    }
    std::printf("%ld\n", PeakRssKiB() - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string mode = OptionValue(argc, argv, "--mode", "");
    const qint64 mib = std::stoll(OptionValue(argc, argv, "--mib", "50"));
    if (mode == "sink") {
        return RunSink();
    }
    if (mode == "client") {
        return RunClient(OptionValue(argc, argv, "--engine", "this"), OptionValue(argc, argv, "--body", "bytes"),
                         mib << 20, std::stoi(OptionValue(argc, argv, "--port", "0")),
                         QString::fromStdString(OptionValue(argc, argv, "--folder", "")));
    }

    const int rounds = std::stoi(OptionValue(argc, argv, "--rounds", "3"));
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("body.bin")));
    if (!folder.isValid() || !file.open(QIODevice::WriteOnly)) {
        return 1;
    }
    const QByteArray piece(1 << 20, 'f');
    for (qint64 i = 0; i < mib; ++i) {
        file.write(piece);
    }
    file.close();

    QProcess sink;
    sink.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--mode"), QStringLiteral("sink")});
    if (!sink.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the sink did not start\n");
        return 1;
    }
    const QString port = QString::fromLatin1(sink.readLine().trimmed());

    std::printf("upload of %lld MiB, growth of the peak resident size (MiB), %d rounds\n", mib, rounds);
    std::printf("%-6s %-6s %8s %8s %8s\n", "body", "engine", "median", "min", "max");
    for (const char* body : {"bytes", "file"}) {
        for (const char* engine : {"qt", "this"}) {
            std::vector<double> growth;
            for (int round = 0; round < rounds; ++round) {
                QProcess client;
                client.start(QCoreApplication::applicationFilePath(),
                             {QStringLiteral("--mode"), QStringLiteral("client"), QStringLiteral("--engine"),
                              QString::fromLatin1(engine), QStringLiteral("--body"), QString::fromLatin1(body),
                              QStringLiteral("--mib"), QString::number(mib), QStringLiteral("--port"), port,
                              QStringLiteral("--folder"), folder.path()});
                if (!client.waitForFinished(180000) || client.exitCode() != 0) {
                    std::fprintf(stderr, "%s/%s round %d failed: %s\n", body, engine, round,
                                 client.readAllStandardError().constData());
                    continue;
                }
                growth.push_back(client.readAllStandardOutput().trimmed().toDouble() / 1024.0);
            }
            if (growth.empty()) {
                continue;
            }
            std::sort(growth.begin(), growth.end());
            std::printf("%-6s %-6s %8.1f %8.1f %8.1f\n", body, engine, growth[growth.size() / 2], growth.front(),
                        growth.back());
        }
    }
    sink.kill();
    sink.waitForFinished();
    return 0;
}
