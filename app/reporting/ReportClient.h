#pragma once

// The program's crash and error reporting library: a scope (breadcrumbs, user,
// tags, contexts) kept under one lock, events and structured log entries
// written to an on-disk outbox and sent by a background thread to the ingest
// named by the DSN, and native crash capture.
//
// Until init() succeeds, and after close(), every call is a cheap no-op. No
// call emits a Qt message: the program's message handler feeds this library.

#include <QCborMap>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>

namespace crashreport {

struct Options {
    QString dsn;
    QString release;
    QString environment;
    QString databasePath;  // outbox and crash file live below it
    bool enableLogs = false;
    bool captureCrashes = true;
    int maxBreadcrumbs = 100;
    int maxOutboxFiles = 64;
    qint64 maxOutboxBytes = 8 * 1024 * 1024;
};

enum class Level { Debug, Info, Warning, Error, Fatal };

struct Breadcrumb {
    QString type = QStringLiteral("default");
    QString category;
    QString level;
    QString message;
    QCborMap data;  // left out when empty
};

struct Event {
    Level level = Level::Error;
    QString logger;
    QString message;
    QMap<QString, QString> tags;
    QStringList fingerprint;
    QCborMap extra;  // left out when empty
};

// Results of init().
enum InitResult : int {
    kInitialized = 0,
    kInvalidDsn = 1,
    kNoDatabase = 2,
    kAlreadyInitialized = 3,
};

int init(const Options& options);
void close();
bool isEnabled();

void addBreadcrumb(const Breadcrumb& breadcrumb);
void setUser(const QCborMap& user);
void removeUser();
void setTag(const QString& key, const QString& value);
void setContext(const QString& name, const QCborMap& values);
// Stores the event for sending; returns its id, empty when disabled.
QString captureEvent(const Event& event);
// A structured log entry (kept only with Options::enableLogs); entries go out
// in batches, at the latest with the next flush.
void log(Level level, const QString& text);
// Waits until everything reported so far has been sent, or `timeout` passed;
// true when the outbox is empty. Any thread.
bool flush(std::chrono::milliseconds timeout);

// Folders below the database path.
QString outboxFolder(const QString& databasePath);
QString crashFilePath(const QString& databasePath);

}  // namespace crashreport
