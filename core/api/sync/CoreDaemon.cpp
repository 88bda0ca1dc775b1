#include "api/sync/CoreDaemon.h"

#include "api/pusher/SoketiClient.h"
#include "api/sync/AuditApprovalSubmitterInterface.h"
#include "api/sync/AuditUpdaters.h"
#include "api/sync/DomainUpdaters.h"
#include "api/sync/InstanceUpdaters.h"
#include "api/sync/MessageListUpdater.h"
#include "cdrc/DomainDb.h"
#include "db/UserConfig.h"
#include "runtime/ExecutionEngine.h"
#include "runtime/Log.h"

#include <QPointer>

#include <algorithm>

namespace cdrc {

CoreDaemon::CoreDaemon(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, QObject* parent)
    : ActiveNotify(parent), engine_(engine), domainDb_(domainDb), context_(context) {}

CoreDaemon::~CoreDaemon() { Stop(); }

void CoreDaemon::Start() {
    if (!updaters_.empty() || userConfig_ != nullptr) {
        LogWarning(QStringLiteral("core_daemon Start called twice, ignoring"));
        return;
    }
    LogInfo(QStringLiteral("core_daemon start"),
            {{QStringLiteral("server_url"), context_.server_url}, {QStringLiteral("user_id"), context_.user_id}});

    db::Database* database = domainDb_ != nullptr ? domainDb_->Database() : nullptr;
    userConfig_ = std::make_unique<UserConfig>(context_, database);
    UserConfig* settings = userConfig_.get();

    auto messages =
        std::make_unique<MessageListUpdater>(database, settings, context_.server_url, context_.user_id, 0, -1);
    MessageListUpdater* messageUpdater = messages.get();
    updaters_.push_back(std::make_unique<DomainChangesUpdater>(database, settings, context_.server_url));
    updaters_.push_back(std::make_unique<InstanceChangesUpdater>(database, settings, context_.server_url));
    updaters_.push_back(std::make_unique<AuditChangesUpdater>(database, settings, context_.server_url));
    updaters_.push_back(std::move(messages));

    if (submitterFactory_) {
        submitter_ = submitterFactory_(database, settings, context_);
    }
    if (submitter_) {
        // Stop deletes the updaters before the submitter, so no delivery
        // reaches a submitter that is gone.
        AuditApprovalSubmitterInterface* submitter = submitter_.get();
        connect(messageUpdater, &MessageListUpdater::AuditResultsReceived, this,
                [submitter](const QList<AuditApprovalScope>& scopes) { submitter->ProcessScopes(scopes); });
    }

    for (const auto& updater : updaters_) {
        connect(updater.get(), &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
        connect(updater.get(), &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
        connect(updater.get(), &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
        connect(updater.get(), &HttpApi::Finished, this, &CoreDaemon::CountFinished);
    }

    if (engine_ != nullptr) {
        // The engine disposes of a stopped timer later on its own thread, so
        // a tick may still arrive after Stop or after the daemon is gone.
        QPointer<CoreDaemon> self(this);
        const uint32_t id = engine_->StartTimer(syncIntervalMs_, [self] {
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
    if (updaters_.empty()) {
        emit SyncFinished();
        return;
    }
    if (pending_ > 0) {
        return;  // answered by the SyncFinished of the pass already running
    }
    pending_ = static_cast<int32_t>(updaters_.size());
    RequestAllUpdates();
}

void CoreDaemon::RequestAllUpdates() {
    // An updater may finish (and be counted) before the loop is through,
    // e.g. when its request cannot be sent; iterate over a copy in case a
    // handler of SyncFinished stops the daemon.
    QList<ApiDataUpdater*> updaters;
    for (const auto& updater : updaters_) {
        updaters.append(updater.get());
    }
    QPointer<CoreDaemon> self(this);
    for (ApiDataUpdater* updater : std::as_const(updaters)) {
        if (!self || !HasUpdater(updater)) {
            return;
        }
        updater->RequestUpdate();
    }
}

bool CoreDaemon::HasUpdater(const ApiDataUpdater* updater) const {
    return std::any_of(updaters_.begin(), updaters_.end(), [updater](const auto& own) { return own.get() == updater; });
}

void CoreDaemon::UpdateData() {
    LogInfo(QStringLiteral("background sync trigger"),
            {{QStringLiteral("server_url"), context_.server_url},
             {QStringLiteral("updater_count"), static_cast<int>(updaters_.size())}});
    RequestAllUpdates();
}

void CoreDaemon::Stop() {
    LogInfo(QStringLiteral("core_daemon stop"),
            {{QStringLiteral("server_url"), context_.server_url}, {QStringLiteral("user_id"), context_.user_id}});
    pending_ = 0;
    if (soketiClient_) {
        soketiClient_->Stop();
        soketiClient_.reset();
    }
    if (engine_ != nullptr) {
        for (const uint32_t id : std::as_const(timerIds_)) {
            engine_->StopTimer(id);
        }
    }
    timerIds_.clear();
    // Out of the list before they go, so that a pass iterating a copy of it
    // stops at once.
    std::vector<std::unique_ptr<ApiDataUpdater>> updaters = std::move(updaters_);
    updaters_.clear();
    updaters.clear();
    submitter_.reset();
    userConfig_.reset();
}

void CoreDaemon::HandleWebsocketEvent(const cdrc::SoketiEvent& event) { Q_UNUSED(event); }

void CoreDaemon::CountFinished() {
    if (pending_ <= 0) {
        return;
    }
    --pending_;
    if (pending_ == 0) {
        emit SyncFinished();
    }
}

}  // namespace cdrc
