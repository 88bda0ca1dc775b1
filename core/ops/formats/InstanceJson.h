#pragma once

// The two JSON texts of an instance row: the access-control list (column
// "acl": the instance's apply files) and the extra data (column "extra": the
// kernel domain id and the forwarded domain key). Stored as compact JSON
// with object keys in ascending order; the readers never fail, malformed
// input reads as empty.

#include "cdrc/InstanceApplyFileInfo.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace cdrc::instance_apply {

// One object per record, in list order; "argv_spec" only for a record with an
// argv specification. An empty list is "[]".
QString BuildAclJson(const QList<InstanceApplyFileInfo>& files);
// The records of an acl text; elements that are not objects and records
// without a file path are dropped.
QList<InstanceApplyFileInfo> ParseAclFiles(const QString& aclJson);

// "sarnix_domain_id" as a whole 32-bit number or a decimal string; 0 when
// missing or anything else.
int32_t ParseSarnixDomainId(const QString& extraJson);
// The extra text with "sarnix_domain_id" set to the id (a number); other keys
// stay, an extra text that is not an object becomes a fresh object.
QString WithSarnixDomainId(const QString& extraJson, int32_t domainId);

// "forwarded_skey" as a string; empty when missing or not a string.
QString ParseForwardedSkey(const QString& extraJson);
// The extra text with "forwarded_skey" set; same rules as WithSarnixDomainId.
QString WithForwardedSkey(const QString& extraJson, const QString& forwardedSkey);

}  // namespace cdrc::instance_apply
