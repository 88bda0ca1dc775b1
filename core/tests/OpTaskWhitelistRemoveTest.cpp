#include "InstanceOpFixture.h"

#include "LogCapture.h"
#include "crypto/ApproveSign.h"
#include "crypto/KeyHelpers.h"
#include "ops/audit/AuditApprovalSubmitter.h"
#include "ops/formats/InstanceJson.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <string>
#include <vector>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::InstanceOpFixture;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::SarnixAnswer;
using cdrc::testsupport::SarnixCall;
using cdrc::testsupport::SarnixOp;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kRemove = QStringLiteral("/api/instanceApply/removeWhitelist");
// Asked for during a put-back only, so its request count shows whether an approval replay reached
// the server.
const QString kFiles = QStringLiteral("/api/instanceApply/files");

// Gives 64 lower-case hex digits, the form in which hashes are stored, signed and handed to the
// kernel here.
QString HashOf(const char* text) {
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toHex());
}

std::string Text(const QJsonArray& array) { return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString(); }

class OpTaskWhitelistRemoveTest : public InstanceOpFixture {
protected:
    // Leaves two instances behind, I-1 with a kernel domain and a filled acl and I-2 without a
    // domain, and a server that accepts removals.
    void SetUp() override {
        InstanceOpFixture::SetUp();
        // A fatal failure in the base SetUp() returns from that function only, so without this
        // check the code below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        // The domain's real key, so that a replay can check approvals.
        db::Domain domain = *db::ReadDomainByCode(db(), QString::fromLatin1(kDomain));
        // Entry() signs with the private half of this same pair, and an approval signed by it can
        // only be verified against this public key.
        domain.public_key = keys_.publicKey.toStdString();
        ASSERT_TRUE(db::SaveDomain(db(), domain));

        db::Instance row = Row("I-1", 3, "v-1");
        // The 7 here is the domain number that later tests expect in the kernel calls.
        row.extra = R"({"forwarded_skey":"k","sarnix_domain_id":7})";
        // F-1 is listed twice, once padded with spaces and once with is_master 0. Removing F-1 has
        // to drop both entries and leave F-2, which also shows that stored codes are compared
        // trimmed.
        row.acl =
            R"([{"file_code":" F-1 ","file_hash":"h","file_name":"tool","file_path":"/opt/tool","file_size":1,"is_master":1},)"
            R"({"file_code":"F-2","file_hash":"h2","file_name":"two","file_path":"/opt/two","file_size":2,"is_master":1},)"
            R"({"file_code":"F-1","file_hash":"h","file_name":"tool","file_path":"/opt/tool","file_size":1,"is_master":0}])";
        Put(row);
        // This extra has no sarnix_domain_id, so a removal on I-2 stops before the audit table is
        // read.
        db::Instance bare = Row("I-2", 3, "v-2", "/dev/sdc1");
        bare.extra = R"({"forwarded_skey":"k"})";
        Put(bare);
        StartTask();
        // The default is acceptance; a test that needs a refusal sets this route again.
        server_.Route("POST", kRemove, EnvelopeReply(QJsonValue()));
    }

    // A program entry as the whitelist request records it, approved.
    QJsonObject Entry(const char* fileCode, const char* path, const QString& hash) const {
        // The signature covers the hash exactly as passed in, including any padding a test puts
        // around it.
        QString sign;
        QString error;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(crypto::BuildApproveSign(crypto::TextCopyOf(keys_.privateKey), hash, &sign, &error));
        return QJsonObject{{"file_code", fileCode}, {"file_name", "tool"},  {"file_path", path}, {"file_hash", hash},
                           {"file_size", 1},        {"is_master", 1},       {"status", 1},       {"is_approved", 1},
                           {"approve_sign", sign},  {"kernel_submitted", 1}};
    }
    // Type 1 is a whitelist apply and type 2 an export. Rows get their ids in the order of these
    // calls, and that order decides which apply is found first. A failed ASSERT ends this helper
    // only, and the calling test goes on.
    void StoreApply(const std::string& applyCode, uint32_t type, const std::string& instance,
                    const std::string& filePaths, const std::string& domain = kDomain) {
        db::Audit row;
        row.apply_code = applyCode;
        row.apply_type = type;
        row.instance_code = instance;
        row.domain_code = domain;
        row.status = 1;
        row.file_paths = filePaths;
        ASSERT_TRUE(SaveAudit(db(), row));
    }
    // Ordered by id, so the expected lists can be written in the order the applies were stored. A
    // failed read gives an empty list, the same as an empty table.
    std::vector<std::string> AuditCodes() {
        std::vector<std::string> out;
        for (const db::Audit& row : db()->getAllObjects<db::Audit>(db::kAuditTable, db::Select().orderBy("id"))
                                        .value_or(std::vector<db::Audit>{})) {
            out.push_back(row.apply_code);
        }
        return out;
    }
    // Reads the acl with the application's own parser and lists a code once per entry, so a
    // leftover duplicate would show. The instance must exist, since the stored row is
    // dereferenced.
    QStringList AclCodes(const std::string& instance = "I-1") {
        QStringList out;
        for (const auto& file : instance_apply::ParseAclFiles(QString::fromStdString(Stored(instance)->acl))) {
            out.append(file.file_code);
        }
        return out;
    }
    // Each call takes a fresh id, so OnlyResult() picks out the emission that belongs to this call
    // even when one test removes several times.
    Emission Remove(const QString& instance, const QString& fileCode) {
        const uint32_t id = ++nextId_;
        task_->RemoveWhitelistFromInstance(instance, fileCode, id);
        return OnlyResult(id);
    }
    // A put-back lives as a child of the task while it runs; zero means that none was started or
    // that it has ended.
    int Replays() { return task_->findChildren<AuditApprovalSubmitter*>().size(); }

