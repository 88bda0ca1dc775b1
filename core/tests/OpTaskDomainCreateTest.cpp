/*
 * Drives CreateDomain against a fake domain server and a fake key service and compares four
 * outcomes: the signal for the operation id, the local rows, the requests sent and the log. A
 * creation that passes the input checks gets a wrapped key, is stored under its temporary code
 * with sync status 1, and is then posted. A usable reply moves the row to the server's code with
 * status 2; a refusal or an unusable reply leaves it under the temporary code with status 3.
 * Endpoints, token and log have to be in place before the task starts, so SetUp does these first.
 */
#include "OpTaskFixture.h"

#include "LogCapture.h"
#include "cdrc/DomainInfo.h"
#include "cdrc/ServiceEndpoints.h"
#include "crypto/ApproveSign.h"
#include "crypto/OpenBaoClient.h"
#include "db/DomainRecords.h"
#include "db/Records.h"
#include "db/VisibleUserRecords.h"

#include <cdrc/testsupport/FakeKeyService.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>

#include <functional>
#include <string>
#include <vector>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::coretest::LogRecord;
using cdrc::optest::Emission;
using cdrc::optest::Json;
using cdrc::optest::OpTaskFixture;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeKeyService;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using namespace std::chrono_literals;

namespace {

const QString kCreate = QStringLiteral("/api/domain/create");
// Used for both tokens issued in these tests, so the token that replaces the broken one in the
// last failure case stands for the same entity as the one from SetUp.
const QString kEntity = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");

// Blanks in the arguments are kept as they are, because several tests check that the task trims
// them or treats them as missing.
UserInfo User(const char* account, const char* id, const char* name) {
    return UserInfo{QString::fromUtf8(account), QString::fromUtf8(id), QString::fromUtf8(name), QString()};
}

// Gives a request that passes the input checks as long as the code and name do, so a case spoils
// just the field it is about. The times are left unset. Pay type 1 is stored as payer 0, and pay
// type 0 as payer 2.
DomainInfo Request(const char* temporaryCode, const char* name = "alpha") {
    DomainInfo info;
    info.domain_code = QString::fromUtf8(temporaryCode);
    info.name = QString::fromUtf8(name);
    info.description = QStringLiteral("first domain");
    info.pay_type = 1;
    return info;
}

// Adds a key service, a log capture and readers for the stored rows to the shared fixture. The
// readers query the database directly, so they show what was really written and not what the task
// reports.
class OpTaskDomainCreateTest : public OpTaskFixture {
protected:
    void SetUp() override {
        // Removed for the whole process, so that values from the shell that starts the tests
        // cannot reach the code under test. TearDown does not put them back.
        for (const char* name :
             {"QV_TEST_SSO_SERVICE_URL", "QV_TEST_OPENBAO_SERVICE_URL", "QV_OPENBAO_JWT", "CASDOOR_ID_TOKEN"}) {
            qunsetenv(name);
        }
        OpTaskFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the lines below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        SetServiceEndpoints(QString(), keys_.BaseUrl());
        // The access token is the key service's sign-in token too.
        context_.access_token = keys_.IssueJwt(kEntity);
        // Opened before the task starts, so records from the start are captured too. The file name
        // matters: the test of the whole road reads this file again as raw text.
        log_ = std::make_unique<LogCapture>(dir_.filePath(QStringLiteral("create.log")));
        StartTask();
    }
    void TearDown() override {
        // The task is stopped and destroyed while the log still exists, so whatever it writes on
        // its way out has a place to go. The endpoints are set outside the fixture object and are
        // therefore emptied here, or the next test would inherit the address of a key service that
        // is gone.
        task_->Shutdown();
        task_.reset();
        log_.reset();
        SetServiceEndpoints(QString(), QString());
        OpTaskFixture::TearDown();
    }

