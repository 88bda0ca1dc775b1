// Operations on security domains: creation from the interface's form, the
// description, visible users, close, archive, unarchive and delete. Each one
// checks its input, starts one core operation and returns; what cannot be
// started is refused inside the call with the failure signal and id 0.

#include "bridge/CdrcBridge.h"

#include "bridge/DomainState.h"

#include <QDebug>
#include <QSet>

#include <functional>
#include <utility>

using cdrc::Notification;

// Puts the operations on an existing domain through one common path. Each invokable describes
// itself in a DomainOperation: trimmed input, the refusal codes for blank input, and two
// callbacks, refuse to emit its own failure signal and start to create the core's handle.
// runDomainOperation checks the session, the input and, where asked, the domain's state, then
// calls exactly one of the two. Creation has no domain code to check, so it builds its record from
// the form and goes straight to submit, which logs and starts every handle. The state check can
// let a session change arrive in the middle of a call, which is why that change is held back and
// applied at the end.
struct CdrcBridge::DomainOperation {
    const char* name = "";  // the invokable's name, first word of its log lines
    QString code{};         // trimmed
    // Tells an operation without a user from one whose user id is blank; only the second is
    // refused for it.
    bool hasUser = false;
    QString userId{};  // trimmed; only for the visible-user operations
    // Left at this default, a blank code is refused with the empty notification, because refusal()
    // maps it so.
    Notification::NotificationCode emptyCodeRefusal = Notification::kEmptyNotification;
    Notification::NotificationCode emptyUserRefusal = Notification::kEmptyNotification;
    // Off unless set, so an operation that must not touch inactive domains has to ask for the
    // check.
    bool refusesInactive = false;
    // Has to begin with a space, as it is joined directly to the field before it.
    QString requestDetails{};  // extra fields of the request line
    // Must be set in every operation, like start: calling an empty std::function throws. It runs
    // inside runDomainOperation, before the invokable returns.
    std::function<void(const QString& code, const QString& userId, const Notification& notification)> refuse{};
    // Called only after all checks have passed. It returns a handle that is not started yet;
    // submit does that.
    std::function<cdrc::Handle()> start{};
};

namespace {

// A named refusal code as an error, code 0 as the empty notification.
Notification refusal(Notification::NotificationCode code) {
    return code == Notification::kEmptyNotification ? Notification() : Notification(code, Notification::kError);
}

// Begins with a space so that fields can be chained without separators: domainCode and D1 give '
// domainCode="D1"'. Both values go into one arg call, so a %1 inside the value is not replaced
// again.
QString quoted(const char* label, const QString& value) {
    return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(label), value);
}

QString hashed(const char* label, const QString& value) {
    return QStringLiteral(" %1=%2").arg(QLatin1String(label), CdrcBridge::hashForLog(value));
}

QString line(const char* name, const QString& text) {
    return QStringLiteral("[CdrcBridge] %1 %2").arg(QLatin1String(name), text);
}

// One visible user of a creation request, its names completed.
cdrc::UserInfo visibleUserOfEntry(const QVariantMap& entry) {
    // A key missing from the form's entry reads as an empty string, the same as a blank one.
    const auto text = [&entry](const char* key) { return entry.value(QLatin1String(key)).toString().trimmed(); };
    cdrc::UserInfo user;
    user.account = text("account");
    user.auth_user_id = text("authUserId");
    user.auth_user_name = text("authUserName");
    user.display_name = text("displayName");
    // The display name is completed first, from the login name or else the account, and the login
    // name is then filled from the result. An entry with only the account ops gets ops for both
    // names; one with only the display name Ops gets Ops as its auth_user_name. An empty account
    // or id is left empty for createDomain to judge.
    if (user.display_name.isEmpty()) {
        user.display_name = user.auth_user_name.isEmpty() ? user.account : user.auth_user_name;
    }
    if (user.auth_user_name.isEmpty()) {
        user.auth_user_name = user.display_name.isEmpty() ? user.account : user.display_name;
    }
    return user;
}

}  // namespace

// The last step of every operation here. It logs the id before Start, so the line that links an
// operation to its name comes ahead of whatever starting causes.
void CdrcBridge::submit(cdrc::Handle handle, const QString& name, const QString& details) {
    qInfo().noquote() << QStringLiteral("[CdrcBridge] %1 submitted operationId=%2%3")
                             .arg(name, QString::number(handle.Id()), details);
    handle.Start();
}

