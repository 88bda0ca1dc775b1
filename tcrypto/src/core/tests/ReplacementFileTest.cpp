#include "tcrypto/replacement_file.h"

#include "TestFiles.h"

#include "cdrc/testsupport/FileSyncRecorder.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::FileSyncEvent;
using cdrc::testsupport::TempDir;
using tcrypto::replacement_file;

mode_t Mode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t EndedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::string ThisThread() {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
}

// Sets the umask for one scope: the program's files are owner-only whatever
// the user's umask lets others read.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(ReplacementFile, TargetAppearsWholeAtCommitOwnerOnlyAndTheTemporaryIsNamedForItsWriter) {
    TempDir dir;
    const Umask umask(022);
    const fs::path target = dir.fsPath() / "out.bin";
    Put(target, "old");
    replacement_file file;
    ASSERT_TRUE(file.open(target.string()));
    const std::string prefix = "out.bin.tmp." + std::to_string(::getpid()) + "." + ThisThread() + ".";
    const std::string temp_name = fs::path(file.temp_path()).filename().string();
    EXPECT_EQ(temp_name.compare(0, prefix.size(), prefix), 0) << temp_name;
    EXPECT_TRUE(tcrypto::is_temporary_name(temp_name));
    EXPECT_EQ(Mode(file.temp_path()), 0600u);
    ASSERT_TRUE(file.write_all("new ", 4));
    ASSERT_TRUE(file.write_all("contents", 8));
    EXPECT_EQ(Slurp(target), "old") << "nothing shows before the commit";
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(Slurp(target), "new contents");
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_EQ(Names(dir.fsPath()), std::set<std::string>{"out.bin"});
}

TEST(ReplacementFile, CommitSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    TempDir dir;
    const fs::path target = dir.fsPath() / "durable";
    replacement_file file;
    ASSERT_TRUE(file.open(target.string()));
    const std::string temp = file.temp_path();
    ASSERT_TRUE(file.write_all("x", 1));
    cdrc::testsupport::StartRecordingFileSyncs();
    ASSERT_TRUE(file.commit());
    const std::vector<FileSyncEvent> events = cdrc::testsupport::RecordedFileSyncs();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, FileSyncEvent::kSync);
    EXPECT_EQ(events[0].path, temp);
    EXPECT_EQ(events[1].kind, FileSyncEvent::kRename);
    EXPECT_EQ(events[1].path, temp);
    EXPECT_EQ(events[1].to, target.string());
    EXPECT_EQ(events[2].kind, FileSyncEvent::kSync);
    EXPECT_EQ(events[2].path, dir.fsPath().string());
}

// A large file is handed to the disk window by window while it is written:
// each write-out starts where the last ended, covers only written bytes and
// at least a window; what is left (less than a window) goes with the
// commit's sync. Without syncs (benchmarks) nothing is started early.
TEST(ReplacementFile, LargeFilesGoToTheDiskWindowByWindowWhileWritten) {
    TempDir dir;
    const std::uint64_t window = replacement_file::kWriteOutWindow;
    const std::size_t total = static_cast<std::size_t>(3 * window + 12345);
    std::string content(total, '\0');
    for (std::size_t i = 0; i < total; ++i) content[i] = static_cast<char>(i % 251);

    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "with syncs" : "without syncs");
        tcrypto::internal::set_sync_on_commit(sync);
        const fs::path target = dir.fsPath() / (sync ? "durable.bin" : "quick.bin");
        replacement_file file;
        ASSERT_TRUE(file.open(target.string()));
        const std::string temp = file.temp_path();
        cdrc::testsupport::StartRecordingFileSyncs();
        // Pieces of an odd size, so no write ends on a window's edge.
        std::vector<std::uint64_t> written_at_event;
        std::size_t at = 0;
        while (at < total) {
            const std::size_t piece = std::min<std::size_t>((1u << 20) + 7, total - at);
            ASSERT_TRUE(file.write_all(content.data() + at, piece));
            at += piece;
            while (written_at_event.size() < cdrc::testsupport::RecordedFileSyncs().size()) {
                written_at_event.push_back(at);
            }
        }
        const std::vector<FileSyncEvent> before_commit = cdrc::testsupport::RecordedFileSyncs();
        ASSERT_TRUE(file.commit());
        tcrypto::internal::set_sync_on_commit(true);
        EXPECT_EQ(Slurp(target), content);

        if (!sync) {
            EXPECT_TRUE(before_commit.empty());
            continue;
        }
        ASSERT_EQ(before_commit.size(), 3u);
        std::uint64_t started = 0;
        for (std::size_t i = 0; i < before_commit.size(); ++i) {
            const FileSyncEvent& e = before_commit[i];
            EXPECT_EQ(e.kind, FileSyncEvent::kWriteOut);
            EXPECT_EQ(e.path, temp);
            EXPECT_EQ(e.offset, started) << "each starts where the last ended";
            EXPECT_GE(e.length, window);
            EXPECT_LE(e.offset + e.length, written_at_event[i]) << "only bytes already written";
            started = e.offset + e.length;
        }
        EXPECT_LT(total - started, window) << "the rest is left to the commit";
        const std::vector<FileSyncEvent> all = cdrc::testsupport::RecordedFileSyncs();
        ASSERT_GT(all.size(), before_commit.size());
        EXPECT_EQ(all[before_commit.size()].kind, FileSyncEvent::kSync) << "the commit still syncs the whole file";
        EXPECT_EQ(all[before_commit.size()].path, temp);
    }
}

