/*
 * Gathers breadcrumbs, tags, contexts, a user and log entries in one shared client, and turns
 * events and log batches into envelopes that go to disk first and to the network from there. The
 * reporting calls fetch the client through current() and do nothing when reporting is off. The
 * client's mutex covers the scope and the pending logs, while envelopes are stored after it is
 * released. Each change of the scope also renews the JSON that the crash handler would write.
 * init() turns a crash file from the previous run into an event before it arms the handler again,
 * and close() leaves unsent envelopes in the outbox for a later start.
 */
#include "reporting/ReportClient.h"

#include "reporting/CrashCapture.h"
#include "reporting/Dsn.h"
#include "reporting/EnvelopeSender.h"
#include "reporting/Outbox.h"
#include "reporting/ReportJson.h"

#include <QCborArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace crashreport {

namespace {

constexpr char kClientName[] = "cindrel.report/1.1.4";
constexpr size_t kLogBatch = 100;
// Bound in bytes, 204800, above which breadcrumbs are dropped from the crash handler's copy of the
// scope; events sent normally carry them all.
constexpr qsizetype kCrashScopeLimit = 200 * 1024;

QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

QString newId() { return QUuid::createUuid().toString(QUuid::Id128); }

QString levelName(Level level) {
    switch (level) {
    case Level::Debug: return QStringLiteral("debug");
    case Level::Info: return QStringLiteral("info");
    case Level::Warning: return QStringLiteral("warning");
    case Level::Error: return QStringLiteral("error");
    case Level::Fatal: return QStringLiteral("fatal");
    }
    return QStringLiteral("error");
}

// Log entries say "warn" where events say "warning"; the other names are shared.
QString logLevelName(Level level) { return level == Level::Warning ? QStringLiteral("warn") : levelName(level); }

QCborMap sdkInfo() {
    QCborMap sdk;
    sdk.insert(QStringLiteral("name"), QStringLiteral("cindrel.report"));
    sdk.insert(QStringLiteral("version"), QStringLiteral("1.1.4"));
    return sdk;
}

// "<header>\n<item header>\n<payload>\n" for one item.
QByteArray envelope(const QString& eventId, const QCborMap& itemHeader, const QByteArray& payload) {
    QCborMap header;
    // Log batches pass an empty id, and their header then has no "event_id" member.
    if (!eventId.isEmpty()) header.insert(QStringLiteral("event_id"), eventId);
    header.insert(QStringLiteral("sent_at"), nowIso());
    header.insert(QStringLiteral("sdk"), sdkInfo());
    QCborMap item = itemHeader;
    // Counts the payload's bytes alone, without the newline that follows it.
    item.insert(QStringLiteral("length"), payload.size());
    return writeJson(header) + '\n' + writeJson(item) + '\n' + payload + '\n';
}

QByteArray eventEnvelope(const QCborMap& event) {
    QCborMap item;
    item.insert(QStringLiteral("type"), QStringLiteral("event"));
    item.insert(QStringLiteral("content_type"), QStringLiteral("application/json"));
    return envelope(event.value(QStringLiteral("event_id")).toString(), item, writeJson(event));
}

// Held by shared pointer, so a call that fetched it before close() can still finish with it. The
// sender keeps a reference to the outbox and is declared after it, so it is destroyed, and its
// thread joined, while the outbox still exists.
struct Client {
    Options options;
    Dsn dsn;
    std::unique_ptr<Outbox> outbox;
    std::unique_ptr<EnvelopeSender> sender;
    // One id for the client's whole life, put on each log entry.
    QString traceId = newId();

    std::mutex mutex;  // the scope and the pending log entries
    std::deque<QCborMap> breadcrumbs;
    // Each breadcrumb's JSON, written once when it came (same order), and its
    // size; one that cannot fit the crash scope is never written: its text
    // stays empty and its size is a bound above the limit.
    struct CrumbText {
        QByteArray json;
        qsizetype size = 0;
    };
    std::deque<CrumbText> breadcrumbTexts;
    QCborMap user;
    QCborMap tags;
    QCborMap contexts;
    std::vector<QCborMap> logs;

    // The scope as an event carries it; the caller holds `mutex`.
    QCborMap scopeLocked(qsizetype breadcrumbsToSkip = 0) const {
        // Empty parts are left out rather than written as empty objects. Skipping as many
        // breadcrumbs as there are gives the scope without them, which is what the crash copy
        // starts from.
        QCborMap scope;
        scope.insert(QStringLiteral("platform"), QStringLiteral("native"));
        scope.insert(QStringLiteral("release"), options.release);
        scope.insert(QStringLiteral("environment"), options.environment);
        scope.insert(QStringLiteral("sdk"), sdkInfo());
        if (!user.isEmpty()) scope.insert(QStringLiteral("user"), user);
        if (!tags.isEmpty()) scope.insert(QStringLiteral("tags"), tags);
        if (!contexts.isEmpty()) scope.insert(QStringLiteral("contexts"), contexts);
        QCborArray values;
        for (size_t i = static_cast<size_t>(breadcrumbsToSkip); i < breadcrumbs.size(); ++i) {
            values.append(breadcrumbs[i]);
        }
        if (!values.isEmpty()) {
            QCborMap crumbs;
            crumbs.insert(QStringLiteral("values"), values);
            scope.insert(QStringLiteral("breadcrumbs"), crumbs);
        }
        return scope;
    }

