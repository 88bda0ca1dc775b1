/*
 * Seals and unseals real files through CryptoManager and checks the signals it emits, the files it
 * leaves and the errors it reports. EncryptFile and DecryptFile return a Handle that holds the job
 * back until it is started or dropped; jobs then run one after another in the order they were
 * started. A FileJobRecorder collects the manager's signals, and its count of ended jobs, finished
 * or cancelled, runs on through a test. Inputs and outputs have separate folders, so a listing of
 * the output folder shows anything a job left behind.
 */
#include "crypto/CryptoManager.h"

#include "FileJobRecorder.h"
#include "LogCapture.h"
#include "cdrc/testsupport/FileModes.h"

#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/seal_file.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using cdrc::CryptoManager;
using cdrc::Handle;
using cdrc::Notification;
using cdrc::coretest::FileJobRecorder;
using cdrc::coretest::JobFolder;
using cdrc::coretest::LogCapture;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

using bytes = tcrypto::crypto_pack_interface::bytes;

// The length is passed along because the hex data is a plain run of bytes; the returned string
// holds its own copy.
QString Hex(const bytes& raw) {
    const tcrypto::internal::hex_bytes hex = tcrypto::internal::to_hex(raw);
    return QString::fromLatin1(reinterpret_cast<const char*>(hex.data()), static_cast<qsizetype>(hex.size()));
}

// The buffer starts uninitialized and every byte is then overwritten; `bounded(256)` gives 0 to
// 255. The content differs from run to run, so tests compare with the data they wrote and not with
// fixed bytes.
QByteArray RandomBytes(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (auto& c : data) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return data;
}

class CryptoManagerTest : public ::testing::Test, public JobFolder {
protected:
    // Each test gets a fresh key pair. The raw keys go to the toolkit's own functions, while the
    // manager takes the same keys as hex text.
    void SetUp() override {
        skey = provider->gen_ecc_private_key();
        pkey = provider->gen_ecc_public_key_from_private_key(skey);
        public_hex = Hex(pkey);
        private_hex = Hex(skey);
    }

    std::shared_ptr<tcrypto::default_crypto_pack> provider = std::make_shared<tcrypto::default_crypto_pack>();
    bytes skey, pkey;
    QString public_hex, private_hex;
};

TEST_F(CryptoManagerTest, SealedFileUnsealsThroughTheToolkitAndThroughTheManager) {
    // This makes 197842 bytes, three full runs of 65536 and a shorter remainder, so a lost or
    // padded tail would show in the comparison.
    const QByteArray plain = RandomBytes(3 * 65536 + 1234);
    WriteFile(In("plain.bin"), plain);
    CryptoManager manager;
    FileJobRecorder rec(&manager);

    Handle seal = manager.EncryptFile(In("plain.bin"), Out("plain.sealed"), public_hex);
    EXPECT_EQ(seal.Id(), 0u);
    seal.Start();
    // Checked before any waiting, so the signal must have been emitted inside the call to Start.
    EXPECT_EQ(rec.events, QStringList{"Start 0"}) << "Start is emitted while the handle is started";
    ASSERT_TRUE(rec.WaitForEnds(1));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0"}));
    ASSERT_FALSE(rec.progress.empty());
    // Progress opens with 0 and ends at the size of the plain file. The total is that size too,
    // not the larger size of the sealed output.
    EXPECT_EQ(rec.progress.front().processed, 0u);
    EXPECT_EQ(rec.progress.back().processed, static_cast<uint64_t>(plain.size()));
    EXPECT_EQ(rec.progress.back().total, static_cast<uint64_t>(plain.size()));

    // The toolkit's own reader restores the original.
    bytes hash;
    ASSERT_EQ(tcrypto::unseal_file(provider.get(), skey, Out("plain.sealed").toStdString(),
                                   Out("direct.bin").toStdString(), hash),
              0);
    EXPECT_EQ(ReadFile(Out("direct.bin")), plain);

    // And so does the manager, with the key's surrounding blanks trimmed.
    Handle unseal =
        manager.DecryptFile(Out("plain.sealed"), Out("managed.bin"), QStringLiteral(" \t") + private_hex + "\n");
    // Ids go on counting across both kinds of job, so the first unsealing job after one sealing
    // job has id 1.
    EXPECT_EQ(unseal.Id(), 1u);
    unseal.Start();
    ASSERT_TRUE(rec.WaitForEnds(2));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0", "Start 1", "Finish 1"}));
    EXPECT_EQ(ReadFile(Out("managed.bin")), plain);
    // The exact listing also shows that neither job left a temporary file beside its output.
    EXPECT_EQ(OutEntries(), (QStringList{"direct.bin", "managed.bin", "plain.sealed"}));
}

