// Relays of the session façade's outcomes to the bridge's own signals, and
// the texts the interface shows for a notification.

#include "bridge/CdrcBridge.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaType>

namespace {

// noquote prints the line as it was built; otherwise QDebug would wrap it in quotes and escape the
// quotes around codes and paths.
void logInfo(const QString& line) { qInfo().noquote() << line; }

// Gives, for example, "corelib DomainCreated operationId=7". There is no prefix yet: success
// relays put logPrefix() in front, while failure relays hand the bare line to logNotification.
QString operationLine(const char* event, uint32_t id) {
    return QStringLiteral("corelib %1 operationId=%2").arg(QLatin1String(event), QString::number(id));
}

// Both values go into one arg call, which fills the places in a single pass, so a code that itself
// contains "%1" is logged unchanged. With label "domainCode" and code "D1" the line ends in
// domainCode="D1".
QString codeLine(const char* event, uint32_t id, const char* label, const QString& code) {
    return operationLine(event, id) + QStringLiteral(" %1=\"%2\"").arg(QLatin1String(label), code);
}

// Has the shape of PairLine, so it can be handed to the pair relays: first is the domain code,
// second the user id. The id passes through hashForLog here, before it becomes part of any text.
QString domainUserLine(const char* event, uint32_t id, const QString& domainCode, const QString& userId) {
    return codeLine(event, id, "domainCode", domainCode) +
           QStringLiteral(" userIdHash=%1").arg(CdrcBridge::hashForLog(userId));
}

// Also a PairLine: the audit code comes first and the file code second, the order in which the
// audit signals carry them.
QString auditLine(const char* event, uint32_t id, const QString& auditCode, const QString& fileCode) {
    return codeLine(event, id, "auditCode", auditCode) + QStringLiteral(" fileCode=\"%1\"").arg(fileCode);
}

// Unlike the other line makers this one already includes the prefix, so its result goes to the log
// as it is. Adding logPrefix() would print the prefix twice.
QString encryptionLine(const char* event, uint32_t id, const QString& source, const QString& target) {
    return QStringLiteral("[CdrcBridge] ") + operationLine(event, id) +
           QStringLiteral(" source=\"%1\" target=\"%2\"").arg(source, target);
}

// Built on first use and kept until the program ends, so the returned reference stays valid for
// callers.
const QString& logPrefix() {
    static const QString prefix = QStringLiteral("[CdrcBridge] ");
    return prefix;
}

// Relays of operations that answer with a code (rows of the same shape): the
// outcome is logged, then emitted under the bridge's name.
template <typename CoreSignal, typename BridgeSignal>
void relayCodeSuccess(CdrcBridge* bridge, BridgeAssets* assets, CoreSignal coreSignal, BridgeSignal bridgeSignal,
                      const char* event, const char* label) {
    // The bridge is the context object, so the connection ends when either it or the assets object
    // is destroyed, and the captured bridge pointer is not used after that. event and label are
    // captured as bare pointers: pass string literals, or text that outlives the connection.
    QObject::connect(assets, coreSignal, bridge,
                     [bridge, bridgeSignal, event, label](uint32_t id, const QString& code) {
                         logInfo(logPrefix() + codeLine(event, id, label, code));
                         emit(bridge->*bridgeSignal)(id, code);
                     });
}

// Failure twin of relayCodeSuccess: the core signal must carry id, code and notification, and all
// three reach the bridge signal unchanged. The same lifetime rule holds for event and label.
template <typename CoreSignal, typename BridgeSignal>
void relayCodeFailure(CdrcBridge* bridge, BridgeAssets* assets, CoreSignal coreSignal, BridgeSignal bridgeSignal,
                      const char* event, const char* label) {
    QObject::connect(
        assets, coreSignal, bridge,
        [bridge, bridgeSignal, event, label](uint32_t id, const QString& code, const cdrc::Notification& n) {
            bridge->logNotification(codeLine(event, id, label, code), n);
            emit(bridge->*bridgeSignal)(id, code, n);
        });
}

// Relays of operations that answer with two texts; a line maker writes the
// row's log text.
using PairLine = QString (*)(const char* event, uint32_t id, const QString& first, const QString& second);

// Here the row supplies a function instead of a label. It must be a plain function, since PairLine
// is a function pointer and cannot hold a lambda with captures. It affects only the log; the
// signal passes both texts on as they came.
template <typename CoreSignal, typename BridgeSignal>
void relayPairSuccess(CdrcBridge* bridge, BridgeAssets* assets, CoreSignal coreSignal, BridgeSignal bridgeSignal,
                      const char* event, PairLine line) {
    QObject::connect(assets, coreSignal, bridge,
                     [bridge, bridgeSignal, event, line](uint32_t id, const QString& first, const QString& second) {
                         logInfo(logPrefix() + line(event, id, first, second));
                         emit(bridge->*bridgeSignal)(id, first, second);
                     });
}

// Failure twin of relayPairSuccess. The line maker's text goes to logNotification together with
// the notification, so the log ties the reason to the operation id.
template <typename CoreSignal, typename BridgeSignal>
void relayPairFailure(CdrcBridge* bridge, BridgeAssets* assets, CoreSignal coreSignal, BridgeSignal bridgeSignal,
                      const char* event, PairLine line) {
    QObject::connect(assets, coreSignal, bridge,
                     [bridge, bridgeSignal, event, line](uint32_t id, const QString& first, const QString& second,
                                                         const cdrc::Notification& n) {
                         bridge->logNotification(line(event, id, first, second), n);
                         emit(bridge->*bridgeSignal)(id, first, second, n);
                     });
}

}  // namespace

