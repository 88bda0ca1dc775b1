// What the program sets for its whole process: whatever umask it is started
// with, what it creates is its user's alone (Qt's own files included); a
// write past the file-size limit fails the job that made it instead of
// ending the program; and the programs it starts get back the mask and the
// signal handling it was given. Each check runs in a child process of its
// own (a death test re-runs this program), since the settings last for the
// whole process.

#include "shell/ProcessSetup.h"

#include "shell/DetachedProgram.h"

#include "crypto/FileCopyManager.h"

#include "cdrc/Notification.h"
#include "cdrc/testsupport/FileModes.h"
#include "cdrc/testsupport/LeakCheckedExit.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSaveFile>
#include <QSettings>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using cdrc::testsupport::EndTestChild;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

// The temporary folders of a test and of its child (which runs the test's
// body again, in a process of its own) go in one folder of the test's, so
// that the test can tell whether the child left any behind.
class ProcessSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child finds the folder in its environment.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        folders_.emplace();
        hadTmp_ = qEnvironmentVariableIsSet("TMPDIR");
        savedTmp_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(folders_->path()));
    }
    void TearDown() override {
        if (!folders_) return;
        if (hadTmp_) {
            qputenv("TMPDIR", savedTmp_);
        } else {
            qunsetenv("TMPDIR");
        }
        const QStringList left =
            QDir(folders_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << "left in the temporary folder: " << qPrintable(left.join(QStringLiteral(", ")));
    }

private:
    std::optional<TempDir> folders_;
    bool hadTmp_ = false;
    QByteArray savedTmp_;
};

// The child starts as a user's shell starts the program: new files open to
// everybody to read, the file-size signal at its default.
void StartAsFromAShell() {
    ::umask(022);
    std::signal(SIGXFSZ, SIG_DFL);
}

