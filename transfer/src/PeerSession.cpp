/*
 * Carries a transfer's data channel over a GStreamer pipeline that holds one webrtcbin element.
 * The sender's StartOffer creates the channel and the offer, while a receiver answers in
 * ApplyRemoteDescription; both descriptions pass through OnDescriptionCreated to the signalling
 * sink. GStreamer's threads enter through Native::Guarded, which counts running callbacks so that
 * Close can wait for them before it takes the native pointers. State is guarded by mutex_, and
 * changed_ wakes the blocking waits when the channel opens, the session fails or a callback
 * leaves. Handlers and the sink are called with mutex_ released, because they may call back into
 * the session.
 */
#include "PeerSession.h"

#include "ThreadsToJoin.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <thread>

namespace cdrc::transfer {
namespace {

using Clock = std::chrono::steady_clock;

// Reasons handed to onClosed, except kLogBadCandidate, which goes to the log. Texts ending in a
// colon are prefixes that get the detail appended.
const char kTextDisconnected[] = "P2P 连接已断开";
const char kTextIceFailed[] = "P2P 连接建立失败（可能需要 TURN 中继）";
const char kTextChannelClosed[] = "数据通道已被对方关闭";
const char kTextChannelError[] = "数据通道错误";
const char kTextBadDescription[] = "处理对方的连接描述失败: ";
const char kTextSendFailed[] = "发送失败: ";
const char kLogBadCandidate[] = "忽略无效 ICE 候选: ";
const char kTextNoWebrtc[] = "无法创建 P2P 连接";

// 512 KiB, the figure WithMaxMessageSize announces in the local description.
constexpr std::uint64_t kMaxMessageBytes = 524288;
// Longest nap of WaitBufferedBelow between two readings. It cannot rely on the low-buffer signal
// alone: that fires at a fixed threshold, not at the level a caller asks for, and stays silent
// when the peer has vanished.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Sessions whose callback runs on this thread, innermost last: a Close from
// inside a callback must neither wait for itself nor stop the pipeline from
// one of its own threads.
thread_local std::vector<const PeerSession*> tCallbacksOnThisThread;

// Shared by the sessions of the process. Close raises it before a stop begins and StopPipeline
// lowers it at its end, possibly on another thread, hence the atomic.
std::atomic<int> gPipelineStopsUnderWay{0};

// Sessions may be constructed on several threads at once; call_once makes the later ones wait
// until GStreamer is initialised.
void InitGstreamerOnce() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// webrtcbin writes no maximum message size and then refuses sends above
// 64 KiB; announcing one lets whole chunks go out.
std::string WithMaxMessageSize(std::string sdp) {
    // A description that already announces a size keeps it, so the attribute never appears twice.
    if (sdp.find("a=max-message-size:") != std::string::npos) return sdp;
    const std::size_t section = sdp.find("m=application");
    if (section == std::string::npos) return sdp;
    // The attribute must lie inside the application section, so it goes before the next m-line or
    // at the end of the text. The +2 steps over the line break: a match at 200 inserts at 202,
    // where the next "m=" line starts.
    std::size_t end = sdp.find("\r\nm=", section);
    end = end == std::string::npos ? sdp.size() : end + 2;
    sdp.insert(end, "a=max-message-size:" + std::to_string(kMaxMessageBytes) + "\r\n");
    return sdp;
}

// Takes the first mid in the text, or "0" when there is none. For "a=mid:data0" followed by a line
// break, the 6 characters of the prefix are skipped and "data0" is returned.
std::string MidOf(const std::string& sdp) {
    const std::size_t at = sdp.find("a=mid:");
    if (at == std::string::npos) return "0";
    const std::size_t end = sdp.find_first_of("\r\n", at);
    return sdp.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// User names and credentials go into a TURN URL, where a raw ':' or '@' would be read as a
// delimiter: "p@ss" becomes "p%40ss".
std::string PercentEncoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// The candidate's connection address, or nothing when the text is not a
// candidate line ("candidate:<foundation> <component> <transport> <priority>
// <address> <port> typ <type> ...").
std::optional<std::string> CandidateAddress(const std::string& candidate, std::string* why) {
    // The line is accepted with or without its SDP prefix "a=".
    std::string text = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
    if (text.rfind("candidate:", 0) != 0) {
        *why = "不是候选行";
        return std::nullopt;
    }
    std::vector<std::string> fields;
    // Splits on spaces and skips empty pieces, so a doubled space does not shift the later fields.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t next = text.find(' ', at);
        const std::size_t end = next == std::string::npos ? text.size() : next;
        if (end > at) fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 8 || fields[6] != "typ") {
        *why = "字段不完整";
        return std::nullopt;
    }
    return fields[4];
}

// Compares text and resolves nothing, so a host name such as "localhost" does not count as
// loopback.
bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

}  // namespace

// The GStreamer side of the session. Its static functions are the signal handlers; they get the
// session as user data and, being members of a nested type, can reach its private state.
struct PeerSession::Native {
    // The session owns the pipeline reference. webrtc is borrowed once it has been added to the
    // pipeline and is valid only as long as that lives; Close takes both pointers together.
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstWebRTCDataChannel* channel = nullptr;  // own reference; guarded by the session's mutex
    // The last reading of the buffered amount, and when it was last seen to fall or to be zero.
    // They persist between calls of WaitBufferedBelow, so a stall is measured across several
    // waits.
    std::uint64_t lastBuffered = 0;
    Clock::time_point lastDrain = Clock::now();