// Answers false both for an active domain and when nothing can be said, that is without a session
// or when the domain is not found. An unknown domain is therefore not refused by this check, and
// the operation goes on to the core. The look-up may run a nested event loop, so the caller guards
// it with NestedCall.
bool CdrcBridge::isDomainInactiveForOperation(const QString& domainCode) const {
    if (!hasSession()) return false;
    const std::optional<cdrc::DomainInfo> domain = userAssets->DetailDomainInfo(domainCode);
    if (!domain) {
        qWarning().noquote() << QStringLiteral(
                                    "[CdrcBridge] inactive domain check skipped because domain was not found "
                                    "domainCode=\"%1\"")
                                    .arg(domainCode);
        return false;
    }
    return domainstate::isInactive(*domain);
}

// Checks in a fixed order and stops at the first failure. If the session is missing and the code
// is blank too, the caller hears only of the session; if code and user are both blank, only of the
// code.
void CdrcBridge::runDomainOperation(const DomainOperation& op) {
    const QString user = op.hasUser ? hashed("userIdHash", op.userId) : QString();
    // Logs first and then runs the operation's callback, which emits its signal with the trimmed
    // code and user id.
    const auto refuse = [&](const QString& why, const QString& details, const Notification& notification) {
        qWarning().noquote() << line(op.name, QStringLiteral("rejected because ") + why + details);
        op.refuse(op.code, op.userId, notification);
    };
    // Needed twice: when there is no session at the start, and when it is about to end after the
    // state check.
    const auto refuseWithoutSession = [&] {
        refuse(QStringLiteral("UserAssets is not initialized"), quoted("domainCode", op.code) + user, Notification());
    };

    if (!hasSession()) {
        refuseWithoutSession();
        return;
    }
    if (op.code.isEmpty()) {
        refuse(QStringLiteral("domainCode is empty"), user, refusal(op.emptyCodeRefusal));
        return;
    }
    if (op.hasUser && op.userId.isEmpty()) {
        refuse(QStringLiteral("userId is empty"), quoted("domainCode", op.code), refusal(op.emptyUserRefusal));
        return;
    }
    if (op.refusesInactive) {
        // Declared outside the block so that the guard covers the look-up alone and is gone before
        // the result is used.
        bool inactive = false;
        {
            // The core may look the creator up in a nested event loop.
            const NestedCall call(*this);
            inactive = isDomainInactiveForOperation(op.code);
        }
        // Tested before the inactive flag, because a pending session change overrules whatever the
        // look-up found.
        if (deferredSessionChange) {
            // The user signed out (or another signed in) during the check:
            // this session ends now, so nothing is started in it.
            refuseWithoutSession();
            // Runs after the refusal, so the signal still goes out under the session the call was
            // made in. Nothing may be started after it, hence the return.
            applyDeferredSessionChange();
            return;
        }
        if (inactive) {
            // Sends the empty notification, so the signal alone does not tell an inactive domain
            // from a missing session; the log line does.
            refuse(QStringLiteral("domain is inactive"), quoted("domainCode", op.code) + user, Notification());
            return;
        }
    }

    qInfo().noquote() << line(op.name, QStringLiteral("request") + quoted("domainCode", op.code) + user +
                                           op.requestDetails + hashed("currentUserHash", currentUserId));
    // From here on refuse is no longer used: the handle is created by start, then logged and
    // started by submit.
    submit(op.start(), QLatin1String(op.name), quoted("domainCode", op.code) + user);
}

