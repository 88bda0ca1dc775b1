/*
 * Exercises the operations that file an apply for an instance: whitelisting a program, exporting a
 * file, and a single-file apply that answers as one or the other by its type. An operation checks
 * its input, works out the files, posts them to one create endpoint and stores an audit row;
 * whitelisting a program then also extends the instance's acl. File resolution and the disk root
 * are fakes in platform_, filled in before the executor is made, so a test that replaces one
 * restarts the executor. The server's default answer accepts every apply, and tests override it to
 * see what a refusal leaves behind.
 */
#include "InstanceOpFixture.h"

#include "LogCapture.h"
#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/ByteHelpers.h"
#include "cdrc/JsonFieldReaders.h"
#include "cdrc/testsupport/WrittenSizes.h"
#include "ops/formats/InstanceApplyFiles.h"
#include "ops/formats/InstanceJson.h"
#include "storage/StorageFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <optional>
#include <string>
#include <vector>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::InstanceOpFixture;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::WriteFile;

namespace {

// Whitelists and exports share this endpoint; the applyType in the body tells them apart, 1 for a
// whitelist and 2 for an export.
const QString kCreate = QStringLiteral("/api/instanceApply/create");
// Made-up values that differ from each other, so a hash that lands in the wrong field is noticed.
// The fake resolver hands them out, and no file is read for them.
const QString kToolHash = QStringLiteral("1111111111111111111111111111111111111111111111111111111111111111");
const QString kLibHash = QStringLiteral("2222222222222222222222222222222222222222222222222222222222222222");
const QString kSpecHash = QStringLiteral("3333333333333333333333333333333333333333333333333333333333333333");

// QJsonObject keeps its keys sorted, so the compact text is the same on each run and can be
// compared as a string.
QString Compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The digest comes out as lower-case hex, the form in which the executor sends and stores file
// hashes.
QString Sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The name is taken from the path, so /opt/tool gives tool. The file code and the command-line
// fields keep their defaults: the code comes from the server's reply, the spec from the resolver.
InstanceApplyFileInfo FileInfo(const QString& path, const QString& hash, uint64_t size, int32_t isMaster) {
    InstanceApplyFileInfo info;
    info.file_path = path;
    info.file_name = QString::fromStdString(storage::GetFileName(path.toStdString()));
    info.file_hash = hash;
    info.file_size = size;
    info.is_master = isMaster;
    return info;
}

// Runs one operation per helper call under a fresh id and waits for its single result, on top of a
// stored instance I-1 and an inst folder that stands for the mounted disk.
class OpTaskInstanceApplyTest : public InstanceOpFixture {
protected:
    void SetUp() override {
        InstanceOpFixture::SetUp();
        // A fatal failure in the base set-up only ends that function, so it has to be asked for
        // here before anything is stored.
        if (HasFatalFailure()) return;
        db::Instance row = Row("I-1", 3, "v-1");
        // The blanks show that the creator is trimmed when it has to serve as the applicant.
        row.creator = " creator-9 ";
        Put(row);
        // The program resolves to itself and one library it needs.
        platform_.whitelist_apply_files_builder = [this](const QString& path, const InstanceApplyFileInfo*,
                                                         const ArgvWhitelistSpec* spec) {
            resolvedPaths_.append(path);
            instance_apply::WhitelistApplyFiles out;
            out.ok = true;
            InstanceApplyFileInfo program = FileInfo(path, kToolHash, 1234, 1);
            // Only a non-empty argv makes the program carry a spec and its hash; an apply without
            // a command line resolves to a plain program.
            if (spec && !spec->argv.isEmpty()) {
                program.argv_spec = *spec;
                program.spec_hash = kSpecHash;
            }
            // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a size
            // narrowed on its way to the request would show.
            out.files = {program, FileInfo(QStringLiteral("/lib/libx.so.1"), kLibHash, 5000000000, 0)};
            return out;
        };
        // The executor compares resolved paths, so the root is resolved here as well. If the
        // temporary directory were reached through a link, the expected paths would otherwise not
        // match the recorded ones.
        root_ = QDir(dir_.path()).canonicalPath() + QStringLiteral("/inst");
        ASSERT_TRUE(QDir().mkpath(root_));
        // Reads exportRoot_ at the time of the call, so a test can change the root between
        // operations without restarting the executor.
        platform_.disk_root_dir_resolver = [this](const std::string& disk, std::string* root, Notification*) {
            diskAsked_.push_back(disk);
            *root = exportRoot_.value_or(root_.toStdString());
            return true;
        };
        // Comes after the fakes are in place, because the executor is made from platform_ at this
        // point.
        StartTask();
        // The codes carry blanks to show that they are trimmed: the records are expected to hold
        // AP-1 and F-1.
        AcceptApplies(QJsonObject{{"applyCode", " AP-1 "},
                                  {"fileList", QJsonArray{QJsonObject{{"fileCode", " F-1 "}}}},
                                  {"applyTime", "2024-05-06 07:08:09"}});
    }
    // Sets the data of an accepting reply; a test calls it again to change what the next apply is
    // answered with.
    void AcceptApplies(const QJsonObject& data) { server_.Route("POST", kCreate, EnvelopeReply(data)); }

