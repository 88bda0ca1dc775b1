// GLib headers first: Qt's "signals" keyword macro breaks them otherwise.
#include <libsoup/soup.h>

#include "SignalingClient.h"

#include "GLibLoopThread.h"
#include "ServiceUrl.h"
#include "TlsPolicy.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace cdrc::transfer {

namespace {

// Fallback text for Open and for failures where the library gives no message of its own.
constexpr char kCannotConnect[] = "无法连接信令服务";
constexpr char kClosedByServer[] = "信令连接被服务端关闭";
// The socket library's own text (and translation) for an opening the service
// did not accept, as it reports it once it has read the whole reply.
constexpr char kSoupTextDomain[] = "libsoup-3.0";
// Has to match the library's message id letter for letter; g_dgettext hands back an unknown id
// untranslated.
constexpr char kNotAccepted[] = "The server did not accept the WebSocket handshake.";
// The socket library's text (and translation) for a header section of the
// opening's reply past its cap (64 KiB): this client's limit, not the
// service closing the connection.
constexpr char kSoupHeaderTooBig[] = "Header too big";
constexpr char kHeadTooLong[] = "信令服务的应答头过长";

// Frames of an open socket are small (descriptions and candidates); anything
// up to this size is taken.
constexpr guint64 kMaxIncomingFrameBytes = 4 * 1024 * 1024;

std::string Compact(const QJsonObject& frame) {
    return QJsonDocument(frame).toJson(QJsonDocument::Compact).toStdString();
}

// Passes the length explicitly, so the text is not cut at an embedded NUL.
QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Errors that only say the server went away before the handshake finished.
bool IsRemoteClose(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// The frame dispatch of HandleText, shared with the socket's message signal.
void DispatchSignalingFrame(const SignalingClient::Handlers& handlers, const std::string& text);

}  // namespace

// Shared by the client, each task it posts to the loop and the pending connect, which hold
// references of their own, so the state outlives a client destroyed while work is queued. Callers
// and the loop thread meet through the mutex-guarded outcome, the atomics and posted tasks; the
// socket objects stay with the loop thread.
struct SignalingClient::State {
    std::string url;
    bool insecureTls = false;
    Handlers handlers;
    int keepAliveSec = kKeepAliveIntervalSec;

    // Guards opened, settled and failureText; settledChanged wakes an Open waiting for them.
    std::mutex mutex;
    std::condition_variable settledChanged;
    bool opened = false;
    bool settled = false;
    std::string failureText;

    // Goes from false to true once and never back. From then on the Report and Log helpers stay
    // silent and SendRaw refuses.
    std::atomic<bool> closed{false};
    std::atomic<bool> socketOpen{false};
    // Lets only the first Open post Connect.
    std::atomic<bool> openStarted{false};

    // Touched on the loop thread only.
    SoupSession* session = nullptr;
    SoupWebsocketConnection* connection = nullptr;
    GCancellable* cancellable = nullptr;
    SoupMessage* opening = nullptr;  // the opening request, until it ends
    std::string refusal;             // set when its reply refused the upgrade
    gulong messageHandler = 0;
    gulong closedHandler = 0;
    gulong errorHandler = 0;

    // Declared last and therefore destroyed first, while the members above still exist.
    GLibLoopThread loop;

    // Records the outcome of the opening attempt once; false when it was
    // already known.
    bool Settle(bool success, const std::string& failure) {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            // The first outcome wins. Once Connected has settled with success, the Settle(false,
            // ...) of a later OnClosed changes nothing, and Open goes on returning true.
            if (!settled) {
                settled = true;
                opened = success;
                failureText = failure;
                first = true;
            }
        }
        settledChanged.notify_all();
        return first;
    }

    void Log(const std::string& line) const {
        if (handlers.onLog && !closed.load()) handlers.onLog(line);
    }

    void ReportError(const std::string& text) const {
        if (handlers.onError && !closed.load()) handlers.onError(text);
    }

    void ReportClosed() const {
        if (handlers.onClosed && !closed.load()) handlers.onClosed();
    }

    // On the loop thread.
    void Connect(const std::shared_ptr<State>& self);
    void Connected(SoupWebsocketConnection* socket);
    void TearDown();
    void ReleaseOpening();