// Builds the new domain from the form's map. The creator is taken from the session, never from the
// form, and only the visible users are filtered; an entry that cannot be used is logged and
// dropped without stopping the creation.
void CdrcBridge::createDomain(const QVariantMap& info) {
    if (!hasSession()) {
        qWarning().noquote() << "[CdrcBridge] createDomain rejected because UserAssets is not initialized";
        // Stored before the signal, so a handler that looks up id 0 in domainCreateFailures
        // already finds the entry.
        domainCreateFailures.insert(0, Notification());
        emit domainCreateFailed(0, Notification());
        return;
    }
    const auto text = [&info](const char* key) { return info.value(QLatin1String(key)).toString().trimmed(); };

    cdrc::DomainInfo domain;
    domain.name = text("domainName");
    domain.creator = currentUserId;
    // Falls back to the user id, so the creator's name is not empty while the id is known.
    domain.creator_name = currentUserName.isEmpty() ? currentUserId : currentUserName;
    domain.creator_account = domain.creator_name;
    domain.description = text("remarks");
    const QString payer = text("payer");
    // Only the exact text 使用者 gives 2; any other value, also a missing one, gives 1.
    // domainInfoToSummary turns 2 back into the same text, so the two have to change together.
    domain.pay_type = payer == QStringLiteral("使用者") ? 2 : 1;

    const QVariantList entries = info.value(QStringLiteral("visibleUsers")).toList();
    QSet<QString> listedIds;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const cdrc::UserInfo user = visibleUserOfEntry(entries.at(i).toMap());
        const QString details =
            QStringLiteral("account=\"%1\" authUserIdHash=%2 authUserName=\"%3\" displayName=\"%4\"")
                .arg(user.account, hashForLog(user.auth_user_id), user.auth_user_name, user.display_name);
        // Both account and id are required. An entry that is not a map becomes an empty one and
        // ends here as well.
        if (user.account.isEmpty() || user.auth_user_id.isEmpty()) {
            qWarning().noquote() << QStringLiteral("[CdrcBridge] createDomain visibleUser[%1] skipped %2")
                                        .arg(QString::number(i), details);
            continue;
        }
        // One entry per user: the id decides, whatever the names say.
        if (listedIds.contains(user.auth_user_id)) {
            qWarning().noquote() << QStringLiteral(
                                        "[CdrcBridge] createDomain visibleUser[%1] skipped as listed before %2")
                                        .arg(QString::number(i), details);
            continue;
        }
        // Only accepted ids are remembered, so an incomplete entry does not block a later complete
        // one. With id 7 listed first without an account, then with account a, then with account
        // b, the first is skipped, the second accepted and the third skipped as listed before.
        listedIds.insert(user.auth_user_id);
        domain.visible_users.append(user);
        qInfo().noquote()
            << QStringLiteral("[CdrcBridge] createDomain visibleUser[%1] accepted %2").arg(QString::number(i), details);
    }

    // The difference between visibleUsersInput and visibleUsersAccepted is the number of entries
    // skipped above. Of the two keys only whether they are empty is logged.
    qInfo().noquote()
        << QStringLiteral(
               "[CdrcBridge] createDomain request domainName=\"%1\" nameLength=%2 remarksLength=%3 "
               "remarksAutoFilled=%4 payerRaw=\"%5\" payType=%6 visibleUsersInput=%7 visibleUsersAccepted=%8 "
               "currentUserHash=%9 creatorUserIdHash=%10 creatorUserName=\"%11\" creatorDisplayName=\"%12\" "
               "bridgePubKeyEmpty=%13 bridgePriKeyEmpty=%14")
               .arg(domain.name, QString::number(domain.name.size()), QString::number(domain.description.size()),
                    QString::number(domain.description.isEmpty() ? 1 : 0), payer, QString::number(domain.pay_type),
                    QString::number(entries.size()), QString::number(domain.visible_users.size()),
                    hashForLog(currentUserId), hashForLog(domain.creator), domain.creator_name, domain.creator_account,
                    QString::number(domain.public_key.isEmpty() ? 1 : 0),
                    QString::number(domain.private_key.isEmpty() ? 1 : 0));
    submit(userAssets->CreateDomain(domain), QStringLiteral("createDomain"), QString());
}

void CdrcBridge::updateDomainDesc(const QString& domainCode, const QString& desc) {
    const QString code = domainCode.trimmed();
    const QString description = desc.trimmed();
    // Designated initializers must follow the order in which DomainOperation declares its fields,
    // and those left out keep their defaults. An empty description is not refused; it goes to the
    // core with descLength=0.
    runDomainOperation(
        {.name = "updateDomainDesc",
         .code = code,
         .emptyCodeRefusal = Notification::kUpdateDomainDescEmptyDomainCode,
         .refusesInactive = true,
         .requestDetails = QStringLiteral(" descLength=%1").arg(description.size()),
         .refuse = [this](const QString& c, const QString&,
                          const Notification& n) { emit domainDescUpdateFailed(0, c, n); },
         .start = [this, code, description] { return userAssets->UpdateDomainDesc(code, description); }});
}

