// Starts of the program as far as the single-instance decision goes, one
// round after another in one process, for the tests that let many processes
// decide at the same moment.
//
//   app_instance_start_helper <profile root> <name>
//
// Prints "ready", then reads one command byte at a time from its standard
// input. "g" (the go signal, written to every process at once) decides: a
// second start hands over "brenvo://callback?code=<name>-<round>" and prints
// "handed-over <round>", or "gave-up <round>" when it could not, then lets go
// of its instance and prints "done <round>". The first prints
// "first <round> listening=<0 or 1>", then "received <message>" for each
// message handed over to it, until "e" ends its round ("done <round>"). The
// socket goes where XDG_RUNTIME_DIR says. The process ends when its input
// closes.

#include "shell/SingleInstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

void say(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    // Unbuffered: the test reads each line as soon as it is written.
    if (::write(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size()) {
        ::_exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <profile root> <name>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString profileRoot = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    std::unique_ptr<SingleInstance> instance;
    int round = 0;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char command = 0;
        if (::read(STDIN_FILENO, &command, 1) != 1) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        if (command == 'e' && instance) {
            instance.reset();
            say(QStringLiteral("done %1").arg(round));
            return;
        }
        if (command != 'g' || instance) {
            return;
        }
        ++round;
        instance = std::make_unique<SingleInstance>(QStringLiteral("cindrel-qt-client-single-instance"), profileRoot);
        if (instance->isRunning()) {
            const QString message = QStringLiteral("brenvo://callback?code=%1-%2").arg(name).arg(round);
            const bool handedOver = instance->sendMessage(message);
            say(QStringLiteral("%1 %2").arg(handedOver ? "handed-over" : "gave-up").arg(round));
            instance.reset();
            say(QStringLiteral("done %1").arg(round));
            return;
        }
        say(QStringLiteral("first %1 listening=%2").arg(round).arg(instance->isListening() ? 1 : 0));
        QObject::connect(instance.get(), &SingleInstance::messageReceived, &app,
                         [](const QString& message) { say(QStringLiteral("received ") + message); });
    });
    say(QStringLiteral("ready"));
    return QCoreApplication::exec();
}