    static void OnOpeningHeaders(SoupMessage* message, gpointer data);
    static void OnConnectFinished(GObject* source, GAsyncResult* result, gpointer data);
    static void OnMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data);
    static void OnClosed(SoupWebsocketConnection*, gpointer data);
    static void OnError(SoupWebsocketConnection*, GError* error, gpointer data);
};

void SignalingClient::State::Connect(const std::shared_ptr<State>& self) {
    // Close may have come between Open's post and this task. Nothing is settled here because Close
    // does that itself, which also wakes a waiting Open.
    if (closed.load()) return;
    session = soup_session_new();
    // Direct, like the room requests: no system proxy lookup (which may wait
    // on desktop services) before the socket opens.
    soup_session_set_proxy_resolver(session, nullptr);
    const bool tls = g_str_has_prefix(url.c_str(), "wss://");
    if (tls && !insecureTls) {
        // If there is no bundle or it cannot be loaded, the session keeps its default database, so
        // certificates are still checked.
        const std::string& caPath = SystemCaBundlePath();
        if (!caPath.empty()) {
            GError* error = nullptr;
            GTlsDatabase* database = g_tls_file_database_new(caPath.c_str(), &error);
            if (database) {
                g_object_set(session, "tls-database", database, nullptr);
                // The session took its own reference, so this one is given up.
                g_object_unref(database);
            } else {
                g_clear_error(&error);
            }
        }
    }
    SoupMessage* message = soup_message_new(SOUP_METHOD_GET, url.c_str());
    // Null means that the URL could not be parsed. Open gets the fixed text, the error handler an
    // empty one.
    if (!message) {
        if (Settle(false, kCannotConnect)) ReportError({});
        return;
    }
    if (insecureTls && tls) {
        WarnCertificateChecksOff(QStringLiteral("signalling socket ") + Text(url));
        // The signal is emitted for a certificate that failed the checks; returning TRUE accepts
        // it anyway. It is connected only with insecureTls on a wss address.
        g_signal_connect(message, "accept-certificate",
                         G_CALLBACK(+[](SoupMessage*, GTlsCertificate*, GTlsCertificateFlags, gpointer) -> gboolean {
                             return TRUE;
                         }),
                         nullptr);
    }
    cancellable = g_cancellable_new();
    // A reference of our own, so that ReleaseOpening can still disconnect the handler below, which
    // carries a bare State pointer.
    opening = SOUP_MESSAGE(g_object_ref(message));
    g_signal_connect(message, "got-headers", G_CALLBACK(&State::OnOpeningHeaders), this);
    // The callback gets a heap-allocated shared_ptr, which keeps the state alive until the attempt
    // ends. OnConnectFinished frees it, and it is called after a cancel too.
    soup_session_websocket_connect_async(session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable,
                                         &State::OnConnectFinished, new std::shared_ptr<State>(self));
    g_object_unref(message);
}

// Final headers of the opening's reply: an accepted upgrade (101) is
// informational and never comes here, so this is a refusal. The socket
// library would read its body to the end, however long; the opening stops
// here instead, with the text the library gives a refusal.
void SignalingClient::State::OnOpeningHeaders(SoupMessage* message, gpointer data) {
    auto* self = static_cast<State*>(data);
    // TearDown clears cancellable, so a null one means the attempt is already being given up.
    if (soup_message_get_status(message) == SOUP_STATUS_SWITCHING_PROTOCOLS || !self->cancellable) return;
    // Stored before the cancel: a refusal and a Close both end in the same CANCELLED error, and
    // OnConnectFinished tells them apart by this text.
    self->refusal = g_dgettext(kSoupTextDomain, kNotAccepted);
    g_cancellable_cancel(self->cancellable);
}