void CdrcBridge::addUserToDomain(const QString& domainCode, const QString& userId) {
    qInfo().noquote() << QStringLiteral("[CdrcBridge] addUserToDomain called domainCode=\"%1\" userId=\"%2\"")
                             .arg(domainCode, userId);
    const QString code = domainCode.trimmed();
    const QString user = userId.trimmed();
    runDomainOperation({.name = "addUserToDomain",
                        .code = code,
                        .hasUser = true,
                        .userId = user,
                        .emptyCodeRefusal = Notification::kAddUserToDomainEmptyDomainCode,
                        .emptyUserRefusal = Notification::kAddUserToDomainEmptyUserId,
                        .refusesInactive = true,
                        .refuse = [this](const QString& c, const QString& u,
                                         const Notification& n) { emit addUserToDomainFailed(0, c, u, n); },
                        .start = [this, code, user] { return userAssets->AddUserToDomain(code, user); }});
}

void CdrcBridge::removeUserFromDomain(const QString& domainCode, const QString& userId) {
    const QString code = domainCode.trimmed();
    const QString user = userId.trimmed();
    // Makes the same checks as addUserToDomain, with its own refusal codes and signal, so a blank
    // user id is refused before the domain's state is looked up.
    runDomainOperation({.name = "removeUserFromDomain",
                        .code = code,
                        .hasUser = true,
                        .userId = user,
                        .emptyCodeRefusal = Notification::kRemoveUserFromDomainEmptyDomainCode,
                        .emptyUserRefusal = Notification::kRemoveUserFromDomainEmptyUserId,
                        .refusesInactive = true,
                        .refuse = [this](const QString& c, const QString& u,
                                         const Notification& n) { emit removeUserFromDomainFailed(0, c, u, n); },
                        .start = [this, code, user] { return userAssets->RemoveUserFromDomain(code, user); }});
}

void CdrcBridge::closeDomain(const QString& domainCode) {
    const QString code = domainCode.trimmed();
    // A domain that already counts as inactive is refused here and the core is not asked to close
    // it.
    runDomainOperation(
        {.name = "closeDomain",
         .code = code,
         .emptyCodeRefusal = Notification::kCloseDomainEmptyDomainCode,
         .refusesInactive = true,
         .refuse = [this](const QString& c, const QString&, const Notification& n) { emit domainCloseFailed(0, c, n); },
         .start = [this, code] { return userAssets->CloseDomain(code); }});
}

// Archive, unarchive and delete also serve closed domains and failed creations.
void CdrcBridge::archiveDomain(const QString& domainCode) {
    // refusesInactive stays off, so runDomainOperation makes no state look-up and goes from the
    // blank-code check directly to the start.
    const QString code = domainCode.trimmed();
    runDomainOperation({.name = "archiveDomain",
                        .code = code,
                        .emptyCodeRefusal = Notification::kArchiveDomainEmptyDomainCode,
                        .refuse = [this](const QString& c, const QString&,
                                         const Notification& n) { emit domainArchiveFailed(0, c, n); },
                        .start = [this, code] { return userAssets->ArchiveDomain(code); }});
}

void CdrcBridge::unarchiveDomain(const QString& domainCode) {
    const QString code = domainCode.trimmed();
    runDomainOperation({.name = "unarchiveDomain",
                        .code = code,
                        .emptyCodeRefusal = Notification::kUnarchiveDomainEmptyDomainCode,
                        .refuse = [this](const QString& c, const QString&,
                                         const Notification& n) { emit domainUnarchiveFailed(0, c, n); },
                        .start = [this, code] { return userAssets->UnarchiveDomain(code); }});
}

void CdrcBridge::deleteDomain(const QString& domainCode) {
    // emptyCodeRefusal is left at its default below, so for a listener a blank code looks the same
    // as a missing session.
    const QString code = domainCode.trimmed();
    // An empty code is refused with the empty notification.
    runDomainOperation({.name = "deleteDomain",
                        .code = code,
                        .refuse = [this](const QString& c, const QString&,
                                         const Notification& n) { emit domainDeleteFailed(0, c, n); },
                        .start = [this, code] { return userAssets->DeleteDomain(code); }});
}
