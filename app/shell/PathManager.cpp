/*
 * Lays out a profile's folders under one root, keeps the user's choice of cache folder in
 * "settings.ini", and measures and clears that cache. A chosen folder is brought to one absolute
 * spelling, mapped to a folder of the program's own, created, marked, and then made current by
 * useCacheDir, which moves the temporary folder along with it. Construction and setTempDir share
 * this path, so the folder saved in one run resolves to itself in the next. Settings are prepared
 * before QSettings writes them, and change signals go out after the members and the file hold the
 * new state.
 */
#include "shell/PathManager.h"

#include "shell/AppCfg.h"
#include "shell/AppConstants.h"
#include "shell/DesktopOpener.h"
#include "shell/PrivateSettings.h"

#include "cdrc/PrivateFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

namespace {

const QString kCacheDirKey = QStringLiteral("paths/cacheDir");
// Never read here, just removed whenever the settings are touched, because the temporary folder
// now follows from the cache folder.
const QString kFormerTempDirKey = QStringLiteral("paths/tempDir");
// Hidden file that marks a folder outside the profile root as the program's
// own cache folder.
const QString kOwnedMarker = QStringLiteral(".cindrel-cache");

// The program's folders are created for their owner alone.
bool ensureDir(const QString& path) {
    // An existing folder is accepted with the rights it has, and a link to a folder counts as one;
    // MakePrivatePath is asked only for a missing one.
    const QFileInfo info(path);
    if (info.isDir()) {
        return true;
    }
    return cdrc::detail::MakePrivatePath(path);
}

// Absolute, cleaned form of a folder given as a path or a "file:" URL.
QString absoluteCleanPath(const QString& text) {
    QString path = text.trimmed();
    if (path.startsWith(QLatin1String("file:"))) {
        path = QUrl(path).toLocalFile();
    }
    if (path.isEmpty()) {
        return QString();
    }
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The cache folder the program uses for a folder chosen by the user: the
// default cache folder and folders already marked as the program's are used
// as they are, any other folder gets the program's sub-folder.
QString ownedCacheDirFor(const QString& chosen, const QString& defaultCacheDir) {
    // Choosing "/media/disk" without a marker gives "/media/disk/cindrel-client". That path, once
    // marked, comes back unchanged, so reading it from the settings does not nest another
    // sub-folder inside it.
    if (chosen == defaultCacheDir || QFileInfo::exists(QDir(chosen).filePath(kOwnedMarker))) {
        return chosen;
    }
    return QDir(chosen).filePath(PathManager::ownedCacheFolderName());
}

// The default folder needs no marker, since ownedCacheDirFor knows it by its path. An existing
// marker is not reopened. Its leading dot keeps it out of visibleEntries, so it survives clearing
// the cache.
void markOwned(const QString& cacheDir, const QString& defaultCacheDir) {
    if (cacheDir == defaultCacheDir) {
        return;
    }
    QFile marker(QDir(cacheDir).filePath(kOwnedMarker));
    if (!marker.exists() && marker.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        marker.close();
    }
}

bool isHidden(const QFileInfo& entry) { return entry.fileName().startsWith(QLatin1Char('.')); }

QFileInfoList visibleEntries(const QString& path) {
    // Hidden entries are left out by not asking for QDir::Hidden; the name
    // check also drops dot-files on platforms with another notion of hidden.
    QFileInfoList entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    entries.erase(std::remove_if(entries.begin(), entries.end(), isHidden), entries.end());
    return entries;
}

// Regular files below `path`, hidden entries and symbolic links left out.
qint64 calculateDirSize(const QString& path) {
    if (!QFileInfo(path).isDir()) {
        return 0;
    }
    qint64 total = 0;
    for (const QFileInfo& entry : visibleEntries(path)) {
        // Tested before isDir(), which follows links: otherwise a link could add files outside the
        // cache to the total, or lead the recursion round in a circle.
        if (entry.isSymLink()) {
            continue;
        }
        if (entry.isDir()) {
            total += calculateDirSize(entry.filePath());
        } else if (entry.isFile()) {
            total += entry.size();
        }
    }
    return total;
}

// Removes the non-hidden entries of `path`. A symbolic link is removed as a
// link: the folder or file it points to stays untouched.
bool clearDirContents(const QString& path) {
    if (!QFileInfo(path).isDir()) {
        return true;
    }
    bool allRemoved = true;
    for (const QFileInfo& entry : visibleEntries(path)) {
        bool removed = false;
        if (entry.isDir() && !entry.isSymLink()) {
            removed = QDir(entry.filePath()).removeRecursively();
        } else {
            removed = QFile::remove(entry.filePath());
        }
        // One failed removal does not stop the loop; the remaining entries are still tried and the
        // result stays false.
        allRemoved = allRemoved && removed;
    }
    return allRemoved;
}

}  // namespace

PathManager::PathManager(QObject* parent) : PathManager(defaultRootDir(), parent) {}

PathManager::PathManager(const QString& rootDir, QObject* parent) : QObject(parent) {
    rootDir_ = QDir::cleanPath(rootDir);
    dataDir_ = QDir(rootDir_).filePath(QStringLiteral("data"));
    defaultCacheDir_ = QDir::cleanPath(QDir(rootDir_).filePath(QStringLiteral("cache")));
    cacheDir_ = defaultCacheDir_;
    ensureDir(dataDir_);
    ensureDir(defaultCacheDir_);

    // Has to come before QSettings can write, so that a new file starts out with owner-only
    // rights.
    PrivateSettings::prepare(settingsPath());
    QSettings settings(settingsPath(), QSettings::IniFormat);
    const QString stored = storedCacheDir(rootDir_);
    // A stored folder that cannot be created, such as one on a read-only disk, leaves the default
    // cache in use, and the key is dropped so that later starts use the default too.
    if (!stored.isEmpty() && ensureDir(stored)) {
        cacheDir_ = stored;
        markOwned(cacheDir_, defaultCacheDir_);
    } else if (!settings.value(kCacheDirKey).toString().trimmed().isEmpty()) {
        settings.remove(kCacheDirKey);
    }
    defaultTempDir_ = QDir(cacheDir_).filePath(QStringLiteral("temp"));
    tempDir_ = defaultTempDir_;
    ensureDir(cacheDir_);
    ensureDir(tempDir_);
    // Folders an earlier version left open to everybody are closed; a cache
    // folder the user chose keeps its rights, the program's folder inside it
    // does not.
    for (const QString& own : {rootDir_, dataDir_, defaultCacheDir_, cacheDir_}) {
        cdrc::detail::RestrictToOwner(own);
    }
    settings.remove(kFormerTempDirKey);
    updateCacheSize(calculateDirSize(cacheDir_));
}

QString PathManager::defaultRootDir() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty()) {
        base = QCoreApplication::applicationDirPath();
    }
    return QDir(base).filePath(AppCfg::profileDataRootName());
}

