#include "startup/LeftoverFiles.h"

#include "cdrc/testsupport/LeftoverFileTests.h"
#include "cdrc/testsupport/NoBirthTimeFolder.h"
#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

std::map<QString, QByteArray> Contents(const QString& folder) {
    std::map<QString, QByteArray> out;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        out[name] = ReadFile(dir.filePath(name));
    }
    return out;
}

// A job of the program's (a copy, a receive), in a process of its own that
// records its files in the folder its arguments name and stops for good
// once it writes.
class StoppedJob {
public:
    StoppedJob(const QString& program, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CDRC_PAUSE_WRITING"), QStringLiteral("1"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, arguments);
    }
    ~StoppedJob() { Kill(); }

    // True once the job writes (as long as a loaded machine needs).
    bool Writing() {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(120000)) return false;
        }
        return process_.readLine().trimmed() == "writing";
    }
    void Kill() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(120000);
    }

private:
    QProcess process_;
};

// What a copy killed in the middle left goes at the next start, and nothing
// else: the user's files named like temporaries (its own source among them)
// stay. The record's folder is the owner's alone.
TEST(LeftoverFiles, TheStartRemovesWhatAKilledRunLeftAndNothingElse) {
    TempDir dir;
    const QString records = dir.filePath(QStringLiteral("data/files-in-flight"));
    const QString work = dir.filePath(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(work));
    for (const Lookalike& file : cdrc::testsupport::TemporaryLookalikes("copy.bin")) {
        WriteFile(work + '/' + QString::fromStdString(file.name),
                  QByteArray::fromStdString(cdrc::testsupport::LookalikeContent(file)));
    }
    const QString source = work + QStringLiteral("/scan.tmp.2024.02.29");
    WriteFile(source, QByteArray(9 << 20, 's'));

    // A first start, then a copy that is killed while it writes.
    EXPECT_EQ(LeftoverFiles::settle(records).removed, 0);
    const std::map<QString, QByteArray> before = Contents(work);
    {
        StoppedJob copy(QStringLiteral(CDRC_FILE_JOB_CHILD_PATH),
                        {records, QStringLiteral("copy"), source, work + QStringLiteral("/copy.bin")});
        ASSERT_TRUE(copy.Writing());
        copy.Kill();
    }
    EXPECT_EQ(Contents(work).size(), before.size() + 1) << "the killed copy's temporary";

    // The next start.
    const cdrc::LeftoverSweep swept = LeftoverFiles::settle(records);
    EXPECT_EQ(swept.removed, 1);
    EXPECT_EQ(swept.kept, 0);
    EXPECT_EQ(Contents(work), before);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(records).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(records).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A receive killed while it writes leaves its ".part"; the next start
// removes it and nothing else: the user's own ".part" files beside it, one
// under the very name the receive would have taken first, stay as they were.
TEST(LeftoverFiles, TheStartRemovesAKilledReceivesPartFileAndNoOtherPartFile) {
    TempDir dir;
    const QString records = dir.filePath(QStringLiteral("data/files-in-flight"));
    const QString inbox = dir.filePath(QStringLiteral("inbox"));
    const QString source = dir.filePath(QStringLiteral("outbox/payload.bin"));
    ASSERT_TRUE(QDir().mkpath(inbox));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(source).absolutePath()));
    WriteFile(source, QByteArray(9 << 20, 'r'));
    for (const char* name : {"payload.bin.part", "payload(2).bin.part", "notes.txt.part", "payload.bin"}) {
        WriteFile(inbox + '/' + QLatin1String(name), QByteArray("the user's own ") + name);
    }

    // A first start, then a receive that is killed while it writes.
    EXPECT_EQ(LeftoverFiles::settle(records).removed, 0);
    const std::map<QString, QByteArray> before = Contents(inbox);
    {
        StoppedJob receive(QStringLiteral(CDRC_RECEIVE_JOB_CHILD_PATH), {records, source, inbox});
        ASSERT_TRUE(receive.Writing());
        receive.Kill();
    }
    const std::map<QString, QByteArray> killed = Contents(inbox);
    EXPECT_EQ(killed.size(), before.size() + 1);
    EXPECT_EQ(killed.count(QStringLiteral("payload(1).bin.part")), 1u) << "the killed receive's file";

    // The next start.
    const auto swept = LeftoverFiles::settle(records);
    EXPECT_EQ(swept.removed, 1);
    EXPECT_EQ(swept.kept, 0);
    EXPECT_EQ(Contents(inbox), before);
}

