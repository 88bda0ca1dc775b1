#include "shell/UpdateManager.h"

#include "shell/AppCfg.h"
#include "shell/AppConstants.h"
#include "shell/DesktopOpener.h"
#include "shell/DetachedProgram.h"
#include "shell/InstallerSignature.h"
#include "shell/LogRedaction.h"
#include "shell/ShellRequests.h"

#include "cdrc/FilesInFlight.h"
#include "cdrc/LoopbackAddress.h"
#include "cdrc/PrivateFolders.h"
#include "cdrc/ReplyGuards.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

constexpr char kVersionCheckPath[] = "/api/appVersion/latest/info";
constexpr char kResumeOffset[] = "resumeOffset";
constexpr char kRangeFallbackApplied[] = "rangeFallbackApplied";
constexpr qint64 kMaxSignatureBytes = 4096;
// How much of the version reply the log gets.
constexpr qsizetype kLogExcerptChars = 1024;
constexpr int kMaxFileNameLength = 200;
// The installer, its signature and the record are their user's alone,
// whatever the umask lets others see.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

#ifndef CINDREL_MAX_INSTALLER_BYTES
#define CINDREL_MAX_INSTALLER_BYTES 4294967296LL
#endif
// Set on a download reply stopped for passing the installer limit.
constexpr char kInstallerTooLarge[] = "installerTooLarge";

#ifndef CINDREL_UPDATE_PUBLIC_KEY
#define CINDREL_UPDATE_PUBLIC_KEY ""
#endif
#ifndef CINDREL_UPDATE_TEST_PUBLIC_KEY
#define CINDREL_UPDATE_TEST_PUBLIC_KEY ""
#endif

int versionPart(const QStringList& parts, int index) {
    if (index >= parts.size()) {
        return 0;
    }
    bool ok = false;
    const int value = parts.at(index).toInt(&ok, 10);
    return ok ? value : 0;
}

// Separators and control characters become "_"; leading dots and blanks go,
// so the name stays inside the folder and is not hidden.
QString sanitizeFileName(const QString& name) {
    QString result;
    result.reserve(name.size());
    for (const QChar c : name) {
        const bool unsafe = c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control;
        result.append(unsafe ? QLatin1Char('_') : c);
    }
    qsizetype start = 0;
    while (start < result.size() && (result.at(start) == QLatin1Char('.') || result.at(start).isSpace())) {
        ++start;
    }
    result = result.mid(start).trimmed();
    return result.left(kMaxFileNameLength);
}

qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

// The total of a "Content-Range" value ("bytes 0-9/10" or "bytes */10"); -1 when absent.
qint64 contentRangeTotal(const QByteArray& value) {
    const QList<QByteArray> parts = value.split('/');
    if (parts.size() != 2) {
        return -1;
    }
    bool ok = false;
    const qint64 total = parts.at(1).trimmed().toLongLong(&ok);
    return ok ? total : -1;
}

// The start of a reply as the log gets it: masked as a whole first, so that
// no secret is cut in two and half of it kept, then cut to the excerpt.
QString logExcerpt(const QByteArray& body) {
    const QString masked = redactSecretsInText(QString::fromUtf8(body));
    if (masked.size() <= kLogExcerptChars) {
        return masked;
    }
    return masked.left(kLogExcerptChars) + QStringLiteral("... (%1 bytes in all)").arg(body.size());
}

int httpStatus(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Chosen on what failed, so that it is the same message in every interface
// language; a failure without a message of its own (a refused connection
// among them) is told by the reply's error text, as Qt told it.
QString checkErrorText(const QNetworkReply& reply, int status) {
    switch (ShellRequests::networkFailureOf(reply)) {
    case ShellRequests::NetworkFailure::kHostNotFound:
        return UpdateManager::tr("Cannot resolve server address, please check your network");
    case ShellRequests::NetworkFailure::kTimedOut:
        return UpdateManager::tr("Connection timed out, please check your network and try again");
    case ShellRequests::NetworkFailure::kTls:
        return UpdateManager::tr("SSL verification failed, please check your network environment");
    case ShellRequests::NetworkFailure::kConnectionRefused:
    case ShellRequests::NetworkFailure::kOther: break;
    }
    const QString error = ShellRequests::replyErrorText(reply);
    if (!error.trimmed().isEmpty()) {
        // Only an error status is the server's error; a reply that failed
        // after "200 OK" (a body cut short or that does not decode) or on a
        // redirect is told by its own error.
        return status >= 400 ? UpdateManager::tr("Server error: HTTP %1").arg(status) : error;
    }
    return UpdateManager::tr("Network error, please check your network and try again");
}

}  // namespace

const qint64 UpdateSettings::kBuildMaxInstallerBytes = CINDREL_MAX_INSTALLER_BYTES;

