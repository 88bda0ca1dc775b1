#pragma once

#include "api/sync/AuditApprovalSubmitterInterface.h"
#include "cdrc/Context.h"
#include "db/AuditApprovalScope.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

class UserConfigInterface;

namespace cdrc {

namespace db {
class Database;
}
namespace kernel {
class SarnixClient;
}

// Takes the audit results announced by service messages and hands the
// approved entries of those applies to the kernel guard: refreshes the
// apply's file list from the REST server, merges it into the stored audit
// row, checks each approval signature against the domain's public key,
// works out the entry's lifetime and pushes it. Entries the guard accepted
// (or that had expired) are marked "kernel_submitted" so they are not pushed
// twice. Lives on the engine thread; reports nothing to its caller, every
// outcome is a log entry.
//
// In replay mode (the Replay... operations) every approved entry is pushed
// again under a given kernel domain id, and ReplayFinished tells when the
// last replay refresh has ended.
class AuditApprovalSubmitter : public QObject, public AuditApprovalSubmitterInterface {
    Q_OBJECT

public:
    struct SubmitOptions {
        bool resubmit = false;         // push entries already marked as well
        int32_t sarnix_domain_id = 0;  // above 0: the kernel domain for whitelist applies
        bool replay = false;           // counted towards ReplayFinished instead of held in flight
    };

    // Keeps the database and settings (not owned) and a copy of the context;
    // sends nothing. Entries go to `kernelClient` (not owned), or with null
    // to the process's kernel guard (kernel::GetSarnixClient) at every push.
    AuditApprovalSubmitter(db::Database* database, UserConfigInterface* userConfig, const Context& context,
                           QObject* parent = nullptr, kernel::SarnixClient* kernelClient = nullptr);
    ~AuditApprovalSubmitter() override;

    // "<apply type>|<apply code>": one apply, whatever its other fields.
    static QString ScopeKey(const AuditApprovalScope& scope);

    // Whether a non-replay refresh of the apply has started and not finished.
    bool IsInFlight(const AuditApprovalScope& scope) const;
    int PendingReplays() const { return pendingReplays_; }

    // Time without progress after which a refresh request gives up, for
    // refreshes started afterwards (the REST client's default until set).
    void SetRefreshTimeoutMs(int milliseconds) { refreshTimeoutMs_ = milliseconds; }

    // Whether the stored apply may still have entries to push: true when it
    // is not stored or its file list is unreadable; for a whitelist apply,
    // when the master entry is pending or approved and not pushed; for an
    // export apply, when any entry is.
    bool ScopeNeedsProcessing(const AuditApprovalScope& scope) const;

    // Asks the server for the apply's files; a valid reply is merged into the
    // stored row in one transaction and then drives SubmitApprovedForScope.
    void RefreshScope(const AuditApprovalScope& scope, const SubmitOptions& options);

    // Verifies and pushes the approved entries of the stored apply, and saves
    // the row when an entry was marked.
    void SubmitApprovedForScope(const AuditApprovalScope& scope, std::optional<long long> serverTimeMs,
                                const QHash<QString, long long>& expireMap, const SubmitOptions& options);

    // Refreshes and pushes again every whitelist and export apply stored for
    // the instance, under the kernel domain id; the number of applies started
    // (0 for a null database, an id below 1, a blank code or a failed read).
    int ReplayInstance(const QString& instanceCode, int kernelDomainId);
    // One apply in replay mode, counted here.
    void ReplayScope(const AuditApprovalScope& scope, int kernelDomainId);
    // One apply in replay mode; the caller has already counted it.
    void StartReplayScope(const AuditApprovalScope& scope, int kernelDomainId);

signals:
    // The last replay refresh has finished, successfully or not.
    void ReplayFinished();

public slots:
    // Every scope with a domain code and apply type 1 or 2 is looked at once
    // per call and skipped while its refresh is in flight; those that still
    // need it are refreshed.
    void ProcessScopes(const QList<cdrc::AuditApprovalScope>& scopes) override;

private:
    void HandleFilesReply(const AuditApprovalScope& scope, const QString& userId, const QJsonObject& root,
                          const SubmitOptions& options);
    void HandleRefreshFinished(const QString& key, QObject* request, const SubmitOptions& options);

    // The two kinds of apply; true when an entry of `files` was marked.
    bool SubmitExportEntries(const QString& applyCode, const QString& publicKey, QJsonArray* files,
                             std::optional<long long> serverTimeMs, const QHash<QString, long long>& expireMap,
                             const SubmitOptions& options);
    bool SubmitWhitelistMaster(const QString& applyCode, const QString& instanceCode, const QString& publicKey,
                               QJsonArray* files, std::optional<long long> serverTimeMs,
                               const QHash<QString, long long>& expireMap, const SubmitOptions& options);

    kernel::SarnixClient* KernelClient() const;

    db::Database* database_;
    UserConfigInterface* userConfig_;
    Context context_;
    kernel::SarnixClient* kernelClient_;
    QSet<QString> inFlight_;
    int32_t pendingReplays_ = 0;
    std::optional<int> refreshTimeoutMs_;
};

}  // namespace cdrc
