#pragma once

#include "cdrc/ActiveNotify.h"
#include "cdrc/Context.h"

#include <QList>

#include <cstdint>

namespace cdrc {

namespace db {
class DomainDb;
}

class ApiDataUpdater;
class AuditApprovalSubmitter;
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

    // Stores the three; creates nothing.
    CoreDaemon(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, QObject* parent = nullptr);
    ~CoreDaemon() override;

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

    ExecutionEngine* engine_;
    UserConfig* userConfig_ = nullptr;
    db::DomainDb* domainDb_;
    SoketiClient* soketiClient_ = nullptr;
    AuditApprovalSubmitter* submitter_ = nullptr;
    Context context_;
    QList<ApiDataUpdater*> updaters_;
    QList<uint32_t> timerIds_;
    int32_t pending_ = 0;
};

}  // namespace cdrc
