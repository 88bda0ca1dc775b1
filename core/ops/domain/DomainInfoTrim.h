#pragma once

#include "cdrc/DomainInfo.h"

namespace cdrc {

// A new domain's record as the façade posts it and the executor stores it:
// every text trimmed, and a visible user without a sign-on name goes by its
// account.
DomainInfo TrimmedDomainInfo(const DomainInfo& in);

}  // namespace cdrc
