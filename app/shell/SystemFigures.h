#pragma once

// Figures of this Linux machine and process for crash-report contexts, read
// from /proc. A figure the system does not give is 0 or empty.

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace SystemFigures {

qint64 installedMemoryBytes();
qint64 freeMemoryBytes();
qint64 residentBytes();
// Invalid when unknown.
QDateTime bootTime();
QString processorName();

// The parsers behind them, on the files' text.
qint64 meminfoBytes(const QByteArray& meminfo, const QByteArray& field);
QDateTime bootTimeFromStat(const QByteArray& stat);
QString processorNameFromCpuinfo(const QByteArray& cpuinfo);
qint64 residentBytesFromStatm(const QByteArray& statm, qint64 pageSize);

}  // namespace SystemFigures
