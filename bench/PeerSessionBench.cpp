// Peer session throughput on loopback: 256 MiB as 256 KiB binary messages
// from one PeerSession to another, in interleaved rounds against the plain
// webrtcbin pair (PlainWebrtcbinPair.h: the same message size and send-buffer
// cap, no adapter). The CPU column is the process's CPU time per run.
//
//   PeerSessionBench [--rounds N]

#include "PlainWebrtcbinPair.h"
#include "Rounds.h"

#include "PeerSession.h"
#include "cdrc/testsupport/InProcessSignaling.h"

#include <string>
#include <vector>

namespace {

using namespace cdrc::transfer;

constexpr std::size_t kMessage = 262144;
constexpr std::uint64_t kTotal = 256ull << 20;
constexpr std::size_t kMaxBuffered = 1 << 20;

bool SendOverPeerSessions() {
    Config config;
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // loopback only
    config.maxBufferedBytes = kMaxBuffered;
    const std::vector<std::byte> payload(kMessage, std::byte{0x5a});
    bench::Arrivals arrivals(kTotal);
    cdrc::testsupport::SignalingPipe toReceiver, toSender;
    PeerSession::Handlers receiving;
    receiving.onBinary = [&](const std::byte*, std::size_t size) { arrivals.Add(size); };
    PeerSession sender(config, PeerSession::Role::kSender, &toReceiver, {}, {true, 0});
    PeerSession receiver(config, PeerSession::Role::kReceiver, &toSender, receiving, {true, 0});
    toReceiver.SetTarget(&receiver);
    toSender.SetTarget(&sender);
    sender.StartOffer();
    bool ok = sender.WaitOpen(30);
    for (std::uint64_t sent = 0; ok && sent < kTotal; sent += kMessage) {
        ok = sender.WaitBufferedBelow(kMaxBuffered, 60) && sender.SendBinary(payload.data(), payload.size());
    }
    ok = ok && arrivals.Wait();
    toReceiver.Stop();
    toSender.Stop();
    sender.Close();
    receiver.Close();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(nullptr, nullptr);
    bench::Rounds rounds("peer session, " + std::to_string(kTotal >> 20) + " MiB on loopback", kTotal);
    rounds.Reference("plain webrtcbin pair", [] { return bench::SendOverPlainPair(kTotal, kMessage, kMaxBuffered); });
    rounds.Case("PeerSession pair", [] { return SendOverPeerSessions(); });
    rounds.Run(bench::RoundsFromArguments(argc, argv, 5));
    return 0;
}
