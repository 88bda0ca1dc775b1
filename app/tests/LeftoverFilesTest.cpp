#include "startup/LeftoverFiles.h"

#include "cdrc/testsupport/LeftoverFileTests.h"
#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <map>

#include <signal.h>
#include <sys/stat.h>

namespace {

std::map<QString, QByteArray> Contents(const QString& folder) {
    std::map<QString, QByteArray> out;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        out[name] = ReadFile(dir.filePath(name));
    }
    return out;
}

// A copy job of the program's, in a process of its own that records its
// files in `records` and stops for good once it writes.
class StoppedCopy {
public:
    StoppedCopy(const QString& records, const QString& source, const QString& destination) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CDRC_PAUSE_WRITING"), QStringLiteral("1"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(CDRC_FILE_JOB_CHILD_PATH),
                       {records, QStringLiteral("copy"), source, destination});
    }
    ~StoppedCopy() { Kill(); }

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
        StoppedCopy copy(records, source, work + QStringLiteral("/copy.bin"));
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

}  // namespace