    // Keeps the crash handler's copy of the scope current; caller holds `mutex`.
    // The scope is put together from the breadcrumbs' stored texts, so one
    // large breadcrumb is not written again at every later change.
    void refreshCrashScopeLocked() const {
        if (!options.captureCrashes) return;
        const size_t count = breadcrumbTexts.size();
        // The scope without breadcrumbs; "breadcrumbs" is its last member.
        const QByteArray head = writeJson(scopeLocked(static_cast<qsizetype>(count)));
        // These are spliced in place of head's closing brace, so head must end in that brace with
        // nothing after it. The leading comma is valid because head has at least "platform" before
        // it. The closing text ends the array, the breadcrumbs object and the scope, in that
        // order.
        static constexpr QByteArrayView kOpen = ",\"breadcrumbs\":{\"values\":[";
        static constexpr QByteArrayView kClose = "]}}";
        qsizetype crumbBytes = 0;
        for (const CrumbText& text : breadcrumbTexts) crumbBytes += text.size;
        size_t skip = 0;
        qsizetype kept = crumbBytes;  // bytes of the breadcrumbs from `skip` on
        const auto scopeSize = [&] {
            if (skip >= count) return head.size();
            // Must match byte for byte what is appended below: head less its brace, the opening,
            // the kept texts, one comma fewer than there are texts, and the closing. Three texts
            // of 10 bytes add 30 bytes and 2 commas between the opening and the closing.
            return head.size() - 1 + kOpen.size() + kept + static_cast<qsizetype>(count - skip - 1) + kClose.size();
        };
        // The last step skips them all, so a scope that is still too large
        // is never cut off in the middle of its JSON.
        for (size_t next = 1; scopeSize() > kCrashScopeLimit && skip < count; next = std::min(next * 2, count)) {
            // Drops the oldest first, up to a target that doubles: with 100 breadcrumbs the
            // targets are 1, 2, 4, 8, 16, 32, 64 and 100. Few sizes need checking, at the price of
            // dropping somewhat more than strictly needed.
            for (; skip < next; ++skip) kept -= breadcrumbTexts[skip].size;
        }
        if (skip >= count) {
            // Also the path taken when there are no breadcrumbs at all; head is already a complete
            // object and needs no splice.
            updateCrashScope(head);
            return;
        }
        QByteArray json;
        json.reserve(scopeSize());
        json.append(head.constData(), head.size() - 1);
        json.append(kOpen);
        for (size_t i = skip; i < count; ++i) {
            if (i > skip) json += ',';
            // An unwritten, empty text is not reached here: its size alone exceeds the limit, so
            // the loop above went on until it was skipped, along with everything older.
            json += breadcrumbTexts[i].json;
        }
        json.append(kClose);
        updateCrashScope(json);
    }

    // Moves the pending log entries into an envelope; caller holds `mutex`.
    QByteArray takeLogsLocked() {
        if (logs.empty()) return QByteArray();
        QCborArray items;
        for (const QCborMap& entry : logs) items.append(entry);
        QCborMap item;
        item.insert(QStringLiteral("type"), QStringLiteral("log"));
        item.insert(QStringLiteral("item_count"), static_cast<qint64>(logs.size()));
        item.insert(QStringLiteral("content_type"), QStringLiteral("application/vnd.sentry.items.log+json"));
        QCborMap payload;
        payload.insert(QStringLiteral("items"), items);
        // Cleared under the same lock that copied the entries, so no entry ends up in two batches.
        logs.clear();
        return envelope(QString(), item, writeJson(payload));
    }

