/*
 * Runs the life of one user's session: a sign-in ends the session before it, builds a façade on
 * that user's own database, initialises it, then syncs at once and on a timer. Errors raised
 * during initialisation are kept in lastCoreError and decide afterwards whether the session stands
 * or is reported and ended. Because initialisation may run a nested event loop, a session change
 * asked for meanwhile is stored and carried out after the call has returned. The rest shapes
 * notifications and core log records for the log and for crash reporting; initialize sets up that
 * logging and shutdown removes the sink.
 */
#include "bridge/CdrcBridge.h"

#include "reporting/CrashReportSink.h"

#include "cdrc/AppAssets.h"
#include "cdrc/CatalogueText.h"
#include "cdrc/PrivateFolders.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaType>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <utility>

namespace {

Q_LOGGING_CATEGORY(cdrcBridgeLog, "cdrc")

constexpr int kSyncIntervalMs = 15000;

// Runs its registrations once per process, through the static's initialiser, however many bridges
// are made. Both spellings of each type are registered because Qt looks up signal argument types
// by the name written in the signature.
void registerTypeNames() {
    static const bool registered = [] {
        qRegisterMetaType<cdrc::Notification>("cdrc::Notification");
        qRegisterMetaType<cdrc::Notification>("Notification");
        qRegisterMetaType<quint64>("quint64");
        qRegisterMetaType<quint64>("uint64_t");
        return true;
    }();
    Q_UNUSED(registered);
}

// Severities without a case of their own, now or added later, count as info.
QString levelOfSeverity(cdrc::detail::LogSeverity severity) {
    switch (severity) {
    case cdrc::detail::kDebug: return QStringLiteral("debug");
    case cdrc::detail::kWarn: return QStringLiteral("warning");
    case cdrc::detail::kError: return QStringLiteral("error");
    default: return QStringLiteral("info");
    }
}

}  // namespace

// Inside the initialisers' parentheses the names mean the parameters, not the members. serverUrl
// relies on this: the member profile is declared after it and is not bound yet when the address is
// chosen. A blank address such as "  " trims to empty and so takes the profile's.
CdrcBridge::CdrcBridge(const QString& metaDbPath, const QString& dataRoot, const QString& serverUrl,
                       const QString& credential, BridgeAssetsFactory createAssets, CrashReportSink& reports,
                       const BridgeProfile& profile, QObject* parent)
    : QObject(parent),
      metaDbPath(metaDbPath),
      cdrcDataRoot(QDir::cleanPath(dataRoot)),
      serverUrl(serverUrl.trimmed().isEmpty() ? profile.apiBaseUrl() : serverUrl.trimmed()),
      // An empty credential makes the façade resolve the database key through
      // the key service; an empty text would open the database unencrypted.
      credential(credential.isEmpty() ? QString() : credential),
      createAssets(std::move(createAssets)),
      reports(reports),
      profile(profile) {
    registerTypeNames();
    // Only prepared here; ticks begin when a session has initialised. A tick without a session
    // does nothing, as triggerSyncData checks first.
    syncTimer = new QTimer(this);
    syncTimer->setInterval(kSyncIntervalMs);
    connect(syncTimer, &QTimer::timeout, this, &CdrcBridge::triggerSyncData);
}

CdrcBridge::~CdrcBridge() { shutdown(); }

void CdrcBridge::initialize() {
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] initialize metaDbPath=\"%1\" cdrcDataRoot=\"%2\" serverUrl=\"%3\"")
                             .arg(metaDbPath, cdrcDataRoot, serverUrl);
    const QString profileData =
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).filePath(profile.dataRootName());
    // Comes before the log path is set, so that the folder is made ready before the logger is
    // pointed at a file in it.
    cdrc::detail::MakePrivatePath(profileData);
    const QString coreLog = QDir(profileData).filePath(QStringLiteral("cdrc-core.log"));
    cdrc::detail::SetLoggerFilePath(coreLog);
    qInfo().noquote() << QStringLiteral("[CdrcBridge] corelib log file: \"%1\"").arg(coreLog);
    // The sink captures the reports object and not the bridge, because records may arrive on any
    // thread and reports outlives the bridge.
    CrashReportSink* sink = &reports;
    cdrc::detail::SetLoggerSink(
        [sink](cdrc::detail::LogSeverity severity, const QString& message, const cdrc::detail::LogFields& fields) {
            coreLogSink(*sink, severity, message, fields);
        });
    cdrc::AppAssets(metaDbPath).AddTrustedServer(serverUrl, QStringLiteral("{}"));
}

