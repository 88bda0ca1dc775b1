#pragma once

#include "cdrc/Notification.h"

#include <QObject>

#include <initializer_list>

namespace cdrc {

// Base of every core object that reports notices, warnings and errors while
// it works. Owners relay a child's reports by connecting each of its three
// signals to their own signal of the same name.
class ActiveNotify : public QObject {
    Q_OBJECT

public:
    explicit ActiveNotify(QObject* parent = nullptr);

    // Routes a ready notification by its type: kError to ErrorOccurred,
    // kWarning to WarningOccurred (both logged as "notify.emit"), kMessage to
    // MessageReceived (not logged); any other type is only logged.
    void Emit(Notification notification);

    // Build a notification of the given type and emit it on the calling
    // thread; warnings and errors are logged first ("notify.warning",
    // "notify.error"). Throw std::runtime_error, emitting nothing, when a
    // placeholder of the code's template has no parameter. Return the
    // notification that was emitted.
    Notification EmitMessage(Notification::NotificationCode code,
                             std::initializer_list<Notification::Param> params = {});
    Notification EmitWarning(Notification::NotificationCode code,
                             std::initializer_list<Notification::Param> params = {});
    Notification EmitError(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {});

signals:
    void MessageReceived(cdrc::Notification notification);
    void WarningOccurred(cdrc::Notification notification);
    void ErrorOccurred(cdrc::Notification notification);
};

}  // namespace cdrc