// Call once for each assets object, before operations are started on it, or their outcomes are
// missed. Qt does not merge repeated connections to lambdas, so a second call for the same object
// would log and emit a domain or message outcome twice. With no assets object nothing is
// connected.
void CdrcBridge::connectAssetSignals() {
    if (!userAssets) return;
    BridgeAssets* assets = userAssets.get();
    relayDomainOutcomes(assets);
    relayVisibleUserOutcomes(assets);
    relayAuditOutcomes(assets);
    relayMessageOutcomes(assets);
    relayEncryptionOutcomes(assets);
    relayCoreReports(assets);
}

void CdrcBridge::relayDomainOutcomes(BridgeAssets* assets) {
    connect(assets, &BridgeAssets::DomainCreated, this, [this](uint32_t id, const QString& code) {
        logInfo(logPrefix() + codeLine("DomainCreated", id, "domainCode", code));
        emit domainCreated(id, code);
    });
    // A failed creation has no domain code to report, only the id, so the code relays do not fit.
    connect(assets, &BridgeAssets::DomainCreateFailed, this, [this](uint32_t id, const cdrc::Notification& n) {
        logNotification(operationLine("DomainCreateFailed", id), n);
        // Stored before the signal goes out, so a slot of domainCreateFailed can ask
        // domainCreateFailureMessage for this id straight away.
        domainCreateFailures.insert(id, n);
        emit domainCreateFailed(id, n);
    });
    // From here each row pairs a core signal with a bridge signal whose name may differ:
    // DomainUpdated goes out as domainDescUpdated. The event text is the core's name, so search
    // the log for that one.
    relayCodeSuccess(this, assets, &BridgeAssets::DomainUpdated, &CdrcBridge::domainDescUpdated, "DomainUpdated",
                     "domainCode");
    relayCodeFailure(this, assets, &BridgeAssets::DomainUpdateFailed, &CdrcBridge::domainDescUpdateFailed,
                     "DomainUpdateFailed", "domainCode");
    relayCodeSuccess(this, assets, &BridgeAssets::CloseDomainSuccess, &CdrcBridge::domainClosed, "CloseDomainSuccess",
                     "domainCode");
    relayCodeFailure(this, assets, &BridgeAssets::CloseDomainFailed, &CdrcBridge::domainCloseFailed,
                     "CloseDomainFailed", "domainCode");
    relayCodeSuccess(this, assets, &BridgeAssets::DeleteDomainSuccess, &CdrcBridge::domainDeleted,
                     "DeleteDomainSuccess", "domainCode");
    relayCodeFailure(this, assets, &BridgeAssets::DeleteDomainFailed, &CdrcBridge::domainDeleteFailed,
                     "DeleteDomainFailed", "domainCode");
    relayCodeSuccess(this, assets, &BridgeAssets::ArchiveDomainSuccess, &CdrcBridge::domainArchived,
                     "ArchiveDomainSuccess", "domainCode");
    relayCodeFailure(this, assets, &BridgeAssets::ArchiveDomainFailed, &CdrcBridge::domainArchiveFailed,
                     "ArchiveDomainFailed", "domainCode");
    relayCodeSuccess(this, assets, &BridgeAssets::UnarchiveDomainSuccess, &CdrcBridge::domainUnarchived,
                     "UnarchiveDomainSuccess", "domainCode");
    relayCodeFailure(this, assets, &BridgeAssets::UnarchiveDomainFailed, &CdrcBridge::domainUnarchiveFailed,
                     "UnarchiveDomainFailed", "domainCode");
}

