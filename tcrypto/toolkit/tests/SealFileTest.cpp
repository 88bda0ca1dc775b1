#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cdrc/testsupport/FileSyncRecorder.h"
#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/VectorFile.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/file_record.h"
#include "tcrypto/seal_file.h"

namespace {

namespace fs = std::filesystem;
using cdrc::testsupport::ByteVector;
using cdrc::testsupport::FileSyncEvent;
using cdrc::testsupport::FromHex;
using cdrc::testsupport::Lookalike;
using cdrc::testsupport::ToHex;
using bytes = tcrypto::crypto_pack_interface::bytes;

const std::string kVectors = std::string(CDRC_SOURCE_DIR) + "/tcrypto/toolkit/tests/data/";
constexpr size_t kChunk = 65536;

ByteVector Pattern(size_t n) {
    ByteVector v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

void Write(const fs::path& path, const ByteVector& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

ByteVector Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t Le64(const ByteVector& v, size_t at) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = x << 8 | v[at + i];
    return x;
}

void PutLe64(ByteVector& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

std::vector<uint64_t> RecordLengths(const ByteVector& sealed) {
    std::vector<uint64_t> out;
    for (size_t at = 0; at + 8 <= sealed.size();) {
        out.push_back(Le64(sealed, at));
        at += 8 + out.back();
    }
    return out;
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string Hex(const bytes& b) { return ToHex(b.data(), b.size()); }

template <class E, class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

class SealFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto ref = cdrc::testsupport::ReadTable(kVectors + "sealed_two_records.txt").at(0);
        ref_skey = FromHex(ref[0]);
        ref_size = std::stoul(ref[1]);
        ref_hash = ref[2];
        ref_empty_hash = ref[3];
        skey = bytes(ref_skey.data(), ref_skey.size());
        pkey = provider->gen_ecc_public_key_from_private_key(skey);
        in = dir.fsPath() / "plain.bin";
        sealed = dir.fsPath() / "plain.bin.sealed";
        restored = dir.fsPath() / "restored.bin";
    }

    // Files in the folder other than the ones named.
    std::set<std::string> Leftovers(std::set<std::string> expected) {
        std::set<std::string> extra;
        for (const auto& n : Names(dir.fsPath()))
            if (!expected.count(n)) extra.insert(n);
        return extra;
    }

    std::shared_ptr<tcrypto::default_crypto_pack> provider = std::make_shared<tcrypto::default_crypto_pack>();
    tcrypto::crypto_pack_interface* p = provider.get();
    cdrc::testsupport::TempDir dir;
    ByteVector ref_skey;
    size_t ref_size = 0;
    std::string ref_hash, ref_empty_hash;
    bytes skey, pkey, hash;
    fs::path in, sealed, restored;
};

// A sealed file written by an independent implementation unseals, and its
// hash chain matches the writer's.
TEST_F(SealFile, ReferenceFileUnseals) {
    const fs::path ref = kVectors + "sealed_two_records.bin";
    std::vector<uint64_t> seen;
    tcrypto::unseal_file_options opts;
    opts.progress = [&](const tcrypto::seal_file_progress& r) { seen.push_back(r.processed); };
    ASSERT_EQ(tcrypto::unseal_file(p, skey, ref.string(), restored.string(), hash, opts), 0);
    EXPECT_EQ(Read(restored), Pattern(ref_size));
    EXPECT_EQ(Hex(hash), ref_hash);
    const uint64_t total = fs::file_size(ref);
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, kChunk + 100, total}));
}

// Layout n + 100 * ceil(n / 65536), record lengths chunk + 92, round trip,
// and the same hash chain from writer and reader.
TEST_F(SealFile, LayoutAndRoundTripAcrossSizes) {
    // Also around the read-ahead's batches of 16 chunks and past the ring of batches it reads ahead.
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 2 * kChunk + 1,
                     16 * kChunk - 1, 16 * kChunk, 16 * kChunk + 1, 129 * kChunk + 1}) {
        SCOPED_TRACE(n);
        const ByteVector plain = Pattern(n);
        Write(in, plain);
        ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
        const bytes seal_hash = hash;
        const ByteVector out = Read(sealed);
        const size_t records = (n + kChunk - 1) / kChunk;
        EXPECT_EQ(out.size(), n + 100 * records);
        std::vector<uint64_t> want;
        for (size_t left = n; left > 0; left -= std::min(left, kChunk)) want.push_back(std::min(left, kChunk) + 92);
        EXPECT_EQ(RecordLengths(out), want);

        ASSERT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), hash), 0);
        EXPECT_EQ(Read(restored), plain);
        EXPECT_TRUE(hash == seal_hash);
        if (n == 0) {
            EXPECT_EQ(Hex(hash), ref_empty_hash);
        }
        EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "restored.bin"}), std::set<std::string>{});
    }
}

TEST_F(SealFile, HashChainMatchesReference) {
    Write(in, Pattern(ref_size));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    EXPECT_EQ(Hex(hash), ref_hash);
}

// Every callback, in order: progress before the first chunk and after each;
// should_stop after each progress and before each chunk.
TEST_F(SealFile, CallbackSequence) {
    std::vector<std::string> calls;
    auto log = [&](const char* kind, const tcrypto::seal_file_progress& r) {
        std::ostringstream s;
        s << kind << r.processed << "/" << r.total << "@" << r.fraction;
        calls.push_back(s.str());
    };
    tcrypto::seal_file_options opts;
    opts.progress = [&](const auto& r) { log("p", r); };
    opts.should_stop = [&](const auto& r) {
        log("s", r);
        return false;
    };
    Write(in, {});
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash, opts));
    EXPECT_EQ(calls, (std::vector<std::string>{"p0/0@1", "s0/0@1"}));
    EXPECT_EQ(fs::file_size(sealed), 0u);

    calls.clear();
    Write(in, Pattern(kChunk + 1));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash, opts));
    const std::string n = std::to_string(kChunk + 1);
    const std::string frac = [&] {
        std::ostringstream s;
        s << double(kChunk) / double(kChunk + 1);
        return s.str();
    }();
    EXPECT_EQ(calls, (std::vector<std::string>{"p0/" + n + "@0", "s0/" + n + "@0", "s0/" + n + "@0",
                                               "p65536/" + n + "@" + frac, "s65536/" + n + "@" + frac,
                                               "s65536/" + n + "@" + frac, "p" + n + "/" + n + "@1",
                                               "s" + n + "/" + n + "@1"}));

    calls.clear();
    tcrypto::unseal_file_options uopts;
    uopts.progress = opts.progress;
    uopts.should_stop = opts.should_stop;
    ASSERT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), hash, uopts), 0);
    const std::string total = std::to_string(fs::file_size(sealed));
    // Unsealing polls once more before finding the end of the file.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls.front(), "p0/" + total + "@0");
    EXPECT_EQ(calls[3].substr(0, 7), "p65636/");
    EXPECT_EQ(calls.back(), "s" + total + "/" + total + "@1");
}

