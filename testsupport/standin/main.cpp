// cdrc-standin: starts the stand-in services on 127.0.0.1, prints the
// desktop program's test-override variables ("NAME=value", one a line,
// then "READY") and serves until it is terminated.
//
//   cdrc-standin [--offer-update] [--refuse-sign-ins N] [--installer-key-file PATH]
//                [--key-service-key-file PATH] [--prefer-addresses-of PATH]
//                [--domains N] [--messages N]
//
// --refuse-sign-ins: the first N sign-ins end as if the user had cancelled
// the sign-on server's consent page.
// --installer-key-file: the 32-byte seed of the key that signs the demo
// installer, in hexadecimal (scripts/run.sh makes one per build folder and
// builds the program to trust it); without it a fresh key signs, which no
// program trusts. --key-service-key-file: the demo user's 32-byte transit key
// at the key service, in hexadecimal, so that the program's local database
// opens again in a later run; without it a fresh key. --prefer-addresses-of:
// what an earlier run printed; its REST and real-time ports are asked for
// again, so the program finds its profile again (other ports when taken).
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
    const qsizetype refusalsAt = arguments.indexOf(QStringLiteral("--refuse-sign-ins"));
    if (refusalsAt >= 0) {
        bool ok = false;
        options.refusedSignIns = arguments.value(refusalsAt + 1).toInt(&ok);
        if (!ok || options.refusedSignIns < 0) {
            QTextStream(stderr) << "cdrc-standin: --refuse-sign-ins needs a count\n";
            return 2;
        }
    }
    // A 32-byte value given as 64 hexadecimal digits in the file named after `option`.
    const auto readKeyFile = [&arguments](const char* option, QByteArray* target) {
        const qsizetype at = arguments.indexOf(QLatin1String(option));
        if (at < 0) {
            return true;
        }
        QFile keyFile(arguments.value(at + 1));
        const QByteArray key =
            keyFile.open(QIODevice::ReadOnly) ? QByteArray::fromHex(keyFile.read(128).trimmed()) : QByteArray();
        if (key.size() != 32) {
            QTextStream(stderr) << "cdrc-standin: " << option << " needs a file with 64 hexadecimal digits\n";
            return false;
        }
        *target = key;
        return true;
    };
    if (!readKeyFile("--installer-key-file", &options.installerSigningSeed) ||
        !readKeyFile("--key-service-key-file", &options.keyServiceKey)) {
        return 2;
    }
    const qsizetype earlierAt = arguments.indexOf(QStringLiteral("--prefer-addresses-of"));
    if (earlierAt >= 0) {
        // A missing file is a first run: nothing to prefer.
        QFile earlier(arguments.value(earlierAt + 1));
        if (earlier.open(QIODevice::ReadOnly)) {
            cdrc::standin::PreferEarlierAddresses(earlier.read(64 * 1024), &options);
        }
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