    std::optional<db::Domain> Domain(const QString& code) { return db::ReadDomainByCode(db(), code); }
    // Flattens each row to code|account|id|name, so that one comparison of vectors covers the
    // number of rows, their order and their fields. A read without a value counts as an empty
    // list.
    std::vector<std::string> VisibleUsers(const QString& code) {
        std::vector<std::string> out;
        for (const db::VisibleUser& u :
             db::ReadVisibleUsersByDomain(db(), code).value_or(std::vector<db::VisibleUser>{})) {
            out.push_back(u.domain_code + "|" + u.account + "|" + u.auth_user_id + "|" + u.auth_user_name);
        }
        return out;
    }
    int64_t DomainCount() {
        // A query that fails gives -1 and not 0, so it cannot pass for an empty table in the tests
        // that expect no rows.
        auto rows = db()->query("SELECT COUNT(*) FROM domain");
        return rows && rows->size() == 1 ? (*rows)[0][0].toInt64() : -1;
    }
    // Counts from the last clear() of the log. Tests that loop over cases clear it at the start of
    // each round, which makes the result belong to that case alone.
    std::vector<LogRecord> Failures() const { return log_->withMessage(QStringLiteral("operation failure")); }

    // Unwraps a stored private key with the key service, as the user would.
    QString Unwrap(const QString& ciphertext) {
        OpenBaoClient client(keys_.BaseUrl());
        QString plaintext;
        bool finished = false;
        // Both connections are made before the request starts, so no signal can be missed. The
        // text and the end of the run arrive separately; if no text comes, the result stays empty
        // and the caller's check for 64 characters catches it.
        QObject::connect(&client, &OpenBaoClient::DecryptTextFinished, [&](const QString& p) { plaintext = p; });
        QObject::connect(&client, &OpenBaoClient::Finished, [&] { finished = true; });
        client.DecryptText(context_.access_token, ciphertext);
        // EXPECT is needed here: ASSERT contains a plain return and does not compile in a function
        // that returns a value.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return finished; }));
        return plaintext;
    }

