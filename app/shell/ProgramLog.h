#pragma once

// The program's log file and the process-wide Qt message handler: one line
// per message in "<cache>/logs/cindrel-client.log", two floods of harmless
// platform warnings dropped, breadcrumbs and critical events handed to crash
// reporting, then the message passed on to the handler installed before.

#include <QFile>
#include <QMutex>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

#include <atomic>
#include <memory>

class CrashReportSink;

class ProgramLog {
public:
    ProgramLog();
    ~ProgramLog();
    ProgramLog(const ProgramLog&) = delete;
    ProgramLog& operator=(const ProgramLog&) = delete;

    // The instance behind messageHandler.
    static ProgramLog& instance();

    // Opens "logs/cindrel-client.log" under `cacheDir` for appending (creating
    // the folders) and writes the start lines; false when it cannot be opened,
    // and the program then runs without a log file.
    bool open(const QString& cacheDir);
    QString filePath() const;

    // Where breadcrumbs, critical events and the fatal flush go; null for none.
    void setCrashReportSink(CrashReportSink* sink);
    // The handler every message is passed on to; null means Qt's default output.
    void setPreviousHandler(QtMessageHandler handler);

    // Handles one message; safe on every thread. A message raised on a thread
    // while that thread is already inside handle() (by crash reporting, say)
    // goes to the previous handler only.
    void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

private:
    void writeLine(const QString& line);
    void passOn(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QMutex mutex_;  // guards file_ and stream_
    std::unique_ptr<QFile> file_;
    std::unique_ptr<QTextStream> stream_;
    std::atomic<int> pipelineWarnings_{0};
    std::atomic<CrashReportSink*> sink_{nullptr};
    std::atomic<QtMessageHandler> previous_{nullptr};
};

// The Qt message handler; forwards to ProgramLog::instance().
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Installs messageHandler, keeping the handler installed before it for chaining.
void installMessageHandler();

// "file:line function", "file function", ... or the category name (see the
// log line format); empty when nothing is known.
QString messageLocation(const QMessageLogContext& context);