void CdrcBridge::coreLogSink(CrashReportSink& reports, cdrc::detail::LogSeverity severity, const QString& message,
                             const cdrc::detail::LogFields& fields) {
    // Notifications reach crash reporting through the relays.
    if (message.startsWith(QLatin1String("notify."))) return;
    QVariantMap data;
    // Inserting replaces, so a field name that occurs twice keeps its last value.
    for (const auto& [key, value] : fields) data.insert(key, value);
    reports.addBreadcrumb(QStringLiteral("cdrc.core"), levelOfSeverity(severity), message, data);
}

// The same id gives the same 12 digits (48 bits), so log lines of one user can be matched without
// showing the id. Trimming makes " u1 " and "u1" hash alike.
QString CdrcBridge::hashForLog(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("<empty>");
    return QString::fromLatin1(QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
}

// Gives users/<64 hex digits>/domain.db under the data root; hashing keeps characters such as
// slashes in an id out of the path. The id is hashed as given, so callers must trim it first, as
// setCurrentUser does. Any change to this form would leave existing databases unfound.
QString CdrcBridge::userDomainDbPath(const QString& userId) const {
    const QString userFolder =
        QString::fromLatin1(QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha256).toHex());
    return QDir(QDir(cdrcDataRoot).filePath(QStringLiteral("users")))
        .filePath(userFolder + QStringLiteral("/domain.db"));
}

QVariantMap CdrcBridge::notificationParamsToMap(const cdrc::Notification& notification) {
    QVariantMap map;
    for (auto it = notification.params.constBegin(); it != notification.params.constEnd(); ++it) {
        // A catalogue's words as their English text, cleaned as every text is.
        const bool words = it.value().metaType() == QMetaType::fromType<cdrc::CatalogueText>();
        map.insert(it.key(), words ? QVariant(it.value().toString()) : it.value());
    }
    return map;
}

void CdrcBridge::logNotification(const QString& context, const cdrc::Notification& notification) const {
    // The category's setting governs only the log line; the breadcrumb below is added even when
    // warnings are switched off.
    if (cdrcBridgeLog().isWarningEnabled()) {
        QStringList params;
        for (auto it = notification.params.constBegin(); it != notification.params.constEnd(); ++it) {
            params << QStringLiteral("%1=%2").arg(it.key(), it.value().toString());
        }
        // All texts go into one arg call, which fills the places in a single pass; with chained
        // calls a "%1" inside a notification's text would be taken for a place.
        qCWarning(cdrcBridgeLog).noquote()
            << QStringLiteral("[CdrcBridge] %1 code=%2 type=%3 localized=\"%4\" default=\"%5\" params=%6")
                   .arg(context, QString::number(notification.code), QString::number(notification.type),
                        notification.Localized(), notification.DefaultText(),
                        QLatin1Char('{') + params.join(QStringLiteral(", ")) + QLatin1Char('}'));
    }
    QString text = notification.Localized().trimmed();
    if (text.isEmpty()) text = notification.DefaultText().trimmed();
    QVariantMap data = notificationParamsToMap(notification);
    // Inserted after the parameters, so it replaces a parameter that happens to have the same
    // name.
    data.insert(QStringLiteral("cdrc_code"), static_cast<int>(notification.code));
    const QString level = notification.type == cdrc::Notification::kError     ? QStringLiteral("error")
                          : notification.type == cdrc::Notification::kWarning ? QStringLiteral("warning")
                                                                              : QStringLiteral("info");
    reports.addBreadcrumb(QStringLiteral("cdrc"), level, QStringLiteral("%1: %2").arg(context, text), data);
}