// should_stop answering true at its k-th call: nothing is left behind, and a
// target that existed before is untouched.
TEST_F(SealFile, CancelLeavesNothing) {
    Write(in, Pattern(3 * kChunk + 5));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const ByteVector sealed_bytes = Read(sealed);
    const fs::path target = dir.fsPath() / "target.bin";
    for (int stop_at : {1, 2, 3, 6, 9}) {
        SCOPED_TRACE(stop_at);
        int calls = 0;
        auto stop = [&](const tcrypto::seal_file_progress&) { return ++calls == stop_at; };
        fs::remove(target);
        EXPECT_TRUE(tcrypto::seal_file(p, pkey, in.string(), target.string(), hash, {nullptr, stop}));
        EXPECT_FALSE(fs::exists(target));
        calls = 0;
        EXPECT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), target.string(), hash, {nullptr, stop}), 1);
        EXPECT_FALSE(fs::exists(target));
        Write(target, {'k', 'e', 'e', 'p'});
        calls = 0;
        EXPECT_TRUE(tcrypto::seal_file(p, pkey, in.string(), target.string(), hash, {nullptr, stop}));
        EXPECT_EQ(Read(target), (ByteVector{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "target.bin"}), std::set<std::string>{});
    }
    EXPECT_EQ(Read(sealed), sealed_bytes);
}

// Malformed sealed files give -1 (no exception, no allocation of what the
// length field claims) and leave nothing behind; a short trailing fragment
// and a cut at a record boundary are accepted.
TEST_F(SealFile, MalformedFiles) {
    const ByteVector plain = Pattern(kChunk + 300);
    Write(in, plain);
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const ByteVector good = Read(sealed);
    const size_t second = 8 + kChunk + 92;

    struct Case {
        const char* name;
        std::function<ByteVector()> make;
        int result;
        size_t restored_size;
    };
    const std::vector<Case> cases = {
        {"zero length",
         [&] {
             auto v = good;
             PutLe64(v, 0, 0);
             return v;
         },
         -1, 0},
        {"length 2^63",
         [&] {
             auto v = good;
             PutLe64(v, second, uint64_t{1} << 63);
             return v;
         },
         -1, 0},
        {"length all ones",
         [&] {
             auto v = good;
             PutLe64(v, 0, ~uint64_t{0});
             return v;
         },
         -1, 0},
        {"length beyond one chunk",
         [&] {
             auto v = good;
             PutLe64(v, second, kChunk + 93);
             v.resize(second + 8 + kChunk + 93, 0);
             return v;
         },
         -1, 0},
        {"last record cut short",
         [&] {
             auto v = good;
             v.resize(v.size() - 10);
             return v;
         },
         -1, 0},
        {"length field cut short but 8 bytes long",
         [&] {
             auto v = good;
             v.resize(second + 8);
             return v;
         },
         -1, 0},
        {"four trailing bytes",
         [&] {
             auto v = good;
             v.insert(v.end(), {1, 2, 3, 4});
             return v;
         },
         0, plain.size()},
        {"cut at a record boundary", [&] { return ByteVector(good.begin(), good.begin() + second); }, 0, kChunk},
        {"seven bytes after a record",
         [&] {
             auto v = ByteVector(good.begin(), good.begin() + second + 7);
             return v;
         },
         0, kChunk},
    };
    const fs::path bad = dir.fsPath() / "bad.sealed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(bad, c.make());
        fs::remove(restored);
        EXPECT_EQ(tcrypto::unseal_file(p, skey, bad.string(), restored.string(), hash), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Read(restored), ByteVector(plain.begin(), plain.begin() + c.restored_size));
        } else {
            EXPECT_FALSE(fs::exists(restored));
        }
        EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "bad.sealed", "restored.bin"}), std::set<std::string>{});
    }
}

// Provider failures leave unseal as exceptions, with nothing left behind.
TEST_F(SealFile, CorruptionAndWrongKeyThrow) {
    Write(in, Pattern(2 * kChunk + 10));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const ByteVector good = Read(sealed);
    const fs::path bad = dir.fsPath() / "bad.sealed";

    for (size_t pos : {size_t{8}, size_t{8 + kChunk + 50}, 2 * (8 + kChunk + 92) + 8 + 3, good.size() - 1}) {
        auto v = good;
        v[pos] ^= 0x04;
        Write(bad, v);
        EXPECT_EQ(
            ErrorOf<std::runtime_error>([&] { tcrypto::unseal_file(p, skey, bad.string(), restored.string(), hash); }),
            "quorin lib ecc_decrypt fail")
            << pos;
    }
    // A body too short to be a ciphertext.
    ByteVector tiny(8 + 50, 0);
    PutLe64(tiny, 0, 50);
    Write(bad, tiny);
    EXPECT_EQ(
        ErrorOf<std::runtime_error>([&] { tcrypto::unseal_file(p, skey, bad.string(), restored.string(), hash); }),
        "invalid cipher size");

    const bytes other = p->gen_ecc_private_key();
    EXPECT_EQ(
        ErrorOf<std::runtime_error>([&] { tcrypto::unseal_file(p, other, sealed.string(), restored.string(), hash); }),
        "quorin lib ecc_decrypt fail");
    EXPECT_FALSE(fs::exists(restored));
    EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "bad.sealed"}), std::set<std::string>{});
}

TEST_F(SealFile, OpenFailures) {
    Write(in, Pattern(10));
    const std::string missing = (dir.fsPath() / "missing.bin").string();
    const std::string no_dir = (dir.fsPath() / "no" / "such" / "out").string();
    using std::invalid_argument;
    EXPECT_EQ(ErrorOf<invalid_argument>([&] { tcrypto::seal_file(p, pkey, missing, sealed.string(), hash); }),
              "open file failed!");
    EXPECT_EQ(ErrorOf<invalid_argument>([&] { tcrypto::seal_file(p, pkey, in.string(), no_dir, hash); }),
              "open sealed file failed!");
    EXPECT_EQ(ErrorOf<invalid_argument>([&] { tcrypto::seal_file(p, pkey, in.string(), "", hash); }),
              "open sealed file failed!");
    EXPECT_EQ(ErrorOf<invalid_argument>([&] { tcrypto::unseal_file(p, skey, missing, restored.string(), hash); }),
              "open file failed!");

    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    EXPECT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), "", hash), -1);
    EXPECT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), no_dir, hash), -1);
    EXPECT_FALSE(fs::exists(dir.fsPath() / "no"));
    EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed"}), std::set<std::string>{});
}

