/*
 * Replaces the shell's services with objects that record what the interface asks and answer from
 * fields a test can write. The recording comes from CallRecorder; plain getters are mostly left
 * out of it, so that evaluating bindings does not fill the call list. An action does not carry out
 * its effect: it records, returns a prepared result where it has one, and leaves the follow-up
 * signals to the test. MockLanguageManager is the exception, because it really loads catalogues
 * and retranslates the engine.
 */
#pragma once

// Stand-ins for the shell's context objects as QML reaches them: the same
// names, properties and signals, every invokable recorded, answers set by the
// test (or by the preview launcher).

#include "CallRecorder.h"

#include "shell/LanguageManager.h"

#include <QPointer>
#include <QQmlEngine>
#include <QTranslator>

#include <memory>

// The folders are mere strings; nothing here creates, opens or empties one. Writing `cacheDir`,
// `defaultTempDir` or `tempDir` with a new value emits cacheDirChanged, the notifier the three
// share, so bindings on all of them are evaluated again.
class MockPathManager : public CallRecorder {
    Q_OBJECT
    Q_PROPERTY(QString rootDir MEMBER rootDir_ CONSTANT)
    Q_PROPERTY(QString dataDir MEMBER dataDir_ CONSTANT)
    Q_PROPERTY(QString cacheDir MEMBER cacheDir_ NOTIFY cacheDirChanged)
    Q_PROPERTY(QString defaultTempDir MEMBER defaultTempDir_ NOTIFY cacheDirChanged)
    Q_PROPERTY(QString tempDir MEMBER tempDir_ NOTIFY cacheDirChanged)
    Q_PROPERTY(qint64 cacheSizeBytes MEMBER cacheSizeBytes_ NOTIFY cacheSizeChanged)
    // What setTempDir, openTempDir and clearCache answer.
    Q_PROPERTY(bool setTempDirResult MEMBER setTempDirResult_)
    Q_PROPERTY(bool openTempDirResult MEMBER openTempDirResult_)
    Q_PROPERTY(qint64 clearCacheResult MEMBER clearCacheResult_)

public:
    using CallRecorder::CallRecorder;

    // Joined without touching the disk: "chat" gives "/tmp/cindrel-mock/data/chat" with the
    // default folder. An empty name leaves a trailing slash.
    Q_INVOKABLE QString featureDataDir(const QString& f) const { return dataDir_ + QLatin1Char('/') + f; }
    Q_INVOKABLE QString featureCacheDir(const QString& f) const { return cacheDir_ + QLatin1Char('/') + f; }
    Q_INVOKABLE QString featureTempDir(const QString& f) const { return tempDir_ + QLatin1Char('/') + f; }
    // The result comes from `setTempDirResult`, and `tempDir` keeps its value even when that is
    // true. A test of the accepted case writes `tempDir` as well.
    Q_INVOKABLE bool setTempDir(const QString& dirPath) {
        record(QStringLiteral("setTempDir"), {dirPath});
        return setTempDirResult_;
    }
    // Does not copy `defaultTempDir` into `tempDir`; a test that expects the displayed folder to
    // change sets it.
    Q_INVOKABLE void resetTempDir() { record(QStringLiteral("resetTempDir")); }
    Q_INVOKABLE bool openTempDir() {
        record(QStringLiteral("openTempDir"));
        return openTempDirResult_;
    }
    // Has no result property, so a failure to open a path cannot be simulated here, unlike with
    // openTempDir().
    Q_INVOKABLE bool openPath(const QString& path) {
        record(QStringLiteral("openPath"), {path});
        return true;
    }
    // Returns the prepared size without emitting cacheSizeChanged; writing a different
    // `cacheSizeBytes` is what emits it.
    Q_INVOKABLE qint64 refreshCacheSize() {
        record(QStringLiteral("refreshCacheSize"));
        return cacheSizeBytes_;
    }
    // The answer is independent of `cacheSizeBytes`, which stays as it was. To show an emptied
    // cache, set that property to 0 too.
    Q_INVOKABLE qint64 clearCache() {
        record(QStringLiteral("clearCache"));
        return clearCacheResult_;
    }

signals:
    // Notifier of the temp folder properties too; tempDirChanged is not tied to a property and
    // fires only if a test emits it.
    void cacheDirChanged();
    void tempDirChanged();
    void cacheSizeChanged();

private:
    QString rootDir_ = QStringLiteral("/tmp/cindrel-mock");
    QString dataDir_ = QStringLiteral("/tmp/cindrel-mock/data");
    QString cacheDir_ = QStringLiteral("/tmp/cindrel-mock/cache");
    QString defaultTempDir_ = QStringLiteral("/tmp/cindrel-mock/temp");
    QString tempDir_ = QStringLiteral("/tmp/cindrel-mock/temp");
    qint64 cacheSizeBytes_ = 0;
    // Success is the default, so tests of refusals switch these flags off.
    bool setTempDirResult_ = true;
    bool openTempDirResult_ = true;
    qint64 clearCacheResult_ = 0;
};