QString CdrcBridge::notificationReasonCode(const cdrc::Notification& notification) {
    // Accepted codes run from 1 to kCodeCount - 1; 0, and kCodeCount itself, give the unknown
    // reason.
    if (notification.code < 1 || notification.code >= cdrc::Notification::kCodeCount) {
        return QStringLiteral("unknown_notification");
    }
    return cdrc::Notification::CodeToString(notification.code);
}

// ---------------------------------------------------------------------------
// Session

bool CdrcBridge::deferSessionChange(SessionRequest request) {
    // A true result means the request has been stored, and the caller must return without touching
    // the session: the façade it would destroy is still running further up the stack.
    if (nestedCalls == 0) return false;
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] session change deferred until the core call returns kind=%1 "
                             "userHash=%2")
                             .arg(QString::number(request.kind), hashForLog(request.userId));
    // One slot, so a newer request replaces the older: a sign-in followed by a sign-out during the
    // same call leaves just the sign-out.
    deferredSessionChange = std::move(request);
    return true;
}

void CdrcBridge::applyDeferredSessionChange() {
    if (nestedCalls > 0 || !deferredSessionChange) return;
    // The slot is emptied before the request is carried out, because setCurrentUser may itself
    // wait in a nested loop and store a new one there. The local copy keeps the strings alive that
    // are passed on by reference.
    const SessionRequest request = *std::exchange(deferredSessionChange, std::nullopt);
    switch (request.kind) {
    case SessionRequest::kSetUser:
        setCurrentUser(request.userId, request.userName, request.accessToken, request.refreshToken);
        break;
    case SessionRequest::kClear: clearCurrentUser(); break;
    // Calls endSession directly, since shutdown has already removed the log sink before it was
    // deferred.
    case SessionRequest::kShutdown: endSession(); break;
    }
}

// Also works without a session. The timer stops first so that no tick reaches a façade being shut
// down, and the caches are emptied so that nothing of one user shows up for the next. The user's
// id and name stay; endSession clears those.
void CdrcBridge::sessionReset() {
    stopSyncTimer();
    if (userAssets) {
        userAssets->Shutdown();
        userAssets.reset();
    }
    initializing = false;
    lastCoreError = cdrc::Notification();
    domainCreateFailures.clear();
    pendingEncryptions.clear();
    domainVisibleUsersCache.clear();
    userNameCache.clear();
}

void CdrcBridge::endSession() {
    sessionReset();
    currentUserId.clear();
    currentUserName.clear();
}

void CdrcBridge::emitEmptyLists() {
    emit domainListLoaded({});
    emit domainSummaryLoaded(QString(), {});
    emit messageListLoaded({});
}

