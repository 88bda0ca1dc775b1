#pragma once

// The core library's logging: a record is a severity, a short message and
// ordered key/value fields. Never fails towards the caller. Field values
// whose names denote secrets (tokens, passwords, private keys, ...) are
// written as "<redacted>".

#include "cdrc/Logger.h"
#include "cdrc/Notification.h"

#include <cstdint>
#include <initializer_list>

namespace cdrc {

namespace detail {

// Filters, hands the record to the sink and appends its line to the log file.
void LogImpl(LogSeverity severity, const QString& message, const LogFields& fields);

// "code", "text" (the English text), then one field per parameter.
LogFields NotificationFields(const Notification& notification);

}  // namespace detail

void LogDebug(const QString& message, std::initializer_list<detail::LogField> fields = {});
void LogInfo(const QString& message, std::initializer_list<detail::LogField> fields = {});
void LogWarning(const QString& message, std::initializer_list<detail::LogField> fields = {});
void LogError(const QString& message, std::initializer_list<detail::LogField> fields = {});

// ERROR for type kError, WARN for kWarning, nothing for kMessage, INFO for
// any other type; fields as NotificationFields.
void LogNotification(const QString& message, const Notification& notification);

// One ERROR record "operation failure" with the fields operation,
// operation_id, the extra fields, then code, text and the parameters.
void LogOperationFailure(const char* operation, uint32_t operationId, const Notification& notification,
                         std::initializer_list<detail::LogField> extraFields = {});
void LogOperationFailure(const char* operation, uint32_t operationId, const Notification& notification,
                         const detail::LogFields& extraFields);

}  // namespace cdrc
