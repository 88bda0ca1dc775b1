#pragma once

// How the bridge reads a domain record's state: the views show it, and the
// domain operations refuse to change an inactive domain.

#include "cdrc/DomainInfo.h"

#include <QLatin1String>

namespace domainstate {

// Prefix of the codes the façade gives a domain before the server has one.
inline constexpr QLatin1String kTemporaryCodePrefix("TMP_D");
inline constexpr uint32_t kSyncStatusCreationFailed = 3;

// The server refused to create it: still under its temporary code.
inline bool isFailedCreation(const cdrc::DomainInfo& domain) {
    return domain.sync_status == kSyncStatusCreationFailed &&
           domain.domain_code.startsWith(kTemporaryCodePrefix, Qt::CaseSensitive);
}

// Closed, or never created on the server.
inline bool isInactive(const cdrc::DomainInfo& domain) { return domain.status == 0 || isFailedCreation(domain); }

}  // namespace domainstate
