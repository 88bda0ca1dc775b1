// Names of received files: sanitising, the free-name search and the
// exclusive creation of the ".part" file.

#include "SafeFileName.h"
#include "TransferTestHelpers.h"

#include "cdrc/testsupport/FileModes.h"
#include "cdrc/testsupport/NoBirthTimeFolder.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace cdrc::transfer {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileNameTest, SanitisesToOneSafeComponent) {
    struct Case {
        std::string announced;
        std::string expected;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../x", "x"},
        {"a/b", "b"},
        {"../../etc/passwd", "passwd"},
        {"a\\b.txt", "a_b.txt"},
        {"..\\..\\evil.exe", "_.._evil.exe"},
        {"dir/", "received.bin"},
        {"   ", "received.bin"},
        {".", "received.bin"},
        {"..", "received.bin"},
        {"", "received.bin"},
        {"\t name.txt \n", "name.txt"},
        {"a\x01"
         "b\x7f"
         "c",
         "a_b_c"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"x\xc2\x85y", "x_y"},                             // C1 control character U+0085 inside
        {"\xe2\x80\x83報告.txt\xe3\x80\x80", "報告.txt"},  // Unicode spaces at both ends
        // Never a hidden file: leading dots go (blanks after them too).
        {".bashrc", "bashrc"},
        {"../.profile", "profile"},
        {"...config.tar", "config.tar"},
        {". . .ssh", "ssh"},
        {"...", "received.bin"},
        {". .", "received.bin"},
        {"a.b.", "a.b."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SanitizeFileName(c.announced), c.expected) << c.announced;
    }
}

TEST(SafeFileNameTest, LongNamesAreCappedKeepingTheSuffix) {
    const std::string longName = std::string(300, 'a') + ".txt";
    const std::string name = SanitizeFileName(longName);
    EXPECT_EQ(name.size(), kMaxNameBytes);
    EXPECT_TRUE(name.ends_with("a.txt"));

    // Multi-byte characters are never cut in half.
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "文";  // 3 bytes each
    const std::string capped = SanitizeFileName(wide + ".pdf");
    EXPECT_LE(capped.size(), kMaxNameBytes);
    EXPECT_TRUE(capped.ends_with("文.pdf"));
    EXPECT_EQ(QString::fromStdString(capped).toStdString(), capped);

    // A suffix that leaves no room for the first character of the name is
    // cut instead: the name keeps its start and never begins with the dot.
    std::string bs(253, 'b');
    const std::string shortened = SanitizeFileName("文." + bs);
    EXPECT_EQ(shortened, "文." + bs.substr(0, 251));
    EXPECT_EQ(CandidateFileName("文." + bs.substr(0, 247), 0), "文." + bs.substr(0, 246));

    // Candidates stay short enough for their ".part" companion.
    for (const int n : {0, 1, 9999}) {
        const std::string candidate = CandidateFileName(name, n);
        EXPECT_LE(candidate.size() + 5, kMaxNameBytes) << n;
        EXPECT_TRUE(candidate.ends_with(n == 0 ? "a.txt" : "(" + std::to_string(n) + ").txt")) << candidate;
    }
}

TEST(SafeFileNameTest, CandidateNames) {
    struct Case {
        std::string name;
        int n;
        std::string expected;
    };
    const Case cases[] = {
        {"report.pdf", 0, "report.pdf"}, {"report.pdf", 1, "report(1).pdf"}, {"a.tar.gz", 1, "a.tar(1).gz"},
        {"notes", 1, "notes(1)"},        {"notes", 9999, "notes(9999)"},     {"trail.", 2, "trail(2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(CandidateFileName(c.name, c.n), c.expected) << c.name << " " << c.n;
}

class FreeNameTest : public ::testing::Test {
protected:
    PartFile Create(const std::string& name) {
        std::string error;
        PartFile part = CreateFreePartFile(dir_.fsPath().string(), name, &error);
        if (part.fd >= 0) ::close(part.fd);
        lastError_ = error;
        return part;
    }
    void Touch(const std::string& name, const std::string& content = "old") {
        testing::WriteBytes(dir_.fsPath() / name, std::vector<std::byte>(content.size(), std::byte{'o'}));
    }
    std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

    cdrc::testsupport::TempDir dir_;
    std::string lastError_;
};

TEST_F(FreeNameTest, TakesTheFirstCandidateWhoseNameAndPartAreFree) {
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "report.pdf"},
        {{"report.pdf"}, "report(1).pdf"},
        {{"report.pdf", "report(1).pdf"}, "report(2).pdf"},
        {{"report.pdf.part"}, "report(1).pdf"},  // another receive in progress
        {{"report.pdf", "report(1).pdf.part"}, "report(2).pdf"},
    };
    for (const Case& c : cases) {
        cdrc::testsupport::TempDir dir;
        for (const auto& name : c.existing) testing::WriteBytes(dir.fsPath() / name, {std::byte{1}});
        std::string error;
        PartFile part = CreateFreePartFile(dir.fsPath().string(), "report.pdf", &error);
        ASSERT_GE(part.fd, 0) << error;
        ::close(part.fd);
        EXPECT_EQ(Name(part.finalPath), c.expected);
        EXPECT_EQ(part.partPath, part.finalPath + ".part");
        EXPECT_TRUE(fs::exists(part.partPath));
        EXPECT_FALSE(fs::exists(part.finalPath));
        // Nothing that existed was touched.
        for (const auto& name : c.existing) EXPECT_EQ(fs::file_size(dir.fsPath() / name), 1u) << name;
    }
}

