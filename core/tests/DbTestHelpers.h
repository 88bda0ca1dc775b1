#pragma once

// Helper of the local-store tests: the independent sqlcipher command-line tool.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace cdrc::dbtest {

struct CliResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs Debian's sqlcipher shell on `file` with `script` on its standard input.
inline CliResult RunSqlcipher(const QString& file, const QString& script) {
    QProcess p;
    p.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), file});
    CliResult r;
    if (!p.waitForStarted()) return r;
    p.write(script.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(-1);
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

}  // namespace cdrc::dbtest