    // Runs `body` as a session callback unless the session is closing.
    template <typename Body>
    static void Guarded(gpointer data, Body body) {
        // LeaveCallback runs only after a normal return, so a body must not throw: the count would
        // stay raised and Close would wait for it.
        auto* session = static_cast<PeerSession*>(data);
        if (!session->EnterCallback()) return;
        body(*session);
        session->LeaveCallback();
    }

    // A reference to webrtcbin while the session is not closed, else null.
    static GstElement* WebrtcRef(PeerSession& s) {
        // Check and reference happen under one lock, so Close cannot release the element in
        // between. The caller must unref the result.
        std::lock_guard lock(s.mutex_);
        return s.native_->webrtc && !s.callbacksClosed_ ? GST_ELEMENT(gst_object_ref(s.native_->webrtc)) : nullptr;
    }

    // A handler that drops a message owns it: each message holds a
    // reference to the element that posted it, so a message kept alive
    // keeps the pipeline, webrtcbin and its ICE agent (with its sockets and
    // thread) alive after the session has stopped.
    static GstBusSyncReply DropMessage(GstBus*, GstMessage* message, gpointer) {
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    // Completes both create-offer and create-answer; the role tells which one, since only the
    // sender offers. The description is extended, applied locally and then sent to the peer.
    static void OnDescriptionCreated(GstPromise* promise, gpointer data) {
        Guarded(data, [promise](PeerSession& s) {
            const bool offer = s.role_ == Role::kSender;
            GstWebRTCSessionDescription* description = nullptr;
            // There is no reply when the promise was interrupted or expired; description then
            // stays null and the session fails below.
            const GstStructure* reply = gst_promise_get_reply(promise);
            if (reply) {
                gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                                  nullptr);
            }
            if (!description) {
                s.Fail(std::string(kTextBadDescription) + "无法生成本地连接描述");
                return;
            }
            gchar* raw = gst_sdp_message_as_text(description->sdp);
            const std::string sdp = WithMaxMessageSize(raw);
            g_free(raw);
            gst_webrtc_session_description_free(description);
            // The edited text is parsed again so that webrtcbin applies the same description the
            // peer receives. The new session description takes ownership of the message.
            GstSDPMessage* message = nullptr;
            gst_sdp_message_new_from_text(sdp.c_str(), &message);
            GstWebRTCSessionDescription* local = gst_webrtc_session_description_new(
                offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
            // native_->webrtc is read without the lock: Close clears it only after callbacks on
            // other threads have finished. No promise is passed, so the result is not awaited.
            g_signal_emit_by_name(s.native_->webrtc, "set-local-description", local, nullptr);
            gst_webrtc_session_description_free(local);
            s.SendLocalDescription(offer ? "offer" : "answer", sdp);
        });
        // Outside Guarded, so the promise is also released when the session is closing and the
        // body is skipped.
        gst_promise_unref(promise);
    }

    static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
        Guarded(data, [&](PeerSession& s) { s.SendLocalCandidate(mline, candidate ? candidate : ""); });
    }

