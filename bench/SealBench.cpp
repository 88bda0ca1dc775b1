// Sealed-file throughput: seal and unseal of a 256 MiB file, the same file
// through Debian's `age` (X25519 recipient) for comparison, and the raw
// single-core speed of the two primitives every chunk goes through
// (AES-128-GCM and Keccak-256 over 64 KiB blocks). Peak RSS is printed at the
// end: sealing keeps a fixed number of chunks in memory whatever the size.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tcrypto/crypto_pack.h"
#include "tcrypto/eth_hash.h"
#include "tcrypto/openssl_aes128.h"
#include "tcrypto/seal_file.h"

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
// made on first use and removed at exit.
struct Workspace {
    fs::path dir;
    fs::path plain, sealed, unsealed, aged, unaged, age_key;
    std::string age_recipient;
    std::shared_ptr<tcrypto::default_crypto_pack> provider = std::make_shared<tcrypto::default_crypto_pack>();
    bytes skey, pkey;

    Workspace() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp ? tmp : "/tmp") / ("seal-bench." + std::to_string(::getpid()));
        fs::create_directories(dir);
        plain = dir / "plain.bin";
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

        skey = provider->gen_ecc_private_key();
        pkey = provider->gen_ecc_public_key_from_private_key(skey);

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

Workspace& Ws() {
    static Workspace ws;
    return ws;
}

void BM_Seal(benchmark::State& state) {
    auto& ws = Ws();
    bytes hash;
    for (auto _ : state) {
        if (tcrypto::seal_file(ws.provider.get(), ws.pkey, ws.plain.string(), ws.sealed.string(), hash))
            state.SkipWithError("cancelled");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}

void BM_Unseal(benchmark::State& state) {
    auto& ws = Ws();
    bytes hash;
    if (!fs::exists(ws.sealed)) tcrypto::seal_file(ws.provider.get(), ws.pkey, ws.plain.string(), ws.sealed.string(), hash);
    for (auto _ : state) {
        if (tcrypto::unseal_file(ws.provider.get(), ws.skey, ws.sealed.string(), ws.unsealed.string(), hash) != 0)
            state.SkipWithError("unseal failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}

void RunAge(benchmark::State& state, bool encrypt) {
    auto& ws = Ws();
    if (ws.age_recipient.empty()) {
        state.SkipWithError("age-keygen not available");
        for (auto _ : state) {
        }
        return;
    }
    const std::string enc = "age -r " + ws.age_recipient + " -o '" + ws.aged.string() + "' '" + ws.plain.string() + "'";
    const std::string dec = "age -d -i '" + ws.age_key.string() + "' -o '" + ws.unaged.string() + "' '" +
                            ws.aged.string() + "'";
    if (!encrypt && !fs::exists(ws.aged) && std::system(enc.c_str()) != 0) state.SkipWithError("age failed");
    for (auto _ : state) {
        if (std::system((encrypt ? enc : dec).c_str()) != 0) state.SkipWithError("age failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_AgeEncrypt(benchmark::State& state) { RunAge(state, true); }
void BM_AgeDecrypt(benchmark::State& state) { RunAge(state, false); }

void BM_Aes128Gcm64KiB(benchmark::State& state) {
    std::vector<std::uint8_t> in(kBlock, 0x5a), out(kBlock), key(16, 1), iv(12, 2), aad(64, 3), tag(16);
    for (auto _ : state) {
        tcrypto::openssl::aes128::rijndael128GCM_encrypt(key.data(), in.data(), kBlock, out.data(), iv.data(), 12,
                                                         aad.data(), 64, tag.data());
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_Keccak256_64KiB(benchmark::State& state) {
    std::vector<std::uint8_t> in(kBlock, 0xa5), out(32);
    for (auto _ : state) {
        tcrypto::eth_hash::hash_256(in.data(), kBlock, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// One ECC encryption of a full chunk (ephemeral key, ECDH, derivation, GCM).
void BM_EccEncryptChunk(benchmark::State& state) {
    auto& ws = Ws();
    bytes chunk(kBlock);
    std::fill(chunk.begin(), chunk.end(), 0x33);
    for (auto _ : state) benchmark::DoNotOptimize(ws.provider->ecc_encrypt(chunk, ws.pkey, 2));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Unseal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AgeEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AgeDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Aes128Gcm64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Keccak256_64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EccEncryptChunk)->Unit(benchmark::kMicrosecond)->UseRealTime()->ThreadRange(1, 8);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("file size: %llu MiB, peak RSS of this process: %.1f MiB\n",
                static_cast<unsigned long long>(kFileSize >> 20), static_cast<double>(PeakRssKiB()) / 1024.0);
    return 0;
}
