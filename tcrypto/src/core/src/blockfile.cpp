/*
 * Stores a sequence of items in one file, with each item written as an 8-byte length followed by
 * its bytes, then an index with one entry per group of items, then a trailer holding the counts. A
 * writer sends items straight to the stream and keeps index and counts in memory, so only close()
 * makes the file readable. A reader works backwards: trailer, then index, then a walk over every
 * length field, and only after these checks does next_item step through the items. The mode and
 * the two loaded flags tie the calls together: an open sets them and close() resets them. Numbers
 * are stored lowest byte first, whatever the host's byte order.
 */
#include "tcrypto/blockfile.h"

#include <array>
#include <stdexcept>

namespace tcrypto::internal {

namespace {

// Shifting instead of copying memory fixes the byte order: 258 (0x0102) becomes 02 01 followed by
// six zero bytes.
void store_u64(unsigned char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t load_u64(const unsigned char* in) {
    std::uint64_t value = 0;
    // Starts at the highest byte, which is stored last, so 02 01 00... gives 1 << 8 | 2 = 258
    // again.
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | in[i];
    }
    return value;
}

// Places each field at a fixed offset, so the file does not depend on struct padding. The offsets
// must stay the same as those in decode, or existing files no longer read back.
std::array<unsigned char, 64> encode(const blockfile_header_v2& header) {
    std::array<unsigned char, 64> out{};
    store_u64(&out[0], header.magic);
    store_u64(&out[8], header.version);
    store_u64(&out[16], header.index_count);
    store_u64(&out[24], header.item_count);
    for (int i = 0; i < 4; ++i) {
        store_u64(&out[32 + 8 * i], header.reserved[i]);
    }
    return out;
}

void decode(const unsigned char* in, blockfile_header_v2& header) {
    header.magic = load_u64(in);
    header.version = load_u64(in + 8);
    header.index_count = load_u64(in + 16);
    header.item_count = load_u64(in + 24);
    for (int i = 0; i < 4; ++i) {
        header.reserved[i] = load_u64(in + 32 + 8 * i);
    }
}

std::array<unsigned char, 32> encode(const blockfile_index_entry& entry) {
    std::array<unsigned char, 32> out{};
    store_u64(&out[0], entry.first_item);
    store_u64(&out[8], entry.end_item);
    store_u64(&out[16], entry.start_offset);
    store_u64(&out[24], entry.end_offset);
    return out;
}

// The values fill the entry by position, so their order must match both the entry's members and
// the offsets used by encode.
blockfile_index_entry decode_entry(const unsigned char* in) {
    return {load_u64(in), load_u64(in + 8), load_u64(in + 16), load_u64(in + 24)};
}

bool all_zero(const unsigned char* in, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (in[i] != 0) return false;
    }
    return true;
}

constexpr std::size_t length_field_size = 8;

}  // namespace

#define BLOCKFILE_TEMPLATE                                                                                   \
    template <typename Header, typename Stream, std::uint64_t Magic, std::uint64_t Version, std::uint64_t B, \
              std::uint64_t ItemsPerIndex>
#define BLOCKFILE blockfile_impl_r<Header, Stream, Magic, Version, B, ItemsPerIndex>

// An exception leaving a destructor would end the program, so a failed final write is lost here. A
// writer that needs to know whether index and trailer reached the file must call close() itself.
BLOCKFILE_TEMPLATE
BLOCKFILE::~blockfile_impl_r() {
    try {
        close();
    } catch (...) {
        // Nobody is left to hear about it.
    }
}

BLOCKFILE_TEMPLATE
void BLOCKFILE::require_mode(open_mode wanted, const char* what) const {
    if (mode_ != wanted) {
        throw std::runtime_error(std::string("block file not open for ") + what);
    }
}

// Succeeds only when trailer, index and item lengths have all passed their checks. When any of
// them fails, the object is closed again before the exception goes on, so it can be used for
// another open.
BLOCKFILE_TEMPLATE
void BLOCKFILE::open_for_read(const char* path) {
    if (stream_.is_open()) {
        throw std::runtime_error("already open");
    }
    path_ = path != nullptr ? path : "";
    stream_.open(path_, std::ios::in | std::ios::binary);
    if (!stream_.is_open()) {
        throw file_open_failure(path_, "blockfile::open_for_read");
    }
    // Must be set before reset_read, which refuses to run in any other mode.
    mode_ = open_mode::read;
    try {
        reset_read();
    } catch (...) {
        stream_.close();
        mode_ = open_mode::closed;
        // The trailer may have loaded before the index failed. Without this, its flag would make
        // the next open skip loading and keep the counts of the wrong file.
        forget_contents();
        throw;
    }
}

