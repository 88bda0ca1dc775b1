#include "bridge/BridgeTime.h"

#include <QDateTime>

#include <limits>

namespace bridgetime {

quint64 toMilliseconds(quint64 value) { return value <= kLargestSeconds ? value * 1000 : value; }

QString text(quint64 value) {
    if (value == 0) return QString();
    // Beyond what QDateTime holds the moment is no time at all.
    constexpr quint64 kLargestMs = static_cast<quint64>(std::numeric_limits<qint64>::max());
    if (value > kLargestMs) return QString();
    const QDateTime moment = value <= kLargestSeconds ? QDateTime::fromSecsSinceEpoch(static_cast<qint64>(value))
                                                      : QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(value));
    return moment.toString(Qt::ISODate);
}

}  // namespace bridgetime
