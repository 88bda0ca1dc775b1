#include "tcrypto/seal_file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "chunk_workers.h"
#include "tcrypto/toolkit.h"

namespace tcrypto {

namespace {

using bytes = crypto_pack_interface::bytes;

std::atomic<std::uint64_t> g_temp_counter{0};

// <target>.tmp.<pid>.<thread id>.<counter>, beside the target so that the
// final rename stays on one file system.
std::string temp_path_for(const std::string& target) {
    std::ostringstream s;
    s << target << ".tmp." << ::getpid() << '.' << std::this_thread::get_id() << '.'
      << g_temp_counter.fetch_add(1, std::memory_order_relaxed);
    return s.str();
}

// Removes the temporary file unless the rename took it over.
class temp_file_guard {
public:
    explicit temp_file_guard(std::string path) : path_(std::move(path)) {}
    ~temp_file_guard() {
        if (!released_) std::remove(path_.c_str());
    }
    temp_file_guard(const temp_file_guard&) = delete;
    temp_file_guard& operator=(const temp_file_guard&) = delete;

    const std::string& path() const { return path_; }
    void release() { released_ = true; }

private:
    std::string path_;
    bool released_ = false;
};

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

// Size of an open stream, rewound; negative when it cannot be told.
std::int64_t stream_size(std::ifstream& in) {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.clear();
    in.seekg(0, std::ios::beg);
    return static_cast<std::int64_t>(end);
}

void commit_rename(temp_file_guard& temp, const std::string& target) {
    if (std::rename(temp.path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        throw std::runtime_error("rename " + temp.path() + " failed: " + std::system_category().message(err));
    }
    temp.release();
}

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

// A chunk read ahead: its length, the ciphertext being made for it and the
// chain value after it.
struct pending_seal {
    std::size_t size = 0;
    std::future<bytes> cipher;
    std::future<bytes> chain;
    bool read_failed = false;
};

// A record read ahead: its body length, the plaintext being recovered and the
// chain value after it.
struct pending_unseal {
    std::uint64_t body_len = 0;
    std::shared_future<bytes> plain;
    std::future<bytes> chain;
    bool malformed = false;
};

}  // namespace

bool seal_file(crypto_pack_interface* p, const bytes& pkey, const std::string& in_path, const std::string& out_path,
               bytes& data_hash, const seal_file_options& options) {
    std::ifstream in(in_path, std::ios::binary);
    if (!in.is_open()) throw std::invalid_argument("open file failed!");
    if (out_path.empty()) throw std::invalid_argument("open sealed file failed!");

    temp_file_guard temp(temp_path_for(out_path));
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::invalid_argument("open sealed file failed!");

    data_hash = hash_seed(p);

    const std::int64_t signed_size = stream_size(in);
    if (signed_size < 0) throw std::runtime_error("get file size failed!");
    const auto size = static_cast<std::uint64_t>(signed_size);

    auto cancel = [&] {
        out.close();
        return true;  // the guard removes the temporary file
    };

    report(options, progress_at(0, size));
    if (stop_requested(options, progress_at(0, size))) return cancel();

    if (size > 0) {
        const std::uint64_t chunks = (size + kSealChunkSize - 1) / kSealChunkSize;
        const unsigned threads = internal::chunk_workers::threads_for(chunks);
        const std::size_t window = std::max(1u, threads * internal::chunk_workers::kInFlightPerThread);
        // The chain is the one sequential step. One thread runs it in file
        // order on chunks as soon as they are read, beside the encryptions
        // and the writes; lane_hash is touched by that thread alone.
        bytes lane_hash = data_hash;
        std::deque<pending_seal> ahead;
        std::uint64_t read_offset = 0;
        bool reader_done = false;
        // Declared last: destroyed first, so no thread outlives what it uses.
        internal::chunk_workers workers(threads);
        internal::chunk_workers hash_lane(threads == 0 ? 0 : 1);

        // Reads and submits chunks until the window is full. Results are
        // consumed strictly in file order, so callbacks, the hash chain and
        // any failure happen exactly where a one-chunk-at-a-time loop has them.
        auto read_ahead = [&] {
            while (!reader_done && ahead.size() < window && read_offset < size) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSealChunkSize, size - read_offset));
                auto chunk = std::make_shared<bytes>(want);
                in.read(reinterpret_cast<char*>(chunk->data()), static_cast<std::streamsize>(want));
                const auto got = static_cast<std::size_t>(in.gcount());
                pending_seal next;
                if (got == 0) {
                    next.read_failed = true;
                    reader_done = true;
                    ahead.push_back(std::move(next));
                    break;
                }
                if (got < want) {
                    chunk = std::make_shared<bytes>(chunk->data(), got);
                    in.clear();
                }
                read_offset += got;
                next.size = got;
                next.cipher = workers.submit(internal::chunk_workers::task(
                    [p, &pkey, chunk] { return ecc_encrypt(p, *chunk, pkey); }));
                next.chain = hash_lane.submit(internal::chunk_workers::task([p, &lane_hash, chunk] {
                    lane_hash = hash_256(p, lane_hash + *chunk);
                    return lane_hash;
                }));
                ahead.push_back(std::move(next));
            }
        };

