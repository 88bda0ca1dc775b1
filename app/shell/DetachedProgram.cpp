#include "shell/DetachedProgram.h"

#include "shell/ProcessSetup.h"

#include <QByteArrayList>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace DetachedProgram {

namespace {

// What a child reports through the status pipe when it fails; nothing at
// all when the program was executed (the pipe closes on exec).
struct ChildFailure {
    int step;  // kForkStep or kExecStep
    int error;
};
constexpr int kForkStep = 1;
constexpr int kExecStep = 2;

// The descriptors of the running process: its limit, bounded by what a
// Linux process can hold at all.
constexpr rlim_t kHighestPossibleDescriptor = 1 << 20;

// In the child: report the failing step with errno and end. Async-signal-safe.
[[noreturn]] void failChild(int statusPipe, int step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] const ssize_t written = ::write(statusPipe, &failure, sizeof failure);
    ::_exit(127);
}

// In the child: every descriptor above the standard three is closed when the
// program is executed. Marked close-on-exec rather than closed, so that the
// status pipe (close-on-exec already) can still report a failed exec.
// Async-signal-safe.
void closeOnExecAboveStandardDescriptors() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Kernels before 5.11 know no such flag: each possible descriptor in turn
    // (one that is not open just fails).
    rlimit limit{};
    rlim_t highest = kHighestPossibleDescriptor;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highest = std::min(limit.rlim_cur, kHighestPossibleDescriptor);
    }
    for (rlim_t fd = 3; fd < highest; ++fd) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

QString describe(const ChildFailure& failure) {
    const QString step = failure.step == kForkStep ? QStringLiteral("fork") : QStringLiteral("exec");
    return step + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(failure.error));
}

bool fail(QString* error, const QString& reason) {
    if (error != nullptr) {
        *error = reason;
    }
    return false;
}

}  // namespace

bool start(const QString& program, const QStringList& arguments, QString* error) {
    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        return fail(error, QStringLiteral("not found: ") + program);
    }
    // Everything the children use is made before the fork: they only make
    // async-signal-safe calls.
    QByteArrayList encoded{QFile::encodeName(path)};
    for (const QString& argument : arguments) {
        encoded << QFile::encodeName(argument);
    }
    std::vector<char*> argv;
    argv.reserve(encoded.size() + 1);
    for (QByteArray& item : encoded) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);
    QByteArrayList environment = ProcessSetup::startEnvironment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (QByteArray& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    struct sigaction defaultPipeSignal {};
    defaultPipeSignal.sa_handler = SIG_DFL;
    sigemptyset(&defaultPipeSignal.sa_mask);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        return fail(error, QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno)));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(status[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::sigaction(SIGPIPE, &defaultPipeSignal, nullptr);
            closeOnExecAboveStandardDescriptors();
            ::execve(argv[0], argv.data(), envp.data());
            failChild(status[1], kExecStep);
        }
        if (grandchild < 0) {
            failChild(status[1], kForkStep);
        }
        // The program now belongs to the system, not to this process.
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(status[1]);
    if (child < 0) {
        ::close(status[0]);
        return fail(error, QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(forkError)));
    }
    // Nothing to read (end of file) once the program has been executed.
    ChildFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(status[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    if (got == 0) {
        return true;
    }
    if (got != static_cast<ssize_t>(sizeof failure)) {
        return fail(error, QStringLiteral("the start of ") + path + QStringLiteral(" reported nothing readable"));
    }
    return fail(error, describe(failure));
}

}  // namespace DetachedProgram
