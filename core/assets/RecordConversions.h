#pragma once

// The façade's records built from the rows of the domain database, and the
// history records in both directions. Texts are decoded from UTF-8 and kept
// as stored unless a conversion says otherwise.

#include "api/readers/UserLookup.h"
#include "cdrc/AuditInfo.h"
#include "cdrc/DomainInfo.h"
#include "cdrc/EncryptRecordInfo.h"
#include "cdrc/InstanceInfo.h"
#include "cdrc/MessageInfo.h"
#include "cdrc/TransferRecordInfo.h"
#include "cdrc/UserInfo.h"
#include "db/Records.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace cdrc {

namespace db {
class Database;
}  // namespace db

// Finds a domain's creator on the sign-on server; nothing when that fails.
using CreatorLookup = std::function<std::optional<UserLookupInfo>(const QString& creatorId)>;

// A visible user with its three texts trimmed; shown by its account, else by
// its sign-on name.
UserInfo UserInfoFromRow(const db::VisibleUser& row);

// The domain with its visible users (read from `database`; none when that
// read fails). With a look-up and a creator id, the creator's names come from
// the sign-on server; when there is no look-up, no creator id, or the look-up
// finds nothing, both names are `fallbackName` when that is not empty, else
// the creator id.
DomainInfo DomainInfoFromRow(db::Database* database, const db::Domain& row, const QString& fallbackName = QString(),
                             const CreatorLookup& lookup = {});

// The same with the domain's visible users given (the rows of `row`'s domain,
// in ascending id), for lists that read them all at once.
DomainInfo DomainInfoFromRow(const db::Domain& row, const std::vector<db::VisibleUser>& visibleUsers,
                             const QString& fallbackName = QString(), const CreatorLookup& lookup = {});

// The instance with its apply files (from `acl`) and its kernel domain id
// (from `extra`); malformed JSON gives no files, or 0. The run time is not
// stored and reads as 0.
InstanceInfo InstanceInfoFromRow(const db::Instance& row);

// One record per file of the apply's file list: for a whitelist apply
// (type 1) the master files first, each group in list order; for an export
// apply (type 2) in list order. Other apply types, and a file list that is not
// a JSON array, give none.
QList<AuditInfo> AuditInfosFromRow(const db::Audit& row);

MessageInfo MessageInfoFromRow(const db::Message& row);

// The history records and their rows; an id below 1 becomes 0 (not stored).
db::EncryptRecord EncryptRecordRow(const EncryptRecordInfo& record);
EncryptRecordInfo EncryptRecordFromRow(const db::EncryptRecord& row);
db::TransferRecord TransferRecordRow(const TransferRecordInfo& record);
TransferRecordInfo TransferRecordFromRow(const db::TransferRecord& row);

}  // namespace cdrc