bool PathManager::makePrivateDir(const QString& path) { return cdrc::detail::MakePrivatePath(path); }

// Needs no PathManager object. The names "settings.ini" and "cache" repeat those in settingsPath
// and the constructor and must change together with them.
QString PathManager::storedCacheDir(const QString& rootDir) {
    const QSettings settings(QDir(rootDir).filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    const QString chosen = absoluteCleanPath(settings.value(kCacheDirKey).toString());
    if (chosen.isEmpty()) {
        return QString();
    }
    return ownedCacheDirFor(chosen, QDir::cleanPath(QDir(rootDir).filePath(QStringLiteral("cache"))));
}

QString PathManager::ownedCacheFolderName() { return QString::fromLatin1(AppConstants::kApplicationName); }

QString PathManager::settingsPath() const { return QDir(rootDir_).filePath(QStringLiteral("settings.ini")); }

namespace {

QString featureDir(const QString& base, const QString& feature) {
    const QString name = feature.trimmed();
    // A blank feature name means the base folder itself, not an error.
    if (name.isEmpty()) {
        return base;
    }
    const QString path = QDir::cleanPath(QDir(base).filePath(name));
    ensureDir(path);
    return path;
}

}  // namespace

QString PathManager::featureDataDir(const QString& feature) const { return featureDir(dataDir_, feature); }

QString PathManager::featureCacheDir(const QString& feature) const { return featureDir(cacheDir_, feature); }

QString PathManager::featureTempDir(const QString& feature) const { return featureDir(tempDir_, feature); }

bool PathManager::setTempDir(const QString& dirPath) {
    const QString chosen = absoluteCleanPath(dirPath);
    if (chosen.isEmpty()) {
        return false;
    }
    // Choosing the current folder again succeeds without saving or signalling. The later check on
    // the resolved folder does the same for its parent: with the cache in
    // "/media/disk/cindrel-client", choosing "/media/disk" leads back to it.
    if (chosen == cacheDir_) {
        return true;
    }
    const QString owned = ownedCacheDirFor(chosen, defaultCacheDir_);
    if (!ensureDir(owned)) {
        return false;
    }
    if (owned == cacheDir_) {
        return true;
    }
    // Marked before it is saved, so that the next start recognises the stored path as the
    // program's own. This method neither copies nor deletes what the former cache folder holds.
    markOwned(owned, defaultCacheDir_);
    useCacheDir(owned);
    PrivateSettings::prepare(settingsPath());
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.setValue(kCacheDirKey, cacheDir_);
    settings.remove(kFormerTempDirKey);
    settings.sync();
    emit cacheDirChanged();
    emit tempDirChanged();
    updateCacheSize(calculateDirSize(cacheDir_));
    return true;
}

void PathManager::resetTempDir() {
    if (defaultCacheDir_ == cacheDir_) {
        return;
    }
    useCacheDir(defaultCacheDir_);
    ensureDir(cacheDir_);
    PrivateSettings::prepare(settingsPath());
    QSettings settings(settingsPath(), QSettings::IniFormat);
    // A missing key is what stands for the default folder, so the key is removed instead of
    // storing the default path.
    settings.remove(kCacheDirKey);
    settings.remove(kFormerTempDirKey);
    settings.sync();
    emit cacheDirChanged();
    emit tempDirChanged();
    updateCacheSize(calculateDirSize(cacheDir_));
}

// Changes the three paths together so that the temporary folder stays inside the cache. Saving the
// choice and emitting the signals is left to the caller.
void PathManager::useCacheDir(const QString& cleanPath) {
    cacheDir_ = cleanPath;
    defaultTempDir_ = QDir(cacheDir_).filePath(QStringLiteral("temp"));
    tempDir_ = defaultTempDir_;
    ensureDir(tempDir_);
}

bool PathManager::openTempDir() { return openPath(cacheDir_); }

bool PathManager::openPath(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    // A folder that is missing is created first, so the desktop is handed one that exists.
    if (!ensureDir(clean)) {
        return false;
    }
    return DesktopOpener::open(QUrl::fromLocalFile(clean));
}

qint64 PathManager::refreshCacheSize() {
    const qint64 size = calculateDirSize(cacheDir_);
    updateCacheSize(size);
    return size;
}

qint64 PathManager::clearCache() {
    // Measured afresh, because the stored size may be older than the files. Entries that could not
    // be removed simply count in the second measurement: 500 bytes before and 120 after return
    // 380. If other writers made the cache grow meanwhile, the result is 0, not negative.
    const qint64 before = refreshCacheSize();
    clearDirContents(cacheDir_);
    const qint64 after = refreshCacheSize();
    return after < before ? before - after : 0;
}

void PathManager::updateCacheSize(qint64 size) {
    if (size != cacheSizeBytes_) {
        cacheSizeBytes_ = size;
        emit cacheSizeChanged();
    }
}
