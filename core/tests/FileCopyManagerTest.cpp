#include "crypto/FileCopyManager.h"
#include "crypto/FileJobWorker.h"

#include "FileJobRecorder.h"
#include "LogCapture.h"
#include "cdrc/testsupport/FileModes.h"

#include "cdrc/testsupport/FileSyncRecorder.h"
#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using cdrc::FileCopyManager;
using cdrc::Handle;
using cdrc::Notification;
using cdrc::coretest::FileJobRecorder;
using cdrc::coretest::JobFolder;
using cdrc::coretest::LogCapture;
using cdrc::testsupport::FileSyncEvent;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;

namespace {

QByteArray Pattern(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 8192) & 0xff);
    return data;
}

class FileCopyManagerTest : public ::testing::Test, public JobFolder {};

TEST_F(FileCopyManagerTest, CopiesInChunksAndTheLastProgressIsTheTotal) {
    const std::vector<qsizetype> sizes = {0, 1, 8192, 8193, 3 * 8192 + 100};
    for (qsizetype size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray data = Pattern(size);
        const QString name = QString::number(size);
        WriteFile(In(name), data);
        FileCopyManager manager;
        FileJobRecorder rec(&manager);
        Handle h = manager.CopyFile(In(name), Out(name));
        EXPECT_EQ(h.Id(), 0u);
        h.Start();
        ASSERT_TRUE(rec.WaitForEnds(1));
        EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0"}));
        EXPECT_EQ(rec.events.back(), "Finish 0") << "every Progress comes before Finish";
        // Finish means the file is complete on disk under its own name.
        EXPECT_EQ(ReadFile(Out(name)), data);
        const size_t chunks = static_cast<size_t>((size + 8191) / 8192);
        ASSERT_EQ(rec.progress.size(), chunks) << "one Progress per chunk of at most 8192 bytes";
        uint64_t expected = 0;
        for (const auto& p : rec.progress) {
            expected = std::min<uint64_t>(expected + 8192, static_cast<uint64_t>(size));
            EXPECT_EQ(p.processed, expected);
            EXPECT_EQ(p.total, static_cast<uint64_t>(size));
        }
    }
    EXPECT_EQ(OutEntries(), (QStringList{"0", "1", "24676", "8192", "8193"})) << "no temporary file is left";
}

// Reports a job makes in quick succession may wait for the next batch, but
// never behind what the job emits next: a notice sent after FlushProgress and
// the job's end each come after every report made before them.
TEST(FileJobWorkerProgress, ReportsHeldForTheNextBatchArriveBeforeTheNextNoticeAndTheEnd) {
    cdrc::FileJobWorker worker;
    QObject receiver;
    QStringList seen;
    worker.RelayProgressTo(&receiver, [&](uint64_t processed, uint64_t) { seen << QString::number(processed); });
    QObject::connect(
        &worker, &cdrc::FileJobWorker::Finish, &receiver, [&] { seen << "Finish"; }, Qt::QueuedConnection);
    const auto notice = [&] {
        worker.FlushProgress();
        QMetaObject::invokeMethod(
            &receiver, [&] { seen << "notice"; }, Qt::QueuedConnection);
    };

    worker.ReportProgress(1, 10);
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.join(' ').toStdString(), "1") << "the first report goes at once";
    // Made right after a batch was taken: held back for the next one.
    worker.ReportProgress(2, 10);
    notice();
    QCoreApplication::processEvents();
    worker.ReportProgress(3, 10);
    worker.EmitFinishOnce();
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.join(' ').toStdString(), "1 2 notice 3 Finish");

    // The report that reaches the total is never held back.
    cdrc::FileJobWorker last;
    seen.clear();
    last.RelayProgressTo(&receiver, [&](uint64_t processed, uint64_t) { seen << QString::number(processed); });
    last.ReportProgress(5, 10);
    QCoreApplication::processEvents();
    last.ReportProgress(10, 10);
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.join(' ').toStdString(), "5 10");
}