// A writer with other work before its commit hands the rest of what it wrote
// to the disk at once: from where the last write-out ended up to every byte
// written, once; a rest under kLeastWriteOut, and anything without syncs,
// is left to the commit.
TEST(ReplacementFile, TheRestGoesToTheDiskWhenTheWriterSaysSo) {
    TempDir dir;
    const std::uint64_t window = replacement_file::kWriteOutWindow;
    const std::uint64_t least = replacement_file::kLeastWriteOut;
    // Written in pieces of this size: the window's write-out starts at the
    // first piece that reaches it.
    const std::uint64_t piece = least / 2 + 3;
    const std::uint64_t first_window = (window + piece - 1) / piece * piece;
    const std::uint64_t past_window = window + 3 * least + 1;
    struct Case {
        std::uint64_t size;
        bool sync;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> write_outs;  // offset, length, in order
    };
    const std::vector<Case> cases = {
        {least - 1, true, {}},
        {least, true, {{0, least}}},
        {2 * least + 5, true, {{0, 2 * least + 5}}},
        {past_window, true, {{0, first_window}, {first_window, past_window - first_window}}},
        {first_window + least - 1, true, {{0, first_window}}},
        {past_window, false, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.sync ? " with syncs" : " without syncs"));
        tcrypto::internal::set_sync_on_commit(c.sync);
        const fs::path target = dir.fsPath() / ("out" + std::to_string(n++));
        replacement_file file;
        ASSERT_TRUE(file.open(target.string()));
        const std::string content(static_cast<std::size_t>(c.size), 'r');
        cdrc::testsupport::StartRecordingFileSyncs();
        for (std::size_t at = 0; at < content.size(); at += piece) {
            ASSERT_TRUE(file.write_all(content.data() + at, std::min<std::size_t>(piece, content.size() - at)));
        }
        // Twice: the second finds nothing new.
        file.start_write_out();
        file.start_write_out();
        const std::vector<FileSyncEvent> events = cdrc::testsupport::RecordedFileSyncs();
        const std::string temp = file.temp_path();
        ASSERT_TRUE(file.commit());
        tcrypto::internal::set_sync_on_commit(true);
        EXPECT_EQ(Slurp(target), content);

        std::vector<std::pair<std::uint64_t, std::uint64_t>> write_outs;
        for (const FileSyncEvent& e : events) {
            EXPECT_EQ(e.kind, FileSyncEvent::kWriteOut);
            EXPECT_EQ(e.path, temp);
            write_outs.emplace_back(e.offset, e.length);
        }
        EXPECT_EQ(write_outs, c.write_outs);
    }
}

// `size` bytes of a pattern that does not repeat within a MiB.
std::string Pattern(std::uint64_t size) {
    std::string pattern(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i % 251) ^ (i >> 20));
    return pattern;
}

