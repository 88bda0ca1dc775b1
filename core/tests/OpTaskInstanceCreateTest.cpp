/*
 * Drives instance creation from the caller's input to the stored result, against a fake server, a
 * fake disk and a real database. A creation checks its input, resolves the disk, refuses one that
 * is already taken, and then saves a row and a volume binding under a temporary code before it
 * posts the request. A usable server code renames both records and sets sync_status to 2. A
 * refusal or an unusable code leaves them under the temporary code with sync_status 3. The tests
 * share one task per fixture, so those that create repeatedly clear the tables or use separate
 * disks.
 */
#include "InstanceOpFixture.h"

#include "LogCapture.h"
#include "cdrc/InstanceInfo.h"
#include "cdrc/testsupport/WrittenSizes.h"
#include "ops/formats/InstanceApplyFiles.h"
#include "ops/formats/InstanceJson.h"

#include <QFile>
#include <QJsonArray>

#include <filesystem>

using namespace cdrc;
using cdrc::coretest::LogCapture;
using cdrc::optest::Emission;
using cdrc::optest::InstanceOpFixture;
using cdrc::optest::Json;
using cdrc::testsupport::DiskOp;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeReply;
using namespace std::chrono_literals;

namespace {

const QString kCreate = QStringLiteral("/api/instance/create");
// The code in its trimmed form. Info() hands it over with spaces around it, so finding a row under
// kTemp also shows that the input was trimmed before it was stored.
const std::string kTemp = "TMP_I0b1c2d3e-0000-4000-8000-000000000001";

class OpTaskInstanceCreateTest : public InstanceOpFixture {
protected:
    void SetUp() override {
        InstanceOpFixture::SetUp();
        // A fatal assertion in the base SetUp ends just that function, so this one has to stop by
        // itself or it would start a task on a half-built fixture.
        if (HasFatalFailure()) return;
        StartTask();
        // The size is 8 GiB (8 * 1073741824 bytes). It and the uuid come back later in the stored
        // row, the binding and the request, which shows that those values are taken from the disk
        // and not from the caller.
        disk_.targets["/dev/sdb1"] = {"/dev/sdb1", "/dev/sdb", 8589934592, "pre-uuid-1"};
    }
    // A valid input whose text fields are padded with spaces. The volume id, size and status are
    // decoys: creation stores an empty id, the disk's size and status 0 in their place, while
    // created_at is kept.
    static InstanceInfo Info() {
        InstanceInfo info;
        info.instance_code = QString::fromStdString(" " + kTemp + " ");
        info.domain_code = QStringLiteral(" D1734567890123 ");
        info.name = QStringLiteral(" lab box ");
        info.disk_partition = QStringLiteral(" /dev/sdb1 ");
        info.volumn_id = QStringLiteral("ignored");
        info.volumn_size = 12;
        info.status = 5;
        info.created_at = 1700000500;
        return info;
    }
    // Takes a fresh operation id and waits for the one result that carries it. A test that must
    // look at the state while the request is in flight can't use this and calls the task directly.
    Emission Create(const InstanceInfo& info, const QString& program = QString(), long long expire = 0) {
        const uint32_t id = ++nextId_;
        task_->CreateInstance(info, program, expire, id);
        return OnlyResult(id);
    }
    void RouteCode(const QJsonObject& data) { server_.Route("POST", kCreate, EnvelopeReply(data)); }
};

// The first four cases break two neighbouring rules at once, so the reported code shows which
// check runs first: domain, name, disk, run time, then temporary code. The last two show that the
// domain is looked up before the disk is resolved, and the disk resolved before the program's
// files are refused.
TEST_F(OpTaskInstanceCreateTest, ChecksComeInOrderAndRejectionsLeaveNothing) {
    struct Case {
        const char* what;
        std::function<void(InstanceInfo&)> change;
        QString program;
        Notification::NotificationCode code;
    };
    const Case cases[] = {
        {"no domain, no name",
         [](InstanceInfo& i) {
             i.domain_code = " ";
             i.name.clear();
         },
         {},
         Notification::kCreateInstanceEmptyDomainCode},
        {"no name, no disk",
         [](InstanceInfo& i) {
             // A tab stands for a name made of nothing but whitespace, which must count as empty
             // just as a cleared one does.
             i.name = "\t";
             i.disk_partition.clear();
         },
         {},
         Notification::kCreateInstanceEmptyInstanceName},
        {"no disk, negative run time",
         [](InstanceInfo& i) {
             i.disk_partition = " ";
             i.total_run_time = -1;
         },
         {},
         Notification::kCreateInstanceEmptyDisk},
        {"negative run time, no code",
         [](InstanceInfo& i) {
             i.total_run_time = -1;
             i.instance_code = " ";
         },
         {},
         Notification::kCreateInstanceInvalidTotalRunTime},
        {"no temporary code",
         [](InstanceInfo& i) { i.instance_code = " "; },
         {},
         Notification::kCreateInstanceEmptyTemporaryCode},
        {"unknown domain", [](InstanceInfo& i) { i.domain_code = "D-none"; }, {}, Notification::kDomainNotFound},
        {"builder without platform support", [](InstanceInfo&) {}, QStringLiteral("/usr/bin/env"),
         Notification::kInstanceApplyPlatformUnsupported},
    };
    LogCapture log(dir_.filePath(QStringLiteral("checks.log")));
    const std::vector<std::string> before = Snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstanceInfo info = Info();
        c.change(info);
        const Emission result = Create(info, c.program);
        EXPECT_EQ(result.signal, "InstanceCreateFailed");
        // The failure carries the trimmed temporary code, which is an empty string in the cases
        // that set the code to a single space.
        EXPECT_EQ(result.args.value(1).toString(), info.instance_code.trimmed());
        EXPECT_EQ(result.notification().code, c.code);
    }
    // Only the builder case got as far as the disk.
    EXPECT_EQ(disk_.CallsOf(DiskOp::kResolveCreateDiskTarget).size(), 1u);

