/*
 * Drives a privacy_data_reader against shared-library plug-ins and checks what comes back through
 * it. A parameter string given to the constructor steers the plug-in, setting item count, item
 * size, sample and format size or a forced failure, so the expected bytes can be computed here
 * instead of being stored. Failures are checked by exception type and text, and for a plug-in that
 * cannot be opened also by the logged error line. Closing is observed through a log file named in
 * the parameter. Some tests change the process's current directory, so they must not share a
 * process with tests running on other threads.
 */
#include "tcrypto/privacy_data_reader.h"

#include "cdrc/testsupport/TestSupport.h"

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::TempDir;
using tcrypto::privacy_data_reader;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Must be an absolute path free of symbolic links: one test enters its parent folder, loads it by
// bare file name and expects exactly this text back.
const std::string kFull = TCORE_PLUGIN_FULL;
const std::string kNoOptional = TCORE_PLUGIN_NO_OPTIONAL;
const std::string kNoItemNumber = TCORE_PLUGIN_NO_ITEM_NUMBER;

std::string AsString(const tcrypto::internal::raw_bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// What the test plug-in delivers as item i of the given size.
std::string ExpectedItem(unsigned i, std::size_t size) {
    std::string item(size, '\0');
    // Item 1 of size 2 is the bytes 31, 32. The factor gives neighbouring items different first
    // bytes, so a repeated or skipped item shows up; the mask wraps long items every 256 bytes.
    for (std::size_t j = 0; j < size; ++j) item[j] = static_cast<char>((i * 31 + j) & 0xff);
    return item;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, so a log that was never written fails
    // the comparison instead of stopping the test.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects the ERROR lines the loader logs.
class ErrorLines : public google::LogSink {
public:
    // glog keeps the bare pointer, so the sink has to be removed before the object goes away.
    ErrorLines() { google::AddLogSink(this); }
    ~ErrorLines() override { google::RemoveLogSink(this); }

    using google::LogSink::send;
    void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override {
        // An exact match: warnings and fatal messages are left out.
        if (severity == google::GLOG_ERROR) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The length is passed along because the message need not end in a null character.
            lines_.emplace_back(message, length);
        }
    }
    // Returns a copy made under the lock, so a caller can look through it while other threads
    // still log.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Switches the current directory for one test.
class InDirectory {
public:
    // The old directory is saved in the initializer, before the body changes it.
    explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(PrivacyDataReader, ReadsEveryItemThenNothing) {
    privacy_data_reader reader(kFull, "items=4");
    EXPECT_EQ(reader.get_item_number(), 4u);
    for (unsigned round = 0; round < 2; ++round) {
        for (unsigned i = 0; i < 4; ++i) {
            // With no size in the parameter, item i has i + 1 bytes, so none of the four can be
            // mistaken for the empty result that marks the end. The second round passes only if
            // reset_for_read goes back to item 0.
            EXPECT_EQ(AsString(reader.read_item_data()), ExpectedItem(i, i + 1)) << "item " << i;
        }
        EXPECT_EQ(reader.read_item_data().size(), 0u);
        EXPECT_EQ(reader.reset_for_read(), 0);
    }
}

TEST(PrivacyDataReader, PassesResultsBackUnchanged) {
    // 5000000000 does not fit in 32 bits and would come back as 705032704 if it were narrowed on
    // the way.
    privacy_data_reader reader(kFull, "items=1,count=5000000000,reset=-7");
    EXPECT_EQ(reader.get_item_number(), 5000000000u);
    EXPECT_EQ(reader.reset_for_read(), -7);
}

TEST(PrivacyDataReader, ItemSizesUpToTheBuffer) {
    // Covers an empty item, one byte and both sides of the last step up to a full buffer of 65536
    // bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}}) {
        privacy_data_reader reader(kFull, "items=2,size=" + std::to_string(size));
        EXPECT_EQ(AsString(reader.read_item_data()), ExpectedItem(0, size)) << size;
        EXPECT_EQ(AsString(reader.read_item_data()), ExpectedItem(1, size)) << size;
    }
}

TEST(PrivacyDataReader, LengthBeyondTheBufferIsRefused) {
    privacy_data_reader reader(kFull, "items=1,size=10,oversize=1");
    EXPECT_THROW(reader.read_item_data(), std::runtime_error);
}

TEST(PrivacyDataReader, SampleAndFormat) {
    privacy_data_reader reader(kFull, "items=1");
    const std::string sample = AsString(reader.get_sample_data());
    ASSERT_EQ(sample.size(), 16u);
    for (std::size_t j = 0; j < sample.size(); ++j) {
        // The bytes run 1, 8, 15 up to 106; the cast keeps the comparison unsigned.
        EXPECT_EQ(static_cast<unsigned char>(sample[j]), (j * 7 + 1) & 0xff) << j;
    }
    EXPECT_EQ(reader.get_data_format(), "test-format");

    privacy_data_reader empty(kFull, "items=1,sample=0,format=0");
    EXPECT_EQ(empty.get_sample_data().size(), 0u);
    EXPECT_EQ(empty.get_data_format(), "");
}

TEST(PrivacyDataReader, SampleAndFormatSizeLimits) {
    {
        // Both limits are inclusive: exactly 4 MiB of sample and 1 MiB of format still pass, and
        // one byte more throws below.
        privacy_data_reader reader(kFull, "sample=4194304,format=1048576");
        EXPECT_EQ(reader.get_sample_data().size(), 4194304u);
        EXPECT_EQ(reader.get_data_format(), std::string(1048576, 'f'));
    }
    const std::string too_large_sample = "sample=4194305";
    // Constructed outside the try block, since the size is refused when the sample is fetched, not
    // when the plug-in is loaded.
    privacy_data_reader sample_reader(kFull, too_large_sample);
    try {
        sample_reader.get_sample_data();
        FAIL() << "an oversized sample was accepted";
    } catch (const tcrypto::data_sample_too_large& e) {
        EXPECT_EQ(std::string(e.what()), "Data sample too large: " + kFull + ", with " + too_large_sample + ".");
    }
    const std::string too_large_format = "format=1048577";
    privacy_data_reader format_reader(kFull, too_large_format);
    try {
        format_reader.get_data_format();
        FAIL() << "an oversized format was accepted";
    } catch (const tcrypto::data_format_too_large& e) {
        EXPECT_EQ(std::string(e.what()), "Data format too large: " + kFull + ", with " + too_large_format + ".");
    }
}

TEST(PrivacyDataReader, OptionalEntryPointsMayBeAbsent) {
    privacy_data_reader reader(kNoOptional, "items=2");
    EXPECT_EQ(reader.get_symbol_with_name("get_sample_data"), nullptr);
    EXPECT_NE(reader.get_symbol_with_name("read_item_data"), nullptr);
    // A missing optional function reads as empty data, the same result as a plug-in that delivers
    // none.
    EXPECT_EQ(reader.get_sample_data().size(), 0u);
    EXPECT_EQ(reader.get_data_format(), "");
    EXPECT_EQ(AsString(reader.read_item_data()), ExpectedItem(0, 1));
}

TEST(PrivacyDataReader, MissingRequiredEntryPoint) {
    try {
        // The constructor itself has to throw, so a plug-in lacking a required function never
        // yields a usable reader.
        privacy_data_reader reader(kNoItemNumber, "items=1");
        FAIL() << "a plug-in without get_item_number was accepted";
    } catch (const tcrypto::component_sym_failure& e) {
        EXPECT_EQ(e.symbol(), kNoItemNumber + "::get_item_number");
        // The component text is the dynamic loader's own error.
        EXPECT_THAT(e.component(), HasSubstr("undefined symbol: get_item_number"));
        EXPECT_EQ(std::string(e.what()),
                  "failed to load sym " + kNoItemNumber + "::get_item_number component " + e.component());
    }
}

TEST(PrivacyDataReader, RelativePathIsCompletedAgainstTheCurrentDirectory) {
    const fs::path plugin(kFull);
    {
        InDirectory here(plugin.parent_path());
        // A bare file name would otherwise send dlopen to the library search path.
        privacy_data_reader reader(plugin.filename().string(), "items=1");
        EXPECT_EQ(reader.plugin_path(), plugin.generic_string());
        EXPECT_EQ(reader.get_item_number(), 1u);
    }

    TempDir dir;
    // Declared after dir so that it is destroyed first: the process leaves the temporary folder
    // before that folder is cleaned up.
    InDirectory there(dir.fsPath());
    ErrorLines errors;
    try {
        privacy_data_reader reader("absent.so", "");
        FAIL() << "a missing plug-in was loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to load plugin");
    }
    // Built from the current directory while it is still switched, because the system may report
    // the temporary folder under a different spelling than dir does.
    const std::string completed = (fs::current_path() / "absent.so").generic_string();
    // Stops here on a mismatch, as the next lines index the first entry.
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_THAT(errors.lines()[0], StartsWith("failed to open " + completed + " with error: "));
    EXPECT_THAT(errors.lines()[0], HasSubstr("No such file"));
}

TEST(PrivacyDataReader, ReaderThatCannotBeCreated) {
    try {
        privacy_data_reader reader(kFull, "fail=1");
        FAIL() << "a null reader was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to create item reader");
    }
}