UpdateSettings UpdateSettings::forProfile(const AppCfg::ServerProfile& profile) {
    UpdateSettings settings;
    settings.currentVersion = QString::fromLatin1(AppConstants::kVersion);
    settings.versionCheckBaseUrl = QString::fromLatin1(profile.apiBaseUrl);
    const QString localData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!localData.isEmpty()) {
        settings.pendingRecordPath = QDir(QDir(localData).filePath(AppCfg::profileDataRootName(profile)))
                                         .filePath(QStringLiteral(".pending_install"));
    }
    settings.installerPublicKey = InstallerSignature::publicKeyFromHex(
        QByteArray(profile.isTest ? CINDREL_UPDATE_TEST_PUBLIC_KEY : CINDREL_UPDATE_PUBLIC_KEY));
    settings.allowLoopbackHttp = profile.isTest;
    return settings;
}

UpdateSettings UpdateSettings::fromCurrentProfile() {
    UpdateSettings settings = forProfile(AppCfg::currentProfile());
    settings.versionCheckBaseUrl = AppCfg::updateSourceUrl();
    return settings;
}

InstallerLauncher InstallerLauncher::system() {
    InstallerLauncher launcher;
    // Neither the installer nor the desktop's opener holds any descriptor of this process.
    launcher.startDetached = [](const QString& nativePath) { return DetachedProgram::start(nativePath, {}); };
    launcher.openWithDesktop = [](const QString& path) { return DesktopOpener::open(QUrl::fromLocalFile(path)); };
    launcher.quit = [] { QCoreApplication::quit(); };
    return launcher;
}

UpdateManager::UpdateManager(QObject* parent) : UpdateManager(UpdateSettings::fromCurrentProfile(), parent) {}

