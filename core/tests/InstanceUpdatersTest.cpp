/*
 * Runs server replies through the three instance updaters and checks the rows, volume bindings and
 * sync marks they leave. Pull drives a whole exchange, from request body to stored timestamp,
 * while MergeOne hands over a single object to look at its error. The main rule is that deleting
 * an instance must not lose its volume: the row goes, but its binding stays as reclaim_pending and
 * blocks the instance from returning. Tests keep state from step to step, so the order of pulls
 * and SQL statements matters.
 */
#include "SyncTestSupport.h"

#include "api/sync/InstanceUpdaters.h"
#include "db/InstanceVolumeBindings.h"

using cdrc::AuditListInstanceUpdater;
using cdrc::InstanceChangesUpdater;
using cdrc::InstanceListUpdater;
using cdrc::Notification;
using cdrc::db::Instance;
using cdrc::db::InstanceVolumeBinding;
using cdrc::synctest::Arr;
using cdrc::synctest::Obj;

namespace {

// Also the start of the settings key that holds the sync mark: this path followed by
// _last_sync_timestamp.
const QString kPath = QStringLiteral("/api/instance/syncChanges");

class InstanceUpdatersTest : public cdrc::synctest::SyncFixture {
protected:
    // Returns a copy taken at the time of the call, so tests must fetch again after a pull to see
    // its effect.
    std::optional<Instance> Stored(const char* code) {
        for (const Instance& i : Rows<Instance>(cdrc::db::kInstanceTable)) {
            if (i.instance_code == code) return i;
        }
        return std::nullopt;
    }
    // A binding that does not exist is a successful read with an empty result; the expectation
    // fails only when the read itself does.
    std::optional<InstanceVolumeBinding> Binding(const char* code) {
        std::optional<InstanceVolumeBinding> out;
        EXPECT_TRUE(cdrc::db::ReadInstanceVolumeBinding(db(), code, &out));
        return out;
    }
    // Plain SQL, so tests can store phases such as an empty one or 'mounted' that the updater
    // refuses.
    void Bind(const char* code, const char* volume, const char* phase) {
        Sql(std::string(
                "INSERT INTO instance_volume_binding (instance_code, prebind_uuid, volume_id, phase) VALUES ('") +
            code + "', 'uuid-" + code + "', '" + volume + "', '" + phase + "')");
    }
    // Wraps the merge in a transaction of its own and returns the merge's answer from the
    // callback, so a refused object is a failed transaction too.
    template <class U>
    bool MergeOne(U& updater, const QJsonObject& object, Notification* error) {
        return db()->runTransaction([&](cdrc::db::Database&) { return updater.MergeInstanceObject(object, error); });
    }
};

// Mixes the forms a member may take: the size as decimal text, the status as number and as text,
// null for expiry and extra, and blanks around name and user.
const char* kFirstReply = R"([
  {"instanceCode": "ins-1", "domainCode": "dom-1", "instanceName": " Build box ", "instanceStatus": 1,
   "authUserId": " u-100 ", "volumnSize": "10737418240", "expireTime": 1735689600000,
   "createTime": "2024-05-06 07:08:09", "extra": " {\"cpu\":4} "},
  {"instanceCode": "ins-2", "domainCode": "dom-1", "instanceName": "Lab", "instanceStatus": "3",
   "expireTime": null, "extra": null}
])";