void CdrcBridge::setCurrentUser(const QString& userId, const QString& userName, const QString& accessToken,
                                const QString& refreshToken) {
    const QString id = userId.trimmed();
    const QString name = userName.trimmed();
    // A sign-in without id or access token also ends the running session instead of leaving the
    // former user signed in. An empty refresh token is accepted.
    if (id.isEmpty() || accessToken.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[CdrcBridge] setCurrentUser refused userHash=%1 accessTokenLength=%2")
                                    .arg(hashForLog(id), QString::number(accessToken.size()));
        clearCurrentUser();
        return;
    }
    // Passes the texts untrimmed, as the later call trims them again.
    if (deferSessionChange({SessionRequest::kSetUser, userId, userName, accessToken, refreshToken})) return;

    sessionReset();
    const QString path = userDomainDbPath(id);
    cdrc::detail::MakePrivatePath(QFileInfo(path).absolutePath());
    qInfo().noquote() << QStringLiteral(
                             "[CdrcBridge] setCurrentUser userHash=%1 userName=\"%2\" domainDbPath=\"%3\" "
                             "accessTokenLength=%4 refreshTokenLength=%5")
                             .arg(hashForLog(id), name, path, QString::number(accessToken.size()),
                                  QString::number(refreshToken.size()));
    userAssets = createAssets(path, credential);
    // Connected before Initialize, so that outcomes emitted while it runs already reach the
    // bridge.
    connectAssetSignals();
    userAssets->SetMetaDbPath(metaDbPath);
    currentUserId = id;
    currentUserName = name;
    userAssets->SetCurrentUser(id, name, serverUrl, accessToken, refreshToken);
    // While this is set, hasSession is false, so a refresh arriving in the nested loop starts no
    // sync, and captureCoreError records errors.
    initializing = true;
    lastCoreError = cdrc::Notification();
    {
        // The inner block ends the count before the check below: applyDeferredSessionChange does
        // nothing while nestedCalls is above 0, and here it goes from 0 to 1 and back.
        const NestedCall call(*this);
        userAssets->Initialize();
    }
    initializing = false;

    if (deferredSessionChange) {
        // The user signed out or another one signed in meanwhile: this
        // session is given up, whatever its initialisation gave.
        applyDeferredSessionChange();
        return;
    }
    // Catches an initialisation that failed without reporting an error; one that was reported is
    // kept as the more exact cause.
    if (lastCoreError.code == cdrc::Notification::kEmptyNotification && !userAssets->HasOpenDomainDb()) {
        lastCoreError = cdrc::Notification(cdrc::Notification::kDbNotInitialized, cdrc::Notification::kError);
    }
    if (lastCoreError.code != cdrc::Notification::kEmptyNotification) {
        reportInitializationFailure();
        return;
    }
    triggerSyncData();
    startSyncTimer();
}

void CdrcBridge::reportInitializationFailure() {
    // A copy is needed because endSession resets lastCoreError before the signal below carries the
    // error out.
    const cdrc::Notification error = lastCoreError;
    logNotification(QStringLiteral("corelib UserAssets initialization failed"), error);
    QVariantMap data = notificationParamsToMap(error);
    data.insert(QStringLiteral("cdrc_code"), static_cast<int>(error.code));
    data.insert(QStringLiteral("message"), error.DefaultText());
    reports.captureCritical(QStringLiteral("core.initialization_failed"), notificationReasonCode(error), data);
    // The session ends before the signals, so that a slot answering them finds no half-initialised
    // session.
    endSession();
    emit coreErrorOccurred(error);
    emitEmptyLists();
}

void CdrcBridge::clearCurrentUser() {
    if (deferSessionChange({SessionRequest::kClear, {}, {}, {}, {}})) return;
    endSession();
    emitEmptyLists();
}

void CdrcBridge::shutdown() {
    // Done at once even if ending the session is deferred, so core records stop reaching reports
    // from here on.
    cdrc::detail::SetLoggerSink({});
    if (deferSessionChange({SessionRequest::kShutdown, {}, {}, {}, {}})) return;
    endSession();
}

void CdrcBridge::captureCoreError(const cdrc::Notification& notification) {
    // Keeps the first error of an initialisation, as later ones may merely follow from it; errors
    // outside initialisation leave it unchanged.
    if (initializing && lastCoreError.code == cdrc::Notification::kEmptyNotification) {
        lastCoreError = notification;
    }
}

// ---------------------------------------------------------------------------
// Sync

void CdrcBridge::triggerSyncData() {
    if (!hasSession()) return;
    userAssets->SyncData().Start();
}

void CdrcBridge::refresh() { triggerSyncData(); }

void CdrcBridge::startSyncTimer() {
    // Starting a running QTimer would restart its interval, so repeated calls could keep pushing
    // the next sync away.
    if (!syncTimer->isActive()) syncTimer->start();
}

void CdrcBridge::stopSyncTimer() { syncTimer->stop(); }