void SignalingClient::State::OnConnectFinished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the shared_ptr allocated in Connect, so each return path below releases it.
    std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
    State& self = **holder;
    self.ReleaseOpening();
    GError* error = nullptr;
    SoupWebsocketConnection* socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (socket) {
        self.Connected(socket);
        return;
    }
    // Copied now, because g_clear_error below frees the message.
    const std::string text = error && error->message ? error->message : "";
    // Must be tested before remoteClose: IsRemoteClose also accepts PARTIAL_INPUT and would report
    // an overlong header as a closed connection. The error text is translated, so it is compared
    // with the translated form.
    const bool headTooLong = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT) &&
                             text == g_dgettext(kSoupTextDomain, kSoupHeaderTooBig);
    const bool remoteClose = IsRemoteClose(error);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (headTooLong) {
        self.Settle(false, kHeadTooLong);
        self.ReportError(kHeadTooLong);
        return;
    }
    // Cancelled by OnOpeningHeaders, not by Close: the service answered and refused, so the
    // handler hears of it.
    if (cancelled && !self.refusal.empty() && !self.closed.load()) {
        self.Settle(false, self.refusal);
        self.ReportError(self.refusal);
        return;
    }
    // Cancelled by TearDown. The owner asked for the end, so Open is woken but no handler runs.
    if (cancelled) {
        self.Settle(false, kCannotConnect);
        return;
    }
    if (remoteClose) {
        // The server hung up before the socket opened: a close, not an error.
        self.Settle(false, kClosedByServer);
        self.ReportClosed();
        return;
    }
    self.Settle(false, text.empty() ? std::string(kCannotConnect) : text);
    self.ReportError(text);
}

void SignalingClient::State::Connected(SoupWebsocketConnection* socket) {
    // Takes over the reference returned by the finish call. It is stored before the closed check
    // so that TearDown finds the socket and closes it.
    connection = socket;
    // The opening can succeed just as Close runs; the fresh socket is then closed at once instead
    // of being announced.
    if (closed.load()) {
        TearDown();
        Settle(false, kCannotConnect);
        return;
    }
    soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxIncomingFrameBytes);
    // Zero or less leaves the library's keep-alive off.
    if (keepAliveSec > 0)
        soup_websocket_connection_set_keepalive_interval(connection, static_cast<guint>(keepAliveSec));
    messageHandler = g_signal_connect(connection, "message", G_CALLBACK(&State::OnMessage), this);
    closedHandler = g_signal_connect(connection, "closed", G_CALLBACK(&State::OnClosed), this);
    errorHandler = g_signal_connect(connection, "error", G_CALLBACK(&State::OnError), this);
    // Set before Settle: Open returns as soon as the outcome is known, and a SendRaw right after
    // it would otherwise be refused.
    socketOpen.store(true);
    Settle(true, {});
}

void SignalingClient::State::OnMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT || self->closed.load()) return;  // binary frames are dropped
    gsize size = 0;
    // The data pointer of an empty GBytes may be null, which std::string must not be given; such a
    // message becomes an empty text.
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    const std::string text(bytes ? bytes : "", bytes ? size : 0);
    DispatchSignalingFrame(self->handlers, text);
}

void SignalingClient::State::OnClosed(SoupWebsocketConnection*, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Cleared before the handler runs, so a SendRaw made from onClosed already returns false.
    self->socketOpen.store(false);
    self->Settle(false, kClosedByServer);
    self->ReportClosed();
}

void SignalingClient::State::OnError(SoupWebsocketConnection*, GError* error, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (IsRemoteClose(error)) {
        // A peer that drops the connection is reported by the "closed" signal
        // that follows; it is not an error of the service.
        return;
    }
    const std::string text = error && error->message ? error->message : "";
    self->Settle(false, text.empty() ? std::string(kCannotConnect) : text);
    self->ReportError(text);
}

// Called both when the attempt ends and from TearDown, so a second call does nothing.
// Disconnecting by data removes the header handler, which was connected with this; the certificate
// handler was connected with null and stays.
void SignalingClient::State::ReleaseOpening() {
    if (!opening) return;
    g_signal_handlers_disconnect_by_data(opening, this);
    g_clear_object(&opening);
}

// Runs on the loop thread. Each member is tested and cleared, so it may run twice, from Connected
// and from the task Close posts. A pending opening is cancelled first and then ends in
// OnConnectFinished.
void SignalingClient::State::TearDown() {
    socketOpen.store(false);
    if (cancellable) {
        g_cancellable_cancel(cancellable);
        g_clear_object(&cancellable);
    }
    ReleaseOpening();
    if (connection) {
        // Disconnected before the socket is closed, so that our own closing does not come back as
        // OnClosed and no signal reaches a State that may be gone.
        for (gulong* handler : {&messageHandler, &closedHandler, &errorHandler}) {
            if (*handler) g_signal_handler_disconnect(connection, *handler);
            *handler = 0;
        }
        // A close may be started only on an open socket, not on one already closing or closed.
        if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        }
        g_clear_object(&connection);
    }
    if (session) {
        soup_session_abort(session);
        g_clear_object(&session);
    }
}

