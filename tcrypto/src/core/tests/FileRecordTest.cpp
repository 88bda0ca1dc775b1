#include "tcrypto/file_record.h"
#include "tcrypto/replacement_file.h"

#include "TestFiles.h"

#include "cdrc/testsupport/NoBirthTimeFolder.h"
#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::Lookalike;
using cdrc::testsupport::TempDir;
using tcrypto::leftover_sweep;
using tcrypto::recorded_file;
using tcrypto::recorded_kind;
using tcrypto::replacement_file;

std::set<std::string> Records(const fs::path& folder) {
    std::set<std::string> names;
    for (const std::string& name : Names(folder)) {
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".record") == 0) names.insert(name);
    }
    return names;
}

std::string Hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The process keeps its record in `folder` for the scope.
class KeepRecordIn {
public:
    explicit KeepRecordIn(const fs::path& folder) { ok_ = tcrypto::keep_file_record_in(folder.string()); }
    ~KeepRecordIn() { tcrypto::keep_file_record_in(std::string()); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A process of its own (a fork of this one) that makes files, reports one
// line about them and then waits, holding everything it made, until it is
// killed or let go (then it ends at once, as a process that is done).
class Writer {
public:
    explicit Writer(const std::function<std::string()>& work) {
        int report[2];
        int hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            const std::string line = work() + "\n";
            if (::write(report[1], line.data(), line.size()) < 0) ::_exit(3);
            char byte;
            while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {}
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
    }
    ~Writer() {
        if (pid_ > 0) Kill();
        if (report_ >= 0) ::close(report_);
        if (hold_ >= 0) ::close(hold_);
    }

    pid_t pid() const { return pid_; }

    // The child's line (empty when it ended without one); waits for it as
    // long as it takes.
    std::string Report() {
        std::string line;
        char c;
        for (;;) {
            const ssize_t n = ::read(report_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') return line;
            line += c;
        }
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        Reap();
    }
    void LetGo() {
        ::close(hold_);
        hold_ = -1;
        Reap();
    }

private:
    void Reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int hold_ = -1;
};

// In a writer: a temporary for `target` with some bytes in it, left open.
std::string OpenTemporary(const fs::path& target) {
    auto* file = new replacement_file;  // the process is killed with it open
    if (!file->open(target.string()) || !file->write_all("partial", 7)) return "open failed";
    return file->temp_path();
}

// In a writer: a reservation at `path`, never settled.
std::string Reserve(const fs::path& path) {
    auto* file = new recorded_file;
    tcrypto::unique_fd fd;
    if (!file->create(path.string(), recorded_kind::reservation, fd)) return "reserve failed";
    return path.string();
}

// In a writer: a received file in the making at `path`, with some bytes in it.
std::string Receive(const fs::path& path) {
    auto* file = new recorded_file;
    tcrypto::unique_fd fd;
    if (!file->create(path.string(), recorded_kind::partial, fd) || ::write(fd.get(), "half", 4) != 4) {
        return "receive failed";
    }
    return path.string();
}

// In a writer: a file written whole.
bool WriteWhole(const fs::path& target, const std::string& content) {
    replacement_file file;
    return file.open(target.string()) && file.write_all(content.data(), content.size()) && file.commit();
}

leftover_sweep Sweep(const fs::path& records) { return tcrypto::remove_recorded_leftovers(records.string()); }

std::uint64_t InodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The birth time of the file at `path` as a record writes it.
std::string BirthText(const fs::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0 ||
        (st.stx_mask & STATX_BTIME) == 0) {
        return "-";
    }
    return std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
}

// A record of an ended writer, as it lies in `records` after a kill, naming
// the received file at `path` by its device and inode and the birth text
// `birth`. Returns the record's path.
fs::path PutEndedRecord(const fs::path& records, const fs::path& path, const std::string& birth) {
    const pid_t ended = cdrc::testsupport::EndedProcessId();
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    const fs::path record = records / (std::to_string(ended) + "-00000000000000bb.record");
    Put(record, "file-record 1 " + std::to_string(ended) + "\n+ 1 p " + std::to_string(st.st_dev) + " " +
                    std::to_string(st.st_ino) + " " + birth + " " + Hex(path.string()) + "\n");
    return record;
}

class FileRecord : public ::testing::Test {
protected:
    void SetUp() override {
        records = dir.fsPath() / "records";
        work = dir.fsPath() / "work";
        fs::create_directory(work);
    }

    TempDir dir;
    fs::path records;
    fs::path work;
};

// ---------------------------------------------------------------------------
// Reading a record back.

TEST(FileRecordReading, EntriesAddedAndNotClearedAreOpenAndNothingMalformedIsBelieved) {
    const std::string path = Hex("/a/b.tmp.42.1.0");
    const std::string header = "file-record 1 42\n";
    const std::string added = "+ 1 t 2049 77 1700000000.5 " + path + "\n";
    const struct Case {
        const char* what;
        std::string text;
        long pid;
        std::vector<std::uint64_t> open;
    } cases[] = {
        {"one open entry", header + added, 42, {1}},
        {"cleared", header + added + "- 1\n", 42, {}},
        {"cleared, then another", header + added + "- 1\n+ 2 r 5 6 - " + path + "\n", 42, {2}},
        {"in the order added", header + "+ 9 r 5 6 - " + path + "\n" + added, 42, {9, 1}},
        {"a line cut short", header + added.substr(0, added.size() - 1), 42, {}},
        {"a clearing cut short", header + added + "- 1", 42, {1}},
        {"clearing an unknown id", header + added + "- 7\n", 42, {1}},
        {"the same id twice", header + added + "+ 1 r 5 6 - " + path + "\n", 42, {1}},
        {"no header", added, 0, {}},
        {"an empty record", "", 0, {}},
        {"a header cut short", "file-record 1 42", 0, {}},
        {"another version", "file-record 2 42\n" + added, 0, {}},
        {"process id 0", "file-record 1 0\n" + added, 0, {}},
        {"a process id beyond any", "file-record 1 9999999999\n" + added, 0, {}},
        {"a process id in letters", "file-record 1 4x\n" + added, 0, {}},
        {"an unknown kind", header + "+ 1 x 2049 77 - " + path + "\n", 42, {}},
        {"id 0", header + "+ 0 t 2049 77 - " + path + "\n", 42, {}},
        {"a device in letters", header + "+ 1 t 20a9 77 - " + path + "\n", 42, {}},
        {"an inode beyond 64 bits", header + "+ 1 t 2049 99999999999999999999 - " + path + "\n", 42, {}},
        {"a negative inode", header + "+ 1 t 2049 -77 - " + path + "\n", 42, {}},
        {"nanoseconds beyond a second", header + "+ 1 t 2049 77 5.1000000000 " + path + "\n", 42, {}},
        {"a birth without nanoseconds", header + "+ 1 t 2049 77 5 " + path + "\n", 42, {}},
        {"a field missing", header + "+ 1 t 2049 77 " + path + "\n", 42, {}},
        {"a field too many", header + added.substr(0, added.size() - 1) + " x\n", 42, {}},
        {"a double space", header + "+ 1 t  2049 77 - " + path + "\n", 42, {}},
        {"an odd hex path", header + "+ 1 t 2049 77 - " + path.substr(1) + "\n", 42, {}},
        {"capital hex", header + "+ 1 t 2049 77 - " + Hex("/A") + "2F\n", 42, {}},
        {"a relative path", header + "+ 1 t 2049 77 - " + Hex("a/b") + "\n", 42, {}},
        {"a path to a folder", header + "+ 1 t 2049 77 - " + Hex("/a/") + "\n", 42, {}},
        {"the root", header + "+ 1 t 2049 77 - " + Hex("/") + "\n", 42, {}},
        {"a NUL in the path", header + "+ 1 t 2049 77 - " + Hex(std::string("/a\0b", 4)) + "\n", 42, {}},
        {"an empty path", header + "+ 1 t 2049 77 - \n", 42, {}},
        {"a carriage return", header + "+ 1 t 2049 77 - " + path + "\r\n", 42, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tcrypto::internal::record_contents read = tcrypto::internal::read_record(c.text);
        EXPECT_EQ(read.writer_pid, c.pid);
        std::vector<std::uint64_t> ids;
        for (const auto& entry : read.open) ids.push_back(entry.id);
        EXPECT_EQ(ids, c.open);
    }
    const auto read = tcrypto::internal::read_record(header + added);
    ASSERT_EQ(read.open.size(), 1u);
    const tcrypto::internal::record_entry& entry = read.open.front();
    EXPECT_EQ(entry.kind, recorded_kind::temporary);
    EXPECT_EQ(entry.identity.device, 2049u);
    EXPECT_EQ(entry.identity.inode, 77u);
    EXPECT_TRUE(entry.identity.has_birth);
    EXPECT_EQ(entry.identity.birth_seconds, 1700000000);
    EXPECT_EQ(entry.identity.birth_nanoseconds, 5u);
    EXPECT_EQ(entry.path, "/a/b.tmp.42.1.0");
}

// ---------------------------------------------------------------------------
// Where the record is kept.

TEST_F(FileRecord, TheRecordFolderIsTheOwnersAlone) {
    {
        const KeepRecordIn keep(records);
        ASSERT_TRUE(keep.ok());
        struct stat st {};
        ASSERT_EQ(::lstat(records.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The record itself is made with the first file, owner-only.
        EXPECT_TRUE(Records(records).empty()) << "nothing recorded yet";
        ASSERT_TRUE(WriteWhole(work / "a", "x"));
        const std::set<std::string> made = Records(records);
        ASSERT_EQ(made.size(), 1u);
        ASSERT_EQ(::lstat((records / *made.begin()).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    EXPECT_TRUE(Records(records).empty()) << "a record with nothing open goes when recording stops";

    // Folders another could write a record into, or that are no folder: no
    // record is kept then, there or anywhere.
    const fs::path open_to_all = dir.fsPath() / "open";
    fs::create_directory(open_to_all);
    fs::permissions(open_to_all, fs::perms::all);
    const fs::path link = dir.fsPath() / "link";
    fs::create_directory_symlink(records, link);
    const fs::path file = dir.fsPath() / "file";
    Put(file, "x");
    for (const fs::path& refused : {open_to_all, link, file}) {
        SCOPED_TRACE(refused.string());
        ASSERT_TRUE(tcrypto::keep_file_record_in(records.string()));
        EXPECT_FALSE(tcrypto::keep_file_record_in(refused.string()));
        ASSERT_TRUE(WriteWhole(work / "b", "x"));
        EXPECT_TRUE(Records(records).empty());
        EXPECT_TRUE(Records(open_to_all).empty());
    }
    EXPECT_EQ(Slurp(file), "x");
    tcrypto::keep_file_record_in(std::string());
}

// ---------------------------------------------------------------------------
// The sweep at the next start.

// A writer killed in the middle leaves its temporary and its reservation;
// the sweep removes exactly those. The user's files named like temporaries
// stay, the very pattern with the killed writer's own process id included,
// and so do what the writer finished and what this process still writes.
TEST_F(FileRecord, AKilledWritersFilesGoAtTheSweepAndNothingElse) {
    const KeepRecordIn keep(records);
    ASSERT_TRUE(keep.ok());
    const std::vector<Lookalike> users = cdrc::testsupport::TemporaryLookalikes("out.bin");
    for (const Lookalike& file : users) Put(work / file.name, cdrc::testsupport::LookalikeContent(file));
    // This process writes too, and is still at it during the sweep.
    replacement_file own;
    ASSERT_TRUE(own.open((work / "own.bin").string()));
    ASSERT_TRUE(own.write_all("own", 3));

    Writer writer([&] {
        if (!WriteWhole(work / "done.bin", "done")) return std::string("write failed");
        return OpenTemporary(work / "out.bin") + "|" + Reserve(work / "reserved.bin");
    });
    const std::string report = writer.Report();
    const std::string temp = report.substr(0, report.find('|'));
    ASSERT_EQ(report, temp + "|" + (work / "reserved.bin").string());
    ASSERT_TRUE(fs::exists(temp));
    const std::string same_pid = "other.tmp." + std::to_string(writer.pid()) + ".1.0";
    Put(work / same_pid, "the user's, with the writer's process id");

    // While the writer runs, nothing of its is touched.
    leftover_sweep swept = Sweep(records);
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_EQ(swept.records, 0u);
    EXPECT_TRUE(fs::exists(temp));

    writer.Kill();
    swept = Sweep(records);
    EXPECT_EQ(swept.removed, 2u);
    EXPECT_EQ(swept.kept, 0u);
    EXPECT_EQ(swept.records, 1u);

    std::set<std::string> expected{"done.bin", same_pid, fs::path(own.temp_path()).filename().string()};
    for (const Lookalike& file : users) {
        expected.insert(file.name);
        EXPECT_EQ(Slurp(work / file.name), cdrc::testsupport::LookalikeContent(file)) << file.name << ": " << file.why;
    }
    EXPECT_EQ(Names(work), expected);
    EXPECT_EQ(Slurp(work / "done.bin"), "done");
    EXPECT_EQ(Records(records).size(), 1u) << "this process's own record stays";

    // This process's writing goes on unharmed; a second sweep finds nothing.
    ASSERT_TRUE(own.commit());
    EXPECT_EQ(Slurp(work / "own.bin"), "own");
    swept = Sweep(records);
    EXPECT_EQ(swept.removed + swept.kept + swept.records, 0u);
}

// The sweep removes a recorded file only while its name still holds the very
// file recorded (and a reservation only while it is empty). Whatever the
// user did with the name or the file since, the user's file stays.
TEST_F(FileRecord, OnlyTheVeryFileRecordedGoes) {
    const KeepRecordIn keep(records);
    ASSERT_TRUE(keep.ok());
    const fs::path users = dir.fsPath() / "users";
    fs::create_directory(users);
    const struct Case {
        const char* what;
        std::function<void(const fs::path& temp, const fs::path& reserved)> change;
        bool temp_goes;
        bool reservation_goes;
    } cases[] = {
        {"nothing changed", [](const fs::path&, const fs::path&) {}, true, true},
        {"another file renamed over both",
         [&](const fs::path& temp, const fs::path& reserved) {
             for (const fs::path& p : {temp, reserved}) {
                 Put(users / "new", "");
                 fs::rename(users / "new", p);
             }
         },
         false, false},
        {"both removed and made again by the user",
         [](const fs::path& temp, const fs::path& reserved) {
             for (const fs::path& p : {temp, reserved}) {
                 fs::remove(p);
                 Put(p, "");
             }
         },
         false, false},
        {"links in their place",
         [&](const fs::path& temp, const fs::path& reserved) {
             for (const fs::path& p : {temp, reserved}) {
                 fs::remove(p);
                 fs::create_symlink(users / "kept", p);
             }
         },
         false, false},
        {"folders in their place",
         [](const fs::path& temp, const fs::path& reserved) {
             for (const fs::path& p : {temp, reserved}) {
                 fs::remove(p);
                 fs::create_directory(p);
             }
         },
         false, false},
        {"the reservation written into",
         [](const fs::path&, const fs::path& reserved) { Put(reserved, "the user's now"); }, true, false},
        {"moved elsewhere by the user",
         [&](const fs::path& temp, const fs::path& reserved) {
             fs::rename(temp, users / "moved-temp");
             fs::rename(reserved, users / "moved-reserved");
         },
         false, false},
        // The recorded name goes; the name the user gave the file stays.
        {"given a second name",
         [&](const fs::path& temp, const fs::path& reserved) {
             fs::create_hard_link(temp, users / "second-temp");
             fs::create_hard_link(reserved, users / "second-reserved");
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(users);
        fs::create_directory(users);
        Put(users / "kept", "the user's");
        const fs::path folder = work / c.what;
        fs::create_directory(folder);
        Writer writer([&] { return OpenTemporary(folder / "out.bin") + "|" + Reserve(folder / "reserved.bin"); });
        const std::string report = writer.Report();
        const fs::path temp = report.substr(0, report.find('|'));
        const fs::path reserved = folder / "reserved.bin";
        ASSERT_EQ(report, temp.string() + "|" + reserved.string());
        writer.Kill();
        c.change(temp, reserved);
        const std::set<std::string> before_folder = Names(folder);
        const std::set<std::string> before_users = Names(users);

        const leftover_sweep swept = Sweep(records);
        EXPECT_EQ(swept.removed, static_cast<std::size_t>(c.temp_goes) + c.reservation_goes);
        EXPECT_EQ(swept.kept, 0u);
        std::set<std::string> expected = before_folder;
        if (c.temp_goes) expected.erase(temp.filename().string());
        if (c.reservation_goes) expected.erase("reserved.bin");
        EXPECT_EQ(Names(folder), expected);
        EXPECT_EQ(Names(users), before_users) << "nothing of the user's goes";
        EXPECT_EQ(Slurp(users / "kept"), "the user's");
    }
}

// The sweep reads records only in a folder that passes the test the folder
// a record is written to passes (a folder of this user's that nobody else
// can write to, never through a link), and never a record file with a second
// name: another user may have linked a file of the user's, written as a
// record, into it.
TEST_F(FileRecord, TheSweepReadsOnlyRecordsNobodyElseCouldHavePutThere) {
    const struct Case {
        const char* what;
        mode_t mode;
        bool second_name;
        bool through_link;
        bool goes;
    } cases[] = {
        {"the owner's folder", 0700, false, false, true},
        {"a folder open to all", 0777, false, false, false},
        {"a folder open to all, sticky", 01777, false, false, false},
        {"a folder the group can write to", 0770, false, false, false},
        {"a record with a second name", 0700, true, false, false},
        {"the owner's folder through a link", 0700, false, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir.fsPath() / ("records-" + std::to_string(++n));
        const fs::path received = work / ("movie-" + std::to_string(n) + ".mkv.part");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        Put(received, "the user's own");
        const fs::path record = PutEndedRecord(folder, received, BirthText(received));
        if (c.second_name) fs::create_hard_link(record, work / ("record-" + std::to_string(n)));
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        fs::path swept_folder = folder;
        if (c.through_link) {
            swept_folder = dir.fsPath() / ("link-" + std::to_string(n));
            fs::create_directory_symlink(folder, swept_folder);
        }
        const leftover_sweep swept = Sweep(swept_folder);
        EXPECT_EQ(swept.removed, c.goes ? 1u : 0u);
        EXPECT_EQ(fs::exists(received), !c.goes);
        if (!c.goes) {
            EXPECT_EQ(Slurp(received), "the user's own");
        }
    }
}

// A record that tells no birth time proves nothing where the file system
// tells one (a forged or garbled line, say), and neither where the file
// system tells no birth time: device and inode alone are no proof. The
// user's file it names stays, and the sweep tells it once.
void ExpectARecordWithoutBirthTimeProvesNothing(const fs::path& folder, const fs::path& records) {
    ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
    const fs::path users = folder / "movie.mkv.part";
    Put(users, "the user's own");
    PutEndedRecord(records, users, "-");
    const leftover_sweep swept = Sweep(records);
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_EQ(Slurp(users), "the user's own");
    // Told once, with the record settled: a later sweep finds nothing.
    EXPECT_EQ(swept.unproven, std::vector<std::string>{users.string()});
    EXPECT_EQ(swept.records, 1u);
    const leftover_sweep again = Sweep(records);
    EXPECT_TRUE(again.unproven.empty());
    EXPECT_EQ(again.records, 0u);
}

TEST_F(FileRecord, ARecordWithoutBirthTimeProvesNothingWithBirthTimes) {
    ExpectARecordWithoutBirthTimeProvesNothing(work, records);
}

TEST_F(FileRecord, ARecordWithoutBirthTimeProvesNothingWithoutBirthTimes) {
    const cdrc::testsupport::NoBirthTimeFolder plain;
    if (!plain.Ready()) GTEST_SKIP() << plain.Why().toStdString();
    ExpectARecordWithoutBirthTimeProvesNothing(plain.fsPath(), records);
}

// On a file system without birth times, what a killed writer left still
// goes at the sweep; another program's file that a file system gave the
// freed inode of a recorded file, under the very name recorded, stays.
TEST_F(FileRecord, WithoutBirthTimesAFileOnTheFreedInodeIsNotTheOneRecorded) {
    const cdrc::testsupport::NoBirthTimeFolder plain;
    if (!plain.Ready()) GTEST_SKIP() << plain.Why().toStdString();
    const KeepRecordIn keep(records);
    ASSERT_TRUE(keep.ok());
    const fs::path folder = plain.fsPath();
    const fs::path taken = folder / "taken.bin.part";
    Writer writer([&] { return OpenTemporary(folder / "left.bin") + "|" + Receive(taken); });
    const std::string report = writer.Report();
    const fs::path temp = report.substr(0, report.find('|'));
    ASSERT_EQ(report, temp.string() + "|" + taken.string());
    writer.Kill();

    // The received file is removed by the user, and another program makes
    // its own file under that name: the file system gives it the freed inode.
    const std::uint64_t inode = InodeOf(taken);
    fs::remove(taken);
    Put(taken, "another program's");
    ASSERT_EQ(InodeOf(taken), inode) << "the new file was to take the freed inode";

    const leftover_sweep swept = Sweep(records);
    EXPECT_EQ(Slurp(taken), "another program's");
    EXPECT_FALSE(fs::exists(temp)) << "the killed writer's temporary goes";
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_EQ(swept.kept, 0u);
    EXPECT_EQ(Names(folder), std::set<std::string>{"taken.bin.part"});
}

// Whether a writer has ended is told by the lock on its record, never by a
// process id: an id may belong to another process by now, and a process of
// another namespace shows none.
TEST_F(FileRecord, AWriterHasEndedWhenItsRecordIsNoLongerLockedWhateverRunsUnderItsId) {
    ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
    // A record left by a writer whose id a running process (this one's
    // parent) has now.
    const long reused = static_cast<long>(::getppid());
    const fs::path temp = work / ("out.bin.tmp." + std::to_string(reused) + ".140022.3");
    Put(temp, "partial");
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, temp.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st), 0);
    const std::string birth = (st.stx_mask & STATX_BTIME) != 0
                                  ? std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec)
                                  : std::string("-");
    const fs::path record = records / (std::to_string(reused) + "-00000000000000aa.record");
    Put(record, "file-record 1 " + std::to_string(reused) + "\n+ 1 t " +
                    std::to_string(::makedev(st.stx_dev_major, st.stx_dev_minor)) + " " + std::to_string(st.stx_ino) +
                    " " + birth + " " + Hex(temp.string()) + "\n");

    // Held by a running process: not read, whatever its id.
    {
        const int held = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        Writer holder([] { return std::string("holding"); });
        ASSERT_EQ(holder.Report(), "holding");
        ::close(held);  // the child holds the lock on its own now
        const leftover_sweep swept = Sweep(records);
        EXPECT_EQ(swept.removed + swept.records, 0u);
        EXPECT_TRUE(fs::exists(temp));
        EXPECT_TRUE(fs::exists(record));
    }
    // Once nobody holds it, its writer has ended.
    const leftover_sweep swept = Sweep(records);
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_EQ(swept.records, 1u);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(record));
}

// Two writers share the record folder: the one that was killed has its files
// removed, the one that runs keeps writing, and finishes its file.
TEST_F(FileRecord, WritersSharingTheFolderAreSettledOneByOne) {
    const KeepRecordIn keep(records);
    ASSERT_TRUE(keep.ok());
    Writer running([&] {
        auto* file = new replacement_file;
        if (!file->open((work / "running.bin").string()) || !file->write_all("run", 3)) return std::string("failed");
        return file->temp_path();
    });
    Writer killed([&] { return OpenTemporary(work / "killed.bin"); });
    const std::string running_temp = running.Report();
    const std::string killed_temp = killed.Report();
    ASSERT_TRUE(fs::exists(running_temp));
    ASSERT_TRUE(fs::exists(killed_temp));
    killed.Kill();

    const leftover_sweep swept = Sweep(records);
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_EQ(swept.records, 1u);
    EXPECT_FALSE(fs::exists(killed_temp));
    EXPECT_TRUE(fs::exists(running_temp));
    EXPECT_EQ(Slurp(running_temp), "run");

    // The running writer is let go without finishing: its record names the
    // temporary, which the next sweep removes.
    running.LetGo();
    const leftover_sweep after = Sweep(records);
    EXPECT_EQ(after.removed, 1u);
    EXPECT_FALSE(fs::exists(running_temp));
    EXPECT_EQ(Names(work), std::set<std::string>{});
    EXPECT_TRUE(Records(records).empty());
}

// Files made by name (where the file system cannot make one without a name)
// are recorded too.
TEST_F(FileRecord, FilesMadeByNameAreRecordedToo) {
    const KeepRecordIn keep(records);
    ASSERT_TRUE(keep.ok());
    tcrypto::internal::set_unnamed_creation(false);
    Writer writer([&] { return OpenTemporary(work / "out.bin") + "|" + Reserve(work / "reserved.bin"); });
    const std::string report = writer.Report();
    tcrypto::internal::set_unnamed_creation(true);
    ASSERT_EQ(report.substr(report.find('|') + 1), (work / "reserved.bin").string());
    writer.Kill();
    EXPECT_EQ(Names(work).size(), 2u);
    const leftover_sweep swept = Sweep(records);
    EXPECT_EQ(swept.removed, 2u);
    EXPECT_EQ(Names(work), std::set<std::string>{});
}

// Without a record folder (another program using the library), nothing is
// recorded and nothing is ever swept: what a kill leaves stays.
TEST_F(FileRecord, WithoutARecordNothingIsSwept) {
    ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
    Writer writer([&] { return OpenTemporary(work / "out.bin"); });
    const std::string temp = writer.Report();
    writer.Kill();
    EXPECT_TRUE(Records(records).empty());
    const leftover_sweep swept = Sweep(records);
    EXPECT_EQ(swept.removed + swept.records, 0u);
    EXPECT_TRUE(fs::exists(temp)) << "unproven: left alone";
}

// A writer that ends normally leaves a record with nothing open, which the
// sweep removes; a long-running writer's record does not grow without end.
TEST_F(FileRecord, RecordsStaySmallAndFinishedOnesGo) {
    const KeepRecordIn keep(records);
    ASSERT_TRUE(keep.ok());
    Writer writer([&] {
        for (int i = 0; i < 3000; ++i) {
            recorded_file file;
            tcrypto::unique_fd fd;
            if (!file.create((work / "r").string(), recorded_kind::reservation, fd) || !file.remove()) {
                return std::string("failed");
            }
        }
        std::uintmax_t size = 0;
        for (const std::string& name : Records(records)) size = fs::file_size(records / name);
        return std::to_string(size);
    });
    const std::string size = writer.Report();
    ASSERT_NE(size, "failed");
    EXPECT_LT(std::stoull(size), 80u * 1024) << "3000 files of about 100 bytes each would make 300 KB";
    writer.LetGo();
    const leftover_sweep swept = Sweep(records);
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_EQ(swept.records, 1u);
    EXPECT_TRUE(Records(records).empty());
}

// recorded_file on its own: removal and forgetting touch only the very file
// made, and a taken name is refused.
TEST_F(FileRecord, ARecordedFileIsRemovedOnlyWhileItIsTheVeryFileMade) {
    const fs::path path = work / "r";
    {
        recorded_file file;
        tcrypto::unique_fd fd;
        ASSERT_TRUE(file.create(path.string(), recorded_kind::reservation, fd));
        EXPECT_TRUE(file.still_there());
        fs::remove(path);
        Put(path, "");
        EXPECT_FALSE(file.still_there());
        EXPECT_FALSE(file.remove()) << "another file has the name";
        EXPECT_TRUE(fs::exists(path));
    }
    {
        recorded_file file;
        tcrypto::unique_fd fd;
        EXPECT_FALSE(file.create(path.string(), recorded_kind::reservation, fd));
        EXPECT_EQ(file.error(), EEXIST);
        fs::remove(path);
        fs::create_symlink(work / "nowhere", path);
        EXPECT_FALSE(file.create(path.string(), recorded_kind::reservation, fd));
        EXPECT_EQ(file.error(), EEXIST) << "a dangling link takes the name";
        EXPECT_FALSE(fs::exists(work / "nowhere"));
        fs::remove(path);
    }
    {
        recorded_file file;
        tcrypto::unique_fd fd;
        ASSERT_TRUE(file.create(path.string(), recorded_kind::reservation, fd));
        Put(path, "written into");
        EXPECT_FALSE(file.remove()) << "a reservation goes only while empty";
        EXPECT_EQ(Slurp(path), "written into");
        fs::remove(path);
    }
    {
        recorded_file file;
        tcrypto::unique_fd fd;
        ASSERT_TRUE(file.create(path.string(), recorded_kind::temporary, fd));
        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        EXPECT_TRUE(file.remove());
        EXPECT_FALSE(fs::exists(path));
    }
}

}  // namespace
