#pragma once

// A folder on a file system that keeps no birth time of its files (ext4
// made with 128-byte inodes, as older installers made it; NFS and some FUSE
// file systems keep none either), for tests of what tells one file from a
// later one on the same inode there.

#include "cdrc/testsupport/TestSupport.h"

#include <QByteArray>
#include <QString>

#include <filesystem>

namespace cdrc::testsupport {

// An ext4 image made with `mkfs.ext4 -I 128` in a temporary folder of the
// test's own, loop-mounted (nosuid, nodev) in the program's own mount
// namespace (PrivateMounts.h), so that nothing outside the test program sees
// it and it goes at the latest with the program. Made by root (as the suite
// runs in CI); elsewhere Ready() is false and Why() says why, for the test's
// visible skip:
//
//     NoBirthTimeFolder folder;
//     if (!folder.Ready()) GTEST_SKIP() << folder.Why().toStdString();
//
// A mount that is made but keeps birth times after all fails the test
// (nothing is left to show then). Make it before the threads and processes
// that use the folder start: they see it only then.
class NoBirthTimeFolder {
public:
    NoBirthTimeFolder();
    ~NoBirthTimeFolder();
    NoBirthTimeFolder(const NoBirthTimeFolder&) = delete;
    NoBirthTimeFolder& operator=(const NoBirthTimeFolder&) = delete;

    bool Ready() const { return ready_; }
    const QString& Why() const { return why_; }

    // An empty folder of this user's alone (0700) on the file system.
    QString path() const { return folder_; }
    std::filesystem::path fsPath() const { return std::filesystem::path(folder_.toStdString()); }
    QString filePath(const QString& name) const { return folder_ + QLatin1Char('/') + name; }

private:
    TempDir dir_;
    QByteArray mountPoint_;
    bool mounted_ = false;
    bool ready_ = false;
    QString folder_;
    QString why_;
};

// Whether the file system holding `path` tells the birth time of the file
// there (statx with STATX_BTIME). False too when `path` cannot be looked at.
bool KeepsBirthTime(const QString& path);

}  // namespace cdrc::testsupport
