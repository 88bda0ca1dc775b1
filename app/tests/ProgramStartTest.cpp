// Every program the desktop program starts (the installer, the desktop's
// opener for folders and web pages, itself again) holds none of its
// descriptors: while this process holds a pipe, a socket and a database file
// open without close-on-exec, the started program (app_descriptor_report)
// finds only its standard input, output and error open, and is not a child
// of this process. It gets the environment the program was started with,
// none of the variables the program sets for its own run. The restart after
// a server switch is checked on the real program by the start-up smoke test;
// here the start it is made with.

#include "shell/DesktopOpener.h"
#include "shell/DetachedProgram.h"
#include "shell/PathManager.h"
#include "shell/ProcessSetup.h"
#include "shell/UpdateManager.h"
#include "startup/RenderSettings.h"

#include "cdrc/testsupport/LeakCheckedExit.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using cdrc::testsupport::EndTestChild;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kReportProgram = QStringLiteral(CINDREL_DESCRIPTOR_REPORT_PATH);

// Descriptors of this process that nothing marks close-on-exec, as a
// library's sockets to its helpers or an open database file are.
class HeldDescriptors {
public:
    explicit HeldDescriptors(const QString& databaseFile) {
        int pipeEnds[2];
        int socketEnds[2];
        if (::pipe(pipeEnds) == 0) fds_ << pipeEnds[0] << pipeEnds[1];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds) == 0) fds_ << socketEnds[0] << socketEnds[1];
        const int file = ::open(QFile::encodeName(databaseFile).constData(), O_RDWR | O_CREAT, 0600);
        if (file >= 0) fds_ << file;
    }
    ~HeldDescriptors() {
        for (int fd : fds_) ::close(fd);
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

    bool complete() const { return fds_.size() == 5; }
    // What /proc/<pid>/fd shows for each.
    QStringList targets() const {
        QStringList out;
        for (int fd : fds_) out << QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
        return out;
    }

private:
    QList<int> fds_;
};

class ProgramStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        report_ = dir_.filePath(QStringLiteral("report.txt"));
        savedReport_ = qgetenv("CINDREL_DESCRIPTOR_REPORT");
        savedPath_ = qgetenv("PATH");
        qputenv("CINDREL_DESCRIPTOR_REPORT", QFile::encodeName(report_));
        // The desktop's opener found first in PATH is the report program.
        const QString bin = dir_.filePath(QStringLiteral("bin"));
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QFile::link(kReportProgram, bin + QStringLiteral("/xdg-open")));
        qputenv("PATH", QFile::encodeName(bin) + ':' + savedPath_);
    }
    void TearDown() override {
        qputenv("CINDREL_DESCRIPTOR_REPORT", savedReport_);
        qputenv("PATH", savedPath_);
    }

    TempDir dir_;
    QString report_;
    QByteArray savedReport_;
    QByteArray savedPath_;
};

// Each way the program starts another program; the report program stands in
// for the started one (directly, or as the desktop's opener).
struct Starter {
    const char* name;
    // True when the start reported success.
    std::function<bool()> start;
    const char* argument;  // the one argument it is given, if any
};

std::vector<Starter> starters(const QString& folder) {
    return {
        {"detached start (the restart's)",
         [] { return DetachedProgram::start(kReportProgram, {QStringLiteral("--server-switched")}); },
         "--server-switched"},
        {"installer", [] { return InstallerLauncher::system().startDetached(kReportProgram); }, nullptr},
        {"installer's folder shown by the desktop",
         [folder] { return InstallerLauncher::system().openWithDesktop(folder); }, "file://"},
        {"cache folder shown by the desktop",
         [folder] {
             PathManager paths(folder);
             return paths.openTempDir();
         },
         "file://"},
        // What the interface opens through Qt (Qt.openUrlExternally).
        {"web page opened through Qt",
         [] {
             std::unique_ptr<DesktopOpener> opener(DesktopOpener::install(nullptr));
             return QDesktopServices::openUrl(QUrl(QStringLiteral("https://127.0.0.1/help")));
         },
         "https://127.0.0.1/help"},
        {"folder opened through Qt",
         [folder] {
             std::unique_ptr<DesktopOpener> opener(DesktopOpener::install(nullptr));
             return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
         },
         "file://"},
    };
}

