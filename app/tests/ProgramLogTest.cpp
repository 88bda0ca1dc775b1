/*
 * Feeds messages into a ProgramLog and checks where they come out: the log file on disk, a
 * recording crash report sink, and a recording previous handler. Fixture tests call handle
 * directly on a log of their own, so type, context and text are exact; the later group goes
 * through Qt's message functions and the process-wide instance. RecordingSink and g_passed collect
 * what left the log, and the file is read back while the log is still open. The expectations
 * therefore cover line format, redaction, suppression, file modes, re-entry and concurrent
 * writers.
 */
#include "reporting/CrashReportSink.h"
#include "shell/ProgramLog.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using cdrc::testsupport::ReadFile;
using cdrc::testsupport::TempDir;

struct Breadcrumb {
    QString category, level, message;
    QVariantMap data;
};
struct Critical {
    QString key, reason;
    QVariantMap data;
};

// The mutex protects the vectors while messages are being handled. Tests read them without it, so
// they must do so after handling has ended and other threads have been joined.
class RecordingSink : public CrashReportSink {
public:
    void addBreadcrumb(const QString& category, const QString& level, const QString& message,
                       const QVariantMap& data) override {
        QMutexLocker lock(&mutex);
        breadcrumbs.push_back({category, level, message, data});
        // Runs with the mutex held, and QMutex is not recursive by default. A callback whose
        // message came back to this sink on the same thread would block here, so the re-entry
        // tests depend on the nested message being kept away from it.
        if (onBreadcrumb) onBreadcrumb();
    }
    void captureCritical(const QString& key, const QString& reason, const QVariantMap& data) override {
        QMutexLocker lock(&mutex);
        criticals.push_back({key, reason, data});
    }
    void flush(std::chrono::milliseconds timeout) override {
        QMutexLocker lock(&mutex);
        flushes.push_back(timeout);
    }

    QMutex mutex;
    std::vector<Breadcrumb> breadcrumbs;
    std::vector<Critical> criticals;
    std::vector<std::chrono::milliseconds> flushes;
    std::function<void()> onBreadcrumb;
};

// What reached the previous handler.
struct PassedOn {
    QtMsgType type;
    QString message;
};
// Global because a Qt message handler is a plain function pointer and cannot carry a fixture
// along. The contents outlive a test, hence the clear() in both SetUp methods.
QMutex g_passedMutex;
std::vector<PassedOn> g_passed;

void recordingPreviousHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    QMutexLocker lock(&g_passedMutex);
    g_passed.push_back({type, message});
}

class ProgramLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_passed.clear();
        ASSERT_TRUE(log_.open(tmp_.path()));
        log_.setCrashReportSink(&sink_);
        log_.setPreviousHandler(recordingPreviousHandler);
    }
    // Log lines after the two start lines, each without its time stamp.
    QStringList messageLines() const {
        // The file is read while log_ still has it open, so this works because a line is on disk
        // by the time handle returns.
        QStringList lines = QString::fromUtf8(ReadFile(logPath())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Drops the separator and the "Application started" line. This fits a log opened once; a
        // second open adds two more such lines further down.
        lines = lines.mid(2);
        for (QString& line : lines) {
            EXPECT_TRUE(kStamp.match(line).hasMatch()) << line.toStdString();
            // The stamp is 10 characters of date, a T, 8 of time and a space: 10 + 1 + 8 + 1 = 20.
            line = line.mid(20);
        }
        return lines;
    }
    QString logPath() const { return tmp_.filePath(QStringLiteral("logs/cindrel-client.log")); }

    static inline const QRegularExpression kStamp{QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d )")};
    // Members are destroyed in reverse order: log_ goes first, while the sink it points to and the
    // folder it writes in still exist.
    TempDir tmp_;
    RecordingSink sink_;
    ProgramLog log_;
};

struct MessageCase {
    // Becomes the test name's suffix, so GoogleTest needs it to be unique and made of letters,
    // digits or underscores.
    const char* name;
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
    QString expectedLine;     // after the time stamp
    QString breadcrumbLevel;  // empty: no breadcrumb
    QString location;         // the breadcrumb's "location", empty: no data
    QString criticalKey;      // empty: no critical event
};

