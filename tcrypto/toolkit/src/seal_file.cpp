#include "tcrypto/seal_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunk_workers.h"
#include "tcrypto/replacement_file.h"
#include "tcrypto/toolkit.h"
#include "tcrypto/unique_fd.h"

namespace tcrypto {

file_failure::file_failure(std::string path, int error_number) : path_(std::move(path)), error_number_(error_number) {}

file_failure::~file_failure() = default;

namespace {

using bytes = crypto_pack_interface::bytes;

// A failure of one file, as the format's documented exception type.
template <class Base>
class file_exception : public Base, public file_failure {
public:
    file_exception(const char* what, std::string path, int error_number)
        : Base(what), file_failure(std::move(path), error_number) {}
    file_exception(const std::string& what, std::string path, int error_number)
        : Base(what), file_failure(std::move(path), error_number) {}
};

[[noreturn]] void throw_open_failure(const char* what, const std::string& path, int error_number) {
    throw file_exception<std::invalid_argument>(what, path, error_number);
}

[[noreturn]] void throw_file_failure(const char* what, const std::string& path, int error_number) {
    throw file_exception<std::runtime_error>(what, path, error_number);
}

// Puts the written output in place; a failure throws with the format's texts
// (`close_text` for the sync and close, the rename's own text for the rename).
void commit_output(replacement_file& out, const char* close_text) {
    if (out.commit()) return;
    if (out.failed_step() == replacement_file::step::rename) {
        throw_file_failure(
            ("rename " + out.temp_path() + " failed: " + std::system_category().message(out.error())).c_str(),
            out.target(), out.error());
    }
    throw_file_failure(close_text, out.target(), out.error());
}

seal_file_progress progress_at(std::uint64_t processed, std::uint64_t total) {
    const double fraction =
        total == 0 ? 1.0 : std::min(1.0, static_cast<double>(processed) / static_cast<double>(total));
    return {processed, total, fraction};
}

template <class Options>
void report(const Options& o, const seal_file_progress& rec) {
    if (o.progress) o.progress(rec);
}

template <class Options>
bool stop_requested(const Options& o, const seal_file_progress& rec) {
    return o.should_stop && o.should_stop(rec);
}

// The input file, opened once without waiting and checked on that very
// descriptor to be a regular file before anything is read from it: a pipe
// put in its place would hold the open until a writer came, a device would
// be read as if it were the file. Anything but a regular file is refused as
// an open failure (EISDIR for a folder, EINVAL for the rest).
class input_file {
public:
    explicit input_file(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd_) throw_open_failure("open file failed!", path, errno);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw_open_failure("open file failed!", path, errno);
        if (!S_ISREG(st.st_mode)) throw_open_failure("open file failed!", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        // Reads of a regular file wait for the disk as they always do.
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            throw_open_failure("open file failed!", path, errno);
        }
        size_ = static_cast<std::int64_t>(st.st_size);
    }

    // The size when opened.
    std::int64_t size() const { return size_; }

    // Reads `n` bytes, fewer only at the end of the file or on a read error
    // (error() then tells which).
    std::size_t read(void* into, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd_.get(), static_cast<char*>(into) + got, n - got);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r == 0) {
                break;
            } else if (errno != EINTR) {
                error_ = errno;
                break;
            }
        }
        return got;
    }
    int error() const { return error_; }

    void close() { fd_.close(); }

private:
    unique_fd fd_;
    std::int64_t size_ = 0;
    int error_ = 0;
};

bytes hash_seed(crypto_pack_interface* p) {
    const bytes seed(reinterpret_cast<const std::uint8_t*>(kSealHashSeed), sizeof(kSealHashSeed) - 1);
    return hash_256(p, seed);
}

void put_le64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
    return v;
}

// A byte string of the provider interface that lends memory it does not own:
// the pipeline's chunk buffers are handed to the provider through it without
// a copy. Never copied or moved, so nothing else comes to own the memory.
class borrowed_bytes : public bytes {
public:
    borrowed_bytes(std::uint8_t* data, std::size_t size) {
        this->data_ = data;
        this->size_ = size;
    }
    ~borrowed_bytes() override {
        this->data_ = nullptr;
        this->size_ = 0;
    }
    borrowed_bytes(const borrowed_bytes&) = delete;
    borrowed_bytes& operator=(const borrowed_bytes&) = delete;
};