TEST_F(InstanceUpdatersTest, FirstSyncFillsRowsThenAServerDeletionQuarantinesTheVolume) {
    InstanceChangesUpdater updater(db(), settings(), serverUrl());
    auto outcome = Pull(updater, kPath, Arr(kFirstReply), 1715000000);
    ASSERT_TRUE(outcome.errors.isEmpty());
    // The mark is the time given to Pull, stored once the reply has gone through without errors.
    EXPECT_EQ(settings()->GetUserConfig(QStringLiteral("/api/instance/syncChanges_last_sync_timestamp")),
              QStringLiteral("1715000000"));

    auto ins1 = Stored("ins-1");
    ASSERT_TRUE(ins1);
    EXPECT_EQ(ins1->domain_code, "dom-1");
    // Name and user id are trimmed, while extra below is kept to the byte, outer blanks included.
    EXPECT_EQ(ins1->name, "Build box");
    EXPECT_EQ(ins1->status, 1u);
    EXPECT_EQ(ins1->creator, "u-100");
    EXPECT_EQ(ins1->volumn_size, 10737418240u);
    EXPECT_EQ(ins1->expire_at, 1735689600000u);
    // The text time is read as UTC and stored in seconds: 2024-05-06 is 1714953600, plus 25689 for
    // 07:08:09. The expiry above keeps the number as sent.
    EXPECT_EQ(ins1->created_at, 1714979289u);
    EXPECT_EQ(ins1->extra, " {\"cpu\":4} ");
    EXPECT_EQ(ins1->sync_status, 2u);
    auto ins2 = Stored("ins-2");
    ASSERT_TRUE(ins2);
    EXPECT_EQ(ins2->status, 3u);
    EXPECT_EQ(ins2->expire_at, 0u);
    EXPECT_EQ(ins2->extra, "");

    // The instance operations mount a volume and keep local columns.
    Sql("UPDATE instance SET volumn_id = 'vol-1', acl = 'rw', read_status = 1 WHERE instance_code = 'ins-1'");
    Bind("ins-1", "vol-1", "ready");

    // ins-1 comes without authUserId, and the creator checked below stays as stored. ins-2 shows
    // that a deletion needs no more than the code and the mark.
    outcome = Pull(updater, kPath, Arr(R"([
      {"instanceCode": "ins-1", "domainCode": "dom-1", "instanceName": "Renamed", "instanceStatus": 2, "extra": null},
      {"instanceCode": "ins-2", "isDeleted": 1}
    ])"),
                   1715000100);
    ASSERT_TRUE(outcome.errors.isEmpty());
    ins1 = Stored("ins-1");
    ASSERT_TRUE(ins1);
    EXPECT_EQ(ins1->name, "Renamed");
    EXPECT_EQ(ins1->volumn_id, "vol-1");
    EXPECT_EQ(ins1->acl, "rw");
    EXPECT_EQ(ins1->read_status, 1u);
    EXPECT_EQ(ins1->extra, " {\"cpu\":4} ");  // null keeps the stored text
    EXPECT_EQ(ins1->creator, "u-100");
    EXPECT_FALSE(Stored("ins-2"));

    // Deleted on the server: the row goes, the binding stays for the reclaim.
    outcome = Pull(updater, kPath, Arr(R"([{"instanceCode": "ins-1", "isDeleted": "1"}])"), 1715000200);
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_FALSE(Stored("ins-1"));
    auto binding = Binding("ins-1");
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->phase, "reclaim_pending");
    EXPECT_EQ(binding->volume_id, "vol-1");

    // While it waits for the reclaim, the server cannot bring the instance back.
    outcome = Pull(updater, kPath, Arr(R"([
      {"instanceCode": "ins-1", "domainCode": "dom-1", "instanceName": "Back", "instanceStatus": 1},
      {"instanceCode": "ins-1", "isDeleted": 0},
      {"instanceCode": "ins-3", "domainCode": "dom-1", "instanceName": "Three", "instanceStatus": 1}
    ])"),
                   1715000300);
    // The held-back objects are skipped and not reported, so ins-3 in the same reply is still
    // saved. The second one lacks the required members and yet gives no error, so the check for a
    // waiting binding comes before those for the members.
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_FALSE(Stored("ins-1"));
    EXPECT_TRUE(Stored("ins-3"));
}

