/*
 * Keeps the process-wide choice of disk provisioner and supplies a fallback that refuses every
 * operation. Callers get the installed provisioner if there is one, otherwise a single shared
 * fallback object. The fallback reports failure through the return value and the optional
 * notification, and it empties the device and state outputs.
 */
#include "storage/DiskProvisioner.h"

#include <atomic>

namespace cdrc::storage {

namespace {

// Returns false in every case, so that a method can fill the notification and fail in one return
// statement.
bool Unsupported(Notification* error) {
    if (error) *error = Notification(Notification::kStoragePlatformUnsupported, Notification::kError);
    return false;
}

class StubDiskProvisioner final : public DiskProvisioner {
public:
    // The target is left as the caller passed it; only the false result says that it holds nothing
    // new.
    bool ResolveCreateDiskTarget(const std::string&, CreateDiskTarget*, Notification* error) override {
        return Unsupported(error);
    }
    bool ResolveMapperMount(const std::string&, MountInfo*, Notification* error) override { return Unsupported(error); }
    bool MountInstanceVolume(const MountInstanceVolumeRequest&, MountedInstanceVolume*, Notification* error) override {
        return Unsupported(error);
    }
    bool LocateVolume(const std::string&, std::string* device, Notification* error) override {
        if (device) device->clear();
        return Unsupported(error);
    }
    bool InspectInstanceVolume(const std::string&, const std::string&, bool, InstanceVolumeState* state,
                               Notification* error) override {
        // Every field is reset, so a state object reused from an earlier call cannot show an old
        // device or an active mapping after this failure.
        if (state) {
            state->volume_id.clear();
            state->device.clear();
            state->mapping.clear();
            state->mapper.clear();
            state->mapping_active = false;
        }
        return Unsupported(error);
    }
    bool LocatePrebindVolume(const std::string&, std::string* device, Notification* error) override {
        if (device) device->clear();
        return Unsupported(error);
    }
    // With no notification to fill, the refusal is the "unknown" state; kDeviceIdle would tell the
    // caller that the device may be formatted.
    DeviceFormatSafety ProbeDeviceInUse(const std::string&) override { return kDeviceStateUnknown; }
    bool UnmountInstanceVolume(const std::string&, Notification* error) override { return Unsupported(error); }
    bool ResetInstanceVolume(const std::string&, const std::string&, Notification* error) override {
        return Unsupported(error);
    }
    bool CloseInstanceMapping(const std::string&, Notification* error) override { return Unsupported(error); }
};

// The atomic covers only the exchange of the pointer. A caller may still hold a provisioner
// fetched before a replacement, so the old one must outlive its last use.
std::atomic<DiskProvisioner*> g_installed{nullptr};

}  // namespace

DiskProvisioner* GetDiskProvisioner() {
    if (DiskProvisioner* installed = g_installed.load()) return installed;
    // Initialised once, even when several threads arrive here together, and not at all while a
    // provisioner is installed.
    static StubDiskProvisioner builtIn;
    return &builtIn;
}

void SetDiskProvisionerForTest(DiskProvisioner* provisioner) { g_installed.store(provisioner); }

}  // namespace cdrc::storage
