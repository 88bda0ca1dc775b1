/*
 * Checks whole-file reading and writing, shell command output and the version text against real
 * files and processes. File tests work in a temporary folder of their own and compare exact bytes,
 * and failures are expected as std::runtime_error with a fixed message.
 */
#include "tcrypto/core_version.h"
#include "tcrypto/file_utils.h"

#include "cdrc/testsupport/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using cdrc::testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads through a plain stream, so write_file is checked without relying on read_file. A file that
// cannot be opened gives an empty string.
std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileUtils, ReadFileGivesEveryByte) {
    TempDir dir;
    // The explicit lengths keep the NUL bytes; without them a string built from a literal would
    // end at the first one.
    const std::string cases[] = {
        std::string(),
        std::string("\0\0\0", 3),
        std::string("a\0b\r\n\xff", 6),
        std::string(70000, 'q'),
    };
    for (const std::string& content : cases) {
        const auto path = dir.fsPath() / "in.bin";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before read_file opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
        EXPECT_EQ(tcrypto::read_file(path.string()), content) << "size " << content.size();
    }
}

TEST(FileUtils, WriteFileCreatesAndTruncates) {
    TempDir dir;
    const auto path = (dir.fsPath() / "out.bin").string();
    tcrypto::write_file(path, std::string("long content\0here", 17));
    EXPECT_EQ(Slurp(path), std::string("long content\0here", 17));
    // Five bytes replace seventeen, so a write that did not truncate would leave twelve old bytes
    // behind.
    tcrypto::write_file(path, "short");
    EXPECT_EQ(Slurp(path), "short");
    tcrypto::write_file(path, "");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// The failures come back to the caller instead of ending the process.
TEST(FileUtils, FailuresAreThrownWithThePath) {
    TempDir dir;
    // The folder "no" is never created, so opening fails for writing as well as for reading.
    const std::string missing = (dir.fsPath() / "no" / "such.file").string();
    try {
        tcrypto::read_file(missing);
        FAIL() << "read_file of a missing file returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "open file failed: " + missing);
    }
    try {
        tcrypto::write_file(missing, "x");
        FAIL() << "write_file into a missing folder returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "open file failed: " + missing);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(FileUtils, WriteFileReportsAFullDevice) {
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    try {
        // Opening /dev/full succeeds and writing fails for lack of space, hence the different
        // message.
        tcrypto::write_file("/dev/full", std::string(100000, 'x'));
        FAIL() << "write_file to a full device returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "write file failed: /dev/full");
    }
}

TEST(FileUtils, ExecSplitsOutputAtLineFeedsAnd127Characters) {
    EXPECT_THAT(tcrypto::exec("printf 'a\\nb'"), ElementsAre("a\n", "b"));
    EXPECT_THAT(tcrypto::exec("true"), ElementsAre());
    // The 301 characters split as 127 + 127 + 47, the last piece being 46 zeros and the line feed.
    EXPECT_THAT(tcrypto::exec("printf '%0300d\\n' 0"),
                ElementsAre(std::string(127, '0'), std::string(127, '0'), std::string(46, '0') + "\n"));
    // A non-zero exit status does not discard the output or throw.
    EXPECT_THAT(tcrypto::exec("printf 'x\\n'; exit 3"), ElementsAre("x\n"));
}

TEST(FileUtils, ExecWithoutACommandThrows) {
    try {
        tcrypto::exec(nullptr);
        FAIL() << "exec of no command returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "popen() failed!");
    }
}

TEST(CoreVersion, LibraryVersionText) { EXPECT_EQ(tcrypto::get_version(), "0.1.0"); }

}  // namespace
