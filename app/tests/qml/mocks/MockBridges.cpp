/*
 * Implements the bridge mock as recording plus canned answers. A load method records the call,
 * looks its answer up in the property maps and emits it before returning. Methods that would
 * change something on a server just record, and the const text and path helpers compute a result
 * without recording.
 */
#include "MockBridges.h"

#include <QFileInfo>
#include <QMetaType>

MockCdrcBridge::MockCdrcBridge(QObject* parent) : CallRecorder(parent) {
    // uint32_t is a typedef, so a lookup by that name finds nothing until the name is registered;
    // the signals below spell their operation ids with it.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<cdrc::Notification>("cdrc::Notification");
}

void MockCdrcBridge::setCurrentUser(const QString& userId, const QString& userName, const QString& accessToken,
                                    const QString& refreshToken) {
    record(QStringLiteral("setCurrentUser"), {userId, userName, accessToken, refreshToken});
}

void MockCdrcBridge::clearCurrentUser() { record(QStringLiteral("clearCurrentUser")); }

void MockCdrcBridge::loadDomainList() {
    // Recorded before the signal goes out, so a call that a handler makes in response stands after
    // this one in callNames().
    record(QStringLiteral("loadDomainList"));
    emit domainListLoaded(domains_);
}

// Does not emit dataSynced or reload anything; a test that wants the sync to finish emits the
// signal itself.
void MockCdrcBridge::refresh() { record(QStringLiteral("refresh")); }

void MockCdrcBridge::loadInstances(const QString& domainCode) {
    record(QStringLiteral("loadInstances"), {domainCode});
    // A code without an entry gives an invalid value, which toList() turns into an empty list, so
    // the interface still gets its answer.
    emit instancesLoaded(domainCode, instances_.value(domainCode).toList());
}

void MockCdrcBridge::loadDomainSummary(const QString& domainCode) {
    record(QStringLiteral("loadDomainSummary"), {domainCode});
    emit domainSummaryLoaded(domainCode, summaries_.value(domainCode).toMap());
}

void MockCdrcBridge::loadAudits(const QString& domainCode, int applyType) {
    record(QStringLiteral("loadAudits"), {domainCode, applyType});
    // The key joins both arguments: domain "D1" with applyType 2 reads the entry "D1/2". A missing
    // entry answers with an empty list.
    emit auditsLoaded(domainCode, applyType,
                      audits_.value(domainCode + QLatin1Char('/') + QString::number(applyType)).toList());
}

void MockCdrcBridge::createDomain(const QVariantMap& info) { record(QStringLiteral("createDomain"), {info}); }
void MockCdrcBridge::closeDomain(const QString& code) { record(QStringLiteral("closeDomain"), {code}); }
void MockCdrcBridge::deleteDomain(const QString& code) { record(QStringLiteral("deleteDomain"), {code}); }
void MockCdrcBridge::archiveDomain(const QString& code) { record(QStringLiteral("archiveDomain"), {code}); }
void MockCdrcBridge::unarchiveDomain(const QString& code) { record(QStringLiteral("unarchiveDomain"), {code}); }

void MockCdrcBridge::updateDomainDesc(const QString& domainCode, const QString& desc) {
    record(QStringLiteral("updateDomainDesc"), {domainCode, desc});
}

void MockCdrcBridge::addUserToDomain(const QString& domainCode, const QString& userId) {
    record(QStringLiteral("addUserToDomain"), {domainCode, userId});
}

void MockCdrcBridge::removeUserFromDomain(const QString& domainCode, const QString& userId) {
    record(QStringLiteral("removeUserFromDomain"), {domainCode, userId});
}

// The operation id is ignored, so the caller sees its own fallback without surrounding spaces.
QString MockCdrcBridge::domainCreateFailureMessage(uint32_t, const QString& fallback) const {
    return fallback.trimmed();
}

