/*
 * Checks path text handling, file system queries, recursive directory copying and the lookup of
 * command line options. The text tests run tables of inputs and expected results, while the query
 * and copy tests build real files, folders and symbolic links in a temporary folder. The copy
 * tests share a fixture that prepares a source tree and only names the destination, because
 * copying demands that the destination does not exist yet.
 */
#include "tcrypto/option_check.h"
#include "tcrypto/path_utils.h"

#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/filesystem/exception.hpp>
#include <boost/program_options.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::TempDir;

// One table row for the two-argument functions: a and b are passed in that order, so for
// complete_path a is the path and b the base it is resolved against.
struct PathCase {
    std::string a;
    std::string b;
    std::string expected;
};

TEST(PathUtils, CompletePath) {
    // A relative path is appended to the base with exactly one separator, whether or not the base
    // ends in one. An absolute path comes back unchanged: the base is ignored and ".." is not
    // resolved, so "/abs/../z" stays as it is.
    const PathCase cases[] = {
        {"x/y", "/base", "/base/x/y"},
        {"/abs", "/base", "/abs"},
        {"/abs/../z", "/base", "/abs/../z"},
        {"file", "/base/", "/base/file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcrypto::complete_path(c.a, c.b), c.expected) << c.a << " against " << c.b;
    }
}

TEST(PathUtils, JoinPath) {
    // A leading separator in the second part does not make it replace the first: "/a" and "/b"
    // give "/a/b", where operator/ of std::filesystem would give "/b". An empty part adds no
    // separator on either side.
    const PathCase cases[] = {
        {"/a", "/b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "b", "/a/b"},
        {"", "b", "b"},       {"a", "", "a"},       {"a/b", "c/d", "a/b/c/d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcrypto::join_path(c.a, c.b), c.expected) << c.a << " + " << c.b;
    }
}

TEST(PathUtils, Dirname) {
    // A bare name and the root itself both have an empty parent, while an entry directly below the
    // root keeps "/" as its parent.
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/c.txt", "/a/b"}, {"a/b", "a"}, {"name", ""}, {"/", ""}, {"/top", "/"},
    };
    for (const auto& [path, parent] : cases) {
        EXPECT_EQ(tcrypto::dirname(path), parent) << path;
    }
}

// Boost's portable names: only letters, digits, '.', '_' and '-', not
// starting with '.' or '-' (except "." and ".."), valid on Windows too.
TEST(PathUtils, PortableName) {
    const std::pair<std::string, bool> cases[] = {
        {"report.txt", true}, {"a_b-c", true}, {".", true},    {"..", true},   {"", false},   {"a b", false},
        {".hidden", false},   {"-opt", false}, {"a:b", false}, {"a/b", false}, {"x*", false},
    };
    for (const auto& [name, portable] : cases) {
        EXPECT_EQ(tcrypto::is_portable_name(name), portable) << '"' << name << '"';
    }
}

TEST(PathUtils, ExistenceChecksTellFilesFromDirectories) {
    TempDir dir;
    const fs::path file = dir.fsPath() / "f";
    const fs::path sub = dir.fsPath() / "d";
    std::ofstream(file) << "x";
    fs::create_directory(sub);
    fs::create_symlink(sub, dir.fsPath() / "link-to-d");
    fs::create_symlink(file, dir.fsPath() / "link-to-f");
    // The target "gone" is never created, so the link itself exists but leads nowhere.
    fs::create_symlink(dir.fsPath() / "gone", dir.fsPath() / "dangling");

    // Links are judged by what they point to, so a dangling link counts as neither file nor
    // directory. A path that goes through a regular file, as in the last row, must give false from
    // both checks instead of throwing.
    struct {
        fs::path path;
        bool is_dir;
        bool is_file;
    } const cases[] = {
        {file, false, true},
        {sub, true, false},
        {dir.fsPath() / "link-to-d", true, false},
        {dir.fsPath() / "link-to-f", false, true},
        {dir.fsPath() / "dangling", false, false},
        {dir.fsPath() / "missing", false, false},
        {file / "below-a-file", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcrypto::is_dir_exists(c.path.string()), c.is_dir) << c.path;
        EXPECT_EQ(tcrypto::is_file_exists(c.path.string()), c.is_file) << c.path;
    }
}

TEST(PathUtils, HomeAndCurrentDirectory) {
    const char* saved = std::getenv("HOME");
    // The value is copied into a string because the pointer from getenv may become invalid once
    // setenv or unsetenv changes the variable.
    const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;

    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(tcrypto::home_directory(), "/home/someone");
    unsetenv("HOME");
    EXPECT_EQ(tcrypto::home_directory(), "");
    // HOME belongs to the whole process, so it is put back for tests that run later. If it was not
    // set at the start, the unsetenv above has already restored that state.
    if (home) setenv("HOME", home->c_str(), 1);

    EXPECT_EQ(tcrypto::current_directory(), fs::current_path().generic_string());
    EXPECT_EQ(tcrypto::complete_path("rel", tcrypto::current_directory()),
              (fs::current_path() / "rel").generic_string());
}

// GoogleTest builds a new fixture object for each test, so every test gets its own folder and a
// fresh source tree, and changes made by one test do not reach another.
class CopyDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        from = dir.fsPath() / "from";
        // This only names the destination. Creating it here would make copy_directory refuse to
        // run.
        to = dir.fsPath() / "to";
        fs::create_directories(from / "sub" / "deeper");
        fs::create_directories(from / "empty");
        std::ofstream(from / "top.txt") << "top";
        std::ofstream(from / "sub" / "mid.bin", std::ios::binary) << std::string("m\0d", 3);
        std::ofstream(from / "sub" / "deeper" / "low.txt") << "low";
        // The link target is relative and is resolved from the folder holding the link. Copied
        // word for word, it therefore leads to the copy of mid.bin inside the new tree, not back
        // to the source.
        fs::create_symlink("sub/mid.bin", from / "link");
    }

    TempDir dir;
    fs::path from;
    fs::path to;
};