    // The input is valid this time and the disk itself answers with an error. The caller must
    // receive that error's code unchanged.
    disk_.Fail(DiskOp::kResolveCreateDiskTarget,
               Notification(Notification::kStoragePlatformUnsupported, Notification::kError));
    EXPECT_EQ(Create(Info()).notification().code, Notification::kStoragePlatformUnsupported);

    // Sending is asynchronous, so the event loop gets time to deliver a request that should not
    // exist. Without this wait the empty request list would prove nothing.
    testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());
    EXPECT_EQ(Snapshot(), before);
    // Seven cases plus the disk failure make eight submissions. A rejection made before sending is
    // reported to the caller but not logged as an operation failure, unlike a refusal by the
    // server.
    EXPECT_EQ(log.withMessage(QStringLiteral("operation submitted")).size(), 8u);
    EXPECT_TRUE(log.withMessage(QStringLiteral("operation failure")).empty());
}

// A disk is taken when a binding names its uuid, as either the prebind uuid or the volume id, or
// when a live row names the same disk or uuid. For /dev/sdb1 that uuid is pre-uuid-1, as set in
// SetUp.
TEST_F(OpTaskInstanceCreateTest, DiskAlreadyServingAnInstanceIsRefused) {
    testsupport::TempDir disks;
    const std::string realDisk = disks.filePath(QStringLiteral("disk0")).toStdString();
    testsupport::WriteFile(QString::fromStdString(realDisk), "d");
    const std::string link = disks.filePath(QStringLiteral("by-id")).toStdString();
    // The stored row will hold the link while the new request names the real file. Comparing the
    // two paths as text would miss the conflict, so real files are needed here for the link to
    // resolve.
    std::filesystem::create_symlink(realDisk, link);
    disk_.targets[realDisk] = {realDisk, realDisk, 1024, "pre-real"};

    struct Case {
        const char* what;
        std::function<void()> seed;
        std::string disk;
        std::string conflict;  // empty: the creation goes ahead
    };
    const Case cases[] = {
        {"binding on the prebind uuid, ended instance",
         [&] {
             // The row has ended and names another disk, so it is no obstacle by itself. The
             // binding on pre-uuid-1 alone has to cause the refusal.
             Put(Row("I-OLD", 4, "v-9", "/dev/other"));
             Bind("I-OLD", "pre-uuid-1", "v-9", "ready");
         },
         "/dev/sdb1", "I-OLD"},
        {"binding whose volume is the uuid", [&] { Bind("I-VOL", "p-x", "pre-uuid-1", "reclaim_pending"); },
         "/dev/sdb1", "I-VOL"},
        {"pending row on the same disk", [&] { Put(Row("I-LIVE", 0, "", " /dev/sdb1 ")); }, "/dev/sdb1", "I-LIVE"},
        {"running row recorded with the uuid", [&] { Put(Row("I-RUN", 3, " pre-uuid-1 ", "/dev/other")); }, "/dev/sdb1",
         "I-RUN"},
        {"rejected, ended and expired rows on the disk",
         [&] {
             // Rows with status 2, 4 or 6 no longer hold their disk, so the creation goes ahead
             // although all three name /dev/sdb1.
             Put(Row("I-2", 2, "", "/dev/sdb1"));
             Put(Row("I-4", 4, "", "/dev/sdb1"));
             Put(Row("I-6", 6, "", "/dev/sdb1"));
         },
         "/dev/sdb1", ""},
        {"live row with another volume on the disk", [&] { Put(Row("I-V", 3, "v-other", "/dev/sdb1")); }, "/dev/sdb1",
         ""},
        {"the same disk through a symbolic link", [&] { Put(Row("I-LINK", 1, "", link)); }, realDisk, "I-LINK"},
    };
    RouteCode(Json(R"({"instanceCode":"I-NEW"})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A creation that succeeded in an earlier round leaves its own row and binding on the
        // disk, which would block the next case. The snapshot is taken after seeding for the same
        // reason: it must hold just this case's records.
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        c.seed();
        const std::vector<std::string> before = Snapshot();
        InstanceInfo info = Info();
        info.disk_partition = QString::fromStdString(c.disk);
        const Emission result = Create(info);
        if (c.conflict.empty()) {
            EXPECT_EQ(result.signal, "InstanceCreated") << result.notification().DefaultText().toStdString();
        } else {
            EXPECT_EQ(result.signal, "InstanceCreateFailed");
            EXPECT_EQ(result.notification().code, Notification::kCreateInstanceVolumeInUse);
            EXPECT_EQ(result.notification().params.value(QStringLiteral("instance")).toString(),
                      QString::fromStdString(c.conflict));
            EXPECT_EQ(Snapshot(), before);
        }
    }
}

TEST_F(OpTaskInstanceCreateTest, AcceptedCreationKeepsTheRowAndMovesTheBindingToTheServerCode) {
    // The program's files, as the platform's builder would give them.
    QList<InstanceApplyFileInfo> files(2);
    // The sixth value marks the master file: 1 here and -1 on the library. The request below sends
    // isMaster for the first file and leaves the key out for the second.
    files[0] = {QStringLiteral("tool"), QStringLiteral("/opt/tool"), {}, QString(64, QLatin1Char('a')), 100, 1, {}, {}};
    files[1] = {
        QStringLiteral("libx.so"), QStringLiteral("/lib/libx.so"), {}, QString(64, QLatin1Char('b')), 7, -1, {}, {}};
    QString builtFor;
    // The builder is set before RestartTask, so the task under test starts with it already in the
    // platform.
    platform_.whitelist_apply_files_builder = [&](const QString& path, const InstanceApplyFileInfo*,
                                                  const ArgvWhitelistSpec*) {
        builtFor = path;
        instance_apply::WhitelistApplyFiles out;
        out.ok = true;
        out.files = files;
        return out;
    };
    RestartTask();
    // The server's answer arrives only after the row is checked in between.
    QJsonObject answer = Json(R"({"instanceCode":" I-777 ","instanceName":"renamed","instanceStatus":1,
        "volumnSize":"2048","createTime":"2024-01-02 03:04:05","fileList":[{"fileCode":" F-1 "},{"fileCode":"F-2"}]})");
    // The delay keeps the answer away while the pending row is read. The padded code, the size
    // given as text and the readable date each need converting before they are stored.
    server_.Route("POST", kCreate, EnvelopeReply(answer).WithDelay(300ms));

    InstanceInfo info = Info();
    info.total_run_time = 3600;
    // The id is taken by hand because Create() would wait for the result, and by then the
    // temporary row would already be renamed.
    const uint32_t id = ++nextId_;
    task_->CreateInstance(info, QStringLiteral("/opt/tool"), 1800000000000, id);

    // Saved before the request, already marked as submitted, with its binding.
    const auto pending = Stored(kTemp);
    ASSERT_TRUE(pending);
    // 1 means submitted with no answer yet. It is written before the request goes out, so a
    // creation that the server may have accepted is never without a local row.
    EXPECT_EQ(pending->sync_status, 1u);
    EXPECT_EQ(pending->status, 0u);
    // The row has no volume id yet, not even the caller's "ignored". The prebind uuid is kept in
    // the binding alone until a volume exists.
    EXPECT_EQ(pending->volumn_id, "");
    EXPECT_EQ(pending->volumn_size, 8589934592u);
    EXPECT_EQ(pending->creator, "user-1");
    EXPECT_EQ(pending->name, "lab box");
    EXPECT_EQ(pending->created_at, 1700000500u);
    const auto binding = BindingOf(kTemp);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->prebind_uuid, "pre-uuid-1");
    EXPECT_EQ(binding->volume_id, "");
    EXPECT_EQ(binding->phase, "prebind_ready");

    const Emission result = OnlyResult(id);
    ASSERT_EQ(result.signal, "InstanceCreated") << result.notification().DefaultText().toStdString();
    EXPECT_EQ(result.args.value(1).toString(), QStringLiteral("I-777"));
    EXPECT_EQ(builtFor, QStringLiteral("/opt/tool"));

    const auto requests = server_.RequestsTo(kCreate);
    ASSERT_EQ(requests.size(), 1);
    // volumnId carries the prebind uuid although the stored row's volume id is empty. The local
    // file paths are not sent; they stay in the row's acl.
    EXPECT_EQ(requests[0].json, Json(R"({"domainCode":"D1734567890123","instanceName":"lab box",
        "volumnId":"pre-uuid-1","volumnSize":8589934592,"totalRunTime":3600,"expireDate":1800000000000,
        "instanceApplyFileList":[
          {"fileName":"tool","fileHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","fileSize":100,"isMaster":1},
          {"fileName":"libx.so","fileHash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","fileSize":7}]})"));

    // Nothing may remain under the temporary code. Together with the unchanged row id below, this
    // shows a rename in place and not a second record.
    EXPECT_FALSE(Stored(kTemp));
    EXPECT_FALSE(BindingOf(kTemp));
    const auto done = Stored("I-777");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, pending->id);
    EXPECT_EQ(done->sync_status, 2u);
    EXPECT_EQ(done->status, 1u);
    EXPECT_EQ(done->name, "renamed");
    // The server's size wins over the 8589934592 bytes measured on the disk, and it is accepted as
    // the text "2048".
    EXPECT_EQ(done->volumn_size, 2048u);
    // The server's time is read as UTC: 1704153600 is midnight on 2024-01-02, and 3 h 4 min 5 s
    // add 11045 seconds, which gives 1704164645. It replaces the caller's created_at.
    EXPECT_EQ(done->created_at, 1704164645u);
    // Only the first file takes the server's file code.
    const QList<InstanceApplyFileInfo> acl = instance_apply::ParseAclFiles(QString::fromStdString(done->acl));
    ASSERT_EQ(acl.size(), 2);
    EXPECT_EQ(acl[0].file_code, QStringLiteral("F-1"));
    EXPECT_EQ(acl[0].file_path, QStringLiteral("/opt/tool"));
    EXPECT_EQ(acl[1].file_code, QString());
    EXPECT_EQ(acl[1].file_path, QStringLiteral("/lib/libx.so"));
    const auto moved = BindingOf("I-777");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->prebind_uuid, "pre-uuid-1");
    EXPECT_EQ(moved->phase, "prebind_ready");
}

