/*
 * Keeps one row per instance that ties it to a volume and a preparation phase. Single bindings are
 * read, saved and deleted by instance code, while the list functions share one select helper.
 * Renaming and quarantining are built from these steps: they read and check first and write last,
 * and they rely on a surrounding transaction to undo a partial change. A binding in phase
 * "reclaim_pending" is the record that a volume still has to be reclaimed, so the guarded delete
 * leaves it alone.
 */
#include "db/InstanceVolumeBindings.h"

#include <QUuid>

#include <array>
#include <utility>

namespace cdrc::db {

namespace {

// Serves both directions of the conversion. The texts are stored in rows, so changing one makes
// existing rows unreadable as a phase. The array size must equal the number of entries, since a
// spare element would hold a null text that the parser would then compare with.
constexpr std::array<std::pair<InstanceVolumePhase, const char*>, 5> kPhaseTexts{{
    {InstanceVolumePhase::kPrebindReady, "prebind_ready"},
    {InstanceVolumePhase::kLuksFormatPending, "luks_format_pending"},
    {InstanceVolumePhase::kInnerFsPending, "inner_fs_pending"},
    {InstanceVolumePhase::kReady, "ready"},
    {InstanceVolumePhase::kReclaimPending, "reclaim_pending"},
}};

// Random (version 4) UUID, 36 lower-case characters without braces.
std::string NewPrebindUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

// The list is cleared before the select, so a failed select leaves it empty instead of holding
// results of an earlier call.
bool ListBindings(Database* database, const Expr& condition, std::vector<InstanceVolumeBinding>* out) {
    if (!database || !out) return false;
    out->clear();
    auto rows = database->getAllObjects<InstanceVolumeBinding>(kInstanceVolumeBindingTable,
                                                               Select(condition).orderBy("instance_code"));
    if (!rows) return false;
    *out = std::move(*rows);
    return true;
}

bool ReadBindingsByKey(Database* database, const char* column, const std::string& key,
                       std::vector<InstanceVolumeBinding>* out) {
    // Bindings may have no volume id yet, and a select for an empty key would return all of those
    // as if they shared one volume. The result still reports a null database or list as false.
    if (key.empty()) {
        // An empty identity never matches anything.
        if (out) out->clear();
        return database && out;
    }
    return ListBindings(database, Col(column) == key, out);
}

}  // namespace

std::string InstanceVolumePhaseToString(InstanceVolumePhase phase) {
    for (const auto& [value, text] : kPhaseTexts) {
        if (value == phase) return text;
    }
    return {};
}

std::optional<InstanceVolumePhase> ParseInstanceVolumePhase(const std::string& text) {
    for (const auto& [value, phaseText] : kPhaseTexts) {
        if (text == phaseText) return value;
    }
    return std::nullopt;
}

bool ReadInstanceVolumeBinding(Database* database, const std::string& instanceCode,
                               std::optional<InstanceVolumeBinding>* out) {
    if (!database || !out || instanceCode.empty()) return false;
    out->reset();
    auto rows = database->getAllObjects<InstanceVolumeBinding>(kInstanceVolumeBindingTable,
                                                               {Col("instance_code") == instanceCode});
    if (!rows) return false;
    if (!rows->empty()) *out = std::move(rows->front());
    return true;
}

bool SaveInstanceVolumeBinding(Database* database, const InstanceVolumeBinding& binding) {
    // Parsing serves only as a check here, so that no text outside the known phases reaches the
    // table.
    if (!database || binding.instance_code.empty() || !ParseInstanceVolumePhase(binding.phase)) return false;
    return database->insertOrReplaceObject(kInstanceVolumeBindingTable, binding);
}

bool DeleteInstanceVolumeBinding(Database* database, const std::string& instanceCode) {
    if (!database || instanceCode.empty()) return false;
    return database->deleteObjects(kInstanceVolumeBindingTable, Col("instance_code") == instanceCode);
}

bool DeleteInstanceVolumeBindingUnlessReclaimPending(Database* database, const std::string& instanceCode) {
    std::optional<InstanceVolumeBinding> binding;
    if (!ReadInstanceVolumeBinding(database, instanceCode, &binding)) return false;
    if (!binding) return true;
    const std::optional<InstanceVolumePhase> phase = ParseInstanceVolumePhase(binding->phase);
    // With an unreadable phase it can't be ruled out that the binding is quarantined, so the row
    // is kept and the caller is told.
    if (!phase) return false;
    if (*phase == InstanceVolumePhase::kReclaimPending) return true;
    return DeleteInstanceVolumeBinding(database, instanceCode);
}

bool RenameInstanceVolumeBindingInTransaction(Database* database, const std::string& oldCode,
                                              const std::string& newCode) {
    if (!database || oldCode.empty() || newCode.empty()) return false;
    std::optional<InstanceVolumeBinding> binding;
    // Handled apart because the check below would find the binding itself under the new code and
    // refuse. The read only shows that the table can be queried; a missing binding is fine.
    if (oldCode == newCode) return ReadInstanceVolumeBinding(database, oldCode, &binding);

    std::optional<InstanceVolumeBinding> target;
    // Must come before the save, which would otherwise replace the binding stored under the new
    // code.
    if (!ReadInstanceVolumeBinding(database, newCode, &target)) return false;
    if (target) return false;  // the new code is taken; nothing is merged or overwritten

    if (!ReadInstanceVolumeBinding(database, oldCode, &binding)) return false;
    if (!binding) return true;

    // The code is the primary key, so the move is a copy under the new key followed by a delete of
    // the old row. Between the two steps both rows hold the same volume id, which is why this
    // needs a transaction.
    InstanceVolumeBinding moved = *binding;
    moved.instance_code = newCode;
    if (!SaveInstanceVolumeBinding(database, moved)) return false;
    return DeleteInstanceVolumeBinding(database, oldCode);
}

bool RenameInstanceVolumeBinding(Database* database, const std::string& oldCode, const std::string& newCode) {
    if (!database) return false;
    // The inner result becomes the transaction's result, so a failed delete after a successful
    // save does not leave both rows behind.
    return database->runTransaction(
        [&](Database&) { return RenameInstanceVolumeBindingInTransaction(database, oldCode, newCode); });
}

bool QuarantineInstanceVolumeBindingInTransaction(Database* database, const std::string& instanceCode,
                                                  const std::string& volumeId) {
    if (!database || instanceCode.empty() || volumeId.empty()) return false;
    std::optional<InstanceVolumeBinding> stored;
    if (!ReadInstanceVolumeBinding(database, instanceCode, &stored)) return false;

    InstanceVolumeBinding binding;
    // Starting from the stored row keeps its pre-bind UUID; its volume id and phase are replaced
    // further down.
    if (stored) {
        binding = std::move(*stored);  // a damaged phase is simply overwritten below
    } else {
        binding.instance_code = instanceCode;
    }
    if (binding.prebind_uuid.empty()) binding.prebind_uuid = NewPrebindUuid();

    // The table does not enforce unique volume ids, so this look-up has to. The instance's own row
    // may be among the holders, which lets a repeated quarantine with the same volume succeed.
    std::vector<InstanceVolumeBinding> holders;
    if (!ReadInstanceVolumeBindingsByVolumeId(database, volumeId, &holders)) return false;
    for (const InstanceVolumeBinding& holder : holders) {
        if (holder.instance_code != instanceCode) return false;  // another instance's volume is not taken over
    }

    binding.volume_id = volumeId;
    binding.phase = InstanceVolumePhaseToString(InstanceVolumePhase::kReclaimPending);
    return SaveInstanceVolumeBinding(database, binding);
}

bool ReadInstanceVolumeBindingsByVolumeId(Database* database, const std::string& volumeId,
                                          std::vector<InstanceVolumeBinding>* out) {
    return ReadBindingsByKey(database, "volume_id", volumeId, out);
}

bool ReadInstanceVolumeBindingsByPrebindUuid(Database* database, const std::string& prebindUuid,
                                             std::vector<InstanceVolumeBinding>* out) {
    return ReadBindingsByKey(database, "prebind_uuid", prebindUuid, out);
}

bool ListReclaimPendingInstanceVolumeBindings(Database* database, std::vector<InstanceVolumeBinding>* out) {
    return ListBindings(database, Col("phase") == InstanceVolumePhaseToString(InstanceVolumePhase::kReclaimPending),
                        out);
}

}  // namespace cdrc::db