// Each getSigninUrl() issues a new state ("state-1", "state-2", ...) and
// returns `signinUrl` with it as the query item "state".
class MockCasdoorHelper : public CallRecorder {
    Q_OBJECT
    Q_PROPERTY(QString signinUrl MEMBER signinUrl_)
    Q_PROPERTY(QString redirectUri MEMBER redirectUri_)
    Q_PROPERTY(QString endpoint MEMBER endpoint_)
    Q_PROPERTY(QString stateValue MEMBER stateValue_)
    Q_PROPERTY(int issuedStates MEMBER issuedStates_)
    // When set, getStateValue() reports no state for the issued address.
    Q_PROPERTY(bool omitState MEMBER omitState_)

public:
    using CallRecorder::CallRecorder;

    // Has a side effect: a second call replaces the state, so a reply made for "state-1" no longer
    // matches getStateValue() after "state-2" was issued.
    Q_INVOKABLE QString getSigninUrl();
    Q_INVOKABLE QString getRedirectUri() const { return redirectUri_; }
    // With `omitState` set only this getter turns empty. The address still carries the state, and
    // the property `stateValue` still shows it.
    Q_INVOKABLE QString getStateValue() const { return omitState_ ? QString() : stateValue_; }
    Q_INVOKABLE QString getEndpoint() const { return endpoint_; }
    // The state is not compared with the issued one, and no login signal follows. Both arguments
    // are recorded even if the caller leaves the state out; the second is then an empty string.
    Q_INVOKABLE void handleAuthCode(const QString& code, const QString& state = QString()) {
        record(QStringLiteral("handleAuthCode"), {code, state});
    }
    Q_INVOKABLE void handleAuthError(const QString& error, const QString& description) {
        record(QStringLiteral("handleAuthError"), {error, description});
    }
    Q_INVOKABLE void searchUser(const QString& username) { record(QStringLiteral("searchUser"), {username}); }
    // Records only; the test decides between logoutCompleted and logoutFailed.
    Q_INVOKABLE void logout() { record(QStringLiteral("logout")); }

signals:
    // The sign-in, logout and search outcomes are emitted by the test, which makes late or
    // repeated answers possible.
    void loginSuccess(const QVariantMap& user);
    void loginFailed(const QString& errorMessage);
    void logoutCompleted();
    void logoutFailed(const QString& errorMessage);
    void userSearchCompleted(const QVariantMap& userInfo, const QString& query);
    void userSearchFailed(const QString& errorMessage, const QString& query);

private:
    QString signinUrl_ = QStringLiteral("http://127.0.0.1:9/login/oauth/authorize");
    QString redirectUri_ = QStringLiteral("http://127.0.0.1:9/callback");
    QString endpoint_ = QStringLiteral("http://127.0.0.1:9");
    QString stateValue_;
    // Counts the addresses handed out. Writing 0 through the property restarts the numbering at
    // "state-1".
    int issuedStates_ = 0;
    bool omitState_ = false;
};

// The fields change only when a test writes them. For a MEMBER property, moc emits the notifier on
// a write only if that signal takes no argument or a single one of the property's type. So writing
// `downloadProgress` or `isChecking` notifies, while `latestVersion` and `downloadSpeed` change
// silently.
class MockUpdateManager : public CallRecorder {
    Q_OBJECT
    Q_PROPERTY(QString currentVersion MEMBER currentVersion_ CONSTANT)
    Q_PROPERTY(QString latestVersion MEMBER latestVersion_ NOTIFY updateAvailable)
    Q_PROPERTY(QString updateDescription MEMBER updateDescription_ NOTIFY updateAvailable)
    Q_PROPERTY(bool isDownloading MEMBER isDownloading_ NOTIFY downloadingChanged)
    Q_PROPERTY(double downloadProgress MEMBER downloadProgress_ NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString downloadSpeed MEMBER downloadSpeed_ NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString downloadEta MEMBER downloadEta_ NOTIFY downloadProgressChanged)
    Q_PROPERTY(bool isChecking MEMBER isChecking_ NOTIFY checkStatusChanged)
    Q_PROPERTY(bool hasPendingInstall MEMBER hasPendingInstall_ NOTIFY pendingInstallChanged)
    Q_PROPERTY(qlonglong clientSize MEMBER clientSize_ NOTIFY updateAvailable)
    Q_PROPERTY(bool canInstallUpdates MEMBER canInstallUpdates_ NOTIFY canInstallUpdatesChanged)

public:
    using CallRecorder::CallRecorder;

