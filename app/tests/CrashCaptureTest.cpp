/*
 * Follows a crash from the process that dies to the event the next start sends. A helper program
 * is made to crash and leaves a crash file in the database folder; the test process then starts
 * reporting on that same folder, flushes, and inspects the JSON the ingest server received.
 * Further tests hand malformed files to the reader, or follow the file through a start and an
 * orderly close. Flushing has to come before the server is examined, since delivery may still be
 * under way until then.
 */
#include "ReportTestSupport.h"

#include "reporting/CrashCapture.h"

#include <QCborMap>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <algorithm>

namespace {

struct CrashCase {
    const char* mode;
    const char* exceptionType;
    const char* mechanism;
    QStringList crumbs;  // the breadcrumbs the event carries, oldest first
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CrashCase. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.mode; }

class CrashCapture : public ReportingTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashCapture, CrashBecomesAFatalEventAtTheNextStart) {
    QProcess helper;
    // Begins with the inherited variables because setProcessEnvironment replaces the whole
    // environment instead of adding to it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Let the program's own handlers see the signals, as in a normal build.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
                              "allow_user_segv_handler=1:detect_leaks=0"));
    helper.setProcessEnvironment(env);
    // Passes the helper's error output through to the test's own, so what it prints before dying
    // shows up in the test log.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(CINDREL_CRASH_HELPER_PATH),
                 {database(), ingest_.Dsn(), QString::fromLatin1(GetParam().mode)});
    // Also false when the helper could not be started at all, which ends the test before the
    // checks below blame the crash handling.
    ASSERT_TRUE(helper.waitForFinished(cdrc::testsupport::kWaitBoundMs));
    // The process must really die of the crash; a handler that recorded it and then exited
    // normally would fail here.
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
    const QString crashFile = crashreport::crashFilePath(database());
    // Size is checked and not mere existence, because with crash capture on the file is there from
    // the start (see CleanEndLeavesNoCrashFile). A missing file also counts as size 0.
    ASSERT_GT(QFileInfo(crashFile).size(), 0);

    start();
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    // The file is used up by the start that reports it; left in place, it would be found again by
    // the next one.
    EXPECT_FALSE(QFileInfo::exists(crashFile));
    const QList<QJsonObject> events = ingest_.Events();
    ASSERT_EQ(events.size(), 1);
    const QJsonObject event = events[0];
    EXPECT_EQ(event.value(QStringLiteral("level")).toString(), QStringLiteral("fatal"));
    EXPECT_EQ(event.value(QStringLiteral("release")).toString(), QStringLiteral("cindrel-client@1.1.4"));
    // Only the helper was given the mode, so this tag shows that the scope comes from the crashed
    // process and not from the one sending the event.
    EXPECT_EQ(event.value(QStringLiteral("tags")).toObject().value(QStringLiteral("helper")).toString(),
              QString::fromLatin1(GetParam().mode));
    QStringList crumbs;
    for (const QJsonValue& c :
         event.value(QStringLiteral("breadcrumbs")).toObject().value(QStringLiteral("values")).toArray()) {
        crumbs << c.toObject().value(QStringLiteral("message")).toString();
    }
    EXPECT_EQ(crumbs, GetParam().crumbs);

    const QJsonObject exception =
        event.value(QStringLiteral("exception")).toObject().value(QStringLiteral("values")).toArray()[0].toObject();
    // Converting to std::string makes this a comparison of text; two char pointers would be
    // compared by address.
    EXPECT_EQ(exception.value(QStringLiteral("type")).toString().toStdString(), GetParam().exceptionType);
    const QJsonObject mechanism = exception.value(QStringLiteral("mechanism")).toObject();
    EXPECT_EQ(mechanism.value(QStringLiteral("type")).toString().toStdString(), GetParam().mechanism);
    // The default of true makes a missing "handled" field fail, just as a wrong one does.
    EXPECT_FALSE(mechanism.value(QStringLiteral("handled")).toBool(true));
    // Only the thrown exception carries a message of its own to compare.
    if (std::string(GetParam().mode) == "throw") {
        EXPECT_EQ(exception.value(QStringLiteral("value")).toString(), QStringLiteral("helper gave up"));
    }
    const QJsonArray frames =
        exception.value(QStringLiteral("stacktrace")).toObject().value(QStringLiteral("frames")).toArray();
    ASSERT_GT(frames.size(), 2);
    // One frame from the helper's binary is enough, since the others may belong to system
    // libraries.
    bool helperFrame = false;
    for (const QJsonValue& frame : frames) {
        EXPECT_TRUE(
            frame.toObject().value(QStringLiteral("instruction_addr")).toString().startsWith(QStringLiteral("0x")));
        const QString package = frame.toObject().value(QStringLiteral("package")).toString();
        // Packages are bare file names without folders, which is also what the comparison below
        // relies on.
        EXPECT_FALSE(package.contains(QLatin1Char('/'))) << package.toStdString();
        helperFrame = helperFrame || package == QStringLiteral("app_crash_helper");
    }
    EXPECT_TRUE(helperFrame);
}