    // Made with the fixture object, hence before SetUp() copies the public half into the domain
    // row.
    crypto::KeyPair keys_ = crypto::GenerateKeyPair();
    const QString toolHash_ = HashOf("tool");
};

// Each refusal must come before anything is changed, so the kernel calls, the posts and the audit
// rows are checked once at the end for all of them together.
TEST_F(OpTaskWhitelistRemoveTest, RefusalsBeforeTheKernelChangeNothing) {
    StoreApply("AP-X", 2, "I-1", Text({Entry("F-X", "/data/out", HashOf("out"))}));
    // A blank hash counts as a missing one: the apply is found by its code, but it has nothing to
    // identify the program to the kernel.
    StoreApply("AP-N", 1, "I-1",
               Text({QJsonObject{{"file_code", "F-N"}, {"file_path", "/opt/n"}, {"file_hash", " "}}}));
    struct Case {
        QString instance;
        QString fileCode;
        Notification::NotificationCode expected;
    };
    // The cases follow the order of the checks: instance code, file code, instance row, kernel
    // domain, audit row, file hash. Each row passes the checks before its own.
    const Case cases[] = {
        {QStringLiteral(" "), QStringLiteral("F-1"), Notification::kRemoveWhitelistEmptyInstanceCode},
        {QStringLiteral("I-1"), QStringLiteral("\t"), Notification::kRemoveWhitelistEmptyFileCode},
        {QStringLiteral("I-404"), QStringLiteral("F-1"), Notification::kInstanceNotFound},
        {QStringLiteral("I-2"), QStringLiteral("F-1"), Notification::kRemoveWhitelistMissingSarnixDomain},
        // An export apply is not a whitelist.
        {QStringLiteral("I-1"), QStringLiteral("F-X"), Notification::kAuditNotFound},
        {QStringLiteral("I-1"), QStringLiteral("F-none"), Notification::kAuditNotFound},
        {QStringLiteral("I-1"), QStringLiteral(" F-N "), Notification::kRemoveWhitelistMissingFileHash},
    };
    for (const Case& c : cases) {
        const Emission result = Remove(c.instance, c.fileCode);
        EXPECT_EQ(result.signal, "RemoveWhitelistFromInstanceFailed");
        EXPECT_EQ(result.notification().code, c.expected)
            << c.instance.toStdString() << " " << c.fileCode.toStdString();
        // The codes come back trimmed even when refused, so " " is reported as an empty string.
        EXPECT_EQ(result.args.value(1).toString(), c.instance.trimmed());
        EXPECT_EQ(result.args.value(2).toString(), c.fileCode.trimmed());
    }

    // The kernel domain is looked at before the audit table: with that table
    // unreadable an instance without one still answers 162.
    Sql("ALTER TABLE audit RENAME TO audit_away");
    EXPECT_EQ(Remove(QStringLiteral("I-2"), QStringLiteral("F-1")).notification().code,
              Notification::kRemoveWhitelistMissingSarnixDomain);
    // I-1 has a domain and so gets as far as the audit table. A table that cannot be read has its
    // own code, distinct from an apply that is not there.
    EXPECT_EQ(Remove(QStringLiteral("I-1"), QStringLiteral("F-1")).notification().code,
              Notification::kLoadAuditsFailed);
    // Needed before AuditCodes() below, which would otherwise read nothing and return an empty
    // list.
    Sql("ALTER TABLE audit_away RENAME TO audit");

    EXPECT_TRUE(kernel_.Calls().empty());
    EXPECT_EQ(server_.RequestsTo(kRemove).size(), 0);
    EXPECT_EQ(AuditCodes(), (std::vector<std::string>{"AP-X", "AP-N"}));
}

