/*
 * Lets QML run against objects whose answers the test controls. Properties hold the prepared data,
 * and a load invokable records its call and then emits the matching loaded signal within the same
 * call. Invokables that change something stop at the record: the success or failure signal comes
 * from the test, which can emit it because Qt signals are public. encryptFile sits between the two
 * and answers by itself only when a refusal is set. The properties have to be filled before the
 * interface asks, since an answer uses what they hold at that moment.
 */
#pragma once

// Stand-ins for the two bridge objects QML reaches as "CdrcBridge" and
// "FileTransferBridge": the same signals with the same argument types, every
// invokable recorded. The load invokables answer synchronously, as the real
// bridge does, with data a test or the preview launcher put in beforehand.

#include "CallRecorder.h"

#include <cdrc/Notification.h>

#include <QVariant>

#include <cstdint>

// The properties have no notify signals, so writing one changes the next answer but does not
// refresh a QML binding; data reaches the interface through the loaded signals. On an object
// shared by several test cases, both the call list and these properties carry over until they are
// reset.
class MockCdrcBridge : public CallRecorder {
    Q_OBJECT
    // What the load invokables answer with.
    Q_PROPERTY(QVariantList domains MEMBER domains_)
    Q_PROPERTY(QVariantList messages MEMBER messages_)
    Q_PROPERTY(QVariantMap summaries MEMBER summaries_)  // domain code -> summary
    Q_PROPERTY(QVariantMap instances MEMBER instances_)  // domain code -> list
    Q_PROPERTY(QVariantMap audits MEMBER audits_)        // "<code>/<applyType>" -> list
    // A notification set here makes encryptFile refuse at once with it.
    Q_PROPERTY(QVariant encryptRefusal MEMBER encryptRefusal_)
    // When set, encryptedTargetFilePath finds no free name.
    Q_PROPERTY(bool targetNamesTaken MEMBER targetNamesTaken_)

public:
    explicit MockCdrcBridge(QObject* parent = nullptr);

    // The tokens are recorded as passed, in third and fourth place, so
    // lastArgs("setCurrentUser")[2] is the access token.
    Q_INVOKABLE void setCurrentUser(const QString& userId, const QString& userName, const QString& accessToken,
                                    const QString& refreshToken);
    Q_INVOKABLE void clearCurrentUser();
    // The answer arrives before the call returns, so a handler for domainListLoaded must be
    // connected beforehand.
    Q_INVOKABLE void loadDomainList();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void loadInstances(const QString& domainCode);
    // An unknown code is answered with an empty map, not with a failure.
    Q_INVOKABLE void loadDomainSummary(const QString& domainCode);
    Q_INVOKABLE void loadAudits(const QString& domainCode, int applyType);
    // Recorded only, like the other operations on a domain and its users. The test plays the
    // server by emitting the success or failure signal.
    Q_INVOKABLE void createDomain(const QVariantMap& info);
    Q_INVOKABLE void closeDomain(const QString& domainCode);
    Q_INVOKABLE void deleteDomain(const QString& domainCode);
    Q_INVOKABLE void archiveDomain(const QString& domainCode);
    Q_INVOKABLE void unarchiveDomain(const QString& domainCode);
    Q_INVOKABLE void updateDomainDesc(const QString& domainCode, const QString& desc);
    Q_INVOKABLE void addUserToDomain(const QString& domainCode, const QString& userId);
    Q_INVOKABLE void removeUserFromDomain(const QString& domainCode, const QString& userId);
    // Not recorded, so asking for the text does not disturb order checks on callNames().
    Q_INVOKABLE QString domainCreateFailureMessage(uint32_t operation_id, const QString& fallback) const;
    Q_INVOKABLE void auditInstanceRequest(const QString& instanceCode, bool approved);
    // The two codes, the decision and the reason are recorded in this order, also when the reason
    // is empty.
    Q_INVOKABLE void auditRequest(const QString& auditCode, const QString& fileCode, bool approved,
                                  const QString& reason);
    // Accepts a notification or a plain value; the two differ in whether the fallback is trimmed.
    Q_INVOKABLE QString notificationMessage(const QVariant& notification, const QString& fallback) const;
    Q_INVOKABLE void loadMessageList();
    // Leaves `messages` alone: a later loadMessageList() answers with the same list unless the
    // test changes it.
    Q_INVOKABLE void readMessage(const QString& messageCode);
    Q_INVOKABLE void readAllMessages();
    Q_INVOKABLE void deleteMessage(const QString& messageCode);
    // Touches no file. With `encryptRefusal` set, encryptFileFailed fires before this returns, so
    // the caller must be ready for it during the call.
    Q_INVOKABLE void encryptFile(const QString& sourceFile, const QString& targetFile, const QString& publicKey);
    // An empty result means that no target name could be found, and callers have to handle it
    // before they call encryptFile.
    Q_INVOKABLE QString encryptedTargetFilePath(const QString& sourceFile, const QString& outputDir) const;