// Files of the user's whose names read like temporaries stay, whether they
// lie beside what a sealing or an unsealing job writes or are the very file
// sealed into its own folder.
TEST_F(CryptoManagerTest, FilesNamedLikeTemporariesStayBesideTheOutputAndAsTheInput) {
    // The names are derived from `out.sealed`, the very output that the job in the "beside" round
    // writes.
    const std::vector<cdrc::testsupport::Lookalike> files = cdrc::testsupport::TemporaryLookalikes("out.sealed");
    for (const bool as_input : {false, true}) {
        SCOPED_TRACE(as_input ? "as the input" : "beside the output");
        const QString folder = Out(as_input ? QStringLiteral("as-input") : QStringLiteral("beside"));
        ASSERT_TRUE(QDir().mkpath(folder));
        QStringList expected = cdrc::testsupport::PlantLookalikes(folder, files);
        std::vector<std::pair<QString, QString>> jobs;  // input, output name
        if (as_input) {
            // Each planted file becomes the input of a job that writes into the same folder, under
            // the file's own name with `.sealed` added.
            for (const QString& name : QStringList(expected)) jobs.emplace_back(folder + '/' + name, name);
        } else {
            WriteFile(In("plain.bin"), RandomBytes(2 * 65536 + 5));
            jobs.emplace_back(In("plain.bin"), QStringLiteral("out"));
        }
        CryptoManager manager;
        FileJobRecorder rec(&manager);
        for (const auto& [input, output] : jobs) {
            // An earlier job in this loop could have taken the file for a leftover of its own.
            // That is recorded as a failure, and the loop goes on so the other names are still
            // tried.
            if (!QFileInfo::exists(input)) {
                ADD_FAILURE() << input.toStdString() << " was removed before its own job ran";
                continue;
            }
            const QByteArray content = ReadFile(input);
            const QString sealed = folder + '/' + output + QStringLiteral(".sealed");
            const QString restored = folder + '/' + output + QStringLiteral(".restored");
            // The returned handle is a temporary, so it is dropped at the end of the statement,
            // and dropping it starts the job. Waiting for one more end than before covers just
            // this job, and the sealed file is complete before the next job reads it.
            manager.EncryptFile(input, sealed, public_hex);
            ASSERT_TRUE(rec.WaitForEnds(rec.ends + 1));
            manager.DecryptFile(sealed, restored, private_hex);
            ASSERT_TRUE(rec.WaitForEnds(rec.ends + 1));
            EXPECT_TRUE(rec.messages.empty()) << output.toStdString();
            EXPECT_EQ(ReadFile(restored), content) << output.toStdString();
            expected << QFileInfo(sealed).fileName() << QFileInfo(restored).fileName();
        }
        cdrc::testsupport::ExpectLookalikesKept(folder, files);
        expected.sort();
        // Hidden entries are listed too, so a leftover whose name starts with a dot would be seen.
        // The list must match exactly: the planted files, plus one sealed and one restored file
        // for each job.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name), expected);
    }
}

