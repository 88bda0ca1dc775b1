#pragma once

#include "cdrc/Context.h"
#include "db/AuditApprovalScope.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class UserConfigInterface;

namespace cdrc {

namespace db {
class Database;
}

// Takes the audit results announced by service messages and hands the
// approved entries of those applications to the kernel guard. Lives on the
// engine thread; reports nothing to its caller.
class AuditApprovalSubmitter : public QObject {
    Q_OBJECT

public:
    // Keeps the database and settings (not owned) and a copy of the context;
    // sends nothing.
    AuditApprovalSubmitter(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                           QObject* parent = nullptr);
    ~AuditApprovalSubmitter() override;

    // "<apply type>|<apply code>": one application, whatever its other fields.
    static QString ScopeKey(const AuditApprovalScope& scope);

    bool IsInProgress(const AuditApprovalScope& scope) const;

public slots:
    // Every scope with a domain code and apply type 1 or 2 is processed at
    // most once per call, and not while the same application is still in
    // progress; the others are skipped silently.
    void ProcessScopes(const QList<cdrc::AuditApprovalScope>& scopes);

protected:
    // Processes one accepted scope, which is in progress until FinishScope.
    // The refresh of the application from the REST server and the submission
    // of its approved entries to the kernel guard are not built yet, so the
    // scope ends at once.
    virtual void ProcessScope(const AuditApprovalScope& scope);
    void FinishScope(const AuditApprovalScope& scope);

    db::Database* Database() const { return database_; }
    UserConfigInterface* Settings() const { return userConfig_; }
    const Context& UserContext() const { return context_; }

private:
    db::Database* database_;
    UserConfigInterface* userConfig_;
    Context context_;
    QSet<QString> inProgress_;
};

}  // namespace cdrc
