/*
 * Tests the pull cycle of ApiDataUpdater against a fake HTTP server, a user config and a database
 * in a temporary folder. A request carries the stored mark, the reply's serverTime decides whether
 * DoUpdate gets to merge the data, and the mark moves on only when the merge succeeded.
 * ItemUpdater supplies the merge and counts its calls, while the fixture collects errors and
 * counts the Finished signals that Pull waits for. Two parameterised suites run one test body each
 * over a table of marks and a table of rejected replies; the other tests cover the first pull, the
 * busy flag and requests that get no answer.
 */
#include "api/sync/ApiDataUpdater.h"

#include "LogCapture.h"
#include "MemoryUserConfig.h"
#include "db/Database.h"

#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using cdrc::Notification;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::MemoryUserConfig;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kEndpoint = QStringLiteral("/api/test/syncChanges");
// Has to be the key under which the updater keeps its mark, the endpoint plus a suffix, because
// the tests both plant and read the mark through it.
const QString kMarkKey = QStringLiteral("/api/test/syncChanges_last_sync_timestamp");

// Stores each element's "code" in table item; an element with "fail": true
// fails its merge with a code of its own.
class ItemUpdater : public cdrc::ApiDataUpdater {
public:
    ItemUpdater(cdrc::db::Database* database, UserConfigInterface* config, const QString& serverUrl)
        : ApiDataUpdater(config, serverUrl, kEndpoint), database_(database) {}

    bool DoUpdate(const QJsonObject& root) override {
        // Counted before the data is looked at, so a reply whose data is no array still counts as
        // one call, as the DataIsAnObject case expects.
        ++mergeCalls;
        // Returning false fails the whole batch, and a code left in error is the one reported. A
        // refused INSERT, such as a second row with the same code, returns false without setting
        // error.
        return MergeDataArray(database_, root, [this](const QJsonObject& item, Notification* error) {
            if (item.value(QStringLiteral("fail")).toBool()) {
                *error = Notification(Notification::kUpdaterMissingDomainCode, Notification::kError);
                return false;
            }
            return database_->execute("INSERT INTO item(code) VALUES(?)",
                                      {cdrc::db::Value(item.value(QStringLiteral("code")).toString())});
        });
    }

    int mergeCalls = 0;

private:
    // Not owned; the database must outlive the updater.
    cdrc::db::Database* database_;
};

// Items({"a", "b"}) gives [{"code":"a"},{"code":"b"}].
QJsonArray Items(std::initializer_list<const char*> codes) {
    QJsonArray items;
    for (const char* code : codes) {
        items.append(QJsonObject{{QStringLiteral("code"), QString::fromUtf8(code)}});
    }
    return items;
}

class ApiDataUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(database_.execute("CREATE TABLE item(code TEXT PRIMARY KEY)"));
        QObject::connect(&updater_, &cdrc::ApiDataUpdater::ErrorOccurred, &updater_,
                         [this](const Notification& n) { errors_.append(n); });
        QObject::connect(&updater_, &cdrc::ApiDataUpdater::Finished, &updater_, [this] {
            ++finished_;
            // Read inside the signal, because by the time Pull returns the flag could have been
            // cleared late without anyone noticing.
            busyAtFinished_ = updater_.IsBusy();
        });
    }

    // One pull to its end.
    void Pull() {
        // Taken before the request, since a request that cannot be sent emits Finished within the
        // call. Comparing with the earlier total also lets one test pull several times.
        const int before = finished_;
        updater_.RequestUpdate();
        ASSERT_TRUE(WaitUntil([&] { return finished_ > before; }));
        // Runs the event loop a little longer, so that a surplus Finished or a late error still
        // reaches the counters before the test checks them.
        cdrc::testsupport::SpinEventLoop(30ms);
    }

    int64_t RowCount() {
        const auto rows = database_.query("SELECT count(*) FROM item");
        // -1 tells a failed query from an empty table, which gives 0.
        return rows && !rows->empty() ? rows->front().front().toInt64() : -1;
    }

    // The order of these members matters: the log and the database take their paths from dir_, and
    // updater_ takes the database, the config and the server's address. Destruction runs the other
    // way, so the updater goes before what it points to.
    TempDir dir_;
    cdrc::coretest::LogCapture log_{dir_.filePath(QStringLiteral("cdrc-core.log"))};
    cdrc::db::Database database_{dir_.filePath(QStringLiteral("domain.db"))};
    FakeHttpServer server_;
    MemoryUserConfig config_{QStringLiteral("tok")};
    ItemUpdater updater_{&database_, &config_, server_.BaseUrl()};
    QList<Notification> errors_;
    int finished_ = 0;
    // Starts as true, so the check for false can pass only when a Finished signal has really
    // recorded the flag.
    bool busyAtFinished_ = true;
};

