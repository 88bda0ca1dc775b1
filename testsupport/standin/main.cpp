// cdrc-standin: starts the stand-in services on 127.0.0.1, prints the
// desktop program's test-override variables ("NAME=value", one a line,
// then "READY") and serves until it is terminated.
//
//   cdrc-standin [--offer-update] [--installer-key-file PATH] [--domains N] [--messages N]
//
// PATH holds the 32-byte seed of the key that signs the demo installer, in
// hexadecimal (scripts/run.sh makes one per build folder and builds the
// program to trust it); without it a fresh key signs, which no program trusts.
// --domains and --messages serve a large account: N security domains and N
// messages in all, the demo ones first.

#include "StandInServices.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <utility>

namespace {

int quitPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    cdrc::standin::StandInOptions options;
    const QStringList arguments = QCoreApplication::arguments();
    options.offerUpdate = arguments.contains(QStringLiteral("--offer-update"));
    const qsizetype keyFileAt = arguments.indexOf(QStringLiteral("--installer-key-file"));
    if (keyFileAt >= 0) {
        QFile keyFile(arguments.value(keyFileAt + 1));
        const QByteArray seed =
            keyFile.open(QIODevice::ReadOnly) ? QByteArray::fromHex(keyFile.read(128).trimmed()) : QByteArray();
        if (seed.size() != 32) {
            QTextStream(stderr) << "cdrc-standin: --installer-key-file needs a file with 64 hexadecimal digits\n";
            return 2;
        }
        options.installerSigningSeed = seed;
    }

    // SIGTERM and SIGINT end the event loop, so the servers shut down in order.
    if (::pipe(quitPipe) != 0) {
        return 1;
    }
    QSocketNotifier notifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);

    for (const auto& [flag, count] : {std::pair{QStringLiteral("--domains"), &options.domainCount},
                                      std::pair{QStringLiteral("--messages"), &options.messageCount}}) {
        const qsizetype at = arguments.indexOf(flag);
        if (at < 0) continue;
        bool ok = false;
        *count = arguments.value(at + 1).toInt(&ok);
        if (!ok || *count < 0 || *count > 1000000) {
            QTextStream(stderr) << "cdrc-standin: " << flag << " needs a count from 0 to 1000000\n";
            return 2;
        }
    }

    cdrc::standin::StandInServices services(options);
    QTextStream out(stdout);
    for (const auto& [name, value] : services.Environment()) {
        out << name << '=' << value << '\n';
    }
    out << "READY" << Qt::endl;
    const int result = app.exec();
    return result;
}
