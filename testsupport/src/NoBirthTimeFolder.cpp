/*
 * Makes a folder on a file system that stores no creation times: a small ext4 image, mounted for
 * this process alone. The constructor goes step by step and stops at the first failure, with the
 * reason in why_ and ready_ left false. Up to the mount, a failure only means that the machine
 * cannot do this; after it, a failure also fails the running test. The destructor detaches the
 * mount.
 */
#include "cdrc/testsupport/NoBirthTimeFolder.h"

#include "cdrc/testsupport/PrivateMounts.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace cdrc::testsupport {

namespace {

// Room for the tests' files (several of a few MiB each); the image is sparse.
constexpr off_t kImageBytes = 256 << 20;

// Reads errno, so it has to be called before anything else can change it.
QString SystemError(const char* step) {
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

// The program `name` in the search path or in the system's folders, which a
// user's search path may leave out; empty when there is none.
QString FindTool(const QString& name) {
    // The user's own folders come first, so a tool found there wins over one in the system's
    // folders.
    QStringList folders = QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    folders << QStringLiteral("/usr/sbin") << QStringLiteral("/sbin");
    for (const QString& folder : folders) {
        const QFileInfo tool(folder + QLatin1Char('/') + name);
        if (tool.isFile() && tool.isExecutable()) return tool.filePath();
    }
    return QString();
}

// Runs `program` with `arguments` to its end; true when it exits with 0.
// What it printed (standard output and error) goes to `output`.
bool RunTool(const QString& program, const QStringList& arguments, QString* output) {
    const QString path = FindTool(program);
    if (path.isEmpty()) {
        *output = QStringLiteral("%1 is not installed").arg(program);
        return false;
    }
    // The argument list is finished before the fork, so that the child need not allocate memory
    // between fork and exec.
    std::vector<std::string> words{path.toStdString()};
    for (const QString& argument : arguments) words.push_back(argument.toStdString());
    std::vector<char*> argv;
    // These pointers reach into the strings of words, which must not change or move from here on.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipe[2];
    // Close-on-exec removes both pipe ends from the tool, while the copies that dup2 makes on 1
    // and 2 stay open.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        *output = SystemError("pipe");
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe[1], 1);
        ::dup2(pipe[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    QByteArray printed;
    char buffer[4096];
    // Reads to the end before waiting for the child: a tool that prints more than the pipe holds
    // would otherwise block for good. The end comes only once no writer is left, which is why the
    // parent has closed its own writing end. After a failed fork there is no writer, so the loop
    // ends at once.
    for (;;) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        printed.append(buffer, n);
    }
    ::close(pipe[0]);
    if (child < 0) {
        *output = SystemError("fork");
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    *output = QStringLiteral("%1 %2: %3")
                  .arg(program, arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(printed).trimmed());
    // A tool ended by a signal counts as failed, and so does one that could not be started, for
    // which the child exits with 127.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// statx can succeed without a birth time: the mask it returns tells which fields were really
// filled in. A failed call gives false as well. A symbolic link is looked at itself, not its
// target.
bool KeepsBirthTime(const QString& path) {
    struct statx st {};
    return ::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) == 0 &&
           (st.stx_mask & STATX_BTIME) != 0;
}

NoBirthTimeFolder::NoBirthTimeFolder() {
    // Has to come before the mount, which would otherwise show up in the whole system.
    if (!PrivateMounts(&why_)) {
        why_ = QStringLiteral("no file system can be mounted for the test alone (it takes root): %1").arg(why_);
        return;
    }
    const QString image = dir_.filePath(QStringLiteral("no-birth-time.ext4"));
    const QString mountPoint = dir_.filePath(QStringLiteral("mounted"));
    mountPoint_ = QFile::encodeName(mountPoint);
    {
        const int fd = ::open(QFile::encodeName(image).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Growing an empty file this way writes no data, so the 256 MiB take up disk space only as
        // they are used.
        const bool sized = fd >= 0 && ::ftruncate(fd, kImageBytes) == 0;
        // The message is made before the close below, which could change errno.
        if (!sized) why_ = SystemError("the image cannot be made");
        if (fd >= 0) ::close(fd);
        if (!sized) return;
    }
    if (::mkdir(mountPoint_.constData(), 0700) != 0) {
        why_ = SystemError("the mount point cannot be made");
        return;
    }
    QString output;
    // Its root folder is this user's from the start.
    const QString owner = QStringLiteral("root_owner=%1:%2").arg(::geteuid()).arg(::getegid());
    // The inode size, -I 128, is what matters: ext4 keeps the creation time in the part of an
    // inode beyond its first 128 bytes, and here there is none. -F lets mkfs work on a plain file
    // instead of a device.
    if (!RunTool(QStringLiteral("mkfs.ext4"),
                 {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-I"), QStringLiteral("128"),
                  QStringLiteral("-E"), owner, image},
                 &output)) {
        why_ = QStringLiteral("the file system cannot be made: %1").arg(output);
        return;
    }
    if (!RunTool(QStringLiteral("mount"),
                 {QStringLiteral("-o"), QStringLiteral("loop,nosuid,nodev"), image, mountPoint}, &output)) {
        why_ = QStringLiteral("the file system cannot be mounted here (a loop device takes root): %1").arg(output);
        return;
    }
    // Set before the steps that can still fail, since the destructor goes by it: the constructor
    // returns early but never throws on purpose, so the mount is undone then too.
    mounted_ = true;
    folder_ = mountPoint + QStringLiteral("/files");
    if (::mkdir(QFile::encodeName(folder_).constData(), 0700) != 0) {
        why_ = SystemError("the folder on it cannot be made");
        ADD_FAILURE() << why_.toStdString();
        return;
    }
    const QString probe = filePath(QStringLiteral("probe"));
    const int fd = ::open(QFile::encodeName(probe).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why_ = SystemError("no file can be made on it");
        ADD_FAILURE() << why_.toStdString();
        return;
    }
    ::close(fd);
    // Asks a real file instead of relying on the mkfs options.
    const bool keeps = KeepsBirthTime(probe);
    ::unlink(QFile::encodeName(probe).constData());
    if (keeps) {
        why_ = QStringLiteral("the file system made with 128-byte inodes keeps birth times after all");
        ADD_FAILURE() << why_.toStdString();
        return;
    }
    ready_ = true;
}

// Runs before the members are destroyed, so the mount is off its place inside dir_ before dir_
// goes. MNT_DETACH takes it out of the tree even while a file on it is still open.
NoBirthTimeFolder::~NoBirthTimeFolder() {
    // The loop device goes with the mount (mount -o loop sets it to).
    if (mounted_) ::umount2(mountPoint_.constData(), MNT_DETACH);
}

}  // namespace cdrc::testsupport