TEST_F(SealFile, ReplacesAnExistingTarget) {
    Write(sealed, ByteVector(500000, 0xEE));
    Write(in, Pattern(1000));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    EXPECT_EQ(fs::file_size(sealed), 1100u);
    Write(restored, ByteVector(3, 1));
    ASSERT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), hash), 0);
    EXPECT_EQ(Read(restored), Pattern(1000));
}

// What another process puts at the temporary's name while a file is sealed
// or unsealed (here once the last chunk is written) never becomes the
// output: the call fails, the target keeps what it held, and the other file
// stays where it was put.
TEST_F(SealFile, AFilePutAtTheTemporarysNameIsNeverTheOutput) {
    Write(in, Pattern(3 * kChunk + 5));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const ByteVector planted(44, 0x50);
    for (const bool sealing : {true, false}) {
        SCOPED_TRACE(sealing ? "seal" : "unseal");
        const fs::path target = dir.fsPath() / (sealing ? "out.sealed" : "out.bin");
        Write(target, ByteVector(7, 0x01));
        bool put = false;
        const auto progress = [&](const tcrypto::seal_file_progress& r) {
            if (r.processed != r.total || put) return;
            for (const std::string& name : Names(dir.fsPath())) {
                if (name.rfind(target.filename().string() + ".tmp.", 0) != 0) continue;
                Write(dir.fsPath() / "planted", planted);
                fs::rename(dir.fsPath() / "planted", dir.fsPath() / name);
                put = true;
            }
        };
        const std::set<std::string> before = Names(dir.fsPath());
        bool failed = false;
        try {
            if (sealing) {
                tcrypto::seal_file(p, pkey, in.string(), target.string(), hash, {progress, nullptr});
            } else {
                tcrypto::unseal_file(p, skey, sealed.string(), target.string(), hash, {progress, nullptr});
            }
        } catch (const std::runtime_error& e) {
            failed = true;
            EXPECT_NE(std::string(e.what()).find("rename"), std::string::npos) << e.what();
        }
        ASSERT_TRUE(put) << "no temporary was seen";
        EXPECT_TRUE(failed);
        EXPECT_EQ(Read(target), ByteVector(7, 0x01)) << "the target keeps what it held";
        std::set<std::string> left;
        for (const std::string& name : Names(dir.fsPath())) {
            if (before.count(name) == 0) left.insert(name);
        }
        ASSERT_EQ(left.size(), 1u) << "the other file, under the temporary's name";
        EXPECT_EQ(Read(dir.fsPath() / *left.begin()), planted);
        fs::remove(dir.fsPath() / *left.begin());
    }
}

// The temporary file: <target>.tmp.<pid>.<thread id>.<counter>, beside the
// target, different for two seals running at once.
TEST_F(SealFile, TemporaryFilesAreNamedPerCall) {
    Write(in, Pattern(2 * kChunk));
    const fs::path a = dir.fsPath() / "a.sealed", b = dir.fsPath() / "b.sealed";
    std::vector<std::string> temp_a, temp_b;
    auto seal = [&](const fs::path& target, std::vector<std::string>& temps) {
        std::ostringstream tid;
        tid << std::this_thread::get_id();
        const std::string prefix =
            target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + tid.str() + ".";
        auto matches = [&prefix](const std::string& name) {
            return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                   name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
        };
        tcrypto::seal_file_options opts;
        opts.should_stop = [&](const tcrypto::seal_file_progress&) {
            for (const auto& n : Names(dir.fsPath()))
                if (matches(n)) temps.push_back(n);
            return false;
        };
        bytes h;
        return tcrypto::seal_file(p, pkey, in.string(), target.string(), h, opts);
    };
    bool cancelled_a = true, cancelled_b = true;
    std::thread ta([&] { cancelled_a = seal(a, temp_a); });
    std::thread tb([&] { cancelled_b = seal(b, temp_b); });
    ta.join();
    tb.join();
    EXPECT_FALSE(cancelled_a);
    EXPECT_FALSE(cancelled_b);
    ASSERT_FALSE(temp_a.empty());
    ASSERT_FALSE(temp_b.empty());
    EXPECT_EQ(std::set<std::string>(temp_a.begin(), temp_a.end()).size(), 1u);
    EXPECT_NE(temp_a.front(), temp_b.front());
    for (const fs::path& t : {a, b}) {
        ASSERT_EQ(tcrypto::unseal_file(p, skey, t.string(), restored.string(), hash), 0);
        EXPECT_EQ(Read(restored), Pattern(2 * kChunk));
    }
    EXPECT_EQ(Leftovers({"plain.bin", "a.sealed", "b.sealed", "restored.bin"}), std::set<std::string>{});
}

// The real provider, call for call; the test providers below change one call.
class ForwardingProvider : public tcrypto::crypto_pack_interface {
public:
    bytes gen_ecc_private_key() override { return real_.gen_ecc_private_key(); }
    bytes gen_ecc_public_key_from_private_key(const bytes& s) override {
        return real_.gen_ecc_public_key_from_private_key(s);
    }
    bytes hash_256(const bytes& m) override { return real_.hash_256(m); }
    bytes sign_message(const bytes& m, const bytes& s) override { return real_.sign_message(m, s); }
    bool verify_message_signature(const bytes& g, const bytes& m, const bytes& k) override {
        return real_.verify_message_signature(g, m, k);
    }
    uint32_t ecc_cipher_size(uint32_t n) override { return real_.ecc_cipher_size(n); }
    uint32_t ecc_data_size(uint32_t c) override { return real_.ecc_data_size(c); }
    bytes ecc_encrypt(const bytes& m, const bytes& k, uint32_t prefix) override {
        return real_.ecc_encrypt(m, k, prefix);
    }
    bytes ecc_decrypt(const bytes& c, const bytes& k, uint32_t prefix) override {
        return real_.ecc_decrypt(c, k, prefix);
    }

protected:
    tcrypto::default_crypto_pack real_;
};

