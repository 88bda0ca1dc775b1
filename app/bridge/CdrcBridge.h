#pragma once

// The object through which the QML interface works with the core library for
// one signed-in user at a time (context property "CdrcBridge"). It owns the
// user's core façade, relays the façade's outcomes as signals of its own and
// answers the interface's list queries. It holds no business logic: it checks
// the session, converts arguments, logs and forwards.
//
// The class is spread over one source file per family:
//   CdrcBridge.cpp             construction, session, sync, shared helpers
//   CdrcBridgeRelays.cpp       core signal relays and failure texts
//   CdrcBridgeDomainViews.cpp  domain and instance lists and summaries
//   CdrcBridgeDomainOps.cpp    operations on security domains
//   CdrcBridgeMessages.cpp     the message list and message operations
//   CdrcBridgeAudits.cpp       audit views and decisions
//   CdrcBridgeEncryption.cpp   file-encryption requests
//   CoreUserAssets.cpp         the real façade
//
// Everything runs on the interface thread, except coreLogSink.

#include "bridge/BridgeAssets.h"
#include "bridge/BridgeProfile.h"
#include "bridge/BridgeTime.h"

#include "cdrc/Logger.h"
#include "cdrc/Notification.h"
#include "cdrc/UserInfo.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

class CrashReportSink;
class QTimer;

class CdrcBridge : public QObject {
    Q_OBJECT

public:
    // `createAssets` makes each session's façade (CoreUserAssets::create for
    // the real core); core log records become breadcrumbs in `reports`; an
    // empty `serverUrl` stands for the profile's REST address. `reports` and
    // `profile` must outlive the bridge.
    CdrcBridge(const QString& metaDbPath, const QString& dataRoot, const QString& serverUrl, const QString& credential,
               BridgeAssetsFactory createAssets, CrashReportSink& reports, const BridgeProfile& profile,
               QObject* parent = nullptr);
    ~CdrcBridge() override;

    // One-time set-up after construction: the core log file and the sink that
    // turns core log records into crash-report breadcrumbs.
    void initialize();
    // Ends the session without signals and removes the core log sink.
    void shutdown();

    void triggerSyncData();
    void startSyncTimer();
    void stopSyncTimer();

    QString userDomainDbPath(const QString& userId) const;

    // The first 12 lower-case hex digits of the SHA-256 of the trimmed text;
    // "<empty>" for blank text. User ids reach the log only in this form.
    static QString hashForLog(const QString& text);
    // Warning line in category "cdrc" and a crash-report breadcrumb.
    void logNotification(const QString& context, const cdrc::Notification& notification) const;
    static QVariantMap notificationParamsToMap(const cdrc::Notification& notification);
    // What the core log sink does with one record (runs on any thread).
    static void coreLogSink(CrashReportSink& reports, cdrc::detail::LogSeverity severity, const QString& message,
                            const cdrc::detail::LogFields& fields);
    // The crash-report reason of an initialisation failure: the code's name,
    // "unknown_notification" for a code outside the list.
    static QString notificationReasonCode(const cdrc::Notification& notification);

    // Conversions of the domain and instance views.
    QVariantMap domainInfoToSummary(const cdrc::DomainInfo& domain) const;
    QVariantMap domainInfoToSummary(const cdrc::DomainInfo& domain, const bridgetime::LocalTexts& times) const;
    QVariantMap instanceInfoToVariant(const cdrc::InstanceInfo& instance) const;
    QString resolveUserNameWithCache(const QHash<QString, QString>& names, const QString& userId);
    static void addUserName(QHash<QString, QString>& names, const QString& userId, const QString& userName);

    // The text of a notification: the fallback for the empty notification,
    // else its localized text, its default text or the fallback.
    static QString notificationText(const cdrc::Notification& notification, const QString& fallback);

    // Session.
    Q_INVOKABLE void setCurrentUser(const QString& userId, const QString& userName, const QString& accessToken,
                                    const QString& refreshToken);
    Q_INVOKABLE void clearCurrentUser();

    // Domain and instance views.
    Q_INVOKABLE void loadDomainList();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void loadInstances(const QString& domainCode);
    Q_INVOKABLE void loadDomainSummary(const QString& domainCode);

