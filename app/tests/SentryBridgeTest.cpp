/*
 * Drives the bridge between the program and the report client and reads back what reached the fake
 * ingest. Text and Qt variants go in; on the way to the client, variants become report values,
 * secrets are redacted and repeated critical events are dropped, and flush() then sends the rest.
 * Critical events, and breadcrumbs from info level up, also produce structured log entries, so
 * several tests check both forms. Two tests hand messages straight to ProgramLog with the bridge
 * as its sink, which covers the path from a Qt message to a report. The closing tests check the
 * bridge's meta-object and the system file parsers without a client.
 */
#include "ReportTestSupport.h"

#include "reporting/CrashReportSink.h"
#include "reporting/ReportJson.h"
#include "shell/ProgramLog.h"
#include "shell/SentryBridge.h"
#include "shell/SystemFigures.h"

#include <QJsonArray>
#include <QMetaMethod>

#include <atomic>
#include <limits>
#include <thread>

namespace {

QJsonArray breadcrumbsOf(const QJsonObject& event) {
    return event.value(QStringLiteral("breadcrumbs")).toObject().value(QStringLiteral("values")).toArray();
}

// Picks events by their "event_key" tag and keeps their order of arrival. With no match the list
// is empty, and callers that use value(0) then get an empty object.
QList<QJsonObject> criticalEvents(const cdrc::testsupport::FakeReportIngest& ingest, const QString& key) {
    QList<QJsonObject> found;
    for (const QJsonObject& event : ingest.Events()) {
        if (event.value(QStringLiteral("tags")).toObject().value(QStringLiteral("event_key")).toString() == key) {
            found << event;
        }
    }
    return found;
}

TEST_F(ReportingTest, CriticalEventOncePerKeyAndReason) {
    start();
    SentryBridge::captureCritical(QStringLiteral("test.once"), QStringLiteral("first"), {});
    // Same key and reason as the call before, so it is dropped although its data differ. The third
    // call has a new reason and goes through, which makes two events. The missing "extra" in the
    // first event shows that the first call was kept rather than overwritten.
    SentryBridge::captureCritical(QStringLiteral("test.once"), QStringLiteral("first"), {{QStringLiteral("n"), 1}});
    SentryBridge::captureCritical(QStringLiteral("test.once"), QStringLiteral("second"), {{QStringLiteral("n"), 2}});
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    const QList<QJsonObject> events = criticalEvents(ingest_, QStringLiteral("test.once"));
    ASSERT_EQ(events.size(), 2);
    const QJsonObject& first = events[0];
    EXPECT_EQ(first.value(QStringLiteral("level")).toString(), QStringLiteral("error"));
    EXPECT_EQ(first.value(QStringLiteral("logger")).toString(), QStringLiteral("app.critical"));
    EXPECT_EQ(first.value(QStringLiteral("message")).toObject().value(QStringLiteral("formatted")).toString(),
              QStringLiteral("test.once: first"));
    const QJsonObject tags = first.value(QStringLiteral("tags")).toObject();
    EXPECT_EQ(tags.value(QStringLiteral("alert_worthy")).toString(), QStringLiteral("true"));
    EXPECT_EQ(tags.value(QStringLiteral("reason_code")).toString(), QStringLiteral("first"));
    // Key and reason together form the fingerprint, the same pair that decides whether an event is
    // a repeat.
    EXPECT_EQ(first.value(QStringLiteral("fingerprint")).toArray(),
              (QJsonArray{QStringLiteral("test.once"), QStringLiteral("first")}));
    EXPECT_FALSE(first.contains(QStringLiteral("extra")));  // empty data
    EXPECT_EQ(events[1].value(QStringLiteral("extra")).toObject().value(QStringLiteral("n")).toInt(), 2);
    bool logged = false;
    // Looks for one matching entry instead of counting, so other log entries do not disturb the
    // test.
    for (const QJsonValue& entry : ingest_.LogEntries()) {
        logged = logged || (entry.toObject().value(QStringLiteral("body")).toString() ==
                                QStringLiteral("[app.critical] test.once: first") &&
                            entry.toObject().value(QStringLiteral("level")).toString() == QStringLiteral("error"));
    }
    EXPECT_TRUE(logged);
}

struct ConversionCase {
    const char* name;
    QVariant value;
    // The exact JSON text, because "2" and "2.0" tell an integer from a double where a parsed
    // number would not.
    const char* json;
};

// Lets gtest print the case's name in place of the raw bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.name; }

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, ToReportValue) {
    EXPECT_EQ(crashreport::writeJson(SentryBridge::toReportValue(GetParam().value)).toStdString(), GetParam().json);
}

