#include "shell/ProcessSetup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

extern char** environ;

namespace ProcessSetup {

namespace {

// What the process was started with, kept for the programs it starts. Set
// once, before any thread of the program's own exists.
bool applied = false;
mode_t startedWithUmask = 0;
struct sigaction startedWithFileSizeSignal {};
QByteArrayList startedWithEnvironment;

// Handed by the desktop to one start of a program; a program started later
// that found them would report that start as its own.
bool belongsToThisStartAlone(const QByteArray& entry) {
    return entry.startsWith("DESKTOP_STARTUP_ID=") || entry.startsWith("XDG_ACTIVATION_TOKEN=");
}

QByteArrayList currentEnvironment() {
    QByteArrayList entries;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const QByteArray entry(*variable);
        if (!belongsToThisStartAlone(entry)) {
            entries << entry;
        }
    }
    return entries;
}

// Runs in the child of every fork (QProcess::startDetached among them),
// before the program it starts is executed: async-signal-safe calls only.
void giveBackToChild() {
    ::umask(startedWithUmask);
    ::sigaction(SIGXFSZ, &startedWithFileSizeSignal, nullptr);
}

}  // namespace

void apply() {
    if (applied) {
        return;
    }
    applied = true;
    startedWithEnvironment = currentEnvironment();
    startedWithUmask = ::umask(077);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &startedWithFileSizeSignal);
    ::pthread_atfork(nullptr, nullptr, &giveBackToChild);
}

mode_t inheritedUmask() {
    if (applied) {
        return startedWithUmask;
    }
    const mode_t current = ::umask(077);
    ::umask(current);
    return current;
}

QByteArrayList startEnvironment() { return applied ? startedWithEnvironment : currentEnvironment(); }

}  // namespace ProcessSetup