TEST_F(CryptoManagerTest, FailureIsReportedOnceBeforeFinish) {
    WriteFile(In("plain.bin"), QByteArray("some plain text"));
    // A sealed record whose length field claims more than the file holds.
    QByteArray malformed(8, '\0');
    // Read with the low byte first, the eight bytes give a length of 200, while only the five
    // bytes `abcde` follow.
    malformed[0] = static_cast<char>(200);
    malformed += "abcde";
    WriteFile(In("malformed.sealed"), malformed);
    ASSERT_TRUE(QDir().mkpath(In("folder")));

    // A sealed file to restore, and a folder nothing can be written into.
    bytes hash;
    // The toolkit returns 0 on success, hence the ASSERT_FALSE.
    ASSERT_FALSE(tcrypto::seal_file(provider.get(), pkey, QFile::encodeName(In("plain.bin")).toStdString(),
                                    QFile::encodeName(In("plain.sealed")).toStdString(), hash));
    const QString readOnly = In("read-only");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    // Its rights refuse an ordinary user (EACCES), a read-only mount root (EROFS).
    const cdrc::testsupport::RefusingFolder refusing(readOnly);

    struct Case {
        const char* name;
        bool encrypt;
        QString source, destination, key;
        Notification::NotificationCode code;
        QStringList params;  // name=value; "reason=*" means any non-empty text
        // Run around the job: sets up a condition and returns what undoes it.
        std::function<std::function<void()>()> around;
    };
    const QString plain = In("plain.bin");
    const QString out = Out("result");
    const QString pub = public_hex;
    const QString priv = private_hex;
    // Builds the expected reason from the system's own text for the error at run time, since that
    // text depends on the platform and the locale.
    const auto systemReason = [](const char* text, int error) {
        return QStringLiteral("reason=%1: %2").arg(QLatin1String(text), QString::fromLocal8Bit(std::strerror(error)));
    };
    // Some cases leave several arguments empty to fix which one is reported: the source comes
    // before the destination, and the destination before the key. With all three empty, sealing
    // reports the source; with destination and key empty, unsealing reports the destination.
    std::vector<Case> cases = {
        {"encrypt_source_empty", true, "", "", "", Notification::kCryptoEncryptSourceFileEmpty, {}, {}},
        {"decrypt_source_empty", false, "", out, priv, Notification::kCryptoDecryptSourceFileEmpty, {}, {}},
        {"encrypt_destination_empty", true, plain, "", pub, Notification::kCryptoEncryptDestinationFileEmpty, {}, {}},
        {"decrypt_destination_empty", false, plain, "", "", Notification::kCryptoDecryptDestinationFileEmpty, {}, {}},
        {"encrypt_key_blank", true, plain, out, " \t ", Notification::kCryptoEncryptPublicKeyEmpty, {}, {}},
        {"decrypt_key_blank", false, plain, out, "", Notification::kCryptoDecryptPrivateKeyEmpty, {}, {}},
        {"encrypt_source_missing",
         true,
         In("missing"),
         out,
         pub,
         Notification::kCryptoEncryptSourceFileNotFound,
         {"path=" + In("missing")},
         {}},
        {"decrypt_source_is_folder",
         false,
         In("folder"),
         out,
         priv,
         Notification::kCryptoDecryptSourceFileNotFound,
         {"path=" + In("folder")},
         {}},
        {"encrypt_key_with_prefix",
         true,
         plain,
         out,
         "0x" + pub,
         Notification::kCryptoEncryptException,
         {"path=" + plain, "reason=invalid hex string"},
         {}},
        {"encrypt_key_too_short",
         true,
         plain,
         out,
         "abcd",
         Notification::kCryptoEncryptException,
         {"path=" + plain, "reason=*"},
         {}},
        {"decrypt_malformed_input",
         false,
         In("malformed.sealed"),
         out,
         priv,
         Notification::kCryptoDecryptTcryptoFailed,
         {"path=" + In("malformed.sealed"), "ret=-1"},
         {}},
        // The file system refuses the output partway, as a full disk would:
        // the failure names the output and says why.
        {"encrypt_output_refused_partway",
         true,
         plain,
         out,
         pub,
         Notification::kCryptoEncryptException,
         {"path=" + out, systemReason("write sealed file failed!", EFBIG)},
         [] { return cdrc::coretest::LimitFileSizes(50); }},
    };
    // These two cases are added only if the folder really refuses a new file, as it may not for
    // every user. The refusal's own error number goes into the expected reason.
    if (const int refused = refusing.Error()) {
        const QString blocked = readOnly + QStringLiteral("/result");
        cases.push_back({"encrypt_into_read_only_folder",
                         true,
                         plain,
                         blocked,
                         pub,
                         Notification::kCryptoEncryptException,
                         {"path=" + blocked, systemReason("open sealed file failed!", refused)},
                         {}});
        cases.push_back({"decrypt_into_read_only_folder",
                         false,
                         In("plain.sealed"),
                         blocked,
                         priv,
                         Notification::kCryptoDecryptTcryptoFailed,
                         {"path=" + blocked, "ret=-1", "reason=" + QString::fromLocal8Bit(std::strerror(refused))},
                         {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogFile());
        // A new manager for each case starts its ids at 0 again, so the expected sequence is the
        // same in every round. The log capture is new as well and holds the records of this case
        // alone.
        CryptoManager manager;
        FileJobRecorder rec(&manager);
        // The condition is set up just before the job and lifted right after it has ended.
        std::function<void()> undo = c.around ? c.around() : std::function<void()>();
        (c.encrypt ? manager.EncryptFile(c.source, c.destination, c.key)
                   : manager.DecryptFile(c.source, c.destination, c.key));  // dropped: starts
        // The result is kept and asserted only after the undo. An assertion here would leave the
        // test at once, with the file size limit still in force for the rest of the process.
        const bool ended = rec.WaitForEnds(1);
        if (undo) undo();
        ASSERT_TRUE(ended);
        const QString code = QString::number(c.code);
        // A failed job still goes through Start and Finish, with the error and its message once
        // each in between.
        EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Error " + code, "Message 0 " + code, "Finish 0"}));
        ASSERT_EQ(rec.messages.size(), 1u);
        const Notification& n = rec.messages.front();
        EXPECT_EQ(n.type, Notification::kError);
        // The number of parameters is compared as well, so one that no case lists would be noticed
        // and not only one that is missing.
        EXPECT_EQ(n.params.size(), c.params.size());
        for (const QString& p : c.params) {
            // The second part takes everything after the first `=`, so a value that contains the
            // sign itself stays whole.
            const QString name = p.section('=', 0, 0), value = p.section('=', 1);
            if (value == "*") {
                EXPECT_FALSE(n.params.value(name).toString().isEmpty()) << name.toStdString();
            } else {
                EXPECT_EQ(n.params.value(name).toString(), value) << name.toStdString();
            }
        }
        const auto logged = log.withMessage("notify.error");
        EXPECT_EQ(logged.size(), 1u) << "a sealed-file failure is logged once";
        // The log line and the text carry what the notification carries; a
        // failed call's result reads as the negative number it is.
        for (const QString& p : c.params) {
            const QString name = p.section('=', 0, 0), value = p.section('=', 1);
            // The count of log records is only an EXPECT, so the test goes on when there is none;
            // this guard keeps `logged[0]` from reading an empty list.
            if (!logged.empty() && value != "*") {
                EXPECT_EQ(logged[0].field(name).toStdString(), value.toStdString()) << name.toStdString();
            }
        }
        if (n.params.contains("ret")) {
            EXPECT_TRUE(n.DefaultText().contains(" returned -1 for ")) << n.DefaultText().toStdString();
        }
        // No case may leave an output, not even the one whose writing was refused partway.
        EXPECT_TRUE(OutEntries().isEmpty()) << OutEntries().join(' ').toStdString();
        EXPECT_TRUE(QDir(readOnly).isEmpty());
    }
    // Skipping comes last, so the other cases have run and reported before the test is marked as
    // skipped.
    if (refusing.Error() == 0) {
        GTEST_SKIP() << "the cases of a read-only folder did not run: " << refusing.Why().toStdString();
    }
}

// What another process puts at the temporary's name while a file is sealed
// or unsealed (here right before it is put in place) never becomes the
// output: the job fails, the output keeps what it held, and the other file
// stays as it is.
TEST_F(CryptoManagerTest, AFilePutAtTheTemporarysNameIsNeverTheOutput) {
    WriteFile(In("plain.bin"), RandomBytes(2 * 65536 + 7));
    bytes hash;
    // The sealed input is made before the planting begins, so that only the manager's two jobs
    // meet a planted file.
    ASSERT_EQ(
        tcrypto::seal_file(provider.get(), pkey, In("plain.bin").toStdString(), In("plain.sealed").toStdString(), hash),
        0);
    WriteFile(Out("sealed"), QByteArray("keep me"));
    WriteFile(Out("plain"), QByteArray("keep me too"));
    const cdrc::coretest::PlantAtPublishing planting(In(""), QByteArray("another program's"));
    CryptoManager manager;
    FileJobRecorder rec(&manager);
    manager.EncryptFile(In("plain.bin"), Out("sealed"), public_hex).Start();
    manager.DecryptFile(In("plain.sealed"), Out("plain"), private_hex).Start();
    ASSERT_TRUE(rec.WaitForEnds(2));
    const QString sealing = QString::number(Notification::kCryptoEncryptException);
    const QString unsealing = QString::number(Notification::kCryptoDecryptException);
    // Both handles are started before the test waits, so both Start signals come first; each job
    // then fails and finishes in turn. The unsealing job reports the exception code here, not the
    // toolkit's failed-call code.
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Start 1", "Error " + sealing, "Message 0 " + sealing, "Finish 0",
                                           "Error " + unsealing, "Message 1 " + unsealing, "Finish 1"}));
    for (const Notification& n : rec.messages) {
        // Both jobs give the system's text for ESTALE as the reason, whichever way they were
        // going.
        EXPECT_TRUE(n.params.value("reason").toString().contains(QString::fromLocal8Bit(std::strerror(ESTALE))))
            << n.params.value("reason").toString().toStdString();
    }
    EXPECT_EQ(ReadFile(Out("sealed")), QByteArray("keep me"));
    EXPECT_EQ(ReadFile(Out("plain")), QByteArray("keep me too"));
    const QStringList planted = planting.Planted();
    ASSERT_EQ(planted.size(), 2);
    QStringList expected{"plain", "sealed"};
    for (const QString& path : planted) {
        EXPECT_EQ(ReadFile(path), QByteArray("another program's"));
        expected << QFileInfo(path).fileName();
    }
    // The names of the planted files are known only at run time, so the list is sorted to match
    // the folder listing. With the two outputs and the two planted files it is complete: no
    // temporary of the jobs remains.
    expected.sort();
    EXPECT_EQ(OutEntries(), expected);
}

