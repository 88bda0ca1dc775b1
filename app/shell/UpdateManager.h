#pragma once

// Keeps the program up to date: asks the REST server for the latest version,
// downloads the installer into the cache folder "update" (resuming from the
// bytes on disk), remembers a downloaded installer across restarts in
// ".pending_install", and starts it. The record also names the installer
// that was started, which the next start removes. An installer is started only after its
// detached Ed25519 signature (the installer's URL with ".sig" appended, kept
// beside it as "<installer>.sig") verifies against the public key the build
// was given for the profile; a build without one downloads no installer.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace AppCfg {
struct ServerProfile;
}

// What an UpdateManager talks to and trusts; the default is taken from the
// current server profile and the build.
struct UpdateSettings {
    QString currentVersion;
    QString versionCheckBaseUrl;  // "<base>/api/appVersion/latest/info" is asked
    QString pendingRecordPath;    // ".pending_install" in the profile's data root
    // A cache folder known at construction: a stale pending installer is
    // deleted only when it lies in its folder "update".
    QString cacheDir;
    QByteArray installerPublicKey;  // 32 bytes; empty refuses every installer
    // Plain http download addresses are taken only on a loopback host and
    // only when this is set (the test profile).
    bool allowLoopbackHttp = false;
    // The largest installer taken (the build's setting): a download that
    // announces or brings more is stopped, reported as failed and removed.
    qint64 maxInstallerBytes = kBuildMaxInstallerBytes;
    // A version check, and the fetch of an installer's signature, that has not
    // ended within this is given up.
    std::chrono::milliseconds checkTimeout{15000};

    static const qint64 kBuildMaxInstallerBytes;

    // What a program of the build uses with `profile` (its REST server as the
    // update source, its data root, the build's installer key for it).
    static UpdateSettings forProfile(const AppCfg::ServerProfile& profile);
    // forProfile of the current profile, with the update source of a test override.
    static UpdateSettings fromCurrentProfile();
};

// How an installer that passed its check is handed to the system, and how
// the program ends afterwards. Tests replace parts of it.
struct InstallerLauncher {
    std::function<bool(const QString& nativePath)> startDetached;
    std::function<bool(const QString& path)> openWithDesktop;
    std::function<void()> quit;

    static InstallerLauncher system();
};

class UpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY updateAvailable)
    Q_PROPERTY(QString updateDescription READ updateDescription NOTIFY updateAvailable)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY downloadingChanged)
    // 0.0 to 1.0; kProgressUnknown while the installer's whole length is unknown.
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString downloadEta READ downloadEta NOTIFY downloadProgressChanged)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY checkStatusChanged)
    Q_PROPERTY(bool hasPendingInstall READ hasPendingInstall NOTIFY pendingInstallChanged)
    Q_PROPERTY(qlonglong clientSize READ clientSize NOTIFY updateAvailable)
    // False when the build has no installer key for the profile: no installer
    // could pass its check, so none is downloaded.
    Q_PROPERTY(bool canInstallUpdates READ canInstallUpdates CONSTANT)