    // The notification carries no value, so the current state is read from the element. It is
    // passed on as an int, which keeps the GStreamer enum out of the method's signature.
    static void OnConnectionStateNotify(GstElement* webrtc, GParamSpec*, gpointer data) {
        Guarded(data, [webrtc](PeerSession& s) {
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &state, nullptr);
            s.OnConnectionState(static_cast<int>(state));
        });
    }

    // The signal only lends the channel; the added reference is the one AttachChannel takes over.
    static void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        Guarded(data, [channel](PeerSession& s) {
            if (s.role_ == Role::kReceiver) s.AttachChannel(g_object_ref(channel));
        });
    }

    static void OnChannelOpen(GstWebRTCDataChannel*, gpointer data) {
        Guarded(data, [](PeerSession& s) { s.OnOpened(); });
    }

    // Reports a closure the session did not start: Close disconnects this handler before it closes
    // the channel itself.
    static void OnChannelClose(GstWebRTCDataChannel*, gpointer data) {
        Guarded(data, [](PeerSession& s) { s.Fail(kTextChannelClosed); });
    }

    static void OnChannelError(GstWebRTCDataChannel*, GError* error, gpointer data) {
        Guarded(data, [error](PeerSession& s) {
            s.Fail(error && error->message && *error->message ? error->message : kTextChannelError);
        });
    }

    // Only shortens the nap in WaitBufferedBelow, which reads the amount again, so an extra
    // wake-up does no harm.
    static void OnBufferedAmountLow(GstWebRTCDataChannel*, gpointer data) {
        Guarded(data, [](PeerSession& s) { s.changed_.notify_all(); });
    }

    // onText runs on the thread that emits the signal, and a Close on another thread waits until
    // it returns.
    static void OnMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
        Guarded(data, [text](PeerSession& s) {
            if (s.handlers_.onText) s.handlers_.onText(text ? text : "");
        });
    }

    // raw points into bytes that are only lent for the signal, so onBinary must copy whatever it
    // wants to keep.
    static void OnMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        Guarded(data, [bytes](PeerSession& s) {
            if (!s.handlers_.onBinary || !bytes) return;
            gsize size = 0;
            const auto* raw = static_cast<const std::byte*>(g_bytes_get_data(bytes, &size));
            s.handlers_.onBinary(raw, size);
        });
    }

    // The SCTP encoder inside webrtcbin: flushing it lets a pipeline stop
    // even when a vanished peer left its send buffer full.
    static void FlushSctpEncoder(GstElement* webrtc) {
        // The walk is recursive because the encoder may sit in a bin nested inside webrtcbin.
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            // Elements are recognised by the name of their factory, as instance names are
            // generated.
            if (factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0) {
                if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
                    gst_pad_send_event(pad, gst_event_new_flush_start());
                    gst_object_unref(pad);
                }
            }
            // Drops the reference the iterator put into the value, so the value can take the next
            // element.
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }

    // Counted as under way by the caller, before the stop may move to a
    // thread of its own.
    static void StopPipeline(GstElement* pipeline, GstElement* webrtc) {
        // The flush comes first, because setting the state to NULL waits for streaming threads
        // that may be blocked in the encoder. webrtc is borrowed from the pipeline and must not be
        // used after the unref. The count falls last, so zero means the references were released
        // as well.
        FlushSctpEncoder(webrtc);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        --gPipelineStopsUnderWay;
    }
};

