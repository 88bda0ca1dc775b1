#include "ops/instance/ImportTargetPath.h"

#include "tcrypto/unique_fd.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace cdrc {

namespace {

const QString kSealedSuffix = QStringLiteral(".sealed");

// Created here, or the reason it could not be is something other than an
// existing entry: either way the search stops at this path.
enum class Claim { kReserved, kTaken, kUnavailable };
// The reservation is created owner-only, like the file the job puts there,
// and recorded before its name appears.
Claim ClaimPath(const QString& path, tcrypto::recorded_file& file) {
    tcrypto::unique_fd fd;
    const std::string name = QFile::encodeName(path).toStdString();
    if (file.create(name, tcrypto::recorded_kind::reservation, fd)) return Claim::kReserved;
    // A dangling link takes the name too.
    return file.error() == EEXIST || tcrypto::entry_exists(name) ? Claim::kTaken : Claim::kUnavailable;
}

}  // namespace

ImportTargetName ImportTargetNameFor(const QString& sourcePath) {
    ImportTargetName out;
    out.name = QFileInfo(sourcePath).fileName();
    if (out.name.endsWith(kSealedSuffix, Qt::CaseSensitive)) {
        out.name.chop(kSealedSuffix.size());
        out.sealed = true;
    }
    return out;
}

ReservedTarget ReserveUniqueTargetPath(const QString& target) {
    if (target.isEmpty()) return {target, false, nullptr};
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash >= 0 ? target.left(slash) : QString();
    const QString last = slash >= 0 ? target.mid(slash + 1) : target;
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    const QString base = dot >= 0 ? last.left(dot) : last;
    const QString suffix = dot >= 0 ? last.mid(dot + 1) : QString();
    // n = 0 is the target itself; no upper bound.
    for (qint64 n = 0;; ++n) {
        // One substitution pass: a "%" in the name stays as it is.
        const QString number = QString::number(n);
        const QString candidate = n == 0
                                      ? target
                                      : folder + QLatin1Char('/') +
                                            (suffix.isEmpty() ? QStringLiteral("%1 (%2)").arg(base, number)
                                                              : QStringLiteral("%1 (%2).%3").arg(base, number, suffix));
        auto file = std::make_shared<tcrypto::recorded_file>();
        switch (ClaimPath(candidate, *file)) {
        case Claim::kReserved: return {candidate, true, std::move(file)};
        case Claim::kUnavailable: return {candidate, false, nullptr};
        case Claim::kTaken: break;
        }
    }
}

}  // namespace cdrc