    void store(const QByteArray& bytes) {
        // An empty array means there was nothing to send. The sender is woken only once the file
        // is in place, so that its round can find it.
        if (!bytes.isEmpty() && outbox->store(bytes)) {
            sender->wake();
        }
    }
};

std::atomic<bool> g_enabled{false};
std::mutex g_clientMutex;  // guards g_client
std::shared_ptr<Client> g_client;

// The flag spares callers the mutex while reporting is off. close() may still run between the two
// steps, so the result can be null even after the flag was seen set, and callers test the pointer.
std::shared_ptr<Client> current() {
    if (!g_enabled.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_clientMutex);
    return g_client;
}

// The fatal event of a crash file left by the previous run, into the outbox.
void collectCrash(Client& client) {
    // Must run before installCrashCapture, which empties this same file.
    const QString path = crashFilePath(client.options.databasePath);
    std::optional<QCborMap> event = readCrashFile(path);
    if (event) {
        event->insert(QStringLiteral("event_id"), newId());
        // The file's last modification serves as the time of the crash, since the event is built
        // only at the next start.
        event->insert(QStringLiteral("timestamp"), QFileInfo(path).lastModified().toUTC().toString(Qt::ISODateWithMs));
        // Goes to the outbox directly: the sender does not exist yet, and its first round will
        // pick the envelope up.
        client.outbox->store(eventEnvelope(*event));
    }
    QFile::remove(path);
}

}  // namespace

QString outboxFolder(const QString& databasePath) { return QDir(databasePath).filePath(QStringLiteral("outbox")); }

QString crashFilePath(const QString& databasePath) { return QDir(databasePath).filePath(QStringLiteral("last.crash")); }

// Holds the client mutex throughout, so two concurrent calls cannot both set up a client. The
// failure returns come before g_client is set, so a later call may try again.
int init(const Options& options) {
    std::lock_guard<std::mutex> lock(g_clientMutex);
    if (g_client) {
        return kAlreadyInitialized;
    }
    const std::optional<Dsn> dsn = Dsn::parse(options.dsn);
    if (!dsn) {
        return kInvalidDsn;
    }
    auto client = std::make_shared<Client>();
    client->options = options;
    client->dsn = *dsn;
    client->outbox =
        std::make_unique<Outbox>(outboxFolder(options.databasePath), options.maxOutboxFiles, options.maxOutboxBytes);
    // The empty path is tested first, because the outbox would otherwise be created relative to
    // the current directory.
    if (options.databasePath.isEmpty() || !client->outbox->ensureFolder()) {
        return kNoDatabase;
    }
    collectCrash(*client);
    if (options.captureCrashes && !installCrashCapture(crashFilePath(options.databasePath))) {
        // Reporting goes on without crash capture; clearing the option makes scope refreshes and
        // close() skip the handler.
        client->options.captureCrashes = false;
    }
    {
        std::lock_guard<std::mutex> scopeLock(client->mutex);
        // Gives the handler a scope at once, so that a crash before the first breadcrumb or tag
        // still carries the release and environment.
        client->refreshCrashScopeLocked();
    }
    client->sender = std::make_unique<EnvelopeSender>(*client->outbox, dsn->envelopeUrl,
                                                      dsn->authHeader(QString::fromLatin1(kClientName)));
    client->sender->start();
    g_client = client;
    // Set last, so that a caller who sees the flag finds a client whose outbox and sender are
    // ready.
    g_enabled.store(true, std::memory_order_release);
    return kInitialized;
}

void close() {
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(g_clientMutex);
        g_enabled.store(false, std::memory_order_release);
        // Moved out under the lock; the slower work below then runs without blocking other
        // callers, who now find no client.
        client = std::move(g_client);
    }
    if (!client) {
        return;
    }
    QByteArray logs;
    {
        std::lock_guard<std::mutex> scopeLock(client->mutex);
        logs = client->takeLogsLocked();
    }
    // Stored without a wake, since the sender is about to stop. What it has not sent stays on disk
    // for a later start.
    if (!logs.isEmpty()) client->outbox->store(logs);
    client->sender->stop();
    if (client->options.captureCrashes) {
        uninstallCrashCapture();
    }
}

bool isEnabled() { return g_enabled.load(std::memory_order_acquire); }

void addBreadcrumb(const Breadcrumb& breadcrumb) {
    const std::shared_ptr<Client> client = current();
    if (!client) return;
    QCborMap crumb;
    crumb.insert(QStringLiteral("timestamp"), nowIso());
    crumb.insert(QStringLiteral("type"), breadcrumb.type);
    if (!breadcrumb.category.isEmpty()) crumb.insert(QStringLiteral("category"), breadcrumb.category);
    if (!breadcrumb.level.isEmpty()) crumb.insert(QStringLiteral("level"), breadcrumb.level);
    crumb.insert(QStringLiteral("message"), breadcrumb.message);
    if (!breadcrumb.data.isEmpty()) crumb.insert(QStringLiteral("data"), breadcrumb.data);
    Client::CrumbText text;
    if (client->options.captureCrashes) {
        // Its JSON holds at least a byte per character of its texts.
        qsizetype least = breadcrumb.message.size();
        // Adds up a lower bound for the JSON's size and stops once that passes the limit. Values
        // that are not strings are ignored, which only makes the bound lower. A message of 300000
        // characters is over at once, and its JSON is not written here.
        for (auto it = breadcrumb.data.constBegin(); it != breadcrumb.data.constEnd() && least <= kCrashScopeLimit;
             ++it) {
            if (it.value().isString()) least += it.value().toString().size();
        }
        if (least > kCrashScopeLimit) {
            text.size = least;
        } else {
            // Written before the lock is taken, so that a large breadcrumb does not hold up other
            // threads.
            text.json = writeJson(crumb);
            text.size = text.json.size();
        }
    }
    std::lock_guard<std::mutex> lock(client->mutex);
    client->breadcrumbs.push_back(crumb);
    // Pushed even when empty, as with crash capture off: both queues must keep the same length and
    // order, and are trimmed together below.
    client->breadcrumbTexts.push_back(std::move(text));
    // A limit of zero or less removes the new breadcrumb too. Without std::max, a negative limit
    // would become a huge unsigned number and nothing would be trimmed.
    while (client->breadcrumbs.size() > static_cast<size_t>(std::max(client->options.maxBreadcrumbs, 0))) {
        client->breadcrumbs.pop_front();
        client->breadcrumbTexts.pop_front();
    }
    client->refreshCrashScopeLocked();
}

