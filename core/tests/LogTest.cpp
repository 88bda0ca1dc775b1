/*
 * Sends records through the core logger and reads them back from the log file and, where a sink is
 * installed, from what the sink was handed. File path, minimum severity and sink are process-wide
 * settings, so the fixture sets all three before a test and resets them after it. Lines are
 * matched against one pattern that splits off time, severity word, thread number and the rest.
 * Tests that loop over a table delete the log file before each row, so a line count belongs to
 * that row alone. The last tests also redirect TMPDIR, because the logger turns to the temporary
 * directory when the set path cannot be opened.
 */
#include "runtime/Log.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using cdrc::Notification;
using cdrc::detail::LogFields;
using cdrc::detail::LogSeverity;
using cdrc::testsupport::TempDir;

namespace {

// Holds copies, because the sink gets message and fields by reference and the tests look at them
// after the call has ended. The member order matters: RecordIntoSink fills it by position.
struct SinkRecord {
    LogSeverity severity;
    QString message;
    LogFields fields;
};

// Every test logs into a file of its own temporary folder and leaves the
// process-wide logger as it found it.
class LogTest : public ::testing::Test {
protected:
    // The minimum is kInfo here, so a test that wants debug records must lower it itself.
    void SetUp() override {
        logPath_ = dir_.filePath(QStringLiteral("cdrc-core.log"));
        cdrc::detail::SetLoggerFilePath(logPath_);
        cdrc::detail::SetLoggerMinSeverity(LogSeverity::kInfo);
        cdrc::detail::SetLoggerSink({});
    }

    // The sink goes first: sinks capture the fixture or locals of the test body by reference, and
    // those locals are already gone when this runs. The empty path puts the logger back on its
    // default location.
    void TearDown() override {
        cdrc::detail::SetLoggerSink({});
        cdrc::detail::SetLoggerMinSeverity(LogSeverity::kInfo);
        cdrc::detail::SetLoggerFilePath(QString());
    }

    // Installs a sink that captures this fixture, so it must be removed before the fixture dies;
    // TearDown does that. The sink runs inside the logging call, so a test can read sunk_ as soon
    // as that call returns.
    void RecordIntoSink() {
        cdrc::detail::SetLoggerSink([this](LogSeverity severity, const QString& message, const LogFields& fields) {
            std::lock_guard<std::mutex> lock(sinkMutex_);
            sunk_.push_back({severity, message, fields});
        });
    }

    // Returns the finished lines of the log. A missing file gives an empty list, which is how
    // tests see that nothing was written. For "a\nb\n" the split yields "a", "b" and an empty
    // piece, and dropping the last piece leaves two lines.
    QStringList FileLines() const {
        if (!QFile::exists(logPath_)) {
            return {};
        }
        const QString text = QString::fromUtf8(cdrc::testsupport::ReadFile(logPath_));
        QStringList lines = text.split(QLatin1Char('\n'));
        // EXPECT is used because ASSERT cannot return from a function with a result. An unfinished
        // last line is reported here and then dropped below.
        EXPECT_TRUE(lines.isEmpty() || lines.last().isEmpty()) << "file does not end with a line feed";
        lines.removeLast();
        return lines;
    }

    TempDir dir_;
    QString logPath_;
    // Guards sunk_ while the sink appends. The tests that use RecordIntoSink log from their own
    // thread only, so they read sunk_ without taking it.
    std::mutex sinkMutex_;
    std::vector<SinkRecord> sunk_;
};

// "<time> [<WORD>] [thread=<id>] <rest>"
const QRegularExpression kLinePattern(
    QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z) \\[([A-Z]+)\\] \\[thread=(\\d+)\\] (.*)$"),
    QRegularExpression::DotMatchesEverythingOption);

// Gives the calling thread's id as a decimal number, the form the third group of kLinePattern
// captures. It matches only lines logged by the thread that calls it.
QString CurrentThreadNumber() { return QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId())); }