    // The default is recorded like a passed value, so a call without an argument shows up as
    // [false].
    Q_INVOKABLE void checkUpdate(bool manual = false) { record(QStringLiteral("checkUpdate"), {manual}); }
    // Does not set `isDownloading`; the test writes that property to move the interface into the
    // downloading state.
    Q_INVOKABLE void startDownload() { record(QStringLiteral("startDownload")); }
    Q_INVOKABLE void pauseDownload() { record(QStringLiteral("pauseDownload")); }
    Q_INVOKABLE void setCacheDirectory(const QString& dir) { record(QStringLiteral("setCacheDirectory"), {dir}); }
    Q_INVOKABLE void installUpdate() { record(QStringLiteral("installUpdate")); }
    // Recorded only: `hasPendingInstall` keeps its value here and in clearPendingInstall().
    Q_INVOKABLE void markPendingInstall() { record(QStringLiteral("markPendingInstall")); }
    Q_INVOKABLE void clearPendingInstall() { record(QStringLiteral("clearPendingInstall")); }

signals:
    // Notifier of `latestVersion`, `updateDescription` and `clientSize`. Write those first and
    // then emit this, since bindings read the fields again at the moment of the signal.
    void updateAvailable(const QString& version, const QString& desc, bool force);
    void noUpdateAvailable();
    void checkUpdateFailed(const QString& message);
    void downloadingChanged();
    // Also refreshes bindings on `downloadSpeed` and `downloadEta`, so set those two before
    // changing the progress.
    void downloadProgressChanged(double progress);
    void downloadFinished();
    void downloadFailed(const QString& message);
    void checkStatusChanged();
    void pendingInstallChanged();
    void pendingInstallReminder(const QString& filePath);
    void canInstallUpdatesChanged();

private:
    QString currentVersion_ = QStringLiteral("1.1.4");
    QString latestVersion_;
    QString updateDescription_;
    bool isDownloading_ = false;
    double downloadProgress_ = 0;
    QString downloadSpeed_;
    QString downloadEta_;
    bool isChecking_ = false;
    bool hasPendingInstall_ = false;
    qlonglong clientSize_ = 0;
    // True by default, so the install path is open unless a test closes it.
    bool canInstallUpdates_ = true;
};

// Keeps reported messages in the call list and passes them to no reporting service.
class MockSentryBridge : public CallRecorder {
    Q_OBJECT

public:
    using CallRecorder::CallRecorder;

    // The level is recorded even when the caller omits it, as 0, so expected argument lists have
    // two entries.
    Q_INVOKABLE void recordMessage(const QString& message, int level = 0) {
        record(QStringLiteral("recordMessage"), {message, level});
    }
};

// Answers come from `values` (method name -> answer) over built-in defaults;
// serverIdForBaseUrl looks the address up in `serverIds`.
class MockAppConfig : public CallRecorder {
    Q_OBJECT
    Q_PROPERTY(QVariantMap values MEMBER values_)
    Q_PROPERTY(QVariantMap serverIds MEMBER serverIds_)

public:
    using CallRecorder::CallRecorder;