// A provider that fails to encrypt one chosen chunk (recognised by its first
// byte); chunks are encrypted ahead of the writer, so the failure must still
// surface in file order and clean up.
class FailingProvider final : public ForwardingProvider {
public:
    explicit FailingProvider(uint8_t fail_on_first_byte) : fail_on_(fail_on_first_byte) {}
    bytes ecc_encrypt(const bytes& m, const bytes& k, uint32_t prefix) override {
        if (m.size() > 0 && m[0] == fail_on_) throw std::runtime_error("quorin lib ecc_encrypt fail");
        return real_.ecc_encrypt(m, k, prefix);
    }

private:
    uint8_t fail_on_;
};

TEST_F(SealFile, ProviderFailureWhileSealingCleansUp) {
    Write(in, Pattern(6 * kChunk));
    for (size_t failing_chunk : {0, 2, 5}) {
        FailingProvider failing(Pattern(6 * kChunk)[failing_chunk * kChunk]);
        std::vector<uint64_t> progress;
        tcrypto::seal_file_options opts;
        opts.progress = [&](const tcrypto::seal_file_progress& r) { progress.push_back(r.processed); };
        EXPECT_EQ(ErrorOf<std::runtime_error>(
                      [&] { tcrypto::seal_file(&failing, pkey, in.string(), sealed.string(), hash, opts); }),
                  "quorin lib ecc_encrypt fail");
        // The start and the chunks before the failing one were reported; none after it.
        EXPECT_EQ(progress.size(), failing_chunk + 1) << failing_chunk;
        EXPECT_EQ(Leftovers({"plain.bin"}), std::set<std::string>{});
    }
}

// Chunks of the plaintext as the chain takes them: the first `n` chunks of
// `data`, chained with `provider`'s hash from the seed word.
bytes ChainOver(tcrypto::crypto_pack_interface& provider, const ByteVector& data, size_t n) {
    bytes h = provider.hash_256(bytes(reinterpret_cast<const uint8_t*>("CDRCSEAL"), 8));
    for (size_t i = 0; i < n; ++i) {
        const size_t at = i * kChunk;
        h = provider.hash_256(h + bytes(data.data() + at, std::min(kChunk, data.size() - at)));
    }
    return h;
}

// A provider that holds one side of the pipeline back (the chain, or the
// ECC work the writer and the unsealing chain wait for), or fails it at a
// chosen call; every call is counted across the threads that make them.
class UnevenProvider final : public ForwardingProvider {
public:
    enum class part { hash, encrypt, decrypt };

    // Each call of `slow` sleeps `delay` first.
    static std::unique_ptr<UnevenProvider> Slow(part slow, std::chrono::microseconds delay) {
        auto p = std::make_unique<UnevenProvider>();
        p->slow_ = slow;
        p->delay_ = delay;
        return p;
    }
    // The `n`-th call of `failing` (from 1) and every later one throws `what`.
    static std::unique_ptr<UnevenProvider> Failing(part failing, int n, std::string what) {
        auto p = std::make_unique<UnevenProvider>();
        p->failing_ = failing;
        p->fail_from_ = n;
        p->what_ = std::move(what);
        return p;
    }

    bytes hash_256(const bytes& m) override {
        Enter(part::hash);
        return real_.hash_256(m);
    }
    bytes ecc_encrypt(const bytes& m, const bytes& k, uint32_t prefix) override {
        Enter(part::encrypt);
        return real_.ecc_encrypt(m, k, prefix);
    }
    bytes ecc_decrypt(const bytes& c, const bytes& k, uint32_t prefix) override {
        Enter(part::decrypt);
        return real_.ecc_decrypt(c, k, prefix);
    }

    // Calls of `which` so far, from every thread.
    int Calls(part which) const { return calls_[static_cast<int>(which)].load(); }

private:
    void Enter(part which) {
        const int call = ++calls_[static_cast<int>(which)];
        if (which == slow_ && delay_.count() > 0) std::this_thread::sleep_for(delay_);
        if (which == failing_ && fail_from_ > 0 && call >= fail_from_) throw std::runtime_error(what_);
    }

    std::atomic<int> calls_[3] = {0, 0, 0};
    part slow_ = part::hash;
    std::chrono::microseconds delay_{0};
    part failing_ = part::hash;
    int fail_from_ = 0;
    std::string what_;
};