// Writes `content` through `file` a little over a MiB at a time (no write
// ends on a window's edge); false when a write fails.
bool WriteInPieces(replacement_file& file, const std::string& content) {
    for (std::size_t at = 0; at < content.size(); at += (1u << 20) + 7) {
        if (!file.write_all(content.data() + at, std::min<std::size_t>((1u << 20) + 7, content.size() - at))) {
            return false;
        }
    }
    return true;
}

// A long file is made durable stretch by stretch while it is written: once a
// further kSyncAheadWindow of it has been handed to the disk, its data is
// synced beside the writer, so that the disk's own cache never gathers the
// whole file for the commit's sync to wait on. Each such sync comes after the
// write-outs it covers and before the commit's own sync, which still syncs
// the whole file; without syncs there is none.
TEST(ReplacementFile, LongFilesAreSyncedStretchByStretchBeforeTheCommit) {
    TempDir dir;
    const std::uint64_t stretch = replacement_file::kSyncAheadWindow;
    const std::uint64_t total = 2 * stretch + replacement_file::kWriteOutWindow + 12345;
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "with syncs" : "without syncs");
        tcrypto::internal::set_sync_on_commit(sync);
        const fs::path target = dir.fsPath() / (sync ? "durable.bin" : "quick.bin");
        replacement_file file;
        ASSERT_TRUE(file.open(target.string()));
        const std::string temp = file.temp_path();
        cdrc::testsupport::StartRecordingFileSyncs();
        const std::string content = Pattern(total);
        ASSERT_TRUE(WriteInPieces(file, content));
        ASSERT_TRUE(file.commit());
        tcrypto::internal::set_sync_on_commit(true);
        const std::vector<FileSyncEvent> events = cdrc::testsupport::RecordedFileSyncs();

        EXPECT_TRUE(Slurp(target) == content) << "every byte, in order";

        std::uint64_t handed_to_disk = 0;
        std::size_t data_syncs = 0;
        bool commit_synced = false;
        for (const FileSyncEvent& e : events) {
            if (e.kind == FileSyncEvent::kWriteOut && e.path == temp) handed_to_disk += e.length;
            if (e.kind == FileSyncEvent::kDataSync) {
                EXPECT_EQ(e.path, temp);
                ++data_syncs;
                EXPECT_FALSE(commit_synced) << "before the commit's sync";
                EXPECT_GE(handed_to_disk, data_syncs * stretch) << "each after a further stretch went to the disk";
            }
            if (e.kind == FileSyncEvent::kSync && e.path == temp) commit_synced = true;
            if (e.kind == FileSyncEvent::kRename && sync) {
                EXPECT_TRUE(commit_synced) << "the rename after the file's sync";
            }
        }
        if (!sync) {
            EXPECT_EQ(handed_to_disk, 0u);
            EXPECT_EQ(data_syncs, 0u);
            EXPECT_FALSE(commit_synced);
            continue;
        }
        EXPECT_TRUE(commit_synced);
        EXPECT_GE(data_syncs, 1u);
        EXPECT_LE(data_syncs, total / stretch);
    }
}