TEST(PrivacyDataReader, ReaderIsClosedExactlyOnce) {
    TempDir dir;
    const fs::path log = dir.fsPath() / "close.log";
    const std::string parameter = "items=1,closelog=" + log.string();

    { privacy_data_reader reader(kFull, parameter); }
    EXPECT_EQ(ReadAll(log), "closed\n");

    // Clears the first reader's line, so what is read next comes from the explicit unload alone.
    fs::remove(log);
    {
        privacy_data_reader reader(kFull, parameter);
        EXPECT_EQ(reader.unload_library(), 0);
        EXPECT_EQ(ReadAll(log), "closed\n");
        // Unloading again succeeds without closing the reader a second time; afterwards reads
        // throw and symbol lookup gives null.
        EXPECT_EQ(reader.unload_library(), 0);
        EXPECT_THROW(reader.read_item_data(), std::runtime_error);
        EXPECT_THROW(reader.get_item_number(), std::runtime_error);
        EXPECT_EQ(reader.get_symbol_with_name("read_item_data"), nullptr);
    }
    // Read after the destructor has run, which must not close again what unload_library already
    // closed.
    EXPECT_EQ(ReadAll(log), "closed\n");
}

TEST(PrivacyDataReader, LoaderHelpers) {
    privacy_data_reader reader(kFull, "items=1");
    void* other = reader.load_library(kNoOptional);
    ASSERT_NE(other, nullptr);
    // The handle belongs to the caller, separate from the plug-in the reader itself holds, so it
    // is closed here.
    EXPECT_EQ(dlclose(other), 0);
    EXPECT_EQ(reader.load_library("/nonexistent/plugin.so"), nullptr);
    EXPECT_THAT(reader.get_loader_error(), HasSubstr("/nonexistent/plugin.so"));
    // Fetching the error text clears it, as dlerror does, so the second call finds nothing.
    EXPECT_EQ(reader.get_loader_error(), "");
}

TEST(PrivacyDataReader, LoadFailureTextOfferedToCallers) {
    EXPECT_STREQ(tcrypto::component_load_failure("reader-x").what(), "failed to load component reader-x");
}

}  // namespace
