// The security-domain family of the user's assets: queries answered from the
// local domain database, operations posted to the executor.

#include "assets/RecordConversions.h"
#include "assets/TemporaryCodes.h"
#include "assets/UserAssetsImpl.h"

#include "api/readers/DbBackedReaders.h"
#include "api/readers/UserLookup.h"
#include "db/UserConfig.h"
#include "db/VisibleUserRecords.h"
#include "ops/OpTask.h"
#include "ops/domain/DomainInfoTrim.h"

#include <QEventLoop>

namespace cdrc {

// Works on the owner thread without waiting. If the visible users cannot be read, the domains are
// still listed, each with no users, so an empty user list does not prove that a domain has none.
QList<DomainInfo> UserAssetsImpl::ListDomains() const {
    db::Database* database = QueryDatabase();
    UserConfig config(context_, database);
    DomainListApi reader(database, &config, context_.server_url);
    // One read of every domain's visible users instead of one per domain.
    const auto visibleUsers = db::ReadVisibleUsersOfAllDomains(database);
    // Shared empty list for domains missing from the map. It has to outlive the loop, because
    // `users` points either at it or into the map, which avoids copying a vector per row.
    const std::vector<db::VisibleUser> none;
    const std::vector<db::Domain> rows = reader.ReadFromDb();
    QList<DomainInfo> domains;
    domains.reserve(static_cast<qsizetype>(rows.size()));
    for (const db::Domain& row : rows) {
        const std::vector<db::VisibleUser>* users = &none;
        if (visibleUsers) {
            const auto found = visibleUsers->find(row.domain_code);
            if (found != visibleUsers->end()) users = &found->second;
        }
        domains.append(DomainInfoFromRow(row, *users));
    }
    return domains;
}

// Split from ReadDomainDetail so that the reader, the config and the look-up callback are gone
// before the deferred requests run.
std::optional<DomainInfo> UserAssetsImpl::DetailDomainInfo(const QString& domainCode) {
    std::optional<DomainInfo> domain = ReadDomainDetail(domainCode);
    // A Shutdown or deletion asked for during the look-up happens now; the
    // answer is already off this object.
    RunDeferredRequests();
    // RunDeferredRequests may have deleted this object, so only the local may be touched from here
    // on.
    return domain;
}

// The database pointer is used on both sides of the nested wait. It stays valid because Shutdown
// puts itself off while a NestedWait exists.
std::optional<DomainInfo> UserAssetsImpl::ReadDomainDetail(const QString& domainCode) {
    db::Database* database = QueryDatabase();
    UserConfig config(context_, database);
    DomainDetailApi reader(database, &config, context_.server_url);
    const std::optional<db::Domain> row = reader.ReadFromDb(domainCode);
    if (!row) return std::nullopt;

    // Without an answer from the sign-on server the creator is shown by id:
    // the signed-in user's name only stands in for the signed-in user, or for
    // a domain that names no creator at all.
    const QString creator = QString::fromStdString(row->creator);
    // With user_id "u7", a creator of "u7 " or an empty one falls back to the signed-in name,
    // while "u9" gets an empty fallback.
    const bool signedInUserOrNobody = creator.isEmpty() || creator.trimmed() == context_.user_id.trimmed();
    const QString fallbackName = signedInUserOrNobody ? context_.user_name : QString();
    // Copied before the wait: the nested loop handles other events, and a SetCurrentUser among
    // them must not change the token of a look-up under way.
    const QString accessToken = context_.access_token;
    const auto lookup = [this, accessToken](const QString& creatorId) {
        return LookupUserSync(creatorId, accessToken, kUserLookupTimeoutMs, [this](QEventLoop& loop) {
            // Registered before exec so that a Shutdown or Dispose arriving inside the loop finds
            // it and can quit it. The destructor unregisters it once exec has returned.
            const NestedWait wait(this, &loop);
            loop.exec(QEventLoop::AllEvents);
        });
    };
    return DomainInfoFromRow(database, *row, fallbackName, lookup);
}

std::optional<UserInfo> UserAssetsImpl::DetailVisibleUserInfo(const QString& authUserId) const {
    db::Database* database = QueryDatabase();
    UserConfig config(context_, database);
    UserDetailApi reader(database, &config, context_.server_url);
    const std::optional<db::VisibleUser> row = reader.ReadFromDb(authUserId.trimmed());
    if (!row) return std::nullopt;
    return UserInfoFromRow(*row);
}

// The caller's record is left alone, and its domain_code is ignored. Creator and code are settled
// now, not when the handle is started, so a later change of user does not alter the pending
// operation.
Handle UserAssetsImpl::CreateDomain(const DomainInfo& domain) {
    DomainInfo prepared = TrimmedDomainInfo(domain);
    if (prepared.creator.isEmpty()) prepared.creator = context_.user_id.trimmed();
    prepared.domain_code = NextTemporaryDomainCode();
    return MakeOperation([prepared](OpTask& task, uint32_t id) { task.CreateDomain(prepared, id); });
}

Handle UserAssetsImpl::UpdateDomainDesc(const QString& domainCode, const QString& description) {
    // The trimmed texts are captured by value because the call runs later on the engine thread,
    // when the caller's strings may be gone.
    return MakeOperation([code = domainCode.trimmed(), text = description.trimmed()](OpTask& task, uint32_t id) {
        task.UpdateDomainDesc(code, text, id);
    });
}

// Nothing is posted until the returned handle is started. The outcome then comes as
// CloseDomainSuccess or CloseDomainFailed with the handle's id, and the other operations here
// follow the same pattern.
Handle UserAssetsImpl::CloseDomain(const QString& domainCode) {
    return MakeOperation([code = domainCode.trimmed()](OpTask& task, uint32_t id) { task.CloseDomain(code, id); });
}

Handle UserAssetsImpl::ArchiveDomain(const QString& domainCode) {
    return MakeOperation([code = domainCode.trimmed()](OpTask& task, uint32_t id) { task.ArchiveDomain(code, id); });
}

Handle UserAssetsImpl::UnarchiveDomain(const QString& domainCode) {
    return MakeOperation([code = domainCode.trimmed()](OpTask& task, uint32_t id) { task.UnarchiveDomain(code, id); });
}

Handle UserAssetsImpl::DeleteDomain(const QString& domainCode) {
    return MakeOperation([code = domainCode.trimmed()](OpTask& task, uint32_t id) { task.DeleteDomain(code, id); });
}

Handle UserAssetsImpl::AddUserToDomain(const QString& domainCode, const QString& userId) {
    return MakeOperation([code = domainCode.trimmed(), user = userId.trimmed()](OpTask& task, uint32_t id) {
        task.AddUserToDomain(code, user, id);
    });
}

Handle UserAssetsImpl::RemoveUserFromDomain(const QString& domainCode, const QString& userId) {
    return MakeOperation([code = domainCode.trimmed(), user = userId.trimmed()](OpTask& task, uint32_t id) {
        task.RemoveUserFromDomain(code, user, id);
    });
}

}  // namespace cdrc