// GoogleTest finds this by overload and prints the row's name in failures instead of the raw bytes
// of the struct.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class MessageTable : public ProgramLogTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageTable, LineBreadcrumbAndCriticalEvent) {
    const MessageCase& c = GetParam();
    const QMessageLogContext context(c.file, c.line, c.function, c.category);
    // Calling handle directly also makes the fatal row possible: qFatal would abort the process
    // once the handler returned.
    log_.handle(c.type, context, c.text);

    EXPECT_EQ(messageLines(), QStringList{c.expectedLine});
    if (c.breadcrumbLevel.isEmpty()) {
        EXPECT_TRUE(sink_.breadcrumbs.empty());
    } else {
        ASSERT_EQ(sink_.breadcrumbs.size(), 1u);
        EXPECT_EQ(sink_.breadcrumbs[0].category, QStringLiteral("qt"));
        EXPECT_EQ(sink_.breadcrumbs[0].level, c.breadcrumbLevel);
        EXPECT_EQ(sink_.breadcrumbs[0].message, c.text);
        // Without a location the data must be an empty map, not a map holding an empty "location".
        const QVariantMap expectedData =
            c.location.isEmpty() ? QVariantMap() : QVariantMap{{QStringLiteral("location"), c.location}};
        EXPECT_EQ(sink_.breadcrumbs[0].data, expectedData);
    }
    if (c.criticalKey.isEmpty()) {
        EXPECT_TRUE(sink_.criticals.empty());
    } else {
        ASSERT_EQ(sink_.criticals.size(), 1u);
        EXPECT_EQ(sink_.criticals[0].key, c.criticalKey);
        EXPECT_EQ(sink_.criticals[0].data.value(QStringLiteral("message")).toString(), c.text);
    }
    // A fatal message ends the process in real use, so the sink gets one flush with a 5000 ms
    // limit; other types must not wait for one.
    EXPECT_EQ(sink_.flushes.size(), c.type == QtFatalMsg ? 1u : 0u);
    if (c.type == QtFatalMsg) {
        EXPECT_EQ(sink_.flushes[0], std::chrono::milliseconds(5000));
    }
    // Holds for all rows: a message without a breadcrumb is still handed on.
    ASSERT_EQ(g_passed.size(), 1u);
    EXPECT_EQ(g_passed[0].type, c.type);
    EXPECT_EQ(g_passed[0].message, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MessageTable,
    ::testing::Values(
        MessageCase{"DebugFileWithoutLine", QtDebugMsg, "a.cpp", 0, "f", "default", "hello", "[DEBUG] a.cpp f hello",
                    "debug", "a.cpp f", ""},
        MessageCase{"InfoFileLineFunction", QtInfoMsg, "a.cpp", 12, "f", "default", "hello", "[INFO] a.cpp:12 f hello",
                    "info", "a.cpp:12 f", ""},
        MessageCase{"FunctionOnly", QtInfoMsg, nullptr, 0, "g", "default", "x", "[INFO] g x", "info", "g", ""},
        MessageCase{"QmlCategory", QtWarningMsg, nullptr, 0, nullptr, "qml", "binding loop", "[WARN] qml binding loop",
                    "warning", "qml", ""},
        MessageCase{"NoLocationAtAll", QtCriticalMsg, nullptr, 0, nullptr, nullptr, "bad", "[ERROR] bad", "error", "",
                    ""},
        MessageCase{"BridgeWarningHasNoBreadcrumb", QtWarningMsg, nullptr, 0, nullptr, "cdrc",
                    "No WebView plug-in found!", "[WARN] cdrc No WebView plug-in found!", "", "", ""},
        MessageCase{"WebViewMissing", QtWarningMsg, nullptr, 0, nullptr, "default", "No WebView plug-in found!",
                    "[WARN] default No WebView plug-in found!", "warning", "default", "startup.webview_unavailable"},
        MessageCase{"PipelineTextInACriticalMessage", QtCriticalMsg, nullptr, 0, nullptr, "default",
                    "Failed to build graphics pipeline state",
                    "[ERROR] default Failed to build graphics pipeline state", "error", "default",
                    "render.pipeline_failed"},
        MessageCase{"ShaderWarning", QtWarningMsg, nullptr, 0, nullptr, "default", "MSL function for entry point x",
                    "[WARN] default MSL function for entry point x", "warning", "default", "render.pipeline_failed"},
        MessageCase{"ClipboardTextAsInfo", QtInfoMsg, nullptr, 0, nullptr, "default", "Retrying to obtain clipboard",
                    "[INFO] default Retrying to obtain clipboard", "info", "default", ""},
        MessageCase{"FatalOfTheBridgeCategory", QtFatalMsg, nullptr, 0, nullptr, "cdrc", "boom", "[FATAL] cdrc boom",
                    "fatal", "cdrc", ""},
        MessageCase{"NonAscii", QtInfoMsg, nullptr, 0, nullptr, "default", QString::fromUtf8("数据 ünïcode"),
                    QString::fromUtf8("[INFO] default 数据 ünïcode"), "info", "default", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramLogTest, ClipboardRetryWarningLeavesNoTrace) {
    // The message type matters as well as the text: the ClipboardTextAsInfo row sends the same
    // phrase as info and it is logged.
    log_.handle(QtWarningMsg, QMessageLogContext(), QStringLiteral("xcb: Retrying to obtain clipboard."));
    EXPECT_TRUE(messageLines().isEmpty());
    EXPECT_TRUE(sink_.breadcrumbs.empty());
    EXPECT_TRUE(g_passed.empty());
}

TEST_F(ProgramLogTest, PipelineWarningsAfterTheTenthAreSuppressed) {
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    for (int i = 1; i <= 15; ++i) {
        log_.handle(QtWarningMsg, context, QStringLiteral("Failed to build graphics pipeline state #%1").arg(i));
    }
    const QStringList lines = messageLines();
    // Messages 1 to 10 are written, the 11th is replaced by one notice, and 12 to 15 add nothing:
    // 10 + 1 = 11 lines. The notice goes to the file alone, so the other counts stay at 10.
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines[9], QStringLiteral("[WARN] default Failed to build graphics pipeline state #10"));
    EXPECT_EQ(lines[10], QStringLiteral("[WARN] default further graphics pipeline warnings suppressed"));
    EXPECT_EQ(sink_.breadcrumbs.size(), 10u);
    EXPECT_EQ(sink_.criticals.size(), 10u);  // sent once by crash reporting, which keeps the pairs
    EXPECT_EQ(g_passed.size(), 10u);

    // Other messages, and pipeline texts of other types, still go through.
    log_.handle(QtCriticalMsg, context, QStringLiteral("Failed to build graphics pipeline state"));
    log_.handle(QtInfoMsg, context, QStringLiteral("after"));
    // 11 earlier lines plus these two. The used-up limit applies to warnings, not to the same text
    // sent as critical.
    EXPECT_EQ(messageLines().size(), 13);
}

TEST_F(ProgramLogTest, SecretsInMessagesNeverReachTheLog) {
    // One message carries secrets in several shapes: a callback address's query, a JSON field, an
    // authorization header and signed download parameters.
    const QString text = QStringLiteral(
        "callback brenvo://callback?code=4f9c2a&state=s-1 reply {\"access_token\":\"eyJhbGci\",\"user\":\"ann\"} "
        "header Authorization: Bearer eyJzdWIi "
        "download https://cdn.example/a.run?X-Amz-Date=20240101&X-Amz-Signature=9f86d0e1&sig=77aa55");
    log_.handle(QtInfoMsg, QMessageLogContext(), text);
    const QString written = QString::fromUtf8(ReadFile(logPath()));
    // All three outputs are checked, since redacting just the file would still let the text out
    // through crash reporting or the previous handler.
    for (const QString& secret : {QStringLiteral("4f9c2a"), QStringLiteral("eyJhbGci"), QStringLiteral("eyJzdWIi"),
                                  QStringLiteral("9f86d0e1"), QStringLiteral("77aa55")}) {
        EXPECT_FALSE(written.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(sink_.breadcrumbs[0].message.contains(secret));
        EXPECT_FALSE(g_passed[0].message.contains(secret));
    }
    EXPECT_TRUE(written.contains(QStringLiteral("code=<redacted>&state=<redacted>")));
    // An ordinary field next to a redacted one must survive, which shows that values are replaced
    // rather than the whole message dropped.
    EXPECT_TRUE(written.contains(QStringLiteral("\"user\":\"ann\"")));
    EXPECT_TRUE(written.contains(QStringLiteral("Bearer <redacted>")));
}

// The log tells what the user did. Under a umask that lets everybody read,
// the log and its folder are still the owner's alone, and a log an earlier
// version left readable is narrowed when it is opened again.
TEST_F(ProgramLogTest, LogAndItsFolderAreOwnerOnly) {
    // lstat looks at the path itself and does not follow a link. A failed call yields 0, which
    // matches neither expected mode, so a missing file fails the check.
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // With umask 022 a plainly created file would end up 0644 and a folder 0755, so finding 0600
    // and 0700 shows the log narrows them itself. The umask belongs to the whole process and must
    // be put back.
    const mode_t old_umask = ::umask(022);
    const QString fresh = tmp_.filePath(QStringLiteral("fresh"));
    ProgramLog created;
    const bool opened = created.open(fresh);
    // As earlier versions left them.
    const QString older = tmp_.filePath(QStringLiteral("older"));
    const QString olderLog = older + QStringLiteral("/logs/") + QFileInfo(logPath()).fileName();
    QDir().mkpath(older + QStringLiteral("/logs"));
    cdrc::testsupport::WriteFile(olderLog, "earlier run\n");
    ::chmod(QFile::encodeName(older + QStringLiteral("/logs")).constData(), 0755);
    ::chmod(QFile::encodeName(olderLog).constData(), 0644);
    ProgramLog reopened;
    const bool reopenedOk = reopened.open(older);
    ::umask(old_umask);
    // Checked after the umask is restored, because a failing ASSERT leaves the function at once.
    ASSERT_TRUE(opened);
    ASSERT_TRUE(reopenedOk);
    for (const QString& root : {fresh, older}) {
        SCOPED_TRACE(root.toStdString());
        EXPECT_EQ(mode(root + QStringLiteral("/logs")), 0700u);
        EXPECT_EQ(mode(root + QStringLiteral("/logs/") + QFileInfo(logPath()).fileName()), 0600u);
    }
    EXPECT_TRUE(ReadFile(olderLog).startsWith("earlier run\n")) << "reopening appends";
}

TEST_F(ProgramLogTest, ReopeningAppendsAndNoFileStillReports) {
    log_.handle(QtInfoMsg, QMessageLogContext(), QStringLiteral("first run"));
    ProgramLog second;
    ASSERT_TRUE(second.open(tmp_.path()));
    const QStringList lines = QString::fromUtf8(ReadFile(logPath())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Two start lines, "first run", then two more start lines from the second open.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QString(30, QLatin1Char('=')));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [INFO] Application started")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("first run")));
    EXPECT_EQ(lines[3], lines[0]);

    // A log that could not be opened: breadcrumbs and the previous handler still run.
    cdrc::testsupport::WriteFile(tmp_.filePath(QStringLiteral("blocked")), "file");
    ProgramLog closed;
    // A regular file sits where the root folder should be, so no logs folder can be made below it.
    EXPECT_FALSE(closed.open(tmp_.filePath(QStringLiteral("blocked"))));
    closed.setCrashReportSink(&sink_);
    closed.setPreviousHandler(recordingPreviousHandler);
    closed.handle(QtWarningMsg, QMessageLogContext(), QStringLiteral("no file"));
    // back() is needed because both recorders already hold "first run" from log_.
    EXPECT_EQ(sink_.breadcrumbs.back().message, QStringLiteral("no file"));
    EXPECT_EQ(g_passed.back().message, QStringLiteral("no file"));
}

// The installed handler: a message raised while a message is handled on the
// same thread goes to the previous handler only, and several threads write
// whole lines.
class InstalledHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_passed.clear();
        ASSERT_TRUE(ProgramLog::instance().open(tmp_.path()));
        ProgramLog::instance().setCrashReportSink(&sink_);
        installMessageHandler();
        // Set after installing, so the recorder stands whatever handler installMessageHandler
        // found in place.
        ProgramLog::instance().setPreviousHandler(recordingPreviousHandler);
    }
    void TearDown() override {
        // The instance outlives the fixture. Qt's default handler is restored before the sink is
        // detached, so later messages do not reach a destroyed sink.
        qInstallMessageHandler(nullptr);
        ProgramLog::instance().setCrashReportSink(nullptr);
    }
    QStringList lines() const {
        return QString::fromUtf8(ReadFile(tmp_.filePath(QStringLiteral("logs/cindrel-client.log"))))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            .mid(2);
    }

    TempDir tmp_;
    RecordingSink sink_;
};

