/*
 * Answers disk, mount and mapping operations from memory and records each call with its arguments
 * as text. Apart from the device probe, operations go through Take, which logs the call and uses
 * up one scripted outcome; on success the result comes from a table the test filled or is derived
 * from the arguments. InstallGuard makes one fake the process-wide provisioner for a scope.
 * Nothing here takes a lock, so use from several threads needs ordering from outside.
 */
#include "cdrc/testsupport/storage/FakeDiskProvisioner.h"

#include <algorithm>
#include <utility>

namespace cdrc::testsupport {

namespace {

std::string Flag(bool value) { return value ? "true" : "false"; }

std::string DefaultDevice(const std::string& name) { return "/dev/fake-" + name; }

}  // namespace

FakeDiskProvisioner::FakeDiskProvisioner() = default;
FakeDiskProvisioner::~FakeDiskProvisioner() = default;

// The guard registers a bare pointer, so the fake must outlive it. Its destructor registers null,
// not whatever was there before, so an inner guard ends the outer one's effect as well.
FakeDiskProvisioner::InstallGuard::InstallGuard(FakeDiskProvisioner* provisioner) {
    storage::SetDiskProvisionerForTest(provisioner);
}

FakeDiskProvisioner::InstallGuard::~InstallGuard() { storage::SetDiskProvisionerForTest(nullptr); }

void FakeDiskProvisioner::Fail(DiskOp op, Notification error) { outcomes_[op].push_back(std::move(error)); }

// Queues an explicit success, which serves to delay a failure: Succeed then Fail lets the first
// call through and fails the second, and a third succeeds because the queue is empty again.
void FakeDiskProvisioner::Succeed(DiskOp op) { outcomes_[op].push_back(std::nullopt); }

std::vector<DiskCall> FakeDiskProvisioner::CallsOf(DiskOp op) const {
    std::vector<DiskCall> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [op](const DiskCall& call) { return call.op == op; });
    return out;
}

// Forgets what was observed but keeps the scripted outcomes, tables and queued answers.
void FakeDiskProvisioner::ClearRecords() {
    calls_.clear();
    mountRequests_.clear();
    persistResults.clear();
}

bool FakeDiskProvisioner::Take(DiskOp op, std::vector<std::string> args, Notification* error) {
    // Logged before the outcome is looked at, so failing calls appear in the record too.
    calls_.push_back({op, std::move(args)});
    auto& queue = outcomes_[op];
    if (queue.empty()) return true;
    std::optional<Notification> outcome = std::move(queue.front());
    // Removed before it is examined, so each outcome serves exactly one call, even when the caller
    // passes no error pointer.
    queue.pop_front();
    if (!outcome) return true;
    if (error) *error = std::move(*outcome);
    return false;
}

bool FakeDiskProvisioner::ResolveCreateDiskTarget(const std::string& diskPath, storage::CreateDiskTarget* target,
                                                  Notification* error) {
    if (!Take(DiskOp::kResolveCreateDiskTarget, {diskPath}, error)) return false;
    if (const auto found = targets.find(diskPath); found != targets.end()) {
        *target = found->second;
        return true;
    }
    // A path without an entry still resolves, to a 1 GiB target (1 << 30 bytes) whose identifier
    // is the path without slashes: "/dev/sdb1" gives "prebind-devsdb1".
    std::string uuid = diskPath;
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '/'), uuid.end());
    *target = storage::CreateDiskTarget{diskPath, diskPath, int64_t{1} << 30, "prebind-" + uuid};
    return true;
}

bool FakeDiskProvisioner::ResolveMapperMount(const std::string& device, storage::MountInfo* info, Notification* error) {
    if (!Take(DiskOp::kResolveMapperMount, {device}, error)) return false;
    // A device missing from the table is still a success, reported with its name and otherwise
    // empty fields.
    const auto found = mapperMounts.find(device);
    *info = found != mapperMounts.end() ? found->second : storage::MountInfo{device, {}, {}, {}};
    return true;
}

