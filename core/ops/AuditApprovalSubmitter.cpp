/*
 * Drops scopes that cannot be processed or are already under way, and tracks the rest by ScopeKey
 * in inProgress_, from their acceptance in ProcessScopes until FinishScope.
 */
#include "ops/AuditApprovalSubmitter.h"

namespace cdrc {

AuditApprovalSubmitter::AuditApprovalSubmitter(db::Database* database, UserConfigInterface* userConfig,
                                               const Context& context, QObject* parent)
    : QObject(parent), database_(database), userConfig_(userConfig), context_(context) {}

AuditApprovalSubmitter::~AuditApprovalSubmitter() = default;

QString AuditApprovalSubmitter::ScopeKey(const AuditApprovalScope& scope) {
    // The number comes first, so the first bar always separates the two, even if the code contains
    // one.
    return QStringLiteral("%1|%2").arg(QString::number(scope.applyType), scope.applyCode);
}

bool AuditApprovalSubmitter::IsInProgress(const AuditApprovalScope& scope) const {
    return inProgress_.contains(ScopeKey(scope));
}

void AuditApprovalSubmitter::ProcessScopes(const QList<cdrc::AuditApprovalScope>& scopes) {
    QSet<QString> seen;
    for (const AuditApprovalScope& scope : scopes) {
        if (scope.domainCode.trimmed().isEmpty() || (scope.applyType != 1 && scope.applyType != 2)) {
            continue;
        }
        const QString key = ScopeKey(scope);
        // inProgress_ alone would let a duplicate in the list through once its first scope had
        // finished; seen remembers it for the whole call.
        if (seen.contains(key) || inProgress_.contains(key)) {
            continue;
        }
        seen.insert(key);
        // Inserted before the call, since ProcessScope may finish the scope before returning.
        inProgress_.insert(key);
        ProcessScope(scope);
    }
}

void AuditApprovalSubmitter::ProcessScope(const AuditApprovalScope& scope) {
    FinishScope(scope);
}

void AuditApprovalSubmitter::FinishScope(const AuditApprovalScope& scope) {
    inProgress_.remove(ScopeKey(scope));
}

}  // namespace cdrc