    Emission Whitelist(const QString& code, const QString& path, long long expire = 0,
                       const ArgvWhitelistSpec& spec = {}, const QString& reason = {}) {
        const uint32_t id = ++nextId_;
        task_->AddWhitelistToInstance(code, path, expire, spec, reason, id);
        return OnlyResult(id);
    }
    // The path comes first so that the instance code can default to I-1; the operation itself
    // takes them the other way round.
    Emission Export(const QString& path, const QString& code = QStringLiteral("I-1")) {
        const uint32_t id = ++nextId_;
        task_->ExportFileFromInstance(code, path, id);
        return OnlyResult(id);
    }
    // The instance code always goes in with blanks, so each use also checks that it is trimmed.
    // The operation takes the id before the type.
    Emission Apply(const QString& path, int type) {
        const uint32_t id = ++nextId_;
        task_->AddInstanceApplyToInstance(QStringLiteral(" I-1 "), path, id, type);
        return OnlyResult(id);
    }

    // Sorted by id, oldest first, so back() is the row of the latest apply.
    std::vector<db::Audit> Audits() {
        return db()
            ->getAllObjects<db::Audit>(db::kAuditTable, db::Select().orderBy("id"))
            .value_or(std::vector<db::Audit>{});
    }
    // Gives an empty object when nothing was posted or the body was not JSON, so a comparison
    // fails instead of reading past the end.
    QJsonObject LastBody() {
        const auto requests = server_.RequestsTo(kCreate);
        return requests.isEmpty() ? QJsonObject() : requests.last().json.value_or(QJsonObject());
    }
    QString InRoot(const char* relative) const { return root_ + QLatin1Char('/') + QLatin1String(relative); }

    // The paths handed to the fake resolver, in call order; they show whether trimming took place
    // before the resolution.
    QStringList resolvedPaths_;
    QString root_;
    // Unset means root_. An optional is used so that any text can be given as the root.
    std::optional<std::string> exportRoot_;
    // One entry for each time a root was asked for, so an empty list proves that an export was
    // refused before the disk was touched.
    std::vector<std::string> diskAsked_;
};

// Checks the posted body field by field where it varies and as a whole where it does not.
TEST_F(OpTaskInstanceApplyTest, WhitelistRequestBody) {
    struct Case {
        QString reason;
        long long expire;
        QString sentReason;
        std::optional<qint64> sentExpire;
    };
    // A reason that is empty after trimming is replaced by the fixed text. An expiry of 0 or -5
    // leaves expireDate out altogether, while 1 is already sent. 1715000000123 needs more than 32
    // bits and must arrive unchanged.
    const Case cases[] = {
        {QString(), 0, QStringLiteral("apply app whitelist"), std::nullopt},
        {QStringLiteral(" \t "), -5, QStringLiteral("apply app whitelist"), std::nullopt},
        {QStringLiteral("  needed for the report  "), 1, QStringLiteral("needed for the report"), 1},
        {QStringLiteral("x"), 1715000000123, QStringLiteral("x"), 1715000000123},
    };
    for (const Case& c : cases) {
        // Each accepted apply adds the program to the acl: start afresh.
        Put(Row("I-1", 3, "v-1"));
        const Emission result =
            Whitelist(QStringLiteral(" I-1 "), QStringLiteral(" /opt/tool "), c.expire, {}, c.reason);
        ASSERT_EQ(result.signal, "AddWhitelistToInstanceSuccess") << result.notification().DefaultText().toStdString();
        EXPECT_EQ(result.args.value(1).toString(), QStringLiteral("I-1"));
        EXPECT_EQ(result.args.value(2).toString(), QStringLiteral("/opt/tool"));
        // The resolver is given the trimmed path, not the text the caller passed.
        EXPECT_EQ(resolvedPaths_.last(), QStringLiteral("/opt/tool"));

        const QJsonObject body = LastBody();
        EXPECT_EQ(body.value("applyReason").toString(), c.sentReason);
        EXPECT_EQ(body.contains("expireDate"), c.sentExpire.has_value());
        if (c.sentExpire) {
            EXPECT_EQ(body.value("expireDate").toInteger(), *c.sentExpire);
        }
        // The two fields that differ between the cases are taken out, so what remains is one fixed
        // text for all of them.
        QJsonObject rest = body;
        rest.remove("applyReason");
        rest.remove("expireDate");
        // Every resolved file goes out, sizes as numbers; no argv spec field.
        EXPECT_EQ(Compact(rest), R"({"applyType":1,"instanceApplyFileList":[)"
                                 R"({"fileHash":")" +
                                     kToolHash +
                                     R"(","fileName":"tool","fileSize":1234,"isMaster":1},)"
                                     R"({"fileHash":")" +
                                     kLibHash +
                                     R"(","fileName":"libx.so.1","fileSize":5000000000,"isMaster":0}],)"
                                     R"("instanceCode":"I-1"})");
        EXPECT_TRUE(body.value("instanceApplyFileList").toArray().at(0).toObject().value("fileSize").isDouble());
    }
}