QString Octal(mode_t mode) { return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0')); }

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Creates files and folders as Qt does on its own (settings, a saved file in
// a new folder, the cache of compiled QML) and checks their rights.
[[noreturn]] void CreateAsQtDoes(const QString& source, const QString& root, TempDir& made) {
    StartAsFromAShell();
    ProcessSetup::apply();
    QStringList failures;
    {
        QSettings settings(root + QStringLiteral("/settings/app.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("app/language"), QStringLiteral("en"));
        settings.sync();
        if (settings.status() != QSettings::NoError) failures << QStringLiteral("settings not written");
    }
    QDir().mkpath(root + QStringLiteral("/saved/deeper"));
    QSaveFile saved(root + QStringLiteral("/saved/deeper/file.txt"));
    if (!saved.open(QIODevice::WriteOnly) || saved.write("x") != 1 || !saved.commit()) {
        failures << QStringLiteral("file not saved");
    }
    qputenv("QML_DISK_CACHE_PATH", QFile::encodeName(root + QStringLiteral("/qml-cache")));
    {
        QQmlEngine engine;
        QQmlComponent component(&engine, QUrl::fromLocalFile(source));
        const std::unique_ptr<QObject> object(component.create());
        if (!object || object->property("answer").toInt() != 42) {
            failures << QStringLiteral("QML not loaded: ") + component.errorString();
        }
    }
    const auto compiled = [&] {
        return !QDir(root + QStringLiteral("/qml-cache")).entryList({QStringLiteral("*.qmlc")}).isEmpty();
    };
    if (!WaitUntil(compiled)) failures << QStringLiteral("no compiled QML in the cache");

    const auto entries = cdrc::testsupport::EntriesBelow(root);
    failures << cdrc::testsupport::OpenToOthers(entries);
    QStringList paths;
    for (const auto& entry : entries) paths << entry.path;
    for (const char* expected :
         {"settings", "settings/app.ini", "saved", "saved/deeper", "saved/deeper/file.txt", "qml-cache"}) {
        if (!paths.contains(QLatin1String(expected))) failures << QStringLiteral("missing: ") + expected;
    }
    if (!failures.isEmpty()) failures << cdrc::testsupport::Describe(entries);
    EndTestChild(failures, made);
}

TEST_F(ProcessSetupTest, EverythingTheProcessCreatesIsItsUsersAlone) {
    TempDir dir;
    const QString source = dir.filePath(QStringLiteral("Probe.qml"));
    // A type of a QML module that needs no other (the QtQml module itself
    // pulls in QtQml.Models, which this system does not install).
    WriteFile(source, "import QtQml.WorkerScript\nWorkerScript { property int answer: 42 }\n");
    const QString root = dir.filePath(QStringLiteral("made"));
    EXPECT_EXIT(CreateAsQtDoes(source, root, dir), ::testing::ExitedWithCode(0), "");
}

// Copies `source` under a file-size limit it exceeds.
[[noreturn]] void CopyPastTheLimit(const QString& source, const QString& copy, TempDir& made) {
    StartAsFromAShell();
    ProcessSetup::apply();
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 20000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    cdrc::FileCopyManager manager;
    std::optional<cdrc::Notification> failure;
    bool ended = false;
    QObject::connect(&manager, &cdrc::FileJobManager::Message,
                     [&](uint32_t, const cdrc::Notification& n) { failure = n; });
    QObject::connect(&manager, &cdrc::FileJobManager::Finish, [&](uint32_t) { ended = true; });
    manager.CopyFile(source, copy);  // the handle is dropped: the job starts
    QStringList failures;
    if (!WaitUntil([&] { return ended; })) failures << QStringLiteral("the copy did not end");
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    if (!failure) {
        failures << QStringLiteral("the copy reported no failure");
    } else if (failure->code != cdrc::Notification::kFileCopyWriteFailed ||
               failure->params.value(QStringLiteral("reason")).toString() != tooLarge) {
        failures << QStringLiteral("unexpected failure: ") + failure->DefaultText() + QStringLiteral(" ") +
                        failure->params.value(QStringLiteral("reason")).toString();
    }
    if (QFile::exists(copy)) failures << QStringLiteral("a partial copy is left");
    EndTestChild(failures, made);
}

TEST_F(ProcessSetupTest, AWriteBeyondTheFileSizeLimitFailsTheJobAndTheProgramGoesOn) {
    TempDir dir;
    const QString source = dir.filePath(QStringLiteral("source"));
    WriteFile(source, QByteArray(64 * 1024, 'x'));
    EXPECT_EXIT(CopyPastTheLimit(source, dir.filePath(QStringLiteral("copy")), dir), ::testing::ExitedWithCode(0), "");
}

// How a program is started: through Qt, or as the program itself starts
// them (the restart, the installer, the desktop's opener).
enum class Starter { Qt, Program };

// Checks its own mask and signals, and starts a shell that writes its mask
// and the signals it ignores to `report`. SIGPIPE is ignored here, as the
// web engine ignores it in the program: the shell gets it back at its default.
[[noreturn]] void StartAProgram(Starter starter, const QString& report, TempDir& made) {
    StartAsFromAShell();
    ProcessSetup::apply();
    std::signal(SIGPIPE, SIG_IGN);
    QStringList failures;
    if (CurrentUmask() != 077) failures << QStringLiteral("own mask ") + Octal(CurrentUmask());
    if (ProcessSetup::inheritedUmask() != 022) {
        failures << QStringLiteral("inherited mask ") + Octal(ProcessSetup::inheritedUmask());
    }
    struct sigaction own {};
    ::sigaction(SIGXFSZ, nullptr, &own);
    if (own.sa_handler != SIG_IGN) failures << QStringLiteral("SIGXFSZ is not ignored");
    // What a started program sees: its mask and the signals it ignores.
    const QString script =
        QStringLiteral("{ umask; grep '^SigIgn:' /proc/$$/status | cut -f2; } > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"");
    const QStringList arguments{QStringLiteral("-c"), script, QStringLiteral("sh"), report};
    const bool started = starter == Starter::Qt ? QProcess::startDetached(QStringLiteral("/bin/sh"), arguments)
                                                : DetachedProgram::start(QStringLiteral("/bin/sh"), arguments);
    if (!started) {
        failures << QStringLiteral("the shell did not start");
    } else if (!WaitUntil([&] { return QFile::exists(report); })) {
        failures << QStringLiteral("the shell wrote nothing");
    } else {
        QFile file(report);
        file.open(QIODevice::ReadOnly);
        const QByteArray text = file.readAll();
        const QList<QByteArray> lines = text.trimmed().split('\n');
        if (lines.size() != 2) {
            failures << QStringLiteral("unexpected report: ") + QString::fromUtf8(text);
        } else {
            if (lines[0].trimmed() != "0022") {
                failures << QStringLiteral("started program's mask ") + QString::fromUtf8(lines[0]);
            }
            bool ok = false;
            const qulonglong ignored = lines[1].trimmed().toULongLong(&ok, 16);
            if (!ok || (ignored & (1ULL << (SIGXFSZ - 1))) != 0) {
                failures << QStringLiteral("started program ignores SIGXFSZ: ") + QString::fromUtf8(lines[1]);
            }
            if (!ok || (ignored & (1ULL << (SIGPIPE - 1))) != 0) {
                failures << QStringLiteral("started program ignores SIGPIPE: ") + QString::fromUtf8(lines[1]);
            }
        }
    }
    EndTestChild(failures, made);
}

TEST_F(ProcessSetupTest, ProgramsItStartsGetBackTheMaskAndSignalsItWasGiven) {
    for (const Starter starter : {Starter::Qt, Starter::Program}) {
        SCOPED_TRACE(starter == Starter::Qt ? "started through Qt" : "started as the program starts programs");
        TempDir dir;
        EXPECT_EXIT(StartAProgram(starter, dir.filePath(QStringLiteral("child.txt")), dir),
                    ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