TEST_F(CopyDirectory, CopiesTheWholeTree) {
    tcrypto::copy_directory(from.string(), to.string());

    EXPECT_TRUE(fs::is_directory(to / "empty"));
    EXPECT_TRUE(fs::is_directory(to / "sub" / "deeper"));
    EXPECT_EQ(cdrc::testsupport::ReadFile(QString::fromStdString((to / "top.txt").string())), "top");
    EXPECT_EQ(cdrc::testsupport::ReadFile(QString::fromStdString((to / "sub" / "mid.bin").string())),
              QByteArray("m\0d", 3));
    EXPECT_EQ(cdrc::testsupport::ReadFile(QString::fromStdString((to / "sub" / "deeper" / "low.txt").string())), "low");
    // A fatal check, since read_symlink throws when the path is not a symbolic link.
    ASSERT_TRUE(fs::is_symlink(to / "link"));
    EXPECT_EQ(fs::read_symlink(to / "link"), fs::path("sub/mid.bin"));
    // The source is left as it was.
    EXPECT_TRUE(fs::exists(from / "sub" / "deeper" / "low.txt"));
}

// Calls the Boost path function directly with a source ending in "/". The nested file and the
// top-level file must still land at the same relative places below the destination.
TEST_F(CopyDirectory, SourceWithTrailingSeparator) {
    tcrypto::copyDirectoryRecursively(boost::filesystem::path(from.string() + "/"),
                                      boost::filesystem::path(to.string()));
    EXPECT_TRUE(fs::exists(to / "sub" / "deeper" / "low.txt"));
    EXPECT_TRUE(fs::exists(to / "top.txt"));
}

TEST_F(CopyDirectory, RefusesAnExistingDestination) {
    fs::create_directory(to);
    try {
        tcrypto::copy_directory(from.string(), to.string());
        FAIL() << "copy onto an existing directory returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Destination directory " + to.string() + " already exists");
    }
    // The existing directory is still empty, so the refusal comes before anything is copied into
    // it.
    EXPECT_TRUE(fs::is_empty(to));
}

TEST_F(CopyDirectory, RefusesAMissingOrNonDirectorySource) {
    // A path that does not exist and a path to a regular file are refused with the same message,
    // and neither attempt may leave a destination behind.
    for (const fs::path& source : {dir.fsPath() / "none", from / "top.txt"}) {
        try {
            tcrypto::copy_directory(source.string(), to.string());
            FAIL() << "copy from " << source << " returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Source directory " + source.string() + " does not exist or is not a directory");
        }
        EXPECT_FALSE(fs::exists(to));
    }
}

TEST_F(CopyDirectory, ReportsADestinationThatCannotBeCreated) {
    // The source is valid here and only the parent of the destination is absent. Missing parents
    // are not created on the way, so the call fails instead of building the whole path.
    const fs::path below_missing = dir.fsPath() / "missing" / "to";
    try {
        tcrypto::copy_directory(from.string(), below_missing.string());
        FAIL() << "copy below a missing folder returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create destination directory " + below_missing.string());
    }
}

TEST(OptionCheck, PresentMissingAndRequired) {
    namespace po = boost::program_options;
    po::options_description description;
    // "input" takes a value and "verbose" is a plain switch. Neither has a default, so an option
    // not given on the command line gets no entry in the map.
    description.add_options()("input", po::value<std::string>())("verbose", "");
    const char* argv[] = {"tool", "--input", "file.bin"};
    po::variables_map vm;
    // The count of 3 includes the program name, which the parser skips. Only "input" ends up in
    // vm.
    po::store(po::parse_command_line(3, argv, description), vm);

    const tcrypto::internal::opt input("input");
    const tcrypto::internal::opt verbose("verbose");
    EXPECT_EQ(verbose.name(), "verbose");
    EXPECT_TRUE(input.check(vm, true));
    EXPECT_TRUE(input.check(vm, false));
    // The second argument says whether the option is required: a missing optional one gives false,
    // while a missing required one throws with its name in the message.
    EXPECT_FALSE(verbose.check(vm, false));
    try {
        verbose.check(vm, true);
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below cannot swallow it.
        FAIL() << "a missing required option passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "missing 'verbose'");
    }
}

}  // namespace
