// Instance start: the domain key forwarded for the instance's creator is
// fetched and decrypted, the instance's volume is unlocked and mounted, a
// kernel domain is created for it, and the server is asked to run it. Only
// then is the instance recorded as running; any mount, mapping or kernel
// domain this attempt opened is undone when a later step fails.

#include "ops/OpTask.h"

#include "db/Database.h"
#include "ops/domain/DomainKeyText.h"
#include "ops/domain/InstanceAuditRows.h"
#include "ops/instance/InstanceVolumePreparation.h"

namespace cdrc {

namespace {

const QString kInstanceDetailPath = QStringLiteral("/api/instance/detail");
const QString kInstanceRunPath = QStringLiteral("/api/instance/run");

}  // namespace

void OpTask::StartInstance(const QString& instanceCode, uint32_t operationId) {
    const QString code = instanceCode.trimmed();
    const Operation operation = BeginOperation("StartInstance", operationId, {{QStringLiteral("instance_code"), code}});
    auto fail = [this, operationId, code](const Notification& n) { emit InstanceStartFailed(operationId, code, n); };
    if (code.isEmpty()) {
        fail(Notification(Notification::kStartInstanceEmptyInstanceCode, Notification::kError));
        return;
    }
    Notification error;
    const std::optional<db::Instance> instance = ReadInstanceByCode(Database(), code, &error);
    if (!instance) {
        fail(error);
        return;
    }
    const std::optional<DomainWithKeySeed> domain = ReadInstanceDomainKeySeed(
        Database(), context_.user_id, *instance, Notification::kStartInstanceMissingDomain, &error);
    if (!domain) {
        fail(error);
        return;
    }
    const QString seed = domain->seed;

    Operation detail = operation;
    detail.keyFields.append({QStringLiteral("phase"), QStringLiteral("detail")});
    PostRequest(
        detail, kInstanceDetailPath, {{QStringLiteral("instanceCode"), code}},
        [this, operation, code, seed, fail](const QJsonObject& root) {
            const QString forwardedKey = ForwardedKeyFromDetailReply(root);
            if (forwardedKey.isEmpty()) {
                fail(Notification(Notification::kStartInstanceMissingForwardedKey, Notification::kError));
                return;
            }
            storage::MountedInstanceVolume mounted;
            int32_t kernelDomainId = 0;
            Notification error;
            if (!MountInstanceWithForwardedKey(this, code, forwardedKey, seed, true, &mounted, &kernelDomainId,
                                               &error)) {
                fail(error);
                return;
            }
            PostRequest(
                operation, kInstanceRunPath, {{QStringLiteral("instanceCode"), code}},
                [this, operationId = operation.id, code, forwardedKey, mounted, kernelDomainId,
                 fail](const QJsonObject&) {
                    Notification error;
                    if (!RecordMountedInstance(platform_, Database(), code, kernelDomainId, mounted, 3u, forwardedKey,
                                               &error)) {
                        fail(error);
                        return;
                    }
                    emit InstanceStarted(operationId, code);
                },
                [this, mounted, kernelDomainId, fail](const Notification& reason) {
                    RollbackKernelDomainAndVolume(platform_, kernelDomainId, mounted);
                    fail(reason);
                });
        },
        fail);
}

}  // namespace cdrc
