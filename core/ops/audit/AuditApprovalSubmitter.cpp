/*
 * Turns the approved entries of stored audit rows into kernel whitelist entries: single files for
 * export applies, a program with an optional command line for whitelist applies. New scopes and
 * replays meet in RefreshScope, which queries the server; HandleFilesReply merges the answer into
 * the database, and SubmitApprovedForScope then works from the row it reads back, not from the
 * reply. Only the server time and the expiry times pass straight from the reply to the push. The
 * end of the request is handled apart and either releases the in-flight key or lowers the replay
 * count.
 */
#include "ops/audit/AuditApprovalSubmitter.h"

#include "api/HttpApi.h"
#include "api/sync/AuditMerge.h"
#include "cdrc/ArgvWhitelistSpec.h"
#include "cdrc/JsonFieldReaders.h"
#include "crypto/ApproveSign.h"
#include "db/Database.h"
#include "db/DomainRecords.h"
#include "db/Records.h"
#include "kernel/SarnixClient.h"
#include "ops/audit/WhitelistTtl.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/formats/ArgvWhitelist.h"
#include "ops/formats/InstanceJson.h"
#include "ops/formats/StoredApply.h"
#include "runtime/Log.h"

#include <QJsonValue>
#include <QLatin1String>
#include <QMap>

#include <map>
#include <string>
#include <vector>