// Files of many batches, with the chain, the ECC work or the writer held
// back: whichever side runs ahead, the bytes and the chain are those of a
// one-chunk-at-a-time loop, in both directions.
TEST_F(SealFile, UnevenPipelinesGiveTheSameBytesAndChain) {
    const ByteVector data = Pattern(40 * kChunk + 77);
    Write(in, data);
    const bytes expected = ChainOver(*provider, data, 41);
    using part = UnevenProvider::part;
    struct Case {
        const char* name;
        part slow;
        std::chrono::microseconds delay;
    };
    const std::vector<Case> cases = {
        {"chain behind the writer", part::hash, std::chrono::microseconds(2000)},
        {"sealing behind the chain", part::encrypt, std::chrono::microseconds(2000)},
        {"unsealing behind the chain", part::decrypt, std::chrono::microseconds(2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto uneven = UnevenProvider::Slow(c.slow, c.delay);
        // The writer held back too: a progress report that takes its time.
        tcrypto::seal_file_options opts;
        int reports = 0;
        opts.progress = [&](const tcrypto::seal_file_progress&) {
            if (++reports % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        ASSERT_FALSE(tcrypto::seal_file(uneven.get(), pkey, in.string(), sealed.string(), hash, opts));
        EXPECT_EQ(Hex(hash), Hex(expected));
        EXPECT_EQ(RecordLengths(Read(sealed)).size(), 41u);
        tcrypto::unseal_file_options uopts;
        uopts.progress = opts.progress;
        ASSERT_EQ(tcrypto::unseal_file(uneven.get(), skey, sealed.string(), restored.string(), hash, uopts), 0);
        EXPECT_EQ(Hex(hash), Hex(expected));
        EXPECT_EQ(Read(restored), data);
        EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "restored.bin"}), std::set<std::string>{});
    }
}

// Cancelled at any point while batches are in flight, with the chain ahead
// of the writer or far behind it: the hash handed back is the chain over
// exactly the chunks done before the cancellation, and nothing is left.
TEST_F(SealFile, CancelWhileBatchesAreInFlightGivesTheChainSoFar) {
    const ByteVector data = Pattern(150 * kChunk + 5);
    Write(in, data);
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const uint64_t sealed_size = fs::file_size(sealed);
    const fs::path target = dir.fsPath() / "target.bin";
    using part = UnevenProvider::part;
    const std::vector<std::pair<const char*, std::unique_ptr<UnevenProvider>>> providers = [] {
        std::vector<std::pair<const char*, std::unique_ptr<UnevenProvider>>> v;
        v.emplace_back("even", UnevenProvider::Slow(part::hash, std::chrono::microseconds(0)));
        v.emplace_back("chain behind", UnevenProvider::Slow(part::hash, std::chrono::microseconds(3000)));
        return v;
    }();
    for (const auto& [name, uneven] : providers) {
        // The should_stop call that cancels: before the first chunk, after a
        // few, past the first batches, past the ring's worth of chunks.
        for (int stop_at : {2, 5, 40, 140, 290}) {
            SCOPED_TRACE(std::string(name) + " stop at " + std::to_string(stop_at));
            int calls = 0;
            uint64_t processed_at_stop = 0;
            auto stop = [&](const tcrypto::seal_file_progress& r) {
                processed_at_stop = r.processed;
                return ++calls == stop_at;
            };
            bytes cancelled_hash;
            ASSERT_TRUE(
                tcrypto::seal_file(uneven.get(), pkey, in.string(), target.string(), cancelled_hash, {nullptr, stop}));
            ASSERT_EQ(processed_at_stop % kChunk, 0u);
            EXPECT_EQ(Hex(cancelled_hash), Hex(ChainOver(*provider, data, processed_at_stop / kChunk)));
            EXPECT_FALSE(fs::exists(target));

            calls = 0;
            ASSERT_EQ(tcrypto::unseal_file(uneven.get(), skey, sealed.string(), target.string(), cancelled_hash,
                                           {nullptr, stop}),
                      1);
            // Every record but the last has a full chunk.
            const uint64_t records = processed_at_stop / (kChunk + 100);
            EXPECT_TRUE(processed_at_stop == records * (kChunk + 100) || processed_at_stop == sealed_size);
            EXPECT_EQ(Hex(cancelled_hash),
                      Hex(ChainOver(*provider, data, processed_at_stop == sealed_size ? 151 : records)));
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed"}), std::set<std::string>{});
        }
    }
}

// A failure far into a file, of the chain, the ECC work, the writer or the
// sealed input, while the other threads run ahead: it leaves the call as
// documented (no progress past a failing chunk's ECC work), nothing is left
// behind, and no thread is left waiting.
TEST_F(SealFile, FailuresFarIntoTheFileWhileOthersRunAhead) {
    const ByteVector data = Pattern(200 * kChunk + 9);
    Write(in, data);
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const ByteVector good = Read(sealed);
    const fs::path bad = dir.fsPath() / "bad.sealed";
    const size_t record = 8 + kChunk + 92;
    using part = UnevenProvider::part;

    struct Case {
        const char* name;
        bool sealing;
        std::function<std::shared_ptr<tcrypto::crypto_pack_interface>()> provider;
        std::function<ByteVector()> sealed_input;  // unsealing: the file; empty: the good one
        std::string error;                         // empty: unseal_file answers -1
        // Progress reports before the failure (the start included); 0: not
        // told, since the chain may run behind the writer.
        size_t progress;
    };
    const std::vector<Case> cases = {
        {"the chain fails at chunk 150 while sealing", true,
         [] { return UnevenProvider::Failing(part::hash, 2 + 150, "hash failed"); }, nullptr, "hash failed", 0},
        {"the chain fails at chunk 3 while sealing", true,
         [] { return UnevenProvider::Failing(part::hash, 2 + 3, "hash failed"); }, nullptr, "hash failed", 0},
        {"chunk 170 fails to encrypt", true, [&] { return std::make_shared<FailingProvider>(data[170 * kChunk]); },
         nullptr, "quorin lib ecc_encrypt fail", 171},
        {"the chain fails at record 150 while unsealing", false,
         [] { return UnevenProvider::Failing(part::hash, 2 + 150, "hash failed"); }, nullptr, "hash failed", 0},
        {"record 170 is altered", false, [] { return UnevenProvider::Slow(part::hash, std::chrono::microseconds(0)); },
         [&] {
             ByteVector v = good;
             v[170 * record + 8 + 5] ^= 1;
             return v;
         },
         "quorin lib ecc_decrypt fail", 171},
        {"record 170 has length 0", false,
         [] { return UnevenProvider::Slow(part::hash, std::chrono::microseconds(0)); },
         [&] {
             ByteVector v = good;
             PutLe64(v, 170 * record, 0);
             return v;
         },
         "", 171},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto uneven = c.provider();
        size_t reports = 0;
        auto count = [&](const tcrypto::seal_file_progress&) { ++reports; };
        if (c.sealing) {
            tcrypto::seal_file_options opts;
            opts.progress = count;
            EXPECT_EQ(ErrorOf<std::runtime_error>(
                          [&] { tcrypto::seal_file(uneven.get(), pkey, in.string(), restored.string(), hash, opts); }),
                      c.error);
        } else {
            Write(bad, c.sealed_input ? c.sealed_input() : good);
            tcrypto::unseal_file_options opts;
            opts.progress = count;
            int result = 0;
            EXPECT_EQ(ErrorOf<std::runtime_error>([&] {
                          result =
                              tcrypto::unseal_file(uneven.get(), skey, bad.string(), restored.string(), hash, opts);
                      }),
                      c.error);
            if (c.error.empty()) {
                EXPECT_EQ(result, -1);
            }
        }
        // ECC work and records fail in file order: the start and the chunks before it are reported.
        if (c.progress != 0) {
            EXPECT_EQ(reports, c.progress);
        }
        EXPECT_FALSE(fs::exists(restored));
        EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "bad.sealed"}), std::set<std::string>{});
    }

    // The file system refuses 3 MiB in, while the chain and the ECC work run ahead.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 3 << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string seal_error =
        ErrorOf<std::runtime_error>([&] { tcrypto::seal_file(p, pkey, in.string(), restored.string(), hash); });
    const std::string unseal_error =
        ErrorOf<std::runtime_error>([&] { tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), hash); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(seal_error, "write sealed file failed!");
    EXPECT_EQ(unseal_error, "write file failed!");
    EXPECT_FALSE(fs::exists(restored));
    EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "bad.sealed"}), std::set<std::string>{});
}

// The cores this process may run on.
int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

// Entries of a /proc/self folder (threads, open descriptors).
size_t ProcEntries(const char* folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path("/proc/self") / folder)) ++n;
    return n;
}