// Only the pointer to the sink is stored, so the sink must outlive its use by the session. If the
// elements cannot be created, onClosed already runs inside this constructor.
PeerSession::PeerSession(const Config& config, Role role, SignalingSink* sink, Handlers handlers, Options options)
    : config_(config),
      role_(role),
      sink_(sink),
      handlers_(std::move(handlers)),
      options_(options),
      native_(std::make_unique<Native>()) {
    InitGstreamerOnce();
    Native& n = *native_;
    n.pipeline = gst_pipeline_new(nullptr);
    n.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!n.pipeline || !n.webrtc) {
        // The element never joined a bin, so its reference is dropped here. With webrtc null,
        // WebrtcRef returns null and Close merely releases the pipeline.
        if (n.webrtc) gst_object_unref(n.webrtc);
        n.webrtc = nullptr;
        Fail(kTextNoWebrtc);
        return;
    }
    // The bin takes over the element's floating reference.
    gst_bin_add(GST_BIN(n.pipeline), n.webrtc);
    g_object_set(n.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    // webrtcbin takes one STUN server and any number of TURN servers.
    const std::vector<IceServerEntry> servers = config_.iceServers.empty() ? DefaultIceServers() : config_.iceServers;
    // The first STUN entry wins and later ones are skipped; TURN entries are all added.
    bool stunSet = false;
    for (const IceServerEntry& entry : servers) {
        const std::size_t colon = entry.url.find(':');
        if (colon == std::string::npos) continue;
        const std::string scheme = entry.url.substr(0, colon);
        std::string rest = entry.url.substr(colon + 1);
        if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
        if (scheme == "stun" || scheme == "stuns") {
            if (stunSet) continue;
            stunSet = true;
            g_object_set(n.webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
        } else if (scheme == "turn" || scheme == "turns") {
            std::string credentials;
            if (!entry.username.empty())
                credentials = PercentEncoded(entry.username) + ":" + PercentEncoded(entry.credential) + "@";
            gboolean added = FALSE;
            g_signal_emit_by_name(n.webrtc, "add-turn-server", (scheme + "://" + credentials + rest).c_str(), &added);
        }
    }
    GstWebRTCICE* ice = nullptr;
    g_object_get(n.webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        // The session gathers host, STUN and TURN candidates only: it never
        // asks a router on the network to open a port for it (the ICE agent
        // would otherwise search for one by multicast on every interface).
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                // The property is looked up first, since setting one the object lacks makes GLib
                // log a warning.
                if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                    g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
        }
        // Limits the local side to loopback; AddCandidate applies the same limit to the peer's
        // candidates.
        if (options_.loopbackOnly) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        }
        gst_object_unref(ice);
    }

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(n.pipeline));
    // Installed before the pipeline starts, so no message is queued on a bus that nobody reads.
    gst_bus_set_sync_handler(bus, &Native::DropMessage, nullptr, nullptr);
    gst_object_unref(bus);

    // Connected before PLAYING so that no early signal is missed. The user data is `this`, by
    // which Close later finds and disconnects the handlers.
    g_signal_connect(n.webrtc, "on-ice-candidate", G_CALLBACK(&Native::OnIceCandidate), this);
    g_signal_connect(n.webrtc, "notify::connection-state", G_CALLBACK(&Native::OnConnectionStateNotify), this);
    if (role_ == Role::kReceiver)
        g_signal_connect(n.webrtc, "on-data-channel", G_CALLBACK(&Native::OnDataChannel), this);
    gst_element_set_state(n.pipeline, GST_STATE_PLAYING);
}

int PeerSession::PipelineStopsUnderWay() { return gPipelineStopsUnderWay.load(); }

PeerSession::~PeerSession() {
    Close();
    {
        // A callback that closed the session may still be on its way out.
        const auto ownFrames = std::count(tCallbacksOnThisThread.begin(), tCallbacksOnThisThread.end(), this);
        std::unique_lock lock(mutex_);
        // Frames of this session on the current thread cannot end while the destructor runs above
        // them, so the wait is for the count to fall to their number, not to zero.
        changed_.wait(lock, [&] { return callbacksRunning_ == ownFrames; });
    }
    if (!pipelineStopper_.joinable()) return;
    // The list covers callbacks of any session, not just this one. When it is empty, this thread
    // is not serving a pipeline through a session callback and may block in join.
    if (tCallbacksOnThisThread.empty()) {
        pipelineStopper_.join();
    } else {
        // Inside a callback this thread may be one the stop waits for.
        ThreadsToJoin::Keep(std::move(pipelineStopper_));
    }
}

