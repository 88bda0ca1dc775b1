#pragma once

// What the program log hands to crash reporting: breadcrumbs, critical events
// and a flush before a fatal message ends the process. Implementations are
// called from any thread and must not emit Qt messages themselves.

#include <QString>
#include <QVariantMap>

#include <chrono>

class CrashReportSink {
public:
    virtual ~CrashReportSink() = default;

    virtual void addBreadcrumb(const QString& category, const QString& level, const QString& message,
                               const QVariantMap& data) = 0;
    // Sent at most once per process for each (key, reason).
    virtual void captureCritical(const QString& eventKey, const QString& reasonCode, const QVariantMap& data) = 0;
    virtual void flush(std::chrono::milliseconds timeout) = 0;
};