namespace cdrc {

namespace {

const QString kFilesEndpoint = QStringLiteral("/api/instanceApply/files");

// 1 approved, 0 pending, anything else not approved: "status", or
// "is_approved" when "status" is unreadable; missing or below 1 reads as 0.
int ApprovalState(const QJsonObject& entry) {
    // The fallback needs an unreadable "status", not merely a 0: with "status" 0 and "is_approved"
    // 1 the entry is still pending. A "status" of 2 comes back as 2, which callers treat as
    // decided but not approved.
    std::optional<int> state = ParseIntValue(entry.value(QLatin1String("status")));
    if (!state) state = ParseIntValue(entry.value(QLatin1String("is_approved")));
    return state && *state > 0 ? *state : 0;
}

// A trimmed text member; a member of another type reads as empty.
QString TextMember(const QJsonObject& entry, const char* key) {
    return entry.value(QLatin1String(key)).toString().trimmed();
}

// The first entry marked "is_master" 1, else the first entry.
std::optional<qsizetype> MasterIndex(const QJsonArray& files) {
    if (files.isEmpty()) return std::nullopt;
    for (qsizetype i = 0; i < files.size(); ++i) {
        // The comparison is between optionals, so an entry whose "is_master" can't be read as a
        // number never matches and the search goes on.
        if (ParseIntValue(files.at(i).toObject().value(QLatin1String("is_master"))) == std::optional<int>(1)) {
            return i;
        }
    }
    return 0;
}

// Qt's JSON arrays hand out copies of their elements, so the changed entry has to be put back with
// replace(). The index must lie within the array. The mark exists only in memory until
// SubmitApprovedForScope saves the row.
void MarkSubmitted(QJsonArray* files, qsizetype index) {
    QJsonObject entry = files->at(index).toObject();
    entry.insert(QLatin1String(kKernelSubmittedKey), 1);
    files->replace(index, entry);
}

// Whether the approveSign is the domain key's signature over the hash; a
// missing one is refused with the reason "missing signature".
bool SignatureValid(const QString& publicKey, const QString& hash, const QString& sign, QString* reason) {
    QString error;
    // The verifier isn't called for an empty signature, which leaves `error` empty and selects the
    // fixed text below. `reason` is written only on refusal.
    if (!sign.isEmpty() && crypto::VerifyApproveSign(publicKey, hash, sign, &error)) return true;
    *reason = error.isEmpty() ? QStringLiteral("missing signature") : error;
    return false;
}

// Some entry of the list carries exactly this hash, is approved and holds a
// valid signature over it.
bool IsHashApproved(const QJsonArray& files, const QString& hash, const QString& publicKey) {
    // An entry without "file_hash" reads as an empty hash, so an empty argument would match it; it
    // is refused before the search.
    if (hash.isEmpty()) return false;
    for (const QJsonValue& value : files) {
        const QJsonObject entry = value.toObject();
        if (TextMember(entry, "file_hash") != hash || ApprovalState(entry) != 1) continue;
        const QString sign = TextMember(entry, "approve_sign");
        QString error;
        // A signature that fails doesn't end the search, because another entry may carry the same
        // hash with a valid one.
        if (!sign.isEmpty() && crypto::VerifyApproveSign(publicKey, hash, sign, &error)) return true;
    }
    return false;
}

// What to do with an entry once its approval holds. kPush sends it to the kernel; kSkip leaves it
// unmarked, so that a later pass can try again; kExpired marks it without a push, so that it stops
// counting as work to do.
enum class LifetimeAction { kPush, kSkip, kExpired };

// Without a known lifetime nothing is pushed: a missing server time and a file absent from the
// refresh both give kSkip, each with its own warning. The two cases that push differ only in the
// ttl_seconds the caller passes on.
LifetimeAction DecideLifetime(const WhitelistTtlResolution& ttl, const QString& applyCode, const QString& path) {
    switch (ttl.status) {
    case WhitelistTtlStatus::kNoLimit:
    case WhitelistTtlStatus::kLimited: return LifetimeAction::kPush;
    case WhitelistTtlStatus::kExpired:
        LogInfo(QStringLiteral("whitelist entry expired; not submitted"),
                {{"apply_code", applyCode}, {"file_path", path}});
        return LifetimeAction::kExpired;
    case WhitelistTtlStatus::kNoServerTime:
        LogWarning(QStringLiteral("whitelist TTL: no server time; refusing to submit"),
                   {{"apply_code", applyCode}, {"file_path", path}});
        return LifetimeAction::kSkip;
    // Leaves the switch for the warning below it, which also catches a status value that has no
    // case here.
    case WhitelistTtlStatus::kNotRefreshed: break;
    }
    LogWarning(QStringLiteral("whitelist TTL: file not in refresh; refusing to submit"),
               {{"apply_code", applyCode}, {"file_path", path}});
    return LifetimeAction::kSkip;
}

WhitelistTtlResolution EntryTtl(const QJsonObject& entry, const QHash<QString, long long>& expireMap,
                                std::optional<long long> serverTimeMs) {
    return ResolveWhitelistTtlForFile(entry.value(QLatin1String("file_code")).toString(), expireMap, serverTimeMs);
}

// The kernel domain recorded in the instance's extra data; 0 when unknown.
int32_t StoredKernelDomainId(db::Database* database, const std::string& instanceCode) {
    if (!database) return 0;
    const std::optional<std::vector<db::Instance>> rows =
        database->getAllObjects<db::Instance>(db::kInstanceTable, db::Select(db::Col("instance_code") == instanceCode));
    if (!rows || rows->empty()) return 0;
    return instance_apply::ParseSarnixDomainId(QString::fromStdString(rows->front().extra));
}

}  // namespace

AuditApprovalSubmitter::AuditApprovalSubmitter(db::Database* database, UserConfigInterface* userConfig,
                                               const Context& context, QObject* parent,
                                               kernel::SarnixClient* kernelClient)
    : QObject(parent), database_(database), userConfig_(userConfig), context_(context), kernelClient_(kernelClient) {}

AuditApprovalSubmitter::~AuditApprovalSubmitter() = default;

kernel::SarnixClient* AuditApprovalSubmitter::KernelClient() const {
    return kernelClient_ != nullptr ? kernelClient_ : kernel::GetSarnixClient();
}

QString AuditApprovalSubmitter::ScopeKey(const AuditApprovalScope& scope) {
    // Apply type 1 with code "A7" gives "1|A7". Both values go into one arg() call, so a "%1" or
    // "%2" inside the apply code is not replaced in its turn, as it could be with chained calls.
    return QStringLiteral("%1|%2").arg(QString::number(scope.applyType), scope.applyCode);
}

bool AuditApprovalSubmitter::IsInFlight(const AuditApprovalScope& scope) const {
    return inFlight_.contains(ScopeKey(scope));
}

void AuditApprovalSubmitter::ProcessScopes(const QList<cdrc::AuditApprovalScope>& scopes) {
    QSet<QString> batch;
    for (const AuditApprovalScope& scope : scopes) {
        if (scope.domainCode.trimmed().isEmpty() || (scope.applyType != 1 && scope.applyType != 2)) continue;
        const QString key = ScopeKey(scope);
        // `batch` covers repeats within this call, while `inFlight_` covers refreshes still
        // running from earlier ones. A scope skipped here is not queued; it has to be announced
        // again to be looked at.
        if (batch.contains(key) || inFlight_.contains(key)) continue;
        // Before the test, so that a later duplicate is skipped even when this
        // one needs no work.
        batch.insert(key);
        if (ScopeNeedsProcessing(scope)) RefreshScope(scope, SubmitOptions{});
    }
}

bool AuditApprovalSubmitter::ScopeNeedsProcessing(const AuditApprovalScope& scope) const {
    const std::optional<StoredApply> stored = ReadStoredApply(database_, scope.applyCode);
    // With no readable file list there is nothing to judge by, so the server is asked; its reply
    // may fill the row.
    if (!stored || !stored->files) return true;
    const QJsonArray& files = *stored->files;
    if (scope.applyType == 1) {
        const std::optional<qsizetype> master = MasterIndex(files);
        // A stored but empty list has no master entry and counts as finished, unlike an unreadable
        // one.
        if (!master) return false;
        const QJsonObject entry = files.at(*master).toObject();
        const int state = ApprovalState(entry);
        return state == 0 || (state == 1 && !IsKernelSubmitted(entry));
    }
    // One open entry is enough. States 2 and 1 with the mark give false, whereas 1 with the mark
    // and 0 give true, since the pending entry may have been approved meanwhile.
    for (const QJsonValue& value : files) {
        const QJsonObject entry = value.toObject();
        const int state = ApprovalState(entry);
        if (state == 0 || (state == 1 && !IsKernelSubmitted(entry))) return true;
    }
    return false;
}

void AuditApprovalSubmitter::RefreshScope(const AuditApprovalScope& scope, const SubmitOptions& options) {
    const QString key = ScopeKey(scope);
    // Entered before the request starts, so a second ProcessScopes call skips this apply until
    // HandleRefreshFinished removes the key. Replays stay out of the set and are tracked by
    // `pendingReplays_` alone; they neither block nor are blocked by an ordinary refresh.
    if (!options.replay) inFlight_.insert(key);
    // Parented to the submitter, so a request still running is destroyed along with it. Otherwise
    // HandleRefreshFinished disposes of it.
    auto* request = new HttpApi(context_.server_url, kFilesEndpoint, userConfig_, this);
    if (refreshTimeoutMs_) request->SetTransferTimeout(*refreshTimeoutMs_);
    const QString userId = context_.user_id.trimmed();
    // The handlers run after this method may have returned, so scope, user id and options are
    // captured by value; the references passed in could be dangling by then. Naming `this` as the
    // context object drops the connection when the submitter is destroyed.
    connect(request, &HttpApi::ReceiveValidData, this, [this, scope, userId, options](const QJsonObject& root) {
        HandleFilesReply(scope, userId, root, options);
    });
    connect(request, &HttpApi::Finished, this,
            [this, key, request, options] { HandleRefreshFinished(key, request, options); });
    // Sent only after both handlers are connected, so that even a request that ends at once is
    // seen. Without the Finished handler the key would stay in flight, or the replay count would
    // not come down.
    request->MakeApiCall(QJsonObject{{"applyCode", scope.applyCode}, {"pageNo", 1}, {"pageSize", -1}});
}

void AuditApprovalSubmitter::HandleFilesReply(const AuditApprovalScope& scope, const QString& userId,
                                              const QJsonObject& root, const SubmitOptions& options) {
    const QJsonValue data = root.value(QLatin1String("data"));
    // Without a "data" array nothing is merged or pushed. The in-flight key or the replay count is
    // not touched here, as that belongs to HandleRefreshFinished.
    if (!data.isArray()) return;
    const QJsonArray items = data.toArray();
    // Server time and expiry times come from the same reply, so a lifetime is worked out against
    // the server's clock at the time of the refresh rather than the local one.
    const std::optional<long long> serverTimeMs = ParseServerTimeMs(root);
    const QHash<QString, long long> expireMap = ParseExpireTimesByFileCode(items);

    if (database_) {
        const audit::AuditMergeOptions mergeOptions{scope.domainCode, scope.applyType, true};
        // A file that fails to merge writes nothing and does not hold up the others.
        database_->runTransaction([&](db::Database& database) {
            for (const QJsonValue& item : items) {
                if (!item.isObject()) continue;
                QJsonObject object = item.toObject();
                // Overwrites whatever the server's item holds, so each file is merged under the
                // apply that was asked for.
                object.insert(QLatin1String("applyCode"), scope.applyCode);
                object.insert(QLatin1String("applyType"), scope.applyType);
                // A blank code of the scope (messages may name no instance)
                // would make the merge refuse the file; the server's or the
                // stored one stands then.
                if (!scope.domainCode.trimmed().isEmpty()) {
                    object.insert(QLatin1String("domainCode"), scope.domainCode);
                }
                if (!scope.instanceCode.trimmed().isEmpty()) {
                    object.insert(QLatin1String("instanceCode"), scope.instanceCode);
                }
                if (!userId.isEmpty()) object.insert(QLatin1String("authUserId"), userId);
                Notification ignored;
                audit::MergeAuditObject(&database, object, mergeOptions, &ignored);
            }
            return true;
        });
    }
    // Comes after the merge because the submit step reads the apply from the database again and
    // would otherwise miss approvals that have just arrived.
    SubmitApprovedForScope(scope, serverTimeMs, expireMap, options);
}

void AuditApprovalSubmitter::HandleRefreshFinished(const QString& key, QObject* request, const SubmitOptions& options) {
    if (options.replay) {
        // Three replays counted beforehand go 3, 2, 1, 0, and the signal is sent at the last.
        // Failed refreshes must be counted down as well, or the count would never reach 0.
        if (--pendingReplays_ == 0) emit ReplayFinished();
    } else {
        inFlight_.remove(key);
    }
    // The request is the sender of the signal being handled, so it must outlive this call;
    // deleteLater() leaves the deletion to the event loop.
    request->deleteLater();
}

void AuditApprovalSubmitter::SubmitApprovedForScope(const AuditApprovalScope& scope,
                                                    std::optional<long long> serverTimeMs,
                                                    const QHash<QString, long long>& expireMap,
                                                    const SubmitOptions& options) {
    const std::optional<db::Domain> domain = db::ReadDomainByCode(database_, scope.domainCode.trimmed());
    if (!domain) {
        LogWarning(QStringLiteral("audit approval submit: domain not found"), {{"domain_code", scope.domainCode}});
        return;
    }
    // Every signature check below uses this one key. Without it no approval can be verified, so
    // the whole scope is dropped before an entry is looked at.
    const QString publicKey = QString::fromStdString(domain->public_key).trimmed();
    if (publicKey.isEmpty()) {
        LogWarning(QStringLiteral("audit approval submit: empty domain public key"),
                   {{"domain_code", scope.domainCode}});
        return;
    }
    const std::optional<StoredApply> stored = ReadStoredApply(database_, scope.applyCode);
    if (!stored || !stored->files) return;
    const QString applyCode = QString::fromStdString(stored->row.apply_code);
    QJsonArray files = *stored->files;
    // Type 1 takes the whitelist path and any other value the export path. ProcessScopes and
    // ReplayInstance let only 1 and 2 through; a direct caller of RefreshScope has to see to that
    // itself.
    const bool changed = scope.applyType == 1
                             ? SubmitWhitelistMaster(applyCode, QString::fromStdString(stored->row.instance_code),
                                                     publicKey, &files, serverTimeMs, expireMap, options)
                             : SubmitExportEntries(applyCode, publicKey, &files, serverTimeMs, expireMap, options);
    if (!changed) return;
    // Starts from the row as read and replaces only the file list. If the save fails, the new
    // marks are lost while the kernel has already taken the entries, so a later pass finds them
    // unmarked and pushes them again.
    db::Audit row = stored->row;
    row.file_paths = FileListText(files);
    Notification failure;
    if (!SaveAudit(database_, row, &failure)) {
        LogWarning(QStringLiteral("audit approval submit: save failed"),
                   {{"apply_code", applyCode}, {"reason", failure.DefaultText()}});
    }
}

// Entries are independent: one that is refused, skipped or fails is passed over and the rest still
// go through. The result is true as soon as one entry was marked, which includes expired entries
// that were never pushed.
bool AuditApprovalSubmitter::SubmitExportEntries(const QString& applyCode, const QString& publicKey, QJsonArray* files,
                                                 std::optional<long long> serverTimeMs,
                                                 const QHash<QString, long long>& expireMap,
                                                 const SubmitOptions& options) {
    kernel::SarnixClient* client = KernelClient();
    bool changed = false;
    for (qsizetype i = 0; i < files->size(); ++i) {
        const QJsonObject entry = files->at(i).toObject();
        if (ApprovalState(entry) != 1) continue;
        // A replay sets `resubmit` and so passes entries that already carry the mark.
        if (!options.resubmit && IsKernelSubmitted(entry)) continue;
        const QString path = TextMember(entry, "file_path");
        const QString hash = TextMember(entry, "file_hash");
        // Only entries made on this installation know their path.
        if (path.isEmpty() || hash.isEmpty()) continue;
        QString reason;
        if (!SignatureValid(publicKey, hash, TextMember(entry, "approve_sign"), &reason)) {
            LogWarning(QStringLiteral("export approval signature rejected"),
                       {{"apply_code", applyCode}, {"reason", reason}});
            continue;
        }
        const WhitelistTtlResolution ttl = EntryTtl(entry, expireMap, serverTimeMs);
        const LifetimeAction action = DecideLifetime(ttl, applyCode, path);
        if (action == LifetimeAction::kSkip) continue;
        if (action == LifetimeAction::kExpired) {
            // Marked though never pushed; otherwise ScopeNeedsProcessing would ask for a refresh
            // of this apply on every announcement.
            MarkSubmitted(files, i);
            changed = true;
            continue;
        }
        Notification failure;
        // The mark is set only once the kernel has accepted the entry. After a failure the entry
        // stays unmarked and is tried again on a later pass.
        if (client->AddFileWhitelist(path.toStdString(), hash.toStdString(), ttl.ttl_seconds, &failure)) {
            MarkSubmitted(files, i);
            changed = true;
            LogInfo(QStringLiteral("export file submitted to kernel"), {{"apply_code", applyCode}});
        } else {
            LogWarning(QStringLiteral("AddFileWhitelist failed"),
                       {{"apply_code", applyCode}, {"reason", failure.DefaultText()}});
        }
    }
    return changed;
}

// The master entry is the only one pushed and the only one marked; the other entries merely supply
// approvals for the command line and its files. This agrees with ScopeNeedsProcessing, which looks
// at the master alone for this type. The checks run from approval through signature, kernel domain
// and command line to lifetime, and only then is the kernel called.
bool AuditApprovalSubmitter::SubmitWhitelistMaster(const QString& applyCode, const QString& instanceCode,
                                                   const QString& publicKey, QJsonArray* files,
                                                   std::optional<long long> serverTimeMs,
                                                   const QHash<QString, long long>& expireMap,
                                                   const SubmitOptions& options) {
    const std::optional<qsizetype> masterIndex = MasterIndex(*files);
    if (!masterIndex) return false;
    const QJsonObject master = files->at(*masterIndex).toObject();
    if (ApprovalState(master) != 1) return false;
    if (!options.resubmit && IsKernelSubmitted(master)) return false;
    const QString path = TextMember(master, "file_path");
    const QString hash = TextMember(master, "file_hash");
    if (path.isEmpty() || hash.isEmpty()) return false;
    QString reason;
    if (!SignatureValid(publicKey, hash, TextMember(master, "approve_sign"), &reason)) {
        LogWarning(QStringLiteral("whitelist approval signature rejected"),
                   {{"apply_code", applyCode}, {"reason", reason}});
        return false;
    }
    // An id given by the caller, as in a replay, goes before the one stored with the instance. If
    // neither gives at least 1, the entry stays unmarked for a later attempt.
    const int32_t domainId = options.sarnix_domain_id > 0 ? options.sarnix_domain_id
                                                          : StoredKernelDomainId(database_, instanceCode.toStdString());
    if (domainId < 1) return false;

    ArgvWhitelistSpec spec;
    instance_apply::ReadArgvSpecJson(master, &spec, nullptr);
    QMap<int32_t, QString> argFileHashes;
    if (!spec.argv.isEmpty()) {
        // The command line and every file it names must each be approved.
        Notification failure;
        // Hashes the named files now, keyed by their position in the argument list, so the
        // approvals are checked against the content at the time of the push.
        if (!instance_apply::HashArgFiles(spec, &argFileHashes, &failure)) {
            LogWarning(QStringLiteral("whitelist argv file hash failed"),
                       {{"apply_code", applyCode}, {"reason", failure.DefaultText()}});
            return false;
        }
        // The hash is computed here from the path, the argument spec and the file hashes, and then
        // looked up among the approved entries. The master's own signature covers only its
        // "file_hash".
        if (!IsHashApproved(*files, instance_apply::ArgvSpecHash(path, spec, argFileHashes), publicKey)) {
            LogWarning(QStringLiteral("whitelist command line not approved"),
                       {{"apply_code", applyCode}, {"cmdline", FormatArgvWhitelistDisplay(spec)}});
            return false;
        }
        // With files at positions 1 and 3, four approvals are needed in all: the master's, the
        // command line's and one for each file. The first that is missing stops the push.
        for (auto it = argFileHashes.cbegin(); it != argFileHashes.cend(); ++it) {
            if (!IsHashApproved(*files, it.value(), publicKey)) {
                LogWarning(QStringLiteral("whitelist argv file not approved"),
                           {{"apply_code", applyCode}, {"argv_index", it.key()}});
                return false;
            }
        }
    }

    // Lifetime comes last, so an expired master is marked only if its approvals hold. The master's
    // "file_code" decides the lifetime for the whole command line.
    const WhitelistTtlResolution ttl = EntryTtl(master, expireMap, serverTimeMs);
    const LifetimeAction action = DecideLifetime(ttl, applyCode, path);
    if (action == LifetimeAction::kSkip) return false;
    if (action == LifetimeAction::kExpired) {
        MarkSubmitted(files, *masterIndex);
        return true;
    }

    kernel::SarnixClient* client = KernelClient();
    Notification failure;
    bool pushed = false;
    // Without arguments, the call that takes only path and hash is used. Otherwise the arguments,
    // the match mode and the file hashes go along, converted to standard types with the same
    // positions as keys.
    if (spec.argv.isEmpty()) {
        pushed = client->AddProcWhitelist(domainId, path.toStdString(), hash.toStdString(), ttl.ttl_seconds, &failure);
    } else {
        std::vector<std::string> argv;
        argv.reserve(spec.argv.size());
        for (const QString& argument : spec.argv) argv.push_back(argument.toStdString());
        std::map<int32_t, std::string> fileHashes;
        for (auto it = argFileHashes.cbegin(); it != argFileHashes.cend(); ++it) {
            fileHashes.emplace(it.key(), it.value().toStdString());
        }
        pushed = client->AddProcWhitelist(domainId, path.toStdString(), hash.toStdString(), argv, spec.match_mode,
                                          fileHashes, ttl.ttl_seconds, &failure);
    }
    if (!pushed) {
        LogWarning(QStringLiteral("AddProcWhitelist failed"),
                   {{"apply_code", applyCode}, {"reason", failure.DefaultText()}});
        return false;
    }
    LogInfo(QStringLiteral("whitelist submitted to kernel"), {{"apply_code", applyCode},
                                                              {"sarnix_domain_id", domainId},
                                                              {"cmdline", FormatArgvWhitelistDisplay(spec)},
                                                              {"ttl_seconds", ttl.ttl_seconds}});
    MarkSubmitted(files, *masterIndex);
    return true;
}

int AuditApprovalSubmitter::ReplayInstance(const QString& instanceCode, int kernelDomainId) {
    const QString code = instanceCode.trimmed();
    if (!database_ || kernelDomainId < 1 || code.isEmpty()) return 0;
    const std::optional<std::vector<db::Audit>> rows = database_->getAllObjects<db::Audit>(
        db::kAuditTable, db::Select(db::Col("instance_code") == code.toStdString()));
    if (!rows) return 0;
    QList<AuditApprovalScope> scopes;
    for (const db::Audit& row : *rows) {
        // Rows of other apply types, or without an apply or domain code, are neither started nor
        // counted, so the result can be lower than the number of rows.
        if (row.apply_type != 1 && row.apply_type != 2) continue;
        AuditApprovalScope scope{static_cast<int32_t>(row.apply_type), QString::fromStdString(row.apply_code).trimmed(),
                                 QString::fromStdString(row.domain_code).trimmed(), code};
        if (scope.applyCode.isEmpty() || scope.domainCode.isEmpty()) continue;
        scopes.append(scope);
    }
    // Counted before the first request, so that one that ends at once cannot
    // bring the count to 0 while others are still to start.
    pendingReplays_ += static_cast<int32_t>(scopes.size());
    for (const AuditApprovalScope& scope : scopes) StartReplayScope(scope, kernelDomainId);
    // If this is 0, no request was started and this call leads to no ReplayFinished; a caller
    // waiting for the signal has to check the result.
    return static_cast<int>(scopes.size());
}

void AuditApprovalSubmitter::ReplayScope(const AuditApprovalScope& scope, int kernelDomainId) {
    // Counted before the start for the same reason as in ReplayInstance: the request may end at
    // once.
    ++pendingReplays_;
    StartReplayScope(scope, kernelDomainId);
}

void AuditApprovalSubmitter::StartReplayScope(const AuditApprovalScope& scope, int kernelDomainId) {
    // The values are, in order, resubmit, the kernel domain id and replay. HandleRefreshFinished
    // lowers the count for each such refresh, so a start that wasn't counted would take it below 0
    // and upset the test that sends ReplayFinished.
    RefreshScope(scope, SubmitOptions{true, kernelDomainId, true});
}

}  // namespace cdrc
