// End-to-end FileTransfer of 256 MiB on loopback (pickup code, signalling,
// ICE, transfer, confirmation) beside the bare peer-session rate in the same
// run: two PeerSessions joined by an in-process signalling pipe, 256 KiB
// binary messages under the same send-buffer cap, no file protocol. Also
// FileTransfer to and from headless Chromium. Each case reports MiB/s and
// the time to the first byte written by the receiver.

#include <benchmark/benchmark.h>

#include "PeerSession.h"
#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/HeadlessBrowser.h"
#include "cdrc/testsupport/InProcessSignaling.h"
#include "cdrc/transfer/FileTransfer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <vector>

namespace {

using namespace cdrc::transfer;
using cdrc::testsupport::FakeSignalingServer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTotal = 256ull << 20;
constexpr std::size_t kMessage = 262144;

Config LoopbackConfig(const FakeSignalingServer& server) {
    Config config;
    config.serverUrl = server.BaseUrl().toStdString();
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // nothing listens there
    return config;
}

// The 256 MiB source file, written once per process.
const std::string& SourceFile() {
    static QTemporaryDir dir;
    static const std::string path = [] {
        const std::string file = dir.filePath(QStringLiteral("bench.bin")).toStdString();
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(3);
        std::vector<std::uint64_t> block(kMessage / 8);
        for (std::uint64_t written = 0; written < kTotal; written += kMessage) {
            for (auto& word : block) word = rng();
            out.write(reinterpret_cast<const char*>(block.data()), kMessage);
        }
        return file;
    }();
    return path;
}

// Time from `start` to the first progress with bytes, on any thread.
struct FirstByte {
    Clock::time_point start = Clock::now();
    std::atomic<std::int64_t> micros{-1};
    void Progress(std::uint64_t done) {
        std::int64_t unset = -1;
        if (done > 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            micros.compare_exchange_strong(unset, elapsed);
        }
    }
};

void Finish(benchmark::State& state, double firstByteMsTotal) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    state.counters["first_byte_ms"] = firstByteMsTotal / static_cast<double>(state.iterations());
}

void BM_FileTransferEndToEnd(benchmark::State& state) {
    const std::string& source = SourceFile();
    double firstByteMs = 0;
    for (auto _ : state) {
        FakeSignalingServer server;
        QTemporaryDir inbox;
        FileTransfer sending(LoopbackConfig(server), PeerReach::kLoopbackOnly);
        FileTransfer receiving(LoopbackConfig(server), PeerReach::kLoopbackOnly);
        FirstByte first;
        std::future<TransferResult> received;
        Callbacks senderHooks;
        senderHooks.onPickupCode = [&](const std::string& code) {
            received = std::async(std::launch::async, [&, code] {
                Callbacks hooks;
                hooks.onProgress = [&first](std::uint64_t done, std::uint64_t) { first.Progress(done); };
                return receiving.ReceiveFile(code, inbox.path().toStdString(), hooks);
            });
        };
        const TransferResult sent = sending.SendFile(source, senderHooks);
        const TransferResult got = received.get();
        if (!sent.ok || !got.ok) state.SkipWithError((sent.error + " / " + got.error).c_str());
        firstByteMs += static_cast<double>(first.micros.load()) / 1000.0;
    }
    Finish(state, firstByteMs);
}

// Counts received bytes and wakes the waiter when all have come.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t bytes = 0;
    void Add(std::size_t size) {
        std::lock_guard lock(mutex);
        bytes += size;
        if (bytes >= kTotal) done.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::minutes(5), [&] { return bytes >= kTotal; });
    }
};

