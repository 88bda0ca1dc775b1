#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace cdrc {

// One audit result announced by a service message: the application (audit)
// whose approved entries may now be handed to the kernel guard.
struct AuditApprovalScope {
    int32_t applyType = 0;  // 1: whitelist admission, 2: file export
    QString applyCode;
    QString domainCode;
    QString instanceCode;  // may be empty

    // Two scopes name the same application when type and code agree.
    friend bool operator==(const AuditApprovalScope& a, const AuditApprovalScope& b) {
        return a.applyType == b.applyType && a.applyCode == b.applyCode;
    }
    friend bool operator!=(const AuditApprovalScope& a, const AuditApprovalScope& b) { return !(a == b); }
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::AuditApprovalScope)
