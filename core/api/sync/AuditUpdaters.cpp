/*
 * Two updaters that pull audits from the server and merge them into the local database, differing
 * in endpoint, filters and merge options. The filters given to a constructor feed the sync mark's
 * key, the request payload and the merge options, and these have to agree. DoUpdate lets
 * MergeDataArray pass the reply's elements to audit::MergeAuditObject; the public MergeAuditObject
 * methods run the same merge on a single object.
 */
#include "api/sync/AuditUpdaters.h"

namespace cdrc {

AuditChangesUpdater::AuditChangesUpdater(db::Database* database, UserConfigInterface* userConfig,
                                         const QString& serverUrl, QObject* parent)
    : AuditChangesUpdater(database, userConfig, serverUrl, 0, QString(), parent) {}

// Trimming makes an instance code of blanks count as no filter, and keeps stray spaces from giving
// one instance a second sync mark.
AuditChangesUpdater::AuditChangesUpdater(db::Database* database, UserConfigInterface* userConfig,
                                         const QString& serverUrl, int applyType, const QString& instanceCode,
                                         QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, QStringLiteral("/api/instanceApply/syncChanges"), parent),
      database_(database),
      applyType_(applyType),
      instanceCode_(instanceCode.trimmed()) {}

AuditChangesUpdater::~AuditChangesUpdater() = default;

// Apply type 3 with instance "A7" gives
// "/api/instanceApply/syncChanges_applyType_3_instance_A7_last_sync_timestamp". If a filtered pull
// shared the plain key, its mark would make the unfiltered pull skip changes it never received.
QString AuditChangesUpdater::KeyLastSyncTime() const {
    QString key = QStringLiteral("/api/instanceApply/syncChanges");
    if (applyType_ > 0) {
        key += QStringLiteral("_applyType_%1").arg(applyType_);
    }
    if (!instanceCode_.isEmpty()) {
        key += QStringLiteral("_instance_%1").arg(instanceCode_);
    }
    return key + QStringLiteral("_last_sync_timestamp");
}

// The conditions here must match those of KeyLastSyncTime, or a mark would stand for a different
// set of audits than the one requested.
QJsonObject AuditChangesUpdater::BuildRequestPayload(const QDateTime& lastSyncTime) const {
    QJsonObject payload = ApiDataUpdater::BuildRequestPayload(lastSyncTime);
    if (applyType_ > 0) {
        payload.insert(QStringLiteral("applyType"), applyType_);
    }
    if (!instanceCode_.isEmpty()) {
        payload.insert(QStringLiteral("instanceCode"), instanceCode_);
    }
    return payload;
}

audit::AuditMergeOptions AuditChangesUpdater::MergeOptions() const {
    return audit::AuditMergeOptions{QString(), applyType_, false};
}

bool AuditChangesUpdater::DoUpdate(const QJsonObject& root) {
    // Built once for the whole reply and captured by reference, so the callback must not outlive
    // this call.
    const audit::AuditMergeOptions options = MergeOptions();
    return MergeDataArray(database_, root, [this, &options](const QJsonObject& item, Notification* error) {
        return audit::MergeAuditObject(database_, item, options, error);
    });
}

// Opens no transaction, so a caller merging several objects needs its own to keep them all or
// none.
bool AuditChangesUpdater::MergeAuditObject(const QJsonObject& object, Notification* error) {
    return audit::MergeAuditObject(database_, object, MergeOptions(), error);
}

AuditListWhitelistUpdater::AuditListWhitelistUpdater(db::Database* database, UserConfigInterface* userConfig,
                                                     const QString& serverUrl, int applyType, const QString& domainCode,
                                                     QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, QStringLiteral("/api/instanceApply/listAudit"), parent),
      database_(database),
      applyType_(applyType),
      domainCode_(domainCode.trimmed()) {}

AuditListWhitelistUpdater::~AuditListWhitelistUpdater() = default;

QString AuditListWhitelistUpdater::KeyLastSyncTime() const {
    // The apply type is part of the key even when it is 0, just as the payload sends it
    // unconditionally.
    QString key = QStringLiteral("/api/instanceApply/listAudit_applyType_%1").arg(applyType_);
    if (!domainCode_.isEmpty()) {
        key += QStringLiteral("_domain_%1").arg(domainCode_);
    }
    return key + QStringLiteral("_last_sync_timestamp");
}

QJsonObject AuditListWhitelistUpdater::BuildRequestPayload(const QDateTime& lastSyncTime) const {
    QJsonObject payload = ApiDataUpdater::BuildRequestPayload(lastSyncTime);
    payload.insert(QStringLiteral("applyType"), applyType_);
    if (!domainCode_.isEmpty()) {
        payload.insert(QStringLiteral("domainCode"), domainCode_);
    }
    return payload;
}

audit::AuditMergeOptions AuditListWhitelistUpdater::MergeOptions() const {
    // The requested domain doubles as the default for records that name none.
    return audit::AuditMergeOptions{domainCode_, applyType_, true};
}

bool AuditListWhitelistUpdater::DoUpdate(const QJsonObject& root) {
    const audit::AuditMergeOptions options = MergeOptions();
    return MergeDataArray(database_, root, [this, &options](const QJsonObject& item, Notification* error) {
        return audit::MergeAuditObject(database_, item, options, error);
    });
}

bool AuditListWhitelistUpdater::MergeAuditObject(const QJsonObject& object, Notification* error) {
    return audit::MergeAuditObject(database_, object, MergeOptions(), error);
}

}  // namespace cdrc