const QStringList kThreeCrumbs{"before crash 1", "before crash 2", "before crash 3"};

// The crash handler keeps a scope of at most 200 KiB: past it the oldest
// breadcrumbs go, first one, then twice as many each time, until it fits
// ("large-segv": six breadcrumbs, the third far too large, so four go;
// "late-large-segv": twelve, the ninth far too large, so all go, as the
// scope's JSON must stay whole).
INSTANTIATE_TEST_SUITE_P(
    Modes, CrashCapture,
    ::testing::Values(CrashCase{"segv", "SIGSEGV", "signalhandler", kThreeCrumbs},
                      CrashCase{"abort", "SIGABRT", "signalhandler", kThreeCrumbs},
                      CrashCase{"throw", "std::runtime_error", "terminate", kThreeCrumbs},
                      CrashCase{"large-segv", "SIGSEGV", "signalhandler", {"before crash 2", "before crash 3"}},
                      CrashCase{"late-large-segv", "SIGSEGV", "signalhandler", {}}),
    [](const auto& info) {
        // GoogleTest does not accept hyphens in parameter names, so "large-segv" is registered as
        // "large_segv".
        std::string name(info.param.mode);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Crash files whose scope length the process that crashed could not have
// written: reading gives up on them instead of looping or overflowing.
TEST(CrashFileTest, MalformedScopeLengthsAreRefused) {
    // The signal line is valid in each case, so only the length can be the cause of a refusal. The
    // scope text begins at byte 20 in the first case, so -99 would place its end at 20 - 99 = -79,
    // before the file begins. Adding any offset to the largest 64-bit value overflows, and the
    // length 100 has just three bytes behind it.
    const struct {
        const char* what;
        QByteArray content;
    } cases[] = {
        {"negative", "signal\t11\nscope\t-99\n{}\nbacktrace\n"},
        {"largest 64-bit", "signal\t11\nscope\t9223372036854775807\n{}\n"},
        {"past the end", "signal\t11\nscope\t100\n{}\n"},
        {"not a number", "signal\t11\nscope\tabc\n{}\n"},
        {"no number", "signal\t11\nscope\t\n{}\n"},
    };
    cdrc::testsupport::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("last.crash"));
    for (const auto& c : cases) {
        // Names the case in a failure message, as all of them share one path and one check.
        SCOPED_TRACE(c.what);
        cdrc::testsupport::WriteFile(path, c.content);
        EXPECT_FALSE(crashreport::readCrashFile(path).has_value());
    }
    // A scope that ends exactly at the end of the file is whole.
    cdrc::testsupport::WriteFile(path, "signal\t11\nscope\t14\n{\"dist\":\"abc\"}");
    const std::optional<QCborMap> event = crashreport::readCrashFile(path);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->value(QStringLiteral("dist")).toString(), QStringLiteral("abc"));
}

TEST_F(ReportingTest, MalformedCrashFileIsDroppedAndTheStartGoesOn) {
    // No start has run yet in this test, so the folder for the crash file has to be made by hand.
    QDir().mkpath(database());
    const QString crashFile = crashreport::crashFilePath(database());
    cdrc::testsupport::WriteFile(crashFile, "signal\t11\nscope\t-99\n{}\nbacktrace\n");
    start();
    // An unreadable file must go as well, or each later start would meet it again.
    EXPECT_FALSE(QFileInfo::exists(crashFile));
    EXPECT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    // Counted after the flush, so an event queued by mistake would have had its chance to arrive.
    EXPECT_EQ(ingest_.RequestCount(), 0);
}

TEST_F(ReportingTest, CleanEndLeavesNoCrashFile) {
    crashreport::Options o = options(ingest_.Dsn());
    o.captureCrashes = true;
    start(o);
    // The file exists while the program runs normally, so its presence alone does not mean a
    // crash; the orderly close is what removes it.
    EXPECT_TRUE(QFileInfo::exists(crashreport::crashFilePath(database())));
    crashreport::close();
    EXPECT_FALSE(QFileInfo::exists(crashreport::crashFilePath(database())));
    // A second start on the same folder confirms that nothing remains to be reported.
    start();
    EXPECT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    EXPECT_EQ(ingest_.RequestCount(), 0);
}

}  // namespace