    // This getter and the text getters after it use their own name as the key in `values`. They
    // are not recorded, and there is no notify signal, so set the values before the QML that reads
    // them is loaded.
    Q_INVOKABLE QString apiBaseUrl() const { return text(QStringLiteral("apiBaseUrl")); }
    Q_INVOKABLE QString soketiWsHost() const { return text(QStringLiteral("soketiWsHost")); }
    Q_INVOKABLE QString soketiAppKey() const { return text(QStringLiteral("soketiAppKey")); }
    Q_INVOKABLE QString casdoorEndpoint() const { return text(QStringLiteral("casdoorEndpoint")); }
    Q_INVOKABLE QString casdoorClientId() const { return text(QStringLiteral("casdoorClientId")); }
    Q_INVOKABLE QString casdoorRedirectUri() const { return text(QStringLiteral("casdoorRedirectUri")); }
    // Has no built-in default, so it is empty until a test sets "websiteUrl"; the same holds for
    // the other keys missing from the defaults table.
    Q_INVOKABLE QString websiteUrl() const { return text(QStringLiteral("websiteUrl")); }
    Q_INVOKABLE QString walletUrl() const { return text(QStringLiteral("walletUrl")); }
    Q_INVOKABLE QString userCenterUrl() const { return text(QStringLiteral("userCenterUrl")); }
    Q_INVOKABLE QString vendorUrl() const { return text(QStringLiteral("vendorUrl")); }
    Q_INVOKABLE QString vendorCompanyName() const { return text(QStringLiteral("vendorCompanyName")); }
    Q_INVOKABLE QString helpDocsUrl() const { return text(QStringLiteral("helpDocsUrl")); }
    Q_INVOKABLE QString customerServiceUrl() const { return text(QStringLiteral("customerServiceUrl")); }
    Q_INVOKABLE QString customerServiceToken() const { return text(QStringLiteral("customerServiceToken")); }
    Q_INVOKABLE QString transferSignalUrl() const { return text(QStringLiteral("transferSignalUrl")); }
    // A missing entry reads as false, which makes production the default environment.
    Q_INVOKABLE bool isTestEnv() const { return values_.value(QStringLiteral("isTestEnv")).toBool(); }
    // Derived from isTestEnv() rather than stored, so the two cannot disagree.
    Q_INVOKABLE QString currentServerId() const {
        return isTestEnv() ? QStringLiteral("test") : QStringLiteral("prod");
    }
    // The address must match a key exactly: one that differs by a trailing slash is not found. An
    // unknown address gives an empty id.
    Q_INVOKABLE QString serverIdForBaseUrl(const QString& url) {
        record(QStringLiteral("serverIdForBaseUrl"), {url});
        return serverIds_.value(url).toString();
    }
    Q_INVOKABLE bool startedAfterServerSwitch() const {
        return values_.value(QStringLiteral("startedAfterServerSwitch")).toBool();
    }
    // Neither changes currentServerId() nor emits restartRequested; both are up to the test.
    Q_INVOKABLE void selectServer(const QString& serverId) { record(QStringLiteral("selectServer"), {serverId}); }
    // The sizes and limits from here on are fixed and ignore `values`. Tests that page through
    // lists depend on them: 11 messages at 10 a page need a second page.
    Q_INVOKABLE int securityDomainPageSize() const { return 5; }
    Q_INVOKABLE int visibleUsersPageSize() const { return 5; }
    Q_INVOKABLE int messageCenterPageSize() const { return 10; }
    Q_INVOKABLE int detailDialogMaxWidth() const { return 900; }
    Q_INVOKABLE int detailDialogMaxHeight() const { return 700; }
    Q_INVOKABLE int detailCacheMaxSize() const { return 50; }
    Q_INVOKABLE int detailCacheTtlSeconds() const { return 300; }

signals:
    void restartRequested();

private:
    QString text(const QString& key) const;

    QVariantMap values_;
    QVariantMap serverIds_;
};

// Switching to "zh_cn" loads the catalogues as the program does (its own
// from ":/translations/" and Qt's, through the real LanguageManager, without
// touching the stored choice) and retranslates the engine.
class MockLanguageManager : public CallRecorder {
    Q_OBJECT
    Q_PROPERTY(QString currentLanguage READ currentLanguage NOTIFY languageChanged)
    Q_PROPERTY(bool languageLocked READ languageLocked CONSTANT)

public:
    // The engine to retranslate and the owner are separate arguments, and a null engine is
    // allowed: switching then skips the retranslation.
    explicit MockLanguageManager(QQmlEngine* engine, QObject* parent = nullptr);
    ~MockLanguageManager() override;

    QString currentLanguage() const { return currentLanguage_; }
    // Fixed, so the interface can be tested only with language switching allowed.
    bool languageLocked() const { return false; }
    // Loads, retranslates and emits languageChanged before it returns, also when the language is
    // already current.
    Q_INVOKABLE void switchLanguage(const QString& languageCode);
    // As the program's: the catalogues it loads tell the text again.
    Q_INVOKABLE QString inCurrentLanguage(const QString& text, const QString& context = QString()) const {
        // Answers from the catalogues of loader_, so the result follows the last switchLanguage()
        // call.
        return loader_.inCurrentLanguage(text, context);
    }
    // As the program's, for the language the loader loaded.
    Q_INVOKABLE QString fontFamily(const QString& family) const { return loader_.fontFamily(family); }

signals:
    void languageChanged(const QString& languageCode);

private:
    // Not an owner; becomes null when the engine is destroyed, which switchLanguage() checks for.
    QPointer<QQmlEngine> engine_;
    // An instance of its own, so the mock needs no language manager from outside.
    LanguageManager loader_;
    // The constructor does not call loadLanguage(), so until the first switch this is a starting
    // value and not the result of a load.
    QString currentLanguage_ = QStringLiteral("en");
};

// Keeps the request and its answer apart, so a test can look at the interface while it is still
// waiting.
class MockArrearsManager : public CallRecorder {
    Q_OBJECT

public:
    using CallRecorder::CallRecorder;

    // The token is the one recorded argument, which lets a test check whose token the interface
    // used.
    Q_INVOKABLE void getArrearsOverview(const QString& token) { record(QStringLiteral("getArrearsOverview"), {token}); }

signals:
    // Emitted by the test, with a map it builds itself.
    void arrearsOverviewFetched(const QVariantMap& result);
    void arrearsOverviewFetchFailed(const QString& error);
};
