// The approval side of a security domain: the whitelist and export requests
// waiting for (or past) the owner's decision, and the decisions themselves.

#include "bridge/CdrcBridge.h"

#include "bridge/BridgeTime.h"

#include <QDebug>

#include <algorithm>

namespace {

// Feeds the approval view and carries out its decisions. Loading collects the names known for
// applicants and instances, sorts the core's entries newest first, groups them into rows and turns
// each row into a map for the interface; every exit of it emits auditsLoaded, with an empty list
// when nothing could be read. The two decision calls trim and check their input, then start one
// core operation. Whatever they refuse is reported inside the call by the failure signal with
// operation id 0, so id 0 tells a refusal from an operation that was handed to the core.
constexpr int kApplyTypeWhitelist = 1;
constexpr int kApplyTypeExport = 2;

// Codes outside 0 to 3 keep their number in the text, so a new state stays recognisable: 7 gives
// 未知状态(7). The cast prints a negative code as unsigned, -1 as 4294967295, the same number that
// auditRow puts under statusCode.
QString auditStatusText(int32_t status) {
    switch (status) {
    case 0: return QStringLiteral("待审核");
    case 1: return QStringLiteral("已授权");
    case 2: return QStringLiteral("已拒绝");
    case 3: return QStringLiteral("已过期");
    default: return QStringLiteral("未知状态(%1)").arg(static_cast<uint32_t>(status));
    }
}

// The entry a row shows: its first main file, else its first entry.
const cdrc::AuditInfo& mainEntry(const QList<cdrc::AuditInfo>& row) {
    const auto master = std::find_if(row.cbegin(), row.cend(), [](const cdrc::AuditInfo& e) { return e.is_master; });
    // first() needs a non-empty row; loadAudits creates a row only together with its first entry,
    // which keeps that true. The result refers into the row and must not outlive it.
    return master != row.cend() ? *master : row.first();
}

// Lists the files of one request. An entry that has neither name, code nor hash identifies no file
// and is left out, so the result can be shorter than the row or empty. Both name keys carry the
// entry's own file name; only isMaster marks a main file.
QVariantList auditProcesses(const QList<cdrc::AuditInfo>& row) {
    QVariantList processes;
    for (const cdrc::AuditInfo& entry : row) {
        if (entry.file_name.isEmpty() && entry.file_code.isEmpty() && entry.file_hash.isEmpty()) continue;
        processes.append(QVariantMap{
            {QStringLiteral("fileName"), entry.file_name},
            {QStringLiteral("masterFileName"), entry.file_name},
            {QStringLiteral("fileCode"), entry.file_code},
            {QStringLiteral("fileHash"), entry.file_hash},
            {QStringLiteral("fileSize"), QVariant::fromValue<quint64>(entry.file_size)},
            {QStringLiteral("isMaster"), entry.is_master},
        });
    }
    return processes;
}

// Builds the map from the main entry alone, apart from the processes of a whitelist row. Several
// values appear under two keys, such as applyCode and id or createdAt and applyTime, so a change
// to one has to be made to its twin as well. The apply time is sent as text, the expiry as the
// stored number.
QVariantMap auditRow(const QList<cdrc::AuditInfo>& row, int applyType, const QString& applicantName,
                     const QString& instanceName) {
    const cdrc::AuditInfo& main = mainEntry(row);
    const QString time = bridgetime::text(main.apply_time);
    QVariantMap map{
        {QStringLiteral("applyCode"), main.apply_code},
        {QStringLiteral("id"), main.apply_code},
        {QStringLiteral("applyType"), applyType},
        {QStringLiteral("applicant"), applicantName},
        {QStringLiteral("applicantUserId"), main.applicant},
        {QStringLiteral("applicantUserName"), applicantName},
        {QStringLiteral("instanceCode"), main.instance_code},
        {QStringLiteral("fileCode"), main.file_code},
        {QStringLiteral("fileHash"), main.file_hash},
        {QStringLiteral("instanceName"), instanceName},
        {QStringLiteral("instanceId"), main.instance_code},
        {QStringLiteral("status"), auditStatusText(main.status)},
        {QStringLiteral("statusCode"), static_cast<unsigned int>(main.status)},
        {QStringLiteral("createdAt"), time},
        {QStringLiteral("applyTime"), time},
        {QStringLiteral("expireAt"), QVariant::fromValue<quint64>(main.expire_time)},
        {QStringLiteral("fileName"), main.file_name},
    };
    if (applyType == kApplyTypeWhitelist) {
        map.insert(QStringLiteral("appName"), main.file_name);
        const QVariantList processes = auditProcesses(row);
        // The key is missing, not an empty list, when no entry of the row identifies a file.
        if (!processes.isEmpty()) map.insert(QStringLiteral("processes"), processes);
    } else {
        // An export row stands for one entry, so files holds a single name, or nothing if that
        // name is empty.
        map.insert(QStringLiteral("fileSize"), QVariant::fromValue<quint64>(main.file_size));
        map.insert(QStringLiteral("files"), main.file_name.isEmpty() ? QVariantList() : QVariantList{main.file_name});
    }
    return map;
}

QString flag(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

}  // namespace

void CdrcBridge::loadAudits(const QString& domainCode, int applyType) {
    const QString code = domainCode.trimmed();
    if (!hasSession()) {
        emit auditsLoaded(code, applyType, {});
        return;
    }
    if (applyType != kApplyTypeWhitelist && applyType != kApplyTypeExport) {
        qWarning().noquote() << QStringLiteral("[CdrcBridge] loadAudits unsupported applyType=%1 domainCode=\"%2\"")
                                    .arg(QString::number(applyType), code);
        emit auditsLoaded(code, applyType, {});
        return;
    }

    // Later inserts replace earlier ones, so a name from the domain's visible users wins over the
    // session's own name for the same id. The cache is filled by loadDomainSummary; if that has
    // not run for this code, the list is empty and names come from resolveUserNameWithCache
    // instead.
    QHash<QString, QString> names;
    addUserName(names, currentUserId, currentUserName);
    for (const cdrc::UserInfo& user : domainVisibleUsersCache.value(code)) {
        addUserName(names, user.auth_user_id, user.auth_user_name);
    }
    // Only instances with both a code and a name are kept, so a nameless one falls back to its
    // code in the rows below.
    QHash<QString, QString> instanceNames;
    for (const cdrc::InstanceInfo& instance : userAssets->ListInstances(code)) {
        if (!instance.instance_code.isEmpty() && !instance.name.isEmpty()) {
            instanceNames.insert(instance.instance_code, instance.name);
        }
    }

    QList<cdrc::AuditInfo> entries = userAssets->ListAudits(code, static_cast<unsigned int>(applyType));
    // Newest first by the real moment, whatever unit a time was stored in.
    std::stable_sort(entries.begin(), entries.end(), [](const cdrc::AuditInfo& a, const cdrc::AuditInfo& b) {
        // The strict comparison and the stable sort leave entries with equal times in the order
        // the core gave them.
        return bridgetime::toMilliseconds(a.apply_time) > bridgetime::toMilliseconds(b.apply_time);
    });

    // A whitelist request is one row of all its files; an export file is a row of its own.
    QList<QList<cdrc::AuditInfo>> rows;
    // Holds the position of each request's row, not a pointer to it, because appending to rows can
    // move its elements.
    QHash<QString, qsizetype> rowOfRequest;
    for (const cdrc::AuditInfo& entry : std::as_const(entries)) {
        // Entries without an apply code never share a row, since an empty code would merge
        // unrelated requests. As the list is already sorted, a request stands where its newest
        // entry stood: A at 30, B at 20 and A at 10 give the rows A, A and then B.
        if (applyType == kApplyTypeWhitelist && !entry.apply_code.isEmpty()) {
            const auto found = rowOfRequest.constFind(entry.apply_code);
            if (found != rowOfRequest.constEnd()) {
                rows[*found].append(entry);
                continue;
            }
            // rows.size() is the index the new row is about to get, so this has to run before the
            // append below.
            rowOfRequest.insert(entry.apply_code, rows.size());
        }
        rows.append({entry});
    }

    QVariantList audits;
    audits.reserve(rows.size());
    for (const QList<cdrc::AuditInfo>& row : std::as_const(rows)) {
        // auditRow picks its main entry by the same rule, so the applicant and instance name
        // resolved here belong to the entry the row shows.
        const cdrc::AuditInfo& main = mainEntry(row);
        const QString applicant = resolveUserNameWithCache(names, main.applicant);
        audits.append(auditRow(row, applyType, applicant, instanceNames.value(main.instance_code, main.instance_code)));
    }
    qInfo().noquote() << QStringLiteral("[CdrcBridge] loadAudits domainCode=\"%1\" applyType=%2 count=%3 rows=%4")
                             .arg(code, QString::number(applyType), QString::number(audits.size()),
                                  QString::number(entries.size()));
    emit auditsLoaded(code, applyType, audits);
}

// Decides on one file of one request. The checks run from session to audit code, file code and
// reason, and the first that fails ends the call with its own notification; a missing session
// sends the empty one.
void CdrcBridge::auditRequest(const QString& auditCode, const QString& fileCode, bool approved, const QString& reason) {
    const QString audit = auditCode.trimmed();
    const QString file = fileCode.trimmed();
    const QString why = reason.trimmed();
    if (!hasSession()) {
        qWarning().noquote()
            << QStringLiteral(
                   "[CdrcBridge] auditRequest rejected because UserAssets is not initialized auditCode=\"%1\"")
                   .arg(audit);
        emit auditRequestFailed(0, audit, file, cdrc::Notification());
        return;
    }
    if (audit.isEmpty()) {
        qWarning().noquote() << "[CdrcBridge] auditRequest rejected because auditCode is empty";
        emit auditRequestFailed(
            0, audit, file,
            cdrc::Notification(cdrc::Notification::kAuditRequestEmptyAuditCode, cdrc::Notification::kError));
        return;
    }
    if (file.isEmpty()) {
        qWarning().noquote() << QStringLiteral(
                                    "[CdrcBridge] auditRequest rejected because fileCode is empty auditCode=\"%1\"")
                                    .arg(audit);
        emit auditRequestFailed(
            0, audit, file,
            cdrc::Notification(cdrc::Notification::kAuditRequestEmptyFileCode, cdrc::Notification::kError));
        return;
    }
    // Only an approval needs a reason, and one of blanks counts as none because it was trimmed
    // above. A rejection may go out with an empty reason.
    if (approved && why.isEmpty()) {
        qWarning().noquote() << QStringLiteral(
                                    "[CdrcBridge] auditRequest rejected because approval reason is empty "
                                    "auditCode=\"%1\" fileCode=\"%2\"")
                                    .arg(audit, file);
        emit auditRequestFailed(
            0, audit, file,
            cdrc::Notification(cdrc::Notification::kAuditRequestMissingApprovalCredential, cdrc::Notification::kError));
        return;
    }
    // The reason is logged by its length and the user as a hash, which keeps the text and the id
    // out of this line.
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] auditRequest request auditCode=\"%1\" fileCode=\"%2\" approved=%3 "
                             "reasonLength=%4 currentUserHash=%5")
                             .arg(audit, file, flag(approved), QString::number(why.size()), hashForLog(currentUserId));
    cdrc::Handle handle = userAssets->AuditRequest(audit, file, approved, why);
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] auditRequest submitted operationId=%1 auditCode=\"%2\" "
                             "fileCode=\"%3\" approved=%4")
                             .arg(QString::number(handle.Id()), audit, file, flag(approved));
    // Start comes after the line above, so the operation id is in the log before starting can have
    // any effect.
    handle.Start();
}