    // Failure texts.
    Q_INVOKABLE QString domainCreateFailureMessage(uint32_t operation_id, const QString& fallback) const;
    Q_INVOKABLE QString notificationMessage(const QVariant& notification, const QString& fallback) const;

    // Domain operations. Refusals (no session, an empty code or user id, an
    // inactive domain) come inside the call as the failure signal with
    // operation id 0; started operations answer later with their own id.
    Q_INVOKABLE void createDomain(const QVariantMap& info);
    Q_INVOKABLE void closeDomain(const QString& domainCode);
    Q_INVOKABLE void deleteDomain(const QString& domainCode);
    Q_INVOKABLE void archiveDomain(const QString& domainCode);
    Q_INVOKABLE void unarchiveDomain(const QString& domainCode);
    Q_INVOKABLE void updateDomainDesc(const QString& domainCode, const QString& desc);
    Q_INVOKABLE void addUserToDomain(const QString& domainCode, const QString& userId);
    Q_INVOKABLE void removeUserFromDomain(const QString& domainCode, const QString& userId);
    // Closed, or never created on the server, by the core's cached record; a
    // domain without a record is not inactive.
    bool isDomainInactiveForOperation(const QString& domainCode) const;

    // Messages; the operations refuse as the domain operations do.
    Q_INVOKABLE void loadMessageList();
    Q_INVOKABLE void readMessage(const QString& messageCode);
    Q_INVOKABLE void readAllMessages();
    Q_INVOKABLE void deleteMessage(const QString& messageCode);

    // Audit views and decisions.
    Q_INVOKABLE void loadAudits(const QString& domainCode, int applyType);
    Q_INVOKABLE void auditInstanceRequest(const QString& instanceCode, bool approved);
    Q_INVOKABLE void auditRequest(const QString& auditCode, const QString& fileCode, bool approved,
                                  const QString& reason);

    // File encryption: a free name for the sealed file, and the request.
    Q_INVOKABLE void encryptFile(const QString& sourceFile, const QString& targetFile, const QString& publicKey);
    Q_INVOKABLE QString encryptedTargetFilePath(const QString& sourceFile, const QString& outputDir) const;

signals:
    void messageListLoaded(QVariantList messages);
    void messageRead(uint32_t operation_id, QString message_code);
    void messageReadFailed(uint32_t operation_id, QString message_code, cdrc::Notification notification);
    void allMessagesRead(uint32_t operation_id);
    void allMessagesReadFailed(uint32_t operation_id, cdrc::Notification notification);
    void messageDeleted(uint32_t operation_id, QString message_code);
    void messageDeleteFailed(uint32_t operation_id, QString message_code, cdrc::Notification notification);
    void encryptFileStarted(uint32_t operation_id, QString source_file, QString target_file);
    void encryptFileProgress(uint32_t operation_id, QString source_file, QString target_file, quint64 processed_bytes,
                             quint64 total_bytes);
    void encryptFileSucceeded(uint32_t operation_id, QString source_file, QString target_file);
    void encryptFileFailed(uint32_t operation_id, QString source_file, QString target_file,
                           cdrc::Notification notification);
    void encryptFileCanceled(uint32_t operation_id, QString source_file, QString target_file);
    void domainListLoaded(QVariantList domains);
    void domainSummaryLoaded(QString domainCode, QVariantMap summary);
    void instancesLoaded(QString domainCode, QVariantList instances);
    void auditsLoaded(QString domainCode, int applyType, QVariantList audits);
    void domainCreated(uint32_t operation_id, QString domain_code);
    void domainCreateFailed(uint32_t operation_id, cdrc::Notification notification);
    void domainClosed(uint32_t operation_id, QString domain_code);
    void domainCloseFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void domainDeleted(uint32_t operation_id, QString domain_code);
    void domainDeleteFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void domainArchived(uint32_t operation_id, QString domain_code);
    void domainArchiveFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void domainUnarchived(uint32_t operation_id, QString domain_code);
    void domainUnarchiveFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void domainDescUpdated(uint32_t operation_id, QString domain_code);
    void domainDescUpdateFailed(uint32_t operation_id, QString domain_code, cdrc::Notification notification);
    void addUserToDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void addUserToDomainFailed(uint32_t operation_id, QString domain_code, QString user_id,
                               cdrc::Notification notification);
    void removeUserFromDomainSuccess(uint32_t operation_id, QString domain_code, QString user_id);
    void removeUserFromDomainFailed(uint32_t operation_id, QString domain_code, QString user_id,
                                    cdrc::Notification notification);
    void auditRequestSuccess(uint32_t operation_id, QString audit_code, QString file_code);
    void auditRequestFailed(uint32_t operation_id, QString audit_code, QString file_code,
                            cdrc::Notification notification);
    void auditInstanceRequestSuccess(uint32_t operation_id, QString instance_code);
    void auditInstanceRequestFailed(uint32_t operation_id, QString instance_code, cdrc::Notification notification);
    void coreErrorOccurred(cdrc::Notification notification);
    void dataSynced();

private:
    friend struct CdrcBridgeTestAccess;

