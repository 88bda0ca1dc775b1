/*
 * Checks the table instance_volume_binding through the functions that read, save, delete, rename,
 * quarantine and list its rows, where the instance code picks the row. The first test covers only
 * the phase texts and needs no database. The others fill the table through Store, or through
 * StoreDamaged where a save would refuse the phase, call the function under test, and then look at
 * the table again, because a return value alone does not show which rows were left. Where a test
 * drops the table or makes deletes fail, that step comes after the checks that need a working
 * table.
 */
#include "DomainStoreFixture.h"

#include "db/InstanceVolumeBindings.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <string>
#include <vector>

namespace cdrc::db {
namespace {

using testing::DomainStoreFixture;

// The phase is taken as text rather than as the enum, so that a test can also build a binding
// whose phase a save has to refuse.
InstanceVolumeBinding Binding(const std::string& code, const std::string& uuid, const std::string& volume,
                              const std::string& phase) {
    InstanceVolumeBinding b;
    b.instance_code = code;
    b.prebind_uuid = uuid;
    b.volume_id = volume;
    b.phase = phase;
    return b;
}

// Compares field by field without stopping, so one run reports every field that differs. A field
// added to the binding needs its own line here, or a function that loses it would still pass.
void ExpectSame(const InstanceVolumeBinding& a, const InstanceVolumeBinding& b) {
    EXPECT_EQ(a.instance_code, b.instance_code);
    EXPECT_EQ(a.prebind_uuid, b.prebind_uuid);
    EXPECT_EQ(a.volume_id, b.volume_id);
    EXPECT_EQ(a.phase, b.phase);
}

// Keeps the order of the rows, so comparing the result with a literal list checks the sorting as
// well as which rows were found.
std::vector<std::string> Codes(const std::vector<InstanceVolumeBinding>& rows) {
    std::vector<std::string> codes;
    for (const InstanceVolumeBinding& b : rows) codes.push_back(b.instance_code);
    return codes;
}

class InstanceVolumeBindingsTest : public DomainStoreFixture {
protected:
    // A refused save fails the test, but the assertion only leaves this helper; the test body
    // carries on without the row.
    void Store(const InstanceVolumeBinding& b) { ASSERT_TRUE(SaveInstanceVolumeBinding(db(), b)); }

    // A row whose phase no save would accept, as a damaged file could hold.
    void StoreDamaged(const std::string& code, const std::string& phase) {
        // The UUID and the volume id are derived from the code: "I-2" is stored with "uuid-I-2"
        // and "vol-I-2". The quarantine test expects that UUID by its text.
        Sql("INSERT INTO instance_volume_binding(instance_code, prebind_uuid, volume_id, phase) VALUES('" + code +
            "', 'uuid-" + code + "', 'vol-" + code + "', '" + phase + "')");
    }