// A file size goes out in the request body, into the audit row's file list
// and into the acl exactly, at every width: a JSON number below 2^63 (as
// before), the decimal text from there.
TEST_F(OpTaskInstanceApplyTest, FileSizesGoOutAndAreStoredExactly) {
    using Case = cdrc::testsupport::WrittenSize;
    const auto& cases = cdrc::testsupport::kWrittenSizes;
    // The resolver captures this pointer by reference, so one installed function serves all sizes.
    // It must point at a case before an apply is made.
    const Case* current = nullptr;
    platform_.whitelist_apply_files_builder = [&current](const QString& path, const InstanceApplyFileInfo*,
                                                         const ArgvWhitelistSpec*) {
        instance_apply::WhitelistApplyFiles out;
        out.ok = true;
        // Both files get the same size, which is why the request has to contain the number twice.
        out.files = {FileInfo(path, kToolHash, current->size, 1),
                     FileInfo(QStringLiteral("/lib/l"), kLibHash, current->size, 0)};
        return out;
    };
    // The executor made in SetUp was given the earlier resolver, so a new one is needed for this
    // one to be used.
    RestartTask();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        current = &c;
        // Puts back an acl without the program; otherwise the second size would be refused as a
        // duplicate of the first.
        Put(Row("I-1", 3, "v-1"));
        const Emission result = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"));
        ASSERT_EQ(result.signal, "AddWhitelistToInstanceSuccess") << result.notification().DefaultText().toStdString();

        const QByteArray body = server_.RequestsTo(kCreate).last().body;
        const QByteArray sent = QByteArrayLiteral("\"fileSize\":") + c.json;
        // The comma that follows is part of the search, so a number cut short or with extra digits
        // does not match: 12 would not be found in 123.
        EXPECT_EQ(body.count(sent + ','), 2) << body.constData();

        const std::vector<db::Audit> audits = Audits();
        ASSERT_FALSE(audits.empty());
        // The total is the size of one file although two were sent: the library is not part of the
        // audit row.
        EXPECT_EQ(audits.back().total_file_size, c.size);
        EXPECT_NE(audits.back().file_paths.find(std::string("\"file_size\":") + c.json + ','), std::string::npos)
            << audits.back().file_paths;
        const QJsonArray stored = QJsonDocument::fromJson(QByteArray::fromStdString(audits.back().file_paths)).array();
        // Read back through the field reader, which takes both written forms, the number and the
        // decimal text.
        EXPECT_EQ(ParseUInt64Value(stored.at(0).toObject().value("file_size")), c.size);
        const QList<InstanceApplyFileInfo> acl =
            instance_apply::ParseAclFiles(QString::fromStdString(Stored("I-1")->acl));
        // The library goes to the server with the program, but only the program itself is added to
        // the acl.
        ASSERT_EQ(acl.size(), 1);
        EXPECT_EQ(acl[0].file_size, c.size);
    }
}