TEST_F(InstanceUpdatersTest, DeletionQuarantineRules) {
    InstanceChangesUpdater updater(db(), settings(), serverUrl());
    Notification error;
    const auto store = [&](const char* code, const char* volume) {
        Sql(std::string("INSERT INTO instance (instance_code, domain_code, name, volumn_id) VALUES ('") + code +
            "', 'dom-1', 'n', '" + volume + "')");
    };
    // All calls share one error that is not cleared in between, so it says something only right
    // after a failed removal.
    const auto remove = [&](const char* code) {
        return MergeOne(updater, QJsonObject{{"instanceCode", code}, {"isDeleted", 1}}, &error);
    };

    // Row and binding disagree on the volume: nothing changes.
    store("a", "vol-a");
    Bind("a", "vol-other", "ready");
    EXPECT_FALSE(remove("a"));
    EXPECT_EQ(error.code, Notification::kDeleteInstanceQuarantineFailed);
    // The volume named is the one on the row, not the one on the binding.
    EXPECT_EQ(error.params.value(QStringLiteral("volume_id")).toString(), QStringLiteral("vol-a"));
    EXPECT_TRUE(Stored("a"));
    EXPECT_EQ(Binding("a")->phase, "ready");

    // No volume id on the row: the binding's own is quarantined.
    store("b", " ");
    // A blank volume id on the row counts as none.
    Bind("b", "vol-b", "ready");
    EXPECT_TRUE(remove("b"));
    EXPECT_EQ(Binding("b")->phase, "reclaim_pending");
    EXPECT_EQ(Binding("b")->volume_id, "vol-b");

    // No volume anywhere: a ready binding is deleted, a quarantined one stays.
    store("c", "");
    Bind("c", "", "ready");
    EXPECT_TRUE(remove("c"));
    // With no volume there is nothing to reclaim, so a ready binding has no reason to outlive its
    // row.
    EXPECT_FALSE(Binding("c"));
    store("d", "");
    Bind("d", "", "reclaim_pending");
    EXPECT_TRUE(remove("d"));
    EXPECT_TRUE(Binding("d"));
    EXPECT_FALSE(Stored("d"));

    // A row with a volume but no binding gets a quarantined one.
    store("e", "vol-e");
    // The binding is created during the deletion; otherwise nothing would remember vol-e once the
    // row is gone.
    EXPECT_TRUE(remove("e"));
    ASSERT_TRUE(Binding("e"));
    EXPECT_EQ(Binding("e")->volume_id, "vol-e");
    EXPECT_EQ(Binding("e")->phase, "reclaim_pending");

    // An instance that is not stored: nothing, not even its binding, is touched.
    Bind("f", "vol-f", "ready");
    EXPECT_TRUE(remove("f"));
    EXPECT_EQ(Binding("f")->phase, "ready");

    // Quarantine refused because another instance holds the volume.
    store("g", "vol-b");
    // vol-b is held by the binding of "b", quarantined above, so this step depends on that one
    // having run.
    EXPECT_FALSE(remove("g"));
    EXPECT_EQ(error.code, Notification::kDeleteInstanceQuarantineFailed);
    // The code equals that of case "a", so the volume id is what proves this is a new error.
    EXPECT_EQ(error.params.value(QStringLiteral("volume_id")).toString(), QStringLiteral("vol-b"));
    EXPECT_TRUE(Stored("g"));
}

TEST_F(InstanceUpdatersTest, AnUpsertOverADamagedBindingFails) {
    InstanceChangesUpdater updater(db(), settings(), serverUrl());
    Notification error;
    const QJsonObject object =
        Obj(R"({"instanceCode": "x", "domainCode": "d", "instanceName": "n", "instanceStatus": 1})");
    // An empty phase is not a state the updater knows, and it refuses to write the instance over
    // it.
    Bind("x", "vol-x", "");
    EXPECT_FALSE(MergeOne(updater, object, &error));
    EXPECT_EQ(error.code, Notification::kInvalidInstanceVolumePhase);
    // The text shows (empty) where the phase would stand, so the message does not end up with a
    // gap.
    EXPECT_TRUE(error.DefaultText().contains(QStringLiteral("(empty)"))) << error.DefaultText().toStdString();
    Sql("UPDATE instance_volume_binding SET phase = 'mounted' WHERE instance_code = 'x'");
    EXPECT_FALSE(MergeOne(updater, object, &error));
    EXPECT_EQ(error.params.value(QStringLiteral("phase")).toString(), QStringLiteral("mounted"));
    Sql("UPDATE instance_volume_binding SET phase = 'ready' WHERE instance_code = 'x'");
    // The same object now passes, so the phase alone stood in its way.
    EXPECT_TRUE(MergeOne(updater, object, &error));
}