    FakeKeyService keys_;
    std::unique_ptr<LogCapture> log_;
    // Raised before use, so the first operation gets 101. Each call needs its own id, because
    // signals are looked up by id and a repeated one would mix the results of two calls.
    uint32_t nextId_ = 100;
};

// ---------------------------------------------------------------------------
// Input checks: order, codes and which of them are logged.

TEST_F(OpTaskDomainCreateTest, InputChecksRunInOrderAndNothingIsStoredOrSent) {
    // One more than the limit of 500. The letter takes one UTF-16 unit, so units and code points
    // agree here; the test of the whole road covers characters where they differ.
    const QString tooLong = QString(501, QChar(u'd'));
    struct Case {
        const char* what;
        // Applied to a valid request, so what it changes is the reason for the refusal.
        std::function<void(DomainInfo&)> change;
        Notification::NotificationCode code;
        bool logged;
        bool loggedWithCode;  // the record carries temporary_domain_code
    };
    const Case cases[] = {
        {"name of blanks", [](DomainInfo& d) { d.name = QStringLiteral("   "); },
         Notification::kCreateDomainEmptyDomainName, true, true},
        {"empty name before a bad pay type",
         [](DomainInfo& d) {
             // Breaks two rules at once to pin the order: the answer has to name the empty name
             // and not pay type 7.
             d.name.clear();
             d.pay_type = 7;
         },
         Notification::kCreateDomainEmptyDomainName, true, true},
        {"one character", [](DomainInfo& d) { d.name = QStringLiteral(" a "); }, Notification::kDomainNameLengthInvalid,
         true, true},
        {"space inside", [](DomainInfo& d) { d.name = QStringLiteral("a b"); }, Notification::kDomainNameCharsInvalid,
         true, true},
        {"description of 501 code points", [&](DomainInfo& d) { d.description = tooLong; }, Notification::kTextTooLong,
         true, true},
        {"pay type 3", [](DomainInfo& d) { d.pay_type = 3; }, Notification::kCreateDomainInvalidPayType, true, true},
        {"pay type -1 and no temporary code",
         [](DomainInfo& d) {
             // Again two rules broken: the pay type is reported before the missing temporary code.
             // The failure record still carries the temporary_domain_code field, with empty text.
             d.pay_type = -1;
             d.domain_code.clear();
         },
         Notification::kCreateDomainInvalidPayType, true, true},
        {"temporary code of blanks", [](DomainInfo& d) { d.domain_code = QStringLiteral(" \t"); },
         Notification::kCreateDomainEmptyTemporaryCode, true, false},
        {"visible user without id",
         [](DomainInfo& d) {
             // The first user is complete and the second has a blank id, so a single bad entry is
             // enough to refuse the request. These refusals leave no failure record.
             d.visible_users = {User("acc-1", "u-1", "Ann"), User("acc-2", "  ", "Bob")};
         },
         Notification::kCreateDomainInvalidVisibleUser, false, false},
        {"visible user without name or account", [](DomainInfo& d) { d.visible_users = {User(" ", "u-1", "")}; },
         Notification::kCreateDomainInvalidVisibleUser, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        // The blanks around the code are deliberate: both log records must show it trimmed, as
        // TMP_D1.
        DomainInfo info = Request(" TMP_D1 ");
        c.change(info);
        const uint32_t id = ++nextId_;
        task_->CreateDomain(info, id);
        // Answered inside the call.
        const std::vector<Emission> results = signals_->For(id);
        // No event loop has run since the call, so a result that was merely queued would give size
        // 0 here. A second signal for the same id would give 2.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].signal, "DomainCreateFailed");
        const Notification n = results[0].notification();
        EXPECT_EQ(n.code, c.code);
        EXPECT_EQ(n.type, Notification::kError);
        // The text shown to the user is built from these parameters, so the limits are checked as
        // well as the code. The name " a " counts as one character after trimming, below the
        // minimum of 2.
        if (c.code == Notification::kDomainNameLengthInvalid) {
            EXPECT_EQ(n.params.value(QStringLiteral("min")).toULongLong(), 2u);
            EXPECT_EQ(n.params.value(QStringLiteral("max")).toULongLong(), 32u);
        }
        if (c.code == Notification::kTextTooLong) {
            EXPECT_EQ(n.params.value(QStringLiteral("field")).toString(), QStringLiteral("domain description"));
            EXPECT_EQ(n.params.value(QStringLiteral("max")).toULongLong(), 500u);
        }
        // The submission is recorded for refused requests too, the ones without a failure record
        // included.
        const auto submitted = log_->withMessage(QStringLiteral("operation submitted"));
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(submitted[0].field(QStringLiteral("temporary_domain_code")), info.domain_code.trimmed());
        const auto failures = Failures();
        ASSERT_EQ(failures.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QStringLiteral("CreateDomain"));
            EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), c.code);
            // Searches for the field's name, since an empty value and an absent field have to be
            // told apart. The case with pay type -1 logs the field empty, while the case with a
            // blank temporary code leaves it out.
            const bool hasCode = std::any_of(failures[0].fields.begin(), failures[0].fields.end(), [](const auto& f) {
                return f.first == QStringLiteral("temporary_domain_code");
            });
            EXPECT_EQ(hasCode, c.loggedWithCode);
            if (c.loggedWithCode) {
                EXPECT_EQ(failures[0].field(QStringLiteral("temporary_domain_code")), info.domain_code.trimmed());
            }
        }
    }
    // The checks below expect something not to happen, so a request started by mistake gets time
    // to arrive before they look.
    testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(keys_.Server().RequestCount(), 0);
    EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());
    EXPECT_EQ(DomainCount(), 0);
}

// ---------------------------------------------------------------------------
// The whole road to the server's code.

