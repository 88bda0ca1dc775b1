#include "tcrypto/file_identity.h"

#include "TestFiles.h"

#include "cdrc/testsupport/NoBirthTimeFolder.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using tcrypto::file_identity;

file_identity Identity(std::uint64_t inode, const char* birth, const char* generation) {
    file_identity id;
    id.device = 2049;
    id.inode = inode;
    if (birth != nullptr) {
        id.has_birth = true;
        id.birth_seconds = 1700000000;
        id.birth_nanoseconds = static_cast<std::uint32_t>(std::stoul(birth));
    }
    if (generation != nullptr) {
        id.has_generation = true;
        id.generation = static_cast<std::uint32_t>(std::stoul(generation));
    }
    return id;
}

// The one rule, case by case: device and inode must match, and what the
// record tells beyond them must prove the file (a birth time or a
// generation, each equal to the file's own); a record that tells no birth
// time where the file system tells one was not written for this file.
TEST(FileIdentity, TheRuleThatTellsTheVeryFileRecorded) {
    const struct Case {
        const char* what;
        file_identity recorded;
        file_identity now;
        bool same;
    } cases[] = {
        {"the same birth", Identity(7, "5", nullptr), Identity(7, "5", nullptr), true},
        {"another birth on the same inode", Identity(7, "5", nullptr), Identity(7, "6", nullptr), false},
        {"another inode", Identity(7, "5", nullptr), Identity(8, "5", nullptr), false},
        {"a birth recorded, none told now", Identity(7, "5", nullptr), Identity(7, nullptr, nullptr), false},
        {"no birth recorded where one is told", Identity(7, nullptr, nullptr), Identity(7, "5", nullptr), false},
        {"neither birth nor generation", Identity(7, nullptr, nullptr), Identity(7, nullptr, nullptr), false},
        {"the same generation, no birth", Identity(7, nullptr, "42"), Identity(7, nullptr, "42"), true},
        {"another generation, no birth", Identity(7, nullptr, "42"), Identity(7, nullptr, "43"), false},
        {"a generation recorded, none told now", Identity(7, nullptr, "42"), Identity(7, nullptr, nullptr), false},
        {"both the same", Identity(7, "5", "42"), Identity(7, "5", "42"), true},
        {"the same birth, another generation", Identity(7, "5", "42"), Identity(7, "5", "43"), false},
        {"an earlier record without generation, the same birth", Identity(7, "5", nullptr), Identity(7, "5", "42"),
         true},
        {"no birth, no generation recorded, one told now", Identity(7, nullptr, nullptr), Identity(7, nullptr, "42"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tcrypto::same_file(c.recorded, c.now), c.same);
    }
}

TEST(FileIdentity, TextReadsBackAndEarlierTextsStillRead) {
    const struct Case {
        const char* text;
        bool parses;
        file_identity identity;
    } cases[] = {
        {"2049 7 1700000000.5 42", true, Identity(7, "5", "42")},
        {"2049 7 1700000000.5 -", true, Identity(7, "5", nullptr)},
        {"2049 7 - 42", true, Identity(7, nullptr, "42")},
        {"2049 7 - -", true, Identity(7, nullptr, nullptr)},
        {"2049 7 1700000000.5", true, Identity(7, "5", nullptr)},  // as earlier versions wrote it
        {"2049 7 -", true, Identity(7, nullptr, nullptr)},
        {"2049 7 - 4294967296", false, {}},
        {"2049 7 - x", false, {}},
        {"2049 7 - 42 9", false, {}},
        {"2049 7", false, {}},
        {"2049  7 - -", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        file_identity parsed;
        ASSERT_EQ(tcrypto::parse_identity_text(c.text, parsed), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(tcrypto::identity_text(parsed), tcrypto::identity_text(c.identity));
        file_identity again;
        ASSERT_TRUE(tcrypto::parse_identity_text(tcrypto::identity_text(parsed), again));
        EXPECT_EQ(tcrypto::identity_text(again), tcrypto::identity_text(parsed));
    }
}

// What identifies a file looks at a regular file of this user's only, never
// through a link; errno tells nothing there (ENOENT) from something else
// there (EEXIST).
TEST(FileIdentity, OnlyARegularFileOfThisUsersIsIdentified) {
    cdrc::testsupport::TempDir dir;
    const fs::path folder = dir.fsPath();
    Put(folder / "file", "x");
    fs::create_symlink(folder / "file", folder / "link");
    fs::create_directory(folder / "folder");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    const struct Case {
        const char* name;
        int error;  // 0: identified
    } cases[] = {
        {"file", 0}, {"link", EEXIST}, {"folder", EEXIST}, {"pipe", EEXIST}, {"missing", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_identity id;
        errno = 0;
        EXPECT_EQ(tcrypto::identify_own_file((folder / c.name).string(), id), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
}

// Where the file system tells no birth time (ext4 with 128-byte inodes), the
// inode's generation tells a file from the next one on its freed inode.
TEST(FileIdentity, WithoutBirthTimesTheGenerationTellsAFileFromTheNextOnItsInode) {
    const cdrc::testsupport::NoBirthTimeFolder plain;
    if (!plain.Ready()) GTEST_SKIP() << plain.Why().toStdString();
    const fs::path path = plain.fsPath() / "file";
    Put(path, "first");
    file_identity first;
    ASSERT_TRUE(tcrypto::identify_own_file(path.string(), first));
    EXPECT_FALSE(first.has_birth);
    ASSERT_TRUE(first.has_generation) << "ext4 tells an inode's generation";
    EXPECT_TRUE(tcrypto::proves_identity(first));
    file_identity again;
    ASSERT_TRUE(tcrypto::identify_own_file(path.string(), again));
    EXPECT_TRUE(tcrypto::same_file(first, again));

    fs::remove(path);
    Put(path, "second");
    file_identity second;
    ASSERT_TRUE(tcrypto::identify_own_file(path.string(), second));
    ASSERT_EQ(second.inode, first.inode) << "the new file was to take the freed inode";
    EXPECT_FALSE(tcrypto::same_file(first, second));
}

// A descriptor held open keeps the file's inode from any other file: the
// name holds the file made as long as it names that inode.
TEST(FileIdentity, AHeldFileIsTheOneItsNameStillHolds) {
    cdrc::testsupport::TempDir dir;
    const fs::path path = dir.fsPath() / "made";
    Put(path, "made");
    const tcrypto::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const tcrypto::unique_fd held = tcrypto::hold_open_file(fd.get());
    ASSERT_TRUE(held);
    file_identity seen;
    ASSERT_TRUE(tcrypto::identify_own_file(path.string(), seen));
    EXPECT_TRUE(tcrypto::is_held_file(held.get(), seen));

    fs::remove(path);
    Put(path, "another");
    ASSERT_TRUE(tcrypto::identify_own_file(path.string(), seen));
    EXPECT_FALSE(tcrypto::is_held_file(held.get(), seen));
    const tcrypto::unique_fd folder(::open(dir.path().toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(tcrypto::remove_held_file_at(folder.get(), "made", held.get()));
    EXPECT_EQ(Slurp(path), "another");
}

}  // namespace
