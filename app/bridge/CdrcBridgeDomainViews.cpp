// The read side for security domains and their instances: lists, the
// summary of one domain, and the names shown for their creators.

#include "bridge/CdrcBridge.h"

#include "bridge/BridgeTime.h"
#include "bridge/DomainState.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>

namespace {

// Reads domains and instances from the core and emits them as maps for the interface. The lists
// are sorted newest first before each record is converted, and without a session every load still
// emits its signal, with an empty result. Loading a domain's summary also stores its visible users
// in domainVisibleUsersCache, where loading the instances of that domain later finds names for
// their creators. A name not found there is asked of the core by user id and remembered in
// userNameCache, so loading the summary first saves look-ups.
QVariantMap visibleUserEntry(const cdrc::UserInfo& user) {
    return {{QStringLiteral("account"), user.account},
            {QStringLiteral("authUserId"), user.auth_user_id},
            {QStringLiteral("authUserName"), user.auth_user_name},
            {QStringLiteral("displayName"), user.display_name}};
}

// Newest first, by the real moment whatever unit a number was stored in.
template <typename Record>
void sortNewestFirst(QList<Record>& records) {
    // Compares converted times because the raw numbers can mislead: 1700000000 in seconds is later
    // than 1600000000000 in milliseconds, though the smaller number. Records with equal times keep
    // the core's order.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return bridgetime::toMilliseconds(a.created_at) > bridgetime::toMilliseconds(b.created_at);
    });
}

}  // namespace

// Blank ids and names are ignored, so a blank name cannot wipe out a known one. A second name for
// the same id replaces the first, which makes the order of calls matter.
void CdrcBridge::addUserName(QHash<QString, QString>& names, const QString& userId, const QString& userName) {
    const QString id = userId.trimmed();
    const QString name = userName.trimmed();
    if (id.isEmpty() || name.isEmpty()) return;
    names.insert(id, name);
}

// For a single domain; loadDomainList uses the other overload to share one LocalTexts among all
// its rows.
QVariantMap CdrcBridge::domainInfoToSummary(const cdrc::DomainInfo& domain) const {
    return domainInfoToSummary(domain, bridgetime::LocalTexts());
}

// Finds the creator's name without asking the core: the stored name, then the session's user, then
// the domain's visible users, and at last the id. With creator 7, no stored name and a visible
// user 7 called ops, the result is ops; without that user it is 7.
QVariantMap CdrcBridge::domainInfoToSummary(const cdrc::DomainInfo& domain, const bridgetime::LocalTexts& times) const {
    const QString creatorId = domain.creator.trimmed();
    QString creatorName = domain.creator_name.trimmed();
    if (creatorName.isEmpty() && !creatorId.isEmpty() && creatorId == currentUserId.trimmed()) {
        creatorName = currentUserName.trimmed();
    }
    if (creatorName.isEmpty()) {
        QHash<QString, QString> names;
        for (const cdrc::UserInfo& user : domain.visible_users)
            addUserName(names, user.auth_user_id, user.auth_user_name);
        // An empty creator id finds nothing, since addUserName stores no blank id, and the name
        // then stays empty.
        creatorName = names.value(creatorId).trimmed();
    }
    if (creatorName.isEmpty()) creatorName = creatorId;

    // Tested ahead of the status number, so a failed creation is shown as 创建失败 even when its
    // status is 0, which would otherwise read as closed.
    const bool failedCreation = domainstate::isFailedCreation(domain);
    QString status;
    if (failedCreation) {
        status = QStringLiteral("创建失败");
    } else if (domain.status == 0) {
        status = QStringLiteral("已关闭");
    } else {
        status = QStringLiteral("正常");
    }
    // The creator's name is sent under two keys, creator and creatorUserName, with the trimmed id
    // beside them. Any pay type other than 2 is shown as 创建者. The visible users are not part of
    // this map; loadDomainSummary adds them.
    return {
        {QStringLiteral("domainCode"), domain.domain_code},
        {QStringLiteral("name"), domain.name},
        {QStringLiteral("domainType"), static_cast<unsigned int>(domain.domain_type)},
        {QStringLiteral("pubKey"), domain.public_key},
        {QStringLiteral("description"), domain.description},
        {QStringLiteral("payer"), domain.pay_type == 2 ? QStringLiteral("使用者") : QStringLiteral("创建者")},
        {QStringLiteral("status"), status},
        {QStringLiteral("isInactive"), domainstate::isInactive(domain)},
        {QStringLiteral("isArchived"), domain.is_archived != 0},
        {QStringLiteral("creator"), creatorName},
        {QStringLiteral("creatorUserId"), creatorId},
        {QStringLiteral("creatorUserName"), creatorName},
        {QStringLiteral("createdAt"), times.text(domain.created_at)},
        {QStringLiteral("updatedAt"), times.text(domain.updated_at)},
    };
}

