#pragma once

// The executor fixture with the platform fakes (disk provisioner, kernel
// guard) handed to the executor, and helpers to seed and read instance rows
// and bindings. Neither fake is installed process-wide, so every call of the
// operations has to come through the executor's platform.

#include "OpTaskFixture.h"

#include "db/DomainRecords.h"
#include "db/InstanceVolumeBindings.h"
#include "db/Records.h"
#include "ops/domain/InstanceAuditRows.h"

#include <cdrc/testsupport/VectorFile.h>
#include <cdrc/testsupport/kernel/FakeSarnixClient.h>
#include <cdrc/testsupport/storage/FakeDiskProvisioner.h>

#include <optional>
#include <string>
#include <vector>

namespace cdrc::optest {

// A domain key forwarded for one seed, made by data/key_format_model.py (an
// independent model of the format), with its plaintext.
struct ForwardedKey {
    QString seed;
    QString plainHex;
    QString text;
};
inline std::vector<ForwardedKey> ModelKeys() {
    std::vector<ForwardedKey> out;
    for (const auto& row : testsupport::ReadTable(std::string(CDRC_TEST_DIR) + "/data/forwarded_keys.txt")) {
        out.push_back({QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(row.at(0)))),
                       QString::fromStdString(row.at(1)), QString::fromStdString(row.at(2))});
    }
    return out;
}
// The model's first key was forwarded to this user for the fixture's domain.
inline const QString kUser = QStringLiteral("3f2a9c1e-5b7d-4e0a-9f61-2c8d4b7a1e03");

class InstanceOpFixture : public OpTaskFixture {
protected:
    void SetUp() override {
        OpTaskFixture::SetUp();
        if (HasFatalFailure()) return;
        platform_.disk_provisioner = &disk_;
        platform_.kernel_client = &kernel_;
        db::Domain domain;
        domain.domain_code = kDomain;
        domain.name = "domain one";
        domain.public_key = "pub-1";
        ASSERT_TRUE(db::SaveDomain(db(), domain));
    }
    void TearDown() override {
        if (task_) task_->Shutdown();
        OpTaskFixture::TearDown();
    }

    // Replaces the executor with a new started one over the same database,
    // on `platform_` as it is now.
    void RestartTask() {
        if (task_) task_->Shutdown();
        StartTask();
    }

    // An instance row with the usual columns; the rest as given.
    db::Instance Row(const std::string& code, uint32_t status, const std::string& volumeId,
                     const std::string& disk = "/dev/sdb1") {
        db::Instance row;
        row.instance_code = code;
        row.domain_code = kDomain;
        row.status = status;
        row.sync_status = 2;
        row.name = "instance " + code;
        row.creator = "user-1";
        row.disk_partition = disk;
        row.created_at = 1700000000;
        row.volumn_id = volumeId;
        row.volumn_size = 1 << 20;
        row.acl = "[]";
        return row;
    }
    void Put(const db::Instance& row) { ASSERT_TRUE(SaveInstance(db(), row)); }
    void Bind(const std::string& code, const std::string& prebind, const std::string& volumeId,
              const std::string& phase) {
        ASSERT_TRUE(db()->insertOrReplaceObject(db::kInstanceVolumeBindingTable,
                                                db::InstanceVolumeBinding{code, prebind, volumeId, phase}));
    }
    std::optional<db::Instance> Stored(const std::string& code) {
        return ReadInstanceByCode(db(), QString::fromStdString(code));
    }
    std::optional<db::InstanceVolumeBinding> BindingOf(const std::string& code) {
        std::optional<db::InstanceVolumeBinding> out;
        EXPECT_TRUE(db::ReadInstanceVolumeBinding(db(), code, &out));
        return out;
    }
    // Every instance row and binding, as text, for "nothing changed" checks.
    std::vector<std::string> Snapshot() {
        std::vector<std::string> out;
        for (const auto& r : db()->getAllObjects<db::Instance>(db::kInstanceTable, db::Select().orderBy("id"))
                                 .value_or(std::vector<db::Instance>{})) {
            out.push_back(std::to_string(r.id) + "|" + r.instance_code + "|" + std::to_string(r.status) + "|" +
                          std::to_string(r.sync_status) + "|" + r.disk_partition + "|" + r.volumn_id + "|" + r.extra +
                          "|" + r.acl);
        }
        for (const auto& b : db()->getAllObjects<db::InstanceVolumeBinding>(db::kInstanceVolumeBindingTable)
                                 .value_or(std::vector<db::InstanceVolumeBinding>{})) {
            out.push_back(b.instance_code + "|" + b.prebind_uuid + "|" + b.volume_id + "|" + b.phase);
        }
        return out;
    }

    // Kernel domains created (their volumes) and removed (their ids), in order.
    std::vector<storage::MountedInstanceVolume> KernelCreated() const {
        std::vector<storage::MountedInstanceVolume> out;
        for (const auto& call : kernel_.Calls(testsupport::SarnixOp::kCreateKernelDomain)) out.push_back(call.volume);
        return out;
    }
    std::vector<int32_t> KernelRemoved() const {
        std::vector<int32_t> out;
        for (const auto& call : kernel_.Calls(testsupport::SarnixOp::kRemoveKernelDomain)) out.push_back(call.domainId);
        return out;
    }
    // The next kernel domain gets this id; or the next creation fails.
    void NextKernelDomain(int32_t id) { kernel_.SetNextDomainId(id); }
    void FailNextKernelDomain(const Notification& error) {
        kernel_.Enqueue(testsupport::SarnixOp::kCreateKernelDomain, testsupport::SarnixAnswer::Fail(error));
    }

    static constexpr const char* kDomain = "D1734567890123";

    testsupport::FakeDiskProvisioner disk_;
    testsupport::FakeSarnixClient kernel_{testsupport::FakeSarnixClient::kHandedIn};
    uint32_t nextId_ = 500;
};

}  // namespace cdrc::optest