UpdateManager::UpdateManager(const UpdateSettings& settings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      launcher_(InstallerLauncher::system()),
      network_(new cdrc::net::GuardedNetworkAccessManager(this)) {
    if (!settings_.cacheDir.isEmpty()) {
        cacheDir_ = QDir::cleanPath(settings_.cacheDir);
    }
    speedTimer_.setInterval(kSpeedTick);
    connect(&speedTimer_, &QTimer::timeout, this, &UpdateManager::updateSpeed);
    loadPendingInstallState();
    removeStartedInstaller();
}

UpdateManager::~UpdateManager() {
    if (activeReply_) {
        activeReply_->disconnect(this);
        activeReply_->abort();
        activeReply_->deleteLater();
    }
    closeDownloadFile();
}

void UpdateManager::setLauncher(InstallerLauncher launcher) { launcher_ = std::move(launcher); }

bool UpdateManager::canInstallUpdates() const {
    return settings_.installerPublicKey.size() == InstallerSignature::kPublicKeyBytes;
}

QString UpdateManager::cannotInstallText() {
    return tr("This build cannot install updates. Please get the new version from the official website.");
}

// ---- versions and texts ----

QString UpdateManager::normalizeVersion(const QString& version) {
    QString text = version.trimmed();
    if (text.startsWith(QLatin1Char('v')) || text.startsWith(QLatin1Char('V'))) {
        text.remove(0, 1);
    }
    return text;
}

bool UpdateManager::isNewerVersion(const QString& candidate, const QString& current) {
    const QString a = normalizeVersion(candidate);
    const QString b = normalizeVersion(current);
    if (a.isEmpty() || a == b) {
        return false;
    }
    const QStringList partsA = a.split(QLatin1Char('.'));
    const QStringList partsB = b.split(QLatin1Char('.'));
    const qsizetype n = std::max(partsA.size(), partsB.size());
    for (int i = 0; i < n; ++i) {
        const int va = versionPart(partsA, i);
        const int vb = versionPart(partsB, i);
        if (va != vb) {
            return va > vb;
        }
    }
    return false;
}

bool UpdateManager::isNewerVersion(const QString& candidate) const {
    return isNewerVersion(candidate, settings_.currentVersion);
}

QString UpdateManager::formatSpeed(qint64 bytesPerSecond) {
    if (bytesPerSecond <= 1023) {
        return QStringLiteral("%1 B/s").arg(bytesPerSecond);
    }
    if (bytesPerSecond > 1048575) {
        return QStringLiteral("%1 MB/s").arg(QString::number(static_cast<double>(bytesPerSecond) / 1048576.0, 'f', 1));
    }
    return QStringLiteral("%1 KB/s").arg(QString::number(static_cast<double>(bytesPerSecond) / 1024.0, 'f', 1));
}

qint64 UpdateManager::parseSizeText(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return 0;
    }
    static const QRegularExpression pattern(QStringLiteral("([0-9]+(?:\\.[0-9]+)?)\\s*(GB|MB|KB|B)?"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(trimmed);
    if (!match.hasMatch()) {
        return 0;
    }
    const double number = match.captured(1).toDouble();
    const QString unit = match.captured(2).toUpper();
    double factor = 1048576.0;  // a bare number counts as megabytes
    if (unit == QLatin1String("B")) {
        factor = 1.0;
    } else if (unit == QLatin1String("KB")) {
        factor = 1024.0;
    } else if (unit == QLatin1String("GB")) {
        factor = 1073741824.0;
    }
    // A size no 64-bit count holds (2^63 bytes and above) is unknown.
    const double bytes = number * factor;
    if (!(bytes >= 0.0 && bytes < 9223372036854775808.0)) {
        return 0;
    }
    return static_cast<qint64>(bytes);
}

QString UpdateManager::versionFromInstallerName(const QString& path) {
    static const QRegularExpression pattern(QStringLiteral("([0-9]+(?:\\.[0-9]+){1,3})"));
    const QRegularExpressionMatch match = pattern.match(QFileInfo(path).completeBaseName());
    return match.hasMatch() ? normalizeVersion(match.captured(1)) : QString();
}

QString UpdateManager::installerFileName(const QUrl& url) { return sanitizeFileName(url.fileName(QUrl::FullyDecoded)); }

bool UpdateManager::isAcceptedDownloadUrl(const QUrl& url) const {
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    if (url.scheme() == QLatin1String("https")) {
        return true;
    }
    return settings_.allowLoopbackHttp && url.scheme() == QLatin1String("http") && cdrc::IsLoopbackHost(url.host());
}

bool UpdateManager::isInUpdateFolder(const QString& path) const {
    const QString parent = QFileInfo(path).absoluteDir().canonicalPath();
    if (parent.isEmpty()) {
        return false;
    }
    for (const QString& cache : {cacheDir_, settings_.cacheDir}) {
        if (cache.isEmpty()) {
            continue;
        }
        const QString folder = QDir(QDir(cache).filePath(QStringLiteral("update"))).canonicalPath();
        if (!folder.isEmpty() && folder == parent) {
            return true;
        }
    }
    return false;
}

// ---- version check ----

void UpdateManager::checkUpdate(bool manual) {
    if (checking_) {
        return;
    }
    checking_ = true;
    emit checkStatusChanged();
    QNetworkRequest request = ShellRequests::jsonRequest(
        QUrl(settings_.versionCheckBaseUrl + QLatin1String(kVersionCheckPath)), settings_.checkTimeout, false);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded;charset=utf-8"));
    cdrc::net::PrepareCappedRequest(request);
    QNetworkReply* reply = network_->post(request, QByteArray());
    // Connected before the size watch, so that an abort there is still seen.
    connect(reply, &QNetworkReply::finished, this, [this, reply, manual] { onCheckFinished(reply, manual); });
    cdrc::net::WatchReply(reply, {cdrc::net::kMaxReplyBytes, settings_.checkTimeout}, this);
}

void UpdateManager::onCheckFinished(QNetworkReply* reply, bool manual) {
    reply->deleteLater();
    checking_ = false;
    emit checkStatusChanged();
    const int status = httpStatus(reply);
    if (cdrc::net::ReplyTooLarge(reply, cdrc::net::kMaxReplyBytes)) {
        qWarning("[UpdateCheck] HTTP %d, reply larger than %lld bytes (or its header section than %lld): refused",
                 status, static_cast<long long>(cdrc::net::kMaxReplyBytes),
                 static_cast<long long>(cdrc::net::kMaxReplyHeaderBytes));
        if (manual) {
            emit checkUpdateFailed(tr("The version check reply is too large"));
        }
        return;
    }
    const QByteArray body = reply->readAll();
    qInfo().noquote() << QStringLiteral("[UpdateCheck] HTTP %1, body=%2").arg(status).arg(logExcerpt(body));

    if (reply->error() != QNetworkReply::NoError) {
        if (manual) {
            emit checkUpdateFailed(checkErrorText(*reply, status));
        }
        return;
    }
    const std::optional<QJsonObject> root = ShellRequests::parseObject(body);
    if (!root) {
        if (manual) {
            emit checkUpdateFailed(tr("Invalid server response format"));
        }
        return;
    }
    const QJsonValue code = root->value(QStringLiteral("resultCode"));
    if (!code.isDouble() || code.toInt() != 200) {
        const QString message = root->value(QStringLiteral("resultDesc")).toVariant().toString();
        if (manual || !message.isEmpty()) {
            emit checkUpdateFailed(message.isEmpty() ? tr("Failed to check for updates") : message);
        }
        return;
    }
    const QJsonObject data = root->value(QStringLiteral("data")).toObject();
    const QString version = normalizeVersion(data.value(QStringLiteral("versionNo")).toVariant().toString());
    if (!isNewerVersion(version)) {
        if (manual) {
            emit noUpdateAvailable();
        }
        return;
    }
    latestVersion_ = version;
    forceUpdate_ = data.value(QStringLiteral("needForceUpdate")).toBool(false);
    // The reply names an installer per platform; this program reads the Linux one.
    downloadUrl_ = ShellRequests::stringOrEmpty(data.value(QStringLiteral("downloadLinux")));
    clientSize_ = parseSizeText(data.value(QStringLiteral("sizeLinux")).toVariant().toString());
    if (!downloadUrl_.isEmpty() && !cacheDir_.isEmpty()) {
        const QDir updateDir(QDir(cacheDir_).filePath(QStringLiteral("update")));
        cdrc::detail::MakePrivatePath(updateDir.path());
        QString name = installerFileName(QUrl(downloadUrl_));
        if (name.isEmpty()) {
            name = sanitizeFileName(QStringLiteral("CindrelSetup-%1.%2").arg(latestVersion_, QStringLiteral("run")));
        }
        // A plain join: QDir::filePath would take a name such as
        // ":setup.run" for a resource path and drop the folder.
        downloadPath_ = updateDir.path() + QLatin1Char('/') + name;
    }
    emit updateAvailable(latestVersion_, updateDescription_, forceUpdate_);
}

// ---- download ----

void UpdateManager::setCacheDirectory(const QString& cacheDir) {
    cacheDir_ = cacheDir.isEmpty() ? QString() : QDir::cleanPath(cacheDir);
}

void UpdateManager::closeDownloadFile() {
    if (downloadFile_) {
        downloadFile_->flush();
        downloadFile_->close();
        downloadFile_.reset();
    }
}

void UpdateManager::startDownload() {
    if (downloading_) {
        return;
    }
    if (!canInstallUpdates()) {
        qWarning("[UpdateDownload] this build has no installer key for the profile: nothing downloaded");
        emit downloadFailed(cannotInstallText());
        return;
    }
    const QUrl url(downloadUrl_);
    if (downloadUrl_.isEmpty() || !isAcceptedDownloadUrl(url)) {
        emit downloadFailed(tr("Invalid download URL"));
        return;
    }
    closeDownloadFile();
    // Whether the file on disk is complete is for the server to say (a range
    // past its end is answered with 416); the size text of the version reply
    // is rounded and never decides it.
    qint64 resumeOffset = 0;
    if (!downloadPath_.isEmpty()) {
        downloadFile_ = std::make_unique<QFile>(downloadPath_);
        const qint64 existing = fileSize(downloadPath_);
        bool opened = false;
        if (existing > 0) {
            opened = downloadFile_->open(QIODevice::WriteOnly | QIODevice::Append, kOwnerOnly);
            resumeOffset = existing;
        } else {
            opened = downloadFile_->open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerOnly);
        }
        if (!opened) {
            downloadFile_.reset();
        }
    }
    if (!downloadFile_) {
        emit downloadFailed(tr("Cannot create download file"));
        return;
    }
    QNetworkRequest request(url);
    QSslConfiguration tls = request.sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    if (resumeOffset > 0) {
        request.setRawHeader("Range", QByteArray("bytes=") + QByteArray::number(resumeOffset) + '-');
    }
    // A download that brings nothing for this long has failed; one that
    // keeps bringing bytes goes on, however slowly.
    request.setTransferTimeout(static_cast<int>(kDownloadStallTimeout.count()));
    cdrc::net::PrepareCappedRequest(request);
    QNetworkReply* reply = network_->get(request);
    reply->setProperty(kResumeOffset, resumeOffset);
    reply->setProperty(kRangeFallbackApplied, false);
    activeReply_ = reply;
    expectedTotal_ = -1;
    errorPageBytes_ = 0;
    connect(reply, &QNetworkReply::metaDataChanged, this, &UpdateManager::onDownloadMetaData);
    connect(reply, &QNetworkReply::downloadProgress, this, &UpdateManager::onDownloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, &UpdateManager::onDownloadReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UpdateManager::onDownloadFinished);
    // A reply that announces more than the installer limit is stopped at its
    // headers; of the rest, the network library takes only a read buffer off
    // the socket ahead of the file, however late this thread gets to it, so
    // that the written size is checked as the bytes arrive. No deadline: the
    // download has no time limit while it progresses.
    cdrc::net::WatchReply(reply, {settings_.maxInstallerBytes, std::chrono::milliseconds(0), kDownloadReadBufferBytes},
                          this);

    downloading_ = true;
    intervalBytes_ = 0;
    speedTimer_.start();
    emit downloadingChanged();
}

void UpdateManager::onDownloadMetaData() {
    QNetworkReply* reply = activeReply_;
    if (reply == nullptr || sender() != reply) {
        return;
    }
    const int status = httpStatus(reply);
    const qint64 offset = reply->property(kResumeOffset).toLongLong();
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    if (offset >= 1 && !reply->property(kRangeFallbackApplied).toBool() && status == 200 && contentRange.isEmpty()) {
        // The server ignored the range and sends the whole file: start it afresh.
        if (downloadFile_) {
            downloadFile_->close();
            if (downloadFile_->open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerOnly)) {
                reply->setProperty(kResumeOffset, qint64(0));
                reply->setProperty(kRangeFallbackApplied, true);
                intervalBytes_ = 0;
                setProgress(0.0, true);
            }
        }
    }
    if (!contentRange.isEmpty()) {
        expectedTotal_ = contentRangeTotal(contentRange);
    } else if (status == 200) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        expectedTotal_ = length.isValid() ? length.toLongLong() : -1;
    }
    if (status < 300 && expectedTotal_ > settings_.maxInstallerBytes) {
        stopOversizedDownload(reply);
        return;
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (status >= 300 && length.isValid() && length.toLongLong() > cdrc::net::kMaxReplyBytes) {
        stopOversizedErrorPage(reply);
    }
}

