/*
 * Derives each id-less column list from the record's own binding, so a column added there appears
 * here as well.
 */
#include "db/InsertColumnLists.h"

namespace cdrc::db {

// Leaving the column out matters: a write that names `id` would store the record's 0 as a real
// key, and each new record would replace the previous one.
const Fields<Domain>& DomainFieldsWithoutId() {
    static const Fields<Domain> fields = Domain::getObjectRelationBinding().fieldsWithout("id");
    return fields;
}

const Fields<Instance>& InstanceFieldsWithoutId() {
    static const Fields<Instance> fields = Instance::getObjectRelationBinding().fieldsWithout("id");
    return fields;
}

const Fields<Audit>& AuditFieldsWithoutId() {
    static const Fields<Audit> fields = Audit::getObjectRelationBinding().fieldsWithout("id");
    return fields;
}

const Fields<EncryptRecord>& EncryptRecordFieldsWithoutId() {
    static const Fields<EncryptRecord> fields = EncryptRecord::getObjectRelationBinding().fieldsWithout("id");
    return fields;
}

const Fields<TransferRecord>& TransferRecordFieldsWithoutId() {
    static const Fields<TransferRecord> fields = TransferRecord::getObjectRelationBinding().fieldsWithout("id");
    return fields;
}

}  // namespace cdrc::db