// Two removals in a row on one instance: F-1 is identified to the kernel by path and hash, F-2 by
// path and command line. The second starts from the rows the first one left.
TEST_F(OpTaskWhitelistRemoveTest, RemovedByHashOrByCommandLineThenForgottenLocally) {
    // Rows passed over: a list that is not an array, and another instance's apply.
    StoreApply("AP-0", 1, "I-1", R"({"file_code":"F-1"})");
    StoreApply("AP-bad", 1, "I-1", "not json");
    StoreApply("AP-I2", 1, "I-2", Text({Entry("F-1", "/opt/other", HashOf("other"))}));
    // The first whitelist that lists the code goes as a whole; a later one stays.
    StoreApply(
        " AP-1 ", 1, "I-1",
        Text({QJsonObject{{"file_code", "F-0"}}, Entry(" F-1 ", " /opt/tool ", QStringLiteral(" ") + toolHash_)}));
    // Its path differs from that of AP-1, so the path in the kernel call tells which of the two
    // applies was used.
    StoreApply("AP-1b", 1, "I-1", Text({Entry("F-1", "/opt/tool-b", HashOf("b"))}));
    // The presence of argv_spec switches the removal to the command line form. Counted from zero,
    // index 2 of the argv is "/etc/two.conf".
    QJsonObject withArgv = Entry("F-2", "/opt/two", HashOf("two"));
    withArgv.insert("argv_spec", QJsonObject{{"argv", QJsonArray{"two", "--fast", "/etc/two.conf"}},
                                             {"match_mode", 1},
                                             {"arg_file_indexes", QJsonArray{2}},
                                             {"spec_hash", HashOf("spec")}});
    StoreApply("AP-2", 1, "I-1", Text({withArgv}));

    // Both the request and the stored entry are padded, so a match needs trimming on both sides.
    const Emission byHash = Remove(QStringLiteral(" I-1 "), QStringLiteral(" F-1 "));
    ASSERT_EQ(byHash.signal, "RemoveWhitelistFromInstanceSuccess") << byHash.notification().DefaultText().toStdString();
    EXPECT_EQ(byHash.args.value(1).toString(), QStringLiteral("I-1"));
    EXPECT_EQ(byHash.args.value(2).toString(), QStringLiteral("F-1"));
    const std::vector<SarnixCall> hashCalls = kernel_.Calls(SarnixOp::kRemoveProcWhitelist);
    ASSERT_EQ(hashCalls.size(), 1u);
    EXPECT_EQ(hashCalls[0].domainId, 7);
    EXPECT_EQ(hashCalls[0].path, "/opt/tool");
    EXPECT_EQ(hashCalls[0].hash, toolHash_.toStdString());
    ASSERT_EQ(server_.RequestsTo(kRemove).size(), 1);
    // The server gets the apply code as it is stored, spaces included, while the file code is
    // trimmed.
    EXPECT_EQ(QJsonDocument(*server_.RequestsTo(kRemove)[0].json).toJson(QJsonDocument::Compact),
              R"({"applyCode":" AP-1 ","fileCode":"F-1"})");
    // The row of AP-1 is gone together with its other entry F-0, because applies are deleted
    // whole.
    EXPECT_EQ(AuditCodes(), (std::vector<std::string>{"AP-0", "AP-bad", "AP-I2", "AP-1b", "AP-2"}));
    EXPECT_EQ(AclCodes(), QStringList{QStringLiteral("F-2")});

    const Emission byArgv = Remove(QStringLiteral("I-1"), QStringLiteral("F-2"));
    ASSERT_EQ(byArgv.signal, "RemoveWhitelistFromInstanceSuccess");
    const std::vector<SarnixCall> argvCalls = kernel_.Calls(SarnixOp::kRemoveProcWhitelistArgv);
    ASSERT_EQ(argvCalls.size(), 1u);
    EXPECT_EQ(argvCalls[0].domainId, 7);
    EXPECT_EQ(argvCalls[0].path, "/opt/two");
    EXPECT_EQ(argvCalls[0].argv, (std::vector<std::string>{"two", "--fast", "/etc/two.conf"}));
    EXPECT_EQ(argvCalls[0].matchMode, 1);
    // An argv entry is addressed without a hash, although the stored program has one.
    EXPECT_EQ(argvCalls[0].hash, "");
    // Still the one call from F-1, so the second removal did not try the hash form as well.
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kRemoveProcWhitelist), 1);
    EXPECT_EQ(AuditCodes(), (std::vector<std::string>{"AP-0", "AP-bad", "AP-I2", "AP-1b"}));
    EXPECT_TRUE(AclCodes().isEmpty());
    // Taking out the last entry leaves an empty JSON array, not an empty string.
    EXPECT_EQ(Stored("I-1")->acl, "[]");
    EXPECT_EQ(Replays(), 0);
}

