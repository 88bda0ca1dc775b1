/*
 * Helps tests examine the file modes a program leaves behind and gives them a folder that refuses
 * new entries. EntriesBelow walks a tree into CreatedEntry values, which OpenToOthers and Describe
 * turn into readable lines. RefusingFolder first removes write permission and, if entries can
 * still be made, falls back to a read-only mount, probing after each step.
 */
#include "cdrc/testsupport/FileModes.h"

#include "cdrc/testsupport/PrivateMounts.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cdrc::testsupport {

// The umask belongs to the whole process, so other threads creating files meanwhile are affected
// too.
ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(previous_); }

bool CreatedEntry::IsFolder() const { return S_ISDIR(mode); }

bool CreatedEntry::IsLink() const { return S_ISLNK(mode); }

// Links are left out because Linux reports them as 0777 whatever their target allows. 0640 & 077
// is 040, so such a file counts as open; 0700 does not.
bool CreatedEntry::OpenToOthers() const { return !IsLink() && (mode & 077) != 0; }

QString CreatedEntry::Describe() const {
    QString text;
    text += IsFolder()      ? QLatin1Char('d')
            : IsLink()      ? QLatin1Char('l')
            : S_ISREG(mode) ? QLatin1Char('-')
                            : QLatin1Char('?');
    const char* letters = "rwxrwxrwx";
    // The mask moves from owner read down to others' execute: 0640 gives "rw-r-----".
    for (int bit = 0; bit < 9; ++bit) {
        text += (mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    }
    // Set-id and sticky bits are added in octal; a sticky folder gets "+1000".
    if (mode & (S_ISUID | S_ISGID | S_ISVTX)) text += QStringLiteral("+%1").arg(mode & 07000, 4, 8, QLatin1Char('0'));
    return text + QLatin1Char(' ') + path;
}

namespace {

void Collect(const QString& root, const QString& relative, std::vector<CreatedEntry>* out) {
    const QString folder = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        struct stat st {};
        const QByteArray full = QFile::encodeName(root + QLatin1Char('/') + path);
        // lstat looks at a link itself, so a link to a folder is recorded but not entered, which
        // also rules out link cycles.
        if (::lstat(full.constData(), &st) != 0) {
            ADD_FAILURE() << "cannot examine " << full.constData();
            continue;
        }
        out->push_back({path, st.st_mode});
        if (S_ISDIR(st.st_mode)) Collect(root, path, out);
    }
}

}  // namespace

std::vector<CreatedEntry> EntriesBelow(const QString& root) {
    std::vector<CreatedEntry> entries;
    Collect(QDir::cleanPath(root), QString(), &entries);
    // Sorting per folder is not sorting by full path: the walk yields "a", "a/x", "a-b", but "-"
    // comes before "/".
    std::sort(entries.begin(), entries.end(),
              [](const CreatedEntry& a, const CreatedEntry& b) { return a.path < b.path; });
    return entries;
}

QStringList OpenToOthers(const std::vector<CreatedEntry>& entries) {
    QStringList open;
    for (const CreatedEntry& entry : entries) {
        if (entry.OpenToOthers()) open << entry.Describe();
    }
    return open;
}

QStringList Describe(const std::vector<CreatedEntry>& entries) {
    QStringList lines;
    for (const CreatedEntry& entry : entries) lines << entry.Describe();
    return lines;
}

namespace {

// The error a new entry in `folder` gets (0: it was made, and is removed again).
int CreationError(const QByteArray& folder) {
    const QByteArray probe = folder + "/.refusal-probe";
    // O_EXCL makes an existing probe file an error, so the unlink below removes only a file made
    // here.
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    ::unlink(probe.constData());
    return 0;
}

QString SystemError(const char* step) {
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

}  // namespace

RefusingFolder::RefusingFolder(const QString& path) : path_(QFile::encodeName(path)) {
    if (::chmod(path_.constData(), 0500) != 0) {
        why_ = SystemError("chmod");
        return;
    }
    error_ = CreationError(path_);
    // The rights alone were enough. They are not for a privileged user such as root, who needs the
    // mount below.
    if (error_ != 0) return;
    if (!PrivateMounts(&why_)) {
        why_ = QStringLiteral("its rights do not bind this user (uid %1) and %2").arg(::geteuid()).arg(why_);
        return;
    }
    // Binding the folder onto itself gives it a mount of its own. Read-only has to follow as a
    // remount, since Linux ignores that flag on the first bind.
    if (::mount(path_.constData(), path_.constData(), nullptr, MS_BIND, nullptr) != 0) {
        why_ = SystemError("bind mount");
        return;
    }
    // Set before the remount, so the destructor detaches the mount even if that step fails.
    mounted_ = true;
    if (::mount(nullptr, path_.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        why_ = SystemError("read-only remount");
        return;
    }
    error_ = CreationError(path_);
    if (error_ == 0) why_ = QStringLiteral("a read-only mount of it still takes new entries");
}

RefusingFolder::~RefusingFolder() {
    // The mount must go first: chmod would fail while the path is read-only.
    if (mounted_) ::umount2(path_.constData(), MNT_DETACH);
    ::chmod(path_.constData(), 0700);
}

}  // namespace cdrc::testsupport