TEST_F(OpTaskDomainCreateTest, AcceptedCreationTakesTheServersCodeAndKeepsTheKeyWrapped) {
    server_.Route("POST", kCreate, EnvelopeReply(Json(R"({"domainCode":" D-100 "})")));
    DomainInfo info = Request(" TMP_D1700000000000 ", " ab ");
    // 500 code points, each outside the Basic Multilingual Plane.
    info.description = QString::fromUcs4(std::u32string(500, U'\U0001F600').c_str(), 500);
    info.pay_type = 0;
    // The first user has a blank name and takes the trimmed account in its place, giving acc-1
    // twice in the stored row. The second keeps its own name, trimmed to Bob.
    info.visible_users = {User(" acc-1 ", " u-1 ", "  "), User("acc-2", "u-2", " Bob ")};
    // The request brings no times, so the task has to use the clock. Readings before and after the
    // run bound the value it may store, in whole seconds.
    const uint64_t before = static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch());
    const uint32_t id = ++nextId_;
    task_->CreateDomain(info, id);
    const Emission result = OnlyResult(id);
    const uint64_t after = static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch());
    ASSERT_EQ(result.signal, "DomainCreated") << result.notification().code;
    EXPECT_EQ(result.args.value(1).toString(), QStringLiteral("D-100"));

    // The row must have moved to the server's code and not been copied, so nothing may be left
    // under the temporary one. The visible users have to move along with it, which is checked
    // further down.
    EXPECT_FALSE(Domain(QStringLiteral("TMP_D1700000000000")).has_value());
    const std::optional<db::Domain> row = Domain(QStringLiteral("D-100"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->name, "ab");
    EXPECT_EQ(row->creator, "user-1");
    EXPECT_EQ(row->status, 1u);
    EXPECT_EQ(row->sync_status, 2u);
    EXPECT_EQ(row->read_status, 0u);
    EXPECT_EQ(row->payer, 2u);
    EXPECT_EQ(row->is_archived, 0u);
    EXPECT_EQ(row->domain_type, 1u);
    // The text has 1000 UTF-16 units for its 500 code points. It is accepted and comes back whole
    // only if the limit counts code points and storing keeps the surrogate pairs.
    EXPECT_EQ(QString::fromStdString(row->description), info.description);
    EXPECT_EQ(row->public_key.size(), 128u);
    // Searching backwards from position 0 can match at the very start only, so this asks whether
    // the text begins with the prefix.
    EXPECT_EQ(row->private_key.rfind("vault:", 0), 0u);
    EXPECT_GE(row->created_at, before);
    EXPECT_LE(row->created_at, after);
    EXPECT_EQ(row->updated_at, row->created_at);
    EXPECT_EQ(VisibleUsers(QStringLiteral("D-100")),
              (std::vector<std::string>{"D-100|acc-1|u-1|acc-1", "D-100|acc-2|u-2|Bob"}));

    const auto requests = server_.RequestsTo(kCreate);
    ASSERT_EQ(requests.size(), 1);
    ASSERT_TRUE(requests[0].json.has_value());
    // The whole object is compared, so an extra member fails as surely as a missing one. The
    // temporary code and the accounts of the visible users are therefore shown not to be sent, and
    // the private key goes out in the wrapped form that is stored.
    QJsonObject expected{{"domainName", "ab"},
                         {"domainPubKey", QString::fromStdString(row->public_key)},
                         {"domainPriKey", QString::fromStdString(row->private_key)},
                         {"remarks", info.description},
                         {"payType", 0},
                         {"visibleNames", QJsonArray{Json(R"({"authUserId":"u-1","authUserName":"acc-1"})"),
                                                     Json(R"({"authUserId":"u-2","authUserName":"Bob"})")}}};
    EXPECT_EQ(*requests[0].json, expected);
    EXPECT_EQ(requests[0].Header("token"), context_.access_token.toUtf8());

    const auto success = log_->withMessage(QStringLiteral("operation success"));
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].field(QStringLiteral("operation")), QStringLiteral("CreateDomain"));
    EXPECT_EQ(success[0].field(QStringLiteral("operation_id")), QString::number(id));
    EXPECT_EQ(success[0].field(QStringLiteral("domain_code")), QStringLiteral("D-100"));
    EXPECT_TRUE(Failures().empty());

    // Everything the run logged and stored, taken before the key is unwrapped below.
    QString logged;
    for (const LogRecord& r : log_->records()) {
        logged += r.message;
        for (const auto& f : r.fields) logged += QLatin1Char('|') + f.first + QLatin1Char('=') + f.second.toString();
        logged += QLatin1Char('\n');
    }
    // The file's raw text is searched as well as the captured records, so anything that reaches
    // the file in another shape is covered.
    logged += QString::fromUtf8(testsupport::ReadFile(dir_.filePath(QStringLiteral("create.log"))));
    QString stored;
    // The table names come from the database itself, so a table added later is searched without a
    // change here.
    auto tables = db()->query("SELECT name FROM sqlite_master WHERE type = 'table'");
    ASSERT_TRUE(tables.has_value());
    for (const auto& table : *tables) {
        auto rows = db()->query("SELECT * FROM \"" + table[0].bytes() + "\"");
        ASSERT_TRUE(rows.has_value());
        for (const auto& r : *rows) {
            for (const db::Value& v : r) stored += QString::fromStdString(v.bytes()) + QLatin1Char('|');
        }
    }
    QByteArray sent;
    for (const HttpRequestRecord& r : server_.Requests()) sent += r.target + r.body;

    // The wrapped key is the private key of the stored public key.
    const QString privateKey = Unwrap(QString::fromStdString(row->private_key));
    ASSERT_EQ(privateKey.size(), 64);
    // The content is arbitrary. A signature made with the unwrapped key and accepted by the stored
    // public key shows that the two belong together.
    const QString hash = QString(64, QChar(u'7'));
    QString signature;
    QString error;
    ASSERT_TRUE(crypto::BuildApproveSign(privateKey, hash, &signature, &error)) << error.toStdString();
    EXPECT_TRUE(crypto::VerifyApproveSign(QString::fromStdString(row->public_key), hash, signature, &error))
        << error.toStdString();

    // The searches see what they search.
    ASSERT_TRUE(stored.contains(QString::fromStdString(row->private_key)));
    ASSERT_TRUE(sent.contains(row->private_key.c_str()));
    ASSERT_TRUE(logged.contains(QStringLiteral("operation success")));
    // The key in three spellings: its 64 hexadecimal digits, the Base64 of those digits, and the
    // Base64 of the 32 bytes they stand for. Ignoring case in the searches finds upper-case digits
    // as well.
    const QStringList secrets = {privateKey, QString::fromLatin1(privateKey.toLatin1().toBase64()),
                                 QString::fromLatin1(QByteArray::fromHex(privateKey.toLatin1()).toBase64())};
    for (const QString& secret : secrets) {
        EXPECT_FALSE(stored.contains(secret, Qt::CaseInsensitive));
        EXPECT_FALSE(QString::fromLatin1(sent).contains(secret, Qt::CaseInsensitive));
        EXPECT_FALSE(logged.contains(secret, Qt::CaseInsensitive));
    }
    const QString wrapped = QString::fromStdString(row->private_key);
    // Even the wrapped key is kept out of the log, though it may be stored and sent. The second
    // check takes what follows the last colon, so for a text such as vault:v1:abc it looks for abc
    // and also finds a key logged without its prefix.
    EXPECT_FALSE(logged.contains(wrapped));
    EXPECT_FALSE(logged.contains(wrapped.mid(wrapped.lastIndexOf(QLatin1Char(':')) + 1)));
}

