/*
 * Runs the report client against a fake ingest and checks what arrives there and what stays on
 * disk. A typical test calls start(), fills the scope, captures an event, which leaves an envelope
 * file in the outbox, and then calls flush(), which waits until delivery has emptied the outbox or
 * a time limit passes. The ingest's reply code, or an address that takes no delivery, decides
 * whether the envelope is deleted, kept for another try or carried over to the next start. Address
 * parsing and JSON output are tested without a client.
 */
#include "ReportTestSupport.h"

#include "reporting/Dsn.h"
#include "reporting/ReportJson.h"

#include <QCborArray>
#include <QElapsedTimer>
#include <QJsonArray>

#include <QFile>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Leaves the crumb's data unset; the first test relies on that when it expects no "data" key in
// the sent crumb.
crashreport::Breadcrumb crumb(const QString& message) {
    crashreport::Breadcrumb b;
    b.category = QStringLiteral("test");
    b.level = QStringLiteral("info");
    b.message = message;
    return b;
}

crashreport::Event event(const QString& message) {
    crashreport::Event e;
    e.level = crashreport::Level::Error;
    e.logger = QStringLiteral("tests");
    e.message = message;
    return e;
}

TEST_F(ReportingTest, EventCarriesTheScopeAndIsDeletedOnceTaken) {
    start();
    // The scope is filled before captureEvent(), since an event carries the user, tags, contexts
    // and breadcrumbs that are in place when it is captured.
    QCborMap user;
    user.insert(QStringLiteral("id"), QStringLiteral("u-1"));
    crashreport::setUser(user);
    crashreport::setTag(QStringLiteral("language"), QStringLiteral("en"));
    QCborMap runtime;
    runtime.insert(QStringLiteral("name"), QStringLiteral("Qt"));
    crashreport::setContext(QStringLiteral("runtime"), runtime);
    crashreport::addBreadcrumb(crumb(QStringLiteral("one")));
    crashreport::addBreadcrumb(crumb(QStringLiteral("two")));
    crashreport::Event e = event(QStringLiteral("it broke"));
    // The event's own tag joins the scope's tags instead of replacing them: "language" and
    // "event_key" both arrive.
    e.tags.insert(QStringLiteral("event_key"), QStringLiteral("k"));
    e.fingerprint = {QStringLiteral("k"), QStringLiteral("r")};
    e.extra.insert(QStringLiteral("n"), 7);
    // The returned id is the one to look for at the ingest: it appears in the envelope header as
    // well as in the event itself.
    const QString id = crashreport::captureEvent(e);
    EXPECT_EQ(id.size(), 32);

    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    EXPECT_EQ(outboxFiles(), 0);
    const QList<cdrc::testsupport::ReceivedEnvelope> envelopes = ingest_.Envelopes();
    // Has to stop the test on failure, because the next line indexes the list.
    ASSERT_EQ(envelopes.size(), 1);
    const auto& envelope = envelopes[0];
    EXPECT_TRUE(envelope.wellFormed);
    EXPECT_EQ(envelope.contentType, "application/x-sentry-envelope");
    EXPECT_TRUE(envelope.authHeader.contains("sentry_key=0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(envelope.header.value(QStringLiteral("event_id")).toString(), id);
    const QJsonObject ev = *envelope.event();
    EXPECT_EQ(ev.value(QStringLiteral("event_id")).toString(), id);
    EXPECT_EQ(ev.value(QStringLiteral("level")).toString(), QStringLiteral("error"));
    EXPECT_EQ(ev.value(QStringLiteral("logger")).toString(), QStringLiteral("tests"));
    // The plain message text is sent as an object, with the text under "formatted".
    EXPECT_EQ(ev.value(QStringLiteral("message")).toObject().value(QStringLiteral("formatted")).toString(),
              QStringLiteral("it broke"));
    EXPECT_EQ(ev.value(QStringLiteral("release")).toString(), QStringLiteral("cindrel-client@1.1.4"));
    EXPECT_EQ(ev.value(QStringLiteral("environment")).toString(), QStringLiteral("test"));
    EXPECT_EQ(ev.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString(),
              QStringLiteral("u-1"));
    const QJsonObject tags = ev.value(QStringLiteral("tags")).toObject();
    EXPECT_EQ(tags.value(QStringLiteral("language")).toString(), QStringLiteral("en"));
    EXPECT_EQ(tags.value(QStringLiteral("event_key")).toString(), QStringLiteral("k"));
    EXPECT_EQ(ev.value(QStringLiteral("fingerprint")).toArray(),
              (QJsonArray{QStringLiteral("k"), QStringLiteral("r")}));
    EXPECT_EQ(ev.value(QStringLiteral("extra")).toObject().value(QStringLiteral("n")).toInt(), 7);
    EXPECT_EQ(ev.value(QStringLiteral("contexts"))
                  .toObject()
                  .value(QStringLiteral("runtime"))
                  .toObject()
                  .value(QStringLiteral("name"))
                  .toString(),
              QStringLiteral("Qt"));
    const QJsonArray crumbs =
        ev.value(QStringLiteral("breadcrumbs")).toObject().value(QStringLiteral("values")).toArray();
    // Crumbs arrive oldest first, so "two" is at index 1.
    ASSERT_EQ(crumbs.size(), 2);
    EXPECT_EQ(crumbs[1].toObject().value(QStringLiteral("message")).toString(), QStringLiteral("two"));
    EXPECT_FALSE(crumbs[0].toObject().contains(QStringLiteral("data")));
}

TEST_F(ReportingTest, BreadcrumbsAreABoundedRing) {
    crashreport::Options o = options(ingest_.Dsn());
    o.maxBreadcrumbs = 5;
    start(o);
    // Eight crumbs go into a ring of five: 1, 2 and 3 are pushed out, and 4 to 8 remain in the
    // order they were added.
    for (int i = 1; i <= 8; ++i) crashreport::addBreadcrumb(crumb(QString::number(i)));
    crashreport::captureEvent(event(QStringLiteral("e")));
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    // value(0) gives an empty object when no event came, so a failed delivery shows up as an empty
    // list in the comparison below rather than as an access out of range.
    const QJsonArray crumbs = ingest_.Events()
                                  .value(0)
                                  .value(QStringLiteral("breadcrumbs"))
                                  .toObject()
                                  .value(QStringLiteral("values"))
                                  .toArray();
    QStringList messages;
    for (const QJsonValue& c : crumbs) messages << c.toObject().value(QStringLiteral("message")).toString();
    EXPECT_EQ(messages, (QStringList{"4", "5", "6", "7", "8"}));
}

TEST_F(ReportingTest, ServerErrorKeepsTheEnvelopeUntilItIsTaken) {
    // Set before start(), so that the very first delivery already meets the 503.
    ingest_.ReplyWith(503);
    start();
    crashreport::captureEvent(event(QStringLiteral("kept")));
    // The refused delivery happened (however slow the machine) ...
    ASSERT_TRUE(ingest_.WaitForEnvelopes(1));
    // ... and the envelope stays.
    EXPECT_FALSE(crashreport::flush(1500ms));
    EXPECT_EQ(outboxFiles(), 1);

    // Nothing new is captured from here on: the client has to send the stored envelope again by
    // itself, and flush() returns true once it has been taken.
    ingest_.ReplyWith(202);
    EXPECT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    EXPECT_EQ(outboxFiles(), 0);
    // last() rather than the first: the ingest records refused deliveries too, as the wait above
    // shows, so the same event can be in the list more than once.
    EXPECT_EQ(ingest_.Events().last().value(QStringLiteral("message")).toObject().value(QStringLiteral("formatted")),
              QStringLiteral("kept"));
}

// Unlike a 503, a 400 ends the envelope's life: flush() returns true and the outbox is empty
// although the ingest accepted nothing. Retrying here would keep flush() waiting until its limit.
TEST_F(ReportingTest, RefusedForGoodIsDropped) {
    ingest_.ReplyWith(400);
    start();
    crashreport::captureEvent(event(QStringLiteral("malformed for the ingest")));
    EXPECT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    EXPECT_EQ(outboxFiles(), 0);
}

TEST_F(ReportingTest, IngestDownFlushReturnsAtItsLimitAndTheEventGoesOutAtTheNextStart) {
    start(options(cdrc::testsupport::FakeReportIngest::RefusingDsn()));
    const QString id = crashreport::captureEvent(event(QStringLiteral("while offline")));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(crashreport::flush(800ms));
    // The lower bound leaves 100 ms of slack under the 800 ms limit, and the upper one is ten
    // times the limit, so a slow machine does not fail the test.
    EXPECT_GE(timer.elapsed(), 700);
    EXPECT_LT(timer.elapsed(), 8000);
    // close() leaves the unsent envelope on disk; the second start() uses the same database folder
    // and finds it there.
    crashreport::close();
    EXPECT_EQ(outboxFiles(), 1);

    // The next start sends what the last one could not.
    start();
    ASSERT_TRUE(ingest_.WaitForEnvelopes(1));
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    ASSERT_EQ(ingest_.Events().size(), 1);
    // The same id as before the restart shows that the stored envelope was sent, not a new one
    // made from it.
    EXPECT_EQ(ingest_.Events()[0].value(QStringLiteral("event_id")).toString(), id);
}

TEST_F(ReportingTest, OutboxKeepsTheNewestWithinItsCap) {
    crashreport::Options o = options(cdrc::testsupport::FakeReportIngest::RefusingDsn());
    o.maxOutboxFiles = 3;
    start(o);
    QStringList ids;
    for (int i = 0; i < 5; ++i) ids << crashreport::captureEvent(event(QString::number(i)));
    // Checked without a flush: captureEvent() has stored its envelope and trimmed the outbox by
    // the time it returns.
    EXPECT_EQ(outboxFiles(), 3);
    crashreport::close();
    start();
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    QStringList sent;
    for (const QJsonObject& e : ingest_.Events()) sent << e.value(QStringLiteral("event_id")).toString();
    // Five captures under a cap of three lose the two oldest, so the ids at index 2, 3 and 4
    // remain. The comparison also fixes the sending order, oldest first.
    EXPECT_EQ(sent, ids.mid(2));
}

// Reports tell what the program was doing: under a umask that lets everybody
// read, the outbox and every envelope in it are still the owner's alone.
TEST_F(ReportingTest, OutboxAndItsEnvelopesAreOwnerOnly) {
    // The umask belongs to the whole process, so it is put back right after the capture. Both the
    // outbox folder and the envelope have to be created within this span, or the modes below would
    // reflect the runner's own umask.
    const mode_t old_umask = ::umask(022);
    start(options(cdrc::testsupport::FakeReportIngest::RefusingDsn()));
    crashreport::captureEvent(event(QStringLiteral("kept")));
    ::umask(old_umask);
    const QString folder = crashreport::outboxFolder(database());
    // lstat() reports on the path itself and does not follow a symbolic link. The mask drops the
    // file type bits and keeps the permission and special bits; a failed call gives 0, which
    // matches neither expected mode.
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // Under umask 022 a folder created with the usual 0777 would end up as 0755, and a file
    // created with 0666 as 0644, so these modes have to be asked for explicitly.
    EXPECT_EQ(mode(folder), 0700u);
    const QStringList envelopes = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(envelopes.size(), 1);
    EXPECT_EQ(mode(QDir(folder).filePath(envelopes.front())), 0600u);
}

TEST_F(ReportingTest, StructuredLogsGoOutWithTheFlush) {
    start();
    crashreport::log(crashreport::Level::Info, QStringLiteral("first"));
    crashreport::log(crashreport::Level::Warning, QStringLiteral("second"));
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    const QJsonArray entries = ingest_.LogEntries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].toObject().value(QStringLiteral("body")).toString(), QStringLiteral("first"));
    EXPECT_EQ(entries[0].toObject().value(QStringLiteral("level")).toString(), QStringLiteral("info"));
    // Log entries shorten the level name: Warning arrives as "warn", whereas breadcrumbs spell it
    // "warning".
    EXPECT_EQ(entries[1].toObject().value(QStringLiteral("level")).toString(), QStringLiteral("warn"));
    EXPECT_EQ(entries[1].toObject().value(QStringLiteral("trace_id")).toString().size(), 32);
}