TEST_F(InstanceUpdatersTest, UnusableMembersFailWithTheirOwnCodes) {
    InstanceChangesUpdater updater(db(), settings(), serverUrl());
    struct Case {
        const char* object;
        Notification::NotificationCode code;
        const char* field;
    };
    // Each object has a single unusable member, so the code shows which check refused it. Absent
    // and wrongly typed codes are told apart, and a null status counts as invalid, not missing.
    // Where the code is a general one, the field parameter names the member.
    const Case cases[] = {
        {R"({"domainCode": "d", "instanceName": "n", "instanceStatus": 1})", Notification::kUpdaterMissingInstanceCode,
         nullptr},
        {R"({"instanceCode": 4, "domainCode": "d", "instanceName": "n", "instanceStatus": 1})",
         Notification::kUpdaterInvalidInstanceCode, nullptr},
        {R"({"instanceCode": "i", "instanceName": "n", "instanceStatus": 1})", Notification::kUpdaterMissingDomainCode,
         nullptr},
        {R"({"instanceCode": "i", "domainCode": [], "instanceName": "n", "instanceStatus": 1})",
         Notification::kUpdaterInvalidDomainCode, nullptr},
        {R"({"instanceCode": "i", "domainCode": "d", "instanceStatus": 1})", Notification::kUpdaterMissingRequiredField,
         "instanceName"},
        {R"({"instanceCode": "i", "domainCode": "d", "instanceName": "n", "instanceStatus": null})",
         Notification::kUpdaterInvalidFieldValue, "instanceStatus"},
        {R"({"instanceCode": "i", "domainCode": "d", "instanceName": "n", "instanceStatus": 1, "authUserId": 5})",
         Notification::kUpdaterInvalidAuthUserId, nullptr},
        {R"({"instanceCode": "i", "domainCode": "d", "instanceName": "n", "instanceStatus": 1, "volumnSize": -1})",
         Notification::kUpdaterInvalidVolumnSize, nullptr},
        {R"({"instanceCode": "i", "domainCode": "d", "instanceName": "n", "instanceStatus": 1, "expireTime": -5})",
         Notification::kUpdaterInvalidFieldValue, "expireTime"},
        {R"({"instanceCode": "i", "domainCode": "d", "instanceName": "n", "instanceStatus": 1, "createTime": "later"})",
         Notification::kUpdaterInvalidCreateTime, nullptr},
        {R"({"instanceCode": "i", "domainCode": "d", "instanceName": "n", "instanceStatus": 1, "extra": {}})",
         Notification::kUpdaterInvalidExtra, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        Notification error;
        EXPECT_FALSE(MergeOne(updater, Obj(c.object), &error));
        EXPECT_EQ(error.code, c.code);
        if (c.field) {
            EXPECT_EQ(error.params.value(QStringLiteral("field")).toString(), QString::fromLatin1(c.field));
        }
    }
    // A refused object leaves no partly filled row behind.
    EXPECT_EQ(Count("instance"), 0);
}

TEST_F(InstanceUpdatersTest, PerDomainUpdatersFillInTheirDomainAndKeepTheirOwnMarks) {
    // The blanks around the domain are trimmed before it is used in the request, in the settings
    // key and on the rows.
    InstanceListUpdater list(db(), settings(), serverUrl(), QStringLiteral(" dom-7 "));
    AuditListInstanceUpdater audit(db(), settings(), serverUrl(), QString());
    InstanceListUpdater listWithoutDomain(db(), settings(), serverUrl(), QString());

    auto outcome = Pull(list, QStringLiteral("/api/instance/list"), Arr(R"([
      {"instanceCode": "i-1", "instanceName": "one", "instanceStatus": 1, "expireTime": "1735689600000"},
      {"instanceCode": "i-2", "domainCode": " dom-8 ", "instanceName": "two", "instanceStatus": 1}
    ])"),
                        1715000000);
    ASSERT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(LastBody(QStringLiteral("/api/instance/list")), Obj(R"({"pageSize": -1, "domainCode": "dom-7"})"));
    EXPECT_EQ(Stored("i-1")->domain_code, "dom-7");
    EXPECT_EQ(Stored("i-1")->expire_at, 1735689600000u);
    // A domain named by the object itself wins over the updater's own, here after trimming.
    EXPECT_EQ(Stored("i-2")->domain_code, "dom-8");
    // The domain is part of the key, so a pull for one domain does not move the mark of another.
    EXPECT_EQ(settings()->GetUserConfig(QStringLiteral("/api/instance/list_dom-7_last_sync_timestamp")),
              QStringLiteral("1715000000"));

    // The approval listing does not take the expiry; without a domain code of
    // its own the object must name one.
    outcome = Pull(audit, QStringLiteral("/api/instance/listAudit"), Arr(R"([
      {"instanceCode": "i-1", "domainCode": "dom-7", "instanceName": "one", "instanceStatus": 1, "expireTime": -1}
    ])"),
                   1715000001);
    ASSERT_TRUE(outcome.errors.isEmpty());
    // Without a domain this updater leaves the member out, while the instance list further down
    // sends it as empty text.
    EXPECT_EQ(LastBody(QStringLiteral("/api/instance/listAudit")), Obj(R"({"pageSize": -1})"));
    // An expiry of -1 would be refused by the changes updater. Here it is ignored, and the value
    // from the earlier listing stays.
    EXPECT_EQ(Stored("i-1")->expire_at, 1735689600000u);
    EXPECT_EQ(settings()->GetUserConfig(QStringLiteral("/api/instance/listAudit_last_sync_timestamp")),
              QStringLiteral("1715000001"));

    outcome = Pull(audit, QStringLiteral("/api/instance/listAudit"),
                   Arr(R"([{"instanceCode": "i-3", "instanceName": "three", "instanceStatus": 1}])"), 1715000002);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterMissingDomainCode);

    Notification error;
    // Only an absent domainCode is filled in from the updater. An explicit null is refused,
    // although the list has dom-7 to offer.
    EXPECT_FALSE(MergeOne(
        list, Obj(R"({"instanceCode": "i-4", "domainCode": null, "instanceName": "n", "instanceStatus": 1})"), &error));
    EXPECT_EQ(error.code, Notification::kUpdaterMissingDomainCode);

    outcome = Pull(listWithoutDomain, QStringLiteral("/api/instance/list"), Arr("[]"), 1715000003);
    EXPECT_EQ(LastBody(QStringLiteral("/api/instance/list")), Obj(R"({"pageSize": -1, "domainCode": ""})"));
    // The empty domain leaves two underscores in a row, and an empty reply still moves the mark.
    EXPECT_EQ(settings()->GetUserConfig(QStringLiteral("/api/instance/list__last_sync_timestamp")),
              QStringLiteral("1715000003"));
}