// Checks one accepted whitelist in full: the log record, every audit column of interest, and the
// acl text before and after.
TEST_F(OpTaskInstanceApplyTest, AcceptedWhitelistIsRecordedAndAddedToTheAcl) {
    db::Instance row = Row("I-1", 3, "v-1");
    row.creator = " creator-9 ";
    // An entry already in the acl has to survive unchanged and keep its place in front of the new
    // one.
    row.acl = R"([{"file_code":"F-0","file_hash":")" + kLibHash.toStdString() +
              R"(","file_name":"other","file_path":"/opt/other","file_size":9,"is_master":1}])";
    Put(row);
    ArgvWhitelistSpec spec;
    spec.argv = QStringList{QStringLiteral("tool"), QStringLiteral("/etc/tool.conf")};
    // The log shows this mode as "prefix".
    spec.match_mode = 1;
    spec.arg_file_indexes = {1};

    // Opened just before the call, so that it holds the record written when the operation is
    // submitted.
    LogCapture log(dir_.filePath(QStringLiteral("accepted.log")));
    const Emission result =
        Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"), 0, spec, QStringLiteral(" report "));
    ASSERT_EQ(result.signal, "AddWhitelistToInstanceSuccess") << result.notification().DefaultText().toStdString();
    const auto submitted = log.withMessage(QStringLiteral("operation submitted"));
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].field(QStringLiteral("argv")), QStringLiteral("argv[prefix]: tool /etc/tool.conf"));
    // An expiry that is not sent to the server is still logged, as 0.
    EXPECT_EQ(submitted[0].field(QStringLiteral("expire_date_ms")), QStringLiteral("0"));

    const std::vector<db::Audit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    const db::Audit& audit = audits[0];
    EXPECT_EQ(audit.apply_code, "AP-1");
    EXPECT_EQ(audit.apply_type, 1u);
    EXPECT_EQ(audit.instance_code, "I-1");
    EXPECT_EQ(audit.domain_code, kDomain);
    // The context's user id is the applicant here; the instance's creator, creator-9, is only used
    // when that id is blank.
    EXPECT_EQ(audit.applicant, "user-1");
    // Two files were posted but one is counted, and the total below is the program's 1234 without
    // the library's 5000000000.
    EXPECT_EQ(audit.file_count, 1u);
    EXPECT_EQ(audit.total_file_size, 1234u);
    EXPECT_EQ(audit.status, 0u);
    EXPECT_EQ(audit.sync_status, 2u);
    EXPECT_EQ(audit.read_status, 0u);
    // The server's "2024-05-06 07:08:09" read as UTC: that day starts at 1714953600, and 7 h 8 min
    // 9 s add 25689 seconds.
    EXPECT_EQ(audit.apply_time, 1714979289u);
    EXPECT_EQ(audit.reason, "report");
    // The same spec text is expected in the audit row and in the acl. Its spec_hash comes from the
    // resolver's answer, as the spec passed in above sets none.
    const std::string argvSpec = R"({"arg_file_indexes":[1],"argv":["tool","/etc/tool.conf"],"match_mode":1,)"
                                 R"("spec_hash":")" +
                                 kSpecHash.toStdString() + R"("})";
    // An audit entry has is_approved and status on top of what an acl entry holds; both start at
    // 0.
    EXPECT_EQ(audit.file_paths, R"([{"argv_spec":)" + argvSpec + R"(,"file_code":"F-1","file_hash":")" +
                                    kToolHash.toStdString() +
                                    R"(","file_name":"tool","file_path":"/opt/tool","file_size":1234,)"
                                    R"("is_approved":0,"is_master":1,"status":0}])");

    // The program joins the acl as resolved, with the server's file code.
    EXPECT_EQ(Stored("I-1")->acl,
              R"([{"file_code":"F-0","file_hash":")" + kLibHash.toStdString() +
                  R"(","file_name":"other","file_path":"/opt/other","file_size":9,"is_master":1},)"
                  R"({"argv_spec":)" +
                  argvSpec + R"(,"file_code":"F-1","file_hash":")" + kToolHash.toStdString() +
                  R"(","file_name":"tool","file_path":"/opt/tool","file_size":1234,"is_master":1}])");
}

// An accepted reply may lack everything but the apply code, and the audit row is still written
// with stand-by values.
TEST_F(OpTaskInstanceApplyTest, ReplyFallbacks) {
    // No applyTime (absent, null, unreadable): the current time; no fileList:
    // an empty file code. A blank user id makes the instance's creator the
    // applicant.
    context_.user_id = QStringLiteral("  ");
    // SetUp has already started an executor for user-1, so another is made with the changed
    // context.
    StartTask();
    // Undefined marks the case in which the key is left out of the reply; the other two send it as
    // null and as text that is no date.
    const QJsonValue times[] = {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Null),
                                QJsonValue(QStringLiteral("yesterday"))};
    int n = 0;
    for (const QJsonValue& time : times) {
        db::Instance row = Row("I-1", 3, "v-1");
        row.creator = " creator-9 ";
        Put(row);
        // Each case has its own code, AP-F1 to AP-F3, so that the query below finds exactly the
        // row it wrote.
        const std::string code = "AP-F" + std::to_string(++n);
        QJsonObject data{{"applyCode", QString::fromStdString(code)}};
        if (!time.isUndefined()) data.insert("applyTime", time);
        AcceptApplies(data);
        // The time is taken on both sides of the call and the stored one must lie between them.
        // The bounds are inclusive, as all three may fall on the same tick.
        const uint64_t before = CurrentTimestamp();
        const Emission result = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"));
        const uint64_t after = CurrentTimestamp();
        ASSERT_EQ(result.signal, "AddWhitelistToInstanceSuccess");
        const auto rows = db()->getAllObjects<db::Audit>(db::kAuditTable, db::Select(db::Col("apply_code") == code));
        ASSERT_TRUE(rows && rows->size() == 1u) << code;
        EXPECT_GE(rows->front().apply_time, before) << code;
        EXPECT_LE(rows->front().apply_time, after) << code;
        EXPECT_EQ(rows->front().applicant, "creator-9");
        // The program's file code is stored as an empty text, not left out, and the acl entry
        // below gets the same.
        EXPECT_TRUE(rows->front().file_paths.find(R"("file_code":"")") != std::string::npos);
        EXPECT_EQ(instance_apply::ParseAclFiles(QString::fromStdString(Stored("I-1")->acl)).at(0).file_code, QString());
    }
}