// Logs one record per row through LogImpl, which takes the severity as an argument and so also
// accepts a value outside the enum. Each part of the line is then compared on its own.
TEST_F(LogTest, LineFormatTable) {
    struct Case {
        const char* name;
        LogSeverity severity;
        QString message;
        LogFields fields;
        const char* word;
        QString rest;
    };
    // Only tab, CR and LF inside field values are turned into two-character escapes; backslashes
    // and field names go out as they are. An invalid QVariant leaves nothing after the equals
    // sign, as in "none=". Severity 9 has no word of its own and prints as INFO, yet still passes
    // the kInfo minimum.
    const std::vector<Case> cases = {
        {"message only",
         LogSeverity::kInfo,
         QStringLiteral("core_daemon start"),
         {},
         "INFO",
         QStringLiteral("core_daemon start")},
        {"fields in caller order",
         LogSeverity::kWarn,
         QStringLiteral("sync"),
         {{QStringLiteral("zeta"), 1}, {QStringLiteral("alpha"), QStringLiteral("two words")}},
         "WARN",
         QStringLiteral("sync zeta=1 alpha=two words")},
        {"tab cr lf escaped",
         LogSeverity::kError,
         QStringLiteral("m"),
         {{QStringLiteral("v"), QStringLiteral("a\tb\rc\nd")}},
         "ERROR",
         QStringLiteral("m v=a\\tb\\rc\\nd")},
        {"backslash unchanged",
         LogSeverity::kInfo,
         QStringLiteral("m"),
         {{QStringLiteral("path"), QStringLiteral("C:\\dir\\n")}},
         "INFO",
         QStringLiteral("m path=C:\\dir\\n")},
        {"names not escaped",
         LogSeverity::kInfo,
         QStringLiteral("m"),
         {{QStringLiteral("we\tird"), QStringLiteral("x")}},
         "INFO",
         QStringLiteral("m we\tird=x")},
        {"value without text form",
         LogSeverity::kInfo,
         QStringLiteral("m"),
         {{QStringLiteral("none"), QVariant()}, {QStringLiteral("flag"), true}, {QStringLiteral("n"), 4294967295u}},
         "INFO",
         QStringLiteral("m none= flag=true n=4294967295")},
        {"utf-8 text",
         LogSeverity::kInfo,
         QStringLiteral("域"),
         {{QStringLiteral("name"), QStringLiteral("安全")}},
         "INFO",
         QStringLiteral("域 name=安全")},
        {"out of range severity printed as INFO",
         static_cast<LogSeverity>(9),
         QStringLiteral("odd"),
         {},
         "INFO",
         QStringLiteral("odd")},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger appends, so the line of the previous row would otherwise be counted too. The
        // next record creates the file again.
        QFile::remove(logPath_);
        // The stamp has millisecond precision, so the window is widened by one on each side: a
        // record logged at .123 may be stamped anywhere from .122 to .124.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        cdrc::detail::LogImpl(c.severity, c.message, c.fields);
        const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);

        const QStringList lines = FileLines();
        // Fatal, because first() on an empty list is not allowed.
        ASSERT_EQ(lines.size(), 1);
        const auto match = kLinePattern.match(lines.first());
        ASSERT_TRUE(match.hasMatch()) << lines.first().toStdString();
        const QDateTime stamp = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
        // The trailing Z makes Qt read the stamp as UTC. Without it the text would be taken as
        // local time, and the two comparisons below would be off by the zone offset.
        EXPECT_EQ(stamp.timeSpec(), Qt::UTC);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(match.captured(2), QLatin1String(c.word));
        EXPECT_EQ(match.captured(3), CurrentThreadNumber());
        EXPECT_EQ(match.captured(4), c.rest);
    }
}

// Line feeds are escaped in field values but not in the message, so this one record fills two
// lines. The second has no time or thread prefix and is therefore compared whole; the line feed in
// k appears there as a backslash and an n.
TEST_F(LogTest, MessageWithLineFeedIsWrittenUnchanged) {
    cdrc::LogInfo(QStringLiteral("first\nsecond"), {{QStringLiteral("k"), QStringLiteral("a\nb")}});
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 2);
    const auto match = kLinePattern.match(lines[0]);
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(4), QStringLiteral("first"));
    EXPECT_EQ(lines[1], QStringLiteral("second k=a\\nb"));
}