struct DsnCase {
    const char* name;
    const char* dsn;
    const char* envelopeUrl;  // null: refused
    // Expected for refused addresses as well, because the key has to be removed from text that
    // does not parse as a valid address.
    const char* withoutKey;
};

// gtest finds this by argument-dependent lookup and prints the case's name; without it the struct
// would be shown as raw bytes.
void PrintTo(const DsnCase& c, std::ostream* out) { *out << c.name; }

class DsnTable : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnTable, ParsesOrRefuses) {
    const std::optional<crashreport::Dsn> dsn = crashreport::Dsn::parse(QString::fromLatin1(GetParam().dsn));
    if (GetParam().envelopeUrl == nullptr) {
        EXPECT_FALSE(dsn.has_value());
    } else {
        ASSERT_TRUE(dsn.has_value());
        EXPECT_EQ(dsn->envelopeUrl.toString().toStdString(), GetParam().envelopeUrl);
        EXPECT_EQ(dsn->publicKey.size(), 32);
    }
    // Outside the branch, so it runs for each row: an address without a key comes back unchanged,
    // and an empty one gives "<invalid>".
    EXPECT_EQ(crashreport::dsnWithoutKey(QString::fromLatin1(GetParam().dsn)).toStdString(), GetParam().withoutKey);
}