// Close sets the flag under the same lock, so either the callback sees it and stays out, or Close
// sees the raised count and waits. After false, LeaveCallback must not be called.
bool PeerSession::EnterCallback() {
    std::lock_guard lock(mutex_);
    if (callbacksClosed_) return false;
    ++callbacksRunning_;
    tCallbacksOnThisThread.push_back(this);
    return true;
}

void PeerSession::LeaveCallback() {
    // Notified under the lock: the destructor may go ahead as soon as it
    // sees the count fall, and the condition variable goes with it.
    std::lock_guard lock(mutex_);
    --callbacksRunning_;
    // Callbacks on one thread nest, so the innermost entry belongs to the one that is leaving.
    tCallbacksOnThisThread.pop_back();
    changed_.notify_all();
}

void PeerSession::Log(const std::string& line) {
    if (handlers_.onLog) handlers_.onLog(line);
}

// The first reason wins, and onClosed runs at most once. The lock is released before the handler
// runs, since that may call Close, which takes it again.
void PeerSession::Fail(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (failed_) return;
        failed_ = true;
    }
    changed_.notify_all();
    if (handlers_.onClosed) handlers_.onClosed(reason);
}

// Ends the waits and reports the reason, but leaves the pipeline running; Close is still needed to
// stop it.
void PeerSession::Abort(const std::string& reason) { Fail(reason); }

// A disconnection counts as final; the session does not wait for the connection to recover. States
// other than these three are only logged.
void PeerSession::OnConnectionState(int state) {
    Log("peer state -> " + std::to_string(state));
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        Fail(kTextDisconnected);
    } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
        Fail(kTextIceFailed);
    }
}

void PeerSession::SendLocalDescription(const std::string& type, const std::string& sdp) {
    {
        std::lock_guard lock(mutex_);
        // Kept for SendLocalCandidate, which labels candidates with this mid.
        localMid_ = MidOf(sdp);
    }
    sink_->SendDescription(type, sdp);
}

void PeerSession::SendLocalCandidate(unsigned, const std::string& candidate) {
    // One m-line: its mid is the one of the local description.
    std::string mid;
    {
        std::lock_guard lock(mutex_);
        mid = localMid_;
    }
    sink_->SendCandidate(candidate, mid);
}

// Works once, for the sender, and not after a failure. Setting offerStarted_ under the lock keeps
// two callers from both making an offer, and OnDescriptionCreated continues from there.
void PeerSession::StartOffer() {
    {
        std::lock_guard lock(mutex_);
        if (offerStarted_ || failed_ || role_ != Role::kSender) return;
        offerStarted_ = true;
    }
    GstElement* webrtc = Native::WebrtcRef(*this);
    if (!webrtc) return;
    GstWebRTCDataChannel* channel = nullptr;
    // No options are passed, so the channel gets the defaults: ordered and reliable. The returned
    // reference goes to AttachChannel.
    g_signal_emit_by_name(webrtc, "create-data-channel", "shared-channel", nullptr, &channel);
    if (channel) AttachChannel(channel);
    // The offer is made here, once the channel exists: webrtcbin also asks
    // for negotiation on start, before there is anything to offer.
    GstPromise* promise = gst_promise_new_with_change_func(&Native::OnDescriptionCreated, this, nullptr);
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    gst_object_unref(webrtc);
}