// Converts only what the record itself holds. The creator's name is added by loadInstances,
// because finding it can ask the core and change userNameCache, which a const method cannot do.
// createdAt is sent as text, expireAt as the stored number.
QVariantMap CdrcBridge::instanceInfoToVariant(const cdrc::InstanceInfo& instance) const {
    return {
        {QStringLiteral("instanceCode"), instance.instance_code},
        {QStringLiteral("domainCode"), instance.domain_code},
        {QStringLiteral("instanceName"), instance.name},
        {QStringLiteral("totalRunTime"), static_cast<int>(instance.total_run_time)},
        {QStringLiteral("volumnId"), instance.volumn_id},
        {QStringLiteral("volumnSize"), static_cast<qulonglong>(instance.volumn_size)},
        {QStringLiteral("diskPartition"), instance.disk_partition},
        {QStringLiteral("creatorUserId"), instance.creator},
        {QStringLiteral("instanceStatus"), static_cast<unsigned int>(instance.status)},
        {QStringLiteral("syncStatus"), static_cast<unsigned int>(instance.sync_status)},
        {QStringLiteral("createdAt"), bridgetime::text(instance.created_at)},
        {QStringLiteral("expireAt"), static_cast<qulonglong>(instance.expire_at)},
    };
}

void CdrcBridge::loadDomainList() {
    if (!hasSession()) {
        emit domainListLoaded({});
        return;
    }
    QList<cdrc::DomainInfo> domains = userAssets->ListDomains();
    sortNewestFirst(domains);
    // One object serves all rows, so it is not built anew for each domain.
    const bridgetime::LocalTexts times;
    QVariantList list;
    list.reserve(domains.size());
    for (const cdrc::DomainInfo& domain : std::as_const(domains)) list.append(domainInfoToSummary(domain, times));
    emit domainListLoaded(list);
}

void CdrcBridge::loadInstances(const QString& domainCode) {
    const QString code = domainCode.trimmed();
    if (!hasSession()) {
        emit instancesLoaded(code, {});
        return;
    }
    QList<cdrc::InstanceInfo> instances = userAssets->ListInstances(code);
    sortNewestFirst(instances);
    QHash<QString, QString> names;
    addUserName(names, currentUserId, currentUserName);
    // Empty unless loadDomainSummary has found this domain before; each creator not named here
    // then goes through userNameCache or the core. The session's user is added first, so the
    // domain's own entry for the same id wins.
    for (const cdrc::UserInfo& user : domainVisibleUsersCache.value(code)) {
        addUserName(names, user.auth_user_id, user.auth_user_name);
    }
    QVariantList list;
    list.reserve(instances.size());
    for (const cdrc::InstanceInfo& instance : std::as_const(instances)) {
        QVariantMap map = instanceInfoToVariant(instance);
        // Never blank for an instance that has a creator id, because the id itself is the last
        // fallback.
        map.insert(QStringLiteral("creatorUserName"), resolveUserNameWithCache(names, instance.creator));
        list.append(map);
    }
    qInfo().noquote() << QStringLiteral("[CdrcBridge] loadInstances domainCode=\"%1\" count=%2")
                             .arg(code, QString::number(list.size()));
    emit instancesLoaded(code, list);
}

// Looks in the caller's names first, then in userNameCache, then asks the core, and returns the id
// if none has a name. Because the caller's names come first, the name in a domain's own list is
// shown even when the cache holds another. The result is empty only for a blank id.
QString CdrcBridge::resolveUserNameWithCache(const QHash<QString, QString>& names, const QString& userId) {
    const QString id = userId.trimmed();
    if (id.isEmpty()) return QString();
    const QString known = names.value(id).trimmed();
    if (!known.isEmpty()) return known;
    const auto cached = userNameCache.constFind(id);
    // An empty cached name means that an earlier look-up found none; the id is returned and the
    // core is not asked again.
    if (cached != userNameCache.constEnd()) return cached->isEmpty() ? id : *cached;

    QString name;
    if (hasSession()) {
        if (const std::optional<cdrc::UserInfo> user = userAssets->DetailVisibleUserInfo(id)) {
            // The first candidate that is not blank after trimming wins: a blank auth_user_name
            // with the display name Ops gives Ops. If all three are blank, name ends up empty.
            for (const QString& candidate : {user->auth_user_name, user->display_name, user->account}) {
                name = candidate.trimmed();
                if (!name.isEmpty()) break;
            }
        }
    }
    // Stores an empty result as well, which is what keeps a list with many rows by one unknown
    // user from repeating the look-up.
    userNameCache.insert(id, name);
    return name.isEmpty() ? id : name;
}

