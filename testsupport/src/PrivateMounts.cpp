/*
 * Moves the caller into a mount namespace of its own, once per process; later calls report the
 * first outcome again.
 */
#include "cdrc/testsupport/PrivateMounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace cdrc::testsupport {

namespace {

QString SystemError(const char* step) {
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

}  // namespace

bool PrivateMounts(QString* why) {
    static const QString failure = [] {
        if (::unshare(CLONE_NEWNS) != 0) return SystemError("no mount namespace of its own (unshare)");
        // A new namespace still shares mount events with the old one where mounts are shared, so
        // they are made private, down the whole tree.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return SystemError("its mounts cannot be kept from the system's (mount --make-rprivate /)");
        }
        return QString();
    }();
    *why = failure;
    return failure.isEmpty();
}

}  // namespace cdrc::testsupport