TEST_F(LogTest, SeverityFilter) {
    struct Case {
        LogSeverity minimum;
        LogSeverity severity;
        bool passes;
    };
    // Values outside the enum are filtered by their number too: -1 is dropped at minimum kInfo,
    // while 7 is written at minimum kError.
    const Case cases[] = {
        {LogSeverity::kInfo, LogSeverity::kDebug, false},
        {LogSeverity::kInfo, LogSeverity::kInfo, true},
        {LogSeverity::kInfo, LogSeverity::kWarn, true},
        {LogSeverity::kInfo, LogSeverity::kError, true},
        {LogSeverity::kDebug, LogSeverity::kDebug, true},
        {LogSeverity::kError, LogSeverity::kInfo, false},
        {LogSeverity::kError, LogSeverity::kWarn, true},
        {LogSeverity::kError, LogSeverity::kError, true},
        {LogSeverity::kInfo, static_cast<LogSeverity>(-1), false},
        {LogSeverity::kError, static_cast<LogSeverity>(7), true},
    };
    RecordIntoSink();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << static_cast<int>(c.minimum) << " severity "
                                        << static_cast<int>(c.severity));
        QFile::remove(logPath_);
        // The sink stays installed for the whole loop, so its records have to be cleared for each
        // row just as the file is.
        sunk_.clear();
        cdrc::detail::SetLoggerMinSeverity(c.minimum);
        EXPECT_EQ(cdrc::detail::GetLoggerMinSeverity(), c.minimum);
        cdrc::detail::LogImpl(c.severity, QStringLiteral("filtered"), {});
        // The filter acts before both outputs: a dropped record reaches neither the sink nor the
        // file, and a passing one reaches each of them once.
        EXPECT_EQ(sunk_.size(), c.passes ? 1u : 0u);
        EXPECT_EQ(FileLines().size(), c.passes ? 1 : 0);
    }
}

TEST_F(LogTest, EntryPointsUseTheirSeverity) {
    // Without this the debug record would be dropped and the sink would hold three records instead
    // of four.
    cdrc::detail::SetLoggerMinSeverity(LogSeverity::kDebug);
    RecordIntoSink();
    cdrc::LogDebug(QStringLiteral("d"));
    cdrc::LogInfo(QStringLiteral("i"));
    cdrc::LogWarning(QStringLiteral("w"));
    cdrc::LogError(QStringLiteral("e"), {{QStringLiteral("k"), 1}});
    ASSERT_EQ(sunk_.size(), 4u);
    EXPECT_EQ(sunk_[0].severity, LogSeverity::kDebug);
    EXPECT_EQ(sunk_[1].severity, LogSeverity::kInfo);
    EXPECT_EQ(sunk_[2].severity, LogSeverity::kWarn);
    EXPECT_EQ(sunk_[3].severity, LogSeverity::kError);
    EXPECT_EQ(sunk_[3].message, QStringLiteral("e"));
    ASSERT_EQ(sunk_[3].fields.size(), 1);
    EXPECT_EQ(sunk_[3].fields[0].first, QStringLiteral("k"));
    EXPECT_EQ(sunk_[3].fields[0].second, QVariant(1));

    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("[DEBUG]")));
    EXPECT_TRUE(
        lines[3].endsWith(QStringLiteral("[ERROR] [thread=") + CurrentThreadNumber() + QStringLiteral("] e k=1")));
}

// A sink may log. The inner record is written to the file but not handed to the sink again, which
// would otherwise go on without end.
TEST_F(LogTest, SinkThatLogsDoesNotRecurse) {
    int calls = 0;
    cdrc::detail::SetLoggerSink([&](LogSeverity, const QString& message, const LogFields&) {
        ++calls;
        cdrc::LogInfo(QStringLiteral("inner from ") + message);
    });
    cdrc::LogInfo(QStringLiteral("outer"));
    EXPECT_EQ(calls, 1);
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 2);
    // The sink runs before the outer line is written.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] inner from outer")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] outer")));

    // The guard against re-entry lasts only for the running sink call. A second outer record
    // reaches the sink again, and its inner one still does not, so the count goes from 1 to 2.
    cdrc::LogInfo(QStringLiteral("again"));
    EXPECT_EQ(calls, 2);
}

// An exception from the sink passes through LogInfo to the caller. The sink runs before the file
// is written, so the record it failed on leaves no line.
TEST_F(LogTest, ThrowingSinkLosesOnlyItsRecord) {
    int calls = 0;
    cdrc::detail::SetLoggerSink([&](LogSeverity, const QString&, const LogFields&) {
        if (++calls == 1) {
            throw std::runtime_error("sink failed");
        }
    });
    EXPECT_THROW(cdrc::LogInfo(QStringLiteral("lost")), std::runtime_error);
    EXPECT_TRUE(FileLines().isEmpty());
    // The in-sink flag was cleared: the next record reaches the sink again.
    cdrc::LogInfo(QStringLiteral("kept"));
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(FileLines().size(), 1);
}

