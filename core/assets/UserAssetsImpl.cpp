/*
 * Builds, connects and tears down the objects behind a user's assets, and turns each operation
 * into a handle whose start posts a call to the engine thread. Initialize settles the credential,
 * opens the database, then publishes the executor and starts the engine; Shutdown takes the
 * executor down first and the database last. Outcomes travel back as executor signals and are
 * emitted again on the owner thread. Nested event loops can re-enter this object, so a wait depth
 * and two request flags postpone shutdown and deletion until the outermost wait has ended.
 */
#include "assets/UserAssetsImpl.h"

#include "assets/UserDbCopy.h"

#include "cdrc/DomainDb.h"
#include "crypto/CryptoManager.h"
#include "ops/OpTask.h"
#include "runtime/ExecutionEngine.h"
#include "runtime/Log.h"
#include "runtime/TsanAnnotations.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

namespace cdrc {

namespace {

// Runs a function when the scope ends, whichever way it is left.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    // A copy would run the function a second time.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

}  // namespace

// Only stores the settings. No thread is started and no database opened before Initialize.
UserAssetsImpl::UserAssetsImpl(const QString& domainDbPath, const QString& credential, QObject* parent)
    : ActiveNotify(parent) {
    context_.domain_db_path = domainDbPath;
    context_.credential = credential;
}

// Dispose and RunDeferredRequests delete only at wait depth 0, where Shutdown does its work
// instead of postponing it.
UserAssetsImpl::~UserAssetsImpl() {
    Shutdown();
    delete cryptoManager_;
    cryptoManager_ = nullptr;
}

void UserAssetsImpl::SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                                    const QString& accessToken, const QString& refreshToken) {
    context_.user_id = userId;
    context_.user_name = userName;
    context_.server_url = serverUrl;
    context_.access_token = accessToken;
    context_.refresh_token = refreshToken;
}

CurrentUserInfo UserAssetsImpl::GetCurrentUser() const {
    return CurrentUserInfo{context_.user_id, context_.user_name, context_.access_token, context_.refresh_token};
}

// Waits stack up: with loop B started inside loop A, waitDepth_ is 2, waitLoop_ is B and the inner
// wait remembers A. Leaving B restores A and depth 1, so waits must end in reverse order, as
// scoped objects do.
UserAssetsImpl::NestedWait::NestedWait(UserAssetsImpl* owner, QEventLoop* loop)
    : owner_(owner), outerLoop_(std::exchange(owner->waitLoop_, loop)) {
    ++owner_->waitDepth_;
}

UserAssetsImpl::NestedWait::~NestedWait() {
    --owner_->waitDepth_;
    owner_->waitLoop_ = outerLoop_;
}

// The flags stay set until RunDeferredRequests acts on them, so the waiting method can still ask
// after its loop has quit.
bool UserAssetsImpl::NestedWait::Interrupted() const { return owner_->shutdownRequested_ || owner_->disposeRequested_; }

void UserAssetsImpl::Dispose() {
    if (waitDepth_ > 0) {
        // A method further up the stack still uses this object: it is
        // deleted once that method has left its wait.
        LogInfo(QStringLiteral("UserAssetsImpl deletion deferred until the nested wait returns"));
        disposeRequested_ = true;
        // Makes the innermost exec return early, so that the waiting method can unwind without
        // sitting out its timeout.
        if (waitLoop_ != nullptr) waitLoop_->quit();
        return;
    }
    // The caller must not touch the object after this call.
    delete this;
}

// Methods that wait call this as their very last step, since the object may be gone when it
// returns.
void UserAssetsImpl::RunDeferredRequests() {
    // An inner method has finished while an outer one still waits. The flags are left for the
    // outer one.
    if (waitDepth_ > 0) return;
    // Deletion is checked first because the destructor shuts down anyway.
    if (disposeRequested_) {
        delete this;
        return;
    }
    if (shutdownRequested_) {
        // Left set, the flag would make every later wait look interrupted and shut the object down
        // again after the next one.
        shutdownRequested_ = false;
        Shutdown();
    }
}