// What decides is the value, not the variant's type: numbers that fit a signed 32-bit int stay
// integers, whole numbers outside that range become doubles. So 2147483647u gives 2147483647, but
// 2147483648u gives 2147483648.0, and the same holds just below the int minimum. A QVariant that
// was a double keeps its fraction even when whole. Invalid values, lists and maps become an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Values, Conversion,
    ::testing::Values(
        ConversionCase{"UnsignedBelow2To31", QVariant(2147483647u), "2147483647"},
        ConversionCase{"UnsignedAt2To31", QVariant(2147483648u), "2147483648.0"},
        ConversionCase{"IntMinimum", QVariant(std::numeric_limits<int>::min()), "-2147483648"},
        ConversionCase{"LongBelowIntMinimum", QVariant(qint64(-2147483649LL)), "-2147483649.0"},
        ConversionCase{"UnsignedLongSmall", QVariant(quint64(42)), "42"},
        ConversionCase{"Bool", QVariant(true), "true"}, ConversionCase{"WholeDouble", QVariant(2.0), "2.0"},
        ConversionCase{"Float", QVariant(0.5f), "0.5"}, ConversionCase{"Text", QVariant(QStringLiteral("x")), "\"x\""},
        ConversionCase{"Invalid", QVariant(), "\"\""}, ConversionCase{"List", QVariant(QVariantList{1, 2}), "\"\""},
        ConversionCase{"Map", QVariant(QVariantMap{{QStringLiteral("a"), 1}}), "\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportingTest, BreadcrumbDataUserAndMessageLevels) {
    start();
    // The empty third argument adds no field: the user object sent holds just the id and the
    // username.
    SentryBridge::setUser(QStringLiteral("u-7"), QStringLiteral("ann"), QString());
    SentryBridge::addBreadcrumb(QStringLiteral("app"), QStringLiteral("info"), QStringLiteral("with data"),
                                {{QStringLiteral("operationId"), 2147483648u}, {QStringLiteral("small"), 5u}});
    SentryBridge::addBreadcrumb(QStringLiteral("app"), QStringLiteral("debug"), QStringLiteral("quiet"), {});
    // recordMessage() is called on an object while the other calls are static, yet its crumbs land
    // in the same ring.
    SentryBridge bridge;
    // The number picks the level: 2 becomes error, 1 warning, and -1 info.
    bridge.recordMessage(QStringLiteral("qml two"), 2);
    bridge.recordMessage(QStringLiteral("qml one"), 1);
    bridge.recordMessage(QStringLiteral("qml minus"), -1);
    SentryBridge::captureCritical(QStringLiteral("test.crumbs"), QStringLiteral("r"), {});
    // Runs before the flush, yet the first event still carries the user: the scope is copied into
    // the event at capture time, so a later change affects later events alone.
    SentryBridge::clearUser();
    SentryBridge::captureCritical(QStringLiteral("test.crumbs"), QStringLiteral("no user"), {});
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));

    const QList<QJsonObject> events = criticalEvents(ingest_, QStringLiteral("test.crumbs"));
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].value(QStringLiteral("user")).toObject(),
              (QJsonObject{{QStringLiteral("id"), QStringLiteral("u-7")},
                           {QStringLiteral("username"), QStringLiteral("ann")}}));
    EXPECT_FALSE(events[1].contains(QStringLiteral("user")));

    const QJsonArray crumbs = breadcrumbsOf(events[0]);
    // Two crumbs from addBreadcrumb() and three from recordMessage(). The event does not list a
    // crumb for itself.
    ASSERT_EQ(crumbs.size(), 5);
    QStringList levels;
    for (const QJsonValue& c : crumbs) levels << c.toObject().value(QStringLiteral("level")).toString();
    EXPECT_EQ(levels, (QStringList{"info", "debug", "error", "warning", "info"}));
    EXPECT_EQ(crumbs[2].toObject().value(QStringLiteral("category")).toString(), QStringLiteral("qml"));
    // An empty data map leaves the key out altogether.
    EXPECT_FALSE(crumbs[1].toObject().contains(QStringLiteral("data")));
    // On the wire, the id at 2^31 is a double and the small one an integer.
    const QByteArray raw = ingest_.Envelopes()[0].raw;
    // Searches the raw bytes because QJsonObject would no longer show how the number was written.
    EXPECT_TRUE(raw.contains("\"operationId\":2147483648.0")) << raw.constData();
    // The closing brace rules out "5.0" and also fixes "small" as the last key of the data.
    EXPECT_TRUE(raw.contains("\"small\":5}"));

    QStringList logged;
    for (const QJsonValue& entry : ingest_.LogEntries()) {
        logged << entry.toObject().value(QStringLiteral("level")).toString() + QLatin1Char(' ') +
                      entry.toObject().value(QStringLiteral("body")).toString();
    }
    EXPECT_TRUE(logged.contains(QStringLiteral("error [qml] qml two")));
    EXPECT_TRUE(logged.contains(QStringLiteral("warn [qml] qml one")));
    EXPECT_TRUE(logged.contains(QStringLiteral("info [qml] qml minus")));
    // A debug breadcrumb stays in the event's ring, where it was counted above, but makes no log
    // entry.
    EXPECT_FALSE(logged.contains(QStringLiteral("debug [app] quiet")));
    EXPECT_FALSE(logged.join(QLatin1Char('\n')).contains(QStringLiteral("quiet")));
}

