// Audit decisions of the domain owner: the files of an apply are approved
// (each approval signed with the domain key) or rejected, and a new instance
// is approved (the domain key forwarded to its creator) or rejected. The
// server is told first; the local row changes only after it accepted.
//
// The domain private key is unwrapped by the key service for one operation
// only. It is used inside the key service's answer handler and overwritten
// there; it never reaches a log record, a signal, a request or the database.

#include "ops/OpTask.h"

#include "cdrc/ServiceEndpoints.h"
#include "crypto/ApproveSign.h"
#include "crypto/KeyForwarding.h"
#include "crypto/KeyHelpers.h"
#include "crypto/OpenBaoClient.h"
#include "crypto/ProviderBytes.h"
#include "db/Database.h"
#include "db/DomainRecords.h"
#include "db/Records.h"
#include "db/UserConfigInterface.h"
#include "ops/audit/AuditDecision.h"
#include "ops/domain/DomainKeyText.h"
#include "ops/domain/InputValidators.h"
#include "ops/domain/InstanceAuditRows.h"

#include <QJsonArray>

#include <openssl/crypto.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace cdrc {

namespace {

const QString kApplyApprovePath = QStringLiteral("/api/instanceApply/approve");
const QString kInstanceApprovePath = QStringLiteral("/api/instance/approve");
constexpr unsigned long kMaxReasonLength = 500;
const QString kReasonField = QStringLiteral("audit reason");
constexpr uint32_t kWhitelistApply = 1;
constexpr int kApproveDecision = 1;
constexpr int kRejectDecision = 2;

Notification Error(Notification::NotificationCode code, std::initializer_list<Notification::Param> params = {}) {
    return Notification(code, Notification::kError, params);
}

class WipeBytesOnExit {
public:
    explicit WipeBytesOnExit(QByteArray& bytes) : bytes_(bytes) {}
    ~WipeBytesOnExit() {
        if (!bytes_.isEmpty()) OPENSSL_cleanse(bytes_.data(), static_cast<size_t>(bytes_.size()));
    }
    WipeBytesOnExit(const WipeBytesOnExit&) = delete;
    WipeBytesOnExit& operator=(const WipeBytesOnExit&) = delete;

private:
    QByteArray& bytes_;
};

// The domain's wrapped private key, trimmed: a key-service ciphertext.
// Failures: the domain read's own (71, 72, 73), `emptyKey`, `notWrapped`.
std::optional<QString> WrappedDomainKey(db::Database* database, const QString& domainCode,
                                        Notification::NotificationCode emptyKey,
                                        Notification::NotificationCode notWrapped, std::optional<db::Domain>* domain,
                                        Notification* error) {
    *domain = db::ReadDomainByCode(database, domainCode, error);
    if (!*domain) return std::nullopt;
    const QString wrapped = QString::fromStdString((*domain)->private_key).trimmed();
    if (wrapped.isEmpty()) {
        *error = Error(emptyKey);
        return std::nullopt;
    }
    if (!LooksLikeOpenBaoCiphertext(wrapped)) {
        *error = Error(notWrapped);
        return std::nullopt;
    }
    return wrapped;
}

// Has the key service unwrap the domain key with the user's token. The
// plaintext (the key as hex text) goes to `onKey`, which must not keep it:
// the client overwrites it when `onKey` returns. The client is a child of
// the task and is deleted after it finished.
void UnwrapDomainKey(OpTask* task, const QString& wrappedKey, std::function<void(const QString&)> onKey,
                     std::function<void(const Notification&)> onFailure) {
    const QString accessToken =
        task->Settings() != nullptr ? task->Settings()->GetUserAccessToken() : task->UserContext().access_token;
    auto* client = new OpenBaoClient(ResolveOpenBaoServiceUrl(), task);
    QObject::connect(client, &OpenBaoClient::DecryptTextFinished, task,
                     [onKey = std::move(onKey)](const QString& plaintext) { onKey(plaintext); });
    QObject::connect(client, &OpenBaoClient::Failed, task, std::move(onFailure));
    QObject::connect(client, &OpenBaoClient::Finished, client, &QObject::deleteLater);
    client->DecryptText(ResolveOpenBaoJwt(accessToken), wrappedKey);
}

QJsonObject FileDecisionBody(const QString& auditCode, const QString& fileCode, bool approve, const QString& value) {
    QJsonObject body{{QStringLiteral("applyCode"), auditCode},
                     {QStringLiteral("fileCode"), fileCode},
                     {QStringLiteral("isApproved"), approve ? kApproveDecision : kRejectDecision}};
    if (approve) {
        body.insert(QStringLiteral("approveSign"), value);
    } else if (!value.isEmpty()) {
        body.insert(QStringLiteral("rejectReason"), value);
    }
    return body;
}

QString EntryFileHash(const QJsonValue& entry) {
    return entry.toObject().value(QLatin1String("file_hash")).toString().trimmed();
}

// The state of one whitelist-apply batch, shared by the callbacks of the
// exchange in flight (key service or request), which keep it alive. `step`
// sends the request at `next_index` or, once all were accepted, records the
// batch; clearing it ends the batch. It refers to the state weakly, so a
// batch whose executor is destroyed mid-way is released with the executor's
// children.
struct BatchState {
    QJsonArray files;
    QList<QString> values;
    int32_t next_index = 0;
    std::function<void()> step;
};

// Runs the batch's step through a copy, so that the step may end the batch
// (clear itself) while it runs.
void RunStep(const std::shared_ptr<BatchState>& state) {
    const std::function<void()> step = state->step;
    if (step) step();
}

}  // namespace

