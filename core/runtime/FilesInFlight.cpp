/*
 * Passes file work between Qt callers and the tcrypto helpers. Paths come in as QString and are
 * encoded with QFile::encodeName before each call, and errno values go back as readable text. The
 * record is set up for a folder first, part files are then made through a recorded_file, and a
 * sweep of the folder reports what was removed, kept or left unproven.
 */
#include "cdrc/FilesInFlight.h"

#include "tcrypto/file_record.h"
#include "tcrypto/replacement_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace cdrc {

namespace {

// Why `folder` cannot hold the record, after keep_file_record_in refused it
// with `error`.
QString RecordFolderProblem(const QString& folder, int error) {
    if (folder.isEmpty()) return QStringLiteral("no folder is given");
    struct stat st {};
    // lstat looks at a link itself, so a link to a good folder is still reported as a link. With
    // mode 0775 the mask 022 leaves 020 and gives the last reason; 0755 leaves 0 and falls through
    // to the errno text.
    if (::lstat(QFile::encodeName(folder).constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return QStringLiteral("it is a symbolic link");
        if (!S_ISDIR(st.st_mode)) return QStringLiteral("it is not a folder");
        if (st.st_uid != ::geteuid()) return QStringLiteral("it belongs to another user");
        if ((st.st_mode & 022) != 0) return QStringLiteral("other users can write to it");
    }
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

bool KeepFilesInFlightRecord(const QString& folder, QString* reason) {
    if (!folder.isEmpty() && tcrypto::keep_file_record_in(QFile::encodeName(folder).toStdString())) return true;
    // Read at once, before later calls can change errno. For an empty folder the value is stale,
    // but RecordFolderProblem returns before using it.
    const int error = errno;
    if (reason != nullptr) *reason = RecordFolderProblem(folder, error);
    return false;
}

LeftoverSweep RemoveLeftoversOfEndedRuns(const QString& folder) {
    if (folder.isEmpty()) return {};
    const tcrypto::leftover_sweep swept = tcrypto::remove_recorded_leftovers(QFile::encodeName(folder).toStdString());
    LeftoverSweep result{
        static_cast<int>(swept.removed), static_cast<int>(swept.kept), static_cast<int>(swept.records), {}};
    for (const std::string& path : swept.unproven) result.unproven << QFile::decodeName(path.c_str());
    return result;
}

bool WriteFileWhole(const QString& path, const QByteArray& content, QString* reason) {
    tcrypto::replacement_file file;
    if (!path.isEmpty() && file.open(QFile::encodeName(path).toStdString()) &&
        file.write_all(content.constData(), static_cast<std::size_t>(content.size())) && file.commit()) {
        return true;
    }
    // An empty path never reaches open(), so file.error() would have nothing to tell and ENOENT
    // stands in.
    if (reason != nullptr) *reason = QString::fromLocal8Bit(std::strerror(path.isEmpty() ? ENOENT : file.error()));
    return false;
}

PartFileInFlight::PartFileInFlight() : file_(std::make_unique<tcrypto::recorded_file>()) {}

PartFileInFlight::~PartFileInFlight() = default;

bool PartFileInFlight::create(const QString& path, int* fd, int* error) {
    tcrypto::unique_fd made;
    if (!file_->create(QFile::encodeName(path).toStdString(), tcrypto::recorded_kind::partial, made)) {
        *error = file_->error();
        return false;
    }
    *fd = made.release();
    return true;
}

void PartFileInFlight::forget() { file_->forget(); }

bool PartFileInFlight::remove() { return file_->remove(); }

}  // namespace cdrc
