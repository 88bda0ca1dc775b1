// Sealed-file throughput on a file in the page cache, in interleaved rounds
// against the format's own limits, first on the machine as it is ("quiet")
// and then again with busy loops running beside the benchmark.
//
// The two limits no sealing can beat by much:
// - the reference, the format's Keccak-256 chain (h = Keccak(h || chunk))
//   over the plaintext, read in 64 KiB chunks, on one core: the sequential
//   part that cannot be spread over threads (its digest must equal the one
//   seal_file returns, or the case fails);
// - "durable write", writing as many bytes as the sealed file has (from
//   memory, in 1 MiB writes, starting the write-out of every further 8 MiB,
//   then syncing the file and its folder) onto a fresh path: what the disk
//   allows a sealing that keeps its output.
// Seal and unseal with their syncs are measured against the slower of the
// two in the same round; without the syncs (the output left in the page
// cache) against the chain alone. Every case that writes, writes onto a
// fresh path, removed after the case outside its time.
//
// And what the pipeline itself costs: the chain beside the format's ECC work
// (as many threads as sealing has workers, encrypting, or for unsealing
// decrypting, one chunk for every chunk the chain has passed), nothing
// handed between threads, nothing written; seal and unseal without their
// syncs are measured against it too.
//
// Also measured, against the same reference: Debian's `age` (X25519
// recipient) when it is installed, AES-128-GCM over the file's 64 KiB blocks
// on one core, and one ECC encryption per chunk on one core and on every core
// the process may use. CPU time per GiB of plaintext is in the table; peak
// RSS at the end (sealing keeps a fixed number of chunks in memory whatever
// the size).
//
//   SealBench [--rounds N] [--only WORD] [--size MiB] [--busy N] [--load quiet|busy|both] [--cold]
//
// --size: the plaintext's size (256 MiB by default). --busy: how many busy
// loops run beside the benchmark in its "busy" part (8 by default), each a
// child process spinning on one core, started and stopped between the two
// parts. --load: which parts run (both by default). To give the benchmark a
// fixed set of cores, start it under `taskset`; the busy loops inherit it.
// --cold: every case reads its input from the disk (the inputs are dropped
// from the page cache before each case, outside its time).

#include "Rounds.h"
#include "WithoutSyncs.h"

#include "CommandLine.h"
#include "ProcessCpu.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cdrc/testsupport/TestSupport.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/openssl_aes128.h"
#include "tcrypto/seal_file.h"
#include "tcrypto/sha3.h"

namespace {

namespace fs = std::filesystem;
using bytes = tcrypto::crypto_pack_interface::bytes;

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kWriteBlock = 1 << 20;
constexpr std::uint64_t kWriteOutWindow = 8u << 20;

// The cores this process may run on.
unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// One working folder with the plaintext, its sealed file, the key pair and
// the age identity, removed at exit.
struct Workspace {
    std::uint64_t size;
    cdrc::testsupport::TempDir scratch;
    fs::path dir = scratch.fsPath();
    fs::path plain, empty, sealed, age_key, aged;
    std::string age_recipient;
    std::shared_ptr<tcrypto::default_crypto_pack> provider = std::make_shared<tcrypto::default_crypto_pack>();
    bytes skey, pkey;
    bytes chain_start;   // h0: the chain of an empty file, as seal_file gives it
    bytes sealed_chain;  // the chain of the plaintext, as seal_file gives it
    std::uint64_t sealed_size = 0;
    std::vector<std::uint8_t> write_block = std::vector<std::uint8_t>(kWriteBlock);
    // Outputs of the case that just ran, removed after it.
    std::vector<fs::path> outputs;
    std::uint64_t next_output = 0;

    explicit Workspace(std::uint64_t plain_size) : size(plain_size) {
        plain = dir / "plain.bin";
        empty = dir / "empty.bin";
        sealed = dir / "plain.sealed";
        age_key = dir / "age-key.txt";
        aged = dir / "plain.age";

        std::ofstream out(plain, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(kBlock / 8);
        for (std::uint64_t done = 0; done < size; done += kBlock) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(kBlock, size - done)));
        }
        out.close();
        std::ofstream(empty, std::ios::binary).close();
        for (std::size_t i = 0; i < write_block.size(); ++i) write_block[i] = static_cast<std::uint8_t>(rng());

        skey = provider->gen_ecc_private_key();
        pkey = provider->gen_ecc_public_key_from_private_key(skey);
        tcrypto::seal_file(provider.get(), pkey, empty.string(), (dir / "empty.sealed").string(), chain_start);
        tcrypto::seal_file(provider.get(), pkey, plain.string(), sealed.string(), sealed_chain);
        sealed_size = fs::file_size(sealed);