struct OpTask::AuditInput {
    uint32_t operationId = 0;
    QString auditCode;
    QString fileCode;
    QString reason;
    bool approve = false;
    QString domainCode;  // of the apply's row, trimmed
};

void OpTask::AuditRequest(const QString& auditCode, const QString& fileCode, bool approve, const QString& reason,
                          uint32_t operationId) {
    AuditInput input{operationId, auditCode.trimmed(), fileCode.trimmed(), reason.trimmed(), approve, QString()};
    BeginOperation("AuditRequest(file)", operationId,
                   {{QStringLiteral("audit_code"), input.auditCode},
                    {QStringLiteral("file_code"), input.fileCode},
                    {QStringLiteral("approved"), approve}});
    auto fail = [this, &input](const Notification& n) {
        emit AuditRequestFailed(input.operationId, input.auditCode, input.fileCode, n);
    };
    if (input.auditCode.isEmpty()) return fail(Error(Notification::kAuditRequestEmptyAuditCode));
    if (input.fileCode.isEmpty()) return fail(Error(Notification::kAuditRequestEmptyFileCode));
    Notification error;
    if (!ops::ValidateMaxLength(input.reason, kMaxReasonLength, kReasonField, &error)) return fail(error);
    const std::optional<db::Audit> row = LoadAuditByApplyCode(Database(), input.auditCode, &error);
    if (!row) return fail(error);
    const std::optional<QJsonArray> files = ParseAuditFileList(*row, &error);
    if (!files) return fail(error);
    input.domainCode = QString::fromStdString(row->domain_code).trimmed();
    if (row->apply_type == kWhitelistApply) {
        DecideWhitelistApply(input, *files);
    } else {
        DecideSingleFile(input, *files);
    }
}