// Takes over the caller's reference. A channel attached earlier is disconnected and released, and
// stall detection starts afresh for the new one.
void PeerSession::AttachChannel(void* opaque) {
    auto* channel = static_cast<GstWebRTCDataChannel*>(opaque);
    if (!channel) return;
    GstWebRTCDataChannel* previous = nullptr;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(native_->channel, channel);
        native_->lastBuffered = 0;
        native_->lastDrain = Clock::now();
    }
    if (previous) {
        g_signal_handlers_disconnect_by_data(previous, this);
        g_object_unref(previous);
    }
    // With maxBufferedBytes at 1000000, the signal comes once the amount has fallen to 500000,
    // before the buffer runs dry.
    g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(config_.maxBufferedBytes / 2), nullptr);
    g_signal_connect(channel, "on-open", G_CALLBACK(&Native::OnChannelOpen), this);
    g_signal_connect(channel, "on-close", G_CALLBACK(&Native::OnChannelClose), this);
    g_signal_connect(channel, "on-error", G_CALLBACK(&Native::OnChannelError), this);
    g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(&Native::OnBufferedAmountLow), this);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(&Native::OnMessageString), this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(&Native::OnMessageData), this);
    // On the answering side the channel may be open already; "on-open"
    // may still follow, so opening is idempotent.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // Read after "on-open" is connected: a channel that opens in between is then noticed by the
    // handler or by this reading.
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) OnOpened();
}

// May be reached from both AttachChannel and "on-open"; the flag makes sure that onOpen runs once.
void PeerSession::OnOpened() {
    {
        std::lock_guard lock(mutex_);
        if (channelOpen_) return;
        channelOpen_ = true;
    }
    changed_.notify_all();
    if (handlers_.onOpen) handlers_.onOpen();
}

void PeerSession::OnRemoteDescription(const std::string& type, const std::string& sdp) {
    GstElement* webrtc = Native::WebrtcRef(*this);
    if (!webrtc) return;
    ApplyRemoteDescription(webrtc, type, sdp);
    gst_object_unref(webrtc);
}

// Blocks the calling thread until webrtcbin has replied, so it must not run on webrtcbin's own
// thread, which supplies that reply. A failure at any step ends the session.
void PeerSession::ApplyRemoteDescription(void* element, const std::string& type, const std::string& sdp) {
    auto* webrtc = static_cast<GstElement*>(element);
    GstWebRTCSDPType sdpType;
    if (type == "offer") {
        sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (type == "answer") {
        sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else {
        Fail(kTextBadDescription + ("未知的描述类型 " + type));
        return;
    }
    GstSDPMessage* message = nullptr;
    // The parser also accepts text without any media section, which would leave nothing to
    // connect, so the sections are counted too.
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message ||
        gst_sdp_message_medias_len(message) == 0) {
        if (message) gst_sdp_message_free(message);
        Fail(std::string(kTextBadDescription) + "SDP 无法解析");
        return;
    }
    // Takes ownership of message, which is therefore not freed separately after this point.
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(sdpType, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
    const GstPromiseResult result = gst_promise_wait(promise);
    std::string error;
    // Without a reply the promise was interrupted or expired. A reply counts as an error only when
    // it has an "error" field.
    if (result != GST_PROMISE_RESULT_REPLIED) {
        error = "连接已关闭";
    } else if (const GstStructure* reply = gst_promise_get_reply(promise);
               reply && gst_structure_has_field(reply, "error")) {
        GError* gerror = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &gerror, nullptr);
        error = gerror && gerror->message ? gerror->message : "未知错误";
        if (gerror) g_error_free(gerror);
    }
    gst_promise_unref(promise);
    if (!error.empty()) {
        Fail(kTextBadDescription + error);
        return;
    }
    // An answer can only be made once the offer is in place, so it is requested after the wait.
    if (sdpType == GST_WEBRTC_SDP_TYPE_OFFER) {
        GstPromise* answer = gst_promise_new_with_change_func(&Native::OnDescriptionCreated, this, nullptr);
        g_signal_emit_by_name(webrtc, "create-answer", nullptr, answer);
    }
    {
        std::lock_guard lock(mutex_);
        // Set before the flush and under the lock that guards the queue: a candidate is either
        // queued already and flushed below, or sees the flag and is added directly. None is left
        // behind.
        remoteDescriptionSet_ = true;
    }
    FlushPendingCandidates();
}

// Candidates can overtake the description they belong to and are held until it has been applied.
// The mid is not needed, as there is a single m-line.
void PeerSession::OnRemoteCandidate(const std::string& candidate, const std::string&) {
    {
        std::lock_guard lock(mutex_);
        if (!remoteDescriptionSet_) {
            pendingCandidates_.push_back(candidate);
            return;
        }
    }
    AddCandidate(candidate);
}

void PeerSession::FlushPendingCandidates() {
    std::vector<std::string> pending;
    {
        std::lock_guard lock(mutex_);
        // The list is taken out under the lock but added without it, because AddCandidate locks
        // mutex_ again through WebrtcRef.
        pending.swap(pendingCandidates_);
    }
    for (const std::string& candidate : pending) AddCandidate(candidate);
}

void PeerSession::AddCandidate(const std::string& candidate) {
    std::string why;
    const auto address = CandidateAddress(candidate, &why);
    // A candidate that cannot be used is logged and skipped; others may still connect, so the
    // session goes on.
    if (!address) {
        Log(kLogBadCandidate + why);
        return;
    }
    if (options_.loopbackOnly && !IsLoopback(*address)) {
        Log(kLogBadCandidate + ("非回环地址 " + *address));
        return;
    }
    GstElement* webrtc = Native::WebrtcRef(*this);
    if (!webrtc) return;
    // One m-line (bundled): index 0.
    g_signal_emit_by_name(webrtc, "add-ice-candidate", 0u, candidate.c_str());
    gst_object_unref(webrtc);
}

// False after a timeout, and also when the session failed or was closed, even if the channel had
// opened before.
bool PeerSession::WaitOpen(int timeoutSec) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, Clock::now() + std::chrono::seconds(timeoutSec), [&] { return channelOpen_ || failed_; });
    return channelOpen_ && !failed_;
}

