#include "bridge/BridgeTime.h"

#include <QDateTime>

#include <ctime>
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

namespace {

// Up to the end of 2037 Qt takes a local time from the C library as it is;
// later ones it derives from a day of 2037, so those are left to Qt.
constexpr qint64 kLastPlainLocalSecond = 2145916799;  // 2037-12-31T23:59:59Z

}  // namespace

// QDateTime asks the C library to read the zone again for every value it
// converts (tzset); localtime_r keeps to the zone read here.
LocalTexts::LocalTexts() { tzset(); }

QString LocalTexts::text(quint64 value) const {
    if (value == 0 || value > kLargestSeconds * 1000) return bridgetime::text(value);
    const qint64 seconds = static_cast<qint64>(value <= kLargestSeconds ? value : value / 1000);
    if (seconds > kLastPlainLocalSecond) return bridgetime::text(value);
    const std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) return bridgetime::text(value);
    const int year = local.tm_year + 1900;
    if (year < 1000) return bridgetime::text(value);
    // Qt::ISODate of a local time: "yyyy-MM-ddTHH:mm:ss", no offset.
    char buffer[20];
    const int parts[] = {year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    const char separators[] = {'-', '-', 'T', ':', ':', '\0'};
    int at = 0;
    for (int i = 0; i < 6; ++i) {
        int number = parts[i];
        for (int digit = widths[i] - 1; digit >= 0; --digit) {
            buffer[at + digit] = static_cast<char>('0' + number % 10);
            number /= 10;
        }
        at += widths[i];
        if (separators[i] != '\0') buffer[at++] = separators[i];
    }
    return QString::fromLatin1(buffer, at);
}

}  // namespace bridgetime