// Starts the report program the way `starter` does and returns its report's
// lines; empty when it did not start or wrote nothing.
QStringList startAndReport(const Starter& starter, const QString& report) {
    QFile::remove(report);
    if (!starter.start() || !WaitUntil([&report] { return QFile::exists(report); })) return {};
    return QString::fromUtf8(ReadFile(report)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST_F(ProgramStartTest, StartedProgramsHoldOnlyTheStandardDescriptors) {
    const QString folder = dir_.filePath(QStringLiteral("cache"));
    ASSERT_TRUE(QDir().mkpath(folder));
    HeldDescriptors held(dir_.filePath(QStringLiteral("domain.db-wal")));
    ASSERT_TRUE(held.complete()) << "the test could not open its own descriptors";
    const QStringList heldTargets = held.targets();

    for (const Starter& c : starters(folder)) {
        SCOPED_TRACE(c.name);
        const QStringList lines = startAndReport(c, report_);
        ASSERT_FALSE(lines.isEmpty()) << "the program did not start or wrote no report";
        QStringList descriptors;
        QStringList arguments;
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("fd "))) descriptors << line.section(QLatin1Char(' '), 1, 1);
            if (line.startsWith(QLatin1String("argument "))) arguments << line.mid(9);
            for (const QString& target : heldTargets) {
                EXPECT_FALSE(line.startsWith(QLatin1String("fd ")) && line.endsWith(QLatin1Char(' ') + target))
                    << "holds a descriptor of the test: " << line.toStdString();
            }
        }
        EXPECT_EQ(descriptors.join(QLatin1Char(' ')).toStdString(), "0 1 2")
            << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(lines.contains(QStringLiteral("parent %1").arg(::getpid())))
            << "the started program is a child of this process";
        if (c.argument == nullptr) {
            EXPECT_TRUE(arguments.isEmpty()) << arguments.join(QLatin1Char(' ')).toStdString();
        } else {
            ASSERT_EQ(arguments.size(), 1);
            EXPECT_TRUE(arguments.at(0).startsWith(QLatin1String(c.argument))) << arguments.at(0).toStdString();
        }
    }
}

// A variable the program sets for its own run, and the value it has when
// the program starts (null: unset).
struct OwnVariable {
    const char* name;
    const char* atStart;
};

// As a shell starts the program: the user chose the atlas width, the other
// variables the program sets are unset; the desktop handed over a start-up
// notification id and an activation token that belong to this start alone
// (Qt takes them out of the environment when it reads them).
const OwnVariable kOwnVariables[] = {
    {"QML_DISK_CACHE_PATH", nullptr},
    {"QSG_RHI_BACKEND", nullptr},
    {"QSG_ATLAS_WIDTH", "2048"},
    {"QSG_ATLAS_HEIGHT", nullptr},
    {"QT_WEBVIEW_PLUGIN", nullptr},
    {"force_s3tc_enable", nullptr},
    {"QTWEBENGINE_DISABLE_SANDBOX", nullptr},
};
const char* const kStartTokens[] = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
constexpr char kUserVariable[] = "CINDREL_TEST_USER_SETTING";

