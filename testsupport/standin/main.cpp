// cdrc-standin: starts the stand-in services on 127.0.0.1, prints the
// desktop program's test-override variables ("NAME=value", one a line,
// then "READY") and serves until it is terminated.
//
//   cdrc-standin [--offer-update]

#include "StandInServices.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <unistd.h>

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
    options.offerUpdate = QCoreApplication::arguments().contains(QStringLiteral("--offer-update"));

    // SIGTERM and SIGINT end the event loop, so the servers shut down in order.
    if (::pipe(quitPipe) != 0) {
        return 1;
    }
    QSocketNotifier notifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);

    cdrc::standin::StandInServices services(options);
    QTextStream out(stdout);
    for (const auto& [name, value] : services.Environment()) {
        out << name << '=' << value << '\n';
    }
    out << "READY" << Qt::endl;
    const int result = app.exec();
    return result;
}