TEST_F(ApiDataUpdaterTest, FirstPullSendsNoMarkAndStoresTheServerTime) {
    server_.Route("POST", kEndpoint, EnvelopeReply(Items({"a", "b"}), 200, 0));

    Pull();

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1);
    // The raw body is compared, so a lastSyncTime member sent without a stored mark would fail
    // here.
    EXPECT_EQ(requests[0].body, R"({"pageSize":-1})");
    EXPECT_EQ(requests[0].Header("token"), "tok");
    EXPECT_TRUE(errors_.isEmpty());
    EXPECT_EQ(RowCount(), 2);
    // With no mark to compare against, even a serverTime of 0 is accepted and stored.
    EXPECT_EQ(config_.GetUserConfig(kMarkKey), QStringLiteral("0"));
    EXPECT_EQ(finished_, 1);
    EXPECT_FALSE(busyAtFinished_) << "busy is cleared before others see Finished";
}

// ---------------------------------------------------------------------------
// The mark: sent as lastSyncTime, advanced only by a strictly later serverTime.

struct MarkCase {
    const char* name;
    // No value leaves the key unset, which is a different case from a stored empty text.
    std::optional<QString> storedMark;
    QJsonValue serverTime;
    std::optional<QByteArray> sentLastSyncTime;  // nothing: the member must be absent
    bool merged;
    QString markAfter;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class ApiDataUpdaterMarkTest : public ApiDataUpdaterTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(ApiDataUpdaterMarkTest, MergesOnlyStrictlyLaterReplies) {
    const MarkCase& c = GetParam();
    if (c.storedMark) {
        config_.SetUserConfig(kMarkKey, *c.storedMark);
    }
    QJsonObject root = cdrc::testsupport::Envelope(Items({"x"}));
    // Inserted as a JSON value, so the table can send the time as a number or as text.
    root.insert(QStringLiteral("serverTime"), c.serverTime);
    server_.Route("POST", kEndpoint, FakeReply::Json(root));

    Pull();

    ASSERT_EQ(server_.RequestCount(), 1);
    // A body that is not a JSON object turns into an empty one here and then fails the pageSize
    // check.
    const QJsonObject body = server_.Requests()[0].json.value_or(QJsonObject{});
    EXPECT_EQ(body.value(QStringLiteral("pageSize")), QJsonValue(-1));
    if (c.sentLastSyncTime) {
        // The mark travels as JSON text, "100" and not the number 100.
        EXPECT_EQ(body.value(QStringLiteral("lastSyncTime")), QJsonValue(QString::fromUtf8(*c.sentLastSyncTime)));
    } else {
        EXPECT_FALSE(body.contains(QStringLiteral("lastSyncTime")));
    }
    EXPECT_TRUE(errors_.isEmpty()) << "an old reply is dropped silently";
    EXPECT_EQ(updater_.mergeCalls, c.merged ? 1 : 0);
    EXPECT_EQ(RowCount(), c.merged ? 1 : 0);
    EXPECT_EQ(config_.GetUserConfig(kMarkKey), c.markAfter);
    // Finished comes for a dropped reply as well, so whoever waits for it is not left hanging.
    EXPECT_EQ(finished_, 1);
    EXPECT_FALSE(updater_.IsBusy());
}

// Against a mark of 100, a serverTime of 101 merges and becomes the mark, while 100 and 99 merge
// nothing and leave it. The text "150" counts as a number. A mark that is unreadable or empty is
// treated as none: it is not sent, and the reply's time replaces it, so "yesterday" becomes "5".
INSTANTIATE_TEST_SUITE_P(
    Marks, ApiDataUpdaterMarkTest,
    ::testing::Values(
        MarkCase{"NoMark", std::nullopt, QJsonValue(1700000000), std::nullopt, true, QStringLiteral("1700000000")},
        MarkCase{"Later", QStringLiteral("100"), QJsonValue(101), QByteArray("100"), true, QStringLiteral("101")},
        MarkCase{"Equal", QStringLiteral("100"), QJsonValue(100), QByteArray("100"), false, QStringLiteral("100")},
        MarkCase{"Earlier", QStringLiteral("100"), QJsonValue(99), QByteArray("100"), false, QStringLiteral("100")},
        MarkCase{"ServerTimeAsText", QStringLiteral("100"), QJsonValue(QStringLiteral("150")), QByteArray("100"), true,
                 QStringLiteral("150")},
        MarkCase{"UnreadableMark", QStringLiteral("yesterday"), QJsonValue(5), std::nullopt, true, QStringLiteral("5")},
        MarkCase{"EmptyMark", QString(""), QJsonValue(7), std::nullopt, true, QStringLiteral("7")}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Replies that store nothing: one error, the mark stays, the batch is whole or absent.

struct RejectCase {
    const char* name;
    FakeReply reply;
    Notification::NotificationCode code;
    // 0 when the reply is refused before DoUpdate, 1 when the merge itself fails.
    int mergeCalls;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ApiDataUpdaterRejectTest : public ApiDataUpdaterTest, public ::testing::WithParamInterface<RejectCase> {};

QJsonObject WithoutServerTime(const QJsonValue& data) { return cdrc::testsupport::Envelope(data); }

TEST_P(ApiDataUpdaterRejectTest, StoresNothingAndKeepsTheMark) {
    const RejectCase& c = GetParam();
    // Lower than the 20 that the cases with a usable time send; otherwise those replies would be
    // dropped as old, without the error expected here.
    config_.SetUserConfig(kMarkKey, QStringLiteral("10"));
    server_.Route("POST", kEndpoint, c.reply);

    Pull();

    ASSERT_EQ(errors_.size(), 1);
    EXPECT_EQ(errors_[0].code, c.code) << errors_[0].DefaultText().toStdString();
    EXPECT_EQ(errors_[0].type, Notification::kError);
    EXPECT_EQ(updater_.mergeCalls, c.mergeCalls);
    EXPECT_EQ(RowCount(), 0) << "a failed batch is rolled back whole";
    EXPECT_EQ(config_.GetUserConfig(kMarkKey), QStringLiteral("10"));
    EXPECT_EQ(finished_, 1);
    EXPECT_FALSE(updater_.IsBusy());
}

// In ThirdElementFails the elements a and b are inserted before the third one fails, so a row
// count of 0 shows the rollback. ServerFailure fails by the result code inside the envelope,
// whereas HttpFailure carries a good envelope and fails by its HTTP status 502 alone.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ApiDataUpdaterRejectTest,
    ::testing::Values(
        RejectCase{"NoServerTime", FakeReply::Json(WithoutServerTime(Items({"a"}))), Notification::kInvalidServerTime,
                   0},
        RejectCase{"NegativeServerTime", EnvelopeReply(Items({"a"}), 200, -1), Notification::kInvalidServerTime, 0},
        RejectCase{"DataIsAnObject", EnvelopeReply(QJsonObject{{QStringLiteral("code"), QStringLiteral("a")}}, 200, 20),
                   Notification::kUpdaterInvalidDataArray, 1},
        RejectCase{"ThirdElementFails",
                   EnvelopeReply(QJsonArray{Items({"a"})[0], Items({"b"})[0],
                                            QJsonObject{{QStringLiteral("fail"), true}}, Items({"d"})[0]},
                                 200, 20),
                   Notification::kUpdaterMissingDomainCode, 1},
        RejectCase{"ElementNotAnObject", EnvelopeReply(QJsonArray{Items({"a"})[0], 3}, 200, 20),
                   Notification::kUpdaterMergeFailed, 1},
        RejectCase{"ServerFailure", EnvelopeReply(Items({"a"}), 500, 20, QStringLiteral("down")),
                   Notification::kFailedResultCode, 0},
        RejectCase{"HttpFailure", FakeReply::Json(cdrc::testsupport::Envelope(Items({"a"}), 200, 20), 502),
                   Notification::kHttpResponseError, 0}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The busy flag.

TEST_F(ApiDataUpdaterTest, RequestWhileBusyIsDropped) {
    server_.Route("POST", kEndpoint, EnvelopeReply(Items({}), 200, 30));

    updater_.RequestUpdate();
    // The flag is set within the call, before the event loop has run, which is what lets the
    // second request be recognised as surplus.
    EXPECT_TRUE(updater_.IsBusy());
    updater_.RequestUpdate();  // dropped, not queued
    ASSERT_TRUE(WaitUntil([&] { return finished_ == 1; }));
    // Leaves time for a queued second request to reach the server, so that a count of 1 means
    // dropped and not merely late.
    cdrc::testsupport::SpinEventLoop(100ms);
    EXPECT_EQ(server_.RequestCount(), 1);
    EXPECT_EQ(finished_, 1);

    Pull();  // idle again: the next request goes out
    EXPECT_EQ(server_.RequestCount(), 2);
}

TEST_F(ApiDataUpdaterTest, StalledRequestGivesUpAndFreesTheUpdater) {
    config_.SetUserConfig(kMarkKey, QStringLiteral("10"));
    // The server stays silent until the stalled pull is over: under load its
    // short time-out may end that request before it reaches the server, and
    // then no later request may be the one kept waiting.
    auto stalling = std::make_shared<std::atomic<bool>>(true);
    // The server keeps the handler and, as a fixture member, outlives this test body; the handler
    // therefore shares ownership of both values instead of referring to locals.
    auto answered = std::make_shared<std::atomic<int>>(0);
    server_.Route("POST", kEndpoint, [stalling, answered](const cdrc::testsupport::HttpRequestRecord&) {
        if (stalling->load()) {
            return FakeReply::Silent();
        }
        // Counts answered requests only, as it is not certain that the stalled one reaches the
        // server at all.
        ++*answered;
        return EnvelopeReply(Items({"a"}), 200, 20);
    });
    updater_.SetTransferTimeout(300);

    Pull();

    ASSERT_EQ(errors_.size(), 1);
    EXPECT_EQ(errors_[0].code, Notification::kNetworkError);
    EXPECT_FALSE(updater_.IsBusy());
    EXPECT_EQ(config_.GetUserConfig(kMarkKey), QStringLiteral("10"));

    stalling->store(false);
    updater_.SetTransferTimeout(30000);  // the next reply is prompt; don't let a busy machine trip it
    Pull();                              // synchronisation goes on
    EXPECT_EQ(answered->load(), 1);
    // Still the one error of the stalled pull; the second pull added none.
    EXPECT_EQ(errors_.size(), 1);
    EXPECT_EQ(RowCount(), 1);
    EXPECT_EQ(config_.GetUserConfig(kMarkKey), QStringLiteral("20"));
}

TEST_F(ApiDataUpdaterTest, UnsendableRequestFreesTheUpdaterAtOnce) {
    // A separate updater with an address that cannot be requested; it shares the fixture's
    // database and config but has its own Finished counter.
    ItemUpdater broken(&database_, &config_, QStringLiteral("not a url"));
    int finished = 0;
    QObject::connect(&broken, &cdrc::ApiDataUpdater::Finished, &broken, [&] { ++finished; });

    broken.RequestUpdate();

    // No event loop has run since the request, so Finished must have been emitted inside
    // RequestUpdate itself.
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(broken.IsBusy());
    EXPECT_EQ(server_.RequestCount(), 0);
}

}  // namespace
