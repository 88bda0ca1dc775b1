/*
 * Reads, saves, renames and deletes domain rows, reporting each failure through the return value
 * and, when the caller passed one, a notification. Single-field updates load the row by its code,
 * change it in memory and write it back through SaveDomain(). Renaming and deleting also touch the
 * visible-user table, so they make both writes in one transaction and the two tables keep agreeing
 * on the domain code.
 */
#include "db/DomainRecords.h"

#include "db/DbFailure.h"
#include "db/InsertColumnLists.h"
#include "db/SingleRowRead.h"
#include "db/VisibleUserRecords.h"

#include <functional>
#include <utility>

namespace cdrc::db {

namespace {

// `change` edits a copy, and the whole row is written back, not just the edited column. It must
// leave the id alone, since SaveDomain() uses it to replace the same row. An unknown code fails at
// the read, so an update never creates a domain.
bool UpdateDomainField(Database* database, const QString& domainCode, const std::function<void(Domain&)>& change,
                       Notification* error) {
    std::optional<Domain> domain = ReadDomainByCode(database, domainCode, error);
    if (!domain) return false;
    change(*domain);
    return SaveDomain(database, *domain, error);
}

// Runs `body` as a transaction and returns whether it committed. The body
// reports into a notification of its own, so that a code the caller's
// notification held before cannot be mistaken for one set here; on failure
// the body's code, or `fallback` when it set none, goes to `error`.
bool RunReportedTransaction(Database* database, Notification* error, Notification::NotificationCode fallback,
                            const std::function<bool(Notification*)>& body) {
    Notification inner;
    const bool committed = database->runTransaction([&](Database&) { return body(&inner); });
    if (!committed) {
        // `inner` is still empty when the body succeeded but the transaction could not begin or
        // commit, which leaves `fallback` as the only code to report.
        if (inner.code == Notification::kEmptyNotification) {
            ReportFailure(error, fallback);
        } else if (error) {
            *error = std::move(inner);
        }
    }
    return committed;
}

}  // namespace

std::optional<Domain> ReadDomainByCode(Database* database, const QString& domainCode, Notification* error) {
    return ReadSingleRow<Domain>(database, kDomainTable, Col("domain_code") == domainCode,
                                 Notification::kLoadDomainFailed, Notification::kDomainNotFound, error);
}

bool SaveDomain(Database* database, const Domain& domain, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // A domain with id 7 is written with all its columns and replaces row 7. With id 0 the id
    // column is left out, because binding it would store a literal 0 instead of letting SQLite
    // assign a new id.
    const bool ok = domain.id != 0 ? database->insertOrReplaceObject(kDomainTable, domain)
                                   : database->insertOrReplaceObject(kDomainTable, domain, DomainFieldsWithoutId());
    if (!ok) ReportFailure(error, Notification::kSaveDomainFailed);
    return ok;
}

bool UpdateDomainSyncStatus(Database* database, const QString& domainCode, uint32_t syncStatus, Notification* error) {
    return UpdateDomainField(
        database, domainCode, [&](Domain& d) { d.sync_status = syncStatus; }, error);
}

bool UpdateDomainStatus(Database* database, const QString& domainCode, uint32_t status, Notification* error) {
    return UpdateDomainField(
        database, domainCode, [&](Domain& d) { d.status = status; }, error);
}

bool UpdateDomainArchived(Database* database, const QString& domainCode, uint32_t isArchived, Notification* error) {
    return UpdateDomainField(
        database, domainCode, [&](Domain& d) { d.is_archived = isArchived; }, error);
}

bool UpdateDomainDescription(Database* database, const QString& domainCode, const QString& description,
                             Notification* error) {
    return UpdateDomainField(
        database, domainCode, [&](Domain& d) { d.description = description.toStdString(); }, error);
}

bool ReplaceDomainCodeAndMarkSuccess(Database* database, const QString& temporaryCode, const QString& serverCode,
                                     Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // The loaded row keeps its id, so saving it under `serverCode` replaces the row that held
    // `temporaryCode` instead of adding a second one.
    std::optional<Domain> domain = ReadDomainByCode(database, temporaryCode, error);
    if (!domain) return false;
    domain->domain_code = serverCode.toStdString();
    domain->sync_status = 2;  // synchronised
    return RunReportedTransaction(database, error, Notification::kReplaceDomainCodeFailed, [&](Notification* inner) {
        // The visible users are updated only if the domain was saved. If that second step fails,
        // returning false also rolls back the saved domain, so both tables stay on the temporary
        // code.
        return SaveDomain(database, *domain, inner) &&
               UpdateVisibleUsersDomainCode(database, temporaryCode, serverCode, inner);
    });
}

bool DeleteDomainRecords(Database* database, const QString& domainCode, Notification* error) {
    if (!database) {
        ReportFailure(error, Notification::kDbNotInitialized);
        return false;
    }
    // A DELETE that matches no rows still succeeds, so this read is what makes an unknown code
    // fail.
    if (!ReadDomainByCode(database, domainCode, error)) return false;
    const Expr ofDomain = Col("domain_code") == domainCode;
    return RunReportedTransaction(database, error, Notification::kDeleteDomainRecordFailed, [&](Notification* inner) {
        // A domain without visible users passes this step, as deleting zero rows is no error. If
        // the domain delete below fails, the rollback brings these rows back.
        if (!database->deleteObjects(kVisibleUserTable, ofDomain)) {
            ReportFailure(inner, Notification::kDeleteVisibleUserFailed);
            return false;
        }
        if (!database->deleteObjects(kDomainTable, ofDomain)) {
            ReportFailure(inner, Notification::kDeleteDomainRecordFailed);
            return false;
        }
        return true;
    });
}

}  // namespace cdrc::db