// The read-ahead pipeline of both directions: units (plain chunks or sealed
// record bodies) are read from the input in file order and handed to the
// workers to be encrypted or decrypted, while one lane runs the hash chain
// over the plaintexts in file order; the caller takes the results in file
// order, so callbacks, the chain and any failure happen exactly where a
// one-unit-at-a-time loop has them.
//
// Units are read into a fixed ring of buffers, one more than the window, and
// the worker that transforms a unit puts the output beside it, so the reading
// and writing thread neither allocates nor frees anything per unit. (Freeing
// the provider's output there, memory of the workers' allocator arenas, made
// the allocator hand pages back and take them again at every few chunks,
// each time stopping every thread of the process to flush its mappings.)
// Each buffer keeps room in front of the input and of the output for the
// chain's previous digest: the hash lane writes the digest there and hashes
// digest and chunk in place, never joining them into a new buffer.
class read_ahead_pipeline {
public:
    // One unit read into the buffer given: its size and how many input bytes
    // it took; a malformed or unreadable unit; or (neither) the end of the input.
    struct unit {
        std::size_t size = 0;
        std::uint64_t consumed = 0;
        bool failed = false;
        bool end = false;
    };
    using reader = std::function<unit(std::uint8_t* into, std::size_t capacity)>;

    // A unit whose transform and chain value are on their way.
    struct pending {
        std::uint64_t consumed = 0;
        bool failed = false;
        std::size_t slot = 0;
        // Ready once the transform's output is in the unit's buffer (see
        // output()), or holding the transform's failure.
        std::shared_future<bytes> output;
        std::future<bytes> chain;
    };

    // `unit_capacity`: the largest unit, read or produced. `chain_output`:
    // the chain runs over what the transform returns (unsealing) rather than
    // over the unit read (sealing).
    read_ahead_pipeline(crypto_pack_interface* p, const bytes& start_hash, unsigned threads, std::size_t unit_capacity,
                        std::function<bytes(const bytes&)> transform, bool chain_output, reader read)
        : p_(p),
          lane_hash_(start_hash),
          transform_(std::move(transform)),
          chain_output_(chain_output),
          read_(std::move(read)),
          unit_capacity_(unit_capacity),
          window_(std::max(1u, threads * kUnitsAheadPerThread)),
          slots_(window_ + 1),
          workers_(threads),
          hash_lane_(threads == 0 ? 0 : 1) {}

    // The next unit in file order, after reading ahead as far as the window
    // allows; null once the input has ended. A failed unit ends the input.
    // What the previous unit's buffer held is gone once this is called.
    pending* next() {
        // The previous unit's buffer is read into again below: whatever
        // still works on it (when the caller left early) ends first.
        if (current_) {
            if (current_->output.valid()) current_->output.wait();
            if (current_->chain.valid()) current_->chain.wait();
            current_.reset();
        }
        while (!reader_done_ && ahead_.size() < window_) {
            const std::size_t index = next_slot_;
            slot& s = slots_[index];
            // Made on first use: a short file needs fewer than the window.
            if (!s.storage) {
                s.storage = std::make_unique_for_overwrite<std::uint8_t[]>(2 * (kChainRoom + unit_capacity_));
                s.capacity = unit_capacity_;
            }
            const unit u = read_(s.unit(), unit_capacity_);
            pending next;
            if (u.failed || u.end) {
                reader_done_ = true;
                if (u.failed) {
                    next.failed = true;
                    ahead_.push_back(std::move(next));
                }
                break;
            }
            next_slot_ = (next_slot_ + 1) % slots_.size();
            next.consumed = u.consumed;
            next.slot = index;
            s.input_size = u.size;
            s.output_size = 0;
            slot* place = &s;
            next.output =
                workers_.submit(internal::chunk_workers::task([this, place] { return transform(*place); })).share();
            next.chain = hash_lane_.submit(internal::chunk_workers::task([this, place, output = next.output] {
                if (chain_output_) output.get();  // the output is in place, or its failure goes on
                lane_hash_ = chain_output_ ? chain_step(place->output(), place->output_size)
                                           : chain_step(place->unit(), place->input_size);
                return lane_hash_;
            }));
            ahead_.push_back(std::move(next));
        }
        if (ahead_.empty()) return nullptr;
        current_ = std::move(ahead_.front());
        ahead_.pop_front();
        return &*current_;
    }

    // The transform's output of `u` (waiting for it; its failure is thrown
    // here), valid until the next call of next().
    std::span<const std::uint8_t> output(const pending& u) {
        u.output.get();
        const slot& s = slots_[u.slot];
        return {s.output(), s.output_size};
    }

private:
    // Room in front of each unit for the previous digest of the chain.
    static constexpr std::size_t kChainRoom = 64;
    // Units read ahead per worker: enough that the hash lane, the part that
    // cannot be spread, always finds its next unit ready.
    static constexpr unsigned kUnitsAheadPerThread = 4;