TEST_F(CryptoManagerTest, CancelBeforeStartEndsAtOnceAndTheHandleStartsNothing) {
    WriteFile(In("plain.bin"), QByteArray("abc"));
    CryptoManager manager;
    FileJobRecorder rec(&manager);
    // The handle is kept in a variable because dropping it would start the job.
    Handle never = manager.EncryptFile(In("plain.bin"), Out("never.sealed"), public_hex);
    manager.Cancel(never.Id());
    EXPECT_EQ(rec.events, QStringList{"Canceled 0"}) << "Canceled is emitted before Cancel returns";
    // Cancelling a second time and starting the handle afterwards must both do nothing, so the
    // list of events stays at one.
    manager.Cancel(never.Id());
    never.Start();
    EXPECT_EQ(rec.events, QStringList{"Canceled 0"});

    // A later job runs after anything the first could have queued.
    manager.EncryptFile(In("plain.bin"), Out("later.sealed"), public_hex).Start();
    ASSERT_TRUE(rec.WaitForEnds(2));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Canceled 0", "Start 1", "Finish 1"}));
    manager.Cancel(1);  // ended: nothing more
    EXPECT_EQ(rec.Sequence(), (QStringList{"Canceled 0", "Start 1", "Finish 1"}));
    // Only the second job's file exists, so the cancelled one never got as far as writing its
    // output.
    EXPECT_EQ(OutEntries(), QStringList{"later.sealed"});
}

