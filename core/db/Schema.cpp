/*
 * Builds the table sets of the meta and domain databases by chaining createTable calls, each typed
 * by its record and paired with the stored table name.
 */
#include "db/Schema.h"

#include "db/Records.h"

namespace cdrc::db {

bool CreateMetaDbSchema(Database& database) {
    return database.createTable<Meta>(kMetaTable) && database.createTable<Organization>(kOrganizationTable) &&
           database.createTable<User>(kUserTable);
}

bool CreateDomainDbSchema(Database& database) {
    return database.createTable<Meta>(kMetaTable) && database.createTable<Domain>(kDomainTable) &&
           database.createTable<Instance>(kInstanceTable) && database.createTable<VisibleUser>(kVisibleUserTable) &&
           database.createTable<Audit>(kAuditTable) && database.createTable<Message>(kMessageTable) &&
           database.createTable<EncryptRecord>(kEncryptRecordTable) &&
           database.createTable<TransferRecord>(kTransferRecordTable) &&
           database.createTable<InstanceVolumeBinding>(kInstanceVolumeBindingTable);
}

std::unique_ptr<Database> OpenMetaDb(const QString& path) {
    auto database = std::make_unique<Database>(path);
    // The result is dropped, so the caller gets a non-null Database even when a table could not be
    // created.
    CreateMetaDbSchema(*database);
    return database;
}

}  // namespace cdrc::db