    // [room | input ... capacity][room | output ... capacity]
    struct slot {
        std::unique_ptr<std::uint8_t[]> storage;
        std::size_t capacity = 0;
        std::size_t input_size = 0;
        std::size_t output_size = 0;
        std::uint8_t* unit() { return storage.get() + kChainRoom; }
        std::uint8_t* output() { return unit() + capacity + kChainRoom; }
        const std::uint8_t* output() const { return storage.get() + kChainRoom + capacity + kChainRoom; }
    };

    // Runs on a worker; the provider's output is freed by the thread that
    // made it, right away.
    bytes transform(slot& s) {
        const bytes out = transform_(borrowed_bytes(s.unit(), s.input_size));
        // A provider returning more than a unit can hold has failed.
        if (out.size() > s.capacity) throw std::runtime_error("transform output too large");
        if (!out.empty()) std::memcpy(s.output(), out.data(), out.size());
        s.output_size = out.size();
        return {};
    }

    // Runs on the hash lane: Keccak(previous digest || the `size` bytes at
    // `chunk`), the digest written into the room in front of the chunk.
    bytes chain_step(std::uint8_t* chunk, std::size_t size) {
        const std::size_t h = lane_hash_.size();
        if (h > kChainRoom) return hash_256(p_, lane_hash_ + bytes(chunk, size));
        std::uint8_t* start = chunk - h;
        if (h != 0) std::memcpy(start, lane_hash_.data(), h);
        return hash_256(p_, borrowed_bytes(start, h + size));
    }

    crypto_pack_interface* p_;
    bytes lane_hash_;  // touched by the hash lane alone
    std::function<bytes(const bytes&)> transform_;
    bool chain_output_;
    reader read_;
    std::size_t unit_capacity_;
    std::size_t window_;
    std::deque<pending> ahead_;
    std::optional<pending> current_;
    bool reader_done_ = false;
    std::size_t next_slot_ = 0;
    std::vector<slot> slots_;
    // Declared last: destroyed first, so no thread outlives what it uses.
    internal::chunk_workers workers_;
    internal::chunk_workers hash_lane_;
};

}  // namespace

bool seal_file(crypto_pack_interface* p, const bytes& pkey, const std::string& in_path, const std::string& out_path,
               bytes& data_hash, const seal_file_options& options) {
    input_file in(in_path);
    if (out_path.empty()) throw_open_failure("open sealed file failed!", out_path, ENOENT);

    // Removed when it goes unless committed: on a failure, a cancellation
    // and an exception alike.
    replacement_file out;
    if (!out.open(out_path)) throw_open_failure("open sealed file failed!", out_path, out.error());

    data_hash = hash_seed(p);

    const std::int64_t signed_size = in.size();
    if (signed_size < 0) throw std::runtime_error("get file size failed!");
    const auto size = static_cast<std::uint64_t>(signed_size);

    auto cancel = [&] {
        out.discard();
        return true;
    };

    report(options, progress_at(0, size));
    if (stop_requested(options, progress_at(0, size))) return cancel();

    if (size > 0) {
        const std::uint64_t chunks = (size + kSealChunkSize - 1) / kSealChunkSize;
        std::uint64_t read_offset = 0;
        int read_errno = 0;
        auto read_chunk = [&](std::uint8_t* into, std::size_t) -> read_ahead_pipeline::unit {
            if (read_offset >= size) return {0, 0, false, true};
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSealChunkSize, size - read_offset));
            const std::size_t got = in.read(into, want);
            if (got == 0) {
                read_errno = in.error();
                return {0, 0, true, false};
            }
            read_offset += got;
            return {got, got, false, false};
        };
        read_ahead_pipeline pipeline(
            p, data_hash, internal::chunk_workers::threads_for(chunks), kSealMaxRecordBody,
            [p, &pkey](const bytes& chunk) { return ecc_encrypt(p, chunk, pkey); }, false, read_chunk);

        std::uint64_t processed = 0;
        std::uint8_t length_field[kSealLengthFieldSize];
        for (;;) {
            if (stop_requested(options, progress_at(processed, size))) return cancel();
            read_ahead_pipeline::pending* cur = pipeline.next();
            // The file ended early or could not be read.
            if (!cur || cur->failed) throw_file_failure("read file failed!", in_path, read_errno);

            const std::span<const std::uint8_t> cipher = pipeline.output(*cur);
            data_hash = cur->chain.get();

            put_le64(length_field, cipher.size());
            if (!out.write_all(length_field, sizeof length_field) || !out.write_all(cipher.data(), cipher.size())) {
                throw_file_failure("write sealed file failed!", out_path, out.error());
            }

            processed += cur->consumed;
            const seal_file_progress rec = progress_at(processed, size);
            report(options, rec);
            if (stop_requested(options, rec)) return cancel();
            if (processed >= size) break;
        }
    }

    in.close();
    commit_output(out, "close sealed file failed!");
    return false;
}

