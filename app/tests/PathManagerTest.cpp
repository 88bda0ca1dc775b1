/*
 * Checks how the program's folders are laid out, kept private, moved to a place the user chooses,
 * remembered and emptied. Each test works below a temporary folder, and making another PathManager
 * on the same root plays the next start of the program; what carries over is the settings.ini in
 * that root. Tests write this file themselves to stage an earlier choice and read it to see what
 * was saved. Above all they guard the user's files: a chosen folder gets a subfolder of the
 * program's, and clearing the cache may touch nothing outside it.
 */
#include "shell/PathManager.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using cdrc::testsupport::ReadFile;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WriteFile;

class PathManagerTest : public ::testing::Test {
protected:
    QString root() const { return tmp_.filePath(QStringLiteral("root")); }
    QString settingsFile() const { return QDir(root()).filePath(QStringLiteral("settings.ini")); }
    // Empty when nothing is stored. QSettings objects on one file share their values within a
    // process, so this also sees a change not yet written to disk.
    QString storedCacheDir() const {
        return QSettings(settingsFile(), QSettings::IniFormat).value(QStringLiteral("paths/cacheDir")).toString();
    }
    // Call it before making the PathManager whose start is to find the stored folder.
    void storeCacheDir(const QString& path) const {
        QDir().mkpath(root());
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("paths/cacheDir"), path);
        // A key the start is expected to remove, whether or not the stored cache folder can be
        // used.
        settings.setValue(QStringLiteral("paths/tempDir"), QStringLiteral("/former/temp"));
    }
    // A path that no one can create: its parent is a regular file.
    QString uncreatable() const {
        // Creating a folder below a regular file fails even for root, whom missing write
        // permission would not stop.
        WriteFile(tmp_.filePath(QStringLiteral("plain-file")), "x");
        return tmp_.filePath(QStringLiteral("plain-file/cache"));
    }
    // The count is the file's size, from which the expected cache sizes are added up.
    static void writeBytes(const QString& path, int count) {
        QDir().mkpath(QFileInfo(path).path());
        WriteFile(path, QByteArray(count, 'c'));
    }

    // Outlives the PathManager objects, which are locals of the test bodies.
    TempDir tmp_;
};

TEST_F(PathManagerTest, FirstStartCreatesTheLayout) {
    PathManager paths(root());
    EXPECT_EQ(paths.rootDir(), root());
    EXPECT_EQ(paths.dataDir(), root() + QStringLiteral("/data"));
    EXPECT_EQ(paths.cacheDir(), root() + QStringLiteral("/cache"));
    // The temporary folder lies inside the cache folder, so it moves and is emptied with it.
    EXPECT_EQ(paths.tempDir(), root() + QStringLiteral("/cache/temp"));
    EXPECT_EQ(paths.defaultTempDir(), paths.tempDir());
    for (const QString& dir : {paths.dataDir(), paths.cacheDir(), paths.tempDir()}) {
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
    }
    EXPECT_EQ(paths.cacheSizeBytes(), 0);
    EXPECT_EQ(paths.featureDataDir(QStringLiteral("cdrc")), root() + QStringLiteral("/data/cdrc"));
    EXPECT_TRUE(QFileInfo(root() + QStringLiteral("/data/cdrc")).isDir());
}