// Entries of a /proc/self folder once they have come down to `n`: a joined
// thread leaves the list a moment after its join returns. Waits generously.
size_t ProcEntriesSettled(const char* folder, size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t now = ProcEntries(folder);
    while (now != n && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = ProcEntries(folder);
    }
    return now;
}

// The chain does not wait for the writer: while the first progress report is
// held up, the chain goes on through megabytes of the file (far more than a
// few chunks per worker), in both directions; the result is still that of a
// one-chunk-at-a-time loop.
TEST_F(SealFile, TheChainRunsAheadOfAWriterThatIsHeldUp) {
    const int cores = UsableCores();
    ASSERT_GT(cores, 0) << "sched_getaffinity failed: " << std::strerror(errno);
    if (cores < 2) GTEST_SKIP() << "one usable core: the whole pipeline runs on the caller's thread";
    const size_t chunks = 56;
    const ByteVector data = Pattern(chunks * kChunk + 3);
    Write(in, data);
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const bytes expected = ChainOver(*provider, data, chunks + 1);
    // Chunks past the first that the chain must reach meanwhile (2.5 MiB).
    constexpr int kAhead = 40;
    using part = UnevenProvider::part;
    for (const bool sealing : {true, false}) {
        SCOPED_TRACE(sealing ? "sealing" : "unsealing");
        const auto counting = UnevenProvider::Slow(part::hash, std::chrono::microseconds(0));
        // The seed word is the first hash; chunk k is in the chain at call k + 1.
        const int wanted = 1 + 1 + kAhead;
        int reached = -1;
        auto hold_first = [&](const tcrypto::seal_file_progress& r) {
            if (r.processed == 0 || reached >= 0) return;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (counting->Calls(part::hash) < wanted && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            reached = counting->Calls(part::hash) - 1;
        };
        bytes got;
        if (sealing) {
            tcrypto::seal_file_options opts;
            opts.progress = hold_first;
            ASSERT_FALSE(tcrypto::seal_file(counting.get(), pkey, in.string(), restored.string(), got, opts));
            EXPECT_EQ(Read(restored).size(), Read(sealed).size());
            EXPECT_EQ(RecordLengths(Read(restored)), RecordLengths(Read(sealed)));
        } else {
            tcrypto::unseal_file_options opts;
            opts.progress = hold_first;
            ASSERT_EQ(tcrypto::unseal_file(counting.get(), skey, sealed.string(), restored.string(), got, opts), 0);
            EXPECT_EQ(Read(restored), data);
        }
        EXPECT_GE(reached, 1 + kAhead) << "chunks in the chain while the first one's report waited";
        EXPECT_EQ(Hex(got), Hex(expected));
    }
}

// Many small files one after the other, then one large file: each gives the
// layout and chain of a one-chunk-at-a-time loop and unseals to its bytes,
// and every call leaves no thread and no descriptor behind.
TEST_F(SealFile, ManySmallFilesAndOneLargeLeaveNoThreadOrDescriptor) {
    const size_t threads_before = ProcEntries("task");
    const size_t fds_before = ProcEntries("fd");
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 60; ++i) sizes.push_back(i * 7919 % (3 * kChunk + 11));
    // 12 MiB and a byte: twice the most the chain reads ahead.
    sizes.push_back(192 * kChunk + 1);
    for (const size_t n : sizes) {
        SCOPED_TRACE(n);
        const ByteVector data = Pattern(n);
        Write(in, data);
        ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
        const size_t chunks = (n + kChunk - 1) / kChunk;
        const bytes expected = ChainOver(*provider, data, chunks);
        EXPECT_EQ(Hex(hash), Hex(expected));
        const std::vector<uint64_t> lengths = RecordLengths(Read(sealed));
        ASSERT_EQ(lengths.size(), chunks);
        for (size_t i = 0; i < chunks; ++i) {
            ASSERT_EQ(lengths[i], std::min(kChunk, n - i * kChunk) + 92) << "record " << i;
        }
        bytes unsealed_hash;
        ASSERT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), unsealed_hash), 0);
        EXPECT_EQ(Hex(unsealed_hash), Hex(expected));
        ASSERT_TRUE(Read(restored) == data);
        ASSERT_EQ(ProcEntriesSettled("task", threads_before), threads_before);
        ASSERT_EQ(ProcEntries("fd"), fds_before);
    }
}

// A provider whose digest is `size` bytes: the Keccak-256 digest, then the
// digest of that, and so on, cut to length.
class WideDigestProvider final : public ForwardingProvider {
public:
    explicit WideDigestProvider(size_t size) : size_(size) {}
    bytes hash_256(const bytes& m) override {
        bytes out(size_);
        bytes block = real_.hash_256(m);
        for (size_t at = 0; at < size_; at += block.size(), block = real_.hash_256(block))
            std::memcpy(out.data() + at, block.data(), std::min(block.size(), size_ - at));
        return out;
    }

private:
    size_t size_;
};

// The chain is the provider's hash of the previous digest and the chunk,
// whatever the digest's size; both directions give the chain computed here
// chunk by chunk, and the plaintext comes back.
TEST_F(SealFile, HashChainFollowsTheProvidersDigestSize) {
    const ByteVector data = Pattern(5 * kChunk + 100);
    Write(in, data);
    for (size_t digest : {size_t(1), size_t(32), size_t(63), size_t(64), size_t(65), size_t(200)}) {
        SCOPED_TRACE(digest);
        WideDigestProvider wide(digest);
        bytes expected = wide.hash_256(bytes(reinterpret_cast<const uint8_t*>("CDRCSEAL"), 8));
        for (size_t at = 0; at < data.size(); at += kChunk) {
            const size_t n = std::min(kChunk, data.size() - at);
            expected = wide.hash_256(expected + bytes(data.data() + at, n));
        }
        ASSERT_FALSE(tcrypto::seal_file(&wide, pkey, in.string(), sealed.string(), hash));
        EXPECT_EQ(Hex(hash), Hex(expected));
        bytes unsealed_hash;
        ASSERT_EQ(tcrypto::unseal_file(&wide, skey, sealed.string(), restored.string(), unsealed_hash), 0);
        EXPECT_EQ(Hex(unsealed_hash), Hex(expected));
        EXPECT_EQ(Read(restored), data);
    }
}