bool seal_file(crypto_pack_interface* p, const bytes& pkey, const std::string& in_path, const std::string& out_path,
               bytes& data_hash) {
    return seal_file(p, pkey, in_path, out_path, data_hash, seal_file_options{});
}

namespace {

// unseal_file without its last act: `output_errno` tells why a result of -1
// came (0: the sealed file is malformed).
int unseal_into(crypto_pack_interface* p, const bytes& skey, const std::string& in_path, const std::string& out_path,
                bytes& data_hash, const unseal_file_options& options, int& output_errno) {
    output_errno = 0;
    input_file in(in_path);
    const std::int64_t signed_size = in.size();
    if (signed_size < 0) throw std::runtime_error("get sealed file size failed!");
    const auto size = static_cast<std::uint64_t>(signed_size);

    // A library does not print: an output that cannot be opened is reported
    // by the result alone.
    if (out_path.empty()) {
        output_errno = ENOENT;
        return -1;
    }
    replacement_file out;
    if (!out.open(out_path)) {
        output_errno = out.error();
        return -1;
    }

    data_hash = hash_seed(p);

    auto cancel = [&] {
        out.discard();
        return 1;
    };

    report(options, progress_at(0, size));
    if (stop_requested(options, progress_at(0, size))) return cancel();

    // Records are only known one by one, so the pool is sized from what the
    // file could hold at most.
    const std::uint64_t max_records = size / (kSealLengthFieldSize + kSealRecordOverhead + 1);
    std::uint64_t read_offset = 0;
    auto read_record = [&](std::uint8_t* into, std::size_t capacity) -> read_ahead_pipeline::unit {
        std::uint8_t length_field[kSealLengthFieldSize];
        const std::size_t got = in.read(length_field, sizeof length_field);
        // A read error is never taken for the end of the file.
        if (in.error() != 0) return {0, 0, true, false};
        // End of file; a trailing fragment shorter than a length field is ignored.
        if (got < sizeof length_field) return {0, 0, false, true};
        read_offset += sizeof length_field;
        const std::uint64_t body_len = get_le64(length_field);
        const std::uint64_t remaining = size > read_offset ? size - read_offset : 0;
        // Zero, longer than the file, or longer than any chunk a writer
        // makes: malformed, and nothing is read for it.
        if (body_len == 0 || body_len > remaining || body_len > kSealMaxRecordBody || body_len > capacity) {
            return {0, 0, true, false};
        }
        if (in.read(into, static_cast<std::size_t>(body_len)) < body_len) return {0, 0, true, false};
        read_offset += body_len;
        return {static_cast<std::size_t>(body_len), body_len + kSealLengthFieldSize, false, false};
    };
    read_ahead_pipeline pipeline(
        p, data_hash, internal::chunk_workers::threads_for(max_records), kSealMaxRecordBody,
        [p, &skey](const bytes& body) { return ecc_decrypt(p, body, skey); }, true, read_record);

    std::uint64_t processed = 0;
    for (;;) {
        if (stop_requested(options, progress_at(processed, size))) return cancel();
        read_ahead_pipeline::pending* cur = pipeline.next();
        if (!cur) break;
        if (cur->failed) return -1;

        const std::span<const std::uint8_t> plain = pipeline.output(*cur);
        data_hash = cur->chain.get();
        if (!out.write_all(plain.data(), plain.size())) throw_file_failure("write file failed!", out_path, out.error());

        processed += cur->consumed;
        const seal_file_progress rec = progress_at(processed, size);
        report(options, rec);
        if (stop_requested(options, rec)) return cancel();
    }

    in.close();
    commit_output(out, "close file failed!");
    return 0;
}

}  // namespace

int unseal_file(crypto_pack_interface* p, const bytes& skey, const std::string& in_path, const std::string& out_path,
                bytes& data_hash, const unseal_file_options& options) {
    int output_errno = 0;
    const int result = unseal_into(p, skey, in_path, out_path, data_hash, options, output_errno);
    // Set last, once the output's clean-up has run.
    if (result == -1) errno = output_errno;
    return result;
}

int unseal_file(crypto_pack_interface* p, const bytes& skey, const std::string& in_path, const std::string& out_path,
                bytes& data_hash) {
    return unseal_file(p, skey, in_path, out_path, data_hash, unseal_file_options{});
}

}  // namespace tcrypto