TEST_F(InstalledHandlerTest, MessageRaisedInsideTheHandlerDoesNotRecurse) {
    std::atomic<int> depth{0};
    // Qt itself does not re-enter an installed handler on the same thread, so the nested warning
    // gets Qt's default output and the callback runs once.
    sink_.onBreadcrumb = [&depth] {
        if (depth.fetch_add(1) < 3) {
            qWarning("raised by crash reporting");
        }
    };
    qWarning("outer");
    EXPECT_EQ(depth.load(), 1);
    const QStringList written = lines();
    ASSERT_EQ(written.size(), 1);
    EXPECT_TRUE(written[0].endsWith(QStringLiteral("outer")));
    // The nested message goes to the standard error output only: neither the
    // log, crash reporting nor the chain sees it.
    ASSERT_EQ(g_passed.size(), 1u);
    EXPECT_EQ(g_passed[0].message, QStringLiteral("outer"));
    EXPECT_EQ(sink_.breadcrumbs.size(), 1u);
}

TEST_F(InstalledHandlerTest, DirectReentryGoesToThePreviousHandlerOnly) {
    // Calling messageHandler directly bypasses Qt's own protection, so the log has to notice the
    // re-entry itself, even though the outer message entered through handle.
    sink_.onBreadcrumb = [] { messageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("re-entered")); };
    ProgramLog::instance().handle(QtInfoMsg, QMessageLogContext(), QStringLiteral("outer"));
    EXPECT_EQ(lines().size(), 1);
    EXPECT_EQ(sink_.breadcrumbs.size(), 1u);
    ASSERT_EQ(g_passed.size(), 2u);
    // The nested message comes first: it is raised during the outer breadcrumb, before the outer
    // message is handed on.
    EXPECT_EQ(g_passed[0].message, QStringLiteral("re-entered"));
    EXPECT_EQ(g_passed[1].message, QStringLiteral("outer"));
}

