/*
 * Records fatal signals and uncaught exceptions in a file opened beforehand, and turns such a file
 * into a crash event. While the program runs, updateCrashScope keeps the current scope JSON in
 * fixed memory for the handler to write out. An uncaught exception passes through onTerminate into
 * abort, so the SIGABRT handler adds its part to the same file. readCrashFile has to see an old
 * file before installCrashCapture is called with the same path, because installing empties it.
 */
#include "reporting/CrashCapture.h"

#include <QCborArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>

#include <cxxabi.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace crashreport {

namespace {

// The position of a signal here is also its index in CrashState::previous.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// 256 KiB for each of the two buffers, reserved up front because the handler must not allocate.
constexpr size_t kScopeCapacity = 256 * 1024;
constexpr int kMaxFrames = 128;

// Everything the handler touches exists before any crash and is never freed.
struct CrashState {
    // -1 means that no crash file is open, and the handlers then write nothing.
    std::atomic<int> fd{-1};
    // Set by the first signal and not cleared until the next install; it stops a second report and
    // freezes the scope buffers.
    std::atomic<bool> crashing{false};
    // Two buffers: the scope is written into the one not in use, then the
    // index flips.
    char scope[2][kScopeCapacity];
    std::atomic<size_t> scopeLength[2];
    std::atomic<int> activeScope{0};
    struct sigaction previous[kSignalCount];
    std::terminate_handler previousTerminate = nullptr;
    bool installed = false;
    void* alternateStack = nullptr;
    QString path;
};

// The first call allocates. installCrashCapture makes one before it sets any handler, so onSignal
// never triggers the allocation.
CrashState& state() {
    static CrashState* const s = new CrashState;
    return *s;
}

// Continues after partial writes and interruptions; any other error drops the rest. It uses only
// write, which may be called in a signal handler.
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Replaces printf, which is not async-signal-safe. Digits fill the buffer from its end: 11 puts
// '1' at index 23 and at 22, then two characters are written from 22. Negating as unsigned keeps
// the smallest long from overflowing.
void writeNumber(int fd, long value) {
    char digits[24];
    int i = sizeof digits;
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits[--i] = '-';
    writeAll(fd, digits + i, sizeof digits - i);
}

int indexOf(int signal) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal) return i;
    }
    return -1;
}

void onSignal(int signal, siginfo_t*, void*) {
    CrashState& s = state();
    const int fd = s.fd.load();
    if (fd >= 0 && !s.crashing.exchange(true)) {
        // A crash with the scope {} gives the lines "signal", tab, 11; "scope", tab, 2; {};
        // "backtrace"; then one line per frame. readCrashFile depends on this layout.
        writeText(fd, "signal\t");
        writeNumber(fd, signal);
        writeText(fd, "\nscope\t");
        const int active = s.activeScope.load();
        const size_t length = s.scopeLength[active].load();
        // The length goes first because the JSON may itself contain newlines; the reader skips it
        // by count.
        writeNumber(fd, static_cast<long>(length));
        writeText(fd, "\n");
        writeAll(fd, s.scope[active], length);
        writeText(fd, "\nbacktrace\n");
        void* frames[kMaxFrames];
        // The symbols variant with a descriptor writes directly to the file, without the malloc of
        // backtrace_symbols.
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);
    }
    // Hand the signal to the action that was there before, as if we never
    // caught it.
    const int i = indexOf(signal);
    // The signal is blocked while its handler runs, so the raise below stays pending and the
    // restored action receives it once this handler returns.
    if (i >= 0) {
        ::sigaction(signal, &s.previous[i], nullptr);
    } else {
        ::signal(signal, SIG_DFL);
    }
    ::raise(signal);
}

void onTerminate() {
    CrashState& s = state();
    const int fd = s.fd.load();
    // crashing is only read here: setting it would keep the SIGABRT handler from adding the scope
    // and backtrace.
    if (fd >= 0 && !s.crashing.load()) {
        writeText(fd, "terminate\t");
        // Null when terminate was called without an exception, for example by destroying a
        // joinable thread. The type field then stays empty and the reader describes the crash by
        // its signal.
        if (std::type_info* type = abi::__cxa_current_exception_type()) {
            writeText(fd, type->name());
            writeText(fd, "\t");
            try {
                // Rethrowing is the way to reach what(). A thrown value of another type, such as
                // an int, lands in the catch-all and leaves just its type name.
                std::rethrow_exception(std::current_exception());
            } catch (const std::exception& e) {
                // Newlines would break the file's line structure.
                const char* what = e.what();
                // At most 1024 characters are kept. Tabs are replaced as well, since they separate
                // the fields of the line.
                for (size_t i = 0; what[i] != '\0' && i < 1024; ++i) {
                    const char c = what[i] == '\n' || what[i] == '\t' ? ' ' : what[i];
                    writeAll(fd, &c, 1);
                }
            } catch (...) {}
        }
        writeText(fd, "\n");
    }
    // Raises SIGABRT and so leads into onSignal. The earlier terminate handler is kept for
    // uninstalling and is not called here.
    std::abort();
}