// True once Fail, Abort or Close has ended the session, false when the time runs out first.
bool PeerSession::WaitEnded(int timeoutSec) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + std::chrono::seconds(timeoutSec), [&] { return failed_; });
}

bool PeerSession::IsOpen() {
    std::lock_guard lock(mutex_);
    // channelOpen_ stays set after the channel has opened, so failed_ is what marks the end.
    return channelOpen_ && !failed_;
}

namespace {

// A reference to the session's channel while it is open, else null.
GstWebRTCDataChannel* OpenChannel(GstWebRTCDataChannel* channel) {
    // Consumes the caller's reference: it is handed back when the channel is open and released
    // otherwise.
    if (!channel) return nullptr;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        g_object_unref(channel);
        return nullptr;
    }
    return channel;
}

}  // namespace

// Sends on a reference of its own and without the lock, so a Close on another thread cannot free
// the channel meanwhile. A channel that is not open just gives false, whereas a failed send ends
// the session.
bool PeerSession::Send(const std::function<bool(void* channel, void* error)>& send) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (native_->channel) channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(native_->channel));
    }
    channel = OpenChannel(channel);
    if (!channel) return false;
    GError* error = nullptr;
    const bool sent = send(channel, &error);
    g_object_unref(channel);
    if (!sent) {
        Fail(kTextSendFailed + std::string(error && error->message ? error->message : "未知错误"));
        if (error) g_error_free(error);
    }
    return sent;
}

bool PeerSession::SendText(const std::string& text) {
    return Send([&](void* channel, void* error) {
        return gst_webrtc_data_channel_send_string_full(static_cast<GstWebRTCDataChannel*>(channel), text.c_str(),
                                                        static_cast<GError**>(error)) != FALSE;
    });
}

bool PeerSession::SendBinary(const std::byte* data, std::size_t size) {
    return Send([&](void* channel, void* error) {
        // g_bytes_new copies the data, so the caller may reuse its buffer as soon as the call
        // returns.
        GBytes* bytes = g_bytes_new(data, size);
        const bool sent = gst_webrtc_data_channel_send_data_full(static_cast<GstWebRTCDataChannel*>(channel), bytes,
                                                                 static_cast<GError**>(error)) != FALSE;
        g_bytes_unref(bytes);
        return sent;
    });
}

