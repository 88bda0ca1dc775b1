/*
 * Each figure takes two steps: a whole /proc file is read into memory, then a parser that opens
 * nothing itself picks the number or name out of the text. A file that cannot be opened gives
 * empty text, which the parsers turn into 0, an invalid date or an empty string. Nothing is
 * cached, so every call reads its file anew.
 */
#include "shell/SystemFigures.h"

#include <QFile>
#include <QList>

#include <unistd.h>

namespace SystemFigures {

namespace {

QByteArray readProcFile(const char* path) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();  // /proc files report size 0: read to the end
}

// The value after "<key>" and the separator on the first line starting with it.
QByteArray lineValue(const QByteArray& text, const QByteArray& key, char separator) {
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(key)) continue;
        const qsizetype at = line.indexOf(separator, key.size());
        // Only blanks may stand between key and separator, so "MemFree" does not take a line such
        // as "MemFreeable: 5 kB".
        if (at < 0 || !line.mid(key.size(), at - key.size()).trimmed().isEmpty()) continue;
        return line.mid(at + 1).trimmed();
    }
    return QByteArray();
}

}  // namespace

qint64 meminfoBytes(const QByteArray& meminfo, const QByteArray& field) {
    const QList<QByteArray> parts = lineValue(meminfo, field, ':').split(' ');
    bool ok = false;
    const qint64 value = parts.value(0).toLongLong(&ok);
    if (!ok || value < 0) return 0;
    // "16 kB" gives 16 * 1024 = 16384; a missing field left an empty first part and already
    // returned 0.
    return parts.value(1) == "kB" ? value * 1024 : value;
}

QDateTime bootTimeFromStat(const QByteArray& stat) {
    bool ok = false;
    const qint64 seconds = lineValue(stat, "btime", ' ').toLongLong(&ok);
    return ok && seconds > 0 ? QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC) : QDateTime();
}

QString processorNameFromCpuinfo(const QByteArray& cpuinfo) {
    return QString::fromUtf8(lineValue(cpuinfo, "model name", ':')).simplified();
}

qint64 residentBytesFromStatm(const QByteArray& statm, qint64 pageSize) {
    bool ok = false;
    // The second field counts resident pages: "500 120 30" with 4096-byte pages gives 491520.
    const qint64 pages = statm.simplified().split(' ').value(1).toLongLong(&ok);
    return ok && pages > 0 && pageSize > 0 ? pages * pageSize : 0;
}

qint64 installedMemoryBytes() { return meminfoBytes(readProcFile("/proc/meminfo"), "MemTotal"); }

qint64 freeMemoryBytes() { return meminfoBytes(readProcFile("/proc/meminfo"), "MemFree"); }

qint64 residentBytes() { return residentBytesFromStatm(readProcFile("/proc/self/statm"), ::sysconf(_SC_PAGESIZE)); }

QDateTime bootTime() { return bootTimeFromStat(readProcFile("/proc/stat")); }

QString processorName() { return processorNameFromCpuinfo(readProcFile("/proc/cpuinfo")); }

}  // namespace SystemFigures