QString signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return QStringLiteral("SIGSEGV");
    case SIGBUS: return QStringLiteral("SIGBUS");
    case SIGILL: return QStringLiteral("SIGILL");
    case SIGFPE: return QStringLiteral("SIGFPE");
    case SIGABRT: return QStringLiteral("SIGABRT");
    }
    return QStringLiteral("signal %1").arg(signal);
}

// Handles type names as well as functions: "St13runtime_error" becomes "std::runtime_error". A
// name that cannot be demangled is returned as it came. The buffer comes from malloc, hence the
// free.
QString demangle(const QByteArray& name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name.constData(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) {
        return QString::fromUtf8(name);
    }
    const QString result = QString::fromUtf8(plain);
    std::free(plain);
    return result;
}

// One line of backtrace_symbols_fd: "module(function+0x1f) [0x5555]".
QCborMap frameFromLine(const QByteArray& line) {
    // The groups are module, function, offset and address; the offset is not used.
    // "/opt/app/bin(main+0x1f) [0x5555]" gives package "bin", function "main" and address
    // "0x5555". With "(+0x1f)" the function group is empty and the entry is left out.
    static const QRegularExpression kShape(
        QStringLiteral(R"(^(.*?)(?:\(([^+)]*)(?:\+(0x[0-9a-fA-F]+))?\))?\s*\[(0x[0-9a-fA-F]+)\]$)"));
    QCborMap frame;
    const QRegularExpressionMatch match = kShape.match(QString::fromUtf8(line.trimmed()));
    if (!match.hasMatch()) {
        // A line of another shape is kept whole as the function name, so the frame is not lost.
        frame.insert(QStringLiteral("function"), QString::fromUtf8(line.trimmed()));
        return frame;
    }
    frame.insert(QStringLiteral("instruction_addr"), match.captured(4));
    // Only the module's file name: paths may name the user's folders.
    const QString module = QFileInfo(match.captured(1)).fileName();
    if (!module.isEmpty()) frame.insert(QStringLiteral("package"), module);
    if (!match.captured(2).isEmpty()) frame.insert(QStringLiteral("function"), demangle(match.captured(2).toUtf8()));
    return frame;
}

}  // namespace

bool installCrashCapture(const QString& crashFilePath) {
    CrashState& s = state();
    // A repeated call succeeds but keeps the first file, even if the path differs.
    if (s.installed) {
        return true;
    }
    const QByteArray path = QFile::encodeName(crashFilePath);
    // Opened now so that the handler needs no path or open call. Old content is cut off, only the
    // user can read the file, and programs started with exec do not inherit the descriptor.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    s.path = crashFilePath;
    s.crashing = false;
    s.fd = fd;

    // Load the unwinder now: the first backtrace() call may allocate.
    void* warmUp[4];
    ::backtrace(warmUp, 4);

    // Lets the handler run when the normal stack has overflowed. It applies to the calling thread
    // alone, and a later install reuses the same block.
    if (s.alternateStack == nullptr) {
        const size_t size = 64 * 1024 + SIGSTKSZ;
        s.alternateStack = std::malloc(size);
        stack_t stack{};
        stack.ss_sp = s.alternateStack;
        stack.ss_size = size;
        ::sigaltstack(&stack, nullptr);
    }
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = onSignal;
        // SA_SIGINFO selects the three-argument handler; SA_ONSTACK makes it use the alternate
        // stack where the thread has one.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignals[i], &action, &s.previous[i]);
    }
    s.previousTerminate = std::set_terminate(onTerminate);
    s.installed = true;
    return true;
}

void uninstallCrashCapture() {
    CrashState& s = state();
    if (!s.installed) {
        return;
    }
    // The earlier actions come back before the descriptor is closed, so a signal arriving after
    // that no longer reaches onSignal.
    for (int i = 0; i < kSignalCount; ++i) {
        ::sigaction(kSignals[i], &s.previous[i], nullptr);
    }
    std::set_terminate(s.previousTerminate);
    const int fd = s.fd.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    // Without a crash there is nothing to report, so the file goes.
    QFile::remove(s.path);
    s.installed = false;
}

