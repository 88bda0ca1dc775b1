/*
 * Checks the block file format from both sides, comparing written files byte for byte with a
 * layout built by hand and reading them back through simple_sealed_file or the engine,
 * blockfile_v2. A file is a run of records (8-byte length, then content), one 32-byte index entry
 * per group of up to 256 items, and a 64-byte trailer. Writers are closed before their files are
 * examined, since the final counts are known only then. The damage tests patch a good file or
 * compose a bad one and expect the opening itself to fail, before an item is read.
 */
#include "tcrypto/blockfile.h"
#include "tcrypto/simple_sealed_file.h"

#include "cdrc/testsupport/FileModes.h"
#include "cdrc/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::TempDir;
using tcrypto::simple_sealed_file;
using Bytes = tcrypto::internal::raw_bytes;

// Stored little-endian, so its lowest byte, 0x1f, is the first byte of the trailer.
constexpr std::uint64_t kMagic = 0x4788d13e7fefe21fULL;

std::string ReadAll(const fs::path& path) {
    // A file that cannot be opened gives an empty string, so a failure shows up in the caller's
    // comparison.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so a reader opened next sees the
    // whole content.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
}

// The file layout written out by hand, little-endian.
void PutU64(std::string& out, std::uint64_t value) {
    // The lowest byte goes first: 257 becomes 01 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// `data` with the 8 bytes at `at` replaced by `value`.
std::string WithU64(std::string data, std::size_t at, std::uint64_t value) {
    std::string field;
    PutU64(field, value);
    // Eight bytes replace eight, so the other offsets stay valid; this needs at least 8 bytes from
    // `at` to the end.
    data.replace(at, 8, field);
    return data;
}

// Four numbers and 32 zero bytes make 64 bytes. The entry count lies at offset 16 and the item
// count at 24, which the damage tests rely on.
std::string Trailer(std::uint64_t entries, std::uint64_t items) {
    std::string out;
    PutU64(out, kMagic);
    PutU64(out, 2);
    PutU64(out, entries);
    PutU64(out, items);
    out.append(32, '\0');
    return out;
}

// Both ranges are half-open: items [first, end) occupy the file's bytes [start, stop), length
// fields included.
std::string Entry(std::uint64_t first, std::uint64_t end, std::uint64_t start, std::uint64_t stop) {
    std::string out;
    PutU64(out, first);
    PutU64(out, end);
    PutU64(out, start);
    PutU64(out, stop);
    return out;
}

// Item i: i % 300 bytes (so some are empty), byte j = (i + 7 * j) & 0xff.
std::string ItemContent(std::size_t i) {
    std::string item(i % 300, '\0');
    for (std::size_t j = 0; j < item.size(); ++j) item[j] = static_cast<char>((i + 7 * j) & 0xff);
    return item;
}

Bytes ToBytes(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

void WriteItems(const fs::path& path, const std::vector<std::string>& items) {
    // Destroying the writer on return closes the file, so callers can read it at once. A failed
    // ASSERT leaves only this helper, not the calling test.
    simple_sealed_file file(path.string(), false);
    for (const auto& item : items) ASSERT_EQ(file.write_item(ToBytes(item)), 0);
}

std::vector<std::string> ReadItems(simple_sealed_file& file) {
    std::vector<std::string> items;
    // Large enough for the longest item of ItemContent, 299 bytes.
    std::vector<char> buffer(1024);
    std::size_t length = 0;
    int result = 0;
    // Any nonzero result ends the loop: 1 is the regular end, while 2 or 3 would mean an unusable
    // buffer, so the result is checked afterwards.
    while ((result = file.next_item(buffer.data(), buffer.size(), length)) == 0) {
        items.emplace_back(buffer.data(), length);
    }
    EXPECT_EQ(result, 1);
    // Past the end it stays at the end: index and trailer are never items.
    EXPECT_EQ(file.next_item(buffer.data(), buffer.size(), length), 1);
    return items;
}

TEST(BlockFile, RoundTripsAndLayoutAcrossGroupBoundaries) {
    TempDir dir;
    // The counts sit on both sides of full groups: 256 items fill one, 257 open a second. 3001
    // items make 12 groups, the last holding 185.
    for (std::size_t count : {0, 1, 255, 256, 257, 511, 512, 3001}) {
        SCOPED_TRACE("items: " + std::to_string(count));
        const fs::path path = dir.fsPath() / ("items-" + std::to_string(count) + ".blk");
        std::vector<std::string> items;
        for (std::size_t i = 0; i < count; ++i) items.push_back(ItemContent(i));
        WriteItems(path, items);

        // Independently expected layout: records, one entry per 256 items, trailer.
        std::string expected;
        std::string index;
        for (std::size_t group = 0; group * 256 < count; ++group) {
            // Only records have been appended so far, so the string's size is the file offset at
            // which this group begins.
            const std::uint64_t start = expected.size();
            // The last group may be short: with 257 items, group 1 ends at 257 and not at 512.
            const std::size_t end = std::min(count, (group + 1) * 256);
            for (std::size_t i = group * 256; i < end; ++i) {
                PutU64(expected, items[i].size());
                expected += items[i];
            }
            // Entries are collected apart because the index follows the records of all groups.
            index += Entry(group * 256, end, start, expected.size());
        }
        // The division rounds up: 0 items need 0 entries, 256 need 1 and 257 need 2.
        expected += index + Trailer((count + 255) / 256, count);
        ASSERT_EQ(ReadAll(path), expected);

        simple_sealed_file reader(path.string(), true);
        EXPECT_EQ(ReadItems(reader), items);
        // The reader stands at the end here; after the reset it must deliver everything again from
        // the first item.
        reader.reset_read();
        EXPECT_EQ(ReadItems(reader), items);
    }
}

TEST(BlockFile, TwoHundredFiftySevenTenByteItems) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "257.blk";
    WriteItems(path, std::vector<std::string>(257, std::string(10, 'z')));
    const std::string data = ReadAll(path);
    // Each record takes 8 + 10 = 18 bytes, so 257 of them take 4626; two index entries and the
    // trailer follow.
    ASSERT_EQ(data.size(), 4626u + 2 * 32 + 64);
    // The first group ends at 256 * 18 = 4608, leaving one 18-byte record for the second.
    EXPECT_EQ(data.substr(4626, 64), Entry(0, 256, 0, 4608) + Entry(256, 257, 4608, 4626));
    EXPECT_EQ(data.substr(4626 + 64), Trailer(2, 257));
}

TEST(BlockFile, OneEmptyItem) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "one.blk";
    WriteItems(path, {std::string()});
    // An empty item still has its length field, eight zero bytes, so its record spans 0 to 8 and
    // it counts as an item.
    EXPECT_EQ(ReadAll(path), std::string(8, '\0') + Entry(0, 1, 0, 8) + Trailer(1, 1));

    simple_sealed_file reader(path.string(), true);
    char buffer[4];
    // Starts at a value other than 0 to show that reading an empty item sets the length.
    std::size_t length = 99;
    EXPECT_EQ(reader.next_item(buffer, sizeof buffer, length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reader.next_item(buffer, sizeof buffer, length), 1);
}

TEST(BlockFile, FilesWithoutItemsReadAsEmpty) {
    TempDir dir;
    const fs::path closed_empty = dir.fsPath() / "closed-empty.blk";
    { simple_sealed_file file(closed_empty.string(), false); }
    // Closing without any item still writes a trailer, with both counts 0 and no index before it.
    EXPECT_EQ(ReadAll(closed_empty), Trailer(0, 0));

    const fs::path zero_size = dir.fsPath() / "zero.blk";
    WriteAll(zero_size, "");
    // Earlier writers left a trailer of zeros when no item was written.
    const fs::path zero_trailer = dir.fsPath() / "zero-trailer.blk";
    WriteAll(zero_trailer, std::string(64, '\0'));

    for (const fs::path& path : {closed_empty, zero_size, zero_trailer}) {
        SCOPED_TRACE(path.filename().string());
        simple_sealed_file reader(path.string(), true);
        EXPECT_TRUE(ReadItems(reader).empty());
        tcrypto::internal::blockfile_v2 engine;
        engine.open_for_read(path.string().c_str());
        EXPECT_EQ(engine.item_count(), 0u);
    }
}

TEST(BlockFile, ItemCountComesFromTheTrailer) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "count.blk";
    // 300 items span two groups (256 and 44), so the count of a single group would not pass.
    WriteItems(path, std::vector<std::string>(300, "abc"));
    tcrypto::internal::blockfile_v2 engine;
    engine.open_for_read(path.string().c_str());
    EXPECT_EQ(engine.item_count(), 300u);
}