    // Test helpers: a notification of a code with its named parameters, and
    // the empty notification the bridge's refusals carry.
    Q_INVOKABLE QVariant makeNotification(int code, const QVariantMap& params = {}, int type = 0) const;
    // Differs from an unset QVariant: this one has the notification type, so as `encryptRefusal`
    // it does cause a refusal.
    Q_INVOKABLE QVariant emptyNotification() const;

signals:
    // Emitted by loadMessageList() itself, whereas the read and delete results after it come from
    // the test.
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
    // The one failure signal the mock raises by itself, and then with operation id 0.
    void encryptFileFailed(uint32_t operation_id, QString source_file, QString target_file,
                           cdrc::Notification notification);
    void encryptFileCanceled(uint32_t operation_id, QString source_file, QString target_file);
    // This signal and the three after it are the synchronous answers of the load invokables.
    void domainListLoaded(QVariantList domains);
    void domainSummaryLoaded(QString domainCode, QVariantMap summary);
    void instancesLoaded(QString domainCode, QVariantList instances);
    // Repeats both request arguments, so that a handler can match the list to the view that asked
    // for it.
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
    // Carries no operation id, so a handler cannot tie it to one call.
    void coreErrorOccurred(cdrc::Notification notification);
    void dataSynced();

private:
    QVariantList domains_;
    QVariantList messages_;
    QVariantMap summaries_;
    QVariantMap instances_;
    // One flat map with a joined key, which lets a test set the lists of one domain separately for
    // each applyType.
    QVariantMap audits_;
    // Invalid at first, which means no refusal. A plain string put here has no effect either,
    // since encryptFile looks for a notification.
    QVariant encryptRefusal_;
    bool targetNamesTaken_ = false;
};

// sendFile and cancel do not change `busy` or emit a stage. A test plays a transfer by writing
// `busy` and emitting the signals in the order it wants to see handled.
class MockFileTransferBridge : public CallRecorder {
    Q_OBJECT
    Q_PROPERTY(bool available MEMBER available_)
    Q_PROPERTY(bool busy MEMBER busy_)

public:
    using CallRecorder::CallRecorder;

    // Reads the same field as the property `available`, so the two forms agree. This query is not
    // recorded.
    Q_INVOKABLE bool isAvailable() const { return available_; }
    Q_INVOKABLE void sendFile(const QString& filePath) { record(QStringLiteral("sendFile"), {filePath}); }
    Q_INVOKABLE void cancel() { record(QStringLiteral("cancel")); }
    Q_INVOKABLE bool isBusy() const { return busy_; }

signals:
    // None of these signals is emitted by the mock.
    void roomCodeReady(QString roomCode);
    void stageChanged(QString stageText);
    void transferProgress(quint64 processedBytes, quint64 totalBytes);
    void transferSucceeded(QString filePath, quint64 totalBytes);
    void transferFailed(QString message);

private:
    // Available and idle by default, so a test only sets up the exceptions.
    bool available_ = true;
    bool busy_ = false;
};