// Runs in a process of its own (a death test's child), since the program's
// set-up lasts for the whole process: starts as from a shell, sets up the
// process and its variables as the program and its web engine do, starts
// the report program in every way the program starts programs, and ends
// with 0 when each got the environment the process was started with; else
// with 1 and the differences on standard error.
[[noreturn]] void StartProgramsAfterTheOwnSettings(const QString& folder, const QString& report, TempDir& made) {
    for (const OwnVariable& variable : kOwnVariables) {
        if (variable.atStart == nullptr) {
            qunsetenv(variable.name);
        } else {
            qputenv(variable.name, variable.atStart);
        }
    }
    for (const char* token : kStartTokens) qputenv(token, "handed-to-this-start");
    qputenv(kUserVariable, "from the shell");

    ProcessSetup::apply();
    for (const char* token : kStartTokens) qunsetenv(token);
    RenderSettings::applyDefaults();
    qputenv("QML_DISK_CACHE_PATH", QFile::encodeName(folder + QStringLiteral("/qml/disk-cache")));
    qputenv("QT_WEBVIEW_PLUGIN", "webengine");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("force_s3tc_enable", "true");

    QStringList failures;
    for (const Starter& starter : starters(folder)) {
        const QString name = QString::fromLatin1(starter.name);
        const QStringList lines = startAndReport(starter, report);
        if (lines.isEmpty()) {
            failures << name + QStringLiteral(": did not start or wrote no report");
            continue;
        }
        std::map<std::string, std::string> environment;
        for (const QString& line : lines) {
            if (!line.startsWith(QLatin1String("env "))) continue;
            const QString entry = line.mid(4);
            const qsizetype equals = entry.indexOf(QLatin1Char('='));
            environment[entry.left(equals).toStdString()] = entry.mid(equals + 1).toStdString();
        }
        const auto expect = [&](const char* variable, const char* wanted) {
            const auto found = environment.find(variable);
            const QString got =
                found == environment.end() ? QStringLiteral("(unset)") : QString::fromStdString(found->second);
            const QString want = wanted == nullptr ? QStringLiteral("(unset)") : QString::fromUtf8(wanted);
            if (got != want) {
                failures << QStringLiteral("%1: %2 is %3, was %4 at the start")
                                .arg(name, QLatin1String(variable), got, want);
            }
        };
        for (const OwnVariable& variable : kOwnVariables) expect(variable.name, variable.atStart);
        for (const char* token : kStartTokens) expect(token, nullptr);
        expect(kUserVariable, "from the shell");
        expect("CINDREL_DESCRIPTOR_REPORT", report.toUtf8().constData());
    }
    EndTestChild(failures, made);
}

TEST_F(ProgramStartTest, StartedProgramsGetTheEnvironmentTheProgramWasStartedWith) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString folder = dir_.filePath(QStringLiteral("cache"));
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EXIT(StartProgramsAfterTheOwnSettings(folder, report_, dir_), ::testing::ExitedWithCode(0), "");
}

// A start that does not happen says so, with the reason: it is never taken
// for a started program.
TEST_F(ProgramStartTest, AStartThatFailsIsReportedWithItsReason) {
    const QString notExecutable = dir_.filePath(QStringLiteral("installer.run"));
    cdrc::testsupport::WriteFile(notExecutable, "#!/bin/sh\n");
    struct Case {
        const char* name;
        QString program;
        const char* reason;
    };
    const Case cases[] = {
        {"missing file", dir_.filePath(QStringLiteral("missing")), "exec: No such file or directory"},
        {"file that may not be executed", notExecutable, "exec: Permission denied"},
        {"name found nowhere in PATH", QStringLiteral("cindrel-no-such-program"), "not found: cindrel-no-such-program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(DetachedProgram::start(c.program, {}, &error));
        EXPECT_EQ(error.toStdString(), c.reason);
    }
    QFile::remove(report_);
    // With no program to open them with, addresses are not opened either.
    qputenv("PATH", QFile::encodeName(dir_.filePath(QStringLiteral("empty"))));
    const QByteArray browsers[] = {qgetenv("BROWSER"), qgetenv("DEFAULT_BROWSER")};
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
    EXPECT_FALSE(DesktopOpener::open(QUrl(QStringLiteral("https://127.0.0.1/help"))));
    if (!browsers[0].isEmpty()) qputenv("BROWSER", browsers[0]);
    if (!browsers[1].isEmpty()) qputenv("DEFAULT_BROWSER", browsers[1]);
    EXPECT_FALSE(QFile::exists(report_));
}

}  // namespace