// A kernel refusal ends the removal at its first step, so the server never hears of it and the
// local rows keep the program.
TEST_F(OpTaskWhitelistRemoveTest, KernelRefusalPostsNothing) {
    StoreApply("AP-1", 1, "I-1", Text({Entry("F-1", "/opt/tool", toolHash_)}));
    // Kept as raw text, so even a rewrite of the acl with the same entries would be noticed.
    const std::string aclBefore = Stored("I-1")->acl;
    const Notification refusal = SarnixAnswer::ScriptedFailure();
    kernel_.Enqueue(SarnixOp::kRemoveProcWhitelist, SarnixAnswer::Fail(refusal));

    const Emission result = Remove(QStringLiteral("I-1"), QStringLiteral("F-1"));
    EXPECT_EQ(result.signal, "RemoveWhitelistFromInstanceFailed");
    // The kernel's own notification is passed on with its code and parameters unchanged.
    EXPECT_EQ(result.notification().code, refusal.code);
    EXPECT_EQ(result.notification().params, refusal.params);
    EXPECT_EQ(server_.RequestsTo(kRemove).size(), 0);
    EXPECT_EQ(AuditCodes(), std::vector<std::string>{"AP-1"});
    EXPECT_EQ(Stored("I-1")->acl, aclBefore);

    // Without a kernel guard on this platform: 181.
    platform_.kernel_client = nullptr;
    RestartTask();
    // AP-1 survived the refusal above, so this removal finds its apply and gets as far as needing
    // the kernel.
    EXPECT_EQ(Remove(QStringLiteral("I-1"), QStringLiteral("F-1")).notification().code,
              Notification::kSarnixPlatformUnsupported);
    EXPECT_EQ(server_.RequestsTo(kRemove).size(), 0);
}

// The kernel entry is already gone when the server refuses, which would leave the kernel and the
// server disagreeing. The removal reports its failure and then replays the apply's approval to
// restore the entry.
TEST_F(OpTaskWhitelistRemoveTest, ServerRefusalPutsTheKernelEntryBack) {
    StoreApply("AP-1", 1, "I-1", Text({Entry("F-1", "/opt/tool", toolHash_)}));
    const std::string aclBefore = Stored("I-1")->acl;
    QString sign;
    QString error;
    ASSERT_TRUE(crypto::BuildApproveSign(crypto::TextCopyOf(keys_.privateKey), toolHash_, &sign, &error));
    // What the replay reads. It carries the approval and its signature but no path, so the path
    // pushed further down comes from what is stored locally.
    server_.Route(
        "POST", kFiles,
        EnvelopeReply(QJsonArray{QJsonObject{
                          {"fileCode", "F-1"}, {"fileHash", toolHash_}, {"isApproved", 1}, {"approveSign", sign}}},
                      200, 1715000000000));
    server_.Route("POST", kRemove, EnvelopeReply(QJsonValue(), 500, std::nullopt, QStringLiteral("refused")));
    // In place before the removal, so that the failure record is caught.
    LogCapture log(dir_.filePath(QStringLiteral("refused.log")));

    const Emission result = Remove(QStringLiteral("I-1"), QStringLiteral("F-1"));
    EXPECT_EQ(result.signal, "RemoveWhitelistFromInstanceFailed");
    EXPECT_NE(result.notification().code, Notification::kEmptyNotification);
    const auto failures = log.withMessage(QStringLiteral("operation failure"));
    // One refusal is logged once, and the put-back that follows adds no second failure.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field(QStringLiteral("operation")), QStringLiteral("RemoveWhitelistFromInstance"));
    EXPECT_EQ(failures[0].field(QStringLiteral("file_code")), QStringLiteral("F-1"));

    // The apply's approved program goes back into the same kernel domain.
    ASSERT_TRUE(WaitUntil([&] { return kernel_.CallCount(SarnixOp::kAddProcWhitelist) == 1; }));
    const SarnixCall pushed = kernel_.Calls(SarnixOp::kAddProcWhitelist)[0];
    EXPECT_EQ(pushed.domainId, 7);
    EXPECT_EQ(pushed.path, "/opt/tool");
    EXPECT_EQ(pushed.hash, toolHash_.toStdString());
    ASSERT_EQ(server_.RequestsTo(kFiles).size(), 1);
    EXPECT_EQ(server_.RequestsTo(kFiles)[0].json->value("applyCode").toString(), QStringLiteral("AP-1"));
    // The submitter disappears by itself once it is done; waiting for that makes the row checks
    // below see the final state.
    EXPECT_TRUE(WaitUntil([&] { return Replays() == 0; }));
    EXPECT_EQ(AuditCodes(), std::vector<std::string>{"AP-1"});
    EXPECT_EQ(Stored("I-1")->acl, aclBefore);
}