TEST_F(OpTaskDomainCreateTest, RowsAreStoredAsSubmittedBeforeTheServerAnswers) {
    // The request is taken but never answered, which holds the creation between saving and reply.
    // TearDown then shuts the task down with this operation still open.
    server_.Route("POST", kCreate, FakeReply::Silent());
    DomainInfo info = Request("TMP_D5");
    // A sync status given by the caller is overruled, since the row must say 1 while it waits for
    // the server. The two times, in contrast, are kept as given.
    info.sync_status = 0;
    info.created_at = 1700000001;
    info.updated_at = 1700000002;
    info.visible_users = {User("acc-1", "u-1", "Ann")};
    task_->CreateDomain(info, ++nextId_);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !server_.RequestsTo(kCreate).isEmpty(); }));
    const std::optional<db::Domain> row = Domain(QStringLiteral("TMP_D5"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->sync_status, 1u);
    EXPECT_EQ(row->created_at, 1700000001u);
    EXPECT_EQ(row->updated_at, 1700000002u);
    EXPECT_EQ(row->payer, 0u);
    EXPECT_EQ(VisibleUsers(QStringLiteral("TMP_D5")), std::vector<std::string>{"TMP_D5|acc-1|u-1|Ann"});
    ASSERT_TRUE(server_.RequestsTo(kCreate)[0].json.has_value());
    EXPECT_EQ(server_.RequestsTo(kCreate)[0].json->value(QStringLiteral("visibleNames")).toArray().size(), 1);
    EXPECT_TRUE(signals_->For(nextId_).empty());
}