void UpdateManager::stopOversizedDownload(QNetworkReply* reply) {
    qWarning().noquote() << QStringLiteral("[UpdateDownload] installer larger than %1 bytes: stopped => file=%2")
                                .arg(settings_.maxInstallerBytes)
                                .arg(downloadPath_);
    reply->setProperty(kInstallerTooLarge, true);
    // Finishes the reply at once: onDownloadFinished reports and removes it.
    reply->abort();
}

void UpdateManager::stopOversizedErrorPage(QNetworkReply* reply) {
    qWarning("[UpdateDownload] HTTP %d, error page larger than %lld bytes: stopped", httpStatus(reply),
             static_cast<long long>(cdrc::net::kMaxReplyBytes));
    // Marked as a reply refused for its size: onDownloadFinished reports it
    // by its status and leaves the file as it is.
    reply->setProperty(cdrc::net::kReplyTooLargeProperty, true);
    reply->abort();
}

void UpdateManager::onDownloadReadyRead() {
    QNetworkReply* reply = activeReply_;
    if (reply == nullptr || !downloadFile_) {
        return;
    }
    const QByteArray chunk = reply->readAll();
    if (httpStatus(reply) >= 300) {
        // An error page is not part of the installer, and is read no further
        // than any reply of the program.
        errorPageBytes_ += chunk.size();
        if (errorPageBytes_ > cdrc::net::kMaxReplyBytes) {
            stopOversizedErrorPage(reply);
        }
        return;
    }
    if (downloadFile_->size() + chunk.size() > settings_.maxInstallerBytes) {
        stopOversizedDownload(reply);
        return;
    }
    downloadFile_->write(chunk);
    intervalBytes_ += chunk.size();
}