TEST_F(ReportingTest, SecretsNeverLeaveAndPathsBecomeFileNames) {
    start();
    // One message mixes a local path, a callback address and a signed download address, since each
    // is treated differently: the path shrinks to its file name, while the addresses keep their
    // query names and lose the values.
    SentryBridge::addBreadcrumb(
        QStringLiteral("auth"), QStringLiteral("info"),
        QStringLiteral("opened /home/ann/Documents/plan.pdf after brenvo://callback?code=c0de42&state=s"
                       " from https://cdn.example/plan.pdf?X-Amz-Signature=5e9a7b&sig=d3adb3"),
        {{QStringLiteral("path"), QStringLiteral("/home/ann/private/report.txt")},
         {QStringLiteral("access_token"), QStringLiteral("tok-123")},
         {QStringLiteral("route"), QStringLiteral("/api/user/login")}});
    // Contexts and the extra data of events have to be redacted too, so each gets a secret of its
    // own under a telling key name.
    SentryBridge::setContext(QStringLiteral("session"), {{QStringLiteral("refreshToken"), QStringLiteral("rt-9")}});
    SentryBridge::captureCritical(QStringLiteral("test.secrets"), QStringLiteral("r"),
                                  {{QStringLiteral("domainPriKey"), QStringLiteral("k-55")}});
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    QByteArray everything;
    // Joins the bytes of each envelope, logs included, because a breadcrumb's text also goes out
    // as a log entry and could leak there even if the event is redacted.
    for (const auto& envelope : ingest_.Envelopes()) everything += envelope.raw;
    // "/home/ann" covers the user's folder in the message and in the data. The long hexadecimal
    // entry is the client's key, which travels in the auth header and has no place in the
    // envelope.
    for (const char* secret :
         {"c0de42", "tok-123", "rt-9", "k-55", "/home/ann", "0123456789abcdef0123456789abcdef", "5e9a7b", "d3adb3"}) {
        EXPECT_FALSE(everything.contains(secret)) << secret;
    }
    const QJsonObject crumb =
        breadcrumbsOf(criticalEvents(ingest_, QStringLiteral("test.secrets")).value(0))[0].toObject();
    // The https path /plan.pdf is left alone, although the local path before it was cut down; just
    // the values after "=" are replaced.
    EXPECT_EQ(crumb.value(QStringLiteral("message")).toString(),
              QStringLiteral("opened plan.pdf after brenvo://callback?code=<redacted>&state=<redacted>"
                             " from https://cdn.example/plan.pdf?X-Amz-Signature=<redacted>&sig=<redacted>"));
    const QJsonObject data = crumb.value(QStringLiteral("data")).toObject();
    EXPECT_EQ(data.value(QStringLiteral("path")).toString(), QStringLiteral("report.txt"));
    // A route begins with a slash like a file path but has to stay whole, or the report would no
    // longer tell which call was made.
    EXPECT_EQ(data.value(QStringLiteral("route")).toString(), QStringLiteral("/api/user/login"));
}