TEST_F(FreeNameTest, PartThatIsALinkIsNeitherFollowedNorReplaced) {
    const fs::path target = dir_.fsPath() / "victim.txt";
    Touch("victim.txt", "keep me");
    fs::create_symlink(target, dir_.fsPath() / "data.bin.part");
    // A dangling link counts as taken too.
    fs::create_symlink(dir_.fsPath() / "nowhere", dir_.fsPath() / "data(1).bin");

    const PartFile part = Create("data.bin");
    ASSERT_GE(part.fd, 0) << lastError_;
    EXPECT_EQ(Name(part.finalPath), "data(2).bin");
    EXPECT_EQ(fs::file_size(target), 7u);
    EXPECT_TRUE(fs::is_symlink(dir_.fsPath() / "data.bin.part"));
}

TEST_F(FreeNameTest, UnwritableFolderReportsTheSystemError) {
    PartFile part;
    int refused = 0;
    {
        // Its rights refuse an ordinary user (EACCES), a read-only mount root (EROFS).
        const cdrc::testsupport::RefusingFolder refusing(QString::fromStdString(dir_.fsPath().string()));
        refused = refusing.Error();
        if (refused == 0) GTEST_SKIP() << "no folder refuses this user: " << refusing.Why().toStdString();
        part = Create("x.bin");
    }
    EXPECT_LT(part.fd, 0);
    EXPECT_EQ(lastError_, std::strerror(refused));
    EXPECT_TRUE(testing::FolderEntries(dir_.fsPath()).empty());
}

TEST_F(FreeNameTest, PublishingNeverReplacesAnExistingFile) {
    Touch("a.part", "new");
    Touch("a", "existing");
    const int fd = ::open((dir_.fsPath() / "a.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string error;
    EXPECT_FALSE(PublishPartFile(fd, (dir_.fsPath() / "a.part").string(), (dir_.fsPath() / "a").string(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(fs::file_size(dir_.fsPath() / "a"), 8u);
    EXPECT_TRUE(PublishPartFile(fd, (dir_.fsPath() / "a.part").string(), (dir_.fsPath() / "b").string(), &error));
    ::close(fd);
    EXPECT_EQ(testing::FolderEntries(dir_.fsPath()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fs::file_size(dir_.fsPath() / "b"), 3u);
}

TEST_F(FreeNameTest, PartTakenOverByAnotherFileIsNotRemoved) {
    // Another program's file at the name, on the very inode the .part had
    // (the file system hands a freed inode out again at once), is not ours.
    bool inodeReused = false;
    for (int attempt = 0; attempt < 200 && !inodeReused; ++attempt) {
        PartFile part = Create("taken.bin");
        ASSERT_GE(part.fd, 0) << lastError_;
        struct stat made {};
        ASSERT_EQ(::lstat(part.partPath.c_str(), &made), 0);
        ASSERT_EQ(::unlink(part.partPath.c_str()), 0);
        // Later than the .part's birth by more than a tick of the file
        // system's clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Touch(Name(part.partPath), "theirs");
        struct stat theirs {};
        ASSERT_EQ(::lstat(part.partPath.c_str(), &theirs), 0);
        inodeReused = theirs.st_ino == made.st_ino && theirs.st_dev == made.st_dev;
        part.record->Remove();
        ASSERT_TRUE(fs::exists(part.partPath)) << "attempt " << attempt << (inodeReused ? ", on the same inode" : "");
        fs::remove(part.partPath);
    }
    ASSERT_TRUE(inodeReused) << "the file system never handed the freed inode out again";
}

// The same where the file system keeps no birth time: device and inode alone
// do not make another program's file the ".part" made.
TEST_F(FreeNameTest, PartTakenOverOnAFileSystemWithoutBirthTimesIsNotRemoved) {
    const cdrc::testsupport::NoBirthTimeFolder plain;
    if (!plain.Ready()) GTEST_SKIP() << plain.Why().toStdString();
    std::string error;
    PartFile part = CreateFreePartFile(plain.fsPath().string(), "taken.bin", &error);
    ASSERT_GE(part.fd, 0) << error;
    ::close(part.fd);
    struct stat made {};
    ASSERT_EQ(::lstat(part.partPath.c_str(), &made), 0);
    ASSERT_EQ(::unlink(part.partPath.c_str()), 0);
    testing::WriteBytes(part.partPath, std::vector<std::byte>(6, std::byte{'t'}));
    struct stat theirs {};
    ASSERT_EQ(::lstat(part.partPath.c_str(), &theirs), 0);
    ASSERT_EQ(theirs.st_ino, made.st_ino) << "the new file was to take the freed inode";
    part.record->Remove();
    EXPECT_EQ(testing::ReadBytes(part.partPath), std::vector<std::byte>(6, std::byte{'t'}));
}

}  // namespace
}  // namespace cdrc::transfer
