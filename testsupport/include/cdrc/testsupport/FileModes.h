#pragma once

// What a piece of the program leaves on disk, with the access rights of each
// entry: for tests that check that the program keeps its files to its user.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <vector>

namespace cdrc::testsupport {

// Sets the process's file-creation mask for as long as the object lives.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// One entry below a folder, as lstat sees it (a link is not followed).
struct CreatedEntry {
    QString path;  // relative to the folder listed, "/"-separated
    mode_t mode = 0;

    bool IsFolder() const;
    bool IsLink() const;
    // Whether anybody but the owner may read, write or enter it (the rights
    // of a link itself mean nothing and never count).
    bool OpenToOthers() const;
    // "drwx------ a/b" (type and rights as ls shows them, then the path).
    QString Describe() const;
};

// Every entry below `root` (not `root` itself), in path order. An entry that
// cannot be examined fails the calling test.
std::vector<CreatedEntry> EntriesBelow(const QString& root);

// The entries open to others, described one per line (empty when none).
QStringList OpenToOthers(const std::vector<CreatedEntry>& entries);

// All entries described, one per line.
QStringList Describe(const std::vector<CreatedEntry>& entries);

// Makes a folder of the test's own refuse new entries for as long as the
// object lives, for root too: its rights first (read and enter only: EACCES);
// where they do not bind (root passes them), a read-only bind mount of the
// folder onto itself in a mount namespace of this process's own (EROFS), so
// that nothing outside the process sees it. A thread keeps the namespace of
// the thread that started it: make this before the threads that write into
// the folder start. Error() is what a new entry gets, found by trying one;
// 0 when neither way refuses, and Why() says why.
class RefusingFolder {
public:
    explicit RefusingFolder(const QString& path);
    ~RefusingFolder();
    RefusingFolder(const RefusingFolder&) = delete;
    RefusingFolder& operator=(const RefusingFolder&) = delete;

    int Error() const { return error_; }
    const QString& Why() const { return why_; }

private:
    QByteArray path_;
    bool mounted_ = false;
    int error_ = 0;
    QString why_;
};

}  // namespace cdrc::testsupport