// Visible users of a domain: the user id reaches the log only hashed.
void CdrcBridge::relayVisibleUserOutcomes(BridgeAssets* assets) {
    // The signals still carry the plain user id; only the log line holds the hash. That rests on
    // domainUserLine being given in all four rows, as another line maker could write the id in the
    // clear.
    relayPairSuccess(this, assets, &BridgeAssets::AddUserToDomainSuccess, &CdrcBridge::addUserToDomainSuccess,
                     "AddUserToDomainSuccess", &domainUserLine);
    relayPairFailure(this, assets, &BridgeAssets::AddUserToDomainFailed, &CdrcBridge::addUserToDomainFailed,
                     "AddUserToDomainFailed", &domainUserLine);
    relayPairSuccess(this, assets, &BridgeAssets::RemoveUserFromDomainSuccess, &CdrcBridge::removeUserFromDomainSuccess,
                     "RemoveUserFromDomainSuccess", &domainUserLine);
    relayPairFailure(this, assets, &BridgeAssets::RemoveUserFromDomainFailed, &CdrcBridge::removeUserFromDomainFailed,
                     "RemoveUserFromDomainFailed", &domainUserLine);
}

// A request is known by two codes, audit and file, and takes the pair relays; an instance request
// has a single code and takes the code relays, labelled instanceCode.
void CdrcBridge::relayAuditOutcomes(BridgeAssets* assets) {
    relayPairSuccess(this, assets, &BridgeAssets::AuditRequestSuccess, &CdrcBridge::auditRequestSuccess,
                     "AuditRequestSuccess", &auditLine);
    relayPairFailure(this, assets, &BridgeAssets::AuditRequestFailed, &CdrcBridge::auditRequestFailed,
                     "AuditRequestFailed", &auditLine);
    relayCodeSuccess(this, assets, &BridgeAssets::AuditInstanceRequestSuccess, &CdrcBridge::auditInstanceRequestSuccess,
                     "AuditInstanceRequestSuccess", "instanceCode");
    relayCodeFailure(this, assets, &BridgeAssets::AuditInstanceRequestFailed, &CdrcBridge::auditInstanceRequestFailed,
                     "AuditInstanceRequestFailed", "instanceCode");
}

// Messages: every success is followed by a fresh list.
void CdrcBridge::relayMessageOutcomes(BridgeAssets* assets) {
    // Connected by hand because relayCodeSuccess has no step after the emit. Listeners hear of the
    // read message first and get the new list afterwards.
    connect(assets, &BridgeAssets::MessageRead, this, [this](uint32_t id, const QString& code) {
        logInfo(logPrefix() + codeLine("MessageRead", id, "messageCode", code));
        emit messageRead(id, code);
        loadMessageList();
    });
    // Failures do not reload: the list already shown is left as it was.
    relayCodeFailure(this, assets, &BridgeAssets::MessageReadFailed, &CdrcBridge::messageReadFailed,
                     "MessageReadFailed", "messageCode");
    // This outcome carries no code, only the operation id, but the order is the same: log, signal,
    // then the fresh list.
    connect(assets, &BridgeAssets::AllMessagesRead, this, [this](uint32_t id) {
        logInfo(logPrefix() + operationLine("AllMessagesRead", id));
        emit allMessagesRead(id);
        loadMessageList();
    });
    connect(assets, &BridgeAssets::AllMessagesReadFailed, this, [this](uint32_t id, const cdrc::Notification& n) {
        logNotification(operationLine("AllMessagesReadFailed", id), n);
        emit allMessagesReadFailed(id, n);
    });
    connect(assets, &BridgeAssets::MessageDeleted, this, [this](uint32_t id, const QString& code) {
        logInfo(logPrefix() + codeLine("MessageDeleted", id, "messageCode", code));
        emit messageDeleted(id, code);
        loadMessageList();
    });
    relayCodeFailure(this, assets, &BridgeAssets::MessageDeleteFailed, &CdrcBridge::messageDeleteFailed,
                     "MessageDeleteFailed", "messageCode");
}