        std::uint64_t processed = 0;
        std::uint8_t length_field[kSealLengthFieldSize];
        for (;;) {
            if (stop_requested(options, progress_at(processed, size))) return cancel();
            read_ahead();
            if (ahead.empty() || ahead.front().read_failed) throw std::runtime_error("read file failed!");
            pending_seal cur = std::move(ahead.front());
            ahead.pop_front();

            const bytes cipher = cur.cipher.get();
            data_hash = cur.chain.get();

            put_le64(length_field, cipher.size());
            out.write(reinterpret_cast<const char*>(length_field), sizeof length_field);
            out.write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
            if (!out) throw std::runtime_error("write sealed file failed!");

            processed += cur.size;
            const seal_file_progress rec = progress_at(processed, size);
            report(options, rec);
            if (stop_requested(options, rec)) return cancel();
            if (processed >= size) break;
        }
    }

    in.close();
    out.close();
    if (out.fail()) throw std::runtime_error("close sealed file failed!");
    commit_rename(temp, out_path);
    return false;
}

bool seal_file(crypto_pack_interface* p, const bytes& pkey, const std::string& in_path, const std::string& out_path,
               bytes& data_hash) {
    return seal_file(p, pkey, in_path, out_path, data_hash, seal_file_options{});
}

int unseal_file(crypto_pack_interface* p, const bytes& skey, const std::string& in_path, const std::string& out_path,
                bytes& data_hash, const unseal_file_options& options) {
    std::ifstream in(in_path, std::ios::binary);
    if (!in.is_open()) throw std::invalid_argument("open file failed!");
    const std::int64_t signed_size = stream_size(in);
    if (signed_size < 0) throw std::runtime_error("get sealed file size failed!");
    const auto size = static_cast<std::uint64_t>(signed_size);

    // A library does not print: an output that cannot be opened is reported
    // by the result alone.
    if (out_path.empty()) return -1;
    temp_file_guard temp(temp_path_for(out_path));
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return -1;

    data_hash = hash_seed(p);

    auto cancel = [&] {
        out.close();
        return 1;
    };

    report(options, progress_at(0, size));
    if (stop_requested(options, progress_at(0, size))) return cancel();

    // Records are only known one by one, so the pool is sized from what the
    // file could hold at most.
    const std::uint64_t max_records = size / (kSealLengthFieldSize + kSealRecordOverhead + 1);
    const unsigned threads = internal::chunk_workers::threads_for(max_records);
    const std::size_t window = std::max(1u, threads * internal::chunk_workers::kInFlightPerThread);
    bytes lane_hash = data_hash;
    std::deque<pending_unseal> ahead;
    std::uint64_t read_offset = 0;
    bool reader_done = false;
    internal::chunk_workers workers(threads);
    // Runs the chain in record order as plaintexts arrive (see seal_file).
    internal::chunk_workers hash_lane(threads == 0 ? 0 : 1);

    auto read_ahead = [&] {
        std::uint8_t length_field[kSealLengthFieldSize];
        while (!reader_done && ahead.size() < window) {
            in.read(reinterpret_cast<char*>(length_field), sizeof length_field);
            if (static_cast<std::size_t>(in.gcount()) < sizeof length_field) {
                // End of file; a trailing fragment shorter than a length field is ignored.
                reader_done = true;
                break;
            }
            read_offset += sizeof length_field;
            const std::uint64_t body_len = get_le64(length_field);
            const std::uint64_t remaining = size > read_offset ? size - read_offset : 0;
            pending_unseal next;
            next.body_len = body_len;
            // Zero, longer than the file, or longer than any chunk a writer
            // makes: malformed, and nothing is allocated for it.
            if (body_len == 0 || body_len > remaining || body_len > kSealMaxRecordBody) {
                next.malformed = true;
                reader_done = true;
                ahead.push_back(std::move(next));
                break;
            }
            auto body = std::make_shared<bytes>(static_cast<std::size_t>(body_len));
            in.read(reinterpret_cast<char*>(body->data()), static_cast<std::streamsize>(body_len));
            if (static_cast<std::uint64_t>(in.gcount()) < body_len) {
                next.malformed = true;
                reader_done = true;
                ahead.push_back(std::move(next));
                break;
            }
            read_offset += body_len;
            next.plain = workers
                             .submit(internal::chunk_workers::task(
                                 [p, &skey, body] { return ecc_decrypt(p, *body, skey); }))
                             .share();
            next.chain = hash_lane.submit(internal::chunk_workers::task([p, &lane_hash, plain = next.plain] {
                lane_hash = hash_256(p, lane_hash + plain.get());
                return lane_hash;
            }));
            ahead.push_back(std::move(next));
        }
    };

    std::uint64_t processed = 0;
    for (;;) {
        if (stop_requested(options, progress_at(processed, size))) return cancel();
        read_ahead();
        if (ahead.empty()) break;
        pending_unseal cur = std::move(ahead.front());
        ahead.pop_front();
        if (cur.malformed) return -1;

        const bytes& plain = cur.plain.get();
        data_hash = cur.chain.get();
        out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
        if (!out) throw std::runtime_error("write file failed!");

        processed += cur.body_len + kSealLengthFieldSize;
        const seal_file_progress rec = progress_at(processed, size);
        report(options, rec);
        if (stop_requested(options, rec)) return cancel();
    }

    out.close();
    in.close();
    if (out.fail()) throw std::runtime_error("close file failed!");
    commit_rename(temp, out_path);
    return 0;
}

int unseal_file(crypto_pack_interface* p, const bytes& skey, const std::string& in_path, const std::string& out_path,
                bytes& data_hash) {
    return unseal_file(p, skey, in_path, out_path, data_hash, unseal_file_options{});
}

}  // namespace tcrypto