TEST_F(InstanceUpdatersTest, BadObjectRollsBackTheDeletionsBeforeIt) {
    InstanceChangesUpdater updater(db(), settings(), serverUrl());
    ASSERT_TRUE(Pull(updater, kPath, Arr(kFirstReply), 1715000000).errors.isEmpty());
    // The row has a volume but no binding, so its deletion has to write one, and a missed rollback
    // would show up as that leftover binding.
    Sql("UPDATE instance SET volumn_id = 'vol-1' WHERE instance_code = 'ins-1'");
    // The order matters: the valid deletion is carried out first, and then the boolean size fails
    // the reply.
    auto outcome = Pull(updater, kPath, Arr(R"([
      {"instanceCode": "ins-1", "isDeleted": 1},
      {"instanceCode": "ins-2", "domainCode": "dom-1", "instanceName": "Lab", "instanceStatus": 1, "volumnSize": true}
    ])"),
                        1715000100);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kUpdaterInvalidVolumnSize);
    EXPECT_TRUE(Stored("ins-1"));
    EXPECT_FALSE(Binding("ins-1"));  // the quarantine written for the deletion was undone
    // The mark stays at the first pull's time and does not move to 1715000100, as the failed reply
    // was not taken over.
    EXPECT_EQ(settings()->GetUserConfig(QStringLiteral("/api/instance/syncChanges_last_sync_timestamp")),
              QStringLiteral("1715000000"));
}

}  // namespace