void UpdateManager::onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal) {
    QNetworkReply* reply = activeReply_;
    if (reply == nullptr || httpStatus(reply) >= 300) {
        return;  // an error page is no progress of the installer
    }
    const qint64 offset = reply->property(kResumeOffset).toLongLong();
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    if (!contentRange.isEmpty() && contentRange.split('/').size() == 2) {
        bytesReceived += offset;
        bytesTotal = std::max<qint64>(contentRangeTotal(contentRange), 0);
    } else if (bytesTotal > 0 && offset > 0 && httpStatus(reply) != 200) {
        bytesReceived += offset;
        bytesTotal += offset;
    }
    if (bytesTotal <= 0) {
        // No whole length to take a share of: how far it got is unknown.
        setProgress(kProgressUnknown, false);
        return;
    }
    setProgress(std::min(1.0, static_cast<double>(bytesReceived) / static_cast<double>(bytesTotal)), false);
}

void UpdateManager::setProgress(double progress, bool force) {
    if (force || std::abs(progress - progress_) > 0.001 || (progress >= 1.0 && progress_ < 1.0)) {
        progress_ = progress;
        emit downloadProgressChanged(progress_);
    }
}

void UpdateManager::updateSpeed() {
    const QString speed = formatSpeed(intervalBytes_);
    // The announced length when known; the reply's size text otherwise.
    const qint64 total = expectedTotal_ > 0 ? expectedTotal_ : clientSize_;
    QString eta;
    if (intervalBytes_ > 0 && total > 0 && progress_ >= 0.0 && progress_ < 1.0) {
        const qint64 seconds = std::max<qint64>(0, static_cast<qint64>((1.0 - progress_) * total) / intervalBytes_);
        eta = QStringLiteral("%1:%2:%3")
                  .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                  .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                  .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    if (speed != downloadSpeed_ || eta != downloadEta_) {
        downloadSpeed_ = speed;
        downloadEta_ = eta;
        emit downloadProgressChanged(progress_);
    }
    intervalBytes_ = 0;
}

void UpdateManager::pauseDownload() {
    if (!downloading_ || !activeReply_) {
        return;
    }
    QNetworkReply* reply = activeReply_;
    activeReply_ = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    downloading_ = false;
    speedTimer_.stop();
    closeDownloadFile();
    emit downloadingChanged();
}

void UpdateManager::failDownload(const QString& message) {
    speedTimer_.stop();
    downloading_ = false;
    emit downloadingChanged();
    emit downloadFailed(message);
}

void UpdateManager::onDownloadFinished() {
    QNetworkReply* reply = activeReply_;
    if (reply == nullptr || sender() != reply) {
        return;
    }
    activeReply_ = nullptr;
    reply->deleteLater();
    closeDownloadFile();

    const int status = httpStatus(reply);
    const bool announcedTooMuch = cdrc::net::ReplyTooLarge(reply, settings_.maxInstallerBytes);
    if (announcedTooMuch && status == 0) {
        // Stopped in a header section past its cap: no byte of an installer
        // came, and a partial file on disk stays for the next try.
        failDownload(tr("Download error: %1").arg(tr("the server's reply header is too large")));
        return;
    }
    if (announcedTooMuch && status >= 300) {
        // An error page, however long: the installer on disk stays as it is.
        failDownload(tr("Download error: %1").arg(tr("Server error: HTTP %1").arg(status)));
        return;
    }
    if (reply->property(kInstallerTooLarge).toBool() || announcedTooMuch) {
        // What was written of it is no installer this program takes.
        if (isInUpdateFolder(downloadPath_)) {
            QFile::remove(downloadPath_);
        }
        failDownload(
            tr("Download error: %1").arg(tr("the installer is larger than %1 bytes").arg(settings_.maxInstallerBytes)));
        return;
    }
    const qint64 onDisk = fileSize(downloadPath_);
    if (status == 416) {
        // The range starts past the end: the file is complete, unless the
        // server names a different length (then it is another file).
        const qint64 total = contentRangeTotal(reply->rawHeader("Content-Range"));
        if (total >= 0 && total != onDisk) {
            if (isInUpdateFolder(downloadPath_)) {
                QFile::remove(downloadPath_);
            }
            failDownload(tr("Download error: %1").arg(tr("the file on disk does not match the server's")));
            return;
        }
        fetchSignature(true);
        return;
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        // A pause never gets here, nor a reply stopped for its size: this is
        // the stall time-out.
        failDownload(tr("Download error: %1").arg(tr("Connection timed out, please check your network and try again")));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        failDownload(tr("Download error: %1").arg(reply->errorString()));
        return;
    }
    if (expectedTotal_ >= 0 && onDisk != expectedTotal_) {
        if (onDisk > expectedTotal_ && isInUpdateFolder(downloadPath_)) {
            QFile::remove(downloadPath_);
        }
        failDownload(tr("Download error: %1").arg(tr("incomplete download")));
        return;
    }
    fetchSignature(false);
}

void UpdateManager::fetchSignature(bool alreadyComplete) {
    // Beside the installer under its path as the server wrote it: decoded,
    // an encoded "../" in the name would lead to another file.
    QUrl url(downloadUrl_);
    url.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::TolerantMode);
    QNetworkRequest request(url);
    QSslConfiguration tls = request.sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    request.setTransferTimeout(static_cast<int>(settings_.checkTimeout.count()));
    cdrc::net::PrepareCappedRequest(request);
    QNetworkReply* reply = network_->get(request);
    activeReply_ = reply;
    // Connected before the size watch, so that an abort there is still seen.
    connect(reply, &QNetworkReply::finished, this, [this, reply, alreadyComplete] {
        if (activeReply_ != reply) {
            return;
        }
        activeReply_ = nullptr;
        reply->deleteLater();
        const bool tooLarge = cdrc::net::ReplyTooLarge(reply, kMaxSignatureBytes);
        const QByteArray signature = tooLarge ? QByteArray() : reply->read(kMaxSignatureBytes + 1);
        if (tooLarge || reply->error() != QNetworkReply::NoError || signature.size() > kMaxSignatureBytes) {
            failDownload(tr("Download error: %1").arg(tr("the installer's signature could not be fetched")));
            return;
        }
        const QString signaturePath = InstallerSignature::signaturePathFor(downloadPath_);
        // Through a recorded temporary: a kill while writing leaves nothing
        // the next start does not remove.
        if (!cdrc::WriteFileWhole(signaturePath, signature)) {
            failDownload(tr("Cannot create download file"));
            return;
        }
        // Checked now, not only at installation: an installer that fails is
        // never reported as downloaded nor remembered for installation.
        if (!InstallerSignature::verifyFile(settings_.installerPublicKey, downloadPath_, signaturePath)) {
            qWarning().noquote()
                << QStringLiteral("[UpdateDownload] signature check failed => file=%1").arg(downloadPath_);
            if (isInUpdateFolder(downloadPath_)) {
                QFile::remove(downloadPath_);
                QFile::remove(signaturePath);
            }
            if (hasPendingInstall_ && pendingInstallerPath_ == downloadPath_) {
                clearPendingInstall();
            }
            failDownload(tr("Download error: %1").arg(tr("the installer failed its signature check")));
            return;
        }
        speedTimer_.stop();
        downloading_ = false;
        emit downloadingChanged();
        completeDownload(alreadyComplete);
    });
    cdrc::net::WatchReply(reply, {kMaxSignatureBytes, settings_.checkTimeout}, this);
}