// An existing file is replaced by rename and keeps its access rights; a link
// standing at the destination is replaced too, and the file it named stays
// as it was: a copy never writes through a link.
TEST_F(FileCopyManagerTest, ReplacesAnExistingDestinationKeepingItsRightsAndALinkWithoutWritingThroughIt) {
    const QByteArray data = Pattern(20000);
    WriteFile(In("source"), data);
    WriteFile(Out("existing"), QByteArray("old contents"));
    ASSERT_EQ(::chmod(QFile::encodeName(Out("existing")).constData(), 0640), 0);
    WriteFile(In("outside"), QByteArray("outside the destination folder"));
    ASSERT_TRUE(QFile::link(In("outside"), Out("link")));

    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    manager.CopyFile(In("source"), Out("existing"));
    manager.CopyFile(In("source"), Out("link"));
    ASSERT_TRUE(rec.WaitForEnds(2));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Start 1", "Finish 0", "Finish 1"}));
    EXPECT_EQ(ReadFile(Out("existing")), data);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Out("existing")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(QFileInfo(Out("link")).isSymLink()) << "the link was replaced by the copy";
    EXPECT_EQ(ReadFile(Out("link")), data);
    EXPECT_EQ(ReadFile(In("outside")), QByteArray("outside the destination folder"));
    EXPECT_EQ(OutEntries(), (QStringList{"existing", "link"}));
}

