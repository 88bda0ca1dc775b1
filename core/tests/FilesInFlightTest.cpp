#include "cdrc/FilesInFlight.h"

#include "FileJobRecorder.h"

#include "cdrc/testsupport/LeftoverFileTests.h"
#include "cdrc/testsupport/NoBirthTimeFolder.h"
#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/seal_file.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include <signal.h>
#include <sys/stat.h>

namespace {

using bytes = tcrypto::crypto_pack_interface::bytes;

QString Hex(const bytes& raw) {
    const tcrypto::internal::hex_bytes hex = tcrypto::internal::to_hex(raw);
    return QString::fromLatin1(reinterpret_cast<const char*>(hex.data()), static_cast<qsizetype>(hex.size()));
}

QByteArray Pattern(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return data;
}

// A folder's files, name to content.
std::map<QString, QByteArray> Contents(const QString& folder) {
    std::map<QString, QByteArray> out;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QFileInfo info(dir.filePath(name));
        out[name] = info.isFile() ? ReadFile(info.filePath()) : QByteArray("<not a file>");
    }
    return out;
}

std::uint64_t InodeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// A file job in a process of its own, run the program's way.
class JobProcess {
public:
    JobProcess(const QStringList& arguments, bool pause) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (pause) environment.insert(QStringLiteral("CDRC_PAUSE_WRITING"), QStringLiteral("1"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(CDRC_FILE_JOB_CHILD_PATH), arguments);
    }
    ~JobProcess() {
        if (process_.state() != QProcess::NotRunning) Kill();
    }

    // The next line the job prints; empty when it ended without one. Waits
    // as long as a loaded machine may need.
    QString Line() {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(120000)) return QString::fromUtf8(process_.readAll()).trimmed();
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    void Kill() {
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(120000);
    }
    int Wait() {
        process_.waitForFinished(120000);
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

private:
    QProcess process_;
};

class FilesInFlightTest : public ::testing::Test {
protected:
    void SetUp() override {
        skey_ = provider_->gen_ecc_private_key();
        pkey_ = provider_->gen_ecc_public_key_from_private_key(skey_);
        records_ = dir_.filePath(QStringLiteral("records"));
    }

    // A folder with the user's files named like temporaries (for an output
    // named `output`) and a large file of the user's, also so named, to be
    // the job's input.
    QString UsersFolder(const QString& name, const QString& output) {
        const QString folder = dir_.filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        for (const Lookalike& file : cdrc::testsupport::TemporaryLookalikes(output.toStdString())) {
            WriteFile(folder + '/' + QString::fromStdString(file.name),
                      QByteArray::fromStdString(cdrc::testsupport::LookalikeContent(file)));
        }
        WriteFile(folder + QStringLiteral("/big.tmp.2024.02.29"), Pattern(9 << 20));
        return folder;
    }

    // The arguments of the job of `mode` in `folder`, and the folders it
    // writes into.
    QStringList JobArguments(const QString& mode, const QString& folder, QStringList* written) {
        const QString input = folder + QStringLiteral("/big.tmp.2024.02.29");
        if (mode == QLatin1String("copy") || mode == QLatin1String("whole")) {
            *written << folder;
            return {records_, mode, input, folder + QStringLiteral("/out.bin")};
        }
        if (mode == QLatin1String("seal")) {
            *written << folder;
            return {records_, mode, input, folder + QStringLiteral("/out.bin"), Hex(pkey_)};
        }
        if (mode == QLatin1String("unseal")) {
            bytes hash;
            const QString sealed = folder + QStringLiteral("/big.tmp.2024.02.29.sealed");
            EXPECT_FALSE(tcrypto::seal_file(provider_.get(), pkey_, input.toStdString(), sealed.toStdString(), hash));
            *written << folder;
            return {records_, mode, sealed, folder + QStringLiteral("/out.bin"), Hex(skey_)};
        }
        // An import: its output lands in the instance's disk, beside the
        // user's files there.
        const QString disk =
            UsersFolder(QFileInfo(folder).fileName() + QStringLiteral("-disk"), QStringLiteral("big.tmp.2024.02.29"));
        QFile::remove(disk + QStringLiteral("/big.tmp.2024.02.29"));
        *written << folder << disk;
        return {records_, mode, input, disk};
    }

