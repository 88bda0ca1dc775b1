#include "assets/TemporaryCodes.h"

#include <QDateTime>
#include <QUuid>

#include <atomic>

namespace cdrc {

namespace {

// Process-wide: two domains made in one millisecond, by one user's assets or
// by two, still get codes of their own.
std::atomic<int64_t> lastDomainCodeMs{0};

}  // namespace

QString NextTemporaryDomainCode(int64_t nowMs) {
    int64_t last = lastDomainCodeMs.load();
    int64_t next = 0;
    do {
        next = nowMs > last ? nowMs : last + 1;
    } while (!lastDomainCodeMs.compare_exchange_weak(last, next));
    return QStringLiteral("TMP_D") + QString::number(next);
}

QString NextTemporaryDomainCode() { return NextTemporaryDomainCode(QDateTime::currentMSecsSinceEpoch()); }

QString NewTemporaryInstanceCode() {
    return QStringLiteral("TMP_I") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace cdrc
