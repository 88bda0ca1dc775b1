#pragma once

// A disk provisioner for the core's tests: it touches no disk, answers every
// call from a script and records every call. Hand it to the executor's
// platform, or install it process-wide with the InstallGuard below (or
// storage::SetDiskProvisionerForTest), and keep it alive while in use.
// Engine-thread use only, like the real one.
//
// Scripting: each call takes the next outcome queued for its operation
// (Fail / Succeed); with none queued it succeeds with the default answer
// described at each field. Inspections have a sequence of their own.

#include "cdrc/Notification.h"
#include "storage/DiskProvisioner.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cdrc::testsupport {

enum class DiskOp {
    kResolveCreateDiskTarget,
    kResolveMapperMount,
    kMountInstanceVolume,
    kLocateVolume,
    kInspectInstanceVolume,
    kLocatePrebindVolume,
    kProbeDeviceInUse,
    kUnmountInstanceVolume,
    kResetInstanceVolume,
    kCloseInstanceMapping,
};

// One call as the provisioner received it: the operation and its text
// arguments in parameter order (flags as "true"/"false").
struct DiskCall {
    DiskOp op;
    std::vector<std::string> args;

    friend bool operator==(const DiskCall&, const DiskCall&) = default;
};

// One scripted inspection: success with `state`, or failure with `error`.
struct InspectionAnswer {
    bool ok = true;
    storage::InstanceVolumeState state;
    Notification error;
};

class FakeDiskProvisioner : public storage::DiskProvisioner {
public:
    FakeDiskProvisioner();
    ~FakeDiskProvisioner() override;
    FakeDiskProvisioner(const FakeDiskProvisioner&) = delete;
    FakeDiskProvisioner& operator=(const FakeDiskProvisioner&) = delete;

    // Queues one failure / one plain success for the next unscripted call of `op`.
    void Fail(DiskOp op, Notification error);
    void Succeed(DiskOp op);

    // --- Answers -----------------------------------------------------------
    // ResolveCreateDiskTarget: the target given for the disk path; default
    // {path, path, 1 GiB, "prebind-" + path without "/"}.
    std::map<std::string, storage::CreateDiskTarget> targets;
    // MountInstanceVolume: during the call `persist_phase` is invoked with
    // each of these phases in order, its answers going to `persistResults`;
    // then the result is `mountResult` when set, else {"/mnt/" + code,
    // "qv-" + code, the request's disk partition and volume id, both flags set}.
    std::vector<storage::InstanceStoragePhase> persistDuringMount;
    std::vector<bool> persistResults;
    std::optional<storage::MountedInstanceVolume> mountResult;
    // A mount fails with this when one of the persist answers was false
    // (a provisioner must not go on with a phase it could not record).
    bool failMountOnRefusedPhase = true;
    // InspectInstanceVolume: answers in order; when used up, success with
    // {volume id, "/dev/fake-" + code, "qv-" + code, "/dev/mapper/qv-" + code, expectMapping}.
    std::deque<InspectionAnswer> inspections;
    // LocateVolume / LocatePrebindVolume: the device for the name; default "/dev/fake-" + name.
    std::map<std::string, std::string> devices;
    // ResolveMapperMount: the answer for the device; default {device, "", "", ""} (not mounted).
    std::map<std::string, storage::MountInfo> mapperMounts;
    // ProbeDeviceInUse: answers in order; when used up, kDeviceIdle.
    std::deque<storage::DeviceFormatSafety> probes;

    // --- Records -----------------------------------------------------------
    const std::vector<DiskCall>& Calls() const { return calls_; }
    // The calls of one operation, in order.
    std::vector<DiskCall> CallsOf(DiskOp op) const;
    // Every mount request, copied during its call (without the callback).
    const std::vector<storage::MountInstanceVolumeRequest>& MountRequests() const { return mountRequests_; }
    void ClearRecords();

    // Installs the provisioner for the guard's lifetime.
    class InstallGuard {
    public:
        explicit InstallGuard(FakeDiskProvisioner* provisioner);
        ~InstallGuard();
        InstallGuard(const InstallGuard&) = delete;
        InstallGuard& operator=(const InstallGuard&) = delete;
    };

    bool ResolveCreateDiskTarget(const std::string& diskPath, storage::CreateDiskTarget* target,
                                 Notification* error) override;
    bool ResolveMapperMount(const std::string& device, storage::MountInfo* info, Notification* error) override;
    bool MountInstanceVolume(const storage::MountInstanceVolumeRequest& request,
                             storage::MountedInstanceVolume* mounted, Notification* error) override;
    bool LocateVolume(const std::string& volume, std::string* device, Notification* error) override;
    bool InspectInstanceVolume(const std::string& instanceCode, const std::string& volumeId, bool expectMapping,
                               storage::InstanceVolumeState* state, Notification* error) override;
    bool LocatePrebindVolume(const std::string& prebindUuid, std::string* device, Notification* error) override;
    storage::DeviceFormatSafety ProbeDeviceInUse(const std::string& device) override;
    bool UnmountInstanceVolume(const std::string& mountPoint, Notification* error) override;
    bool ResetInstanceVolume(const std::string& device, const std::string& prebindUuid, Notification* error) override;
    bool CloseInstanceMapping(const std::string& mapping, Notification* error) override;

private:
    // Records the call and takes its scripted outcome: true to go on with
    // the default answer, false after writing the scripted failure.
    bool Take(DiskOp op, std::vector<std::string> args, Notification* error);

    std::map<DiskOp, std::deque<std::optional<Notification>>> outcomes_;
    std::vector<DiskCall> calls_;
    std::vector<storage::MountInstanceVolumeRequest> mountRequests_;
};

}  // namespace cdrc::testsupport
