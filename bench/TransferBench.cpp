// File transfer protocol throughput: a 1 GiB file from a FileSender to a
// FileReceiver through the in-memory transport pair (sender reads and
// checksums, receiver checksums and writes into a fresh folder), beside the
// raw speed of zlib's CRC-32 over 256 KiB chunks and a plain read/write copy
// of the same file in the same run.

#include <benchmark/benchmark.h>

#include "ProcessCpu.h"

#include "FileReceiver.h"
#include "FileSender.h"
#include "cdrc/testsupport/InMemoryPeer.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/transfer/WireBasics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace cdrc::transfer;

// Moves one generated file through the protocol and through a bare copy loop, and times the
// checksum alone on a block in memory. The file is made on first use and then shared, so the two
// file cases read identical bytes. Each of their iterations writes into an emptied folder,
// prepared while the clock is stopped. In the protocol case the sender runs on the benchmark's
// thread and the receiver waits on another. CPU time is taken around the whole loop and divided by
// the GiB moved.
constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::size_t kChunk = 262144;

// Reports the process's CPU time per GiB moved.
void ReportCpu(benchmark::State& state, double cpuBefore) {
    // Three iterations of a 2^30 byte file give 3.0 GiB. The CPU time is that of the whole
    // process, so it covers both ends of a transfer and also the spans in which the benchmark
    // clock is paused.
    const double gib = static_cast<double>(state.iterations()) * static_cast<double>(kFileSize) / (1u << 30);
    state.counters["cpu_s_per_GiB"] = (ProcessCpuSeconds() - cpuBefore) / gib;
}

struct Workspace {
    cdrc::testsupport::TempDir scratch;
    // Initialized from scratch, so it has to stay declared after it.
    fs::path dir = scratch.fsPath();
    fs::path source;

    Workspace() {
        source = dir / "source.bin";
        std::ofstream out(source, std::ios::binary);
        // The fixed seed gives the same bytes in each run. A block is 32768 words of 8 bytes, one
        // chunk, and 4096 blocks fill the file.
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(kChunk / 8);
        for (std::uint64_t done = 0; done < kFileSize; done += kChunk) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), kChunk);
        }
    }
    // Returns an empty folder whether or not one was there before. Removing the old one also keeps
    // copies from piling up, at 1 GiB each.
    fs::path FreshFolder(const char* name) {
        const fs::path folder = dir / name;
        fs::remove_all(folder);
        fs::create_directories(folder);
        return folder;
    }
};

Workspace& Ws() {
    static Workspace ws;
    return ws;
}

void BM_TransferInMemory(benchmark::State& state) {
    // Fetched before the CPU reading and the loop, so that generating the file on the first call
    // counts in neither.
    auto& ws = Ws();
    Config config;
    config.maxBufferedBytes = static_cast<std::size_t>(state.range(0));
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path inbox = ws.FreshFolder("inbox");  // removing the last copy is not timed
        state.ResumeTiming();
        cdrc::testsupport::InMemoryPeerPair pair;
        FileSender sender(config, &pair.first(), ws.source.string(), {});
        FileReceiver receiver(config, &pair.second(), inbox.string(), {});
        // Both handlers are set before the file is announced, so no message finds its end without
        // one. The sender's end has no binary handler because file data flows only towards the
        // receiver.
        pair.first().SetHandlers([&](const std::string& text) { sender.HandleMessage(text); }, nullptr);
        pair.second().SetHandlers([&](const std::string& text) { receiver.HandleMessage(text); },
                                  [&](const std::byte* data, std::size_t size) { receiver.HandleBinary(data, size); });
        // Both Await calls block, so the receiver's needs a thread of its own while this one waits
        // for the sender.
        auto received = std::async(std::launch::async, [&] {
            std::string path, error;
            return receiver.Await(60, 60, &path, &error);
        });
        sender.AnnounceFile();
        std::string error;
        const bool sent = sender.Await(60, &error);
        if (!sent || !received.get()) state.SkipWithError(("transfer failed: " + error).c_str());
        // The handlers refer to sender and receiver, which are destroyed before pair because they
        // were declared after it, so delivery has to end here first.
        pair.Shutdown();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    ReportCpu(state, cpuBefore);
    // A process's peak never falls, so this value includes whatever ran earlier in the same
    // process.
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}

void BM_ZlibCrc32Chunk(benchmark::State& state) {
    std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
    for (auto _ : state) benchmark::DoNotOptimize(Crc32(chunk.data(), chunk.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PlainFileCopy(benchmark::State& state) {
    auto& ws = Ws();
    std::vector<char> buffer(kChunk);
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = ws.FreshFolder("copy") / "copy.bin";
        state.ResumeTiming();
        const int in = ::open(ws.source.c_str(), O_RDONLY);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Ends at 0, the end of the file, or at a negative result. A write shorter than the read
        // counts as a failure and is not continued.
        for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
            if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) state.SkipWithError("write failed");
        }
        ::close(in);
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    ReportCpu(state, cpuBefore);
}

// The buffer limits, 1 MiB and 8 MiB, run in ascending order, so the peak memory of the small one
// is read before the large one can raise it.
BENCHMARK(BM_TransferInMemory)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZlibCrc32Chunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