TEST_F(CryptoManagerTest, CancelWhileQueuedAndWhileRunningLeavesTheDestinationsAsTheyWere) {
    // A sparse file long enough that sealing it cannot end before the cancel.
    ASSERT_TRUE(MakeSparse(In("big.bin"), qint64(4) << 30));
    WriteFile(In("small.bin"), QByteArray("small"));
    WriteFile(Out("existing.sealed"), QByteArray("keep me"));

    CryptoManager manager;
    FileJobRecorder rec(&manager);
    Handle running = manager.EncryptFile(In("big.bin"), Out("existing.sealed"), public_hex);
    Handle queued = manager.EncryptFile(In("small.bin"), Out("small.sealed"), public_hex);
    running.Start();
    queued.Start();
    // The first progress report proves that job 0 is running, which leaves job 1 waiting behind it
    // when the cancels come.
    ASSERT_TRUE(WaitUntil([&] { return !rec.progress.empty(); }));

    manager.Cancel(queued.Id());
    EXPECT_EQ(rec.events.back(), "Canceled 1") << "a queued job ends at once";
    // A running job ends only after it has noticed the request, so the test has to wait for its
    // Canceled. The second call must not add another one.
    manager.Cancel(running.Id());
    manager.Cancel(running.Id());
    ASSERT_TRUE(rec.WaitForEnds(2));
    // Job 1 was started last but ends first, because it is only taken out of the queue. It never
    // ran, so all progress belongs to job 0.
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Start 1", "Canceled 1", "Canceled 0"}));
    for (const auto& p : rec.progress) EXPECT_EQ(p.id, 0u);
    EXPECT_EQ(ReadFile(Out("existing.sealed")), QByteArray("keep me"));
    EXPECT_EQ(OutEntries(), QStringList{"existing.sealed"}) << "no temporary file is left";
}

