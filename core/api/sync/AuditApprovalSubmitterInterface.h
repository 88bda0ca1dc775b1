#pragma once

#include "db/AuditApprovalScope.h"

#include <QList>

namespace cdrc {

// What the sync driver knows of the approval submitter it owns: the one call
// that hands over the audit results found in messages. The submitter itself
// belongs to the operations, which make it through the driver's factory.
class AuditApprovalSubmitterInterface {
public:
    virtual ~AuditApprovalSubmitterInterface() = default;

    virtual void ProcessScopes(const QList<cdrc::AuditApprovalScope>& scopes) = 0;
};

}  // namespace cdrc