public:
    static constexpr std::chrono::milliseconds kSpeedTick{1000};
    // The most of an installer download held in memory: the network library
    // takes no more off the socket until the file has been given what it holds.
    static constexpr qint64 kDownloadReadBufferBytes = 1024 * 1024;
    // A download that brings no byte for this long has failed (the user can
    // try again; it resumes). One that keeps bringing bytes has no time limit.
    static constexpr std::chrono::milliseconds kDownloadStallTimeout{30000};
    // downloadProgress while the installer's whole length is unknown (the
    // server sent none): there is no share of it to show.
    static constexpr double kProgressUnknown = -1.0;

    explicit UpdateManager(QObject* parent = nullptr);
    UpdateManager(const UpdateSettings& settings, QObject* parent);
    ~UpdateManager() override;

    QString currentVersion() const { return settings_.currentVersion; }
    QString latestVersion() const { return latestVersion_; }
    QString updateDescription() const { return updateDescription_; }
    bool isDownloading() const { return downloading_; }
    double downloadProgress() const { return progress_; }
    QString downloadSpeed() const { return downloadSpeed_; }
    QString downloadEta() const { return downloadEta_; }
    bool isChecking() const { return checking_; }
    bool hasPendingInstall() const { return hasPendingInstall_; }
    qlonglong clientSize() const { return clientSize_; }
    bool canInstallUpdates() const;
    QString downloadPath() const { return downloadPath_; }
    QString cacheDirectory() const { return cacheDir_; }
    QString pendingInstallerPath() const { return pendingInstallerPath_; }

    Q_INVOKABLE void checkUpdate(bool manual = false);
    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void pauseDownload();
    Q_INVOKABLE void setCacheDirectory(const QString& cacheDir);
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE void markPendingInstall();
    Q_INVOKABLE void clearPendingInstall();

    bool isNewerVersion(const QString& candidate) const;
    static bool isNewerVersion(const QString& candidate, const QString& current);
    static QString normalizeVersion(const QString& version);
    static QString formatSpeed(qint64 bytesPerSecond);
    // Bytes that a size text such as "85.3 MB" stands for (display only).
    static qint64 parseSizeText(const QString& text);
    static QString versionFromInstallerName(const QString& path);
    // The file name of an installer URL's last path segment, made safe to use
    // as a name in the update folder; empty when nothing usable remains.
    static QString installerFileName(const QUrl& url);

    void setLauncher(InstallerLauncher launcher);

signals:
    void updateAvailable(const QString& version, const QString& desc, bool force);
    void noUpdateAvailable();
    void checkUpdateFailed(const QString& message);
    void downloadingChanged();
    void downloadProgressChanged(double progress);
    void downloadFinished();
    void downloadFailed(const QString& message);
    void checkStatusChanged();
    void pendingInstallChanged();
    void pendingInstallReminder(const QString& filePath);

private slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onDownloadFinished();
    void onDownloadReadyRead();
    void updateSpeed();

private:
    void onCheckFinished(QNetworkReply* reply, bool manual);
    void onDownloadMetaData();
    void fetchSignature(bool alreadyComplete);
    void completeDownload(bool alreadyComplete);
    void failDownload(const QString& message);
    // Ends a download past the installer limit as failed.
    void stopOversizedDownload(QNetworkReply* reply);
    // Ends a download whose error page grew past the reply cap.
    void stopOversizedErrorPage(QNetworkReply* reply);
    void loadPendingInstallState();
    void savePendingInstallState();
    // Removes the installer the record names as started (and its signature)
    // when it is a regular file directly in the update folder, and forgets it.
    void removeStartedInstaller();
    bool isOwnUpdateFile(const QString& path) const;
    bool isAcceptedDownloadUrl(const QUrl& url) const;
    bool isInUpdateFolder(const QString& path) const;
    void refuseInstaller(const QString& path, const QString& message);
    static QString cannotInstallText();
    void setProgress(double progress, bool force);
    void closeDownloadFile();

    UpdateSettings settings_;
    InstallerLauncher launcher_;
    QNetworkAccessManager* network_;
    QString latestVersion_;
    QString updateDescription_;
    QString downloadUrl_;
    bool forceUpdate_ = false;
    qint64 clientSize_ = 0;
    bool downloading_ = false;
    bool checking_ = false;
    double progress_ = 0.0;
    QString downloadSpeed_;
    QString downloadEta_;
    QPointer<QNetworkReply> activeReply_;
    std::unique_ptr<QFile> downloadFile_;
    QString downloadPath_;
    QString cacheDir_;
    qint64 intervalBytes_ = 0;
    QTimer speedTimer_;
    bool hasPendingInstall_ = false;
    QString pendingInstallerPath_;
    // The installer last started: it may still run while this program ends,
    // so it is removed at the next start.
    QString startedInstallerPath_;
    // The installer's full size as the server announced it (Content-Length or
    // Content-Range); -1 while unknown.
    qint64 expectedTotal_ = -1;
    // What came of the active download's error page (read and dropped).
    qint64 errorPageBytes_ = 0;
};