// Where the file system keeps no birth times, a killed receive's ".part"
// still goes at the next start; another program's file that the file system
// gave the freed inode of such a ".part", under its very name, stays.
TEST(LeftoverFiles, WithoutBirthTimesAFileOnAKilledReceivesFreedInodeStays) {
    const cdrc::testsupport::NoBirthTimeFolder plain;
    if (!plain.Ready()) GTEST_SKIP() << plain.Why().toStdString();
    TempDir dir;
    const QString records = dir.filePath(QStringLiteral("data/files-in-flight"));
    const QString source = dir.filePath(QStringLiteral("outbox/payload.bin"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(source).absolutePath()));
    WriteFile(source, QByteArray(9 << 20, 'r'));
    EXPECT_EQ(LeftoverFiles::settle(records).removed, 0);
    const QString inbox = plain.path();
    for (int i = 0; i < 2; ++i) {
        StoppedJob receive(QStringLiteral(CDRC_RECEIVE_JOB_CHILD_PATH), {records, source, inbox});
        ASSERT_TRUE(receive.Writing());
        receive.Kill();
    }
    const std::map<QString, QByteArray> killed = Contents(inbox);
    ASSERT_EQ(killed.size(), 2u);
    const QString taken = inbox + QStringLiteral("/payload(1).bin.part");
    ASSERT_EQ(killed.count(QStringLiteral("payload.bin.part")), 1u);
    ASSERT_EQ(killed.count(QStringLiteral("payload(1).bin.part")), 1u);

    // The user removes one, and another program makes its own file under
    // that name: the file system gives it the freed inode.
    struct stat made {};
    ASSERT_EQ(::lstat(QFile::encodeName(taken).constData(), &made), 0);
    ASSERT_TRUE(QFile::remove(taken));
    WriteFile(taken, "another program's");
    struct stat theirs {};
    ASSERT_EQ(::lstat(QFile::encodeName(taken).constData(), &theirs), 0);
    ASSERT_EQ(theirs.st_ino, made.st_ino) << "the new file was to take the freed inode";

    const cdrc::LeftoverSweep swept = LeftoverFiles::settle(records);
    EXPECT_EQ(swept.removed, 1);
    EXPECT_EQ(swept.kept, 0);
    const std::map<QString, QByteArray> expected{{QStringLiteral("payload(1).bin.part"), "another program's"}};
    EXPECT_EQ(Contents(inbox), expected);
}

// A start whose record folder is open to others sweeps nothing there:
// another user may have written a record naming the user's ".part" into a
// file of the user's that everyone can write to and linked it in.
TEST(LeftoverFiles, TheStartSweepsNoRecordFolderOpenToOthers) {
    TempDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString records = data + QStringLiteral("/files-in-flight");
    ASSERT_TRUE(QDir().mkpath(records));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(records).constData(), 0777), 0);
    const QString movie = dir.filePath(QStringLiteral("movie.mkv.part"));
    WriteFile(movie, "the user's own");
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, QFile::encodeName(movie).constData(), AT_SYMLINK_NOFOLLOW,
                      STATX_BASIC_STATS | STATX_BTIME, &st),
              0);
    const QString birth = (st.stx_mask & STATX_BTIME) != 0
                              ? QStringLiteral("%1.%2").arg(st.stx_btime.tv_sec).arg(st.stx_btime.tv_nsec)
                              : QStringLiteral("-");
    const pid_t ended = cdrc::testsupport::EndedProcessId();
    const QString writable = dir.filePath(QStringLiteral("shared-notes.txt"));
    WriteFile(writable, QStringLiteral("file-record 1 %1\n+ 1 p %2 %3 %4 %5\n")
                            .arg(ended)
                            .arg(::makedev(st.stx_dev_major, st.stx_dev_minor))
                            .arg(st.stx_ino)
                            .arg(birth, QString::fromLatin1(QFile::encodeName(movie).toHex()))
                            .toUtf8());
    ASSERT_EQ(::chmod(QFile::encodeName(writable).constData(), 0666), 0);
    const QString linked = records + QStringLiteral("/%1-00000000000000cc.record").arg(ended);
    ASSERT_EQ(::link(QFile::encodeName(writable).constData(), QFile::encodeName(linked).constData()), 0);

    const cdrc::LeftoverSweep swept = LeftoverFiles::settle(records);
    EXPECT_EQ(swept.removed, 0);
    EXPECT_EQ(ReadFile(movie), QByteArray("the user's own"));
}