// An entry is the same when both its path and its spec hash match, so one program may be listed
// once for each command line.
TEST_F(OpTaskInstanceApplyTest, DuplicateIsRefusedByPathAndSpecHash) {
    db::Instance row = Row("I-1", 3, "v-1");
    // The stored file_hash "h" and size 1 differ from what the resolver returns. The apply is
    // refused all the same, which shows that neither takes part in the comparison.
    row.acl = R"([{"argv_spec":{"arg_file_indexes":[],"argv":["tool"],"match_mode":0,"spec_hash":")" +
              kSpecHash.toStdString() +
              R"("},"file_code":"F-0","file_hash":"h","file_name":"tool",)"
              R"("file_path":"/opt/tool","file_size":1,"is_master":1}])";
    Put(row);
    ArgvWhitelistSpec spec;
    // Any non-empty argv makes the fake resolver return kSpecHash, the hash already in the stored
    // entry.
    spec.argv = QStringList{QStringLiteral("tool")};

    const Emission duplicate = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"), 0, spec);
    EXPECT_EQ(duplicate.signal, "AddWhitelistToInstanceFailed");
    EXPECT_EQ(duplicate.notification().code, Notification::kAddWhitelistAlreadyExists);
    // The duplicate is found from the local acl, before anything is posted.
    EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());

    // The same program without a command line is another entry.
    const Emission plain = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"));
    EXPECT_EQ(plain.signal, "AddWhitelistToInstanceSuccess");
    // The entry with a command line stays and the plain one is added next to it.
    EXPECT_EQ(instance_apply::ParseAclFiles(QString::fromStdString(Stored("I-1")->acl)).size(), 2);
    // ... and now that one is in the acl as well.
    const Emission again = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"));
    EXPECT_EQ(again.notification().code, Notification::kAddWhitelistAlreadyExists);
    // Of the three calls only the plain one reached the server.
    EXPECT_EQ(server_.RequestsTo(kCreate).size(), 1);
}

// Goes through the refusals that come before the request: bad input, an unknown instance and a
// resolution without a result. The checks at the end cover all of them together.
TEST_F(OpTaskInstanceApplyTest, WhitelistFailuresLeaveNothingBehind) {
    const std::string aclBefore = Stored("I-1")->acl;
    struct Case {
        QString code;
        QString path;
        Notification::NotificationCode expected;
    };
    const Case refusals[] = {
        {QStringLiteral(" "), QStringLiteral("/opt/tool"), Notification::kAddInstanceApplyEmptyInstanceCode},
        {QStringLiteral("I-1"), QStringLiteral("\t"), Notification::kAddInstanceApplyEmptyFilePath},
        {QStringLiteral("I-404"), QStringLiteral("/opt/tool"), Notification::kInstanceNotFound},
    };
    for (const Case& c : refusals) {
        const Emission result = Whitelist(c.code, c.path);
        EXPECT_EQ(result.signal, "AddWhitelistToInstanceFailed");
        EXPECT_EQ(result.notification().code, c.expected) << c.code.toStdString();
    }

    // The resolution's failure is passed on unchanged; one that finds no file
    // without saying why is reported as a missing file.
    platform_.whitelist_apply_files_builder = {};  // this system's own answer
    // The executor has to be made again for the emptied resolver to be seen.
    RestartTask();
    EXPECT_EQ(Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool")).notification().code,
              Notification::kInstanceApplyPlatformUnsupported);
    platform_.whitelist_apply_files_builder = [](const QString&, const InstanceApplyFileInfo*,
                                                 const ArgvWhitelistSpec*) {
        // Reports success with an empty file list, a result that has no notification of its own to
        // pass on.
        instance_apply::WhitelistApplyFiles out;
        out.ok = true;
        return out;
    };
    RestartTask();
    const Notification empty = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool")).notification();
    EXPECT_EQ(empty.code, Notification::kInstanceApplyFileNotFound);
    // The path is given as a parameter so that the message can name the program that was not
    // found.
    EXPECT_EQ(empty.params.value(QStringLiteral("path")).toString(), QStringLiteral("/opt/tool"));
    EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());
    EXPECT_TRUE(Audits().empty());
    EXPECT_EQ(Stored("I-1")->acl, aclBefore);
}