// Both outputs are their owner's alone under a umask that lets everybody
// read, and each is on disk before it takes its name, its name on disk
// before the call returns.
TEST_F(SealFile, OutputsAreOwnerOnlyAndDurableBeforeTheyAppear) {
    Write(in, Pattern(3 * kChunk + 10));
    const mode_t old_umask = ::umask(022);
    cdrc::testsupport::StartRecordingFileSyncs();
    const bool cancelled = tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash);
    const int restored_result = tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), hash);
    const std::vector<FileSyncEvent> events = cdrc::testsupport::RecordedFileSyncs();
    ::umask(old_umask);
    ASSERT_FALSE(cancelled);
    ASSERT_EQ(restored_result, 0);
    EXPECT_EQ(Read(restored), Pattern(3 * kChunk + 10));
    for (const fs::path& output : {sealed, restored}) {
        SCOPED_TRACE(output.string());
        EXPECT_EQ(fs::status(output).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }

    // Syncs name files as the kernel does (links resolved); renames as given.
    const std::string folder = fs::canonical(dir.fsPath()).string();
    std::vector<std::string> seen;
    for (const FileSyncEvent& e : events) {
        if (e.kind == FileSyncEvent::kRename) {
            seen.push_back("rename " + fs::path(e.path).filename().string() + " " + fs::path(e.to).filename().string());
        } else if (e.path.compare(0, folder.size(), folder) == 0) {
            seen.push_back("sync " + (e.path == folder ? std::string(".") : fs::path(e.path).filename().string()));
        }
    }
    ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
    for (size_t at : {0u, 3u}) {
        const std::string temporary = seen[at].substr(std::string("sync ").size());
        const std::string target = at == 0 ? sealed.filename().string() : restored.filename().string();
        EXPECT_EQ(temporary.compare(0, target.size() + 5, target + ".tmp."), 0) << temporary;
        EXPECT_EQ(seen[at + 1], "rename " + temporary + " " + target);
        EXPECT_EQ(seen[at + 2], "sync .");
    }
}

// A link planted under the name the next temporary will take does not
// receive the output: temporaries are created afresh, never through a link.
TEST_F(SealFile, LinksPlantedAtTheTemporaryNamesReceiveNothing) {
    Write(in, Pattern(kChunk + 1));
    const fs::path victim = dir.fsPath() / "victim";
    Write(victim, ByteVector{1, 2, 3});
    // The counter the next temporary takes: seen on a probe's temporary.
    std::uint64_t next = 0;
    tcrypto::seal_file_options probe;
    probe.should_stop = [&](const tcrypto::seal_file_progress&) {
        for (const auto& n : Names(dir.fsPath())) {
            if (n.rfind("probe.tmp.", 0) == 0) next = std::stoull(n.substr(n.rfind('.') + 1)) + 1;
        }
        return true;
    };
    ASSERT_TRUE(tcrypto::seal_file(p, pkey, in.string(), (dir.fsPath() / "probe").string(), hash, probe));
    ASSERT_GT(next, 0u);
    std::ostringstream tid;
    tid << std::this_thread::get_id();
    std::vector<fs::path> planted;
    for (const fs::path& target : {sealed, restored}) {
        for (std::uint64_t n = next; n < next + 40; ++n) {
            planted.push_back(target.string() + ".tmp." + std::to_string(::getpid()) + "." + tid.str() + "." +
                              std::to_string(n));
            fs::create_symlink(victim, planted.back());
        }
    }
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    ASSERT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), hash), 0);
    EXPECT_EQ(Read(victim), (ByteVector{1, 2, 3}));
    EXPECT_FALSE(fs::is_symlink(sealed));
    EXPECT_FALSE(fs::is_symlink(restored));
    EXPECT_EQ(Read(restored), Pattern(kChunk + 1));
    for (const fs::path& link : planted) EXPECT_TRUE(fs::is_symlink(link)) << "not ours: left alone";
}

// A failure of a file names the file (the output's target, not its
// temporary) and the system's reason, besides the documented text.
TEST_F(SealFile, FileFailuresNameTheFileAndTheSystemsReason) {
    Write(in, Pattern(1000));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const auto failure_of = [](auto&& call) -> std::pair<std::string, int> {
        try {
            call();
        } catch (const std::exception& e) {
            const auto* file = dynamic_cast<const tcrypto::file_failure*>(&e);
            if (file) return {file->path(), file->error_number()};
            return {std::string("no file_failure: ") + e.what(), -1};
        }
        return {"no exception", -1};
    };
    const std::string missing = (dir.fsPath() / "missing.bin").string();
    EXPECT_EQ(failure_of([&] { tcrypto::seal_file(p, pkey, missing, restored.string(), hash); }),
              std::make_pair(missing, ENOENT));
    EXPECT_EQ(failure_of([&] { tcrypto::unseal_file(p, skey, missing, restored.string(), hash); }),
              std::make_pair(missing, ENOENT));
    const std::string nowhere = (dir.fsPath() / "no" / "out").string();
    EXPECT_EQ(failure_of([&] { tcrypto::seal_file(p, pkey, in.string(), nowhere, hash); }),
              std::make_pair(nowhere, ENOENT));

    // The file system refuses partway, as a full disk would.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 500;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const fs::path big_sealed = dir.fsPath() / "big.sealed";
    const auto seal_failure = failure_of([&] { tcrypto::seal_file(p, pkey, in.string(), big_sealed.string(), hash); });
    const auto unseal_failure =
        failure_of([&] { tcrypto::unseal_file(p, skey, sealed.string(), restored.string(), hash); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(seal_failure, std::make_pair(big_sealed.string(), EFBIG));
    EXPECT_EQ(unseal_failure, std::make_pair(restored.string(), EFBIG));

    // An output that cannot be opened: -1, and errno says why; a malformed
    // file gives -1 with errno 0.
    EXPECT_EQ(tcrypto::unseal_file(p, skey, sealed.string(), nowhere, hash), -1);
    EXPECT_EQ(errno, ENOENT);
    const fs::path malformed = dir.fsPath() / "malformed.sealed";
    Write(malformed, ByteVector(8, 0));
    errno = EBADF;
    EXPECT_EQ(tcrypto::unseal_file(p, skey, malformed.string(), restored.string(), hash), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(Leftovers({"plain.bin", "plain.bin.sealed", "malformed.sealed"}), std::set<std::string>{});
}

// An input that is no regular file is refused when it is opened: a pipe
// without a writer never holds the call, and a device or a folder is never
// read as if it were the file. Nothing is written.
TEST_F(SealFile, InputsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    const fs::path pipe = dir.fsPath() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path folder = dir.fsPath() / "folder";
    ASSERT_TRUE(fs::create_directory(folder));
    struct Case {
        const char* name;
        std::string path;
        int error_number;
    };
    const Case cases[] = {
        {"pipe", pipe.string(), EINVAL},
        {"empty device", "/dev/null", EINVAL},
        {"endless device", "/dev/zero", EINVAL},
        {"folder", folder.string(), EISDIR},
    };
    // The exception's type and text, the file it names and the reason.
    using Failure = std::tuple<std::string, std::string, int>;
    const auto failure_of = [](auto&& call) -> Failure {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            const auto* file = dynamic_cast<const tcrypto::file_failure*>(&e);
            return {e.what(), file ? file->path() : "no file_failure", file ? file->error_number() : -1};
        } catch (const std::exception& e) {
            return {std::string("not an open failure: ") + e.what(), "", -1};
        }
        return {"no exception", "", -1};
    };
    for (const Case& c : cases) {
        for (const bool sealing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (sealing ? " sealed" : " unsealed"));
            auto result = std::async(std::launch::async, [&] {
                return failure_of([&] {
                    if (sealing) {
                        tcrypto::seal_file(p, pkey, c.path, sealed.string(), hash);
                    } else {
                        tcrypto::unseal_file(p, skey, c.path, restored.string(), hash);
                    }
                });
            });
            if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
                ADD_FAILURE() << "the call still waits for the pipe's writer";
                // Lets the waiting open go on, so that the call can end.
                const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) ::close(writer);
            }
            EXPECT_EQ(result.get(), Failure("open file failed!", c.path, c.error_number));
            EXPECT_EQ(Leftovers({"pipe", "folder"}), std::set<std::string>{});
        }
    }
}