// A whitelist apply is decided as a whole: whichever file the caller names,
// every file of the apply gets the same decision, one request per file in
// list order, each sent after the previous one was accepted.
void OpTask::DecideWhitelistApply(const AuditInput& input, const QJsonArray& files) {
    auto fail = [this, input](const Notification& n) {
        emit AuditRequestFailed(input.operationId, input.auditCode, input.fileCode, n);
    };
    if (files.isEmpty()) return fail(Error(Notification::kAuditFileNotFound));
    for (const QJsonValue& entry : files) {
        if (AuditEntryFileCode(entry).isEmpty()) return fail(Error(Notification::kAuditRequestEmptyFileCode));
    }
    if (IndexOfAuditFile(files, input.fileCode) < 0) return fail(Error(Notification::kAuditFileNotFound));
    if (input.approve) {
        for (const QJsonValue& entry : files) {
            if (EntryFileHash(entry).isEmpty()) return fail(Error(Notification::kAuditRequestMissingFileHash));
        }
    }

    const Operation request{"AuditRequest(file)", input.operationId, {{QStringLiteral("audit_code"), input.auditCode}}};
    auto state = std::make_shared<BatchState>();
    state->files = files;
    // Ends the batch with a failure: the state is released once the
    // callbacks holding it are gone.
    auto end = [fail](const std::shared_ptr<BatchState>& s, const Notification& n) {
        s->step = nullptr;
        fail(n);
    };
    state->step = [this, weakState = std::weak_ptr<BatchState>(state), input, request, end] {
        const std::shared_ptr<BatchState> state = weakState.lock();
        if (!state) return;
        if (state->next_index < state->files.size()) {
            const QJsonValue entry = state->files.at(state->next_index);
            PostRequest(
                request, kApplyApprovePath,
                FileDecisionBody(input.auditCode, AuditEntryFileCode(entry), input.approve,
                                 state->values.value(state->next_index)),
                [state](const QJsonObject&) {
                    ++state->next_index;
                    RunStep(state);
                },
                [state, end](const Notification& n) { end(state, n); });
            return;
        }
        QList<AuditFileDecision> decisions;
        for (qsizetype i = 0; i < state->files.size(); ++i) {
            decisions.append({AuditEntryFileCode(state->files.at(i)), state->values.value(i)});
        }
        Notification error;
        if (!RecordAuditDecisions(Database(), input.auditCode, input.approve, decisions, true, &error)) {
            end(state, error);
            return;
        }
        state->step = nullptr;
        emit AuditRequestSuccess(input.operationId, input.auditCode, input.fileCode);
    };

    if (!input.approve) {
        for (qsizetype i = 0; i < files.size(); ++i) state->values.append(input.reason);
        RunStep(state);
        return;
    }
    Notification error;
    std::optional<db::Domain> domain;
    const std::optional<QString> wrapped =
        WrappedDomainKey(Database(), input.domainCode, Notification::kAuditRequestEmptyDomainPrivateKey,
                         Notification::kAuditRequestInvalidDomainPrivateKey, &domain, &error);
    if (!wrapped) return end(state, error);
    UnwrapDomainKey(
        this, *wrapped,
        [state, end](const QString& privateKeyHex) {
            for (const QJsonValue& entry : std::as_const(state->files)) {
                QString signature;
                QString reason;
                if (!crypto::BuildApproveSign(privateKeyHex, EntryFileHash(entry), &signature, &reason)) {
                    end(state,
                        Error(Notification::kAuditRequestSignApprovalFailed, {{QStringLiteral("reason"), reason}}));
                    return;
                }
                state->values.append(signature);
            }
            RunStep(state);
        },
        [state, end](const Notification& n) { end(state, n); });
}

// Every apply type but the whitelist: the named file alone is decided.
void OpTask::DecideSingleFile(const AuditInput& input, const QJsonArray& files) {
    auto fail = [this, input](const Notification& n) {
        emit AuditRequestFailed(input.operationId, input.auditCode, input.fileCode, n);
    };
    const qsizetype index = IndexOfAuditFile(files, input.fileCode);
    if (index < 0) return fail(Error(Notification::kAuditFileNotFound));

    const Operation request{
        "AuditRequest(file)",
        input.operationId,
        {{QStringLiteral("audit_code"), input.auditCode}, {QStringLiteral("file_code"), input.fileCode}}};
    auto send = [this, input, request, fail](const QString& value) {
        PostRequest(
            request, kApplyApprovePath, FileDecisionBody(input.auditCode, input.fileCode, input.approve, value),
            [this, input, value, fail](const QJsonObject&) {
                Notification error;
                if (!RecordAuditDecisions(Database(), input.auditCode, input.approve, {{input.fileCode, value}}, false,
                                          &error)) {
                    return fail(error);
                }
                emit AuditRequestSuccess(input.operationId, input.auditCode, input.fileCode);
            },
            fail);
    };
    if (!input.approve) return send(input.reason);

    const QString fileHash = EntryFileHash(files.at(index));
    if (fileHash.isEmpty()) return fail(Error(Notification::kAuditRequestMissingFileHash));
    Notification error;
    std::optional<db::Domain> domain;
    const std::optional<QString> wrapped =
        WrappedDomainKey(Database(), input.domainCode, Notification::kAuditRequestEmptyDomainPrivateKey,
                         Notification::kAuditRequestInvalidDomainPrivateKey, &domain, &error);
    if (!wrapped) return fail(error);
    UnwrapDomainKey(
        this, *wrapped,
        [fileHash, send, fail](const QString& privateKeyHex) {
            QString signature;
            QString reason;
            if (!crypto::BuildApproveSign(privateKeyHex, fileHash, &signature, &reason)) {
                return fail(Error(Notification::kAuditRequestSignApprovalFailed, {{QStringLiteral("reason"), reason}}));
            }
            send(signature);
        },
        fail);
}