void UpdateManager::completeDownload(bool alreadyComplete) {
    progress_ = 1.0;
    emit downloadProgressChanged(1.0);
    emit downloadFinished();
    markPendingInstall();
    emit pendingInstallReminder(downloadPath_);
    qInfo().noquote() << QStringLiteral("[UpdateDownload] finished%1 => file=%2, size=%3")
                             .arg(alreadyComplete ? QStringLiteral(" (already complete)") : QString(), downloadPath_)
                             .arg(fileSize(downloadPath_));
}

// ---- pending install ----

void UpdateManager::markPendingInstall() {
    if (downloadPath_.isEmpty()) {
        return;
    }
    if (!QFileInfo::exists(downloadPath_)) {
        qWarning().noquote()
            << QStringLiteral("[PendingInstall] skip mark: installer not found => %1").arg(downloadPath_);
        return;
    }
    hasPendingInstall_ = true;
    pendingInstallerPath_ = downloadPath_;
    if (latestVersion_.isEmpty()) {
        latestVersion_ = versionFromInstallerName(downloadPath_);
    }
    savePendingInstallState();
    emit pendingInstallChanged();
    qInfo().noquote() << QStringLiteral("[PendingInstall] marked => file=%1").arg(downloadPath_);
}

void UpdateManager::clearPendingInstall() {
    hasPendingInstall_ = false;
    pendingInstallerPath_.clear();
    savePendingInstallState();
    emit pendingInstallChanged();
    qInfo("[PendingInstall] cleared");
}