void setUser(const QCborMap& user) {
    const std::shared_ptr<Client> client = current();
    if (!client) return;
    std::lock_guard<std::mutex> lock(client->mutex);
    client->user = user;
    client->refreshCrashScopeLocked();
}

// An empty map makes scopeLocked leave the user out.
void removeUser() { setUser(QCborMap()); }

void setTag(const QString& key, const QString& value) {
    const std::shared_ptr<Client> client = current();
    if (!client) return;
    std::lock_guard<std::mutex> lock(client->mutex);
    client->tags.insert(key, value);
    client->refreshCrashScopeLocked();
}

void setContext(const QString& name, const QCborMap& values) {
    const std::shared_ptr<Client> client = current();
    if (!client) return;
    std::lock_guard<std::mutex> lock(client->mutex);
    // Replaces a context of the same name as a whole; its earlier values are not merged.
    client->contexts.insert(name, values);
    client->refreshCrashScopeLocked();
}

QString captureEvent(const Event& event) {
    const std::shared_ptr<Client> client = current();
    if (!client) return QString();
    QCborMap payload;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        // Copies the scope under the lock; the event is then completed and stored without it.
        payload = client->scopeLocked();
    }
    const QString id = newId();
    payload.insert(QStringLiteral("event_id"), id);
    payload.insert(QStringLiteral("timestamp"), nowIso());
    payload.insert(QStringLiteral("level"), levelName(event.level));
    if (!event.logger.isEmpty()) payload.insert(QStringLiteral("logger"), event.logger);
    QCborMap message;
    message.insert(QStringLiteral("formatted"), event.message);
    payload.insert(QStringLiteral("message"), message);
    if (!event.tags.isEmpty()) {
        // Starts from the scope's tags, so the event's own win on equal keys: scope a=1, b=2 with
        // event b=3 gives a=1, b=3. The scope itself is not changed.
        QCborMap tags = payload.value(QStringLiteral("tags")).toMap();
        for (auto it = event.tags.constBegin(); it != event.tags.constEnd(); ++it) tags.insert(it.key(), it.value());
        payload.insert(QStringLiteral("tags"), tags);
    }
    if (!event.fingerprint.isEmpty()) {
        payload.insert(QStringLiteral("fingerprint"), QCborArray::fromStringList(event.fingerprint));
    }
    if (!event.extra.isEmpty()) payload.insert(QStringLiteral("extra"), event.extra);
    client->store(eventEnvelope(payload));
    return id;
}

void log(Level level, const QString& text) {
    const std::shared_ptr<Client> client = current();
    if (!client || !client->options.enableLogs) return;
    QCborMap entry;
    // Seconds with a fraction, unlike the ISO text of events: 1500 ms becomes 1.5.
    entry.insert(QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch() / 1000.0);
    entry.insert(QStringLiteral("trace_id"), client->traceId);
    entry.insert(QStringLiteral("level"), logLevelName(level));
    entry.insert(QStringLiteral("body"), text);
    QByteArray batch;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        client->logs.push_back(entry);
        // Below the batch size the array stays empty and store() ignores it; those entries wait
        // for a later log call, flush() or close().
        if (client->logs.size() >= kLogBatch) batch = client->takeLogsLocked();
    }
    client->store(batch);
}

bool flush(std::chrono::milliseconds timeout) {
    const std::shared_ptr<Client> client = current();
    if (!client) return true;
    QByteArray logs;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        logs = client->takeLogsLocked();
    }
    client->store(logs);
    // Waits for the whole outbox, including envelopes left by earlier runs, and not just for the
    // logs stored above.
    return client->sender->waitUntilEmpty(timeout);
}

}  // namespace crashreport