void OpTask::AuditInstanceRequest(const QString& instanceCode, bool approve, uint32_t operationId) {
    const QString code = instanceCode.trimmed();
    BeginOperation("AuditInstanceRequest", operationId,
                   {{QStringLiteral("instance_code"), code}, {QStringLiteral("approved"), approve}});
    auto fail = [this, operationId, code](const Notification& n) {
        emit AuditInstanceRequestFailed(operationId, code, n);
    };
    if (code.isEmpty()) return fail(Error(Notification::kAuditInstanceRequestEmptyInstanceCode));
    Notification error;
    const std::optional<db::Instance> instance = ReadInstanceByCode(Database(), code, &error);
    if (!instance) return fail(error);

    const Operation request{"AuditInstanceRequest", operationId, {{QStringLiteral("instance_code"), code}}};
    if (!approve) return SendInstanceDecision(request, code, false, QString());

    std::optional<db::Domain> domain;
    const std::optional<QString> wrapped =
        WrappedDomainKey(Database(), QString::fromStdString(instance->domain_code).trimmed(),
                         Notification::kAuditInstanceRequestEmptyDomainPrivateKey,
                         Notification::kAuditInstanceRequestInvalidDomainPrivateKey, &domain, &error);
    if (!wrapped) return fail(error);
    const QString seed = DomainKeySeedAuthUserId(QString::fromStdString(instance->creator), *domain);
    if (seed.isEmpty()) return fail(Error(Notification::kAuditInstanceRequestMissingDomainCreator));

    UnwrapDomainKey(
        this, *wrapped,
        [this, request, code, seed, fail](const QString& privateKeyHex) {
            QByteArray keyBytes;
            const WipeBytesOnExit wipe(keyBytes);
            QString forwardedKey;
            QString reason;
            if (!crypto::DecodeHexBytes(privateKeyHex, &keyBytes, &reason) ||
                !crypto::EncryptBytesForAuthUserId(keyBytes, seed, &forwardedKey, &reason)) {
                return fail(Error(Notification::kAuditInstanceRequestEncryptDomainPriKeyFailed,
                                  {{QStringLiteral("reason"), reason}}));
            }
            SendInstanceDecision(request, code, true, forwardedKey);
        },
        fail);
}

void OpTask::SendInstanceDecision(const Operation& request, const QString& instanceCode, bool approve,
                                  const QString& forwardedKey) {
    const uint32_t operationId = request.id;
    auto fail = [this, operationId, instanceCode](const Notification& n) {
        emit AuditInstanceRequestFailed(operationId, instanceCode, n);
    };
    QJsonObject body{{QStringLiteral("instanceCode"), instanceCode},
                     {QStringLiteral("isApproved"), approve ? kApproveDecision : kRejectDecision}};
    if (approve) body.insert(QStringLiteral("encryptedDomainPriKey"), forwardedKey);
    PostRequest(
        request, kInstanceApprovePath, body,
        [this, operationId, instanceCode, approve, fail](const QJsonObject&) {
            Notification error;
            std::optional<db::Instance> row = ReadInstanceByCode(Database(), instanceCode, &error);
            if (!row) return fail(error);
            row->status = approve ? kApproveDecision : kRejectDecision;
            if (!SaveInstance(Database(), *row, &error)) return fail(error);
            emit AuditInstanceRequestSuccess(operationId, instanceCode);
        },
        fail);
}

}  // namespace cdrc