TEST_F(CryptoManagerTest, JobsRunOneAfterAnotherInTheOrderTheirHandlesStart) {
    const QByteArray plain = RandomBytes(4 * 65536);
    WriteFile(In("plain.bin"), plain);
    CryptoManager manager;
    FileJobRecorder rec(&manager);
    // Ids follow the order in which the handles are made, while the jobs run in the order in which
    // the handles are started. Starting c, a, b therefore runs jobs 2, 0, 1.
    Handle a = manager.EncryptFile(In("plain.bin"), Out("a.sealed"), public_hex);
    Handle b = manager.EncryptFile(In("plain.bin"), Out("b.sealed"), public_hex);
    Handle c = manager.EncryptFile(In("plain.bin"), Out("c.sealed"), public_hex);
    EXPECT_EQ(a.Id(), 0u);
    EXPECT_EQ(b.Id(), 1u);
    EXPECT_EQ(c.Id(), 2u);
    c.Start();
    a.Start();
    b.Start();
    ASSERT_TRUE(rec.WaitForEnds(3));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 2", "Start 0", "Start 1", "Finish 2", "Finish 0", "Finish 1"}));
    // Progress of a job never interleaves with another's.
    const QStringList order{"Progress 2", "Finish 2", "Progress 0", "Finish 0", "Progress 1", "Finish 1"};
    // `at` moves only forward through the expected phases. Repeated reports of one phase keep it
    // in place: Progress 2, Progress 2, Finish 2, Progress 0 gives 0, 0, 1, 2. A late Progress 2
    // after that would find no match ahead, run `at` to 6 and fail the assertion.
    qsizetype at = 0;
    for (const QString& e : rec.events) {
        // The Start signals come when the handles are started, before the jobs run in turn, so
        // they are left out of this check.
        if (e.startsWith("Start")) continue;
        while (at < order.size() && order[at] != e) ++at;
        ASSERT_LT(at, order.size()) << "out of order: " << e.toStdString();
    }
}