// File sizes go out unsigned and exact at every width (a JSON number below
// 2^63, the decimal text from there), and the acl keeps them so.
TEST_F(OpTaskInstanceCreateTest, FileSizesGoOutAndAreStoredExactly) {
    using Case = cdrc::testsupport::WrittenSize;
    const auto& cases = cdrc::testsupport::kWrittenSizes;
    // The builder captures this pointer by reference and reads it on each call, so one task can
    // serve all the sizes. It must be set before Create() runs, as the builder dereferences it.
    const Case* current = nullptr;
    platform_.whitelist_apply_files_builder = [&current](const QString& path, const InstanceApplyFileInfo*,
                                                         const ArgvWhitelistSpec*) {
        instance_apply::WhitelistApplyFiles out;
        out.ok = true;
        out.files = {{QStringLiteral("tool"), path, {}, QString(64, QLatin1Char('a')), current->size, 1, {}, {}}};
        return out;
    };
    RestartTask();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        current = &c;
        // Earlier creations stay in the database, so each round needs its own server code,
        // temporary code, disk and uuid. A shared uuid would be refused as a volume in use.
        const std::string code = "I-" + std::to_string(++n);
        RouteCode(QJsonObject{{"instanceCode", QString::fromStdString(code)}});
        InstanceInfo info = Info();
        info.instance_code = QStringLiteral("TMP_I0b1c2d3e-0000-4000-8000-00000000010%1").arg(n);
        info.disk_partition = QStringLiteral("/dev/sdc%1").arg(n);
        disk_.targets[info.disk_partition.toStdString()] = {info.disk_partition.toStdString(), "/dev/sdc", 4096,
                                                            "pre-uuid-c" + std::to_string(n)};
        const Emission result = Create(info, QStringLiteral("/opt/tool"));
        ASSERT_EQ(result.signal, "InstanceCreated") << result.notification().DefaultText().toStdString();

        const QByteArray body = server_.RequestsTo(kCreate).last().body;
        // The raw bytes are searched because parsing could round a large number and hide the
        // error. The trailing comma pins the end of the value: an expected 12 would otherwise also
        // match 123.
        EXPECT_TRUE(body.contains(QByteArrayLiteral("\"fileSize\":") + c.json + ',')) << body.constData();
        const auto row = Stored(code);
        ASSERT_TRUE(row);
        EXPECT_NE(row->acl.find(std::string("\"file_size\":") + c.json + ','), std::string::npos) << row->acl;
        EXPECT_EQ(instance_apply::ParseAclFiles(QString::fromStdString(row->acl)).value(0).file_size, c.size);
    }
}

