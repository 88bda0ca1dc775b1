/*
 * Runs the background sync of one server and user: Start builds the updaters and a repeating
 * timer, each tick asks every updater to refresh, and SyncNow does the same on demand and answers
 * with SyncFinished. Updater notifications are passed on through the daemon's own signals, and
 * audit results from the message updater go to the submitter. pending_ counts the updaters an
 * on-demand pass still waits for. Stop tears everything down, after which Start may be called
 * again.
 */
#include "api/CoreDaemon.h"

#include "api/AuditUpdaters.h"
#include "api/DomainUpdaters.h"
#include "api/InstanceUpdaters.h"
#include "api/MessageListUpdater.h"
#include "api/SoketiClient.h"
#include "db/DomainDb.h"
#include "db/UserConfig.h"
#include "ops/AuditApprovalSubmitter.h"
#include "runtime/ExecutionEngine.h"
#include "runtime/Log.h"

#include <QPointer>

namespace cdrc {

CoreDaemon::CoreDaemon(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, QObject* parent)
    : ActiveNotify(parent), engine_(engine), domainDb_(domainDb), context_(context) {}

CoreDaemon::~CoreDaemon() {
    Stop();
}

void CoreDaemon::Start() {
    // Either member being set means a start without a Stop; going on would overwrite the pointers
    // and leak the objects.
    if (!updaters_.isEmpty() || userConfig_ != nullptr) {
        LogWarning(QStringLiteral("core_daemon Start called twice, ignoring"));
        return;
    }
    LogInfo(QStringLiteral("core_daemon start"),
            {{QStringLiteral("server_url"), context_.server_url}, {QStringLiteral("user_id"), context_.user_id}});

    db::Database* database = domainDb_ != nullptr ? domainDb_->Database() : nullptr;
    // Created first because the updaters and the submitter all receive this pointer; Stop deletes
    // it last for the same reason.
    userConfig_ = new UserConfig(context_, database);

    auto* messages = new MessageListUpdater(database, userConfig_, context_.server_url, context_.user_id, 0, -1);
    updaters_ = {new DomainChangesUpdater(database, userConfig_, context_.server_url),
                 new InstanceChangesUpdater(database, userConfig_, context_.server_url),
                 new AuditChangesUpdater(database, userConfig_, context_.server_url), messages};

    submitter_ = new AuditApprovalSubmitter(database, userConfig_, context_);
    connect(messages, &MessageListUpdater::AuditResultsReceived, submitter_, &AuditApprovalSubmitter::ProcessScopes);

    for (ApiDataUpdater* updater : std::as_const(updaters_)) {
        connect(updater, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
        connect(updater, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
        connect(updater, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
        // Finished is counted however the request was triggered; CountFinished decides whether it
        // matters.
        connect(updater, &HttpApi::Finished, this, &CoreDaemon::CountFinished);
    }

    if (engine_ != nullptr) {
        // The engine disposes of a stopped timer later on its own thread, so
        // a tick may still arrive after Stop or after the daemon is gone.
        QPointer<CoreDaemon> self(this);
        const uint32_t id = engine_->StartTimer(kSyncIntervalMs, [self] {
            if (self) {
                self->UpdateData();
            }
        });
        timerIds_.append(id);
    }
}

void CoreDaemon::SyncNow() {
    LogInfo(QStringLiteral("on-demand sync trigger"),
            {{QStringLiteral("server_url"), context_.server_url},
             {QStringLiteral("updater_count"), static_cast<int>(updaters_.size())},
             {QStringLiteral("sync_pending"), pending_}});
    // With no updaters nothing would ever report back, so the caller is answered at once.
    if (updaters_.isEmpty()) {
        emit SyncFinished();
        return;
    }
    if (pending_ > 0) {
        return;  // answered by the SyncFinished of the pass already running
    }
    // Must be set before any request goes out. With four updaters it starts at 4, and one that
    // finishes inside RequestUpdate already brings it to 3.
    pending_ = static_cast<int32_t>(updaters_.size());
    RequestAllUpdates();
}

void CoreDaemon::RequestAllUpdates() {
    // An updater may finish (and be counted) before the loop is through,
    // e.g. when its request cannot be sent; iterate over a copy in case a
    // handler of SyncFinished stops the daemon.
    const QList<ApiDataUpdater*> updaters = updaters_;
    QPointer<CoreDaemon> self(this);
    for (ApiDataUpdater* updater : updaters) {
        // self is tested first because updaters_ belongs to the daemon, which a handler may have
        // deleted. The second test skips pointers that Stop has removed from the list and deleted.
        if (!self || !updaters_.contains(updater)) {
            return;
        }
        updater->RequestUpdate();
    }
}

// A timer pass leaves pending_ alone, so when no on-demand pass is waiting it ends without
// SyncFinished.
void CoreDaemon::UpdateData() {
    LogInfo(QStringLiteral("background sync trigger"),
            {{QStringLiteral("server_url"), context_.server_url},
             {QStringLiteral("updater_count"), static_cast<int>(updaters_.size())}});
    RequestAllUpdates();
}

void CoreDaemon::Stop() {
    LogInfo(QStringLiteral("core_daemon stop"),
            {{QStringLiteral("server_url"), context_.server_url}, {QStringLiteral("user_id"), context_.user_id}});
    // A pass cut short here is dropped without SyncFinished, and any late Finished is ignored.
    pending_ = 0;
    if (soketiClient_ != nullptr) {
        soketiClient_->Stop();
        delete soketiClient_;
        soketiClient_ = nullptr;
    }
    if (engine_ != nullptr) {
        for (const uint32_t id : std::as_const(timerIds_)) {
            engine_->StopTimer(id);
        }
    }
    timerIds_.clear();
    const QList<ApiDataUpdater*> updaters = updaters_;
    // The list is emptied before the deletes, so code that runs meanwhile finds no dangling
    // updater in it.
    updaters_.clear();
    qDeleteAll(updaters);
    delete submitter_;
    submitter_ = nullptr;
    delete userConfig_;
    userConfig_ = nullptr;
}

void CoreDaemon::HandleWebsocketEvent(const cdrc::SoketiEvent& event) {
    Q_UNUSED(event);
}

void CoreDaemon::CountFinished() {
    if (pending_ <= 0) {
        return;
    }
    --pending_;
    // The emit comes last because a handler may stop the daemon, so no member is touched after it.
    if (pending_ == 0) {
        emit SyncFinished();
    }
}

}  // namespace cdrc