// Takes three failures that come after a valid input: the server refuses, its reply has no apply
// code, or the audit row cannot be saved. In none of them may the acl change.
TEST_F(OpTaskInstanceApplyTest, RefusedOrUnrecordedAppliesChangeNothing) {
    const std::string aclBefore = Stored("I-1")->acl;
    // The export needs a real file inside the root; without one it would be refused locally and
    // never reach the server.
    WriteFile(InRoot("out.txt"), "data");
    LogCapture log(dir_.filePath(QStringLiteral("refused.log")));

    // The server refuses: its notification, one failure record, nothing stored.
    server_.Route("POST", kCreate, EnvelopeReply(QJsonValue(), 500, std::nullopt, QStringLiteral("no")));
    const Emission refused = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"));
    EXPECT_EQ(refused.signal, "AddWhitelistToInstanceFailed");
    EXPECT_NE(refused.notification().code, Notification::kEmptyNotification);
    const Emission exportRefused = Export(InRoot("out.txt"));
    EXPECT_EQ(exportRefused.signal, "ExportFileFromInstanceFailed");
    // Both operations treat the same refusal alike, so their codes must agree whatever the code
    // is.
    EXPECT_EQ(exportRefused.notification().code, refused.notification().code);
    const auto failures = log.withMessage(QStringLiteral("operation failure"));
    // One record for each refused call, in call order: the whitelist first, then the export.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QStringLiteral("AddWhitelistToInstance"));
    EXPECT_EQ(failures[0].field(QStringLiteral("instance_code")), QStringLiteral("I-1"));
    EXPECT_EQ(failures[0].field(QStringLiteral("file_path")), QStringLiteral("/opt/tool"));
    EXPECT_EQ(failures[1].field(QStringLiteral("operation")), QStringLiteral("ExportFileFromInstance"));
    EXPECT_EQ(failures[1].field(QStringLiteral("file_path")), InRoot("out.txt"));

    // Accepted without an apply code: 134.
    AcceptApplies(QJsonObject{{"applyCode", "  "}, {"fileList", QJsonArray{QJsonObject{{"fileCode", "F-1"}}}}});
    // An apply code of blanks counts as none, even though the reply was an accepting one with a
    // file code.
    EXPECT_EQ(Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool")).notification().code,
              Notification::kApiMissingApplyCode);
    EXPECT_EQ(Export(InRoot("out.txt")).notification().code, Notification::kApiMissingApplyCode);

    // Accepted, but the audit row cannot be saved: the save's failure, and
    // the acl stays as it was.
    AcceptApplies(QJsonObject{{"applyCode", "AP-9"}});
    // The trigger aborts the insert after the server has accepted, so the audit row fails while
    // the acl has not been touched yet: the row is written first.
    RefuseOn("audit", "INSERT");
    const Emission unsaved = Whitelist(QStringLiteral("I-1"), QStringLiteral("/opt/tool"));
    EXPECT_EQ(unsaved.signal, "AddWhitelistToInstanceFailed");
    EXPECT_EQ(unsaved.notification().code, Notification::kSaveAuditFailed);
    EXPECT_TRUE(Audits().empty());
    EXPECT_EQ(Stored("I-1")->acl, aclBefore);
    // Still the two records of the refused calls: a reply without an apply code and a failed save
    // are signalled but add no failure record.
    EXPECT_EQ(log.withMessage(QStringLiteral("operation failure")).size(), 2u);
}

