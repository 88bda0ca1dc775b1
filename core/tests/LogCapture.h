#pragma once

// A capture of the core log for tests: every record the logger hands to its
// sink while the capture lives, with the log file kept in the test's folder.

#include "cdrc/Logger.h"
#include "runtime/Log.h"

#include <QString>

#include <mutex>
#include <vector>

namespace cdrc::coretest {

struct LogRecord {
    cdrc::detail::LogSeverity severity;
    QString message;
    cdrc::detail::LogFields fields;

    QString field(const QString& name) const {
        for (const auto& f : fields) {
            if (f.first == name) return f.second.toString();
        }
        return QString();
    }
};

// Collects every record of the core logger while it lives; the log file goes
// to `logFile` so that tests leave nothing in shared places.
class LogCapture {
public:
    explicit LogCapture(const QString& logFile) {
        cdrc::detail::SetLoggerFilePath(logFile);
        cdrc::detail::SetLoggerSink(
            [this](cdrc::detail::LogSeverity s, const QString& m, const cdrc::detail::LogFields& f) {
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back({s, m, f});
            });
    }
    ~LogCapture() {
        cdrc::detail::SetLoggerSink({});
        cdrc::detail::SetLoggerFilePath(QString());
    }

    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<LogRecord> withMessage(const QString& message) const {
        std::vector<LogRecord> out;
        for (const auto& r : records()) {
            if (r.message == message) out.push_back(r);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace cdrc::coretest