TEST(BlockFile, ClosingAReadFileWritesNothing) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "read-only.blk";
    WriteItems(path, {"first", "second"});
    const std::string before = ReadAll(path);
    {
        simple_sealed_file reader(path.string(), true);
        std::vector<char> buffer(16);
        std::size_t length = 0;
        // Only one of two items is read, so the reader is closed in the middle of the file.
        ASSERT_EQ(reader.next_item(buffer.data(), buffer.size(), length), 0);
    }
    EXPECT_EQ(ReadAll(path), before);
    // The mode alone does not hold back root, which is why the folder below must refuse writes as
    // well.
    fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
    {
        // Neither the file nor its folder takes a write, for root too (a read-only mount).
        const cdrc::testsupport::RefusingFolder refusing(QString::fromStdString(dir.fsPath().string()));
        if (refusing.Error() == 0) GTEST_SKIP() << "no folder refuses this user: " << refusing.Why().toStdString();
        simple_sealed_file reader(path.string(), true);
        std::vector<char> buffer(16);
        std::size_t length = 0;
        EXPECT_EQ(reader.next_item(buffer.data(), buffer.size(), length), 0);
    }
    EXPECT_EQ(ReadAll(path), before);
}

TEST(BlockFile, SmallOrMissingBufferLeavesThePosition) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "small.blk";
    WriteItems(path, {"12345678", "next"});
    simple_sealed_file reader(path.string(), true);

    // The 42 must survive: a missing buffer gives 2 and leaves the length untouched.
    std::size_t length = 42;
    EXPECT_EQ(reader.next_item(nullptr, 100, length), 2);
    EXPECT_EQ(length, 42u);

    char small[4];
    // With too small a buffer the result is 3 and the length tells the size needed, so a caller
    // can retry with a larger one.
    EXPECT_EQ(reader.next_item(small, sizeof small, length), 3);
    EXPECT_EQ(length, 8u);

    char large[16];
    // The refused calls did not consume the item: the first one is still next.
    ASSERT_EQ(reader.next_item(large, sizeof large, length), 0);
    EXPECT_EQ(std::string(large, length), "12345678");
    ASSERT_EQ(reader.next_item(large, sizeof large, length), 0);
    EXPECT_EQ(std::string(large, length), "next");
    // At the end the result is 1 even without a buffer; the end takes precedence over the missing
    // buffer.
    EXPECT_EQ(reader.next_item(nullptr, 0, length), 1);
}

