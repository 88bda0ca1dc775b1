#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/Context.h"

#include <QList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class UserConfigInterface;

namespace cdrc {

namespace db {
class Database;
class DomainDb;
}  // namespace db

class ApiDataUpdater;
class AuditApprovalSubmitterInterface;
class ExecutionEngine;
class SoketiClient;
class UserConfig;
struct SoketiEvent;

// Keeps one signed-in user's domain database in step with the REST server:
// owns the domain, instance, audit and message updaters, runs them every
// 10 seconds and on demand, and hands the audit results found in messages to
// the approval submitter. Lives on the engine thread; every call comes there.
class CoreDaemon : public ActiveNotify {
    Q_OBJECT

public:
    static constexpr int kSyncIntervalMs = 10000;

    // How Start makes the approval submitter (over the database, the user
    // settings and the context). The operations that own the driver give it
    // theirs; without one no submitter is made and the audit results found in
    // messages go nowhere.
    using SubmitterFactory = std::function<std::unique_ptr<AuditApprovalSubmitterInterface>(
        db::Database* database, UserConfigInterface* userConfig, const Context& context)>;

    // Stores the three; creates nothing.
    CoreDaemon(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, QObject* parent = nullptr);
    ~CoreDaemon() override;

    // Before Start: the background pass interval (kSyncIntervalMs unless
    // set) and the submitter's maker.
    void SetSyncIntervalMs(int intervalMs) { syncIntervalMs_ = intervalMs; }
    void SetSubmitterFactory(SubmitterFactory factory) { submitterFactory_ = std::move(factory); }

    // Creates the updaters, the user settings and the approval submitter and
    // starts the background timer; pulls nothing yet.
    void Start();
    // Starts an on-demand pass or joins the running one; SyncFinished follows
    // once it is over (at once when not started).
    void SyncNow();
    // A background pass: never leads to SyncFinished by itself.
    void UpdateData();
    // Stops the timers and deletes everything Start created; a running
    // on-demand pass then never reports.
    void Stop();

    int UpdaterCount() const { return static_cast<int>(updaters_.size()); }
    int SyncIntervalMs() const { return syncIntervalMs_; }
    int PendingCount() const { return pending_; }

signals:
    void SyncFinished();

public slots:
    // Real-time events are not acted upon yet.
    void HandleWebsocketEvent(const cdrc::SoketiEvent& event);

private:
    // Asks every updater, in list order, for its changes.
    void RequestAllUpdates();
    void CountFinished();

    bool HasUpdater(const ApiDataUpdater* updater) const;

    ExecutionEngine* engine_;
    std::unique_ptr<UserConfig> userConfig_;
    db::DomainDb* domainDb_;
    std::unique_ptr<SoketiClient> soketiClient_;
    std::unique_ptr<AuditApprovalSubmitterInterface> submitter_;
    Context context_;
    std::vector<std::unique_ptr<ApiDataUpdater>> updaters_;
    QList<uint32_t> timerIds_;
    int32_t pending_ = 0;
    int syncIntervalMs_ = kSyncIntervalMs;
    SubmitterFactory submitterFactory_;
};

}  // namespace cdrc