// What the program's log receives while a test runs.
class LoggedLines {
public:
    LoggedLines() {
        lines().clear();
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            std::lock_guard lock(mutex());
            lines().push_back(text);
        });
    }
    ~LoggedLines() { qInstallMessageHandler(previous_); }
    std::vector<QString> Take() {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<QString>& lines() {
        static std::vector<QString> l;
        return l;
    }
    QtMessageHandler previous_ = nullptr;
};

// How the record's folder is spoilt before the start.
enum class SpoiltRecordFolder { kNone, kLink, kOpenToOthers, kPlainFile, kParentIsAFile };

struct SpoiltCase {
    const char* name;
    SpoiltRecordFolder spoilt;
    const char* reason;  // what the start's log line says, empty for none
};

class LeftoverFilesRecordFolder : public ::testing::TestWithParam<SpoiltCase> {};

// A start that cannot keep its record says so, once, with the reason: the
// files its killed jobs leave will stay.
TEST_P(LeftoverFilesRecordFolder, TheStartLogsWhyItKeepsNoRecord) {
    TempDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString records = data + QStringLiteral("/files-in-flight");
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0700), 0);
    switch (GetParam().spoilt) {
    case SpoiltRecordFolder::kNone: break;
    case SpoiltRecordFolder::kLink:
        ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(records).constData()), 0);
        break;
    case SpoiltRecordFolder::kOpenToOthers:
        ASSERT_TRUE(QDir().mkpath(records));
        ASSERT_EQ(::chmod(QFile::encodeName(records).constData(), 0777), 0);
        break;
    case SpoiltRecordFolder::kPlainFile: WriteFile(records, "a file of the user's"); break;
    case SpoiltRecordFolder::kParentIsAFile:
        ASSERT_TRUE(QDir(data).removeRecursively());
        WriteFile(data, "a file of the user's");
        break;
    }

    LoggedLines logged;
    LeftoverFiles::log(LeftoverFiles::settle(records));
    const std::vector<QString> lines = logged.Take();

    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const QString& line = lines.front();
    EXPECT_TRUE(line.startsWith(QStringLiteral("[Startup] files left by ended runs: 0 removed, 0 kept")))
        << line.toStdString();
    const QString reason = QString::fromUtf8(GetParam().reason);
    if (reason.isEmpty()) {
        EXPECT_FALSE(line.contains(QStringLiteral("no record"))) << line.toStdString();
    } else {
        EXPECT_TRUE(line.contains(QStringLiteral("; no record of this run's files in flight is kept in ") + records +
                                  QStringLiteral(": ")))
            << line.toStdString();
        EXPECT_TRUE(line.contains(reason)) << line.toStdString();
    }
    // Nothing went where the link points.
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, LeftoverFilesRecordFolder,
                         ::testing::Values(SpoiltCase{"Usable", SpoiltRecordFolder::kNone, ""},
                                           SpoiltCase{"Link", SpoiltRecordFolder::kLink, "is a symbolic link"},
                                           SpoiltCase{"OpenToOthers", SpoiltRecordFolder::kOpenToOthers,
                                                      "other users can write to it"},
                                           SpoiltCase{"PlainFile", SpoiltRecordFolder::kPlainFile, "is not a folder"},
                                           SpoiltCase{"ParentIsAFile", SpoiltRecordFolder::kParentIsAFile,
                                                      "cannot be made the user's alone"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