        const std::string cmd = "age-keygen -o '" + age_key.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream key(age_key);
            for (std::string line; std::getline(key, line);)
                if (line.rfind("# public key: ", 0) == 0) age_recipient = line.substr(14);
        }
    }

    // A path no case has written to, removed after the case.
    fs::path FreshOutput(const char* kind) {
        outputs.push_back(dir / (std::string("out.") + std::to_string(next_output++) + "." + kind));
        return outputs.back();
    }
    // Outside the cases' times. The removal's own disk work (the journal,
    // and discarding the freed blocks where the file system does so) is
    // finished here too, so that no case pays for the one before it.
    void RemoveOutputs() {
        if (outputs.empty()) return;
        for (const fs::path& p : outputs) {
            std::error_code ec;
            fs::remove(p, ec);
        }
        outputs.clear();
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::syncfs(fd);
            ::close(fd);
        }
    }
    // Outside the cases' times too: the inputs leave the page cache, so the
    // next case reads them from the disk, as a file not read for a while is.
    void DropInputs() const {
        for (const fs::path& p : {plain, sealed, aged}) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
};

// Calls `each` with every 64 KiB chunk of `path`, read into one buffer.
template <typename Each>
bool ForEachChunk(const fs::path& path, Each&& each) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<std::uint8_t> buffer(kBlock);
    bool ok = true;
    for (;;) {
        std::size_t filled = 0;
        while (filled < kBlock) {
            const ssize_t n = ::read(fd, buffer.data() + filled, kBlock - filled);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (!ok || filled == 0) break;
        each(buffer.data(), filled);
        if (filled < kBlock) break;
    }
    ::close(fd);
    return ok;
}

// The format's hash chain over the file on this thread alone, absorbing the
// previous digest and the chunk without joining them first; `after_chunk`
// is called once each chunk is in the chain.
template <typename AfterChunk>
bool KeccakChainHere(Workspace& ws, AfterChunk&& after_chunk) {
    std::uint8_t h[32];
    std::memcpy(h, ws.chain_start.data(), sizeof h);
    const bool read = ForEachChunk(ws.plain, [&](const std::uint8_t* data, std::size_t size) {
        sha3_context ctx;
        sha3_Init256(&ctx);
        sha3_SetFlags(&ctx, SHA3_FLAGS_KECCAK);
        sha3_Update(&ctx, h, sizeof h);
        sha3_Update(&ctx, data, size);
        std::memcpy(h, sha3_Finalize(&ctx), sizeof h);
        after_chunk();
    });
    // The same chain as sealing computes, or the reference measures something else.
    return read && ws.sealed_chain.size() == sizeof h && std::memcmp(ws.sealed_chain.data(), h, sizeof h) == 0;
}

// The chain as above, on a thread of its own named so that a profile tells
// it apart from the bench's other work (bench/seal_profile.py).
bool KeccakChain(Workspace& ws) {
    bool ok = false;
    std::thread chain([&] { ok = KeccakChainHere(ws, [] {}); });
    ::pthread_setname_np(chain.native_handle(), "chain-reference");
    chain.join();
    return ok;
}