// Has three ways out before completion: already initialised, re-entered, or failed. After a
// failure initialized_ stays false, so the call can be repeated.
void UserAssetsImpl::Initialize() {
    if (initialized_) {
        LogInfo(QStringLiteral("UserAssetsImpl already initialized, skip"));
        return;
    }
    // initialized_ is set only at the end, so this second flag catches a call that arrives through
    // the event loop of the key-service wait.
    if (initializing_) {
        LogInfo(QStringLiteral("UserAssetsImpl::Initialize re-entered during async work, skip"));
        return;
    }
    initializing_ = true;
    // Last on the way out: a Shutdown or deletion asked for during the
    // key-service wait is carried out here, after every use of this object.
    const ScopeExit done([this] {
        // Cleared before the deferred requests, which may delete this object.
        initializing_ = false;
        RunDeferredRequests();
    });
    LogInfo(QStringLiteral("UserAssetsImpl::Initialize start"),
            {{QStringLiteral("user_id"), context_.user_id},
             {QStringLiteral("server_url"), context_.server_url},
             {QStringLiteral("domain_db_path"), context_.domain_db_path}});

    // Comes first because DomainDb is constructed with the credential settled here. Nothing has
    // been created yet, so giving up needs no cleanup.
    if (!ResolveDomainDbCredential()) {
        LogError(QStringLiteral("UserAssetsImpl::Initialize aborted: credential resolve failed"));
        return;
    }

    LogInfo(QStringLiteral("creating ExecutionEngine and DomainDb"));
    engine_ = new ExecutionEngine();
    domainDb_ = new db::DomainDb(context_.domain_db_path, context_.credential, this);
    // Connected before DomainDb is initialised, so that what it reports while opening is passed
    // on.
    connect(domainDb_, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
    connect(domainDb_, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
    connect(domainDb_, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);

    LogInfo(QStringLiteral("initializing DomainDb"));
    if (!domainDb_->Initialize()) {
        LogError(QStringLiteral("UserAssetsImpl::Initialize aborted: DomainDb init failed"));
        // Both pointers go back to null, which makes QueryDatabase return null and started
        // operations drop out. The engine was not started, so deleting it is enough.
        delete domainDb_;
        domainDb_ = nullptr;
        delete engine_;
        engine_ = nullptr;
        return;
    }

    // Done before the executor exists, so none of its operations can reach the database at the
    // same time.
    if (db::Database* database = domainDb_->Database()) {
        ResumeWritesAfterUnfinishedRelocation(*database, context_.domain_db_path, context_.meta_db_path,
                                              context_.server_url, context_.user_id);
    }

    LogInfo(QStringLiteral("creating OpTask and connecting signals"));
    auto* task = new OpTask(engine_, context_, domainDb_);
    // The executor now belongs to the engine thread, so its signals reach this object through
    // queued connections.
    task->moveToThread(engine_->Thread());
    ConnectExecutor(task);
    // Published before the engine starts, so that tasks find the executor from the first one on.
    opTask_.store(task);

    delete cryptoManager_;
    cryptoManager_ = new CryptoManager();
    ConnectCryptoManager();

    LogInfo(QStringLiteral("starting ExecutionEngine"));
    engine_->Start();
    // Only posted: this method returns without waiting for the executor's own initialisation.
    engine_->SubmitImmediateTask([task] { task->Initialize(); });

    initialized_ = true;
    LogInfo(QStringLiteral("UserAssetsImpl::Initialize completed"));
}

void UserAssetsImpl::ConnectExecutor(OpTask* task) {
    connect(task, &ActiveNotify::MessageReceived, this, &ActiveNotify::MessageReceived);
    connect(task, &ActiveNotify::WarningOccurred, this, &ActiveNotify::WarningOccurred);
    connect(task, &ActiveNotify::ErrorOccurred, this, &ActiveNotify::ErrorOccurred);
    // Each outcome reaches this thread queued and is emitted again here under
    // the same name.
#define CDRC_RELAY(signal) connect(task, &OpTask::signal, this, &UserAssetsImpl::signal)
    // The macro needs a signal of the same name and matching parameters in both classes; a
    // mismatch does not compile.
    CDRC_RELAY(DomainCreated);
    CDRC_RELAY(DomainCreateFailed);
    CDRC_RELAY(DomainUpdated);
    CDRC_RELAY(DomainUpdateFailed);
    CDRC_RELAY(CloseDomainSuccess);
    CDRC_RELAY(CloseDomainFailed);
    CDRC_RELAY(ArchiveDomainSuccess);
    CDRC_RELAY(ArchiveDomainFailed);
    CDRC_RELAY(UnarchiveDomainSuccess);
    CDRC_RELAY(UnarchiveDomainFailed);
    CDRC_RELAY(DeleteDomainSuccess);
    CDRC_RELAY(DeleteDomainFailed);
    CDRC_RELAY(AddUserToDomainSuccess);
    CDRC_RELAY(AddUserToDomainFailed);
    CDRC_RELAY(RemoveUserFromDomainSuccess);
    CDRC_RELAY(RemoveUserFromDomainFailed);
    CDRC_RELAY(InstanceCreated);
    CDRC_RELAY(InstanceCreateFailed);
    CDRC_RELAY(InstanceStarted);
    CDRC_RELAY(InstanceStartFailed);
    CDRC_RELAY(InstanceRecovered);
    CDRC_RELAY(InstanceRecoverFailed);
    CDRC_RELAY(InstanceDeleted);
    CDRC_RELAY(InstanceDeleteFailed);
    CDRC_RELAY(AddWhitelistToInstanceSuccess);
    CDRC_RELAY(AddWhitelistToInstanceFailed);
    CDRC_RELAY(RemoveWhitelistFromInstanceSuccess);
    CDRC_RELAY(RemoveWhitelistFromInstanceFailed);
    CDRC_RELAY(ImportFileToInstanceSuccess);
    CDRC_RELAY(ImportFileToInstanceFailed);
    CDRC_RELAY(ImportFileToInstanceProgress);
    CDRC_RELAY(ExportFileFromInstanceSuccess);
    CDRC_RELAY(ExportFileFromInstanceFailed);
    CDRC_RELAY(AuditRequestSuccess);
    CDRC_RELAY(AuditRequestFailed);
    CDRC_RELAY(AuditInstanceRequestSuccess);
    CDRC_RELAY(AuditInstanceRequestFailed);
    CDRC_RELAY(MessageRead);
    CDRC_RELAY(MessageReadFailed);
    CDRC_RELAY(AllMessagesRead);
    CDRC_RELAY(AllMessagesReadFailed);
    CDRC_RELAY(MessageDeleted);
    CDRC_RELAY(MessageDeleteFailed);
#undef CDRC_RELAY
    // Connected by hand because the two names differ.
    connect(task, &OpTask::DataSynced, this, &UserAssetsImpl::DataSyncFinished);
}

// Needed for each new crypto manager, since Shutdown deletes the old one and its connections with
// it.
void UserAssetsImpl::ConnectCryptoManager() {
    connect(cryptoManager_, &FileJobManager::Start, this, &UserAssetsImpl::CryptoOperationStart);
    connect(cryptoManager_, &FileJobManager::Progress, this, &UserAssetsImpl::CryptoOperationProgress);
    // A failed job tells its notification before its Finish: without this
    // relay a failed job would look like a finished one.
    connect(cryptoManager_, &FileJobManager::Message, this, &UserAssetsImpl::CryptoOperationFailed);
    connect(cryptoManager_, &FileJobManager::Finish, this, &UserAssetsImpl::CryptoOperationFinish);
    connect(cryptoManager_, &FileJobManager::Canceled, this, &UserAssetsImpl::CryptoOperationCanceled);
}

// Can be called repeatedly: each step tests its pointer, so a second call finds nothing to do. The
// executor goes first because it was built on the engine and the database.
void UserAssetsImpl::Shutdown() {
    if (waitDepth_ > 0) {
        // The method waiting further up the stack would find its objects
        // gone: shut down once its wait has returned.
        LogInfo(QStringLiteral("UserAssetsImpl::Shutdown deferred until the nested wait returns"));
        shutdownRequested_ = true;
        if (waitLoop_ != nullptr) waitLoop_->quit();
        return;
    }
    if (OpTask* task = opTask_.load()) {
        int handOver = 0;  // marks the blocking call's hand-over for ThreadSanitizer
        // Shutdown and delete run together on the executor's own thread whenever that thread is
        // running.
        const auto finish = [task, &handOver] {
            CDRC_HAPPENS_AFTER(&handOver);
            task->Shutdown();
            delete task;
            CDRC_HAPPENS_BEFORE(&handOver);
        };
        // A blocking call would never return if the thread were not running, and would deadlock if
        // made from the engine thread itself. In both cases the work is done directly.
        if (engine_ != nullptr && engine_->Thread()->isRunning() && QThread::currentThread() != engine_->Thread()) {
            // Queued behind the tasks already posted (they run first, at
            // their higher priority), so none of them finds the executor gone.
            CDRC_HAPPENS_BEFORE(&handOver);
            QMetaObject::invokeMethod(task, finish, Qt::BlockingQueuedConnection);
            CDRC_HAPPENS_AFTER(&handOver);
        } else {
            finish();
        }
        opTask_.store(nullptr);
    }
    if (engine_ != nullptr) {
        // Stopped before deletion, so no posted task can still be using this object's raw pointer.
        engine_->Stop();
        delete engine_;
        engine_ = nullptr;
    }
    delete std::exchange(cryptoManager_, nullptr);
    if (domainDb_ != nullptr) {
        delete domainDb_;
        domainDb_ = nullptr;
    }
    // Allows a new Initialize. nextOperationId_ is not reset, so ids carry on from where they
    // were.
    initialized_ = false;
}

Handle UserAssetsImpl::MakeOperation(ExecutorCall call) {
    // Ids follow the order of creation, not of starting: the first two handles get 1 and 2 even if
    // the second is started first or the first never.
    const uint32_t id = nextOperationId_++;
    // A handle may outlive this object. The guarded pointer turns to null then, and starting the
    // handle does nothing.
    QPointer<UserAssetsImpl> self(this);
    return Handle(id, [self, id, call = std::move(call)] {
        if (self == nullptr || self->engine_ == nullptr) return;
        UserAssetsImpl* impl = self.data();
        // The task holds its own copy of the call, so it does not depend on the handle still
        // existing when the engine thread gets to it.
        impl->engine_->SubmitImmediateTask([impl, id, call] {
            // Shutdown removes the executor only after the tasks queued before
            // it have run, and stops the engine before this object can go.
            if (OpTask* task = impl->opTask_.load()) call(*task, id);
        });
    });
}

db::Database* UserAssetsImpl::QueryDatabase() const { return domainDb_ != nullptr ? domainDb_->Database() : nullptr; }

Handle UserAssetsImpl::ReadMessage(const QString& messageCode) {
    return MakeOperation([code = messageCode.trimmed()](OpTask& task, uint32_t id) { task.ReadMessage(code, id); });
}

Handle UserAssetsImpl::ReadAllMessages() {
    return MakeOperation([](OpTask& task, uint32_t id) { task.ReadAllMessages(id); });
}

Handle UserAssetsImpl::DeleteMessage(const QString& messageCode) {
    return MakeOperation([code = messageCode.trimmed()](OpTask& task, uint32_t id) { task.DeleteMessage(code, id); });
}

// Answered by the executor's DataSynced, which is emitted here as DataSyncFinished.
Handle UserAssetsImpl::SyncData() {
    return MakeOperation([](OpTask& task, uint32_t id) { task.SyncData(id); });
}

// Bypasses MakeOperation: the crypto manager supplies the handle, so its id is not drawn from
// nextOperationId_. Before Initialize and after Shutdown there is no manager, and the caller gets
// a default handle.
Handle UserAssetsImpl::EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex) {
    if (cryptoManager_ == nullptr) return Handle();
    return cryptoManager_->EncryptFile(source.trimmed(), target.trimmed(), publicKeyHex.trimmed());
}

// Trimming lets a key pasted with a trailing line break through unchanged otherwise.
Handle UserAssetsImpl::DecryptFile(const QString& source, const QString& target, const QString& privateKeyHex) {
    if (cryptoManager_ == nullptr) return Handle();
    return cryptoManager_->DecryptFile(source.trimmed(), target.trimmed(), privateKeyHex.trimmed());
}

}  // namespace cdrc
