#pragma once

// The folder layout of the selected server profile: the profile root, its data
// folder, the cache folder (which the user may move), the temporary folder
// inside the cache, per-feature subfolders, and measuring and clearing the cache.
//
// A cache folder chosen by the user is never emptied as a whole: the program
// keeps its cache in a sub-folder of its own there ("cindrel-client"), so
// clearing the cache touches nothing the user put in the chosen folder.

#include <QObject>
#include <QString>

class PathManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString rootDir READ rootDir CONSTANT)
    Q_PROPERTY(QString dataDir READ dataDir CONSTANT)
    Q_PROPERTY(QString cacheDir READ cacheDir NOTIFY cacheDirChanged)
    Q_PROPERTY(QString defaultTempDir READ defaultTempDir NOTIFY cacheDirChanged)
    Q_PROPERTY(QString tempDir READ tempDir NOTIFY cacheDirChanged)
    Q_PROPERTY(qint64 cacheSizeBytes READ cacheSizeBytes NOTIFY cacheSizeChanged)

public:
    // Root: the application-local data location (the program's folder when
    // that is empty) joined with the profile's data root name.
    explicit PathManager(QObject* parent = nullptr);
    // The same layout under the given profile root.
    explicit PathManager(const QString& rootDir, QObject* parent = nullptr);

    static QString defaultRootDir();
    // The cache folder that "settings.ini" in `rootDir` names, resolved as at
    // construction but without creating anything; empty when none is stored.
    static QString storedCacheDir(const QString& rootDir);
    // Name of the program's own sub-folder inside a cache folder chosen by the user.
    static QString ownedCacheFolderName();
    // Creates a folder of the program's own, and any missing folder above
    // it, for its owner alone; true when it is a folder afterwards.
    static bool makePrivateDir(const QString& path);

    QString rootDir() const { return rootDir_; }
    QString dataDir() const { return dataDir_; }
    QString cacheDir() const { return cacheDir_; }
    QString defaultTempDir() const { return defaultTempDir_; }
    QString tempDir() const { return tempDir_; }
    qint64 cacheSizeBytes() const { return cacheSizeBytes_; }

signals:
    void cacheDirChanged();
    void tempDirChanged();
    void cacheSizeChanged();

public:
    Q_INVOKABLE QString featureDataDir(const QString& feature) const;
    Q_INVOKABLE QString featureCacheDir(const QString& feature) const;
    Q_INVOKABLE QString featureTempDir(const QString& feature) const;
    // Moves the cache to the program's sub-folder of `dirPath` (a path or a
    // "file:" URL); false when the folder cannot be created.
    Q_INVOKABLE bool setTempDir(const QString& dirPath);
    Q_INVOKABLE void resetTempDir();
    Q_INVOKABLE bool openTempDir();
    Q_INVOKABLE bool openPath(const QString& path);
    Q_INVOKABLE qint64 refreshCacheSize();
    // Removes every non-hidden entry of the cache folder; returns the bytes freed.
    Q_INVOKABLE qint64 clearCache();

private:
    QString settingsPath() const;
    void useCacheDir(const QString& cleanPath);
    void updateCacheSize(qint64 size);

    QString rootDir_;
    QString dataDir_;
    QString defaultCacheDir_;
    QString cacheDir_;
    QString defaultTempDir_;
    QString tempDir_;
    qint64 cacheSizeBytes_ = 0;
};