// An export may only take files that lie in the instance's folder once links and ".." are
// resolved. The folders and links made here cover the ways a path can look inside without being
// so, and the reverse.
TEST_F(OpTaskInstanceApplyTest, ExportContainment) {
    const QString outside = QDir(dir_.path()).canonicalPath();
    ASSERT_TRUE(QDir().mkpath(InRoot("sub")));
    // Its path begins with the root's own text, inst and inst-x, so a comparison of plain prefixes
    // would let the sibling's file through.
    ASSERT_TRUE(QDir().mkpath(root_ + QStringLiteral("-x")));
    WriteFile(InRoot("a.txt"), "inside");
    WriteFile(InRoot("sub/b.txt"), "nested");
    WriteFile(root_ + QStringLiteral("-x/c.txt"), "sibling");
    WriteFile(outside + QStringLiteral("/out.txt"), "outside");
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/out.txt"), InRoot("link-out")));
    ASSERT_TRUE(QFile::link(InRoot("sub/b.txt"), InRoot("link-in")));
    // The two links point at each other, so following either one never arrives at a file.
    ASSERT_TRUE(QFile::link(InRoot("loop-2"), InRoot("loop-1")));
    ASSERT_TRUE(QFile::link(InRoot("loop-1"), InRoot("loop-2")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/gone.txt"), InRoot("dangling")));

    struct Case {
        std::string root;  // empty: the instance folder
        QString path;
        // Success: the path recorded and hashed; else the code.
        QString recorded;
        Notification::NotificationCode code = Notification::kEmptyNotification;
    };
    // A root that does not exist cannot be resolved, so even a real file in the instance folder
    // does not count as inside it.
    const std::string missingRoot = root_.toStdString() + "/not-there";
    // The code depends on what can be resolved. none.txt is simply absent from the folder and is
    // an invalid file, while the dangling link points outside and is refused as such. The roots
    // "/" and one with a trailing slash must work too, although joining a separator to them would
    // double it. sub/../../out.txt names a file that exists, so only the containment test can
    // refuse it.
    const Case cases[] = {
        {{}, InRoot("a.txt"), InRoot("a.txt")},
        {{}, QStringLiteral("  ") + InRoot("sub/b.txt") + QStringLiteral(" "), InRoot("sub/b.txt")},
        {{}, InRoot("sub/../a.txt"), InRoot("a.txt")},
        // A link inside that leads inside: the real file is what is sent.
        {{}, InRoot("link-in"), InRoot("sub/b.txt")},
        {"/", outside + QStringLiteral("/out.txt"), outside + QStringLiteral("/out.txt")},
        {root_.toStdString() + "/", InRoot("a.txt"), InRoot("a.txt")},
        // The root itself is inside, but it is no file.
        {{}, root_, {}, Notification::kAddInstanceApplyInvalidFile},
        {{}, InRoot("none.txt"), {}, Notification::kAddInstanceApplyInvalidFile},
        {{}, root_ + QStringLiteral("-x/c.txt"), {}, Notification::kExportPathOutsideInstance},
        {{}, InRoot("link-out"), {}, Notification::kExportPathOutsideInstance},
        {{}, InRoot("sub/../../out.txt"), {}, Notification::kExportPathOutsideInstance},
        // Paths that cannot be followed are not known to be inside.
        {{}, InRoot("loop-1"), {}, Notification::kExportPathOutsideInstance},
        {{}, InRoot("dangling"), {}, Notification::kExportPathOutsideInstance},
        {missingRoot, InRoot("a.txt"), {}, Notification::kExportPathOutsideInstance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        exportRoot_ = c.root.empty() ? std::nullopt : std::optional<std::string>(c.root);
        // Makes the check for no requests below refer to this case only.
        server_.ClearRequests();
        const Emission result = Export(c.path);
        // The signal repeats the caller's trimmed path, not the resolved one; the resolved path
        // goes into the audit row.
        EXPECT_EQ(result.args.value(2).toString(), c.path.trimmed());
        if (c.code != Notification::kEmptyNotification) {
            EXPECT_EQ(result.signal, "ExportFileFromInstanceFailed");
            EXPECT_EQ(result.notification().code, c.code);
            EXPECT_EQ(result.notification().params.value(QStringLiteral("path")).toString(), c.path.trimmed());
            EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());
            continue;
        }
        ASSERT_EQ(result.signal, "ExportFileFromInstanceSuccess") << result.notification().DefaultText().toStdString();
        const QJsonObject file = LastBody().value("instanceApplyFileList").toArray().at(0).toObject();
        EXPECT_EQ(file.value("fileName").toString(), QFileInfo(c.recorded).fileName());
        // For a link the hash and the name are those of the file it leads to: link-in is sent as
        // b.txt.
        EXPECT_EQ(file.value("fileHash").toString(), Sha256Hex(testsupport::ReadFile(c.recorded)));
        const std::vector<db::Audit> audits = Audits();
        ASSERT_FALSE(audits.empty());
        EXPECT_NE(audits.back().file_paths.find("\"file_path\":\"" + c.recorded.toStdString() + "\""),
                  std::string::npos);
        // Leaves the table empty, so the next case cannot pass on a row written by this one.
        Sql("DELETE FROM audit");
    }
    EXPECT_EQ(diskAsked_.front(), "/dev/sdb1");
}

// Uses an empty file to show that size 0 is a valid export, and compares the acl to show that an
// export is recorded in the audit table alone.
TEST_F(OpTaskInstanceApplyTest, AcceptedExportIsRecordedWithoutTouchingTheAcl) {
    const std::string aclBefore = Stored("I-1")->acl;
    WriteFile(InRoot("empty.txt"), QByteArray());

    const Emission result = Export(QStringLiteral(" ") + InRoot("empty.txt"), QStringLiteral(" I-1 "));
    ASSERT_EQ(result.signal, "ExportFileFromInstanceSuccess") << result.notification().DefaultText().toStdString();
    EXPECT_EQ(result.args.value(1).toString(), QStringLiteral("I-1"));
    // SHA-256 of empty input.
    const QString emptyHash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // An export has no isMaster in its request, its reason is the fixed text "none" and its type
    // is 2.
    EXPECT_EQ(Compact(LastBody()), R"({"applyReason":"none","applyType":2,"instanceApplyFileList":[{"fileHash":")" +
                                       emptyHash + R"(","fileName":"empty.txt","fileSize":0}],"instanceCode":"I-1"})");
    const std::vector<db::Audit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].apply_type, 2u);
    EXPECT_EQ(audits[0].reason, "none");
    EXPECT_EQ(audits[0].total_file_size, 0u);
    // The audit entry does carry is_master, set to -1, which keeps it apart from a program (1) and
    // a library (0).
    EXPECT_EQ(audits[0].file_paths, R"([{"file_code":"F-1","file_hash":")" + emptyHash.toStdString() +
                                        R"(","file_name":"empty.txt","file_path":")" +
                                        InRoot("empty.txt").toStdString() +
                                        R"(","file_size":0,"is_approved":0,"is_master":-1,"status":0}])");
    EXPECT_EQ(Stored("I-1")->acl, aclBefore);
}