TEST_F(OpTaskDomainCreateTest, ReplyWithoutAUsableCodeMarksTheRowFailed) {
    // A missing member, a number, blanks and null: a number is not turned into text, and blanks
    // count as no code at all.
    const char* replies[] = {R"({})", R"({"domainCode":42})", R"({"domainCode":"  "})", R"({"domainCode":null})"};
    int n = 0;
    for (const char* data : replies) {
        SCOPED_TRACE(data);
        log_->clear();
        server_.Route("POST", kCreate, EnvelopeReply(Json(data)));
        // Rows of earlier rounds stay in the table, so every round needs a temporary code of its
        // own.
        const QString code = QStringLiteral("TMP_D%1").arg(++n);
        DomainInfo info = Request(code.toUtf8().constData());
        const uint32_t id = ++nextId_;
        task_->CreateDomain(info, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "DomainCreateFailed");
        EXPECT_EQ(result.notification().code, Notification::kApiMissingDomainCode);
        const std::optional<db::Domain> row = Domain(code);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->sync_status, 3u);
        // An accepted reply without a code reaches the caller as a signal but leaves no failure
        // record, unlike a refusal by the server.
        EXPECT_TRUE(Failures().empty());
    }
    // Without visible users the payload has no such member.
    ASSERT_TRUE(server_.RequestsTo(kCreate)[0].json.has_value());
    EXPECT_FALSE(server_.RequestsTo(kCreate)[0].json->contains(QStringLiteral("visibleNames")));
    // The default of -1 shows up when the member is missing or not a number, so neither can be
    // taken for pay type 1.
    EXPECT_EQ(server_.RequestsTo(kCreate)[0].json->value(QStringLiteral("payType")).toInt(-1), 1);
}