// The chain as the reference runs it, while as many more threads as sealing
// has workers make the ECC ciphertext of every chunk the chain has passed
// (`decrypt`: open one, as unsealing does): the format's work on as many
// cores as sealing uses, with nothing handed between threads and nothing
// written. What sealing would take if its pipeline cost nothing; the chain
// alone does not share the machine with the format's other work.
bool KeccakChainBesideEcc(Workspace& ws, unsigned workers, bool decrypt) {
    const std::uint64_t chunks = (ws.size + kBlock - 1) / kBlock;
    std::atomic<std::uint64_t> hashed{0}, next{0};
    std::atomic<bool> chain_done{false}, ecc_ok{true};
    auto ecc = [&] {
        bytes chunk(kBlock);
        std::fill(chunk.begin(), chunk.end(), 0x33);
        const bytes sealed = ws.provider->ecc_encrypt(chunk, ws.pkey, 2);
        for (std::uint64_t i = next.fetch_add(1); i < chunks; i = next.fetch_add(1)) {
            while (hashed.load() <= i && !chain_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::size_t made = decrypt ? ws.provider->ecc_decrypt(sealed, ws.skey, 2).size()
                                             : ws.provider->ecc_encrypt(chunk, ws.pkey, 2).size() - 92;
            if (made != kBlock) ecc_ok = false;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back(ecc);
    bool chain_ok = false;
    std::thread chain([&] {
        chain_ok = KeccakChainHere(ws, [&] { hashed.fetch_add(1); });
        chain_done = true;
    });
    ::pthread_setname_np(chain.native_handle(), "chain-beside");
    chain.join();
    for (auto& t : pool) t.join();
    return chain_ok && ecc_ok;
}

// As many bytes as the sealed file has, written durably onto a fresh path
// the way a plain careful writer does it.
bool DurableWrite(Workspace& ws) {
    const fs::path out = ws.FreshOutput("written");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    std::uint64_t written = 0, written_out = 0;
    while (ok && written < ws.sealed_size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBlock, ws.sealed_size - written));
        const ssize_t n = ::write(fd, ws.write_block.data(), want);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (!ok) break;
        written += static_cast<std::uint64_t>(n);
        if (written - written_out >= kWriteOutWindow) {
            ::sync_file_range(fd, static_cast<off_t>(written_out), static_cast<off_t>(written - written_out),
                              SYNC_FILE_RANGE_WRITE);
            written_out = written;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    const int folder = ::open(ws.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0) ::close(folder);
    return ok;
}

bool Seal(Workspace& ws) {
    bytes hash;
    return !tcrypto::seal_file(ws.provider.get(), ws.pkey, ws.plain.string(), ws.FreshOutput("sealed").string(),
                               hash) &&
           hash == ws.sealed_chain;
}

bool Unseal(Workspace& ws) {
    bytes hash;
    return tcrypto::unseal_file(ws.provider.get(), ws.skey, ws.sealed.string(), ws.FreshOutput("unsealed").string(),
                                hash) == 0 &&
           hash == ws.sealed_chain;
}

std::string Quoted(const fs::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.native()).push_back('\'');
    return quoted;
}

bool AgeEncrypt(Workspace& ws, const fs::path& out) {
    return std::system(("age -r " + ws.age_recipient + " -o " + Quoted(out) + " " + Quoted(ws.plain)).c_str()) == 0;
}

bool AgeDecrypt(Workspace& ws) {
    return std::system(
               ("age -d -i " + Quoted(ws.age_key) + " -o " + Quoted(ws.FreshOutput("unaged")) + " " + Quoted(ws.aged))
                   .c_str()) == 0;
}

// AES-128-GCM over every 64 KiB block of the file, one core.
bool AesBlocks(Workspace& ws) {
    std::vector<std::uint8_t> out(kBlock), key(16, 1), iv(12, 2), aad(64, 3), tag(16);
    return ForEachChunk(ws.plain, [&](const std::uint8_t* data, std::size_t size) {
        tcrypto::openssl::aes128::rijndael128GCM_encrypt(key.data(), data, static_cast<std::uint32_t>(size), out.data(),
                                                         iv.data(), 12, aad.data(), 64, tag.data());
    });
}

// One ECC encryption (ephemeral key, ECDH, derivation, GCM) per 64 KiB chunk
// of the file's size, on `threads` threads.
bool EccChunks(Workspace& ws, unsigned threads) {
    const std::uint64_t chunks = (ws.size + kBlock - 1) / kBlock;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        bytes chunk(kBlock);
        std::fill(chunk.begin(), chunk.end(), 0x33);
        while (next.fetch_add(1) < chunks) {
            if (ws.provider->ecc_encrypt(chunk, ws.pkey, 2).size() != kBlock + 92) ok = false;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    return ok;
}

// Child processes that each spin on a core until stopped, beside the
// benchmark (same session, so the scheduler weighs them thread by thread
// against the benchmark's threads).
class BusyLoops {
public:
    explicit BusyLoops(unsigned count) {
        const pid_t parent = ::getpid();
        for (unsigned i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                ::prctl(PR_SET_NAME, "busy-loop");
                volatile std::uint64_t spin = 0;
                for (;;) spin = spin + 1;
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~BusyLoops() {
        for (const pid_t child : children_) ::kill(child, SIGKILL);
        for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    std::size_t Running() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

// One table: every case in interleaved rounds, then the comparisons.
void RunPart(Workspace& ws, const std::string& title, const std::string& only, int round_count, bool cold) {
    const std::string mib = std::to_string(ws.size >> 20) + " MiB";
    bench::Rounds rounds("seal and unseal " + mib + (cold ? " read from the disk" : "") + ", " + title, ws.size);
    const std::string chain = "keccak chain, one core";
    const std::string write = "durable write";
    rounds.Reference(chain, [&] { return KeccakChain(ws); });
    rounds.Baseline(write, [&] { return DurableWrite(ws); });
    const std::string beside_seal = "keccak chain beside ecc encrypt";
    const std::string beside_unseal = "keccak chain beside ecc decrypt";
    // As many as sealing's pipeline has: two, and one core left for its chain.
    const unsigned workers = std::min(2u, std::max(1u, UsableCores() - 1));
    rounds.Baseline(beside_seal, [&, workers] { return KeccakChainBesideEcc(ws, workers, false); });
    rounds.Baseline(beside_unseal, [&, workers] { return KeccakChainBesideEcc(ws, workers, true); });
    rounds.Case("seal", [&] { return Seal(ws); });
    rounds.Case("unseal", [&] { return Unseal(ws); });
    rounds.Case("seal without its syncs", [&] { return bench::WithoutSyncs([&] { return Seal(ws); }); });
    rounds.Case("unseal without its syncs", [&] { return bench::WithoutSyncs([&] { return Unseal(ws); }); });
    if (!ws.age_recipient.empty()) {
        rounds.Case("age encrypt", [&] { return AgeEncrypt(ws, ws.FreshOutput("aged")); });
        rounds.Case("age decrypt", [&] { return AgeDecrypt(ws); });
    }
    rounds.Case("aes-128-gcm 64 KiB blocks, one core", [&] { return AesBlocks(ws); });
    rounds.Case("ecc encrypt per chunk, one core", [&] { return EccChunks(ws, 1); });
    const unsigned cores = UsableCores();
    rounds.Case("ecc encrypt per chunk, " + std::to_string(cores) + " threads",
                [&, cores] { return EccChunks(ws, cores); });
    rounds.AfterEach([&] {
        ws.RemoveOutputs();
        if (cold) ws.DropInputs();
    });
    rounds.Only(only);
    if (cold) ws.DropInputs();

    rounds.Run(round_count);
    std::printf("against the chain without syncs, and against the slower limit with them (goal: 0.9 or more):\n");
    rounds.Compare("seal without its syncs", chain);
    rounds.Compare("unseal without its syncs", chain);
    std::printf(
        "against the chain with the format's ECC work beside it on %u more threads (what the pipeline costs):\n",
        workers);
    rounds.Compare("seal without its syncs", beside_seal);
    rounds.Compare("unseal without its syncs", beside_unseal);
    rounds.Compare(beside_seal, chain);
    rounds.Compare(beside_unseal, chain);
    rounds.CompareToSlower("seal", chain, write);
    rounds.CompareToSlower("unseal", chain, write);
    rounds.Compare("seal", write);
    rounds.Compare("unseal", write);
    if (!ws.age_recipient.empty()) {
        rounds.Compare("seal", "age encrypt");
        rounds.Compare("unseal", "age decrypt");
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = std::strtoull(OptionValue(argc, argv, "--size", "256").c_str(), nullptr, 10);
    const unsigned busy =
        static_cast<unsigned>(std::strtoul(OptionValue(argc, argv, "--busy", "8").c_str(), nullptr, 10));
    const std::string load = OptionValue(argc, argv, "--load", "both");
    const bool cold =
        std::find_if(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--cold") == 0; }) != argv + argc;
    const std::string only = bench::OnlyFromArguments(argc, argv);
    const int round_count = bench::RoundsFromArguments(argc, argv, 5);
    if (size_mib == 0 || (load != "quiet" && load != "busy" && load != "both")) {
        std::fprintf(stderr,
                     "usage: SealBench [--rounds N] [--only WORD] [--size MiB] [--busy N] [--load quiet|busy|both] "
                     "[--cold]\n");
        return 2;
    }

    Workspace ws(size_mib << 20);
    if (ws.age_recipient.empty()) {
        std::printf("age is not installed: no age cases\n");
    } else if (!AgeEncrypt(ws, ws.aged)) {
        std::printf("age failed on the first try\n");
    }
    std::printf("plaintext %llu MiB, sealed %llu bytes, %u cores usable by this process\n\n",
                static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(ws.sealed_size),
                UsableCores());

    if (load != "busy") RunPart(ws, "quiet (nothing started beside it)", only, round_count, cold);
    if (load != "quiet") {
        BusyLoops loops(busy);
        RunPart(ws, "with " + std::to_string(loops.Running()) + " busy loops beside it", only, round_count, cold);
    }
    std::printf("peak RSS of this process: %.1f MiB\n", static_cast<double>(PeakRssKiB()) / 1024.0);
    return 0;
}
