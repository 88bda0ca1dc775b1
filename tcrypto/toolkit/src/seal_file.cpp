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

#include "read_ahead_pipeline.h"
#include "tcrypto/replacement_file.h"
#include "tcrypto/toolkit.h"
#include "tcrypto/unique_fd.h"

namespace tcrypto {

file_failure::file_failure(std::string path, int error_number) : path_(std::move(path)), error_number_(error_number) {}

file_failure::~file_failure() = default;

namespace {

using bytes = crypto_pack_interface::bytes;
using internal::read_ahead_pipeline;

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
        // Reads the input on its own thread until it is destroyed.
        read_ahead_pipeline pipeline(
            p, data_hash, chunks, kSealMaxRecordBody,
            [p, &pkey](const bytes& chunk) { return ecc_encrypt(p, chunk, pkey); }, false, read_chunk);
        // A cancellation hands back the chain over the chunks sealed so far.
        auto cancel_sealing = [&] {
            data_hash = pipeline.chain();
            return cancel();
        };

        std::uint64_t processed = 0;
        for (;;) {
            if (stop_requested(options, progress_at(processed, size))) return cancel_sealing();
            const read_ahead_pipeline::taken* cur = pipeline.next();
            // The file ended early or could not be read.
            if (!cur || cur->failed) throw_file_failure("read file failed!", in_path, read_errno);

            // The length field and the ciphertext in one write.
            std::uint8_t* record = cur->output - kSealLengthFieldSize;
            put_le64(record, cur->output_size);
            if (!out.write_all(record, kSealLengthFieldSize + cur->output_size)) {
                throw_file_failure("write sealed file failed!", out_path, out.error());
            }

            processed += cur->consumed;
            const seal_file_progress rec = progress_at(processed, size);
            report(options, rec);
            if (stop_requested(options, rec)) return cancel_sealing();
            if (processed >= size) break;
        }
        // The disk takes the last bytes while the lane ends the chain.
        out.start_write_out();
        data_hash = pipeline.chain();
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

    // Records are only known one by one, so the pipeline is sized from what
    // the file could hold at most.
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
    {
        // Reads the input on its own thread until it is destroyed.
        read_ahead_pipeline pipeline(
            p, data_hash, max_records, kSealMaxRecordBody,
            [p, &skey](const bytes& body) { return ecc_decrypt(p, body, skey); }, true, read_record);
        // A cancellation hands back the chain over the records restored so far.
        auto cancel_unsealing = [&] {
            data_hash = pipeline.chain();
            return cancel();
        };

        std::uint64_t processed = 0;
        for (;;) {
            if (stop_requested(options, progress_at(processed, size))) return cancel_unsealing();
            const read_ahead_pipeline::taken* cur = pipeline.next();
            if (!cur) break;
            if (cur->failed) return -1;

            if (!out.write_all(cur->output, cur->output_size)) {
                throw_file_failure("write file failed!", out_path, out.error());
            }

            processed += cur->consumed;
            const seal_file_progress rec = progress_at(processed, size);
            report(options, rec);
            if (stop_requested(options, rec)) return cancel_unsealing();
        }
        // The disk takes the last bytes while the lane ends the chain.
        out.start_write_out();
        data_hash = pipeline.chain();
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