    struct PendingEncryption {
        QString source;
        QString target;
    };

    // A session change asked for while a façade call waits in its nested
    // event loop; the latest one is carried out when that call has returned.
    struct SessionRequest {
        enum Kind { kSetUser, kClear, kShutdown };
        Kind kind = kClear;
        QString userId;
        QString userName;
        QString accessToken;
        QString refreshToken;
    };

    // Counts a façade call that may run a nested event loop while it lives.
    class NestedCall {
    public:
        explicit NestedCall(CdrcBridge& bridge) : bridge_(bridge) { ++bridge_.nestedCalls; }
        ~NestedCall() { --bridge_.nestedCalls; }
        NestedCall(const NestedCall&) = delete;
        NestedCall& operator=(const NestedCall&) = delete;

    private:
        CdrcBridge& bridge_;
    };

    // A user session exists and its façade has finished initialising.
    bool hasSession() const { return userAssets != nullptr && !initializing; }
    bool deferSessionChange(SessionRequest request);
    void applyDeferredSessionChange();
    void sessionReset();
    void endSession();
    void reportInitializationFailure();
    void emitEmptyLists();
    // Connects a new session's façade to the bridge, one group of outcomes at a
    // time (CdrcBridgeRelays.cpp).
    void connectAssetSignals();
    void relayDomainOutcomes(BridgeAssets* assets);
    void relayVisibleUserOutcomes(BridgeAssets* assets);
    void relayAuditOutcomes(BridgeAssets* assets);
    void relayMessageOutcomes(BridgeAssets* assets);
    void relayEncryptionOutcomes(BridgeAssets* assets);
    void relayCoreReports(BridgeAssets* assets);
    void captureCoreError(const cdrc::Notification& notification);
    void relayCryptoFinish(uint32_t operationId);

    // One operation on a domain (CdrcBridgeDomainOps.cpp).
    struct DomainOperation;
    void runDomainOperation(const DomainOperation& operation);
    // Logs a started operation's id with the line's details, then starts it.
    static void submit(cdrc::Handle handle, const QString& name, const QString& details);
    // Marking one message read or deleting it (CdrcBridgeMessages.cpp).
    void runMessageOperation(const char* name, const QString& messageCode,
                             void (CdrcBridge::*failed)(uint32_t, QString, cdrc::Notification),
                             cdrc::Handle (BridgeAssets::*start)(const QString&));
    void relayCryptoFailed(uint32_t operationId, const cdrc::Notification& notification);

    std::unique_ptr<BridgeAssets> userAssets;
    QTimer* syncTimer = nullptr;
    const QString metaDbPath;
    const QString cdrcDataRoot;
    const QString serverUrl;
    const QString credential;
    QString currentUserId;
    QString currentUserName;
    bool initializing = false;
    cdrc::Notification lastCoreError;
    QHash<QString, QList<cdrc::UserInfo>> domainVisibleUsersCache;
    QHash<QString, QString> userNameCache;
    // Failed domain creations by operation id. The failure is kept, not its
    // text: domainCreateFailureMessage tells it in the language of the
    // moment (the empty notification: the default text).
    QHash<uint32_t, cdrc::Notification> domainCreateFailures;
    QHash<uint32_t, PendingEncryption> pendingEncryptions;

    const BridgeAssetsFactory createAssets;
    CrashReportSink& reports;
    const BridgeProfile& profile;
    int nestedCalls = 0;
    std::optional<SessionRequest> deferredSessionChange;
};