// Uses the lifetime of a captured shared pointer to see when the logger lets go of a sink.
TEST_F(LogTest, ReplacedSinkIsDestroyedAndEmptySinkRemoves) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int calls = 0;
    cdrc::detail::SetLoggerSink([token, &calls](LogSeverity, const QString&, const LogFields&) { ++calls; });
    // From here the copy inside the sink is the only owner, so watch expires exactly when the
    // logger's sink is destroyed.
    token.reset();
    cdrc::LogInfo(QStringLiteral("one"));
    EXPECT_EQ(calls, 1);
    // The old sink must be gone by the time this call returns, since callers rely on that to
    // release what the sink captured.
    cdrc::detail::SetLoggerSink({});
    EXPECT_TRUE(watch.expired());
    // Removing the sink does not stop the file output: "one" and "two" both have a line, while
    // calls stays at 1.
    cdrc::LogInfo(QStringLiteral("two"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(FileLines().size(), 2);
}

// Six threads write 150 records each, so 900 whole lines are expected. The long payload makes a
// line that was cut or mixed with another fail the pattern.
TEST_F(LogTest, ConcurrentLoggingWritesWholeLines) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 150;
    // Atomic because the sink is called on whichever thread logs, and these calls may overlap.
    std::atomic<int> sunk{0};
    cdrc::detail::SetLoggerSink([&](LogSeverity, const QString&, const LogFields&) { ++sunk; });
    const QString payload(300, QLatin1Char('x'));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value since the loop changes it while threads run. payload can be a
        // reference because it outlives the joins below.
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kPerThread; ++i) {
                cdrc::LogInfo(
                    QStringLiteral("worker"),
                    {{QStringLiteral("t"), t}, {QStringLiteral("i"), i}, {QStringLiteral("payload"), payload}});
            }
        });
    }
    // All threads must be finished before the counter and the file are read, or records could
    // still be on their way.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(sunk.load(), kThreads * kPerThread);

    // The single digit for t is enough for thread numbers 0 to 5; with more than ten threads the
    // pattern would have to change.
    const QRegularExpression rest(QStringLiteral("^worker t=(\\d) i=(\\d+) payload=x{300}$"));
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), kThreads * kPerThread);
    // Holds the next index expected from each thread. Lines of different threads may mix freely,
    // but a skipped, doubled or swapped line within one thread breaks its count.
    std::vector<int> nextIndex(kThreads, 0);
    for (const QString& line : lines) {
        const auto match = kLinePattern.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        const auto fields = rest.match(match.captured(4));
        ASSERT_TRUE(fields.hasMatch()) << line.toStdString();
        const int t = fields.captured(1).toInt();
        // Each thread's lines appear in the order it wrote them.
        EXPECT_EQ(fields.captured(2).toInt(), nextIndex[t]++);
    }
}

// Redaction goes by the field's name, not by its value. Name and position are kept and only the
// value is replaced, while the neighbouring domain_code passes through untouched.
TEST_F(LogTest, SecretFieldsAreRedacted) {
    RecordIntoSink();
    const char* secretNames[] = {"token",       "access_token",   "refresh_token", "password",   "jwt",
                                 "private_key", "domain_pri_key", "cipher_key",    "credential", "plaintext"};
    for (const char* name : secretNames) {
        SCOPED_TRACE(name);
        QFile::remove(logPath_);
        sunk_.clear();
        cdrc::LogInfo(QStringLiteral("m"), {{QString::fromLatin1(name), QStringLiteral("hunter2")},
                                            {QStringLiteral("domain_code"), QStringLiteral("D1")}});
        const QStringList lines = FileLines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_FALSE(lines[0].contains(QStringLiteral("hunter2")));
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] m ") + QLatin1String(name) +
                                      QStringLiteral("=<redacted> domain_code=D1")));
        ASSERT_EQ(sunk_.size(), 1u);
        // The sink is handed the replaced value as well, so a sink cannot pass on what the file
        // hides.
        EXPECT_EQ(sunk_[0].fields[0].second.toString(), QStringLiteral("<redacted>"));
        EXPECT_EQ(sunk_[0].fields[1].second.toString(), QStringLiteral("D1"));
    }
}