TEST_F(OpTaskDomainCreateTest, ServerRefusalMarksTheRowFailedAndIsLoggedOnce) {
    struct Case {
        const char* what;
        FakeReply reply;
        Notification::NotificationCode code;
    };
    // One refusal comes inside a well-formed envelope, the other as a plain HTTP error. They give
    // different codes but must leave the same row and the same single log record.
    const Case cases[] = {
        {"result code 500", EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("name taken")),
         Notification::kFailedResultCode},
        {"HTTP 502", FakeReply::Raw("bad gateway", 502), Notification::kHttpResponseError},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        server_.Route("POST", kCreate, c.reply);
        const QString code = QStringLiteral("TMP_D%1").arg(++n);
        DomainInfo info = Request(code.toUtf8().constData());
        info.visible_users = {User("acc-1", "u-1", "Ann")};
        const uint32_t id = ++nextId_;
        task_->CreateDomain(info, id);
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "DomainCreateFailed");
        EXPECT_EQ(result.notification().code, c.code);
        const std::optional<db::Domain> row = Domain(code);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->sync_status, 3u);
        // The visible users stay with the failed row under its temporary code.
        EXPECT_EQ(VisibleUsers(code).size(), 1u);
        const auto failures = Failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QStringLiteral("CreateDomain"));
        EXPECT_EQ(failures[0].field(QStringLiteral("operation_id")), QString::number(id));
        EXPECT_EQ(failures[0].field(QStringLiteral("temporary_domain_code")), code);
        EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), c.code);
    }
}

TEST_F(OpTaskDomainCreateTest, FailedMarkingIsLoggedWithItsPhase) {
    // Storing sync status 3 fails; the first save (status 1) goes through.
    RefuseOn("domain", "INSERT", "NEW.sync_status = 3");
    struct Case {
        const char* what;
        FakeReply reply;
        Notification::NotificationCode code;
        const char* phase;
        // A server refusal gives two records, first the failed marking and then the refusal
        // itself. A reply without a code gives just the one for the marking, as that error is not
        // logged.
        size_t records;
    };
    const Case cases[] = {
        {"server refusal", EnvelopeReply(QJsonValue::Null, 500), Notification::kFailedResultCodeUnknownReason,
         "mark-failed-api-error", 2},
        {"reply without code", EnvelopeReply(QJsonObject()), Notification::kApiMissingDomainCode,
         "mark-failed-missing-code", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        server_.Route("POST", kCreate, c.reply);
        const QString code = QStringLiteral("TMP_D%1").arg(++n);
        const uint32_t id = ++nextId_;
        task_->CreateDomain(Request(code.toUtf8().constData()), id);
        const Emission result = OnlyResult(id);
        // The caller is told why the creation failed, not that marking it failed too. The row
        // stays at sync status 1, and the log alone tells of the second problem.
        EXPECT_EQ(result.notification().code, c.code);
        ASSERT_TRUE(Domain(code).has_value());
        EXPECT_EQ(Domain(code)->sync_status, 1u);
        const auto failures = Failures();
        ASSERT_EQ(failures.size(), c.records);
        EXPECT_EQ(failures[0].field(QStringLiteral("temporary_domain_code")), code);
        EXPECT_EQ(failures[0].field(QStringLiteral("phase")), QString::fromLatin1(c.phase));
        EXPECT_EQ(failures[0].field(QStringLiteral("code")).toInt(), Notification::kSaveDomainFailed);
        if (c.records == 2) {
            EXPECT_EQ(failures[1].field(QStringLiteral("phase")), QString());
            EXPECT_EQ(failures[1].field(QStringLiteral("code")).toInt(), c.code);
        }
    }
}

// ---------------------------------------------------------------------------
// Failures before anything is stored.

TEST_F(OpTaskDomainCreateTest, KeyServiceOrLocalSaveFailureLeavesNoRow) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Notification::NotificationCode code;
        bool insideTheCall;
    };
    // Replaces the task, so that the new one is made after the token in the context has changed.
    // Without start the task exists but its executor does not run.
    auto restart = [&](bool start) {
        task_->Shutdown();
        if (start) {
            StartTask();
        } else {
            MakeTask();
        }
    };
    // The cases build on each other, so their order matters: what one arranges lasts until a later
    // one undoes it.
    const Case cases[] = {
        {"sign-in refused",
         [&] { keys_.FailWith("POST", FakeKeyService::LoginPath(), FakeReply::Raw(R"({"errors":["denied"]})", 400)); },
         Notification::kOpenBaoHttpErrorWithReason, false},
        {"visible user rows refused",
         [&] {
             keys_.Restore("POST", FakeKeyService::LoginPath());
             // This refusal is still active in the next case. That case reports the domain row
             // nevertheless, so the domain is written before its users; and as no domain is left
             // here, both writes are undone together.
             RefuseOn("visible_user", "INSERT");
         },
         Notification::kSaveVisibleUsersFailed, false},
        // The row is written once, already marked as submitted: no second
        // write can leave it behind unsent.
        {"domain row as submitted refused", [&] { RefuseOn("domain", "INSERT", "NEW.sync_status = 1"); },
         Notification::kSaveDomainFailed, false},
        {"token that is no JWT",
         [&] {
             context_.access_token = QStringLiteral("not-a-jwt");
             restart(true);
         },
         Notification::kOpenBaoJwtInvalid, true},
        {"executor not started",
         [&] {
             // A valid token has to be back first, or the creation would end at the token check
             // and never get as far as the database.
             context_.access_token = keys_.IssueJwt(kEntity);
             restart(false);
         },
         Notification::kDbNotInitialized, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        c.arrange();
        DomainInfo info = Request("TMP_D9");
        info.visible_users = {User("acc-1", "u-1", "Ann")};
        const uint32_t id = ++nextId_;
        task_->CreateDomain(info, id);
        // Checked before anything runs the event loop. In the other cases the result may come
        // later, so OnlyResult alone looks for it.
        if (c.insideTheCall) {
            EXPECT_EQ(signals_->For(id).size(), 1u);
        }
        const Emission result = OnlyResult(id);
        EXPECT_EQ(result.signal, "DomainCreateFailed");
        EXPECT_EQ(result.notification().code, c.code);
        EXPECT_EQ(DomainCount(), 0);
        EXPECT_TRUE(VisibleUsers(QStringLiteral("TMP_D9")).empty());
        EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());
        EXPECT_TRUE(Failures().empty());
    }
}