// With no program, no expiry and no run time set, the optional keys must be absent from the
// request and not sent as 0 or as an empty list. The acl is still stored as a valid empty array.
TEST_F(OpTaskInstanceCreateTest, PlainCreationSendsOnlyTheRequiredKeys) {
    RouteCode(Json(R"({"instanceCode":"I-8"})"));
    const Emission result = Create(Info(), QString(), 0);
    ASSERT_EQ(result.signal, "InstanceCreated");
    EXPECT_EQ(server_.RequestsTo(kCreate).value(0).json,
              Json(R"({"domainCode":"D1734567890123","instanceName":"lab box","volumnId":"pre-uuid-1",
                       "volumnSize":8589934592})"));
    const auto row = Stored("I-8");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->acl, "[]");
    EXPECT_EQ(row->name, "lab box");
    EXPECT_EQ(row->status, 0u);
}

TEST_F(OpTaskInstanceCreateTest, MissingServerCodeMarksTheRowFailed) {
    // The code is missing, blank, or a number. The number 7 is not turned into the text "7"; it
    // counts as no code at all.
    const char* answers[] = {R"({})", R"({"instanceCode":"   "})", R"({"instanceCode":7})"};
    int n = 0;
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // The round before leaves its binding on pre-uuid-1 even though the creation failed, and
        // that would refuse this one before it reached the server.
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        RouteCode(Json(answer));
        InstanceInfo info = Info();
        const std::string temp = "TMP_I-" + std::to_string(++n);
        info.instance_code = QString::fromStdString(temp);
        const Emission result = Create(info);
        EXPECT_EQ(result.signal, "InstanceCreateFailed");
        EXPECT_EQ(result.args.value(1).toString(), QString::fromStdString(temp));
        EXPECT_EQ(result.notification().code, Notification::kApiMissingInstanceCode);
        const auto row = Stored(temp);
        ASSERT_TRUE(row);
        // The failed row and its binding stay under the temporary code. A row with that prefix and
        // sync_status 3 is one that can later be deleted without asking the server.
        EXPECT_EQ(row->sync_status, 3u);
        EXPECT_TRUE(BindingOf(temp).has_value());
    }
}