TEST_F(FileCopyManagerTest, FailureIsReportedBeforeFinishAndLeavesTheDestinationAsItWas) {
    const QByteArray data = Pattern(64 * 1024);
    WriteFile(In("source"), data);
    WriteFile(Out("existing"), QByteArray("keep me"));
    ASSERT_TRUE(QDir().mkpath(In("folder")));
    ASSERT_TRUE(QFile::link(In("source"), In("source-link")));
    ASSERT_EQ(::link(QFile::encodeName(In("source")).constData(), QFile::encodeName(In("hard-link")).constData()), 0);

    const QString readOnly = Out("read-only");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    // Its rights refuse an ordinary user (EACCES), a read-only mount root (EROFS).
    const cdrc::testsupport::RefusingFolder refusing(readOnly);

    struct Case {
        const char* name;
        QString source, destination;
        Notification::NotificationCode code;
        QString path;  // the notification's "path"; empty for none
        // The notification's "reason": why the system refused; empty for none.
        QString reason;
        // Run around the job: sets up a condition and returns what undoes it.
        std::function<std::function<void()>()> around;
    };
    const QString src = In("source");
    const QString existing = Out("existing");
    const QString fresh = Out("fresh");
    const QString notRegular = QStringLiteral("not a regular file");
    const QString sameFile = QStringLiteral("source and destination are the same file");
    std::vector<Case> cases = {
        {"source_empty", "", fresh, Notification::kFileCopySourceFileEmpty, "", "", {}},
        {"source_missing_before_destination_empty",
         In("missing"),
         "",
         Notification::kFileCopyInvalidSourceFile,
         In("missing"),
         "",
         {}},
        {"source_is_folder", In("folder"), fresh, Notification::kFileCopyInvalidSourceFile, In("folder"), "", {}},
        {"destination_empty", src, "", Notification::kFileCopyDestinationFileEmpty, "", "", {}},
        {"destination_folder_missing",
         src,
         Out("no/such/file"),
         Notification::kFileCopyOpenDestinationFailed,
         Out("no/such/file"),
         QString::fromLocal8Bit(std::strerror(ENOENT)),
         {}},
        {"destination_is_folder",
         src,
         Out(),
         Notification::kFileCopyOpenDestinationFailed,
         Out(),
         QString::fromLocal8Bit(std::strerror(EISDIR)),
         {}},
        {"same_path", src, src, Notification::kFileCopyOpenDestinationFailed, src, sameFile, {}},
        {"same_file_through_symlink",
         src,
         In("source-link"),
         Notification::kFileCopyOpenDestinationFailed,
         In("source-link"),
         sameFile,
         {}},
        {"same_file_through_hard_link",
         In("hard-link"),
         src,
         Notification::kFileCopyOpenDestinationFailed,
         src,
         sameFile,
         {}},
        // Reading this process's memory at address 0 fails with an I/O error.
        {"read_error",
         "/proc/self/mem",
         existing,
         Notification::kFileCopyReadFailed,
         "/proc/self/mem",
         QString::fromLocal8Bit(std::strerror(EIO)),
         {}},
        // A device is no file to copy into: refused before it is opened.
        {"device", src, "/dev/full", Notification::kFileCopyOpenDestinationFailed, "/dev/full", notRegular, {}},
        // The file system refuses the copy partway, as a full disk would.
        {"file_size_limit", src, existing, Notification::kFileCopyWriteFailed, existing,
         QString::fromLocal8Bit(std::strerror(EFBIG)), [] { return cdrc::coretest::LimitFileSizes(20000); }},
    };
    if (const int refused = refusing.Error()) {
        cases.push_back({"read_only_folder",
                         src,
                         readOnly + QStringLiteral("/copy"),
                         Notification::kFileCopyOpenDestinationFailed,
                         readOnly + QStringLiteral("/copy"),
                         QString::fromLocal8Bit(std::strerror(refused)),
                         {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogFile());
        FileCopyManager manager;
        FileJobRecorder rec(&manager);
        std::function<void()> undo = c.around ? c.around() : std::function<void()>();
        manager.CopyFile(c.source, c.destination);
        const bool ended = rec.WaitForEnds(1);
        if (undo) undo();
        ASSERT_TRUE(ended);
        const QString code = QString::number(c.code);
        EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Message 0 " + code, "Error " + code, "Finish 0"}));
        // What was copied before the failure is reported, and before it.
        QStringList expected{"Start 0"};
        for (size_t i = 0; i < rec.progress.size(); ++i) expected << "Progress 0";
        expected << "Message 0 " + code << "Error " + code << "Finish 0";
        EXPECT_EQ(rec.events, expected);
        EXPECT_EQ(rec.progress.size(), c.code == Notification::kFileCopyWriteFailed ? 2u : 0u);
        ASSERT_EQ(rec.messages.size(), 1u);
        const Notification& n = rec.messages.front();
        EXPECT_EQ(n.type, Notification::kError);
        EXPECT_EQ(n.params.value("path").toString(), c.path);
        EXPECT_EQ(n.params.value("reason").toString(), c.reason);
        EXPECT_EQ(n.params.size(), (c.path.isEmpty() ? 0 : 1) + (c.reason.isEmpty() ? 0 : 1));
        EXPECT_TRUE(log.withMessage("notify.error").empty()) << "copy failures are not logged";
        EXPECT_EQ(ReadFile(src), data);
        EXPECT_EQ(ReadFile(existing), QByteArray("keep me"));
        EXPECT_EQ(OutEntries(), (QStringList{"existing", "read-only"}));
        EXPECT_TRUE(QDir(readOnly).isEmpty());
    }
    if (refusing.Error() == 0) {
        GTEST_SKIP() << "the case of a read-only folder did not run: " << refusing.Why().toStdString();
    }
}

// What another process puts at the temporary's name while a copy is written
// (here at the last moment, right before it is put in place) never becomes
// the destination: the copy fails, an existing destination keeps what it
// held, none appears where there was none, and the other file stays as it is.
TEST_F(FileCopyManagerTest, AFilePutAtTheTemporarysNameIsNeverTheCopy) {
    WriteFile(In("source"), Pattern(64 * 1024));
    WriteFile(Out("existing"), QByteArray("keep me"));
    const cdrc::coretest::PlantAtPublishing planting(In(""), QByteArray("another program's"));
    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    manager.CopyFile(In("source"), Out("existing"));
    manager.CopyFile(In("source"), Out("fresh"));
    ASSERT_TRUE(rec.WaitForEnds(2));
    const QString code = QString::number(Notification::kFileCopyWriteFailed);
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Start 1", "Message 0 " + code, "Error " + code, "Finish 0",
                                           "Message 1 " + code, "Error " + code, "Finish 1"}));
    ASSERT_EQ(rec.messages.size(), 2u);
    for (const Notification& n : rec.messages) {
        EXPECT_EQ(n.params.value("reason").toString(), QString::fromLocal8Bit(std::strerror(ESTALE)));
    }
    EXPECT_EQ(ReadFile(Out("existing")), QByteArray("keep me"));
    const QStringList planted = planting.Planted();
    ASSERT_EQ(planted.size(), 2);
    QStringList expected{"existing"};
    for (const QString& path : planted) {
        EXPECT_EQ(ReadFile(path), QByteArray("another program's"));
        expected << QFileInfo(path).fileName();
    }
    expected.sort();
    EXPECT_EQ(OutEntries(), expected);
}

TEST_F(FileCopyManagerTest, UnreadableSourceIsReportedAsAnOpenFailure) {
    WriteFile(In("locked"), QByteArray("secret"));
    ASSERT_EQ(::chmod(QFile::encodeName(In("locked")).constData(), 0), 0);
    const int probe = ::open(QFile::encodeName(In("locked")).constData(), O_RDONLY);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "this user reads files whatever their rights";
    }
    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    manager.CopyFile(In("locked"), Out("copy"));
    ASSERT_TRUE(rec.WaitForEnds(1));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Message 0 62", "Error 62", "Finish 0"}));
    EXPECT_TRUE(OutEntries().isEmpty());
}

