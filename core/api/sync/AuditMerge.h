#pragma once

#include "cdrc/Notification.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace cdrc {

namespace db {
class Database;
}

namespace audit {

// What the caller knows about an audit object beyond its own members.
struct AuditMergeOptions {
    QString default_domain_code;     // when neither the object nor the stored row has one
    int32_t default_apply_type = 0;  // when the object has no "applyType"; used only above 0
    bool single_file_item = false;   // the object is one file record of the audit
};

// Merges one audit object from the server into table "audit": creates,
// updates or deletes the row and merges the object's files into the stored
// file list (column file_paths), keeping the members of each entry that the
// merge does not own. Runs inside the caller's transaction and opens none;
// a failing call writes nothing and reports its failure through `error`.
bool MergeAuditObject(db::Database* database, const QJsonObject& object, const AuditMergeOptions& options,
                      Notification* error);

}  // namespace audit
}  // namespace cdrc
