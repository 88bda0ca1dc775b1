/*
 * Turns notifications into Qt signals chosen by severity, and logs warnings and errors before the
 * signal goes out. Emit forwards a notification that already exists, while the other three methods
 * build one from a code and parameters, signal it and return it. Plain messages are not logged on
 * either path.
 */
#include "cdrc/ActiveNotify.h"

#include "runtime/Log.h"

namespace cdrc {

ActiveNotify::ActiveNotify(QObject* parent) : QObject(parent) {}

void ActiveNotify::Emit(Notification notification) {
    // Tests for "not a message" instead of naming warning and error, so that a type the switch
    // does not know is still logged.
    if (notification.type != Notification::kMessage) {
        LogNotification(QStringLiteral("notify.emit"), notification);
    }
    switch (notification.type) {
    case Notification::kError: emit ErrorOccurred(notification); break;
    case Notification::kWarning: emit WarningOccurred(notification); break;
    case Notification::kMessage: emit MessageReceived(notification); break;
    default: break;  // unknown types leave only the log record
    }
}

// Returns the notification it signalled, so a caller can report and pass on the same object in one
// step.
Notification ActiveNotify::EmitMessage(Notification::NotificationCode code,
                                       std::initializer_list<Notification::Param> params) {
    Notification notification(code, Notification::kMessage, params);
    emit MessageReceived(notification);
    return notification;
}

Notification ActiveNotify::EmitWarning(Notification::NotificationCode code,
                                       std::initializer_list<Notification::Param> params) {
    Notification notification(code, Notification::kWarning, params);
    // Signals directly instead of going through Emit, so the record carries its own tag and is
    // written once.
    LogNotification(QStringLiteral("notify.warning"), notification);
    emit WarningOccurred(notification);
    return notification;
}

Notification ActiveNotify::EmitError(Notification::NotificationCode code,
                                     std::initializer_list<Notification::Param> params) {
    Notification notification(code, Notification::kError, params);
    LogNotification(QStringLiteral("notify.error"), notification);
    emit ErrorOccurred(notification);
    return notification;
}

}  // namespace cdrc