TEST_F(InstalledHandlerTest, SeveralThreadsWriteWholeLines) {
    constexpr int kThreads = 6;
    constexpr int kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i) {
                qInfo("thread %d message %d %s", t, i, "payload-payload-payload-payload");
            }
        });
    }
    for (std::thread& thread : threads) {
        // Joining comes before any reading, as the file and the sink must have stopped changing.
        thread.join();
    }
    const QStringList written = lines();
    ASSERT_EQ(written.size(), kThreads * kMessages);
    // The anchors reject lines that were mixed or cut. The ".*" leaves room for the location,
    // which depends on whether the build records file and function.
    const QRegularExpression shape(QStringLiteral(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[INFO\] .*thread (\d+) message (\d+) payload-payload-payload-payload$)"));
    QSet<QString> seen;
    for (const QString& line : written) {
        const QRegularExpressionMatch match = shape.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        seen.insert(match.captured(1) + QLatin1Char('/') + match.captured(2));
    }
    // Pairs such as "3/17" are unique, so 6 * 200 = 1200 distinct pairs in 1200 lines means none
    // was lost or doubled.
    EXPECT_EQ(seen.size(), kThreads * kMessages);
    EXPECT_EQ(sink_.breadcrumbs.size(), static_cast<size_t>(kThreads * kMessages));
}

}  // namespace
