// Queued signals of the core carry cdrc::Notification under any of its names;
// the aliases are registered when the library loads.
#include "cdrc/Notification.h"

#include <QMetaType>

namespace {

void RegisterNotificationMetaTypes() {
    const QMetaType type = QMetaType::fromType<cdrc::Notification>();
    qRegisterMetaType<cdrc::Notification>("cdrc::Notification");
    QMetaType::registerNormalizedTypedef("Notification", type);
    QMetaType::registerNormalizedTypedef("ErrorInfo", type);
    QMetaType::registerNormalizedTypedef("cdrc::ErrorInfo", type);
}

}  // namespace

Q_CONSTRUCTOR_FUNCTION(RegisterNotificationMetaTypes)