// File encryptions started by this bridge in this session; others are ignored.
void CdrcBridge::relayEncryptionOutcomes(BridgeAssets* assets) {
    // The entry is found because encryptFile inserts it before it starts the handle. The core's
    // event brings only an id, so the paths for the log and the signal come from the entry, which
    // stays in place for the later events.
    connect(assets, &BridgeAssets::CryptoOperationStart, this, [this](uint32_t id) {
        const auto it = pendingEncryptions.constFind(id);
        if (it == pendingEncryptions.constEnd()) return;
        logInfo(encryptionLine("CryptoOperationStart", id, it->source, it->target));
        emit encryptFileStarted(id, it->source, it->target);
    });
    // Progress is passed on without a log line, and it leaves the entry alone.
    connect(assets, &BridgeAssets::CryptoOperationProgress, this,
            [this](uint32_t id, uint64_t processed, uint64_t total) {
                const auto it = pendingEncryptions.constFind(id);
                if (it == pendingEncryptions.constEnd()) return;
                emit encryptFileProgress(id, it->source, it->target, processed, total);
            });
    // Failure, finish and cancellation are the three endings, and each takes the entry out of
    // pendingEncryptions. Whatever arrives later for the same id is then ignored, so a job reports
    // one ending.
    connect(assets, &BridgeAssets::CryptoOperationFailed, this, &CdrcBridge::relayCryptoFailed);
    connect(assets, &BridgeAssets::CryptoOperationFinish, this, &CdrcBridge::relayCryptoFinish);
    connect(assets, &BridgeAssets::CryptoOperationCanceled, this, [this](uint32_t id) {
        const auto it = pendingEncryptions.constFind(id);
        if (it == pendingEncryptions.constEnd()) return;
        // Copied first, because erase invalidates the iterator and the paths are still needed. The
        // entry goes before the signal is emitted, so a slot that calls encryptFile again for the
        // same target does not find this job still holding it.
        const PendingEncryption job = *it;
        pendingEncryptions.erase(it);
        logInfo(encryptionLine("CryptoOperationCanceled", id, job.source, job.target));
        emit encryptFileCanceled(id, job.source, job.target);
    });
}

// Reports of the session's core objects.
void CdrcBridge::relayCoreReports(BridgeAssets* assets) {
    // The notification is only logged; the message itself reaches the interface through the
    // reloaded list.
    connect(assets, &BridgeAssets::MessageReceived, this, [this](const cdrc::Notification& n) {
        logNotification(QStringLiteral("corelib MessageReceived"), n);
        loadMessageList();
    });
    // Warnings end in the log and raise no bridge signal, while errors below are also handed to
    // captureCoreError.
    connect(assets, &BridgeAssets::WarningOccurred, this,
            [this](const cdrc::Notification& n) { logNotification(QStringLiteral("corelib WarningOccurred"), n); });
    connect(assets, &BridgeAssets::ErrorOccurred, this, [this](const cdrc::Notification& n) {
        logNotification(QStringLiteral("corelib ErrorOccurred"), n);
        captureCoreError(n);
    });
    // Both lists are asked for before dataSynced goes out. loadMessageList emits within its own
    // call, so a listener of dataSynced has the new messages by then.
    connect(assets, &BridgeAssets::DataSyncFinished, this, [this](uint32_t id) {
        logInfo(logPrefix() + operationLine("DataSyncFinished", id));
        loadDomainList();
        loadMessageList();
        emit dataSynced();
    });
}

