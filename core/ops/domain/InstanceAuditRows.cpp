/*
 * Reads an instance by its code and writes instance and audit rows. Both writers test the database
 * pointer themselves before using it, then turn a failed statement into the notification of their
 * own table.
 */
#include "ops/domain/InstanceAuditRows.h"

#include "db/Database.h"
#include "db/DbFailure.h"
#include "db/InsertColumnLists.h"
#include "db/SingleRowRead.h"

namespace cdrc {

using db::ReportFailure;

std::optional<db::Instance> ReadInstanceByCode(db::Database* database, const QString& instanceCode,
                                               Notification* error) {
    return db::ReadSingleRow<db::Instance>(database, db::kInstanceTable, db::Col("instance_code") == instanceCode,
                                           Notification::kLoadInstanceFailed, Notification::kInstanceNotFound, error);
}

bool SaveInstance(db::Database* database, const db::Instance& instance, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // An id of 0 stands for a row not stored yet. Written as it is, it would become a real id, and
    // the next new instance would replace this one.
    const bool ok = instance.id != 0
                        ? database->insertOrReplaceObject(db::kInstanceTable, instance)
                        : database->insertOrReplaceObject(db::kInstanceTable, instance, db::InstanceFieldsWithoutId());
    if (!ok) ReportFailure(error, Notification::kSaveInstanceFailed);
    return ok;
}

bool SaveAudit(db::Database* database, const db::Audit& audit, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // The id in `audit` is ignored even when it is set, unlike in SaveInstance.
    const bool ok = database->insertOrReplaceObject(db::kAuditTable, audit, db::AuditFieldsWithoutId());
    if (!ok) ReportFailure(error, Notification::kSaveAuditFailed);
    return ok;
}

}  // namespace cdrc