void BM_PeerSessionReference(benchmark::State& state) {
    Config config;
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};
    const std::vector<std::byte> payload(kMessage, std::byte{0x5a});
    double firstByteMs = 0;
    for (auto _ : state) {
        FirstByte first;
        Arrivals arrivals;
        cdrc::testsupport::SignalingPipe toReceiver, toSender;
        PeerSession::Handlers receiving;
        receiving.onBinary = [&](const std::byte*, std::size_t size) {
            arrivals.Add(size);
            first.Progress(size);
        };
        PeerSession sender(config, PeerSession::Role::kSender, &toReceiver, {}, {true, 0});
        PeerSession receiver(config, PeerSession::Role::kReceiver, &toSender, receiving, {true, 0});
        toReceiver.SetTarget(&receiver);
        toSender.SetTarget(&sender);
        sender.StartOffer();
        if (!sender.WaitOpen(30)) state.SkipWithError("session did not open");
        for (std::uint64_t sent = 0; sent < kTotal; sent += kMessage) {
            if (!sender.WaitBufferedBelow(config.maxBufferedBytes, 60) ||
                !sender.SendBinary(payload.data(), payload.size())) {
                state.SkipWithError("send failed");
                break;
            }
        }
        if (!arrivals.Wait()) state.SkipWithError("not everything arrived");
        toReceiver.Stop();
        toSender.Stop();
        sender.Close();
        receiver.Close();
        firstByteMs += static_cast<double>(first.micros.load()) / 1000.0;
    }
    Finish(state, firstByteMs);
}

// The page of the browser-peer tests, served by the fake service.
void ServePage(FakeSignalingServer& server) {
    QFile page(QStringLiteral(CDRC_SOURCE_DIR "/transfer/tests/data/browser-peer.html"));
    page.open(QIODevice::ReadOnly);
    server.ServeFile(QStringLiteral("/peer.html"), page.readAll(), "text/html; charset=utf-8");
}

QString PageUrl(const FakeSignalingServer& server, const QUrlQuery& query) {
    return server.BaseUrl() + QStringLiteral("/peer.html?") + query.toString(QUrl::FullyEncoded);
}

void BM_FileTransferToChromium(benchmark::State& state) {
    const std::string& source = SourceFile();
    double firstByteMs = 0;
    for (auto _ : state) {
        FakeSignalingServer server;
        ServePage(server);
        FileTransfer sending(LoopbackConfig(server), PeerReach::kLoopbackOnly);
        std::unique_ptr<cdrc::testsupport::HeadlessBrowser> browser;
        FirstByte first;
        Callbacks hooks;
        hooks.onPickupCode = [&](const std::string& code) {
            browser = std::make_unique<cdrc::testsupport::HeadlessBrowser>(
                PageUrl(server, QUrlQuery{{"mode", "receive"}, {"code", QString::fromStdString(code)}}));
            first.start = Clock::now();
        };
        // Acknowledged bytes: the browser has the first chunk.
        hooks.onProgress = [&first](std::uint64_t done, std::uint64_t) { first.Progress(done); };
        const TransferResult sent = sending.SendFile(source, hooks);
        if (!sent.ok) state.SkipWithError(sent.error.c_str());
        firstByteMs += static_cast<double>(first.micros.load()) / 1000.0;
    }
    Finish(state, firstByteMs);
}

void BM_FileTransferFromChromium(benchmark::State& state) {
    double firstByteMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FakeSignalingServer server;
        ServePage(server);
        cdrc::testsupport::HeadlessBrowser browser(
            PageUrl(server, QUrlQuery{{"mode", "send"}, {"size", QString::number(kTotal)}, {"seed", "5"}}));
        std::optional<QString> code;
        FakeSignalingServer::WaitFor(
            [&] { return (code = server.QueryValue("/report", "code")).has_value(); }, std::chrono::minutes(2));
        if (!code) {
            state.SkipWithError("the page made no room");
            break;
        }
        state.ResumeTiming();
        QTemporaryDir inbox;
        FileTransfer receiving(LoopbackConfig(server), PeerReach::kLoopbackOnly);
        FirstByte first;
        Callbacks hooks;
        hooks.onProgress = [&first](std::uint64_t done, std::uint64_t) { first.Progress(done); };
        const TransferResult got = receiving.ReceiveFile(code->toStdString(), inbox.path().toStdString(), hooks);
        if (!got.ok) state.SkipWithError(got.error.c_str());
        firstByteMs += static_cast<double>(first.micros.load()) / 1000.0;
    }
    Finish(state, firstByteMs);
}

BENCHMARK(BM_PeerSessionReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileTransferEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileTransferToChromium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FileTransferFromChromium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the room client's nested event loops need one
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