TEST_F(FileCopyManagerTest, CancelBeforeStartWhileQueuedAndWhileRunning) {
    // Sparse: copying it all would take far longer than the cancel does.
    ASSERT_TRUE(MakeSparse(In("big"), qint64(16) << 30));
    WriteFile(In("small"), QByteArray("small"));
    WriteFile(Out("existing"), QByteArray("keep me"));

    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    Handle never = manager.CopyFile(In("small"), Out("never"));
    manager.Cancel(never.Id());
    EXPECT_EQ(rec.events, QStringList{"Canceled 0"}) << "Canceled is emitted before Cancel returns";
    never.Start();

    Handle onto_existing = manager.CopyFile(In("big"), Out("existing"));
    Handle queued = manager.CopyFile(In("small"), Out("queued"));
    onto_existing.Start();
    queued.Start();
    ASSERT_TRUE(WaitUntil([&] { return !rec.progress.empty(); }));
    manager.Cancel(queued.Id());
    EXPECT_EQ(rec.events.back(), "Canceled 2");
    manager.Cancel(onto_existing.Id());
    manager.Cancel(onto_existing.Id());
    ASSERT_TRUE(rec.WaitForEnds(3));

    Handle running_new = manager.CopyFile(In("big"), Out("new"));
    running_new.Start();
    ASSERT_TRUE(WaitUntil([&] { return rec.progress.back().id == 3; }));
    manager.Cancel(running_new.Id());
    ASSERT_TRUE(rec.WaitForEnds(4));

    EXPECT_EQ(rec.Sequence(),
              (QStringList{"Canceled 0", "Start 1", "Start 2", "Canceled 2", "Canceled 1", "Start 3", "Canceled 3"}));
    EXPECT_EQ(ReadFile(Out("existing")), QByteArray("keep me"));
    EXPECT_EQ(OutEntries(), QStringList{"existing"}) << "a cancelled copy leaves nothing behind";
}

TEST_F(FileCopyManagerTest, DeletingTheManagerStopsARunningCopy) {
    ASSERT_TRUE(MakeSparse(In("big"), qint64(16) << 30));
    auto manager = std::make_unique<FileCopyManager>();
    FileJobRecorder rec(manager.get());
    manager->CopyFile(In("big"), Out("big"));
    Handle late = manager->CopyFile(In("big"), Out("late"));
    ASSERT_TRUE(WaitUntil([&] { return !rec.progress.empty(); }));
    QElapsedTimer timer;
    timer.start();
    manager.reset();
    EXPECT_LT(timer.elapsed(), 30000) << "the running copy was cancelled, not waited for";
    late.Start();
    EXPECT_TRUE(OutEntries().isEmpty()) << OutEntries().join(' ').toStdString();
}

// Jobs cancelled as the worker reaches them, and handles dropped on other
// threads while the manager's thread cancels: each job still ends exactly
// once, and only a finished job leaves its copy.
TEST_F(FileCopyManagerTest, EachJobEndsOnceWhenCancelsRaceTheStartGateAndHandlesGoOnOtherThreads) {
    const QByteArray data = Pattern(3 * 8192);
    WriteFile(In("source"), data);
    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    constexpr int kJobs = 240;
    std::vector<Handle> for_threads;
    for (int i = 0; i < kJobs; ++i) {
        Handle h = manager.CopyFile(In("source"), Out(QString::number(i)));
        if (i % 2 == 0) {
            h.Start();
            if (i % 4 == 0) manager.Cancel(h.Id());
            if (i % 16 == 0) QCoreApplication::processEvents();
        } else {
            for_threads.push_back(std::move(h));
        }
    }
    std::vector<std::thread> threads;
    constexpr int kThreads = 4;
    std::vector<std::vector<Handle>> shares(kThreads);
    for (size_t i = 0; i < for_threads.size(); ++i) shares[i % kThreads].push_back(std::move(for_threads[i]));
    for (auto& share : shares) threads.emplace_back([handles = std::move(share)]() mutable { handles.clear(); });
    for (int i = 1; i < kJobs; i += 4) manager.Cancel(static_cast<uint32_t>(i));
    for (auto& t : threads) t.join();
    ASSERT_TRUE(rec.WaitForEnds(kJobs));

    std::vector<int> ends(kJobs, 0);
    for (const QString& e : rec.events) {
        const QStringList parts = e.split(' ');
        const int id = parts.value(1).toInt();
        if (parts[0] == "Finish" || parts[0] == "Canceled") {
            ++ends[id];
            SCOPED_TRACE(e.toStdString());
            if (parts[0] == "Finish") {
                EXPECT_EQ(ReadFile(Out(parts[1])), data);
            } else {
                EXPECT_FALSE(QFileInfo::exists(Out(parts[1])));
            }
        }
    }
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(ends[i], 1) << "job " << i;
    for (const QString& name : OutEntries()) EXPECT_TRUE(rec.events.contains("Finish " + name)) << name.toStdString();
    EXPECT_TRUE(rec.messages.empty());
}