INSTANTIATE_TEST_SUITE_P(
    Dsns, DsnTable,
    ::testing::Values(DsnCase{"Https", "https://0123456789abcdef0123456789abcdef@reports.example.org/17",
                              "https://reports.example.org/api/17/envelope/", "https://reports.example.org/17"},
                      DsnCase{"HttpsWithPort", "https://0123456789abcdef0123456789abcdef@reports.example.org:8443/17/",
                              "https://reports.example.org:8443/api/17/envelope/",
                              "https://reports.example.org:8443/17/"},
                      DsnCase{"LoopbackHttp", "http://0123456789abcdef0123456789abcdef@127.0.0.1:9000/42",
                              "http://127.0.0.1:9000/api/42/envelope/", "http://127.0.0.1:9000/42"},
                      DsnCase{"PlainHttpElsewhere", "http://0123456789abcdef0123456789abcdef@reports.example.org/17",
                              nullptr, "http://reports.example.org/17"},
                      DsnCase{"NoKey", "https://reports.example.org/17", nullptr, "https://reports.example.org/17"},
                      DsnCase{"ProjectNotNumeric", "https://0123456789abcdef0123456789abcdef@reports.example.org/x",
                              nullptr, "https://reports.example.org/x"},
                      DsnCase{"Empty", "", nullptr, "<invalid>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportingTest, DisabledModeIsANoOp) {
    // The address has no key, so init() refuses it and the client stays off. The calls that follow
    // must then do nothing: no id is returned, flush() has nothing to wait for, and no database
    // folder appears.
    EXPECT_EQ(crashreport::init(options(QStringLiteral("https://reports.example.org/17"))), crashreport::kInvalidDsn);
    EXPECT_FALSE(crashreport::isEnabled());
    crashreport::addBreadcrumb(crumb(QStringLiteral("x")));
    crashreport::setTag(QStringLiteral("a"), QStringLiteral("b"));
    EXPECT_TRUE(crashreport::captureEvent(event(QStringLiteral("x"))).isEmpty());
    EXPECT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    EXPECT_FALSE(QDir(database()).exists());

    // A client that was started and closed has to behave like one that never started.
    start();
    crashreport::close();
    EXPECT_TRUE(crashreport::captureEvent(event(QStringLiteral("after close"))).isEmpty());
}

TEST(ReportJson, KeepsIntegersAndDoublesApart) {
    QCborMap map;
    // The largest 32-bit int is written without a fraction, while the double one above it keeps
    // ".0", so a reader can tell the two types apart.
    map.insert(QStringLiteral("int"), 2147483647);
    map.insert(QStringLiteral("double"), 2147483648.0);
    map.insert(QStringLiteral("half"), 0.5);
    map.insert(QStringLiteral("text"), QString::fromUtf8("a\"b\\c\n\x01 é"));
    // A default-constructed QCborValue is undefined, not null, and is written as null.
    map.insert(QStringLiteral("list"), QCborArray{true, false, QCborValue()});
    EXPECT_EQ(crashreport::writeJson(map).toStdString(),
              "{\"int\":2147483647,\"double\":2147483648.0,\"half\":0.5,"
              "\"text\":\"a\\\"b\\\\c\\n\\u0001 \xc3\xa9\",\"list\":[true,false,null]}");
}

TEST_F(ReportingTest, CallsFromSeveralThreads) {
    start();
    constexpr int kThreads = 4;
    constexpr int kEvents = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEvents; ++i) {
                crashreport::addBreadcrumb(crumb(QStringLiteral("%1/%2").arg(t).arg(i)));
                crashreport::setTag(QStringLiteral("thread"), QString::number(t));
                crashreport::log(crashreport::Level::Info, QStringLiteral("log %1/%2").arg(t).arg(i));
                crashreport::captureEvent(event(QStringLiteral("%1/%2").arg(t).arg(i)));
                // Makes flushes overlap with captures on the other threads. The result is ignored,
                // as 50 ms may not be enough to empty the outbox.
                if (i == 2) crashreport::flush(50ms);
            }
        });
    }
    // Joining before the last flush makes sure that no capture comes after it, so the counts below
    // are final.
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(crashreport::flush(cdrc::testsupport::kWaitBound));
    // Four threads with five events each make exactly 20; a lost event or one sent twice would
    // change the count.
    EXPECT_EQ(ingest_.Events().size(), kThreads * kEvents);
    EXPECT_EQ(ingest_.LogEntries().size(), kThreads * kEvents);
}

}  // namespace