TEST(BlockFile, WrongMagicNumber) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "magic.blk";
    WriteItems(path, {"payload"});
    std::string data = ReadAll(path);
    // The trailer's first byte changes from 0x1f to 0x1e, and nothing else in the file does.
    data[data.size() - 64] ^= 0x01;
    WriteAll(path, data);
    try {
        simple_sealed_file reader(path.string(), true);
        FAIL() << "a wrong magic number was accepted";
    } catch (const tcrypto::invalid_blockfile& e) {
        EXPECT_STREQ(e.what(), "wrong magic number");
    }
}

TEST(BlockFile, DamagedFilesAreRefused) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "source.blk";
    std::vector<std::string> items;
    // 600 items make three groups (256, 256 and 88), so the true index count is 3.
    for (std::size_t i = 0; i < 600; ++i) items.push_back(ItemContent(i));
    WriteItems(path, items);
    const std::string good = ReadAll(path);
    const std::size_t trailer_at = good.size() - 64;

    // Each call patches a fresh copy of the good file, so a case carries just its own damage.
    auto with_u64 = [&](std::size_t at, std::uint64_t value) { return WithU64(good, at, value); };
    // The huge count times 32 bytes per entry exceeds 64 bits, so a size computed from it would
    // wrap around. Appending 5 bytes shifts the last 64 bytes of the file off the real trailer.
    const std::pair<std::string, std::string> cases[] = {
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"cut before the trailer", good.substr(0, trailer_at)},
        {"cut in the items", good.substr(0, good.size() / 2)},
        {"shorter than a trailer", good.substr(good.size() - 40)},
        {"trailer alone", good.substr(trailer_at)},
        {"huge index count", with_u64(trailer_at + 16, UINT64_MAX / 16)},
        {"index count one too many", with_u64(trailer_at + 16, 4)},
        {"item count off", with_u64(trailer_at + 24, 599)},
        {"bytes appended", good + "extra"},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        WriteAll(dir.fsPath() / "damaged.blk", data);
        EXPECT_THROW(simple_sealed_file((dir.fsPath() / "damaged.blk").string(), true), tcrypto::invalid_blockfile);
    }
}