namespace {

// Runs on the calling thread and does not look at closed; both callers, OnMessage and HandleText,
// check it first. An unknown type is logged and otherwise ignored.
void DispatchSignalingFrame(const SignalingClient::Handlers& handlers, const std::string& text) {
    // fromRawData does not copy the bytes; text outlives the parse, which is all that is needed.
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())));
    // Malformed JSON gives a null document and ends here too, without an error report.
    if (!document.isObject()) return;
    const QJsonObject frame = document.object();
    const QString type = frame.value(QLatin1String("type")).toString();
    const QJsonObject payload = frame.value(QLatin1String("payload")).toObject();
    const std::string typeText = type.toStdString();
    if (handlers.onLog) handlers.onLog("signaling <- " + typeText);
    // A missing key or a value that is not a string yields an empty text, so the branches below
    // need to test only for empty.
    const auto member = [](const QJsonObject& object, const char* key) {
        return object.value(QLatin1String(key)).toString().toStdString();
    };
    // An error carries its message at the top level of the frame; the other types keep theirs
    // inside payload.
    if (type == QLatin1String("error")) {
        const std::string message = member(frame, "message");
        if (handlers.onError) handlers.onError(message.empty() ? "信令服务拒绝了连接" : message);
    } else if (type == QLatin1String("offer") || type == QLatin1String("answer")) {
        const std::string sdp = member(payload, "sdp");
        if (!sdp.empty() && handlers.onDescription) handlers.onDescription(typeText, sdp);
    } else if (type == QLatin1String("peer-joined")) {
        if (handlers.onPeerJoined) handlers.onPeerJoined(member(payload, "role"));
    } else if (type == QLatin1String("ice-candidate")) {
        const std::string candidate = member(payload, "candidate");
        // An empty candidate is dropped and not passed on as an end marker.
        if (!candidate.empty() && handlers.onCandidate) handlers.onCandidate(candidate, member(payload, "sdpMid"));
    } else if (type == QLatin1String("disconnection")) {
        const std::string message = member(payload, "message");
        if (handlers.onDisconnection) handlers.onDisconnection(message.empty() ? "对方已断开连接" : message);
    }
}

}  // namespace

// Only stores the settings; no connection is made before Open.
SignalingClient::SignalingClient(const std::string& baseUrl, const std::string& code, Role role, bool insecureTls,
                                 Handlers handlers)
    : state_(std::make_shared<State>()) {
    state_->url = BuildUrl(baseUrl, code, role);
    state_->insecureTls = insecureTls;
    state_->handlers = std::move(handlers);
}

SignalingClient::~SignalingClient() { Close(); }

// Encoding the code keeps its characters from changing the query: "a&b" becomes "a%26b" and stays
// one parameter.
std::string SignalingClient::BuildUrl(const std::string& baseUrl, const std::string& code, Role role) {
    return WebSocketServiceBase(baseUrl) + "/api/ws/webrtc?code=" + PercentEncode(code) +
           "&role=" + (role == kSender ? "sender" : "receiver") + "&channel=shared";
}

const std::string& SignalingClient::Url() const { return state_->url; }

// A plain int that Connected reads on the loop thread; setting it after Open would race with that
// read.
void SignalingClient::SetKeepAliveInterval(int seconds) { state_->keepAliveSec = seconds; }

