#pragma once

// The reference of the peer-to-peer benchmarks: two webrtcbin elements joined
// directly in one process (descriptions and candidates handed across, no
// signalling, no adapter), one data channel, binary messages of a given size
// under a cap on the channel's buffered amount. What a transfer over
// GStreamer's WebRTC stack costs with nothing of ours around it.
//
// gst_init must have run.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// Counts received bytes and wakes the waiter when `total` have come.
struct Arrivals {
    explicit Arrivals(std::uint64_t total) : total(total) {}
    const std::uint64_t total;
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t bytes = 0;
    void Add(std::size_t size) {
        std::lock_guard lock(mutex);
        bytes += size;
        if (bytes >= total) done.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::minutes(5), [&] { return bytes >= total; });
    }
};

struct PlainPeer {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    PlainPeer* other = nullptr;
    GstWebRTCDataChannel* channel = nullptr;
    Arrivals* arrivals = nullptr;
    std::size_t maxBuffered = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    PlainPeer() {
        gst_bin_add(GST_BIN(pipeline), webrtc);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "stun-server", "stun://127.0.0.1:9",
                     nullptr);
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc, "ice-agent", &ice, nullptr);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        // As the peer session does: no router discovery by multicast.
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
        gst_object_unref(ice);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        // A handler that drops a message owns it (and the message holds its
        // poster, so a kept message keeps the whole pipeline alive).
        gst_bus_set_sync_handler(
            bus,
            [](GstBus*, GstMessage* message, gpointer) {
                gst_message_unref(message);
                return GST_BUS_DROP;
            },
            nullptr, nullptr);
        gst_object_unref(bus);
        g_signal_connect(webrtc, "on-ice-candidate",
                         G_CALLBACK(+[](GstElement*, guint mline, gchar* c, PlainPeer* self) {
                             g_signal_emit_by_name(self->other->webrtc, "add-ice-candidate", mline, c);
                         }),
                         this);
        g_signal_connect(
            webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, PlainPeer* self) {
                g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, PlainPeer* s) {
                                     s->arrivals->Add(g_bytes_get_size(b));
                                 }),
                                 self);
            }),
            this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~PlainPeer() {
        if (channel) g_object_unref(channel);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;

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
        g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(maxBuffered / 2), nullptr);
        g_signal_connect(channel, "on-open",
                         G_CALLBACK(+[](GstWebRTCDataChannel*, PlainPeer* self) { self->Wake(true); }), this);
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
            if (buffered <= maxBuffered) return;
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
};

// Sends `total` bytes as `message`-byte messages from one plain peer to the
// other and waits until all have arrived; false when the channel did not open
// or not everything came.
inline bool SendOverPlainPair(std::uint64_t total, std::size_t message, std::size_t maxBuffered) {
    const std::vector<std::byte> bytes(message, std::byte{0x5a});
    Arrivals arrivals(total);
    PlainPeer sender, receiver;
    sender.other = &receiver;
    receiver.other = &sender;
    sender.maxBuffered = maxBuffered;
    receiver.arrivals = &arrivals;
    sender.Offer();
    if (!sender.WaitOpen()) return false;
    for (std::uint64_t sent = 0; sent < total; sent += message) {
        sender.WaitBuffered();
        GBytes* copy = g_bytes_new(bytes.data(), message);  // the session copies too
        gst_webrtc_data_channel_send_data_full(sender.channel, copy, nullptr);
        g_bytes_unref(copy);
    }
    return arrivals.Wait();
}

}  // namespace bench