// The server created the instance: a code outside the local naming rule is
// stored as the server gave it; only the storage steps that would use it as
// a name refuse it (see the start's tests).
TEST_F(OpTaskInstanceCreateTest, ServerCodeOutsideTheNamingRuleIsStoredAsGiven) {
    // A path that climbs out of its directory, a code with a space, and one with a character
    // outside ASCII.
    const char* codes[] = {"../../etc", "I 1", "I\u4e2d"};
    int n = 0;
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        // One disk serves one instance at a time.
        Sql("DELETE FROM instance");
        Sql("DELETE FROM instance_volume_binding");
        RouteCode(Json(QStringLiteral(R"({"instanceCode":"%1"})").arg(QLatin1String(code)).toUtf8().constData()));
        InstanceInfo info = Info();
        const std::string temp = "TMP_I-" + std::to_string(++n);
        info.instance_code = QString::fromStdString(temp);
        const Emission result = Create(info);
        // The expected text is built through the same conversion and JSON parsing as the reply, so
        // both sides agree on the escape and on the bytes outside ASCII.
        const QString stored = Json(QStringLiteral(R"({"c":"%1"})").arg(QLatin1String(code)).toUtf8().constData())
                                   .value(QStringLiteral("c"))
                                   .toString();
        ASSERT_EQ(result.signal, "InstanceCreated") << result.notification().DefaultText().toStdString();
        EXPECT_EQ(result.args.value(1).toString(), stored);
        const auto row = Stored(stored.toStdString());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->sync_status, 2u);
        EXPECT_FALSE(Stored(temp));
        EXPECT_TRUE(BindingOf(stored.toStdString()).has_value());
    }
}