BLOCKFILE_TEMPLATE
void BLOCKFILE::open_for_write(const char* path) {
    if (stream_.is_open()) {
        throw std::runtime_error("already open");
    }
    path_ = path != nullptr ? path : "";
    stream_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream_.is_open()) {
        throw file_open_failure(path_, "blockfile::open_for_write");
    }
    mode_ = open_mode::write;
    // The file was just truncated: nothing to load. The trailer is marked now
    // so that a file closed without items still reads back as empty.
    header_ = Header{};
    header_.magic = Magic;
    header_.version = Version;
    index_.clear();
    // With both flags set, item_count() answers from memory while writing and never tries to read
    // a trailer from the write-only stream.
    header_loaded_ = true;
    index_loaded_ = true;
}

// Measures by seeking to the end and then returns to the earlier position. A stream that has
// already failed reports -1 for its position, which ends in the exception.
BLOCKFILE_TEMPLATE
std::uint64_t BLOCKFILE::file_size() {
    const auto position = stream_.tellg();
    stream_.seekg(0, std::ios::end);
    const std::streamoff size = stream_.tellg();
    stream_.seekg(position);
    if (size < 0 || !stream_) {
        throw std::runtime_error("cannot size block file " + path_);
    }
    return static_cast<std::uint64_t>(size);
}

// Does nothing once loaded. The flag is set last, so a throw on the way leaves the header marked
// as not loaded.
BLOCKFILE_TEMPLATE
void BLOCKFILE::load_header() {
    if (header_loaded_) return;
    header_ = Header{};
    const std::uint64_t size = file_size();
    // A file of no bytes at all counts as empty and keeps the default header. Any other size below
    // the trailer's is refused, which load_index relies on when it subtracts trailer_size.
    if (size != 0) {
        if (size < trailer_size) {
            throw invalid_blockfile("truncated block file");
        }
        std::array<unsigned char, trailer_size> raw{};
        const auto position = stream_.tellg();
        stream_.seekg(-static_cast<std::streamoff>(trailer_size), std::ios::end);
        stream_.read(reinterpret_cast<char*>(raw.data()), trailer_size);
        if (!stream_) {
            throw std::runtime_error("cannot read block file " + path_);
        }
        stream_.seekg(position);
        decode(raw.data(), header_);
        if (header_.magic != Magic) {
            // A trailer of zeros alone is what files closed without items
            // were given before the trailer was always marked: empty.
            if (!(size == trailer_size && all_zero(raw.data(), raw.size()))) {
                throw invalid_blockfile();
            }
            header_ = Header{};
        }
    }
    header_loaded_ = true;
}

// Needs load_header first, for the counts and for the size check. A file with one group of 24 item
// bytes serves as the example below: 24 + 32 for the entry + 64 for the trailer = 120 bytes.
BLOCKFILE_TEMPLATE
void BLOCKFILE::load_index() {
    if (index_loaded_) return;
    index_.clear();
    const std::uint64_t count = header_.index_count;
    const std::uint64_t size = file_size();
    if (size == 0 || count == 0) {
        if (header_.item_count != 0) {
            throw invalid_blockfile("corrupt block file index");
        }
        // Items without an index entry would lie before a trailer that does
        // not count them.
        if (size > trailer_size) {
            throw invalid_blockfile("corrupt block file index");
        }
        index_loaded_ = true;
        return;
    }
    // Bounds the count before it is multiplied or used to allocate memory, so a corrupt trailer
    // can cause neither overflow nor a huge buffer. In 120 bytes, (120 - 64) / 32 gives 1, so a
    // count of 2 is refused.
    if (count > (size - trailer_size) / index_entry_size) {
        throw invalid_blockfile("corrupt block file index");
    }
    const std::uint64_t index_bytes = count * index_entry_size;
    std::vector<unsigned char> raw(index_bytes);
    const auto position = stream_.tellg();
    // In the example this goes back 32 + 64 = 96 bytes from the end, to offset 24, where the items
    // stop.
    stream_.seekg(-static_cast<std::streamoff>(index_bytes + trailer_size), std::ios::end);
    stream_.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(index_bytes));
    if (!stream_) {
        throw std::runtime_error("cannot read block file " + path_);
    }
    stream_.seekg(position);

    // The groups must follow one another from item 0 and byte 0, and the
    // items must end exactly where the index begins.
    index_.reserve(count);
    blockfile_index_entry previous{};
    for (std::uint64_t i = 0; i < count; ++i) {
        const blockfile_index_entry entry = decode_entry(&raw[i * index_entry_size]);
        // This wraps around when end_item is below first_item, but the test below compares the two
        // before it uses the result. It also limits items to ItemsPerIndex before multiplying, so
        // the product cannot overflow.
        const std::uint64_t items = entry.end_item - entry.first_item;
        const bool fits = entry.first_item == previous.end_item && entry.start_offset == previous.end_offset &&
                          entry.end_item > entry.first_item && items <= ItemsPerIndex &&
                          entry.end_offset >= entry.start_offset &&
                          entry.end_offset - entry.start_offset >= items * length_field_size;
        if (!fits) {
            throw invalid_blockfile("corrupt block file index");
        }
        index_.push_back(entry);
        previous = entry;
    }
    // Example: the last end_offset of 24 must equal 120 - 32 - 64.
    if (previous.end_item != header_.item_count || previous.end_offset != size - index_bytes - trailer_size) {
        throw invalid_blockfile("corrupt block file index");
    }
    // Runs only after the groups are known to lie before the index, since it seeks to the offsets
    // they give.
    check_item_records();
    index_loaded_ = true;
}