bool SignalingClient::Open(int timeoutSec, std::string* error) {
    std::shared_ptr<State> state = state_;
    // Later calls post nothing and wait for the outcome of the same attempt, so connecting again
    // takes a new client.
    if (!state->openStarted.exchange(true)) {
        state->loop.Post([state] { state->Connect(state); });
    }
    std::unique_lock lock(state->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    state->settledChanged.wait_until(lock, deadline, [&state] { return state->settled; });
    // A timeout does not stop the attempt. It may still succeed afterwards, and another Open would
    // then return true; Close ends it.
    if (!state->settled) {
        *error = "连接信令服务超时";
        return false;
    }
    // Tells that the opening succeeded, not that the socket is still open now.
    if (state->opened) return true;
    *error = state->failureText.empty() ? std::string(kCannotConnect) : state->failureText;
    return false;
}

void SignalingClient::SendDescription(const std::string& type, const std::string& sdp) {
    state_->Log("signaling -> " + type);
    // The type stands in the envelope, by which frames are dispatched, and again beside the sdp in
    // the payload.
    SendRaw(Compact(QJsonObject{{QStringLiteral("type"), Text(type)},
                                {QStringLiteral("payload"), QJsonObject{{QStringLiteral("type"), Text(type)},
                                                                        {QStringLiteral("sdp"), Text(sdp)}}}}));
}

void SignalingClient::SendCandidate(const std::string& candidate, const std::string& mid) {
    SendRaw(Compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("ice-candidate")},
                                {QStringLiteral("payload"), QJsonObject{{QStringLiteral("candidate"), Text(candidate)},
                                                                        {QStringLiteral("sdpMid"), Text(mid)},
                                                                        {QStringLiteral("sdpMLineIndex"), 0}}}}));
}

// Has to precede Close, after which SendRaw refuses the frame.
void SignalingClient::SendDisconnection(const std::string& reason) {
    SendRaw(Compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("disconnection")},
                                {QStringLiteral("payload"), QJsonObject{{QStringLiteral("reason"), Text(reason)}}}}));
}

// True means queued, not delivered: the socket may still close before the posted task runs.
bool SignalingClient::SendRaw(const std::string& text) {
    std::shared_ptr<State> state = state_;
    if (state->closed.load() || !state->socketOpen.load()) return false;
    // Taken before any Close: it goes out ahead of the close that Close
    // posts behind it.
    state->loop.Post([state, text] {
        // Checked again on the loop thread, since the flag tested above may be out of date by now.
        if (!state->connection || soup_websocket_connection_get_state(state->connection) != SOUP_WEBSOCKET_STATE_OPEN) {
            return;
        }
        // Sends up to the first NUL. Frames built by Compact contain none, because JSON escapes
        // control characters.
        soup_websocket_connection_send_text(state->connection, text.c_str());
    });
    return true;
}

// Handlers run on the caller's thread here, not on the loop thread.
void SignalingClient::HandleText(const std::string& text) {
    if (state_->closed.load()) return;
    DispatchSignalingFrame(state_->handlers, text);
}

void SignalingClient::Close() {
    std::shared_ptr<State> state = state_;
    // Only the first call posts the teardown; later ones go straight to stopping the loop.
    if (!state->closed.exchange(true)) {
        state->socketOpen.store(false);
        // Posted because the socket objects belong to the loop thread. Frames queued earlier by
        // SendRaw run before it.
        state->loop.Post([state] { state->TearDown(); });
    }
    // From a handler, on the loop thread, this only lets the loop end; a
    // later Close elsewhere (at the latest the destructor's) joins it.
    state->loop.Stop();
    // Wakes an Open still waiting when Connect never ran or ended early; an outcome already
    // recorded stays.
    state->Settle(false, kCannotConnect);
}

const std::string& SystemCaBundlePath() {
    // Built by the first caller while others wait. A failure is remembered as well: the path then
    // stays empty for the rest of the process.
    static const std::string path = [] {
        const QList<QSslCertificate> certificates = QSslConfiguration::systemCaCertificates();
        if (certificates.isEmpty()) return std::string();
        QByteArray block;
        for (const QSslCertificate& certificate : certificates) block += certificate.toPem();
        // Lives until the process ends; its destructor removes the file.
        static QTemporaryFile file(QDir::tempPath() + QStringLiteral("/cdrc-ca-XXXXXX.pem"));
        if (!file.open()) return std::string();
        const qint64 written = file.write(block);
        // Writes out the buffer so the TLS library can read the file by name; closing a
        // QTemporaryFile does not remove it.
        file.close();
        // After a short write the bundle would lack certificates, so an empty path is returned and
        // Connect keeps the default database.
        if (written != block.size()) return std::string();
        return file.fileName().toStdString();
    }();
    return path;
}

}  // namespace cdrc::transfer
