/*
 * Merges instance objects from three server endpoints into the instance table. The DoUpdate of an
 * updater passes the reply to MergeDataArray with a callback, which reaches the shared
 * MergeInstance through MergeInstanceObject; what differs there is the InstanceMergeRules passed.
 * A deleted instance has its volume binding dealt with before its row goes. Another object is
 * first checked against that binding and then laid over the stored row, so optional keys the
 * server omits keep their stored values. The two per-domain updaters also put their domain code
 * into the request and into the sync mark's key.
 */
#include "api/sync/InstanceUpdaters.h"

#include "api/sync/MergeSupport.h"
#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/InsertColumnLists.h"
#include "db/InstanceVolumeBindings.h"
#include "db/Records.h"

#include <QJsonValue>

#include <optional>
#include <vector>

namespace cdrc {

namespace {

using merge::Fail;
using merge::FailInvalidField;

enum class DomainCodeSource {
    kObjectOnly,       // the changes updater: the object must carry it
    kObjectOrUpdater,  // the per-domain updaters: the object's, else their own
};

// The defaults are the rules of InstanceChangesUpdater, which passes an empty
// InstanceMergeRules{}; changing a default here changes how that updater merges.
struct InstanceMergeRules {
    DomainCodeSource domainCodeSource = DomainCodeSource::kObjectOnly;
    QString updaterDomainCode;
    bool readExpireTime = true;
};

// With kObjectOrUpdater the updater's code is only a starting value: an object carrying domainCode
// "d2" wins over an updater set to "d1". A domainCode that is present but unusable fails the merge
// and does not fall back to the updater's. *code is written on this path only once the result is
// known not to be blank.
bool ReadDomainCode(const QJsonObject& object, const InstanceMergeRules& rules, QString* code, Notification* error) {
    if (rules.domainCodeSource == DomainCodeSource::kObjectOnly) {
        return GetRequiredString(object, "domainCode", code, error);
    }
    QString result = rules.updaterDomainCode;
    if (object.contains(QLatin1String("domainCode")) && !GetRequiredString(object, "domainCode", &result, error)) {
        return false;
    }
    result = result.trimmed();
    if (result.isEmpty()) {
        return Fail(error, Notification::kUpdaterMissingDomainCode);
    }
    *code = result;
    return true;
}

// The optional members, in the order they are taken; the first unusable one fails.
bool ApplyOptionalInstanceKeys(const QJsonObject& object, bool readExpireTime, db::Instance* row, Notification* error) {
    // An absent key leaves its field as the caller loaded it. If a later key fails, the earlier
    // changes stay in *row, so the caller must drop the row and not save it.
    if (object.contains(QLatin1String("authUserId"))) {
        const std::optional<QString> creator = ParseStringValue(object.value(QLatin1String("authUserId")));
        if (!creator) {
            return Fail(error, Notification::kUpdaterInvalidAuthUserId);
        }
        // Blank text keeps the stored creator, while " u1 " is stored as "u1".
        if (!creator->trimmed().isEmpty()) {
            row->creator = creator->trimmed().toStdString();
        }
    }
    if (object.contains(QLatin1String("volumnSize"))) {
        const std::optional<uint64_t> size = ParseUInt64Value(object.value(QLatin1String("volumnSize")));
        if (!size) {
            return Fail(error, Notification::kUpdaterInvalidVolumnSize);
        }
        row->volumn_size = *size;
    }
    if (readExpireTime && object.contains(QLatin1String("expireTime"))) {
        uint64_t expire = 0;
        if (!ParseOptionalExpireTimeMs(object.value(QLatin1String("expireTime")), &expire)) {
            return FailInvalidField(error, "expireTime");
        }
        row->expire_at = expire;
    }
    if (object.contains(QLatin1String("createTime"))) {
        const QJsonValue value = object.value(QLatin1String("createTime"));
        // Only text is accepted here: a null or a number leaves seconds empty and fails the merge.
        const std::optional<int64_t> seconds = value.isString() ? ParseDateTimeString(value.toString()) : std::nullopt;
        if (!seconds) {
            return Fail(error, Notification::kUpdaterInvalidCreateTime);
        }
        row->created_at = static_cast<uint64_t>(*seconds);
    }
    if (object.contains(QLatin1String("extra"))) {
        const QJsonValue value = object.value(QLatin1String("extra"));
        // Text replaces the stored value even when it is empty, null keeps the stored value, and a
        // number, boolean, array or object fails.
        if (value.isString()) {
            row->extra = value.toString().toStdString();
        } else if (!value.isNull()) {
            return Fail(error, Notification::kUpdaterInvalidExtra);
        }
    }
    return true;
}

// Nothing is written until all fields have been read, so an object that fails on the upsert path
// leaves the stored row as it was.
bool MergeInstance(db::Database* database, const QJsonObject& object, const InstanceMergeRules& rules,
                   Notification* error) {
    if (database == nullptr) {
        return Fail(error, Notification::kDbNotInitialized);
    }
    QString code;
    if (!GetRequiredString(object, "instanceCode", &code, error)) {
        return false;
    }
    const std::string codeUtf8 = code.toStdString();
    // A flag that is missing, unreadable or other than 1 leads to the upsert path. Deletion is
    // decided before the reclaim check and the other fields, so it needs only instanceCode.
    const std::optional<int> deleted = ParseIntValue(object.value(QLatin1String("isDeleted")));
    if (deleted && *deleted == 1) {
        return DeleteRemoteInstanceWithVolumeQuarantine(database, codeUtf8, error);
    }
    // Asked before the remaining fields are read, so a skipped object cannot fail the merge over a
    // bad name or status.
    bool ignore = false;
    if (!ShouldIgnoreRemoteInstanceUpsert(database, codeUtf8, &ignore, error)) {
        return false;
    }
    if (ignore) {
        return true;  // its volume is being reclaimed: a sync must not bring it back
    }

    QString domainCode;
    if (!ReadDomainCode(object, rules, &domainCode, error)) {
        return false;
    }
    const auto stored =
        database->getAllObjects<db::Instance>(db::kInstanceTable, db::Select(db::Col("instance_code") == codeUtf8));
    // An empty optional means the read failed; an empty list means the instance is not stored yet.
    if (!stored) {
        return Fail(error, Notification::kUpdaterLoadInstanceFailed);
    }
    db::Instance row;
    // Starting from the stored row keeps the fields not assigned below, such as volumn_id, which a
    // later deletion reads to find the volume.
    if (!stored->empty()) {
        row = stored->front();
    } else {
        row.sync_status = 2;
    }

    QString name;
    int status = 0;
    if (!GetRequiredString(object, "instanceName", &name, error) ||
        !GetRequiredInt(object, "instanceStatus", &status, error)) {
        return false;
    }
    row.instance_code = codeUtf8;
    row.domain_code = domainCode.toStdString();
    row.name = name.toStdString();
    row.status = static_cast<uint32_t>(status);
    if (!ApplyOptionalInstanceKeys(object, rules.readExpireTime, &row, error)) {
        return false;
    }
    // Set again here so that a stored row also ends with 2, whatever value it was loaded with.
    row.sync_status = 2;
    if (!database->insertOrReplaceObject(db::kInstanceTable, row, db::InstanceFieldsWithoutId())) {
        return Fail(error, Notification::kUpdaterSaveInstanceFailed);
    }
    return true;
}

// Domain "d1" gives the path plus "_d1_last_sync_timestamp". For an empty code, separatorWhenEmpty
// decides between "__last_sync_timestamp", with two underscores, and "_last_sync_timestamp". The
// result must stay stable, as a changed key no longer finds the mark kept under the old one.
QString PerDomainKey(const QString& path, const QString& domainCode, bool separatorWhenEmpty) {
    if (domainCode.isEmpty() && !separatorWhenEmpty) {
        return path + QStringLiteral("_last_sync_timestamp");
    }
    return path + QStringLiteral("_%1_last_sync_timestamp").arg(domainCode);
}

}  // namespace

// A false return means the question could not be answered, which is different from *ignore being
// false. MergeInstance stops on the first and goes on to the upsert on the second.
bool ShouldIgnoreRemoteInstanceUpsert(db::Database* database, const std::string& instanceCode, bool* ignore,
                                      Notification* error) {
    // Cleared first, so that each failing return below leaves the answer at false.
    if (ignore != nullptr) {
        *ignore = false;
    }
    if (database == nullptr || ignore == nullptr || instanceCode.empty()) {
        return Fail(error, Notification::kUpdaterDeleteInstanceFailed);
    }
    std::optional<db::InstanceVolumeBinding> binding;
    if (!db::ReadInstanceVolumeBinding(database, instanceCode, &binding)) {
        return Fail(error, Notification::kLoadInstanceVolumeBindingFailed);
    }
    // An instance without a binding has nothing to reclaim and may be merged.
    if (!binding) {
        return true;
    }
    const std::optional<db::InstanceVolumePhase> phase = db::ParseInstanceVolumePhase(binding->phase);
    // A phase that cannot be parsed fails the merge, since it cannot be told whether reclaim is
    // pending. Empty text is shown as "(empty)" so that the notification does not name a blank.
    if (!phase) {
        const QString text =
            binding->phase.empty() ? QStringLiteral("(empty)") : QString::fromStdString(binding->phase);
        return Fail(error, Notification::kInvalidInstanceVolumePhase, {{QStringLiteral("phase"), text}});
    }
    *ignore = *phase == db::InstanceVolumePhase::kReclaimPending;
    return true;
}

// The volume id is taken from the instance row or its binding, so the binding is handled while the
// row still exists. If that step fails the row is not deleted, and the instance keeps its link to
// the volume.
bool DeleteRemoteInstanceWithVolumeQuarantine(db::Database* database, const std::string& instanceCode,
                                              Notification* error) {
    if (database == nullptr || instanceCode.empty()) {
        return Fail(error, Notification::kUpdaterDeleteInstanceFailed);
    }
    const db::Expr byCode = db::Col("instance_code") == instanceCode;
    const auto stored = database->getAllObjects<db::Instance>(db::kInstanceTable, db::Select(byCode));
    if (!stored) {
        return Fail(error, Notification::kUpdaterDeleteInstanceFailed);
    }
    // Without a stored row the binding is left alone, and the delete below has no instance to
    // remove.
    if (!stored->empty()) {
        const QString instanceVolume = QString::fromStdString(stored->front().volumn_id).trimmed();
        const auto quarantineFailed = [&](const QString& volumeId) {
            return Fail(error, Notification::kDeleteInstanceQuarantineFailed,
                        {{QStringLiteral("volume_id"), volumeId}});
        };
        std::optional<db::InstanceVolumeBinding> binding;
        if (!db::ReadInstanceVolumeBinding(database, instanceCode, &binding)) {
            return quarantineFailed(instanceVolume);
        }
        const QString bindingVolume = binding ? QString::fromStdString(binding->volume_id).trimmed() : QString();
        // Two different ids, such as "v1" in the row and "v2" in the binding, leave it unclear
        // which volume to quarantine, so the deletion fails. If either is blank there is no
        // conflict and the other one is used.
        if (!instanceVolume.isEmpty() && !bindingVolume.isEmpty() && instanceVolume != bindingVolume) {
            return quarantineFailed(instanceVolume);
        }
        const QString volumeId = !instanceVolume.isEmpty() ? instanceVolume : bindingVolume;
        if (!volumeId.isEmpty()) {
            if (!db::QuarantineInstanceVolumeBindingInTransaction(database, instanceCode, volumeId.toStdString())) {
                return quarantineFailed(volumeId);
            }
        } else if (!db::DeleteInstanceVolumeBindingUnlessReclaimPending(database, instanceCode)) {
            // Neither side names a volume, so the notification carries an empty volume_id.
            return quarantineFailed(QString());
        }
    }
    if (!database->deleteObjects(db::kInstanceTable, byCode)) {
        return Fail(error, Notification::kUpdaterDeleteInstanceFailed);
    }
    return true;
}

InstanceChangesUpdater::InstanceChangesUpdater(db::Database* database, UserConfigInterface* userConfig,
                                               const QString& serverUrl, QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, QStringLiteral("/api/instance/syncChanges"), parent), database_(database) {}

InstanceChangesUpdater::~InstanceChangesUpdater() = default;

// MergeDataArray walks the reply and calls back for each item, so the rules for a single instance
// stay in MergeInstanceObject.
bool InstanceChangesUpdater::DoUpdate(const QJsonObject& root) {
    return MergeDataArray(database_, root, [this](const QJsonObject& item, Notification* error) {
        return MergeInstanceObject(item, error);
    });
}

bool InstanceChangesUpdater::MergeInstanceObject(const QJsonObject& object, Notification* error) {
    return MergeInstance(database_, object, InstanceMergeRules{}, error);
}

// The code is trimmed once here, so the sync key, the request and the fallback for objects without
// a domainCode use the same text.
InstanceListUpdater::InstanceListUpdater(db::Database* database, UserConfigInterface* userConfig,
                                         const QString& serverUrl, const QString& domainCode, QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, QStringLiteral("/api/instance/list"), parent),
      database_(database),
      domainCode_(domainCode.trimmed()) {}

InstanceListUpdater::~InstanceListUpdater() = default;

QString InstanceListUpdater::KeyLastSyncTime() const {
    return PerDomainKey(QStringLiteral("/api/instance/list"), domainCode_, true);
}

// domainCode is sent even when it is empty, unlike in AuditListInstanceUpdater.
QJsonObject InstanceListUpdater::BuildRequestPayload(const QDateTime& lastSyncTime) const {
    QJsonObject payload = ApiDataUpdater::BuildRequestPayload(lastSyncTime);
    payload.insert(QStringLiteral("domainCode"), domainCode_);
    return payload;
}

bool InstanceListUpdater::DoUpdate(const QJsonObject& root) {
    return MergeDataArray(database_, root, [this](const QJsonObject& item, Notification* error) {
        return MergeInstanceObject(item, error);
    });
}

// An object without its own domainCode is stored under domainCode_; if that is empty too, the
// merge fails with kUpdaterMissingDomainCode.
bool InstanceListUpdater::MergeInstanceObject(const QJsonObject& object, Notification* error) {
    return MergeInstance(database_, object, InstanceMergeRules{DomainCodeSource::kObjectOrUpdater, domainCode_, true},
                         error);
}

AuditListInstanceUpdater::AuditListInstanceUpdater(db::Database* database, UserConfigInterface* userConfig,
                                                   const QString& serverUrl, const QString& domainCode, QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, QStringLiteral("/api/instance/listAudit"), parent),
      database_(database),
      domainCode_(domainCode.trimmed()) {}

AuditListInstanceUpdater::~AuditListInstanceUpdater() = default;

// Passing false keeps the underscore single when no domain is set.
QString AuditListInstanceUpdater::KeyLastSyncTime() const {
    return PerDomainKey(QStringLiteral("/api/instance/listAudit"), domainCode_, false);
}

QJsonObject AuditListInstanceUpdater::BuildRequestPayload(const QDateTime& lastSyncTime) const {
    QJsonObject payload = ApiDataUpdater::BuildRequestPayload(lastSyncTime);
    // Without a domain the key is left out of the request, matching the sync key, which then names
    // no domain either.
    if (!domainCode_.isEmpty()) {
        payload.insert(QStringLiteral("domainCode"), domainCode_);
    }
    return payload;
}

bool AuditListInstanceUpdater::DoUpdate(const QJsonObject& root) {
    return MergeDataArray(database_, root, [this](const QJsonObject& item, Notification* error) {
        return MergeInstanceObject(item, error);
    });
}

// The last rule is false, so expireTime is not even parsed: a stored expire_at survives this
// merge, and a malformed one cannot fail it.
bool AuditListInstanceUpdater::MergeInstanceObject(const QJsonObject& object, Notification* error) {
    return MergeInstance(database_, object, InstanceMergeRules{DomainCodeSource::kObjectOrUpdater, domainCode_, false},
                         error);
}

}  // namespace cdrc