void updateCrashScope(const QByteArray& scopeJson) {
    CrashState& s = state();
    if (s.crashing.load()) {
        return;
    }
    // With buffer 0 active the copy goes to 1, and the other way round. Callers must take turns,
    // as two overlapping calls would fill the same buffer.
    const int next = 1 - s.activeScope.load();
    // A scope above 262144 bytes is cut; the cut JSON no longer parses, and the event then starts
    // from an empty scope.
    const size_t length = std::min(static_cast<size_t>(scopeJson.size()), kScopeCapacity);
    std::memcpy(s.scope[next], scopeJson.constData(), length);
    // Bytes, then length, then index: a crash in between still finds the previous buffer complete.
    s.scopeLength[next].store(length);
    s.activeScope.store(next);
}

std::optional<QCborMap> readCrashFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    // Installing creates the file empty, so an empty one means that nothing was recorded.
    if (content.isEmpty()) {
        return std::nullopt;
    }
    int signal = 0;
    QString exceptionType;
    QString exceptionText;
    QJsonObject scope;
    QCborArray frames;
    qsizetype position = 0;
    bool inBacktrace = false;
    while (position < content.size()) {
        qsizetype end = content.indexOf('\n', position);
        if (end < 0) end = content.size();
        const QByteArray line = content.mid(position, end - position);
        position = end + 1;
        if (inBacktrace) {
            if (!line.trimmed().isEmpty()) frames.prepend(frameFromLine(line));  // oldest frame first
            continue;
        }
        const QList<QByteArray> fields = line.split('\t');
        if (fields[0] == "terminate" && fields.size() >= 2) {
            exceptionType = demangle(fields[1]);
            exceptionText = fields.size() >= 3 ? QString::fromUtf8(fields[2]) : QString();
        } else if (fields[0] == "signal" && fields.size() >= 2) {
            signal = fields[1].toInt();
        } else if (fields[0] == "scope" && fields.size() >= 2) {
            // The handler writes the length of what follows; anything else
            // (negative, not a number, past the end) is not its file.
            bool ok = false;
            const qlonglong length = fields[1].toLongLong(&ok);
            // position can be one past the end when the header line has no newline; the difference
            // is then -1 and even length 0 is refused.
            if (!ok || length < 0 || length > content.size() - position) {
                return std::nullopt;
            }
            scope = QJsonDocument::fromJson(content.mid(position, length)).object();
            // One more than the length, for the newline the handler puts after the scope: with {}
            // that is 3, which lands on "backtrace".
            position += length + 1;
        } else if (fields[0] == "backtrace") {
            inBacktrace = true;
        }
    }

    // The saved scope is the base of the event; the keys inserted below replace any of the same
    // name.
    QCborMap event = QCborValue::fromJsonValue(scope).toMap();
    event.insert(QStringLiteral("level"), QStringLiteral("fatal"));
    QCborMap exception;
    QCborMap mechanism;
    mechanism.insert(QStringLiteral("handled"), false);
    // An exception takes precedence over the SIGABRT that followed it; the signal still appears
    // under "meta".
    if (!exceptionType.isEmpty()) {
        exception.insert(QStringLiteral("type"), exceptionType);
        exception.insert(QStringLiteral("value"),
                         exceptionText.isEmpty() ? QStringLiteral("uncaught exception") : exceptionText);
        mechanism.insert(QStringLiteral("type"), QStringLiteral("terminate"));
    } else {
        exception.insert(QStringLiteral("type"), signalName(signal));
        exception.insert(QStringLiteral("value"), QStringLiteral("Fatal signal %1").arg(signal));
        mechanism.insert(QStringLiteral("type"), QStringLiteral("signalhandler"));
    }
    // Zero means that no signal line was read, as when the process ended right after the terminate
    // line.
    if (signal != 0) {
        QCborMap meta;
        QCborMap signalMeta;
        signalMeta.insert(QStringLiteral("number"), signal);
        signalMeta.insert(QStringLiteral("name"), signalName(signal));
        meta.insert(QStringLiteral("signal"), signalMeta);
        mechanism.insert(QStringLiteral("meta"), meta);
    }
    exception.insert(QStringLiteral("mechanism"), mechanism);
    if (!frames.isEmpty()) {
        QCborMap stacktrace;
        stacktrace.insert(QStringLiteral("frames"), frames);
        exception.insert(QStringLiteral("stacktrace"), stacktrace);
    }
    QCborMap exceptions;
    exceptions.insert(QStringLiteral("values"), QCborArray{exception});
    event.insert(QStringLiteral("exception"), exceptions);
    return event;
}

}  // namespace crashreport