std::string Text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Files of the user's whose names read like temporaries stay, whether they
// lie beside what a seal or an unseal writes or are the very file sealed
// into its own folder.
TEST_F(SealFile, FilesNamedLikeTemporariesStayBesideTheOutputAndAsTheInput) {
    const std::vector<Lookalike> files = cdrc::testsupport::TemporaryLookalikes("out.sealed");
    for (const bool as_input : {false, true}) {
        SCOPED_TRACE(as_input ? "as the input" : "beside the output");
        const fs::path folder = dir.fsPath() / (as_input ? "as-input" : "beside");
        fs::create_directory(folder);
        std::set<std::string> expected;
        for (const Lookalike& file : files) {
            std::ofstream(folder / file.name, std::ios::binary) << cdrc::testsupport::LookalikeContent(file);
            expected.insert(file.name);
        }
        std::vector<std::pair<fs::path, std::string>> jobs;  // input, output name
        if (as_input) {
            for (const Lookalike& file : files) jobs.emplace_back(folder / file.name, file.name);
        } else {
            Write(in, Pattern(2 * kChunk + 5));
            jobs.emplace_back(in, "out");
        }
        for (const auto& [input, output] : jobs) {
            if (!fs::exists(input)) {
                ADD_FAILURE() << input << " was removed before its own job ran";
                continue;
            }
            const fs::path sealed_output = folder / (output + ".sealed");
            const fs::path restored_output = folder / (output + ".restored");
            ASSERT_FALSE(tcrypto::seal_file(p, pkey, input.string(), sealed_output.string(), hash)) << output;
            ASSERT_EQ(tcrypto::unseal_file(p, skey, sealed_output.string(), restored_output.string(), hash), 0)
                << output;
            EXPECT_EQ(Read(restored_output), Read(input)) << output;
            expected.insert(sealed_output.filename().string());
            expected.insert(restored_output.filename().string());
        }
        for (const Lookalike& file : files) {
            if (!fs::exists(folder / file.name)) {
                ADD_FAILURE() << file.name << " was removed: " << file.why;
                continue;
            }
            EXPECT_EQ(Text(folder / file.name), cdrc::testsupport::LookalikeContent(file))
                << file.name << ": " << file.why;
        }
        EXPECT_EQ(Names(folder), expected);
    }
}

// A sealing or an unsealing killed in the middle leaves its temporary, with
// what it had written; the next start's sweep of the record removes it, and
// only it: the user's files named like temporaries beside it stay.
TEST_F(SealFile, AKilledJobsTemporaryGoesAtTheNextSweepAndNothingElse) {
    const fs::path records = dir.fsPath() / "records";
    ASSERT_TRUE(tcrypto::keep_file_record_in(records.string()));
    const std::vector<Lookalike> users = cdrc::testsupport::TemporaryLookalikes("job.out");
    for (const Lookalike& file : users) {
        std::ofstream(dir.fsPath() / file.name, std::ios::binary) << cdrc::testsupport::LookalikeContent(file);
    }
    Write(in, Pattern(4 * kChunk));
    ASSERT_FALSE(tcrypto::seal_file(p, pkey, in.string(), sealed.string(), hash));
    const fs::path out = dir.fsPath() / "job.out";
    for (const bool sealing : {true, false}) {
        SCOPED_TRACE(sealing ? "sealing" : "unsealing");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Stops for good once the first chunk is written: killed there.
            const auto stop_once_written = [&](const tcrypto::seal_file_progress& progress) {
                if (progress.processed > 0) {
                    if (::write(report[1], "w", 1) != 1) ::_exit(3);
                    for (;;) ::pause();
                }
                return false;
            };
            bytes h;
            try {
                if (sealing) {
                    tcrypto::seal_file_options options;
                    options.should_stop = stop_once_written;
                    tcrypto::seal_file(p, pkey, in.string(), out.string(), h, options);
                } else {
                    tcrypto::unseal_file_options options;
                    options.should_stop = stop_once_written;
                    tcrypto::unseal_file(p, skey, sealed.string(), out.string(), h, options);
                }
            } catch (...) {}
            ::_exit(4);
        }
        ::close(report[1]);
        char c = 0;
        ASSERT_EQ(::read(report[0], &c, 1), 1) << "the job reached its first chunk";
        ::close(report[0]);
        std::set<std::string> temps = Leftovers({"plain.bin", "plain.bin.sealed", "records"});
        for (const Lookalike& file : users) temps.erase(file.name);
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_GT(fs::file_size(dir.fsPath() / *temps.begin()), 0u) << "killed while writing";
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);

        const tcrypto::leftover_sweep swept = tcrypto::remove_recorded_leftovers(records.string());
        EXPECT_EQ(swept.removed, 1u);
        EXPECT_FALSE(fs::exists(dir.fsPath() / *temps.begin()));
        EXPECT_FALSE(fs::exists(out));
        for (const Lookalike& file : users) {
            EXPECT_TRUE(fs::exists(dir.fsPath() / file.name)) << file.name << ": " << file.why;
        }
    }
    tcrypto::keep_file_record_in(std::string());
}

}  // namespace