TEST_F(ReportingTest, ContextsAndTagsOfTheMachine) {
    start();
    // Fills the contexts and the tags checked below, so it has to run before the capture that
    // takes them along.
    SentryBridge::installStartupContexts(QStringLiteral("1.1.4"));
    SentryBridge::captureCritical(QStringLiteral("test.contexts"), QStringLiteral("r"), {});
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    const QJsonObject event = criticalEvents(ingest_, QStringLiteral("test.contexts")).value(0);
    const QJsonObject contexts = event.value(QStringLiteral("contexts")).toObject();
    const QJsonObject device = contexts.value(QStringLiteral("device")).toObject();
    EXPECT_EQ(device.value(QStringLiteral("family")).toString(), QStringLiteral("Desktop"));
    // The real figures differ from machine to machine, so they are checked for being present and
    // plausible, not for exact values.
    EXPECT_GT(device.value(QStringLiteral("processor_count")).toInt(), 0);
    // Read as a double, because toInt() gives 0 for a number beyond the int range: 16 GiB is
    // 17179869184 bytes.
    EXPECT_GT(device.value(QStringLiteral("memory_size")).toDouble(), 0);
    // The trailing Z marks the time as UTC, which makes reports from different time zones
    // comparable.
    EXPECT_TRUE(device.value(QStringLiteral("boot_time")).toString().endsWith(QLatin1Char('Z')));
    const QJsonObject app = contexts.value(QStringLiteral("app")).toObject();
    EXPECT_EQ(app.value(QStringLiteral("app_version")).toString(), QStringLiteral("1.1.4"));
    EXPECT_GT(app.value(QStringLiteral("app_memory")).toDouble(), 0);
    EXPECT_TRUE(app.value(QStringLiteral("app_start_time")).toString().endsWith(QLatin1Char('Z')));
    EXPECT_EQ(contexts.value(QStringLiteral("runtime")).toObject().value(QStringLiteral("name")).toString(),
              QStringLiteral("Qt"));
    EXPECT_TRUE(contexts.value(QStringLiteral("culture")).toObject().contains(QStringLiteral("timezone")));
    const QJsonObject tags = event.value(QStringLiteral("tags")).toObject();
    EXPECT_EQ(tags.value(QStringLiteral("app_version")).toString(), QStringLiteral("1.1.4"));
    EXPECT_EQ(tags.value(QStringLiteral("qt_version")).toString(), QString::fromLatin1(qVersion()));
}

// Counts every Qt message while it lives.
std::atomic<int> g_messages{0};
// Qt takes a plain function pointer here, so the count has to be global; it is atomic because
// messages can come from the client's own threads.
void countingHandler(QtMsgType, const QMessageLogContext&, const QString&) { ++g_messages; }

// The program's message handler reports through these same calls, so a Qt message raised inside
// one of them could lead straight back into reporting.
TEST_F(ReportingTest, ReportingCallsEmitNoQtMessage) {
    g_messages = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countingHandler);
    // A refused address has to be just as quiet, and must not prevent the valid start that
    // follows.
    crashreport::init(options(QStringLiteral("not a dsn")));
    start(options(ingest_.Dsn()));
    SentryBridge::installStartupContexts(QStringLiteral("1.1.4"));
    SentryBridge::addBreadcrumb(QStringLiteral("qt"), QStringLiteral("fatal"), QStringLiteral("m"),
                                {{QStringLiteral("location"), QStringLiteral("a.cpp:1 f")}});
    SentryBridge::setUser(QStringLiteral("u"), QStringLiteral("n"), QStringLiteral("e@example.org"));
    SentryBridge::captureCritical(QStringLiteral("test.quiet"), QStringLiteral("r"), {});
    SentryBridge::refreshRuntimeContext();
    crashreport::flush(cdrc::testsupport::kWaitBound);
    // Closing is part of the counted span, so messages raised during shutdown count as well.
    crashreport::close();
    // Put back before the check. A failed assertion inside start() ends that function but not this
    // test, so this line is still reached.
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_messages.load(), 0);
}

TEST_F(ReportingTest, MessageHandlerReportsThroughTheBridge) {
    start();
    ProgramLog log;
    // The log is a local object whose handle() is called directly; it is not installed as Qt's
    // handler.
    log.setCrashReportSink(&SentryBridge::messageHandlerSink());
    // Swallows what the log passes on, so the test's messages do not reach the console.
    log.setPreviousHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    log.handle(QtWarningMsg, context, QStringLiteral("No WebView plug-in found!"));
    // The repeat has the same key and reason, so it adds no second event.
    log.handle(QtWarningMsg, context, QStringLiteral("No WebView plug-in found!"));
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    const QList<QJsonObject> events = criticalEvents(ingest_, QStringLiteral("startup.webview_unavailable"));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value(QStringLiteral("extra")).toObject().value(QStringLiteral("message")).toString(),
              QStringLiteral("No WebView plug-in found!"));
    const QJsonArray crumbs = breadcrumbsOf(events[0]);
    // Keeps last() away from an empty array.
    ASSERT_GE(crumbs.size(), 1);
    // The message's own crumb has to be in the event it triggers, which means that it is recorded
    // before the event is captured.
    EXPECT_EQ(crumbs.last().toObject().value(QStringLiteral("category")).toString(), QStringLiteral("qt"));
}