// Emits domainSummaryLoaded once on every path. An empty map stands for no session, a blank code
// or a domain that was not found; the log lines tell these apart.
void CdrcBridge::loadDomainSummary(const QString& domainCode) {
    const QString code = domainCode.trimmed();
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] loadDomainSummary request domainCode=\"%1\" trimmed=\"%2\" "
                             "hasAssets=%3 currentUserHash=%4")
                             .arg(domainCode, code, QString::number(hasSession() ? 1 : 0), hashForLog(currentUserId));
    QVariantMap summary;
    if (!hasSession()) {
        qWarning().noquote() << "[CdrcBridge] loadDomainSummary skipped because UserAssets is not initialized";
    } else if (code.isEmpty()) {
        qWarning().noquote() << "[CdrcBridge] loadDomainSummary skipped because domainCode is empty";
    } else {
        // Declared outside the block so that the result outlives the guard, which covers only the
        // look-up.
        std::optional<cdrc::DomainInfo> found;
        {
            // The creator's look-up may run a nested event loop; a session
            // change asked for meanwhile waits until the summary is out.
            const NestedCall call(*this);
            found = userAssets->DetailDomainInfo(code);
        }
        if (found) {
            const cdrc::DomainInfo& domain = *found;
            qInfo().noquote() << QStringLiteral(
                                     "[CdrcBridge] loadDomainSummary raw domainCode=\"%1\" foundDomainCode=\"%2\" "
                                     "domainName=\"%3\" pubKeyLength=%4 pubKeyHash=%5 remarks=\"%6\" payType=%7 "
                                     "domainStatus=%8 syncStatus=%9 creatorUserId=\"%10\" creatorUserName=\"%11\" "
                                     "creatorDisplayName=\"%12\" createdAt=%13 createdAtIso=\"%14\" updatedAt=%15 "
                                     "updatedAtIso=\"%16\" visibleUsers=%17")
                                     .arg(code, domain.domain_code, domain.name,
                                          QString::number(domain.public_key.size()), hashForLog(domain.public_key),
                                          domain.description, QString::number(domain.pay_type),
                                          QString::number(domain.status), QString::number(domain.sync_status),
                                          domain.creator, domain.creator_name, domain.creator_account,
                                          QString::number(domain.created_at), bridgetime::text(domain.created_at),
                                          QString::number(domain.updated_at), bridgetime::text(domain.updated_at),
                                          QString::number(domain.visible_users.size()));
            // Stored under the trimmed code, the key that loadInstances and loadAudits use, and
            // before the signal, so a handler that loads the instances at once already finds the
            // names.
            domainVisibleUsersCache.insert(code, domain.visible_users);
            summary = domainInfoToSummary(domain);
            QVariantList users;
            users.reserve(domain.visible_users.size());
            for (const cdrc::UserInfo& user : domain.visible_users) users.append(visibleUserEntry(user));
            summary.insert(QStringLiteral("visibleUsers"), users);
        } else {
            // Drops what an earlier load stored, so names of a domain that is no longer found are
            // not used again.
            domainVisibleUsersCache.remove(code);
            qWarning().noquote()
                << QStringLiteral(
                       "[CdrcBridge] loadDomainSummary DetailDomainInfo returned empty for domainCode=\"%1\"")
                       .arg(code);
        }
    }
    QStringList entries;
    for (auto it = summary.constBegin(); it != summary.constEnd(); ++it) {
        // A list has no string form, so visibleUsers appears in this line with an empty value even
        // when it holds entries.
        entries << QStringLiteral("%1=\"%2\"").arg(it.key(), it.value().toString());
    }
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] loadDomainSummary emit domainCode=\"%1\" summarySize=%2 summary={%3}")
                             .arg(domainCode, QString::number(summary.size()), entries.join(QStringLiteral(", ")));
    // Returns the code as it was passed in, not the trimmed one, so the caller can match the
    // answer to its own request.
    emit domainSummaryLoaded(domainCode, summary);
    // Must stay last: the summary belongs to the session it was read in and has to be out before
    // that session can be replaced.
    applyDeferredSessionChange();
}