    // Keeps a failed look-up apart from a missing row: the first fails the test, the second comes
    // back as an empty optional. Callers that compare fields fall back to a default binding, so a
    // missing row shows up as differing fields instead of reading an empty optional.
    std::optional<InstanceVolumeBinding> Read(const std::string& code) {
        std::optional<InstanceVolumeBinding> out;
        EXPECT_TRUE(ReadInstanceVolumeBinding(db(), code, &out));
        return out;
    }
};

TEST(InstanceVolumePhaseTest, TextsRoundTripAndNothingElseParses) {
    const std::vector<std::pair<InstanceVolumePhase, std::string>> phases = {
        {InstanceVolumePhase::kPrebindReady, "prebind_ready"},
        {InstanceVolumePhase::kLuksFormatPending, "luks_format_pending"},
        {InstanceVolumePhase::kInnerFsPending, "inner_fs_pending"},
        {InstanceVolumePhase::kReady, "ready"},
        {InstanceVolumePhase::kReclaimPending, "reclaim_pending"},
    };
    // The position in the list doubles as the expected enum number, so the entries must stay in
    // enum order: kPrebindReady is 0 and kReclaimPending is 4.
    for (size_t i = 0; i < phases.size(); ++i) {
        const auto& [phase, text] = phases[i];
        EXPECT_EQ(static_cast<int32_t>(phase), static_cast<int32_t>(i));
        EXPECT_EQ(InstanceVolumePhaseToString(phase), text);
        EXPECT_EQ(ParseInstanceVolumePhase(text), phase);
    }
    // 5 and -1 lie just outside the range 0 to 4. An unknown number gives an empty text, which in
    // turn does not parse back to a phase.
    EXPECT_EQ(InstanceVolumePhaseToString(static_cast<InstanceVolumePhase>(5)), "");
    EXPECT_EQ(InstanceVolumePhaseToString(static_cast<InstanceVolumePhase>(-1)), "");
    // Matching is exact: no change of case, no trimming, no other separator. "4" is the number of
    // kReclaimPending, so this also shows that numbers are not accepted in place of texts.
    for (const char* text : {"", "READY", "Ready", " ready", "ready ", "reclaim-pending", "4"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseInstanceVolumePhase(text).has_value());
    }
    // A default-built binding already holds a phase that a save accepts, so only the instance code
    // must be filled in before it can be stored.
    EXPECT_EQ(InstanceVolumeBinding{}.phase, "prebind_ready");
}

TEST_F(InstanceVolumeBindingsTest, ReadHasThreeOutcomes) {
    const InstanceVolumeBinding stored = Binding("I-1", "uuid-1", "vol-1", "ready");
    Store(stored);

    // Starts with a value so that the look-up of "I-2" has something to clear; with an empty
    // start, a function that left the output alone would pass too.
    std::optional<InstanceVolumeBinding> out = stored;
    ASSERT_TRUE(ReadInstanceVolumeBinding(db(), "I-2", &out));
    EXPECT_FALSE(out.has_value());  // looked up, no binding

    ASSERT_TRUE(ReadInstanceVolumeBinding(db(), "I-1", &out));
    ASSERT_TRUE(out.has_value());
    ExpectSame(*out, stored);

    // Refused before any look-up: the caller's value stays.
    EXPECT_FALSE(ReadInstanceVolumeBinding(db(), "", &out));
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(ReadInstanceVolumeBinding(nullptr, "I-1", &out));
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(ReadInstanceVolumeBinding(db(), "I-1", nullptr));

    // With the table gone the query itself fails. The result is false as for refused arguments,
    // but here the output is emptied, so the value read for "I-1" does not survive.
    Sql("DROP TABLE instance_volume_binding");
    EXPECT_FALSE(ReadInstanceVolumeBinding(db(), "I-1", &out));
    EXPECT_FALSE(out.has_value());
}

TEST_F(InstanceVolumeBindingsTest, SaveUpsertsValidRowsOnly) {
    for (const char* phase : {"", "READY", "done", " ready"}) {
        SCOPED_TRACE(phase);
        EXPECT_FALSE(SaveInstanceVolumeBinding(db(), Binding("I-1", "u", "v", phase)));
    }
    EXPECT_FALSE(SaveInstanceVolumeBinding(db(), Binding("", "u", "v", "ready")));
    EXPECT_FALSE(SaveInstanceVolumeBinding(nullptr, Binding("I-1", "u", "v", "ready")));
    // Proves that the refusals above happened before anything was written, not just that false was
    // returned.
    EXPECT_EQ(CountRows("instance_volume_binding"), 0);

    // An empty volume id is accepted, unlike an empty instance code.
    Store(Binding("I-1", "u1", "", "prebind_ready"));
    const InstanceVolumeBinding second = Binding("I-1", "u2", "v2", "luks_format_pending");
    Store(second);
    // The second save has the same instance code, so it replaces the first row: the count stays at
    // 1 and UUID, volume and phase all come from the second binding.
    EXPECT_EQ(CountRows("instance_volume_binding"), 1);
    ExpectSame(Read("I-1").value_or(InstanceVolumeBinding{}), second);
}

TEST_F(InstanceVolumeBindingsTest, DeleteRunsAlsoWithoutARow) {
    // Both rows share UUID and volume on purpose: only the instance code may decide which one is
    // deleted, and a save does not insist that the other two are unique.
    Store(Binding("I-1", "u", "v", "ready"));
    Store(Binding("I-2", "u", "v", "ready"));
    EXPECT_TRUE(DeleteInstanceVolumeBinding(db(), "absent"));
    EXPECT_TRUE(DeleteInstanceVolumeBinding(db(), "I-1"));
    EXPECT_FALSE(Read("I-1").has_value());
    EXPECT_TRUE(Read("I-2").has_value());
    EXPECT_FALSE(DeleteInstanceVolumeBinding(db(), ""));
    EXPECT_FALSE(DeleteInstanceVolumeBinding(nullptr, "I-2"));
    EXPECT_TRUE(Read("I-2").has_value());
}

// The result and the fate of the row are separate answers. A quarantined row stays and the call
// still reports true; a phase that does not parse also keeps the row but reports false, because it
// cannot be ruled out that the row was quarantined. A caller that needs to know whether the row is
// gone must therefore not go by the result alone.
TEST_F(InstanceVolumeBindingsTest, DeleteUnlessReclaimPendingKeepsQuarantinedAndDamagedRows) {
    struct Case {
        const char* phase;  // nullptr: no row
        bool result;
        bool kept;
    };
    const std::vector<Case> cases = {
        {nullptr, true, false},          {"prebind_ready", true, false},   {"ready", true, false},
        {"reclaim_pending", true, true}, {"RECLAIM_PENDING", false, true}, {"", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase ? c.phase : "(no row)");
        // Some cases leave their row behind. It has to go before the next case, above all before
        // one that expects to find no row.
        Sql("DELETE FROM instance_volume_binding");
        if (c.phase) StoreDamaged("I-1", c.phase);  // written raw, so damaged texts can be stored too
        EXPECT_EQ(DeleteInstanceVolumeBindingUnlessReclaimPending(db(), "I-1"), c.result);
        EXPECT_EQ(Read("I-1").has_value(), c.kept);
    }
    EXPECT_FALSE(DeleteInstanceVolumeBindingUnlessReclaimPending(db(), ""));
    EXPECT_FALSE(DeleteInstanceVolumeBindingUnlessReclaimPending(nullptr, "I-1"));
}

TEST_F(InstanceVolumeBindingsTest, RenameMovesTheRowUnlessTheTargetIsTaken) {
    const InstanceVolumeBinding original = Binding("tmp-1", "uuid-1", "vol-1", "inner_fs_pending");
    Store(original);

    // Renaming a code to itself must be handled apart: writing the new row and then deleting the
    // old one would remove the only copy.
    EXPECT_TRUE(RenameInstanceVolumeBinding(db(), "tmp-1", "tmp-1"));
    // A missing source counts as success, since an instance need not have a binding, and no empty
    // row appears under the new code.
    EXPECT_TRUE(RenameInstanceVolumeBinding(db(), "nothing-here", "SRV-0"));
    EXPECT_FALSE(Read("SRV-0").has_value());

    Store(Binding("taken", "uuid-2", "vol-2", "ready"));
    // A taken target is not overwritten, although a plain save under that code would replace the
    // row. Both rows must come out unchanged.
    EXPECT_FALSE(RenameInstanceVolumeBinding(db(), "tmp-1", "taken"));
    ExpectSame(Read("tmp-1").value_or(InstanceVolumeBinding{}), original);
    EXPECT_EQ(Read("taken").value_or(InstanceVolumeBinding{}).prebind_uuid, "uuid-2");

    ASSERT_TRUE(RenameInstanceVolumeBinding(db(), "tmp-1", "SRV-1"));
    EXPECT_FALSE(Read("tmp-1").has_value());
    // Only the code may change in a rename; UUID, volume and phase are carried over.
    InstanceVolumeBinding expected = original;
    expected.instance_code = "SRV-1";
    ExpectSame(Read("SRV-1").value_or(InstanceVolumeBinding{}), expected);

    // Tries an empty source and an empty target in turn. Both forms of the rename have to refuse
    // them, so the check cannot sit only in the one without a caller's transaction.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"", "x"}, {"SRV-1", ""}}) {
        EXPECT_FALSE(RenameInstanceVolumeBinding(db(), from, to));
        EXPECT_FALSE(RenameInstanceVolumeBindingInTransaction(db(), from, to));
    }
    EXPECT_FALSE(RenameInstanceVolumeBinding(nullptr, "SRV-1", "x"));
}

TEST_F(InstanceVolumeBindingsTest, FailedRenameLeavesOnlyTheOldRow) {
    // A damaged phase cannot be carried to the new code.
    StoreDamaged("tmp-1", "broken");
    EXPECT_FALSE(RenameInstanceVolumeBinding(db(), "tmp-1", "SRV-1"));
    EXPECT_FALSE(Read("SRV-1").has_value());
    // Reading does not check the phase, so the damaged row can still be found after the rename has
    // refused it.
    EXPECT_TRUE(Read("tmp-1").has_value());

    // The row under the new code is written before the old one is deleted;
    // a failing delete must take that write back.
    Store(Binding("tmp-2", "uuid-2", "vol-2", "ready"));
    // Set only now, so that the first rename fails because of its phase and not because of a
    // refused delete. The row "tmp-2" is valid, which lets this rename get as far as the delete.
    RefuseOn("instance_volume_binding", "DELETE");
    EXPECT_FALSE(RenameInstanceVolumeBinding(db(), "tmp-2", "SRV-2"));
    EXPECT_FALSE(Read("SRV-2").has_value());
    EXPECT_TRUE(Read("tmp-2").has_value());
}

TEST_F(InstanceVolumeBindingsTest, RenameInTransactionFollowsTheCallersOutcome) {
    Store(Binding("tmp-1", "uuid-1", "vol-1", "prebind_ready"));
    bool renamed = false;
    // The callback returns false, so the transaction is rolled back and reports false. The
    // rename's own result would be lost that way, hence the separate flag.
    EXPECT_FALSE(db()->runTransaction([&](Database&) {
        renamed = RenameInstanceVolumeBindingInTransaction(db(), "tmp-1", "SRV-1");
        return false;  // e.g. the instance record under the new code could not be saved
    }));
    // The rename succeeded, yet the reads below find the old state: its success only counts once
    // the surrounding transaction commits.
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(Read("tmp-1").has_value());
    EXPECT_FALSE(Read("SRV-1").has_value());

    // Here the rename's result is the callback's result, so the change is committed.
    EXPECT_TRUE(db()->runTransaction(
        [&](Database&) { return RenameInstanceVolumeBindingInTransaction(db(), "tmp-1", "SRV-1"); }));
    EXPECT_FALSE(Read("tmp-1").has_value());
    EXPECT_TRUE(Read("SRV-1").has_value());
}

TEST_F(InstanceVolumeBindingsTest, QuarantineOfAnInstanceWithoutBindingCreatesOne) {
    ASSERT_TRUE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-1", "vol-1"));
    ASSERT_TRUE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-2", "vol-2"));
    const InstanceVolumeBinding first = Read("I-1").value_or(InstanceVolumeBinding{});
    const InstanceVolumeBinding second = Read("I-2").value_or(InstanceVolumeBinding{});
    EXPECT_EQ(first.volume_id, "vol-1");
    EXPECT_EQ(first.phase, "reclaim_pending");

    // A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case form.
    const QRegularExpression uuidV4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // In the pattern the third group starts with 4, the version, and the fourth with 8, 9, a or b,
    // the digits whose top two bits are 10, the variant.
    EXPECT_TRUE(uuidV4.match(QString::fromStdString(first.prebind_uuid)).hasMatch()) << first.prebind_uuid;
    EXPECT_TRUE(uuidV4.match(QString::fromStdString(second.prebind_uuid)).hasMatch()) << second.prebind_uuid;
    // Two new rows must not share a UUID; a fixed value of the right form would pass the pattern
    // but fail here.
    EXPECT_NE(first.prebind_uuid, second.prebind_uuid);
}

TEST_F(InstanceVolumeBindingsTest, QuarantineKeepsTheUuidAndOverwritesTheRest) {
    // The row starts without a volume and in another phase, so both fields have to change while
    // the UUID stays.
    Store(Binding("I-1", "uuid-kept", "", "ready"));
    ASSERT_TRUE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-1", "vol-1"));
    ExpectSame(Read("I-1").value_or(InstanceVolumeBinding{}), Binding("I-1", "uuid-kept", "vol-1", "reclaim_pending"));

    // The instance's own row holding the volume is no obstacle; a second quarantine is a no-op.
    ASSERT_TRUE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-1", "vol-1"));
    ExpectSame(Read("I-1").value_or(InstanceVolumeBinding{}), Binding("I-1", "uuid-kept", "vol-1", "reclaim_pending"));

    // A damaged phase does not block a quarantine, though it blocks a rename and the guarded
    // delete: the old phase is overwritten, so it need not be understood.
    StoreDamaged("I-2", "garbage");
    ASSERT_TRUE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-2", "vol-2"));
    ExpectSame(Read("I-2").value_or(InstanceVolumeBinding{}), Binding("I-2", "uuid-I-2", "vol-2", "reclaim_pending"));
}

TEST_F(InstanceVolumeBindingsTest, QuarantineRefusesAVolumeHeldByAnotherInstance) {
    Store(Binding("I-1", "uuid-1", "vol-shared", "ready"));
    Store(Binding("I-2", "uuid-2", "", "prebind_ready"));
    // "I-2" has a row and "I-3" has none. The refusal must leave the first as it was and must not
    // create the second.
    EXPECT_FALSE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-2", "vol-shared"));
    ExpectSame(Read("I-2").value_or(InstanceVolumeBinding{}), Binding("I-2", "uuid-2", "", "prebind_ready"));
    EXPECT_FALSE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-3", "vol-shared"));
    EXPECT_FALSE(Read("I-3").has_value());
    ExpectSame(Read("I-1").value_or(InstanceVolumeBinding{}), Binding("I-1", "uuid-1", "vol-shared", "ready"));

    EXPECT_FALSE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-2", ""));
    EXPECT_FALSE(QuarantineInstanceVolumeBindingInTransaction(db(), "", "vol-9"));
    EXPECT_FALSE(QuarantineInstanceVolumeBindingInTransaction(nullptr, "I-2", "vol-9"));
    // Only the rows of "I-1" and "I-2" remain, so none of the refused calls added one.
    EXPECT_EQ(CountRows("instance_volume_binding"), 2);
}

TEST_F(InstanceVolumeBindingsTest, ListsAreOrderedByInstanceCodeBytes) {
    // Inserted out of order; "B" sorts before "a" by bytes, after it without regard to case.
    Store(Binding("a", "uuid-x", "vol-x", "reclaim_pending"));
    // Shares the volume with "a" and "B" but neither their UUID nor their phase, so it belongs in
    // the volume list only.
    Store(Binding("c", "uuid-y", "vol-x", "ready"));
    Store(Binding("B", "uuid-x", "vol-x", "reclaim_pending"));
    Store(Binding("d", "uuid-z", "vol-z", "luks_format_pending"));

    std::vector<InstanceVolumeBinding> out;
    ASSERT_TRUE(ReadInstanceVolumeBindingsByVolumeId(db(), "vol-x", &out));
    EXPECT_EQ(Codes(out), (std::vector<std::string>{"B", "a", "c"}));
    // The same vector is used again. Three codes before and two now show that a query replaces the
    // old content rather than appending to it.
    ASSERT_TRUE(ReadInstanceVolumeBindingsByPrebindUuid(db(), "uuid-x", &out));
    EXPECT_EQ(Codes(out), (std::vector<std::string>{"B", "a"}));
    ASSERT_TRUE(ListReclaimPendingInstanceVolumeBindings(db(), &out));
    EXPECT_EQ(Codes(out), (std::vector<std::string>{"B", "a"}));
    ASSERT_TRUE(ReadInstanceVolumeBindingsByVolumeId(db(), "vol-none", &out));
    EXPECT_TRUE(out.empty());
}

TEST_F(InstanceVolumeBindingsTest, ListEdgeCases) {
    // The stale entry makes it visible that a list is cleared even when there is nothing to
    // return.
    std::vector<InstanceVolumeBinding> out{Binding("stale", "", "", "ready")};
    ASSERT_TRUE(ListReclaimPendingInstanceVolumeBindings(db(), &out));
    EXPECT_TRUE(out.empty());

    // An empty identity matches nothing, not the rows whose identity is empty.
    Store(Binding("no-volume", "", "", "prebind_ready"));
    out = {Binding("stale", "", "", "ready")};
    ASSERT_TRUE(ReadInstanceVolumeBindingsByVolumeId(db(), "", &out));
    EXPECT_TRUE(out.empty());
    out = {Binding("stale", "", "", "ready")};
    ASSERT_TRUE(ReadInstanceVolumeBindingsByPrebindUuid(db(), "", &out));
    EXPECT_TRUE(out.empty());

    // The identity is empty here too: the shortcut for empty identities must not skip the check of
    // the other arguments.
    EXPECT_FALSE(ReadInstanceVolumeBindingsByVolumeId(db(), "", nullptr));
    EXPECT_FALSE(ReadInstanceVolumeBindingsByVolumeId(nullptr, "", &out));
    EXPECT_FALSE(ReadInstanceVolumeBindingsByPrebindUuid(db(), "x", nullptr));
    EXPECT_FALSE(ListReclaimPendingInstanceVolumeBindings(nullptr, &out));
    EXPECT_FALSE(ListReclaimPendingInstanceVolumeBindings(db(), nullptr));

    // Dropped last, since the calls above need the table. A failed query must also clear the stale
    // entry, so a caller is not left with rows from an earlier query.
    Sql("DROP TABLE instance_volume_binding");
    out = {Binding("stale", "", "", "ready")};
    EXPECT_FALSE(ListReclaimPendingInstanceVolumeBindings(db(), &out));
    EXPECT_TRUE(out.empty());
    out = {Binding("stale", "", "", "ready")};
    EXPECT_FALSE(ReadInstanceVolumeBindingsByVolumeId(db(), "vol-x", &out));
    EXPECT_TRUE(out.empty());
    // The quarantine cannot check the volume's holders and so refuses.
    EXPECT_FALSE(QuarantineInstanceVolumeBindingInTransaction(db(), "I-1", "vol-1"));
}

}  // namespace
}  // namespace cdrc::db