TEST_F(LogTest, NotificationRecords) {
    RecordIntoSink();
    struct Case {
        Notification::NotificationType type;
        bool written;
        const char* word;
    };
    // The type picks the severity word, and kMessage is not logged at all, even though the minimum
    // is kInfo. Type 5 is written as INFO.
    const Case cases[] = {
        {Notification::kError, true, "ERROR"},
        {Notification::kWarning, true, "WARN"},
        {Notification::kMessage, false, ""},
        {static_cast<Notification::NotificationType>(5), true, "INFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        QFile::remove(logPath_);
        sunk_.clear();
        Notification n(Notification::kDbNotInitialized, Notification::kError);
        // Only the type differs between rows. Code and text follow from the notification code,
        // which is why each written row expects the same rest of the line.
        n.type = c.type;
        cdrc::LogNotification(QStringLiteral("notify.emit"), n);
        const QStringList lines = FileLines();
        if (!c.written) {
            EXPECT_TRUE(lines.isEmpty());
            EXPECT_TRUE(sunk_.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1);
        const auto match = kLinePattern.match(lines[0]);
        ASSERT_TRUE(match.hasMatch());
        EXPECT_EQ(match.captured(2), QLatin1String(c.word));
        EXPECT_EQ(match.captured(4), QStringLiteral("notify.emit code=71 text=Database not initialized."));
        EXPECT_EQ(sunk_.size(), 1u);
    }
}

// The order is code, text, then the notification's parameters. A parameter shows up twice: filled
// into the text and as a field of its own.
TEST_F(LogTest, NotificationFieldsCarryParameters) {
    const Notification n(Notification::kNetworkError, Notification::kError,
                         {{QStringLiteral("error_string"), QStringLiteral("refused")}});
    const LogFields fields = cdrc::detail::NotificationFields(n);
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(fields[0], (cdrc::detail::LogField{QStringLiteral("code"), 2}));
    EXPECT_EQ(fields[1].first, QStringLiteral("text"));
    EXPECT_EQ(fields[1].second.toString(), QStringLiteral("Network error: refused"));
    EXPECT_EQ(fields[2].first, QStringLiteral("error_string"));
    EXPECT_EQ(fields[2].second.toString(), QStringLiteral("refused"));
}

TEST_F(LogTest, OperationFailureFieldOrder) {
    // Written at ERROR whatever the notification's type, and past a high minimum.
    cdrc::detail::SetLoggerMinSeverity(LogSeverity::kError);
    // LogNotification would write nothing for kMessage, so a line here shows that the type is not
    // consulted.
    const Notification n(Notification::kNetworkError, Notification::kMessage,
                         {{QStringLiteral("error_string"), QStringLiteral("timeout")}});
    // The expected order is operation and its id, then the caller's fields, then the fields of the
    // notification as NotificationFields lists them.
    cdrc::LogOperationFailure("CreateDomain", 7, n, {{QStringLiteral("domain_code"), QStringLiteral("tmp-1")}});
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 1);
    const auto match = kLinePattern.match(lines[0]);
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(2), QStringLiteral("ERROR"));
    EXPECT_EQ(match.captured(4), QStringLiteral("operation failure operation=CreateDomain operation_id=7 "
                                                "domain_code=tmp-1 code=2 text=Network error: timeout "
                                                "error_string=timeout"));
}

