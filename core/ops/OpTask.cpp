/*
 * Runs the executor's life cycle and the shared steps its operations are built from. Initialize
 * builds in order of dependency: the database, the settings object over it, then the sync driver,
 * whose notifications are passed on through this object. Shutdown takes them down in reverse. A
 * non-null daemon_ marks a running executor, and settings_ must exist before a request can be
 * sent. Sync ids wait in queuedSyncIds_ until the driver reports a finished pass.
 */
#include "ops/OpTask.h"

#include "api/HttpApi.h"
#include "api/sync/CoreDaemon.h"
#include "cdrc/DomainDb.h"
#include "db/UserConfig.h"
#include "ops/ImportJobs.h"
#include "ops/audit/AuditApprovalSubmitter.h"
#include "runtime/ExecutionEngine.h"
#include "runtime/Log.h"

#include <QPointer>

#include <utility>

namespace cdrc {

OpTask::OpTask(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, QObject* parent)
    : OpTask(engine, context, domainDb, Platform{}, parent) {}

OpTask::OpTask(ExecutionEngine* engine, const Context& context, db::DomainDb* domainDb, Platform platform,
               QObject* parent)
    : ActiveNotify(parent), engine_(engine), platform_(std::move(platform)), context_(context), domainDb_(domainDb) {}

OpTask::~OpTask() = default;

UserConfigInterface* OpTask::Settings() const { return settings_.get(); }

db::Database* OpTask::Database() const { return domainDb_ != nullptr ? domainDb_->Database() : nullptr; }

void OpTask::Initialize() {
    if (daemon_ != nullptr) {
        // Already running: a second start would orphan the running sync
        // driver and timer.
        LogWarning(QStringLiteral("op_task Initialize called twice, ignoring"));
        return;
    }
    LogInfo(QStringLiteral("op_task initialize"),
            {{QStringLiteral("server_url"), context_.server_url}, {QStringLiteral("user_id"), context_.user_id}});

    // Shutdown sets an own database back to null, so a later Initialize opens a new one here. A
    // database that was handed in leaves ownsDomainDb_ false and is neither initialized nor
    // deleted by this class.
    if (domainDb_ == nullptr) {
        domainDb_ = new db::DomainDb(context_.domain_db_path, context_.credential, this);
        ownsDomainDb_ = true;
        connect(domainDb_, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
        connect(domainDb_, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
        connect(domainDb_, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
    }
    // After a failed start the own database object stays, so calling Initialize again retries it
    // without connecting its signals twice.
    if (ownsDomainDb_ && !domainDb_->Initialize()) {
        EmitError(Notification::kDbNotInitialized);
        return;
    }
    db::Database* database = domainDb_->Database();
    if (database == nullptr) {
        EmitError(Notification::kDbNotInitialized);
        return;
    }

    settings_ = std::make_unique<UserConfig>(context_, database);

    daemon_ = new CoreDaemon(engine_, context_, domainDb_, this);
    connect(daemon_, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
    connect(daemon_, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
    connect(daemon_, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
    connect(daemon_, &CoreDaemon::SyncFinished, this, &OpTask::HandleSyncFinished);
    // Captures the kernel client pointer by value instead of this, so the factory does not reach
    // back into the executor. The submitter gets no parent because the returned unique_ptr owns
    // it.
    daemon_->SetSubmitterFactory([kernelClient = platform_.kernel_client](
                                     db::Database* database, UserConfigInterface* userConfig, const Context& context) {
        return std::make_unique<AuditApprovalSubmitter>(database, userConfig, context, nullptr, kernelClient);
    });
    daemon_->Start();

    RunReclaimPass();
    StartReclaimTimer();
}

void OpTask::StartReclaimTimer() {
    if (engine_ == nullptr) {
        return;
    }
    // The engine stops a timer by a queued call, so a tick may still come
    // after Shutdown (or after a new Initialize started another timer): a
    // tick runs a pass only while its own timer is the executor's current one.
    auto ownId = std::make_shared<uint32_t>(0);
    // The destructor does not stop the timer, so a tick may find the executor gone; the pointer is
    // then null and the tick does nothing.
    QPointer<OpTask> self(this);
    reclaimTimerId_ = engine_->StartTimer(reclaimIntervalMs_, [self, ownId] {
        // If timer 7 was stopped and timer 9 started, a late tick of 7 finds 9 here and is
        // ignored; after Shutdown it finds 0.
        if (self && *ownId != 0 && self->reclaimTimerId_ == *ownId) {
            self->RunReclaimPass();
        }
    });
    // Set before the first tick: both run on the engine thread and the timer
    // is created by a call queued behind this one.
    *ownId = reclaimTimerId_;
}

void OpTask::RunReclaimPass() {
    ++reclaimPassCount_;
    RetryPendingVolumeReclaims();
}

void OpTask::SyncData(uint32_t operationId) {
    if (daemon_ == nullptr) {
        emit DataSynced(operationId);
        return;
    }
    // Queued before SyncNow, so the id is already in the list should the pass end within that
    // call.
    queuedSyncIds_.append(operationId);
    daemon_->SyncNow();
}

void OpTask::HandleSyncFinished() {
    // The queue is emptied before the first signal: a slot that calls SyncData again adds to a
    // fresh list, and the loop runs over a list that no longer changes.
    const QList<uint32_t> answered = std::exchange(queuedSyncIds_, {});
    for (const uint32_t id : answered) {
        emit DataSynced(id);
    }
}

void OpTask::Shutdown() {
    // Cleared before the driver stops, so a SyncFinished raised while stopping answers no id.
    queuedSyncIds_.clear();
    if (importJobs_ != nullptr) {
        // Imports end first because their cancellation answers run inside this call, while the
        // settings and the database still exist.
        importJobs_->CancelAll();
    }
    // An id of 0 means no timer, which lets a second Shutdown pass through here.
    if (engine_ != nullptr && reclaimTimerId_ != 0) {
        engine_->StopTimer(reclaimTimerId_);
    }
    reclaimTimerId_ = 0;
    if (daemon_ != nullptr) {
        daemon_->Stop();
        // Deleted at once rather than with deleteLater, since the database it was given may be
        // deleted a few lines below.
        delete daemon_;
        daemon_ = nullptr;
    }
    settings_.reset();
    if (ownsDomainDb_ && domainDb_ != nullptr) {
        delete domainDb_;
        domainDb_ = nullptr;
        ownsDomainDb_ = false;
    }
}

// The returned Operation keeps the bare name pointer and is used again when a reply fails later,
// so the name must outlive the request, as a string literal does. The key fields are copied into
// the record before they are moved into the result.
OpTask::Operation OpTask::BeginOperation(const char* name, uint32_t operationId, detail::LogFields keyFields) {
    detail::LogFields fields;
    fields.reserve(keyFields.size() + 2);
    fields.append({QStringLiteral("operation"), QString::fromLatin1(name)});
    fields.append({QStringLiteral("operation_id"), QVariant::fromValue(operationId)});
    fields.append(keyFields);
    detail::LogImpl(detail::LogSeverity::kInfo, QStringLiteral("operation submitted"), fields);
    return Operation{name, operationId, std::move(keyFields)};
}

void OpTask::PostRequest(const Operation& operation, const QString& endpoint, const QJsonObject& payload,
                         ReplyHandler onReply, FailureHandler onFailure) {
    if (!settings_) {
        const Notification notInitialized(Notification::kDbNotInitialized, Notification::kError);
        LogOperationFailure(operation.name, operation.id, notInitialized, operation.keyFields);
        onFailure(notInitialized);
        return;
    }
    auto* request = new HttpApi(context_.server_url, endpoint, settings_.get(), this);
    connect(request, &HttpApi::ReceiveValidData, this,
            [onReply = std::move(onReply)](const QJsonObject& root) { onReply(root); });
    // The operation is captured by value because the caller's object may be gone when the failure
    // arrives.
    connect(request, &ActiveNotify::ErrorOccurred, this,
            [request, operation, onFailure = std::move(onFailure)](const Notification& notification) {
                LogOperationFailure(operation.name, operation.id, notification, operation.keyFields);
                onFailure(notification);
                // The request is still emitting this signal, so it must not be deleted directly. A
                // second deleteLater from Finished does no harm, as Qt deletes the object once.
                request->deleteLater();
            });
    connect(request, &HttpApi::Finished, request, &QObject::deleteLater);
    // Called last, with the connections in place, so an outcome reported from inside the call is
    // not lost.
    request->MakeApiCall(payload);
}

}  // namespace cdrc