// Under a umask that lets everybody read, the program's folders are still its
// owner's alone; folders an earlier version left open are narrowed.
TEST_F(PathManagerTest, ProgramFoldersAreOwnerOnly) {
    const auto mode = [](const QString& path) {
        // A failed lstat gives 0, which is never 0700, so a missing folder fails the check instead
        // of passing unseen.
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // Under 022 a plainly made folder gets 0777 & ~022 = 0755, so 0700 cannot come from the mask.
    // The mask belongs to the whole process and is put back before the checks.
    const mode_t old_umask = ::umask(022);
    PathManager fresh(root());
    const QString feature = fresh.featureDataDir(QStringLiteral("cdrc"));
    const QString older = tmp_.filePath(QStringLiteral("older"));
    // The empty name stands for the older root itself.
    for (const char* sub : {"", "/data", "/cache", "/cache/temp"}) {
        QDir().mkpath(older + QLatin1String(sub));
        ::chmod(QFile::encodeName(older + QLatin1String(sub)).constData(), 0755);
    }
    PathManager reopened(older);
    ::umask(old_umask);
    for (const PathManager* paths : {&fresh, &reopened}) {
        for (const QString& dir : {paths->rootDir(), paths->dataDir(), paths->cacheDir()}) {
            EXPECT_EQ(mode(dir), 0700u) << dir.toStdString();
        }
    }
    EXPECT_EQ(mode(fresh.tempDir()), 0700u);
    EXPECT_EQ(mode(feature), 0700u);
}

TEST_F(PathManagerTest, FeatureFolders) {
    PathManager paths(root());
    // A blank name means the base folder itself; other names are trimmed, so " sentry " gives
    // cache/sentry.
    EXPECT_EQ(paths.featureCacheDir(QString()), paths.cacheDir());
    EXPECT_EQ(paths.featureCacheDir(QStringLiteral("  ")), paths.cacheDir());
    EXPECT_EQ(paths.featureTempDir(QStringLiteral(" ")), paths.tempDir());
    const QString sentry = paths.featureCacheDir(QStringLiteral(" sentry "));
    EXPECT_EQ(sentry, paths.cacheDir() + QStringLiteral("/sentry"));
    EXPECT_TRUE(QFileInfo(sentry).isDir());
    EXPECT_EQ(paths.featureTempDir(QStringLiteral("upload")), paths.tempDir() + QStringLiteral("/upload"));
}

TEST_F(PathManagerTest, StoredCacheFolderThatCannotBeCreatedFallsBack) {
    storeCacheDir(uncreatable());
    PathManager paths(root());
    EXPECT_EQ(paths.cacheDir(), root() + QStringLiteral("/cache"));
    const QSettings settings(settingsFile(), QSettings::IniFormat);
    // The unusable choice is forgotten, not just passed over for this start.
    EXPECT_FALSE(settings.contains(QStringLiteral("paths/cacheDir")));
    EXPECT_FALSE(settings.contains(QStringLiteral("paths/tempDir")));
}

TEST_F(PathManagerTest, ChosenFolderGetsTheProgramsSubFolderAndPersists) {
    const QString chosen = tmp_.filePath(QStringLiteral("my cache"));
    const QString owned = chosen + QStringLiteral("/cindrel-client");
    {
        PathManager paths(root());
        QSignalSpy cacheChanged(&paths, &PathManager::cacheDirChanged);
        QSignalSpy tempChanged(&paths, &PathManager::tempDirChanged);

        // Blanks at the ends and the trailing slash are dropped, while the space inside "my cache"
        // stays. The call moves the whole cache folder, and the temporary folder follows as its
        // "temp".
        EXPECT_TRUE(paths.setTempDir(QStringLiteral("  ") + chosen + QStringLiteral("/ ")));
        EXPECT_EQ(paths.cacheDir(), owned);
        EXPECT_EQ(paths.tempDir(), owned + QStringLiteral("/temp"));
        EXPECT_TRUE(QFileInfo(paths.tempDir()).isDir());
        EXPECT_EQ(storedCacheDir(), owned);
        EXPECT_EQ(cacheChanged.count(), 1);
        EXPECT_EQ(tempChanged.count(), 1);

        // The same folder again, given as chosen or as the folder in force,
        // and as a "file:" URL: nothing changes.
        EXPECT_TRUE(paths.setTempDir(chosen));
        // This path already ends in the program's subfolder; adding it again would nest a second
        // one and move the cache.
        EXPECT_TRUE(paths.setTempDir(owned));
        EXPECT_TRUE(paths.setTempDir(QUrl::fromLocalFile(chosen).toString()));
        EXPECT_EQ(paths.cacheDir(), owned);
        EXPECT_EQ(cacheChanged.count(), 1);
        EXPECT_EQ(tempChanged.count(), 1);

        // A refused choice returns false and leaves the folder in force, without a signal.
        EXPECT_FALSE(paths.setTempDir(QStringLiteral("   ")));
        EXPECT_FALSE(paths.setTempDir(uncreatable()));
        EXPECT_EQ(paths.cacheDir(), owned);
        EXPECT_EQ(cacheChanged.count(), 1);
    }
    {
        PathManager nextStart(root());
        EXPECT_EQ(nextStart.cacheDir(), owned);
        // The static function answers from the root alone, without a PathManager; it is not the
        // fixture's helper of the same name.
        EXPECT_EQ(PathManager::storedCacheDir(root()), owned);
        QSignalSpy cacheChanged(&nextStart, &PathManager::cacheDirChanged);
        nextStart.resetTempDir();
        EXPECT_EQ(nextStart.cacheDir(), root() + QStringLiteral("/cache"));
        EXPECT_EQ(cacheChanged.count(), 1);
        EXPECT_FALSE(QSettings(settingsFile(), QSettings::IniFormat).contains(QStringLiteral("paths/cacheDir")));
        // The default is already in force, so the second reset sends no signal.
        nextStart.resetTempDir();
        EXPECT_EQ(cacheChanged.count(), 1);

        // The program's own folder, chosen directly, is taken as it is.
        EXPECT_TRUE(nextStart.setTempDir(owned));
        EXPECT_EQ(nextStart.cacheDir(), owned);
        nextStart.resetTempDir();
    }
    PathManager afterReset(root());
    EXPECT_EQ(afterReset.cacheDir(), root() + QStringLiteral("/cache"));
    EXPECT_TRUE(PathManager::storedCacheDir(root()).isEmpty());
}

TEST_F(PathManagerTest, StoredFolderOfAnOlderVersionGetsTheSubFolder) {
    const QString chosen = tmp_.filePath(QStringLiteral("documents"));
    writeBytes(chosen + QStringLiteral("/thesis.txt"), 10);
    storeCacheDir(chosen);
    PathManager paths(root());
    // Were the stored folder used as it is, clearing the cache below would delete the thesis.
    EXPECT_EQ(paths.cacheDir(), chosen + QStringLiteral("/cindrel-client"));
    EXPECT_FALSE(QSettings(settingsFile(), QSettings::IniFormat).contains(QStringLiteral("paths/tempDir")));
    paths.clearCache();
    EXPECT_TRUE(QFileInfo::exists(chosen + QStringLiteral("/thesis.txt")));
}

TEST_F(PathManagerTest, ClearCacheInAChosenFolderKeepsEveryUserFile) {
    const QString parent = tmp_.filePath(QStringLiteral("home"));
    const QString chosen = parent + QStringLiteral("/Downloads");
    const QString linkedFolder = parent + QStringLiteral("/Photos");
    // temp/mine.txt and logs/mine.log share their folder names with the program's own, so clearing
    // by name in the chosen folder itself would lose them.
    const QStringList userFiles = {
        parent + QStringLiteral("/beside.txt"),    chosen + QStringLiteral("/inside.txt"),
        chosen + QStringLiteral("/temp/mine.txt"), chosen + QStringLiteral("/logs/mine.log"),
        chosen + QStringLiteral("/.hidden"),       linkedFolder + QStringLiteral("/holiday.jpg"),
    };
    for (const QString& file : userFiles) {
        writeBytes(file, 1000);
    }

    PathManager paths(root());
    ASSERT_TRUE(paths.setTempDir(chosen));
    const QString cache = paths.cacheDir();
    writeBytes(cache + QStringLiteral("/temp/part.bin"), 100);
    writeBytes(cache + QStringLiteral("/logs/cindrel-client.log"), 40);
    writeBytes(cache + QStringLiteral("/update/setup.dmg"), 7);
    writeBytes(cache + QStringLiteral("/.keep"), 500);
    writeBytes(cache + QStringLiteral("/qml/.hidden-dir/x"), 300);
    // The link leads to a user's folder: neither counting nor clearing may follow it.
    ASSERT_TRUE(QFile::link(linkedFolder, cache + QStringLiteral("/photos-link")));
    QSignalSpy sizeChanged(&paths, &PathManager::cacheSizeChanged);

    // 100 + 40 + 7 = 147. The hidden .keep (500), the file under .hidden-dir (300) and the linked
    // photo (1000) are not counted.
    EXPECT_EQ(paths.refreshCacheSize(), 147);
    EXPECT_EQ(paths.clearCache(), 147);
    EXPECT_EQ(paths.cacheSizeBytes(), 0);
    // One signal for the change from 0 to 147, one for the return to 0.
    EXPECT_EQ(sizeChanged.count(), 2);

    for (const QString& file : userFiles) {
        EXPECT_EQ(ReadFile(file).size(), 1000) << file.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(cache + QStringLiteral("/.keep")));
    EXPECT_FALSE(QFileInfo::exists(cache + QStringLiteral("/temp")));
    // The hidden folder inside goes with its visible parent, though its 300 bytes were never
    // counted; only hidden entries directly in the cache folder stay.
    EXPECT_FALSE(QFileInfo::exists(cache + QStringLiteral("/qml")));
    // Looks at the link itself; the loop above has shown that its target kept its file.
    EXPECT_FALSE(QFileInfo(cache + QStringLiteral("/photos-link")).isSymLink());
    EXPECT_EQ(paths.clearCache(), 0);
}

TEST_F(PathManagerTest, ClearCacheInTheDefaultFolder) {
    PathManager paths(root());
    EXPECT_EQ(paths.clearCache(), 0);
    writeBytes(paths.tempDir() + QStringLiteral("/a"), 11);
    writeBytes(paths.cacheDir() + QStringLiteral("/sentry/db/b"), 22);
    writeBytes(paths.cacheDir() + QStringLiteral("/.hidden"), 33);
    // 11 + 22 = 33; counting the hidden file as well would give 66.
    EXPECT_EQ(paths.clearCache(), 33);
    EXPECT_TRUE(QFileInfo::exists(paths.cacheDir() + QStringLiteral("/.hidden")));
    // Without QDir::Hidden the list leaves out .hidden, so it is empty although that file remains.
    EXPECT_EQ(QDir(paths.cacheDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

}  // namespace