// True once the amount is at or below `bytes`. False when the session ended, when the buffer
// stalled, which also fails the session, or when timeoutSec ran out, which does not.
bool PeerSession::WaitBufferedBelow(std::size_t bytes, int timeoutSec) {
    const auto start = Clock::now();
    const auto noProgress = std::chrono::seconds(options_.noProgressTimeoutSec > 0 ? options_.noProgressTimeoutSec
                                                                                   : config_.stallTimeoutSec);
    for (;;) {
        GstWebRTCDataChannel* channel = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (failed_ || !channelOpen_ || !native_->channel) return false;
            channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(native_->channel));
        }
        // Read outside the session's lock: webrtcbin may hold its own lock
        // while it calls into the session.
        guint64 buffered = 0;
        g_object_get(channel, "buffered-amount", &buffered, nullptr);
        g_object_unref(channel);
        const auto now = Clock::now();
        std::unique_lock lock(mutex_);
        // Only a fall or an empty buffer counts as progress. Readings of 900, 700 and 700 move
        // lastDrain at the second one only; if the amount then stays at 700 for noProgress, the
        // peer is taken as gone.
        if (buffered < native_->lastBuffered || buffered == 0) native_->lastDrain = now;
        native_->lastBuffered = buffered;
        if (buffered <= bytes) return true;
        if (now - native_->lastDrain >= noProgress) {
            // A vanished peer is never reported by the connection itself.
            lock.unlock();
            Log("send buffer has not drained; the peer is gone");
            Fail(kTextDisconnected);
            return false;
        }
        changed_.wait_for(lock, kPollInterval);
        // Checked after the nap, so even a timeout of 0 gets one reading of the buffer.
        if (Clock::now() - start >= std::chrono::seconds(timeoutSec)) return false;
    }
}

void PeerSession::Close() {
    // Only the first call does the work; a later one returns at once, even while the first is
    // still running.
    if (closed_.exchange(true)) return;
    const auto ownFrames = std::count(tCallbacksOnThisThread.begin(), tCallbacksOnThisThread.end(), this);
    GstWebRTCDataChannel* channel = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    {
        std::unique_lock lock(mutex_);
        // Set directly and not through Fail: the waits end, but onClosed is not called for a close
        // the owner asked for.
        failed_ = true;
        callbacksClosed_ = true;
        changed_.notify_all();
        // Callbacks running on other threads finish first; after this no
        // handler of the session runs again.
        changed_.wait(lock, [&] { return callbacksRunning_ == ownFrames; });
        // Taken only after the wait, because running callbacks read native_->webrtc without the
        // lock.
        channel = std::exchange(native_->channel, nullptr);
        pipeline = std::exchange(native_->pipeline, nullptr);
        webrtc = std::exchange(native_->webrtc, nullptr);
    }
    if (channel) {
        // Disconnected before the channel is closed, so the session's own close does not come back
        // as "on-close".
        g_signal_handlers_disconnect_by_data(channel, this);
        guint64 buffered = 0;
        g_object_get(channel, "buffered-amount", &buffered, nullptr);
        // A full buffer towards a vanished peer would never drain on close.
        if (buffered == 0) gst_webrtc_data_channel_close(channel);
    }
    if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, this);
    if (channel) g_object_unref(channel);
    if (!pipeline) return;
    if (webrtc) {
        // Raised before a thread may start, so PipelineStopsUnderWay cannot read zero between the
        // decision to stop and the stop.
        ++gPipelineStopsUnderWay;
        if (tCallbacksOnThisThread.empty()) {
            Native::StopPipeline(pipeline, webrtc);
        } else {
            // Never stop a pipeline from one of its own threads.
            pipelineStopper_ = std::thread([pipeline, webrtc] { Native::StopPipeline(pipeline, webrtc); });
        }
    } else {
        // webrtcbin could not be created and the pipeline was never started, so releasing it is
        // enough.
        gst_object_unref(pipeline);
    }
}

}  // namespace cdrc::transfer
