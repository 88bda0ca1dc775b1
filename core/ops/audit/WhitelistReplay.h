#pragma once

// Puts an instance's approved whitelist and export entries back into the
// kernel guard: after a recovery, when the instance runs under a new kernel
// domain, and after a whitelist removal that the server refused once the
// guard had already dropped the entry. Both functions report nothing to the
// caller: they start the refreshes in an approval submitter that is a child
// of `parent`, whose replies arrive on the calling thread's event loop, and
// that deletes itself once the last of them has finished. The entries go to
// `kernelClient` (not owned), or with null to the process's kernel guard.

#include "cdrc/Context.h"
#include "db/AuditApprovalScope.h"

#include <QString>

class QObject;
class UserConfigInterface;

namespace cdrc {

namespace db {
class Database;
}
namespace kernel {
class SarnixClient;
}

// Does nothing for a null database or settings, a kernel domain id below 1 or
// a blank instance code. Otherwise hands every whitelist and export apply of
// the instance (apply type 1 or 2, apply and domain code not blank) to a new
// submitter and writes "recover: replaying whitelist to kernel"
// (instance_code, sarnix_domain_id, applies) when there is at least one.
void ReapplyInstanceWhitelistToKernel(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                                      const QString& instanceCode, int kernelDomainId, QObject* parent,
                                      kernel::SarnixClient* kernelClient = nullptr);

// Does nothing for a null database or settings, a blank apply or domain code
// or a kernel domain id below 1. Otherwise clears the "kernel_submitted" marks
// (the integer 1) of the stored apply's entries, so that every approved entry
// is pushed again, and hands the apply to a new submitter.
void ReapplyApplyWhitelistToKernel(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                                   const AuditApprovalScope& scope, int kernelDomainId, QObject* parent,
                                   kernel::SarnixClient* kernelClient = nullptr);

}  // namespace cdrc