// Reads only the length fields and seeks past the contents, so opening a file costs one small read
// per item.
BLOCKFILE_TEMPLATE
void BLOCKFILE::check_item_records() {
    // Each group's length fields must step from its start exactly to its end
    // in as many records as it counts items, so that the item count and the
    // items read agree.
    const auto position = stream_.tellg();
    for (const blockfile_index_entry& group : index_) {
        std::uint64_t offset = group.start_offset;
        for (std::uint64_t item = group.first_item; item < group.end_item; ++item) {
            // offset never passes end_offset, so comparing what is left cannot wrap, whereas
            // adding a huge length to offset could. In a group from 0 to 24 with two items,
            // lengths 5 and 3 step 0, 13, 24 and pass. A second length of 6 exceeds the 3 bytes
            // left, and one of 2 stops at 23, which the check after the loop refuses.
            if (group.end_offset - offset < length_field_size) {
                throw invalid_blockfile("corrupt block file item");
            }
            unsigned char field[length_field_size];
            stream_.seekg(static_cast<std::streamoff>(offset));
            stream_.read(reinterpret_cast<char*>(field), length_field_size);
            if (!stream_) {
                throw std::runtime_error("cannot read block file " + path_);
            }
            const std::uint64_t item_size = load_u64(field);
            if (item_size > group.end_offset - offset - length_field_size) {
                throw invalid_blockfile("corrupt block file item");
            }
            offset += length_field_size + item_size;
        }
        if (offset != group.end_offset) {
            throw invalid_blockfile("corrupt block file item");
        }
    }
    stream_.seekg(position);
}

// Loads and checks the contents on the first call. Later calls find the flags set and only rewind
// to the first item.
BLOCKFILE_TEMPLATE
void BLOCKFILE::reset_read() {
    require_mode(open_mode::read, "reading");
    // An earlier failed read leaves error bits on the stream that would make the seeks and reads
    // below fail too.
    stream_.clear();
    load_header();
    load_index();
    read_offset_ = 0;
    stream_.seekg(0);
}

// Returns 0 for an item read, 1 at the end, 2 for a null buffer and 3 for a buffer that is too
// small. Only 0 moves read_offset_, so after 2 or 3 the next call meets the same item again.
BLOCKFILE_TEMPLATE
int BLOCKFILE::next_item(char* buffer, std::size_t capacity, std::size_t& length) {
    require_mode(open_mode::read, "reading");
    // The items end where the last group ends; index and trailer follow.
    const std::uint64_t items_end = index_.empty() ? 0 : index_.back().end_offset;
    if (read_offset_ >= items_end) {
        return 1;
    }
    if (items_end - read_offset_ < length_field_size) {
        throw invalid_blockfile("corrupt block file item");
    }
    unsigned char field[length_field_size];
    stream_.clear();
    // Seeks from read_offset_ and not from wherever the stream stands, because a call that
    // returned 2 or 3 has already read past the length field.
    stream_.seekg(static_cast<std::streamoff>(read_offset_));
    stream_.read(reinterpret_cast<char*>(field), length_field_size);
    if (!stream_) {
        throw std::runtime_error("cannot read block file " + path_);
    }
    const std::uint64_t item_size = load_u64(field);
    // The length is read from the file again here, so it is checked again before it decides how
    // much is read. The test above ensures that this subtraction cannot wrap.
    if (item_size > items_end - read_offset_ - length_field_size) {
        throw invalid_blockfile("corrupt block file item");
    }
    if (buffer == nullptr) {
        return 2;
    }
    if (capacity < item_size) {
        // Tells the caller how large a buffer the retry needs; with result 2, length is left
        // untouched.
        length = static_cast<std::size_t>(item_size);
        return 3;
    }
    stream_.read(buffer, static_cast<std::streamsize>(item_size));
    if (!stream_) {
        throw std::runtime_error("cannot read block file " + path_);
    }
    length = static_cast<std::size_t>(item_size);
    read_offset_ += length_field_size + item_size;
    return 0;
}