TEST_F(OpTaskDomainCreateTest, TwoCreationsInFlightEachEndWithTheirOwnRow) {
    // The server answers each with a code made from the name it was sent.
    server_.Route("POST", kCreate, [](const HttpRequestRecord& r) {
        // A request without a readable body would be answered with "D-" alone, which matches
        // neither of the expected codes.
        const QString name = r.json ? r.json->value(QStringLiteral("domainName")).toString() : QString();
        return EnvelopeReply(QJsonObject{{"domainCode", QStringLiteral("D-") + name}});
    });
    const uint32_t first = ++nextId_;
    const uint32_t second = ++nextId_;
    task_->CreateDomain(Request("TMP_D1", "one"), first);
    // Started without waiting for the first, so both are under way together. Swapped ids, names or
    // rows would show in the checks below.
    task_->CreateDomain(Request("TMP_D2", "two"), second);
    const Emission a = OnlyResult(first);
    const Emission b = OnlyResult(second);
    EXPECT_EQ(a.signal, "DomainCreated");
    EXPECT_EQ(a.args.value(1).toString(), QStringLiteral("D-one"));
    EXPECT_EQ(b.signal, "DomainCreated");
    EXPECT_EQ(b.args.value(1).toString(), QStringLiteral("D-two"));
    ASSERT_TRUE(Domain(QStringLiteral("D-one")).has_value());
    ASSERT_TRUE(Domain(QStringLiteral("D-two")).has_value());
    EXPECT_EQ(Domain(QStringLiteral("D-one"))->name, "one");
    EXPECT_EQ(Domain(QStringLiteral("D-two"))->name, "two");
    // Equal texts would mean that the key of one creation had ended up in the row of the other.
    EXPECT_NE(Domain(QStringLiteral("D-one"))->private_key, Domain(QStringLiteral("D-two"))->private_key);
    EXPECT_EQ(DomainCount(), 2);
}

}  // namespace
