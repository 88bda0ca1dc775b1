#pragma once

#include "db/Records.h"

// Column lists that leave `id` out, for writes whose row is to get a new id
// from the database. Each list is built once per process and returned by
// reference to the same object on every call.
namespace cdrc::db {

const Fields<Domain>& DomainFieldsWithoutId();
const Fields<Instance>& InstanceFieldsWithoutId();
const Fields<Audit>& AuditFieldsWithoutId();
const Fields<EncryptRecord>& EncryptRecordFieldsWithoutId();
const Fields<TransferRecord>& TransferRecordFieldsWithoutId();

}  // namespace cdrc::db