// A put-back may restore only what this removal took out. With an entry that was absent
// beforehand, adding one would let a program through that the kernel did not have.
TEST_F(OpTaskWhitelistRemoveTest, NothingIsPutBackWhenTheKernelHadNoEntry) {
    StoreApply("AP-1", 1, "I-1", Text({Entry("F-1", "/opt/tool", toolHash_)}));
    server_.Route("POST", kRemove, EnvelopeReply(QJsonValue(), 500, std::nullopt, QStringLiteral("refused")));
    // Absent as an accepted removal, and as a refused one: either way there
    // was nothing to take out, so the server is asked and nothing comes back.
    SarnixAnswer acceptedAbsent = SarnixAnswer::Ok();
    acceptedAbsent.absent = true;
    for (const SarnixAnswer& answer : {acceptedAbsent, SarnixAnswer::Absent()}) {
        kernel_.Enqueue(SarnixOp::kRemoveProcWhitelist, answer);
        // Requests add up over both rounds, so each one is compared with the count before it: 0 to
        // 1, then 1 to 2. AP-1 stays after a refusal and is found again in the second round.
        const int posted = server_.RequestsTo(kRemove).size();
        const Emission result = Remove(QStringLiteral("I-1"), QStringLiteral("F-1"));
        EXPECT_EQ(result.signal, "RemoveWhitelistFromInstanceFailed");
        EXPECT_EQ(server_.RequestsTo(kRemove).size(), posted + 1);
        EXPECT_EQ(Replays(), 0);
    }
    // Checked at the server and the kernel as well, since a replay would have had to go through
    // both.
    EXPECT_EQ(server_.RequestsTo(kFiles).size(), 0);
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kAddProcWhitelist), 0);

    // Accepted by the server after an absent entry: forgotten as usual.
    server_.Route("POST", kRemove, EnvelopeReply(QJsonValue()));
    kernel_.Enqueue(SarnixOp::kRemoveProcWhitelist, SarnixAnswer::Absent());
    EXPECT_EQ(Remove(QStringLiteral("I-1"), QStringLiteral("F-1")).signal, "RemoveWhitelistFromInstanceSuccess");
    EXPECT_TRUE(AuditCodes().empty());
}

// The last step fails after the kernel and the server have both agreed. The user gets a failure,
// but undoing the kernel change would contradict what the server has accepted.
TEST_F(OpTaskWhitelistRemoveTest, LocalDeleteFailureAfterTheServerAccepted) {
    StoreApply("AP-1", 1, "I-1", Text({Entry("F-1", "/opt/tool", toolHash_)}));
    const std::string aclBefore = Stored("I-1")->acl;
    // Only deletes are refused; the apply can still be read, so the removal runs up to its local
    // step.
    RefuseOn("audit", "DELETE");

    const Emission result = Remove(QStringLiteral("I-1"), QStringLiteral("F-1"));
    EXPECT_EQ(result.signal, "RemoveWhitelistFromInstanceFailed");
    EXPECT_EQ(result.notification().code, Notification::kDeleteAuditFailed);
    EXPECT_EQ(kernel_.CallCount(SarnixOp::kRemoveProcWhitelist), 1);
    EXPECT_EQ(server_.RequestsTo(kRemove).size(), 1);
    // Kernel and server are done; nothing is put back, the local rows stay.
    EXPECT_EQ(Replays(), 0);
    EXPECT_EQ(AuditCodes(), std::vector<std::string>{"AP-1"});
    // The acl keeps its F-1 entries too, so a refused delete leaves neither half of the local
    // change behind.
    EXPECT_EQ(Stored("I-1")->acl, aclBefore);
}

}  // namespace