// Decides on a whole instance request, so there is no file code and no reason to check, only the
// session and the instance code. As in auditRequest, a missing session is tested first and sends
// the empty notification even if the code is empty too.
void CdrcBridge::auditInstanceRequest(const QString& instanceCode, bool approved) {
    const QString code = instanceCode.trimmed();
    if (!hasSession()) {
        qWarning().noquote() << QStringLiteral(
                                    "[CdrcBridge] auditInstanceRequest rejected because UserAssets is not "
                                    "initialized instanceCode=\"%1\"")
                                    .arg(code);
        emit auditInstanceRequestFailed(0, code, cdrc::Notification());
        return;
    }
    if (code.isEmpty()) {
        qWarning().noquote() << "[CdrcBridge] auditInstanceRequest rejected because instanceCode is empty";
        emit auditInstanceRequestFailed(
            0, code,
            cdrc::Notification(cdrc::Notification::kAuditInstanceRequestEmptyInstanceCode, cdrc::Notification::kError));
        return;
    }
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] auditInstanceRequest request instanceCode=\"%1\" approved=%2 "
                             "currentUserHash=%3")
                             .arg(code, flag(approved), hashForLog(currentUserId));
    cdrc::Handle handle = userAssets->AuditInstanceRequest(code, approved);
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] auditInstanceRequest submitted operationId=%1 instanceCode=\"%2\" "
                             "approved=%3")
                             .arg(QString::number(handle.Id()), code, flag(approved));
    handle.Start();
}
