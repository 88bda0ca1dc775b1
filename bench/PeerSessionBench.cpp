// Peer session throughput on loopback: 256 MiB as 256 KiB binary messages
// from one PeerSession to another, beside a plain pair of webrtcbin elements
// joined directly (same message size, same send-buffer cap, no adapter) in
// the same run. Each case reports MiB/s and the process's CPU time per GiB.

#include <benchmark/benchmark.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "PeerSession.h"
#include "cdrc/testsupport/InProcessSignaling.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cdrc::transfer;

constexpr std::size_t kMessage = 262144;
constexpr std::uint64_t kTotal = 256ull << 20;
constexpr std::size_t kMaxBuffered = 1 << 20;

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Report(benchmark::State& state, double cpuBefore) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    const double gib = static_cast<double>(state.iterations() * kTotal) / (1u << 30);
    state.counters["cpu_s_per_GiB"] = (ProcessCpuSeconds() - cpuBefore) / gib;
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

void BM_PeerSessionPair(benchmark::State& state) {
    Config config;
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // loopback only
    config.maxBufferedBytes = kMaxBuffered;
    const std::vector<std::byte> payload(kMessage, std::byte{0x5a});
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        Arrivals arrivals;
        cdrc::testsupport::SignalingPipe toReceiver, toSender;
        PeerSession::Handlers receiving;
        receiving.onBinary = [&](const std::byte*, std::size_t size) { arrivals.Add(size); };
        PeerSession sender(config, PeerSession::Role::kSender, &toReceiver, {}, {true, 0});
        PeerSession receiver(config, PeerSession::Role::kReceiver, &toSender, receiving, {true, 0});
        toReceiver.SetTarget(&receiver);
        toSender.SetTarget(&sender);
        sender.StartOffer();
        if (!sender.WaitOpen(30)) state.SkipWithError("session did not open");
        for (std::uint64_t sent = 0; sent < kTotal; sent += kMessage) {
            if (!sender.WaitBufferedBelow(kMaxBuffered, 60) || !sender.SendBinary(payload.data(), payload.size())) {
                state.SkipWithError("send failed");
                break;
            }
        }
        if (!arrivals.Wait()) state.SkipWithError("not everything arrived");
        toReceiver.Stop();
        toSender.Stop();
        sender.Close();
        receiver.Close();
    }
    Report(state, cpuBefore);
}

// The same transfer on two webrtcbin elements joined directly.
struct PlainPeer {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    PlainPeer* other = nullptr;
    GstWebRTCDataChannel* channel = nullptr;
    Arrivals* arrivals = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    PlainPeer() {
        gst_bin_add(GST_BIN(pipeline), webrtc);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "stun-server",
                     "stun://127.0.0.1:9", nullptr);
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc, "ice-agent", &ice, nullptr);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        gst_object_unref(ice);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        gst_bus_set_sync_handler(bus, [](GstBus*, GstMessage*, gpointer) { return GST_BUS_DROP; }, nullptr, nullptr);
        gst_object_unref(bus);
        g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, PlainPeer* self) {
                             g_signal_emit_by_name(self->other->webrtc, "add-ice-candidate", mline, c);
                         }), this);
        g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, PlainPeer* self) {
                             g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, PlainPeer* s) {
                                                  s->arrivals->Add(g_bytes_get_size(b));
                                              }), self);
                         }), this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~PlainPeer() {
        if (channel) g_object_unref(channel);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    // Sets `description` locally (announcing 512 KiB messages) and remotely on the other peer.
    static void Exchange(PlainPeer* from, GstWebRTCSessionDescription* description, GstWebRTCSDPType type) {
        gchar* raw = gst_sdp_message_as_text(description->sdp);
        std::string sdp = raw;
        g_free(raw);
        sdp += "a=max-message-size:524288\r\n";  // one application section, the last
        for (PlainPeer* peer : {from, from->other}) {
            GstSDPMessage* message = nullptr;
            gst_sdp_message_new_from_text(sdp.c_str(), &message);
            GstWebRTCSessionDescription* copy = gst_webrtc_session_description_new(type, message);
            g_signal_emit_by_name(peer->webrtc, peer == from ? "set-local-description" : "set-remote-description", copy,
                                  nullptr);
            gst_webrtc_session_description_free(copy);
        }
    }

    static void OnCreated(GstPromise* promise, gpointer data) {
        auto* self = static_cast<PlainPeer*>(data);
        const bool offer = self->channel != nullptr;
        GstWebRTCSessionDescription* description = nullptr;
        gst_structure_get(gst_promise_get_reply(promise), offer ? "offer" : "answer",
                          GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        gst_promise_unref(promise);
        Exchange(self, description, offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER);
        gst_webrtc_session_description_free(description);
        if (offer) {
            g_signal_emit_by_name(self->other->webrtc, "create-answer", nullptr,
                                  gst_promise_new_with_change_func(&PlainPeer::OnCreated, self->other, nullptr));
        }
    }

    void Offer() {
        g_signal_emit_by_name(webrtc, "create-data-channel", "shared-channel", nullptr, &channel);
        g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(kMaxBuffered / 2), nullptr);
        g_signal_connect(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, PlainPeer* self) { self->Wake(true); }), this);
        g_signal_connect(channel, "on-buffered-amount-low",
                         G_CALLBACK(+[](GstWebRTCDataChannel*, PlainPeer* self) { self->Wake(false); }), this);
        g_signal_emit_by_name(webrtc, "create-offer", nullptr,
                              gst_promise_new_with_change_func(&PlainPeer::OnCreated, this, nullptr));
    }
    void Wake(bool opened) {
        {
            std::lock_guard lock(mutex);
            open = open || opened;
        }
        changed.notify_all();
    }
    bool WaitOpen() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    }
    void WaitBuffered() {
        for (;;) {
            guint64 buffered = 0;
            g_object_get(channel, "buffered-amount", &buffered, nullptr);
            if (buffered <= kMaxBuffered) return;
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
};

void BM_PlainWebrtcbinPair(benchmark::State& state) {
    const double cpuBefore = ProcessCpuSeconds();
    GBytes* payload = g_bytes_new(std::vector<std::byte>(kMessage, std::byte{0x5a}).data(), kMessage);
    for (auto _ : state) {
        Arrivals arrivals;
        PlainPeer sender, receiver;
        sender.other = &receiver;
        receiver.other = &sender;
        receiver.arrivals = &arrivals;
        sender.Offer();
        if (!sender.WaitOpen()) state.SkipWithError("plain pair did not open");
        for (std::uint64_t sent = 0; sent < kTotal; sent += kMessage) {
            sender.WaitBuffered();
            GBytes* copy = g_bytes_new(g_bytes_get_data(payload, nullptr), kMessage);  // the session copies too
            gst_webrtc_data_channel_send_data_full(sender.channel, copy, nullptr);
            g_bytes_unref(copy);
        }
        if (!arrivals.Wait()) state.SkipWithError("not everything arrived");
    }
    g_bytes_unref(payload);
    Report(state, cpuBefore);
}

BENCHMARK(BM_PlainWebrtcbinPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PeerSessionPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    gst_init(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