// A receiver of Start may cancel the job there and then. The job ends once,
// with Canceled, and its worker (deleted on its idle thread as soon as the
// job has ended) is not touched again.
TEST_F(FileCopyManagerTest, CancelFromTheStartSignalEndsTheJobOnce) {
    WriteFile(In("source"), Pattern(100));
    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    auto* worker_thread = manager.findChild<QThread*>();
    ASSERT_NE(worker_thread, nullptr);
    auto* on_worker_thread = new QObject;
    on_worker_thread->moveToThread(worker_thread);
    QObject::connect(&manager, &FileCopyManager::Start, &manager, [&](uint32_t id) {
        manager.Cancel(id);
        // Whatever the ended job posted to its thread (its worker's deferred
        // deletion) has run once this returns.
        QMetaObject::invokeMethod(
            on_worker_thread, [] {}, Qt::BlockingQueuedConnection);
    });
    for (int i = 0; i < 3; ++i) manager.CopyFile(In("source"), Out(QString::number(i))).Start();
    ASSERT_TRUE(rec.WaitForEnds(3));
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Canceled 0", "Start 1", "Canceled 1", "Start 2", "Canceled 2"}));
    EXPECT_TRUE(OutEntries().isEmpty());
    on_worker_thread->deleteLater();
}

// A pipe has no end until a peer opens it: neither side of a copy may be one,
// and the job must not wait for a peer to find that out.
TEST_F(FileCopyManagerTest, PipesAndOtherSpecialFilesAreRefusedWithoutWaiting) {
    WriteFile(In("source"), Pattern(100));
    ASSERT_EQ(::mkfifo(QFile::encodeName(In("pipe")).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(Out("pipe")).constData(), 0600), 0);
    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    manager.CopyFile(In("pipe"), Out("from-pipe"));
    manager.CopyFile(In("source"), Out("pipe"));
    manager.CopyFile(In("source"), QStringLiteral("/dev/null"));
    const bool ended = rec.WaitForEnds(3);
    if (!ended) {
        // A job stuck opening the pipe: give it its peer so the test can end.
        const int reader = ::open(QFile::encodeName(Out("pipe")).constData(), O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(rec.WaitForEnds(3));
        ::close(reader);
    }
    ASSERT_TRUE(ended) << "a job waited for the other end of a pipe";
    EXPECT_EQ(rec.Sequence(),
              (QStringList{"Start 0", "Start 1", "Start 2", "Message 0 61", "Error 61", "Finish 0", "Message 1 64",
                           "Error 64", "Finish 1", "Message 2 64", "Error 64", "Finish 2"}));
    EXPECT_EQ(OutEntries(), QStringList{"pipe"});
}

// A replaced file keeps its rights less the set-user-id and set-group-id
// bits: other bytes must not run with the rights the old program had.
TEST_F(FileCopyManagerTest, ReplacingAFileDropsItsSetIdBits) {
    const QByteArray data = Pattern(20000);
    WriteFile(In("source"), data);
    const struct {
        mode_t before, after;
    } rights[] = {{06755, 0755}, {04700, 0700}, {02750, 0750}, {01644, 01644}, {0604, 0604}};
    for (const auto& r : rights) {
        SCOPED_TRACE(QString::number(r.before, 8).toStdString());
        WriteFile(Out("existing"), QByteArray("old contents"));
        ASSERT_EQ(::chmod(QFile::encodeName(Out("existing")).constData(), r.before), 0);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(Out("existing")).constData(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, r.before) << "the file system keeps these bits";
        FileCopyManager manager;
        FileJobRecorder rec(&manager);
        manager.CopyFile(In("source"), Out("existing"));
        ASSERT_TRUE(rec.WaitForEnds(1));
        EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0"}));
        EXPECT_EQ(ReadFile(Out("existing")), data);
        ASSERT_EQ(::stat(QFile::encodeName(Out("existing")).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.after);
    }
}

// Under a umask that lets everybody read, a new copy is still its owner's
// alone; it is on disk before it takes its name, and its name is on disk
// before the job says it has finished.
TEST_F(FileCopyManagerTest, NewCopiesAreOwnerOnlyAndDurableBeforeTheyAreReported) {
    const mode_t old_umask = ::umask(022);
    const QByteArray data = Pattern(10000);
    WriteFile(In("source"), data);
    FileCopyManager manager;
    FileJobRecorder rec(&manager);
    cdrc::testsupport::StartRecordingFileSyncs();
    manager.CopyFile(In("source"), Out("copy"));
    const bool ended = rec.WaitForEnds(1);
    const std::vector<FileSyncEvent> events = cdrc::testsupport::RecordedFileSyncs();
    ::umask(old_umask);
    ASSERT_TRUE(ended);
    EXPECT_EQ(rec.Sequence(), (QStringList{"Start 0", "Finish 0"}));
    EXPECT_EQ(ReadFile(Out("copy")), data);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Out("copy")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string target = QFile::encodeName(Out("copy")).toStdString();
    const std::string folder = QFile::encodeName(QDir(Out()).canonicalPath()).toStdString();
    // Syncs name files as the kernel does (links resolved); renames as given.
    std::vector<std::string> seen;
    for (const FileSyncEvent& e : events) {
        if (e.kind == FileSyncEvent::kRename && e.to == target) {
            seen.push_back("rename " + folder + e.path.substr(e.path.rfind('/')));
        }
        if (e.kind == FileSyncEvent::kSync && e.path.compare(0, folder.size(), folder) == 0) {
            seen.push_back("sync " + e.path);
        }
    }
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    const std::string temporary = seen[1].substr(std::string("rename ").size());
    EXPECT_EQ(seen[0], "sync " + temporary) << "the file is synced before it takes its name";
    EXPECT_EQ(seen[2], "sync " + folder) << "the folder is synced after the rename";
}

// Files of the user's whose names read like temporaries stay, whether they
// lie beside a copy's destination or are the very file copied into its own
// folder.
TEST_F(FileCopyManagerTest, FilesNamedLikeTemporariesStayBesideTheDestinationAndAsTheSource) {
    const std::vector<cdrc::testsupport::Lookalike> files = cdrc::testsupport::TemporaryLookalikes("copy");
    for (const bool as_source : {false, true}) {
        SCOPED_TRACE(as_source ? "as the source" : "beside the destination");
        const QString folder = Out(as_source ? QStringLiteral("as-source") : QStringLiteral("beside"));
        ASSERT_TRUE(QDir().mkpath(folder));
        QStringList expected = cdrc::testsupport::PlantLookalikes(folder, files);
        std::vector<std::pair<QString, QString>> jobs;  // source, destination
        if (as_source) {
            for (const QString& name : QStringList(expected)) {
                jobs.emplace_back(folder + '/' + name, folder + '/' + name + QStringLiteral(".copy"));
            }
        } else {
            WriteFile(In("source"), Pattern(3 * 8192 + 5));
            jobs.emplace_back(In("source"), folder + QStringLiteral("/copy"));
        }
        FileCopyManager manager;
        FileJobRecorder rec(&manager);
        for (const auto& [source, destination] : jobs) {
            if (!QFileInfo::exists(source)) {
                ADD_FAILURE() << source.toStdString() << " was removed before its own job ran";
                continue;
            }
            const QByteArray content = ReadFile(source);
            manager.CopyFile(source, destination);
            ASSERT_TRUE(rec.WaitForEnds(rec.ends + 1));
            EXPECT_TRUE(rec.messages.empty()) << destination.toStdString();
            EXPECT_EQ(ReadFile(destination), content) << destination.toStdString();
            expected << QFileInfo(destination).fileName();
        }
        cdrc::testsupport::ExpectLookalikesKept(folder, files);
        expected.sort();
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name), expected);
    }
}

}  // namespace
