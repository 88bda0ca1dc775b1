#include "cdrc/testsupport/FileModes.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace cdrc::testsupport {

ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(previous_); }

bool CreatedEntry::IsFolder() const { return S_ISDIR(mode); }

bool CreatedEntry::IsLink() const { return S_ISLNK(mode); }

bool CreatedEntry::OpenToOthers() const { return !IsLink() && (mode & 077) != 0; }

QString CreatedEntry::Describe() const {
    QString text;
    text += IsFolder()      ? QLatin1Char('d')
            : IsLink()      ? QLatin1Char('l')
            : S_ISREG(mode) ? QLatin1Char('-')
                            : QLatin1Char('?');
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        text += (mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    }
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

}  // namespace cdrc::testsupport