void UpdateManager::savePendingInstallState() {
    if (settings_.pendingRecordPath.isEmpty()) {
        return;
    }
    cdrc::detail::MakePrivatePath(QFileInfo(settings_.pendingRecordPath).absolutePath());
    QJsonObject record{
        {QStringLiteral("filePath"), pendingInstallerPath_},
        {QStringLiteral("hasPending"), hasPendingInstall_},
        {QStringLiteral("version"), hasPendingInstall_ ? latestVersion_ : QString()},
    };
    if (!startedInstallerPath_.isEmpty()) {
        record.insert(QStringLiteral("startedInstaller"), startedInstallerPath_);
    }
    // The record names a file the program will run: its owner's alone
    // (the writer's temporaries are), and recorded while it is written.
    cdrc::WriteFileWhole(settings_.pendingRecordPath, QJsonDocument(record).toJson(QJsonDocument::Indented));
}

void UpdateManager::loadPendingInstallState() {
    hasPendingInstall_ = false;
    pendingInstallerPath_.clear();
    latestVersion_.clear();
    QFile file(settings_.pendingRecordPath);
    if (settings_.pendingRecordPath.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return;
    }
    const std::optional<QJsonObject> record = ShellRequests::parseObject(file.readAll());
    if (!record) {
        qWarning("[PendingInstall] invalid state json");
        return;
    }
    startedInstallerPath_ = ShellRequests::stringOrEmpty(record->value(QStringLiteral("startedInstaller")));
    const bool pending = record->value(QStringLiteral("hasPending")).toBool(false);
    QString path = ShellRequests::stringOrEmpty(record->value(QStringLiteral("filePath")));
    QString version = normalizeVersion(ShellRequests::stringOrEmpty(record->value(QStringLiteral("version"))));
    if (!pending) {
        return;
    }
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        qWarning("[PendingInstall] state exists but installer missing, cleared in memory");
        return;
    }
    if (version.isEmpty()) {
        version = versionFromInstallerName(path);
    }
    if (version.isEmpty() || isNewerVersion(version)) {
        hasPendingInstall_ = true;
        pendingInstallerPath_ = path;
        latestVersion_ = version;
        downloadPath_ = path;
        qInfo().noquote() << QStringLiteral("[PendingInstall] restored => file=%1").arg(path);
        return;
    }
    qInfo().noquote() << QStringLiteral(
                             "[PendingInstall] installer v%1 not newer than current v%2, clearing stale pending state")
                             .arg(version, settings_.currentVersion);
    // The record names the file; only an installer of our own folder is deleted.
    if (isInUpdateFolder(path)) {
        QFile::remove(path);
        QFile::remove(InstallerSignature::signaturePathFor(path));
    }
    savePendingInstallState();
}

