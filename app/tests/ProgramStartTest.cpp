// Every program the desktop program starts (the installer, the desktop's
// opener for folders and web pages, itself again) holds none of its
// descriptors: while this process holds a pipe, a socket and a database file
// open without close-on-exec, the started program (app_descriptor_report)
// finds only its standard input, output and error open, and is not a child
// of this process. The restart after a server switch is checked on the real
// program by the start-up smoke test; here the start it is made with.

#include "shell/DesktopOpener.h"
#include "shell/DetachedProgram.h"
#include "shell/PathManager.h"
#include "shell/UpdateManager.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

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

TEST_F(ProgramStartTest, StartedProgramsHoldOnlyTheStandardDescriptors) {
    struct Case {
        const char* name;
        // Starts the report program (directly, or as the desktop's opener);
        // true when the start reported success.
        std::function<bool(ProgramStartTest&)> start;
        const char* argument;  // the one argument it is given, if any
    };
    const QString folder = dir_.filePath(QStringLiteral("cache"));
    const Case cases[] = {
        {"detached start (the restart's)",
         [](ProgramStartTest&) {
             return DetachedProgram::start(kReportProgram, {QStringLiteral("--server-switched")});
         },
         "--server-switched"},
        {"installer", [](ProgramStartTest&) { return InstallerLauncher::system().startDetached(kReportProgram); },
         nullptr},
        {"installer's folder shown by the desktop",
         [&folder](ProgramStartTest&) { return InstallerLauncher::system().openWithDesktop(folder); }, "file://"},
        {"cache folder shown by the desktop",
         [&folder](ProgramStartTest&) {
             PathManager paths(folder);
             return paths.openTempDir();
         },
         "file://"},
        // What the interface opens through Qt (Qt.openUrlExternally).
        {"web page opened through Qt",
         [](ProgramStartTest&) {
             std::unique_ptr<DesktopOpener> opener(DesktopOpener::install(nullptr));
             return QDesktopServices::openUrl(QUrl(QStringLiteral("https://127.0.0.1/help")));
         },
         "https://127.0.0.1/help"},
        {"folder opened through Qt",
         [&folder](ProgramStartTest&) {
             std::unique_ptr<DesktopOpener> opener(DesktopOpener::install(nullptr));
             return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
         },
         "file://"},
    };
    ASSERT_TRUE(QDir().mkpath(folder));
    HeldDescriptors held(dir_.filePath(QStringLiteral("domain.db-wal")));
    ASSERT_TRUE(held.complete()) << "the test could not open its own descriptors";
    const QStringList heldTargets = held.targets();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(report_);
        ASSERT_TRUE(c.start(*this)) << "the start reported a failure";
        ASSERT_TRUE(WaitUntil([this] { return QFile::exists(report_); })) << "the started program wrote no report";
        const QStringList lines = QString::fromUtf8(ReadFile(report_)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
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