// Index and trailer agree with each other but not with the item records:
// the item count would differ from the items read.
TEST(BlockFile, ItemRecordsThatDisagreeWithTheIndexAreRefused) {
    TempDir dir;
    const fs::path path = dir.fsPath() / "records.blk";
    // Each record takes 10 bytes: the length fields lie at offsets 0 and 10, and the records end
    // at 20.
    WriteItems(path, {"ab", "cd"});
    const std::string two = ReadAll(path);
    auto with_length = [&](std::size_t at, std::uint64_t value) { return WithU64(two, at, value); };
    // A single record of 8 + 8 = 16 bytes fills the group exactly, yet entry and trailer both
    // claim two items.
    std::string one_item_counted_twice;
    PutU64(one_item_counted_twice, 8);
    one_item_counted_twice += "12345678";
    one_item_counted_twice += Entry(0, 2, 0, 16) + Trailer(1, 2);
    // The first entry claims one item in bytes 0 to 16, but that item's record is empty and ends
    // at 8.
    std::string two_groups_one_short;
    PutU64(two_groups_one_short, 0);
    PutU64(two_groups_one_short, 0);
    two_groups_one_short += "xxxxxxxx";
    two_groups_one_short += Entry(0, 1, 0, 16) + Entry(1, 2, 16, 24) + Trailer(2, 2);

    // A first length of 12 ends at 8 + 12 = 20, the end of all records, leaving nothing for item
    // two. A first length of 1 ends at 9, so the next length would be read one byte early.
    const std::pair<std::string, std::string> cases[] = {
        {"one item counted twice", one_item_counted_twice},
        {"second length beyond the items", with_length(10, 1000)},
        {"first length swallows the second item", with_length(0, 12)},
        {"first length short of the second record", with_length(0, 1)},
        {"a group's record ends before the group", two_groups_one_short},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        WriteAll(path, data);
        EXPECT_THROW(simple_sealed_file(path.string(), true), tcrypto::invalid_blockfile);
    }
}

TEST(BlockFile, OpenFailures) {
    TempDir dir;
    const std::string missing = (dir.fsPath() / "missing.blk").string();
    // Caught by hand because the message is checked too: it must name the path and the open call
    // that failed.
    try {
        simple_sealed_file reader(missing, true);
        FAIL() << "a missing file was opened";
    } catch (const tcrypto::file_open_failure& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file " + missing + ". (blockfile::open_for_read)");
    }
    // The folder "none" does not exist, and opening for writing must not create it.
    const std::string no_folder = (dir.fsPath() / "none" / "out.blk").string();
    try {
        simple_sealed_file writer(no_folder, false);
        FAIL() << "a file in a missing folder was created";
    } catch (const tcrypto::file_open_failure& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file " + no_folder + ". (blockfile::open_for_write)");
    }
}

TEST(BlockFile, EngineOpensOnceAndKeepsToItsMode) {
    TempDir dir;
    const std::string path = (dir.fsPath() / "engine.blk").string();
    {
        tcrypto::internal::blockfile_v2 engine;
        engine.open_for_write(path.c_str());
        // Both kinds of opening are refused while the engine is open, and the refusals leave it
        // usable: the write below succeeds.
        EXPECT_THROW(engine.open_for_write(path.c_str()), std::runtime_error);
        EXPECT_THROW(engine.open_for_read(path.c_str()), std::runtime_error);
        EXPECT_EQ(engine.write_item("abc", 3), 0);
        std::size_t length = 0;
        char buffer[8];
        EXPECT_THROW(engine.next_item(buffer, sizeof buffer, length), std::runtime_error);
        // The count already includes an item written before the file is closed.
        EXPECT_EQ(engine.item_count(), 1u);
        engine.close();
        // Closing again must do nothing; an exception here would fail the test.
        engine.close();
    }
    tcrypto::internal::blockfile_v2 engine;
    engine.open_for_read(path.c_str());
    // The refused write must not disturb reading, which goes on below.
    EXPECT_THROW(engine.write_item("x", 1), std::runtime_error);
    char buffer[8];
    std::size_t length = 0;
    ASSERT_EQ(engine.next_item(buffer, sizeof buffer, length), 0);
    EXPECT_EQ(std::string(buffer, length), "abc");
}

TEST(BlockFile, WriteFailuresAreReported) {
    // On Linux this device fails every write with "no space left", which stands in for a full
    // disk.
    ASSERT_TRUE(fs::exists("/dev/full"));
    tcrypto::internal::blockfile_v2 engine;
    engine.open_for_write("/dev/full");
    const std::string big(100000, 'b');
    EXPECT_THROW(engine.write_item(big.data(), big.size()), std::runtime_error);
    // Closing reports the failure as well, after a write that already threw. The destructor of
    // simple_sealed_file swallows such an exception.
    EXPECT_THROW(engine.close(), std::runtime_error);
}

}  // namespace
