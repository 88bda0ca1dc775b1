// End-to-end FileTransfer of 256 MiB on loopback (pickup code, signalling,
// ICE, transfer, confirmation), in interleaved rounds against the plain
// webrtcbin pair (PlainWebrtcbinPair.h: 256 KiB binary messages under the
// same send-buffer cap, no file, no protocol, no signalling). Also in the
// rounds: the bare PeerSession pair (our WebRTC adapter without the file
// protocol) and FileTransfer to and from headless Chromium (these include
// the browser's start). After the table: the median time to the first byte
// written by the receiver.
//
//   FileTransferBench [--rounds N] [--only WORD]

#include "PlainWebrtcbinPair.h"
#include "Rounds.h"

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
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cdrc::transfer;
using cdrc::testsupport::FakeSignalingServer;
using Clock = std::chrono::steady_clock;

// A whole number of messages: 268435456 / 262144 = 1024. The loops below step by kMessage and rely
// on this to write or send exactly kTotal bytes.
constexpr std::uint64_t kTotal = 256ull << 20;
constexpr std::size_t kMessage = 262144;
constexpr std::size_t kMaxBuffered = 1 << 20;  // the transfer's default cap

Config LoopbackConfig(const FakeSignalingServer& server) {
    Config config;
    config.serverUrl = server.BaseUrl().toStdString();
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // nothing listens there
    return config;
}

// The 256 MiB source file, written once per process.
const std::string& SourceFile() {
    // Static, so the directory and the file in it last until the process exits and every round
    // reads the same file. It is declared before `path`, whose initialiser needs it.
    static QTemporaryDir dir;
    static const std::string path = [] {
        const std::string file = dir.filePath(QStringLiteral("bench.bin")).toStdString();
        std::ofstream out(file, std::ios::binary);
        // The fixed seed gives the same content in every run. A block is 262144 / 8 = 32768 words
        // of 8 bytes, refilled for each write.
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
    // -1 means that no byte has been seen yet.
    std::atomic<std::int64_t> micros{-1};
    void Progress(std::uint64_t done) {
        std::int64_t unset = -1;
        if (done > 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            // The exchange succeeds only while the value is still -1, so the first report wins and
            // later ones change nothing, even from several threads. A failed exchange overwrites
            // `unset`, which is why it is a fresh local on each call.
            micros.compare_exchange_strong(unset, elapsed);
        }
    }
};

// First-byte times per case, for the lines after the table.
std::map<std::string, std::vector<double>>& FirstBytes() {
    static std::map<std::string, std::vector<double>> all;
    return all;
}

// Adds a sample only for a successful run that saw a byte, converted from microseconds to
// milliseconds (2500 becomes 2.5). Returns `ok` unchanged, so a case can end with this call.
bool Record(const char* name, const FirstByte& first, bool ok) {
    if (ok && first.micros.load() >= 0) FirstBytes()[name].push_back(static_cast<double>(first.micros.load()) / 1000.0);
    return ok;
}

void PrintFailure(const char* name, const std::string& error) { std::printf(" (%s: %s)", name, error.c_str()); }

// SendFile runs on this thread and reports the pickup code through a callback, which starts the
// receiver on a second thread; the two then run side by side. The first-byte clock starts before
// SendFile, so it includes signalling and connection setup.
bool FileTransferEndToEnd() {
    const std::string& source = SourceFile();
    FakeSignalingServer server;
    QTemporaryDir inbox;
    FileTransfer sending(LoopbackConfig(server), PeerReach::kLoopbackOnly);
    FileTransfer receiving(LoopbackConfig(server), PeerReach::kLoopbackOnly);
    FirstByte first;
    std::future<TransferResult> received;
    Callbacks senderHooks;
    senderHooks.onPickupCode = [&](const std::string& code) {
        // The receiver gets its own thread because SendFile is still under way when the code
        // arrives. `code` is captured by value, as the task can outlive the callback's argument.
        received = std::async(std::launch::async, [&, code] {
            Callbacks hooks;
            hooks.onProgress = [&first](std::uint64_t done, std::uint64_t) { first.Progress(done); };
            return receiving.ReceiveFile(code, inbox.path().toStdString(), hooks);
        });
    };
    const TransferResult sent = sending.SendFile(source, senderHooks);
    // Without a pickup code no receiver was started and the future is not valid, so get() must not
    // be called on it. Otherwise get() waits for the receiver to end, while the locals it refers
    // to still exist.
    const TransferResult got = received.valid() ? received.get() : TransferResult{};
    if (!sent.ok || !got.ok) PrintFailure("end to end", sent.error + " / " + got.error);
    return Record("FileTransfer end to end", first, sent.ok && got.ok);
}

// Joins two sessions in this process through a pair of pipes, one per direction, with no
// signalling server. It sends one constant payload again and again and succeeds once all kTotal
// bytes have arrived.
bool PeerSessionPair() {
    Config config;
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};
    const std::vector<std::byte> payload(kMessage, std::byte{0x5a});
    FirstByte first;
    bench::Arrivals arrivals(kTotal);
    cdrc::testsupport::SignalingPipe toReceiver, toSender;
    PeerSession::Handlers receiving;
    receiving.onBinary = [&](const std::byte*, std::size_t size) {
        arrivals.Add(size);
        // Passes the size of this message, not a running total; FirstByte only needs a value above
        // zero.
        first.Progress(size);
    };
    PeerSession sender(config, PeerSession::Role::kSender, &toReceiver, {}, {true, 0});
    PeerSession receiver(config, PeerSession::Role::kReceiver, &toSender, receiving, {true, 0});
    // Each session needs its outgoing pipe at construction, while each pipe needs the opposite
    // session as its target. So the pipes are made first and aimed afterwards, before the offer
    // sets off any signalling.
    toReceiver.SetTarget(&receiver);
    toSender.SetTarget(&sender);
    sender.StartOffer();
    bool ok = sender.WaitOpen(30);
    for (std::uint64_t sent = 0; ok && sent < kTotal; sent += kMessage) {
        // Waits for room in the send buffer before each message, so that the sender does not queue
        // the whole 256 MiB. The first failure ends the loop through `ok`.
        ok = sender.WaitBufferedBelow(config.maxBufferedBytes, 60) && sender.SendBinary(payload.data(), payload.size());
    }
    // Waits for arrivals only when every send succeeded; after a failure the full total could not
    // arrive.
    ok = ok && arrivals.Wait();
    // The pipes stop before the sessions close because they deliver into them. The sessions are
    // also destroyed first, being declared after the pipes.
    toReceiver.Stop();
    toSender.Stop();
    sender.Close();
    receiver.Close();
    return Record("PeerSession pair", first, ok);
}