bool UpdateManager::isOwnUpdateFile(const QString& path) const {
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isAbsolute() || file.isSymLink() || !file.isFile()) {
        return false;
    }
    const QString parent = QDir::cleanPath(file.absolutePath());
    for (const QString& cache : {cacheDir_, settings_.cacheDir}) {
        if (cache.isEmpty()) {
            continue;
        }
        const QString folder = QDir::cleanPath(QDir(cache).filePath(QStringLiteral("update")));
        const QFileInfo folderInfo(folder);
        if (parent == folder && !folderInfo.isSymLink() && folderInfo.isDir()) {
            return true;
        }
    }
    return false;
}

void UpdateManager::removeStartedInstaller() {
    if (startedInstallerPath_.isEmpty()) {
        return;
    }
    const QString path = QDir::cleanPath(startedInstallerPath_);
    // Downloaded anew and pending again: that download stays.
    if (!(hasPendingInstall_ && QDir::cleanPath(pendingInstallerPath_) == path)) {
        if (isOwnUpdateFile(path)) {
            const bool removed = QFile::remove(path);
            const QString signature = InstallerSignature::signaturePathFor(path);
            if (isOwnUpdateFile(signature)) {
                QFile::remove(signature);
            }
            qInfo().noquote() << QStringLiteral("[PendingInstall] started installer %1 => file=%2")
                                     .arg(removed ? QStringLiteral("removed") : QStringLiteral("could not be removed"),
                                          path);
        } else if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            qWarning().noquote() << QStringLiteral(
                                        "[PendingInstall] started installer left in place: not a file of the update "
                                        "folder => file=%1")
                                        .arg(path);
        }
    }
    startedInstallerPath_.clear();
    savePendingInstallState();
}

// ---- installation ----

void UpdateManager::refuseInstaller(const QString& path, const QString& message) {
    qWarning().noquote() << QStringLiteral("[UpdateInstall] refused => file=%1").arg(path);
    if (isInUpdateFolder(path)) {
        QFile::remove(path);
        QFile::remove(InstallerSignature::signaturePathFor(path));
    }
    clearPendingInstall();
    emit checkUpdateFailed(message);
}

void UpdateManager::installUpdate() {
    if (!canInstallUpdates()) {
        // The installer stays where it is; the prompt does not come back.
        if (hasPendingInstall_) {
            clearPendingInstall();
        }
        emit checkUpdateFailed(cannotInstallText());
        return;
    }
    QString path = downloadPath_;
    if ((path.isEmpty() || !QFileInfo::exists(path)) && !pendingInstallerPath_.isEmpty() &&
        QFileInfo::exists(pendingInstallerPath_)) {
        path = pendingInstallerPath_;
        downloadPath_ = path;
    }
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        if (hasPendingInstall_) {
            clearPendingInstall();
        }
        emit checkUpdateFailed(tr("Installer file not found, please download again"));
        return;
    }
    if (!InstallerSignature::verifyFile(settings_.installerPublicKey, path,
                                        InstallerSignature::signaturePathFor(path))) {
        refuseInstaller(path, tr("The installer failed its signature check and was deleted, please download again"));
        return;
    }
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    const QString nativePath = QDir::toNativeSeparators(path);
    if ((launcher_.startDetached && launcher_.startDetached(nativePath)) ||
        (launcher_.openWithDesktop && launcher_.openWithDesktop(path))) {
        qInfo().noquote() << QStringLiteral("[UpdateInstall] started => file=%1").arg(path);
        startedInstallerPath_ = path;
        clearPendingInstall();
        if (launcher_.quit) {
            launcher_.quit();
        }
        return;
    }
    // Left for a manual install; the prompt at start would otherwise come back every time.
    clearPendingInstall();
    emit checkUpdateFailed(tr("Cannot launch installer, please install manually.\nLocation: %1").arg(nativePath));
    if (launcher_.openWithDesktop) {
        launcher_.openWithDesktop(QFileInfo(path).absolutePath());
    }
}
