// Sealed-file throughput on a 256 MiB file in the page cache, in interleaved
// rounds against the format's own limit: the reference reads the plaintext in
// 64 KiB chunks and runs the Keccak-256 chain over it (h = Keccak(h || chunk))
// on one core, the sequential part that no sealing can spread over threads.
// Seal and unseal are measured against it, and against Debian's `age`
// (X25519 recipient) on the same file when it is installed. Seal and unseal
// also run with the output's syncs left out, which shows what writing the
// file durably costs of their ratio. Also measured
// against the same reference: the single-core speed of AES-128-GCM over the
// file's 64 KiB blocks, and the ECC encryption of every chunk on one core and
// on every core. Peak RSS is printed at the end: sealing keeps a fixed number
// of chunks in memory whatever the size.
//
//   SealBench [--rounds N] [--only WORD]

#include "Rounds.h"
#include "WithoutSyncs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tcrypto/crypto_pack.h"
#include "tcrypto/openssl_aes128.h"
#include "tcrypto/seal_file.h"
#include "tcrypto/sha3.h"

namespace {

namespace fs = std::filesystem;
using bytes = tcrypto::crypto_pack_interface::bytes;

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr std::size_t kBlock = 64 * 1024;

long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// One working folder with the plaintext, the key pair and the age identity,
// removed at exit.
struct Workspace {
    fs::path dir;
    fs::path plain, empty, sealed, unsealed, aged, unaged, age_key;
    std::string age_recipient;
    std::shared_ptr<tcrypto::default_crypto_pack> provider = std::make_shared<tcrypto::default_crypto_pack>();
    bytes skey, pkey;
    bytes chain_start;   // h0: the chain of an empty file, as seal_file gives it
    bytes sealed_chain;  // the chain of the plaintext, as seal_file gives it

    Workspace() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp ? tmp : "/tmp") / ("seal-bench." + std::to_string(::getpid()));
        fs::create_directories(dir);
        plain = dir / "plain.bin";
        empty = dir / "empty.bin";
        sealed = dir / "plain.sealed";
        unsealed = dir / "plain.unsealed";
        aged = dir / "plain.age";
        unaged = dir / "plain.unaged";
        age_key = dir / "age-key.txt";

        std::ofstream out(plain, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(kBlock / 8);
        for (std::uint64_t done = 0; done < kFileSize; done += kBlock) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), kBlock);
        }
        out.close();
        std::ofstream(empty, std::ios::binary).close();

        skey = provider->gen_ecc_private_key();
        pkey = provider->gen_ecc_public_key_from_private_key(skey);
        tcrypto::seal_file(provider.get(), pkey, empty.string(), (dir / "empty.sealed").string(), chain_start);
        tcrypto::seal_file(provider.get(), pkey, plain.string(), sealed.string(), sealed_chain);

        const std::string cmd = "age-keygen -o '" + age_key.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream key(age_key);
            for (std::string line; std::getline(key, line);)
                if (line.rfind("# public key: ", 0) == 0) age_recipient = line.substr(14);
        }
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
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
// previous digest and the chunk without joining them first.
bool KeccakChain(Workspace& ws) {
    std::uint8_t h[32];
    std::memcpy(h, ws.chain_start.data(), sizeof h);
    const bool read = ForEachChunk(ws.plain, [&](const std::uint8_t* data, std::size_t size) {
        sha3_context ctx;
        sha3_Init256(&ctx);
        sha3_SetFlags(&ctx, SHA3_FLAGS_KECCAK);
        sha3_Update(&ctx, h, sizeof h);
        sha3_Update(&ctx, data, size);
        std::memcpy(h, sha3_Finalize(&ctx), sizeof h);
    });
    // The same chain as sealing computes, or the reference measures something else.
    return read && ws.sealed_chain.size() == sizeof h && std::memcmp(ws.sealed_chain.data(), h, sizeof h) == 0;
}

bool Seal(Workspace& ws) {
    bytes hash;
    return !tcrypto::seal_file(ws.provider.get(), ws.pkey, ws.plain.string(), ws.sealed.string(), hash) &&
           hash == ws.sealed_chain;
}

bool Unseal(Workspace& ws) {
    bytes hash;
    return tcrypto::unseal_file(ws.provider.get(), ws.skey, ws.sealed.string(), ws.unsealed.string(), hash) == 0 &&
           hash == ws.sealed_chain;
}

std::string Quoted(const fs::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.native()).push_back('\'');
    return quoted;
}

bool AgeEncrypt(Workspace& ws) {
    return std::system(("age -r " + ws.age_recipient + " -o " + Quoted(ws.aged) + " " + Quoted(ws.plain)).c_str()) == 0;
}

bool AgeDecrypt(Workspace& ws) {
    return std::system(
               ("age -d -i " + Quoted(ws.age_key) + " -o " + Quoted(ws.unaged) + " " + Quoted(ws.aged)).c_str()) == 0;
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
    constexpr std::uint64_t chunks = kFileSize / kBlock;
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

}  // namespace

int main(int argc, char** argv) {
    Workspace ws;
    bench::Rounds rounds("seal and unseal " + std::to_string(kFileSize >> 20) + " MiB", kFileSize);
    rounds.Reference("keccak chain, one core", [&] { return KeccakChain(ws); });
    rounds.Case("seal", [&] { return Seal(ws); });
    rounds.Case("unseal", [&] { return Unseal(ws); });
    rounds.Case("seal without its syncs", [&] { return bench::WithoutSyncs([&] { return Seal(ws); }); });
    rounds.Case("unseal without its syncs", [&] { return bench::WithoutSyncs([&] { return Unseal(ws); }); });
    if (!ws.age_recipient.empty()) {
        rounds.Case("age encrypt", [&] { return AgeEncrypt(ws); });
        rounds.Case("age decrypt", [&] { return AgeDecrypt(ws); });
    } else {
        std::printf("age is not installed: no age cases\n");
    }
    rounds.Case("aes-128-gcm 64 KiB blocks, one core", [&] { return AesBlocks(ws); });
    rounds.Case("ecc encrypt per chunk, one core", [&] { return EccChunks(ws, 1); });
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    rounds.Case("ecc encrypt per chunk, " + std::to_string(cores) + " threads",
                [&, cores] { return EccChunks(ws, cores); });
    rounds.Only(bench::OnlyFromArguments(argc, argv));
    if (!ws.age_recipient.empty() && !AgeEncrypt(ws)) std::printf("age failed on the first try\n");

    rounds.Run(bench::RoundsFromArguments(argc, argv, 5));
    if (!ws.age_recipient.empty()) {
        rounds.Compare("seal", "age encrypt");
        rounds.Compare("unseal", "age decrypt");
    }
    std::printf("file size: %llu MiB, peak RSS of this process: %.1f MiB\n",
                static_cast<unsigned long long>(kFileSize >> 20), static_cast<double>(PeakRssKiB()) / 1024.0);
    return 0;
}