// The page of the browser-peer tests, served by the fake service.
void ServePage(FakeSignalingServer& server) {
    QFile page(QStringLiteral(CDRC_SOURCE_DIR "/transfer/tests/data/browser-peer.html"));
    page.open(QIODevice::ReadOnly);
    server.ServeFile(QStringLiteral("/peer.html"), page.readAll(), "text/html; charset=utf-8");
}

// The query is fully encoded, so a pickup code with reserved characters still reaches the page as
// one value.
QString PageUrl(const FakeSignalingServer& server, const QUrlQuery& query) {
    return server.BaseUrl() + QStringLiteral("/peer.html?") + query.toString(QUrl::FullyEncoded);
}

bool FileTransferToChromium() {
    const std::string& source = SourceFile();
    FakeSignalingServer server;
    ServePage(server);
    FileTransfer sending(LoopbackConfig(server), PeerReach::kLoopbackOnly);
    // Declared outside the callback so that the browser keeps running until SendFile has returned.
    std::unique_ptr<cdrc::testsupport::HeadlessBrowser> browser;
    FirstByte first;
    Callbacks hooks;
    hooks.onPickupCode = [&](const std::string& code) {
        browser = std::make_unique<cdrc::testsupport::HeadlessBrowser>(
            PageUrl(server, QUrlQuery{{"mode", "receive"}, {"code", QString::fromStdString(code)}}));
        // Restarts the first-byte clock once the browser object exists, so this figure leaves out
        // its construction, although the time of the round includes it.
        first.start = Clock::now();
    };
    // Acknowledged bytes: the browser has the first chunk.
    hooks.onProgress = [&first](std::uint64_t done, std::uint64_t) { first.Progress(done); };
    const TransferResult sent = sending.SendFile(source, hooks);
    if (!sent.ok) PrintFailure("to Chromium", sent.error);
    return Record("FileTransfer to Chromium", first, sent.ok);
}

// Times the receiving side only: the browser starts and makes its room first.
double FileTransferFromChromium() {
    FakeSignalingServer server;
    ServePage(server);
    cdrc::testsupport::HeadlessBrowser browser(
        PageUrl(server, QUrlQuery{{"mode", "send"}, {"size", QString::number(kTotal)}, {"seed", "5"}}));
    std::optional<QString> code;
    // The page reports its pickup code as a query value on /report. The wait ends when the code
    // appears or after two minutes, and an empty `code` then fails the case.
    FakeSignalingServer::WaitFor([&] { return (code = server.QueryValue("/report", "code")).has_value(); },
                                 std::chrono::minutes(2));
    if (!code) {
        PrintFailure("from Chromium", "the page made no room");
        return -1;
    }
    // Timing begins with the code in hand. A failed transfer returns -1 instead of a duration.
    const auto start = Clock::now();
    QTemporaryDir inbox;
    FileTransfer receiving(LoopbackConfig(server), PeerReach::kLoopbackOnly);
    FirstByte first;
    Callbacks hooks;
    hooks.onProgress = [&first](std::uint64_t done, std::uint64_t) { first.Progress(done); };
    const TransferResult got = receiving.ReceiveFile(code->toStdString(), inbox.path().toStdString(), hooks);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!got.ok) PrintFailure("from Chromium", got.error);
    return Record("FileTransfer from Chromium", first, got.ok) ? took.count() : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the room client's nested event loops need one
    gst_init(nullptr, nullptr);
    // Writes the source file now, so that the first timed case does not pay for generating 256
    // MiB.
    SourceFile();
    bench::Rounds rounds("file transfer, " + std::to_string(kTotal >> 20) + " MiB on loopback", kTotal);
    rounds.Reference("plain webrtcbin pair", [] { return bench::SendOverPlainPair(kTotal, kMessage, kMaxBuffered); });
    rounds.Case("PeerSession pair", [] { return PeerSessionPair(); });
    rounds.Case("FileTransfer end to end", [] { return FileTransferEndToEnd(); });
    rounds.Case("FileTransfer to Chromium", [] { return FileTransferToChromium(); });
    rounds.TimedCase("FileTransfer from Chromium", [] { return FileTransferFromChromium(); });
    rounds.Only(bench::OnlyFromArguments(argc, argv));
    rounds.Run(bench::RoundsFromArguments(argc, argv, 3));
    std::printf("median time to the first byte at the receiver:");
    // Cases appear in name order, and only those with at least one recorded sample. The plain pair
    // records none, so it has no entry here.
    for (const auto& [name, values] : FirstBytes()) std::printf(" [%s %.0f ms]", name.c_str(), bench::Median(values));
    std::printf("\n");
    return 0;
}