TEST_F(LogTest, FilePathRules) {
    EXPECT_EQ(cdrc::detail::GetLoggerFilePath(), logPath_);

    // A folder that does not exist yet is created; the file is the owner's alone.
    const QString nested = dir_.filePath(QStringLiteral("a/b/core.log"));
    cdrc::detail::SetLoggerFilePath(nested);
    EXPECT_EQ(cdrc::detail::GetLoggerFilePath(), nested);
    cdrc::LogInfo(QStringLiteral("nested"));
    ASSERT_TRUE(QFile::exists(nested));
    // Masks out the owner's bits and requires that group and others can neither read nor write.
    EXPECT_EQ(QFile::permissions(nested) &
                  (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    cdrc::LogInfo(QStringLiteral("appended"));
    EXPECT_EQ(cdrc::testsupport::ReadFile(nested).count('\n'), 2);

    // An empty path selects the default file. Nothing is logged after this point, so the user's
    // real data folder is not written to.
    cdrc::detail::SetLoggerFilePath(QString());
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ASSERT_FALSE(dataDir.isEmpty());
    EXPECT_EQ(cdrc::detail::GetLoggerFilePath(), dataDir + QStringLiteral("/cdrc-core.log"));
}

// Points the temporary directory at a folder of the test while it lives.
class ScopedTmpDir {
public:
    // Remembers whether TMPDIR was set at all, so that the destructor can remove it again instead
    // of leaving an empty value behind. The environment belongs to the whole process, so no other
    // thread should be using it meanwhile.
    explicit ScopedTmpDir(const QString& path) : old_(qgetenv("TMPDIR")), had_(qEnvironmentVariableIsSet("TMPDIR")) {
        qputenv("TMPDIR", QFile::encodeName(path));
    }
    ~ScopedTmpDir() {
        if (had_) {
            qputenv("TMPDIR", old_);
        } else {
            qunsetenv("TMPDIR");
        }
    }

private:
    QByteArray old_;
    bool had_;
};

// When the set path cannot be opened, the record goes to a folder named after the effective user
// id; for user id 1000 that is cdrc-1000.
TEST_F(LogTest, UnwritablePathFallsBackToPrivateTemporaryFolder) {
    TempDir tmp;
    // Declared after tmp, so TMPDIR is put back before tmp is destroyed.
    ScopedTmpDir scoped(tmp.path());
    // Stops the test if Qt does not follow TMPDIR, since the checks below would then look in the
    // real temporary directory.
    ASSERT_EQ(QDir::tempPath(), QDir(tmp.path()).canonicalPath());
    const QString userDir = QDir::tempPath() + QStringLiteral("/cdrc-") + QString::number(::geteuid());
    const QString fallback = userDir + QStringLiteral("/cdrc-core.log");

    // A folder cannot be opened as the log file.
    cdrc::detail::SetLoggerFilePath(dir_.path());
    cdrc::LogInfo(QStringLiteral("to fallback"));
    ASSERT_TRUE(QFile::exists(fallback));
    EXPECT_TRUE(QString::fromUtf8(cdrc::testsupport::ReadFile(fallback)).endsWith(QStringLiteral("] to fallback\n")));
    struct stat st {};
    // lstat looks at the entry itself and would not follow a link, so the modes are those of the
    // real folder and file.
    ASSERT_EQ(::lstat(QFile::encodeName(userDir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The set path being the fallback itself: written once, not twice.
    cdrc::detail::SetLoggerFilePath(fallback);
    cdrc::LogInfo(QStringLiteral("direct"));
    // The file still holds the earlier record, so the word is counted rather than the lines.
    EXPECT_EQ(cdrc::testsupport::ReadFile(fallback).count("direct"), 1);
}

TEST_F(LogTest, FallbackFolderPlantedByOthersIsNotUsed) {
    TempDir tmp;
    ScopedTmpDir scoped(tmp.path());
    const QString userDir = QDir::tempPath() + QStringLiteral("/cdrc-") + QString::number(::geteuid());
    // A world-writable folder under our name: someone else could have put a
    // link to any file in it.
    ASSERT_TRUE(QDir().mkpath(userDir));
    // A separate chmod is needed because the umask usually takes write bits away from a folder
    // that mkpath creates.
    ASSERT_EQ(::chmod(QFile::encodeName(userDir).constData(), 0777), 0);

    cdrc::detail::SetLoggerFilePath(dir_.path());
    // With the set path a folder and the fallback refused, the record is dropped and LogInfo still
    // returns normally.
    cdrc::LogInfo(QStringLiteral("lost"));
    EXPECT_FALSE(QFile::exists(userDir + QStringLiteral("/cdrc-core.log")));

    // A link in place of the folder is refused too.
    ASSERT_TRUE(QDir(userDir).removeRecursively());
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, userDir));
    cdrc::LogInfo(QStringLiteral("lost too"));
    // Checked through the target: had the link been followed, the file would have appeared there.
    EXPECT_FALSE(QFile::exists(elsewhere + QStringLiteral("/cdrc-core.log")));
}

}  // namespace