void MockCdrcBridge::auditInstanceRequest(const QString& instanceCode, bool approved) {
    record(QStringLiteral("auditInstanceRequest"), {instanceCode, approved});
}

void MockCdrcBridge::auditRequest(const QString& auditCode, const QString& fileCode, bool approved,
                                  const QString& reason) {
    record(QStringLiteral("auditRequest"), {auditCode, fileCode, approved, reason});
}

// The bridge's text rule: the empty notification gives the fallback as
// passed; another gives its localised text, else its default text, else the
// fallback; a plain value gives its text trimmed, else the fallback trimmed.
QString MockCdrcBridge::notificationMessage(const QVariant& notification, const QString& fallback) const {
    // The exact type decides, not whether the value could be converted, so a notification is not
    // flattened to text by toString() further down.
    if (notification.metaType() == QMetaType::fromType<cdrc::Notification>()) {
        const auto n = notification.value<cdrc::Notification>();
        // Checked before any text is looked up, so the empty notification cannot produce a message
        // of its own.
        if (n.code == cdrc::Notification::kEmptyNotification) return fallback;
        QString text = n.Localized().trimmed();
        if (text.isEmpty()) text = n.DefaultText().trimmed();
        return text.isEmpty() ? fallback : text;
    }
    // An invalid value has no text and ends at the fallback. For example "  denied " gives
    // "denied", and "   " with the fallback " Failed " gives "Failed".
    const QString text = notification.toString().trimmed();
    return text.isEmpty() ? fallback.trimmed() : text;
}

void MockCdrcBridge::loadMessageList() {
    record(QStringLiteral("loadMessageList"));
    emit messageListLoaded(messages_);
}

void MockCdrcBridge::readMessage(const QString& code) { record(QStringLiteral("readMessage"), {code}); }
void MockCdrcBridge::readAllMessages() { record(QStringLiteral("readAllMessages")); }
void MockCdrcBridge::deleteMessage(const QString& code) { record(QStringLiteral("deleteMessage"), {code}); }

void MockCdrcBridge::encryptFile(const QString& sourceFile, const QString& targetFile, const QString& publicKey) {
    record(QStringLiteral("encryptFile"), {sourceFile, targetFile, publicKey});
    // Only a value holding a notification counts as a refusal; it is reported with operation id 0
    // inside this call. Otherwise no signal follows, and the test emits progress and outcome.
    if (encryptRefusal_.metaType() == QMetaType::fromType<cdrc::Notification>())
        emit encryptFileFailed(0, sourceFile, targetFile, encryptRefusal_.value<cdrc::Notification>());
}

QString MockCdrcBridge::encryptedTargetFilePath(const QString& sourceFile, const QString& outputDir) const {
    // The empty string stands for "no free name"; the disk is not consulted in either case.
    if (targetNamesTaken_) return {};
    const QFileInfo source(sourceFile);
    // "/a/report.pdf" without an output folder gives "/a/report.pdf.sealed", and with "/out" gives
    // "/out/report.pdf.sealed". The original extension stays in the name.
    const QString dir = outputDir.isEmpty() ? source.path() : outputDir;
    return dir + QLatin1Char('/') + source.fileName() + QStringLiteral(".sealed");
}

QVariant MockCdrcBridge::makeNotification(int code, const QVariantMap& params, int type) const {
    cdrc::Notification n;
    // The numbers are cast without a range check, so the test must pass values the enumerations
    // have.
    n.code = static_cast<cdrc::Notification::NotificationCode>(code);
    n.type = static_cast<cdrc::Notification::NotificationType>(type);
    for (auto it = params.begin(); it != params.end(); ++it) n.params.insert(it.key(), it.value());
    // Wrapped under its own type, which is what notificationMessage and encryptFile test for.
    return QVariant::fromValue(n);
}

QVariant MockCdrcBridge::emptyNotification() const { return QVariant::fromValue(cdrc::Notification()); }