bool FakeDiskProvisioner::MountInstanceVolume(const storage::MountInstanceVolumeRequest& request,
                                              storage::MountedInstanceVolume* mounted, Notification* error) {
    storage::MountInstanceVolumeRequest copy = request;
    // The callback may refer to objects that live only as long as this call, so the kept copy goes
    // without it.
    copy.persist_phase = nullptr;
    mountRequests_.push_back(std::move(copy));
    if (!Take(DiskOp::kMountInstanceVolume,
              {request.disk_partition, request.prebind_uuid, request.volume_id, request.instance_code,
               std::to_string(static_cast<int>(request.phase)), std::to_string(request.volume_size)},
              error)) {
        return false;
    }
    // Each phase is offered to the callback in order, and the rest still follow after a refusal,
    // so persistResults has one entry per phase. A missing callback counts as a refusal.
    bool refused = false;
    for (const storage::InstanceStoragePhase phase : persistDuringMount) {
        const bool recorded = request.persist_phase ? request.persist_phase(phase) : false;
        persistResults.push_back(recorded);
        refused = refused || !recorded;
    }
    // A refusal fails the mount only when the test asks for that; otherwise it is just recorded.
    if (refused && failMountOnRefusedPhase) {
        if (error) {
            *error = Notification(Notification::kStoragePhasePersistenceFailed, Notification::kError,
                                  {{QStringLiteral("phase"), QStringLiteral("refused")},
                                   {QStringLiteral("device"), QString::fromStdString(request.disk_partition)}});
        }
        return false;
    }
    *mounted = mountResult.value_or(
        storage::MountedInstanceVolume{"/mnt/" + request.instance_code, "qv-" + request.instance_code,
                                       request.disk_partition, request.volume_id, true, true});
    return true;
}

bool FakeDiskProvisioner::LocateVolume(const std::string& volume, std::string* device, Notification* error) {
    if (!Take(DiskOp::kLocateVolume, {volume}, error)) return false;
    // Shares the `devices` table with LocatePrebindVolume. A name without an entry gets a made-up
    // device: "vol1" becomes "/dev/fake-vol1".
    const auto found = devices.find(volume);
    *device = found != devices.end() ? found->second : DefaultDevice(volume);
    return true;
}

bool FakeDiskProvisioner::InspectInstanceVolume(const std::string& instanceCode, const std::string& volumeId,
                                                bool expectMapping, storage::InstanceVolumeState* state,
                                                Notification* error) {
    if (!Take(DiskOp::kInspectInstanceVolume, {instanceCode, volumeId, Flag(expectMapping)}, error)) return false;
    // With no inspection queued the state repeats expectMapping, so it agrees with what the caller
    // expects. A failure from Take above returns earlier and leaves the queued inspections
    // untouched.
    if (inspections.empty()) {
        *state = storage::InstanceVolumeState{volumeId, DefaultDevice(instanceCode), "qv-" + instanceCode,
                                              "/dev/mapper/qv-" + instanceCode, expectMapping};
        return true;
    }
    InspectionAnswer answer = std::move(inspections.front());
    inspections.pop_front();
    if (!answer.ok) {
        if (error) *error = std::move(answer.error);
        return false;
    }
    *state = std::move(answer.state);
    return true;
}

bool FakeDiskProvisioner::LocatePrebindVolume(const std::string& prebindUuid, std::string* device,
                                              Notification* error) {
    if (!Take(DiskOp::kLocatePrebindVolume, {prebindUuid}, error)) return false;
    const auto found = devices.find(prebindUuid);
    *device = found != devices.end() ? found->second : DefaultDevice(prebindUuid);
    return true;
}

storage::DeviceFormatSafety FakeDiskProvisioner::ProbeDeviceInUse(const std::string& device) {
    // The probe returns a verdict and has no error to fill, so it skips Take: outcomes queued with
    // Fail or Succeed do not apply, only `probes` does. An empty queue means idle.
    calls_.push_back({DiskOp::kProbeDeviceInUse, {device}});
    if (probes.empty()) return storage::kDeviceIdle;
    const storage::DeviceFormatSafety answer = probes.front();
    probes.pop_front();
    return answer;
}

// Like the reset and close below, this only logs and reports the scripted outcome; tables and
// later answers do not change.
bool FakeDiskProvisioner::UnmountInstanceVolume(const std::string& mountPoint, Notification* error) {
    return Take(DiskOp::kUnmountInstanceVolume, {mountPoint}, error);
}

bool FakeDiskProvisioner::ResetInstanceVolume(const std::string& device, const std::string& prebindUuid,
                                              Notification* error) {
    return Take(DiskOp::kResetInstanceVolume, {device, prebindUuid}, error);
}

bool FakeDiskProvisioner::CloseInstanceMapping(const std::string& mapping, Notification* error) {
    return Take(DiskOp::kCloseInstanceMapping, {mapping}, error);
}

}  // namespace cdrc::testsupport
