#pragma once

// The core's time numbers (seconds or milliseconds since the Unix epoch, as
// the service delivered them; 0 for none) as the bridge shows and orders them.

#include <QString>
#include <QtGlobal>

namespace bridgetime {

// Values up to this one count as seconds, larger ones as milliseconds.
constexpr quint64 kLargestSeconds = 100000000000ULL;

// The same moment in milliseconds, so that numbers stored in either unit
// compare by their real time; 0 stays 0.
quint64 toMilliseconds(quint64 value);

// Local time in Qt's ISO date form; the empty text for 0.
QString text(quint64 value);

// The texts of text() for many values in a row, as a list needs them: the
// local time zone is looked up once, when the object is made, instead of once
// per value.
class LocalTexts {
public:
    LocalTexts();
    QString text(quint64 value) const;
};

}  // namespace bridgetime