// Fixes the order of the early checks: instance code, then path, then the instance itself.
TEST_F(OpTaskInstanceApplyTest, ExportRefusalsBeforeTheContainmentTest) {
    struct Case {
        QString code;
        QString path;
        Notification::NotificationCode expected;
    };
    // Each pair is chosen to show what is tested first. I-404 with a blank path reports the path,
    // so the instance has not been looked up yet, and two blanks report the code.
    const Case cases[] = {
        {QStringLiteral("  "), QStringLiteral("/x"), Notification::kAddInstanceApplyEmptyInstanceCode},
        {QStringLiteral("I-404"), QStringLiteral(" "), Notification::kAddInstanceApplyEmptyFilePath},
        {QStringLiteral("I-404"), QStringLiteral("/x"), Notification::kInstanceNotFound},
        // An instance whose disk root resolves: a blank path is still a blank path.
        {QStringLiteral("I-1"), QStringLiteral("   "), Notification::kAddInstanceApplyEmptyFilePath},
        {QStringLiteral("  "), QStringLiteral("   "), Notification::kAddInstanceApplyEmptyInstanceCode},
    };
    for (const Case& c : cases) {
        const Emission result = Export(c.path, c.code);
        EXPECT_EQ(result.signal, "ExportFileFromInstanceFailed");
        EXPECT_EQ(result.notification().code, c.expected);
    }
    // None of the refusals above may ask for the disk's root, which could mean work on the disk
    // for a call that cannot succeed.
    EXPECT_TRUE(diskAsked_.empty());
    // Without a disk provisioner there is no root to export from.
    platform_.disk_root_dir_resolver = {};
    // Needed for the removed resolver to take effect; the running executor was made with the fake
    // one.
    RestartTask();
    EXPECT_EQ(Export(QStringLiteral("/x")).notification().code, Notification::kStoragePlatformUnsupported);
    EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());
}

// The type decides which signals answer and how the file is marked. This operation takes the file
// directly, without the resolver and without the test for the instance's folder.
TEST_F(OpTaskInstanceApplyTest, SingleFileApplyByType) {
    WriteFile(InRoot("prog"), "#!/bin/sh\n");
    ASSERT_TRUE(QDir().mkpath(InRoot("dir")));
    const std::string aclBefore = Stored("I-1")->acl;

    // Type 1 answers as a whitelist, sends the file as master, but leaves the acl.
    const Emission whitelist = Apply(QStringLiteral(" ") + InRoot("prog"), 1);
    ASSERT_EQ(whitelist.signal, "AddWhitelistToInstanceSuccess");
    EXPECT_EQ(whitelist.args.value(2).toString(), InRoot("prog"));
    const QJsonObject body = LastBody();
    EXPECT_EQ(body.value("applyReason").toString(), QStringLiteral("apply app whitelist"));
    EXPECT_EQ(body.value("applyType").toInt(), 1);
    // The default -9 tells an absent field from a real 0 or 1.
    EXPECT_EQ(body.value("instanceApplyFileList").toArray().at(0).toObject().value("isMaster").toInt(-9), 1);
    ASSERT_EQ(Audits().size(), 1u);
    EXPECT_NE(Audits()[0].file_paths.find(R"("is_master":1)"), std::string::npos);
    EXPECT_EQ(Stored("I-1")->acl, aclBefore);

    // Any other type answers as an export; no containment test on this path.
    struct Case {
        QString path;
        int type;
        const char* signal;
        Notification::NotificationCode code;
    };
    // The directory exists but is no file, so it fails like an absent path. /proc/self/mem exists
    // and can be opened on Linux, but reading from its start fails because nothing is mapped at
    // address 0, so the failure comes from the hashing. Its type 3 also shows that a type other
    // than 1 answers as an export.
    const Case refusals[] = {
        {InRoot("missing"), 1, "AddWhitelistToInstanceFailed", Notification::kAddInstanceApplyInvalidFile},
        {InRoot("dir"), 2, "ExportFileFromInstanceFailed", Notification::kAddInstanceApplyInvalidFile},
        {QStringLiteral("/proc/self/mem"), 3, "ExportFileFromInstanceFailed",
         Notification::kAddInstanceApplyHashFileFailed},
        {QStringLiteral(" "), 1, "AddWhitelistToInstanceFailed", Notification::kAddInstanceApplyEmptyFilePath},
    };
    for (const Case& c : refusals) {
        const Emission result = Apply(c.path, c.type);
        EXPECT_EQ(result.signal, c.signal) << c.path.toStdString();
        EXPECT_EQ(result.notification().code, c.code) << c.path.toStdString();
        // A blank path leaves nothing to name, so only the other failures are checked for the path
        // parameter.
        if (c.code != Notification::kAddInstanceApplyEmptyFilePath) {
            EXPECT_EQ(result.notification().params.value(QStringLiteral("path")).toString(), c.path);
        }
    }
    // An unreadable file is refused on the export path too.
    exportRoot_ = "/";
    EXPECT_EQ(Export(QStringLiteral("/proc/self/mem")).notification().code,
              Notification::kAddInstanceApplyHashFileFailed);
    // Only the accepted type 1 apply was posted; a file that cannot be hashed never reaches the
    // server.
    EXPECT_EQ(server_.RequestsTo(kCreate).size(), 1);
}

}  // namespace