// A sync that fails, while the file is written or at the commit, fails the
// commit with that call's reason, even when a later sync of the same file
// succeeds (the kernel reports a failed write-back only once), and leaves
// nothing behind; so does dropping a long file while it is being synced.
TEST(ReplacementFile, AFailedSyncFailsTheCommitAndLeavesNothing) {
    const std::string content = Pattern(replacement_file::kSyncAheadWindow + replacement_file::kWriteOutWindow);
    const struct {
        const char* name;
        FileSyncEvent::Kind failing;
        int error;
    } cases[] = {
        {"a sync while writing, input/output error", FileSyncEvent::kDataSync, EIO},
        {"a sync while writing, out of room", FileSyncEvent::kDataSync, ENOSPC},
        {"the commit's sync", FileSyncEvent::kSync, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        replacement_file file;
        ASSERT_TRUE(file.open((dir.fsPath() / "out.bin").string()));
        {
            const cdrc::testsupport::FileSyncFailure failure(c.failing, c.error);
            ASSERT_TRUE(WriteInPieces(file, content));
            EXPECT_FALSE(file.commit());
        }
        EXPECT_EQ(file.failed_step(), replacement_file::step::sync);
        EXPECT_EQ(file.error(), c.error);
        EXPECT_TRUE(Names(dir.fsPath()).empty());
    }

    TempDir dir;
    {
        replacement_file dropped;
        ASSERT_TRUE(dropped.open((dir.fsPath() / "dropped.bin").string()));
        ASSERT_TRUE(WriteInPieces(dropped, content + content));
    }
    EXPECT_TRUE(Names(dir.fsPath()).empty());
}

TEST(ReplacementFile, LinksAreReplacedOrSteppedOverNeverWrittenThrough) {
    TempDir dir;
    const fs::path victim = dir.fsPath() / "victim";
    Put(victim, "untouched");
    // A link at the target is replaced by the new file.
    const fs::path target = dir.fsPath() / "target";
    fs::create_symlink(victim, target);
    // Links planted under the next names a temporary of this thread could
    // take are stepped over.
    const std::string stem = target.string() + ".tmp." + std::to_string(::getpid()) + "." + ThisThread() + ".";
    std::vector<fs::path> planted;
    {
        replacement_file probe;
        ASSERT_TRUE(probe.open((dir.fsPath() / "probe").string()));
        const std::string name = probe.temp_path();
        const std::uint64_t next = std::stoull(name.substr(name.rfind('.') + 1)) + 1;
        for (std::uint64_t n = next; n < next + 50; ++n) {
            planted.push_back(stem + std::to_string(n));
            fs::create_symlink(victim, planted.back());
        }
    }
    replacement_file file;
    ASSERT_TRUE(file.open(target.string()));
    ASSERT_TRUE(file.write_all("sealed", 6));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(Slurp(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(Slurp(target), "sealed");
    for (const fs::path& link : planted) EXPECT_TRUE(fs::is_symlink(link)) << "not ours: left alone";
}

TEST(ReplacementFile, FailuresTellTheCallAndTheReasonAndLeaveNothing) {
    TempDir dir;
    replacement_file missing_folder;
    EXPECT_FALSE(missing_folder.open((dir.fsPath() / "no" / "such").string()));
    EXPECT_EQ(missing_folder.failed_step(), replacement_file::step::create);
    EXPECT_EQ(missing_folder.error(), ENOENT);

    // A folder at the target: the rename refuses, the temporary goes.
    fs::create_directory(dir.fsPath() / "folder");
    replacement_file onto_folder;
    ASSERT_TRUE(onto_folder.open((dir.fsPath() / "folder").string()));
    ASSERT_TRUE(onto_folder.write_all("x", 1));
    EXPECT_FALSE(onto_folder.commit());
    EXPECT_EQ(onto_folder.failed_step(), replacement_file::step::rename);
    EXPECT_EQ(onto_folder.error(), EISDIR);

    {
        replacement_file dropped;
        ASSERT_TRUE(dropped.open((dir.fsPath() / "dropped").string()));
        ASSERT_TRUE(dropped.write_all("x", 1));
    }
    EXPECT_EQ(Names(dir.fsPath()), std::set<std::string>{"folder"});
}

TEST(ReplacementFile, TemporaryNames) {
    const struct {
        const char* name;
        bool temporary;
        long pid;
    } cases[] = {
        {"report.pdf.tmp.1234.140211.0", true, 1234},
        {"a.tmp.1.2.3", true, 1},
        {"x.tmp.1234.140211.0.sealed", false, 0},
        {".tmp.1234.1.0", false, 0},
        {"report.tmp.12a4.1.0", false, 0},
        {"report.tmp.1234..0", false, 0},
        {"report.tmp.1234.1.", false, 0},
        {"report.tmp.0.1.2", false, 0},
        {"report.tmp.99999999999.1.2", false, 0},
        {"report.copy-1234", false, 0},
        {"report.txt", false, 0},
    };
    for (const auto& c : cases) {
        long pid = 0;
        EXPECT_EQ(tcrypto::is_temporary_name(c.name, &pid), c.temporary) << c.name;
        EXPECT_EQ(pid, c.pid) << c.name;
    }
}

// Writing a file touches nothing else in its folder: entries named like
// temporaries, of ended writers or not, stay (what a killed writer of the
// program left is settled at the next start, through the record of files
// in flight, never by its name).
TEST(ReplacementFile, WritingTouchesNothingElseInTheFolder) {
    TempDir dir;
    const fs::path folder = dir.fsPath();
    const std::string ended = std::to_string(EndedProcessId());
    const std::string alive = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    Put(folder / ("killed.bin.tmp." + ended + ".77.0"), "partial");
    Put(folder / ("running.bin.tmp." + alive + ".77.0"), "being written");
    Put(folder / ("mine.bin.tmp." + self + ".77.0"), "being written");
    fs::create_directory(folder / ("folder.tmp." + ended + ".77.0"));
    fs::create_symlink(folder / "report.txt", folder / ("link.tmp." + ended + ".77.0"));
    Put(folder / "report.txt", "the user's");
    Put(folder / ("report.tmp." + ended), "the user's");
    const std::set<std::string> before = Names(folder);

    replacement_file file;
    ASSERT_TRUE(file.open((folder / "next.bin").string()));
    ASSERT_TRUE(file.write_all("next", 4));
    ASSERT_TRUE(file.commit());
    replacement_file dropped;
    ASSERT_TRUE(dropped.open((folder / "dropped.bin").string()));
    dropped.discard();

    std::set<std::string> expected = before;
    expected.insert("next.bin");
    EXPECT_EQ(Names(folder), expected);
    EXPECT_EQ(Slurp(folder / ("killed.bin.tmp." + ended + ".77.0")), "partial");
}

// What another process puts at the temporary's name while the file is
// written is never put at the target: the commit fails, the target keeps
// what it held (or stays missing), and the other file stays where it was
// put, as does the written file where another process moved it.
TEST(ReplacementFile, AFilePutAtTheTemporarysNameIsNeverCommitted) {
    const struct Case {
        const char* what;
        bool target_exists;
        bool moved_away;  // the temporary is moved elsewhere first
        bool planted;     // another file is put under its name
    } cases[] = {
        {"another file renamed over the temporary", true, false, true},
        {"another file renamed over the temporary, no target yet", false, false, true},
        {"the temporary moved away, another file in its place", true, true, true},
        {"the temporary moved away", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.fsPath() / "out.bin";
        const fs::path moved = dir.fsPath() / "moved";
        if (c.target_exists) Put(target, "the user's old");
        replacement_file file;
        ASSERT_TRUE(file.open(target.string()));
        ASSERT_TRUE(file.write_all("new contents", 12));
        const std::string temp = file.temp_path();
        if (c.moved_away) fs::rename(temp, moved);
        if (c.planted) {
            Put(dir.fsPath() / "planted", "another program's");
            fs::rename(dir.fsPath() / "planted", temp);
        }
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.failed_step(), replacement_file::step::rename);
        EXPECT_EQ(file.error(), ESTALE);
        std::set<std::string> expected;
        if (c.target_exists) expected.insert("out.bin");
        if (c.moved_away) expected.insert("moved");
        if (c.planted) expected.insert(fs::path(temp).filename().string());
        EXPECT_EQ(Names(dir.fsPath()), expected);
        if (c.target_exists) {
            EXPECT_EQ(Slurp(target), "the user's old");
        }
        if (c.moved_away) {
            EXPECT_EQ(Slurp(moved), "new contents");
        }
        if (c.planted) {
            EXPECT_EQ(Slurp(temp), "another program's");
        }
    }
}

// A temporary that is not committed goes when its writer drops it, but only
// while its name still holds the very file written: a file put under that
// name meanwhile is somebody else's.
TEST(ReplacementFile, DroppingRemovesOnlyTheVeryFileWritten) {
    TempDir dir;
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced under its name" : "as written");
        const fs::path target = dir.fsPath() / (replaced ? "replaced.bin" : "plain.bin");
        std::string temp;
        {
            replacement_file file;
            ASSERT_TRUE(file.open(target.string()));
            ASSERT_TRUE(file.write_all("partial", 7));
            temp = file.temp_path();
            if (replaced) {
                Put(dir.fsPath() / "users", "the user's");
                fs::rename(dir.fsPath() / "users", temp);
            }
        }
        EXPECT_EQ(fs::exists(temp), replaced);
        if (replaced) {
            EXPECT_EQ(Slurp(temp), "the user's");
        }
        EXPECT_FALSE(fs::exists(target));
    }
}

}  // namespace