TEST_F(OpTaskInstanceCreateTest, ServerRefusalMarksTheRowFailedAndIsLoggedOnce) {
    server_.Route("POST", kCreate, EnvelopeReply(QJsonValue::Null, 500, std::nullopt, QStringLiteral("no")));
    LogCapture log(dir_.filePath(QStringLiteral("refused.log")));
    const Emission result = Create(Info());
    EXPECT_EQ(result.signal, "InstanceCreateFailed");
    EXPECT_EQ(result.notification().code, Notification::kFailedResultCode);
    EXPECT_EQ(Stored(kTemp)->sync_status, 3u);
    const auto failures = log.withMessage(QStringLiteral("operation failure"));
    ASSERT_EQ(failures.size(), 1u);
    // The log names the temporary code because a refused creation has no other. It ties the record
    // to the row that was kept.
    EXPECT_EQ(failures[0].field(QStringLiteral("temporary_instance_code")), QString::fromStdString(kTemp));
}

TEST_F(OpTaskInstanceCreateTest, RowAndBindingAreSavedTogetherOrNotAtAll) {
    RouteCode(Json(R"({"instanceCode":"I-1"})"));
    const std::vector<std::string> before = Snapshot();
    // The trigger makes the database itself refuse the binding's insert, so the row must be rolled
    // back with it. The second half refuses the row instead; the first trigger is dropped before
    // that so that just one failure is in play.
    RefuseOn("instance_volume_binding", "INSERT");
    EXPECT_EQ(Create(Info()).notification().code, Notification::kSaveInstanceVolumeBindingFailed);
    EXPECT_EQ(Snapshot(), before);
    Sql("DROP TRIGGER refuse_instance_volume_binding_INSERT");
    RefuseOn("instance", "INSERT");
    EXPECT_EQ(Create(Info()).notification().code, Notification::kSaveInstanceFailed);
    EXPECT_EQ(Snapshot(), before);
    testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(server_.RequestsTo(kCreate).isEmpty());
}

TEST_F(OpTaskInstanceCreateTest, RenameThatCannotMoveTheBindingChangesNothing) {
    // The server's code already has a binding: the row keeps its temporary code.
    Bind("I-TAKEN", "p-other", "v-other", "ready");
    RouteCode(Json(R"({"instanceCode":"I-TAKEN"})"));
    const Emission result = Create(Info());
    EXPECT_EQ(result.signal, "InstanceCreateFailed");
    EXPECT_EQ(result.args.value(1).toString(), QString::fromStdString(kTemp));
    EXPECT_EQ(result.notification().code, Notification::kSaveInstanceVolumeBindingFailed);
    const auto row = Stored(kTemp);
    ASSERT_TRUE(row);
    // The status stays 1 and does not become 3, because the server did accept this creation.
    // Marked as failed, the row would later be deleted locally and the server's instance would be
    // left behind.
    EXPECT_EQ(row->sync_status, 1u);
    EXPECT_EQ(BindingOf(kTemp)->prebind_uuid, "pre-uuid-1");
    EXPECT_EQ(BindingOf("I-TAKEN")->prebind_uuid, "p-other");
}

}  // namespace