    TempDir dir_;
    QString records_;
    std::shared_ptr<tcrypto::default_crypto_pack> provider_ = std::make_shared<tcrypto::default_crypto_pack>();
    bytes skey_, pkey_;
};

// A job killed while it writes (a copy, a seal, an unseal, an import, or
// one of the files the program writes whole for itself) leaves its
// temporary, and an import its reserved name, an empty file under the real
// name. The next start removes exactly those: the user's files named like
// temporaries stay, the job's own input among them, and nothing of the
// output appears.
TEST_F(FilesInFlightTest, AKilledJobsLeftoversGoAtTheNextStartAndNothingElse) {
    for (const QString mode : {"copy", "seal", "unseal", "import", "whole"}) {
        SCOPED_TRACE(mode.toStdString());
        const QString folder = UsersFolder(mode, QStringLiteral("out.bin"));
        QStringList written;
        const QStringList arguments = JobArguments(mode, folder, &written);
        std::map<QString, std::map<QString, QByteArray>> before;
        for (const QString& f : written) before[f] = Contents(f);

        JobProcess job(arguments, true);
        QString reserved;
        if (mode == QLatin1String("import")) {
            const QString line = job.Line();
            ASSERT_TRUE(line.startsWith(QStringLiteral("reserved "))) << line.toStdString();
            reserved = line.mid(9);
        }
        ASSERT_EQ(job.Line(), QStringLiteral("writing"));
        job.Kill();

        // What the kill left: the job's temporary, with what it had written,
        // and an import's reserved name.
        int left = 0;
        for (const QString& f : written) {
            for (const auto& [name, content] : Contents(f)) {
                if (before[f].count(name) != 0) continue;
                ++left;
                if (f + '/' + name == reserved) {
                    EXPECT_TRUE(content.isEmpty()) << "the reservation is empty";
                } else {
                    EXPECT_TRUE(name.startsWith(QStringLiteral("out.bin.tmp.")) ||
                                name.startsWith(QStringLiteral("big.tmp.2024.02.29.tmp.")))
                        << name.toStdString();
                    EXPECT_GE(content.size(), 8 << 20) << "killed while writing";
                }
            }
        }
        EXPECT_EQ(left, reserved.isEmpty() ? 1 : 2);

        // The next start.
        const cdrc::LeftoverSweep swept = cdrc::RemoveLeftoversOfEndedRuns(records_);
        EXPECT_EQ(swept.removed, left);
        EXPECT_EQ(swept.kept, 0);
        for (const QString& f : written) EXPECT_EQ(Contents(f), before[f]) << f.toStdString();
    }
}

// A job that ends leaves nothing for the next start to remove: its output
// stays whole, an import's too (its output took the reserved name).
TEST_F(FilesInFlightTest, AFinishedJobsOutputStaysAtTheNextStart) {
    for (const QString mode : {"copy", "seal", "import", "whole"}) {
        SCOPED_TRACE(mode.toStdString());
        const QString folder = UsersFolder(QStringLiteral("finished-") + mode, QStringLiteral("out.bin"));
        QStringList written;
        const QStringList arguments = JobArguments(mode, folder, &written);
        JobProcess job(arguments, false);
        QString line;
        do {
            line = job.Line();
        } while (line == QLatin1String("writing") || line.startsWith(QStringLiteral("reserved ")));
        ASSERT_EQ(line, QStringLiteral("done"));
        ASSERT_EQ(job.Wait(), 0);
        std::map<QString, std::map<QString, QByteArray>> after;
        for (const QString& f : written) after[f] = Contents(f);

        const cdrc::LeftoverSweep swept = cdrc::RemoveLeftoversOfEndedRuns(records_);
        EXPECT_EQ(swept.removed, 0);
        EXPECT_EQ(swept.kept, 0);
        EXPECT_EQ(swept.records, 1) << "the ended run's record is settled";
        for (const QString& f : written) EXPECT_EQ(Contents(f), after[f]) << f.toStdString();
        const QString output = mode == QLatin1String("import") ? folder + QStringLiteral("-disk/big.tmp.2024.02.29")
                                                               : folder + QStringLiteral("/out.bin");
        EXPECT_GE(QFileInfo(output).size(), 9 << 20) << "the output is whole";
    }
    EXPECT_TRUE(QDir(records_).entryList(QDir::Files).isEmpty());
}

// What another process puts at the temporary's name while the program writes
// one of its own files whole (here right before it is put in place) never
// takes the file's name: the write fails with its reason, the file keeps what
// it held, and the other file stays as it is.
TEST_F(FilesInFlightTest, AFilePutAtTheTemporarysNameIsNeverWrittenWhole) {
    const QString path = dir_.filePath(QStringLiteral("pending.json"));
    WriteFile(path, "the old record");
    const cdrc::coretest::PlantAtPublishing planting(dir_.path(), QByteArray("another program's"));
    QString reason;
    EXPECT_FALSE(cdrc::WriteFileWhole(path, "the new record", &reason));
    EXPECT_EQ(reason, QString::fromLocal8Bit(std::strerror(ESTALE)));
    EXPECT_EQ(ReadFile(path), QByteArray("the old record"));
    const QStringList planted = planting.Planted();
    ASSERT_EQ(planted.size(), 1);
    EXPECT_EQ(ReadFile(planted.front()), QByteArray("another program's"));
}

// Where the file system keeps no birth times, the next start still removes
// what killed jobs left; another program's file that the file system gave
// the freed inode of a killed job's temporary, under its very name, stays.
TEST_F(FilesInFlightTest, WithoutBirthTimesAFileOnAKilledJobsFreedInodeStays) {
    const cdrc::testsupport::NoBirthTimeFolder plain;
    if (!plain.Ready()) GTEST_SKIP() << plain.Why().toStdString();
    const QString input = dir_.filePath(QStringLiteral("input.bin"));
    WriteFile(input, Pattern(9 << 20));
    for (const char* output : {"left.bin", "taken.bin"}) {
        JobProcess job({records_, QStringLiteral("copy"), input, plain.filePath(QLatin1String(output))}, true);
        ASSERT_EQ(job.Line(), QStringLiteral("writing"));
        job.Kill();
    }
    QString taken;
    for (const auto& [name, content] : Contents(plain.path())) {
        if (name.startsWith(QStringLiteral("taken.bin.tmp."))) taken = plain.filePath(name);
    }
    ASSERT_EQ(Contents(plain.path()).size(), 2u);
    ASSERT_FALSE(taken.isEmpty());

    // The user removes one temporary, and another program makes its own
    // file under that name: the file system gives it the freed inode.
    const std::uint64_t inode = InodeOf(taken);
    ASSERT_TRUE(QFile::remove(taken));
    WriteFile(taken, "another program's");
    ASSERT_EQ(InodeOf(taken), inode) << "the new file was to take the freed inode";

    const cdrc::LeftoverSweep swept = cdrc::RemoveLeftoversOfEndedRuns(records_);
    EXPECT_EQ(swept.removed, 1);
    EXPECT_EQ(swept.kept, 0);
    const std::map<QString, QByteArray> expected{{QFileInfo(taken).fileName(), "another program's"}};
    EXPECT_EQ(Contents(plain.path()), expected);
}

}  // namespace
