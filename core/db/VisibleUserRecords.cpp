/*
 * Reads and writes the users listed for domains through a Database the caller owns. Each function
 * checks the pointer, makes one Database call and turns a failure into its own notification code.
 * The reads request no row order and sort in memory by id instead, so list order, group order and
 * the choice of the first row all rest on ascending ids.
 */
#include "db/VisibleUserRecords.h"

#include "db/DbFailure.h"

#include <algorithm>

namespace cdrc::db {

namespace {

void SortById(std::vector<VisibleUser>& rows) {
    std::sort(rows.begin(), rows.end(), [](const VisibleUser& a, const VisibleUser& b) { return a.id < b.id; });
}

}  // namespace

std::optional<std::vector<VisibleUser>> ReadVisibleUsersByDomain(Database* database, const QString& domainCode,
                                                                 Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return std::nullopt;
    }
    auto rows = database->getAllObjects<VisibleUser>(kVisibleUserTable, {Col("domain_code") == domainCode});
    if (!rows) {
        ReportFailure(error, Notification::kLoadVisibleUsersFailed);
        return std::nullopt;
    }
    SortById(*rows);
    return rows;
}

std::optional<std::unordered_map<std::string, std::vector<VisibleUser>>> ReadVisibleUsersOfAllDomains(
    Database* database, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return std::nullopt;
    }
    auto rows = database->getAllObjects<VisibleUser>(kVisibleUserTable);
    if (!rows) {
        ReportFailure(error, Notification::kLoadVisibleUsersFailed);
        return std::nullopt;
    }
    // Sorting once before grouping is enough, because push_back keeps the order within each group:
    // ids 3 (A), 1 (B), 2 (A) end as A: 2, 3 and B: 1.
    SortById(*rows);
    std::unordered_map<std::string, std::vector<VisibleUser>> byDomain;
    // The row is emptied only inside push_back, after operator[] has already copied domain_code as
    // the key.
    for (VisibleUser& row : *rows) byDomain[row.domain_code].push_back(std::move(row));
    return byDomain;
}

std::optional<VisibleUser> ReadVisibleUserByAuthUserId(Database* database, const QString& authUserId,
                                                       Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return std::nullopt;
    }
    auto rows = database->getAllObjects<VisibleUser>(kVisibleUserTable, {Col("auth_user_id") == authUserId});
    if (!rows) {
        ReportFailure(error, Notification::kLoadVisibleUsersFailed);
        return std::nullopt;
    }
    // No value also stands for a failure, so a caller that must tell the two apart has to look at
    // the notification.
    if (rows->empty()) return std::nullopt;
    // Several rows may carry the same sign-on id; sorting makes the pick repeatable, so of ids 9
    // and 4 the row with 4 is returned.
    SortById(*rows);
    return rows->front();
}

bool SaveVisibleUsers(Database* database, const std::vector<VisibleUser>& users, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // Tested after the pointer, so an empty list with a null database still fails.
    if (users.empty()) return true;
    // A plain INSERT without `id`: every element becomes a new row, even a
    // user already listed. Several rows go in one transaction (nested in the
    // caller's), so a failure part-way stores none of them.
    static const Fields<VisibleUser> columns = VisibleUser::getObjectRelationBinding().fieldsWithout("id");
    if (!database->insertObjects(kVisibleUserTable, users, columns)) {
        ReportFailure(error, Notification::kSaveVisibleUsersFailed);
        return false;
    }
    return true;
}

bool UpdateVisibleUsersDomainCode(Database* database, const QString& oldCode, const QString& newCode,
                                  Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // Both codes are trimmed before use, so an old code of " D1 " matches rows stored as "D1".
    // Only the domain_code column is assigned; ids and user fields keep their values.
    if (!database->updateRows(kVisibleUserTable, {{"domain_code", Value(newCode.trimmed())}},
                              Col("domain_code") == oldCode.trimmed())) {
        ReportFailure(error, Notification::kUpdateVisibleUsersDomainCodeFailed);
        return false;
    }
    return true;
}

}  // namespace cdrc::db