// Ends a job the core reports as failed. An id that encryptFile did not register, or one already
// ended, is dropped without a log line.
void CdrcBridge::relayCryptoFailed(uint32_t operationId, const cdrc::Notification& notification) {
    const auto it = pendingEncryptions.constFind(operationId);
    if (it == pendingEncryptions.constEnd()) return;
    // As on cancellation, copy, then erase, then emit: the target is free again when listeners
    // hear of the failure.
    const PendingEncryption job = *it;
    pendingEncryptions.erase(it);
    // One arg call for all three values: a path containing "%3" is not mistaken for a place to
    // fill. The prefix is left out because the line goes to logNotification, so encryptionLine is
    // not used here.
    logNotification(QStringLiteral("corelib CryptoOperationFailed operationId=%1 source=\"%2\" target=\"%3\"")
                        .arg(QString::number(operationId), job.source, job.target),
                    notification);
    emit encryptFileFailed(operationId, job.source, job.target, notification);
}

// The finish event alone does not count as success; the file on disk decides. This works because
// encryptFile refuses a target that already exists, so a file found now was not there when the job
// was accepted.
void CdrcBridge::relayCryptoFinish(uint32_t operationId) {
    const auto it = pendingEncryptions.constFind(operationId);
    if (it == pendingEncryptions.constEnd()) return;
    const PendingEncryption job = *it;
    pendingEncryptions.erase(it);
    // A job that failed without saying why leaves no target file.
    if (QFileInfo(job.target).isFile()) {
        logInfo(encryptionLine("CryptoOperationFinish success", operationId, job.source, job.target));
        emit encryptFileSucceeded(operationId, job.source, job.target);
    } else {
        qWarning().noquote() << encryptionLine("CryptoOperationFinish without target file", operationId, job.source,
                                               job.target);
        // Listeners get the same signal as for a reported failure, but with a default
        // notification, since the core gave no reason. The id is the job's own, unlike the 0 of
        // requests that encryptFile refuses.
        emit encryptFileFailed(operationId, job.source, job.target, cdrc::Notification());
    }
}

// Picks the first text that is not blank: localized, then default, then the fallback. A localized
// text of only spaces with the default "Disk full" gives "Disk full". The fallback is returned
// exactly as given, untrimmed.
QString CdrcBridge::notificationText(const cdrc::Notification& notification, const QString& fallback) {
    if (notification.code == cdrc::Notification::kEmptyNotification) return fallback;
    QString text = notification.Localized().trimmed();
    if (text.isEmpty()) text = notification.DefaultText().trimmed();
    return text.isEmpty() ? fallback : text;
}

// Takes either a notification, or a value convertible to one, or anything else that can be shown
// as text.
QString CdrcBridge::notificationMessage(const QVariant& notification, const QString& fallback) const {
    const QMetaType notificationType = QMetaType::fromType<cdrc::Notification>();
    if (QMetaType::canConvert(notification.metaType(), notificationType)) {
        cdrc::Notification value;
        // A variant that already holds a Notification is read directly. For other types canConvert
        // only tells that a conversion exists; it can still fail for this value, and then value is
        // reset so that nothing half converted is shown.
        if (notification.metaType() == notificationType) {
            value = notification.value<cdrc::Notification>();
        } else if (!QMetaType::convert(notification.metaType(), notification.constData(), notificationType, &value)) {
            value = cdrc::Notification();
        }
        return notificationText(value, fallback);
    }
    // A plain text is shown trimmed, and a number as its digits. An invalid variant gives an empty
    // string and so ends in the fallback, which is trimmed here, unlike on the notification path.
    const QString text = notification.toString().trimmed();
    return text.isEmpty() ? fallback.trimmed() : text;
}

// The stored reason comes first, then the caller's fallback, then the general text. Only failures
// that came through DomainCreateFailed are stored, so for any other id the search finds nothing
// and the fallback applies.
QString CdrcBridge::domainCreateFailureMessage(uint32_t operation_id, const QString& fallback) const {
    const auto failure = domainCreateFailures.constFind(operation_id);
    if (failure != domainCreateFailures.constEnd()) {
        // The general text stands in for a notification without words, not the caller's fallback.
        // A stored failure with no text therefore shows "Security domain creation failed" even if
        // the caller passed something else.
        const QString stored = notificationText(*failure, tr("Security domain creation failed")).trimmed();
        if (!stored.isEmpty()) return stored;
    }
    // A fallback of only spaces counts as none, so the caller gets the general text instead of a
    // blank message.
    const QString trimmedFallback = fallback.trimmed();
    if (!trimmedFallback.isEmpty()) return trimmedFallback;
    return tr("Security domain creation failed");
}