TEST_F(CryptoManagerTest, UnsupportedFormsReturnAnEmptyHandle) {
    CryptoManager manager;
    FileJobRecorder rec(&manager);
    // The list form and the form with a naming function give a handle without state. Such a handle
    // also has id 0, the same as the first real job, so only the null state tells them apart.
    Handle list = manager.EncryptFile(QList<QString>{In("a"), In("b")}, Out("x"));
    Handle namer = manager.DecryptFile(In("a"), [](const QString& s) { return s + ".out"; });
    EXPECT_EQ(list.state, nullptr);
    EXPECT_EQ(namer.state, nullptr);
    EXPECT_EQ(list.Id(), 0u);
    list.Start();
    namer.Start();
    // The next real job still takes id 0 and is the only one reported.
    WriteFile(In("plain.bin"), QByteArray("x"));
    manager.EncryptFile(In("plain.bin"), Out("p.sealed"), public_hex).Start();
    ASSERT_TRUE(rec.WaitForEnds(1));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0"}));
}

TEST_F(CryptoManagerTest, DeletingTheManagerCancelsItsJobsAndDisarmsTheirHandles) {
    ASSERT_TRUE(MakeSparse(In("big.bin"), qint64(4) << 30));
    WriteFile(In("small.bin"), QByteArray("small"));

    // Held by pointer so that the test can destroy the manager while two of its handles are still
    // alive.
    auto manager = std::make_unique<CryptoManager>();
    FileJobRecorder rec(manager.get());
    manager->EncryptFile(In("big.bin"), Out("big.sealed"), public_hex).Start();
    manager->EncryptFile(In("small.bin"), Out("queued.sealed"), public_hex).Start();
    // One handle will be started after the manager is gone and the other merely dropped, the two
    // ways in which a handle can start its job.
    Handle late = manager->EncryptFile(In("small.bin"), Out("late.sealed"), public_hex);
    Handle dropped_late = manager->EncryptFile(In("small.bin"), Out("dropped.sealed"), public_hex);
    ASSERT_TRUE(WaitUntil([&] { return !rec.progress.empty(); }));

    QElapsedTimer timer;
    timer.start();
    // Besides the running job, this has to deal with one that is queued and two that were never
    // started.
    manager.reset();
    // Sealing 4 GiB takes far longer than this on any machine.
    EXPECT_LT(timer.elapsed(), 30000) << "the running job was cancelled, not waited for";
    // Neither starting nor dropping a handle may reach the manager, which no longer exists. The
    // empty folder shows that none of the four jobs produced a file.
    late.Start();
    { Handle gone = std::move(dropped_late); }
    EXPECT_TRUE(OutEntries().isEmpty()) << OutEntries().join(' ').toStdString();
}

TEST_F(CryptoManagerTest, HandleDroppedOnAnotherThreadStartsItsJobOnTheManagersThread) {
    WriteFile(In("plain.bin"), QByteArray("cross-thread"));
    CryptoManager manager;
    FileJobRecorder rec(&manager);
    QThread* start_thread = nullptr;
    QObject::connect(&manager, &CryptoManager::Start, &manager,
                     [&](uint32_t) { start_thread = QThread::currentThread(); });
    Handle handle = manager.EncryptFile(In("plain.bin"), Out("p.sealed"), public_hex);
    // The handle moves into the thread's function, which is mutable so that it can move it on into
    // a local; that local is dropped at the end of the thread's body. After the join the drop has
    // surely happened, and only then does the test wait for the job.
    std::thread([h = std::move(handle)]() mutable { Handle dropped = std::move(h); }).join();
    ASSERT_TRUE(rec.WaitForEnds(1));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0"}));
    EXPECT_EQ(start_thread, QThread::currentThread());
    EXPECT_TRUE(QFileInfo(Out("p.sealed")).isFile());
}

}  // namespace