TEST_F(ReportingTest, FatalMessageOnAWorkerThreadFlushesWithoutHanging) {
    start();
    ProgramLog log;
    log.setCrashReportSink(&SentryBridge::messageHandlerSink());
    log.setPreviousHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    std::atomic<bool> returned{false};
    // Captures log and returned by reference, so the thread has to be joined before either goes
    // out of scope. handle() is called directly because a real qFatal() would abort the process
    // once the handler returned.
    std::thread worker([&] {
        // Other threads keep reporting while the fatal path flushes.
        log.handle(QtFatalMsg, QMessageLogContext(nullptr, 0, nullptr, "cdrc"), QStringLiteral("fatal on worker"));
        returned = true;
    });
    // Adds at most 20 crumbs and stops early once the worker is done, which makes this thread
    // compete with the flush for whatever state they share.
    for (int i = 0; i < 20 && !returned; ++i) {
        SentryBridge::addBreadcrumb(QStringLiteral("app"), QStringLiteral("info"), QStringLiteral("busy"), {});
    }
    // Has no time limit: a deadlock between the fatal path and the loop above would show as a test
    // that does not end.
    worker.join();
    EXPECT_TRUE(returned);
    // The fatal breadcrumb's log entry went out before the handler returned.
    bool sent = false;
    // Calling flush() before this loop would defeat the check, as it would also send an entry that
    // the handler had left behind.
    for (const QJsonValue& entry : ingest_.LogEntries()) {
        sent = sent ||
               (entry.toObject().value(QStringLiteral("level")).toString() == QStringLiteral("fatal") &&
                entry.toObject().value(QStringLiteral("body")).toString() == QStringLiteral("[qt] fatal on worker"));
    }
    EXPECT_TRUE(sent);
}

TEST(SentryBridgeMeta, HasExactlyTheTwoInvokables) {
    const QMetaObject& meta = SentryBridge::staticMetaObject;
    // Subtracting methodOffset() leaves out what is inherited from QObject. It has to be an
    // ASSERT, since the indexes below are valid only if both methods exist.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 2);
    // moc stores normalized signatures, without spaces, const or references, so the text has to be
    // written that way.
    EXPECT_EQ(meta.method(meta.methodOffset()).methodSignature(), "recordMessage(QString,int)");
    EXPECT_EQ(meta.method(meta.methodOffset() + 1).methodSignature(), "recordMessage(QString)");
}

TEST(SystemFigures, ParsesTheProcFiles) {
    const QByteArray meminfo = "MemTotal:       16318480 kB\nMemFree:          512000 kB\nMemAvailable:   8000000 kB\n";
    // The file counts in units of 1024 bytes: 16318480 kB gives 16710123520 bytes, which no longer
    // fits 32 bits.
    EXPECT_EQ(SystemFigures::meminfoBytes(meminfo, "MemTotal"), 16318480LL * 1024);
    EXPECT_EQ(SystemFigures::meminfoBytes(meminfo, "MemFree"), 512000LL * 1024);
    // "Mem" begins each of the three lines but is the full name of none, so it must not match; a
    // name that is not found gives 0.
    EXPECT_EQ(SystemFigures::meminfoBytes(meminfo, "Mem"), 0);
    EXPECT_EQ(SystemFigures::meminfoBytes("", "MemTotal"), 0);
    EXPECT_EQ(SystemFigures::bootTimeFromStat("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"),
              QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    // Without a btime line the result is an invalid date rather than 1970.
    EXPECT_FALSE(SystemFigures::bootTimeFromStat("cpu 1\n").isValid());
    // The "model" line comes before "model name" and must not be taken for it. The double space
    // before "CPU" is reduced to one.
    EXPECT_EQ(SystemFigures::processorNameFromCpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\nmodel "
                                                      "name\t: Intel(R) Xeon(R)  CPU @ 2.00GHz\n"),
              QStringLiteral("Intel(R) Xeon(R) CPU @ 2.00GHz"));
    EXPECT_EQ(SystemFigures::processorNameFromCpuinfo("processor\t: 0\n"), QString());
    // The second field counts resident pages: 350 pages of 4096 bytes are 1433600 bytes. The first
    // field, 2000, is the total size and is not used.
    EXPECT_EQ(SystemFigures::residentBytesFromStatm("2000 350 100 1 0 80 0\n", 4096), 350 * 4096);
    EXPECT_EQ(SystemFigures::residentBytesFromStatm("", 4096), 0);
}

}  // namespace