BLOCKFILE_TEMPLATE
std::uint64_t BLOCKFILE::item_count() {
    if (mode_ == open_mode::closed) {
        throw std::runtime_error("block file not open");
    }
    load_header();
    return header_.item_count;
}

// Works out the group as it will be with this item, writes the record, and only then stores the
// group. With items of 5 and 3 bytes, the records take 13 and 11 bytes: the first gives items 0 to
// 1 and bytes 0 to 13, the second extends that to items 0 to 2 and bytes 0 to 24. Once a group
// holds ItemsPerIndex items, the next item starts a new one where it ended.
BLOCKFILE_TEMPLATE
int BLOCKFILE::write_item(const char* data, std::size_t length) {
    require_mode(open_mode::write, "writing");
    const std::uint64_t record = length_field_size + static_cast<std::uint64_t>(length);

    // The index is updated only once the item is on its way to the file.
    blockfile_index_entry group{};
    bool new_group = true;
    if (!index_.empty()) {
        const blockfile_index_entry& last = index_.back();
        if (last.end_item - last.first_item < ItemsPerIndex) {
            group = last;
            group.end_item += 1;
            group.end_offset += record;
            new_group = false;
        } else {
            group = {last.end_item, last.end_item + 1, last.end_offset, last.end_offset + record};
        }
    } else {
        group = {0, 1, 0, record};
    }

    unsigned char field[length_field_size];
    store_u64(field, length);
    // The record starts where the items ended so far, for an extended group and a new one alike:
    // 24 - 11 = 13 for the second item above.
    stream_.seekp(static_cast<std::streamoff>(group.end_offset - record));
    stream_.write(reinterpret_cast<const char*>(field), length_field_size);
    if (length != 0) {
        stream_.write(data, static_cast<std::streamsize>(length));
    }
    if (!stream_) {
        throw std::runtime_error("write block file failed: " + path_);
    }

    if (new_group) {
        index_.push_back(group);
        // Grows only with a new group, so the count in the trailer stays equal to the number of
        // entries close() writes.
        header_.index_count += 1;
    } else {
        index_.back() = group;
    }
    header_.item_count += 1;
    header_.magic = Magic;
    header_.version = Version;
    return 0;
}

// Writes the index and trailer in write mode; a file opened for reading is just closed. Calling it
// again does nothing.
BLOCKFILE_TEMPLATE
void BLOCKFILE::close() {
    if (!stream_.is_open()) {
        mode_ = open_mode::closed;
        return;
    }
    bool failed = false;
    if (mode_ == open_mode::write) {
        if (!index_.empty()) {
            // The index must begin right at the end of the last item, because load_index finds it
            // by counting back from the end of the file and compares the two positions.
            stream_.seekp(static_cast<std::streamoff>(index_.back().end_offset));
            for (const blockfile_index_entry& entry : index_) {
                const auto raw = encode(entry);
                stream_.write(reinterpret_cast<const char*>(raw.data()), raw.size());
            }
        }
        const auto raw = encode(header_);
        stream_.write(reinterpret_cast<const char*>(raw.data()), raw.size());
        stream_.flush();
        // Stream errors are not cleared while writing, so this also catches an item that failed
        // earlier.
        failed = !stream_;
    }
    stream_.close();
    // Closing can itself fail when the last buffered bytes go out. The mode is still needed here,
    // so it is reset only afterwards.
    failed = failed || (mode_ == open_mode::write && stream_.fail());
    mode_ = open_mode::closed;
    forget_contents();
    // Thrown last, when the object is already closed and emptied, so a failed close still leaves
    // it ready for another open.
    if (failed) {
        throw std::runtime_error("write block file failed: " + path_);
    }
}

// Leaves mode_ and path_ to the caller; close() still needs the path for its message.
BLOCKFILE_TEMPLATE
void BLOCKFILE::forget_contents() noexcept {
    header_ = Header{};
    header_loaded_ = false;
    index_loaded_ = false;
    index_.clear();
    read_offset_ = 0;
}

#undef BLOCKFILE
#undef BLOCKFILE_TEMPLATE

// The member definitions are in this source file, so other sources can link only against the
// combination instantiated here; another one needs its own line. The last argument limits a group
// to 256 items, so the 257th item opens the second group.
template class blockfile_impl_r<blockfile_header_v2, std::fstream, 0x4788d13e7fefe21fULL, 2, 1048576, 256>;

}  // namespace tcrypto::internal
