/*
 * Checks two process-wide services, the disk provisioner and the Sarnix client, in the two states
 * a caller can meet. With nothing installed, the built-in object must refuse each call made here
 * with a fixed error code and leave its outputs in a known state. With a test double installed
 * through the setter, the getter must return that double until null is passed. The setters change
 * state shared by the whole process, so an override test has to restore the built-in before its
 * local fake is destroyed.
 */
#include "kernel/SarnixClient.h"
#include "storage/DiskProvisioner.h"

#include <gtest/gtest.h>

#include <string>

using cdrc::Notification;
using namespace cdrc::storage;
using namespace cdrc::kernel;

namespace {

// Uses EXPECT rather than ASSERT, so a mismatch in one call does not hide those after it; the name
// in what tells which call failed. The refusal must carry its code and type alone, with no
// parameters.
void ExpectUnsupported(const Notification& n, Notification::NotificationCode code, const char* what) {
    EXPECT_EQ(n.code, code) << what;
    EXPECT_EQ(n.type, Notification::kError) << what;
    EXPECT_TRUE(n.params.isEmpty()) << what;
}

TEST(DiskProvisionerTest, BuiltInAnswersUnsupported) {
    DiskProvisioner* p = GetDiskProvisioner();
    ASSERT_NE(p, nullptr);
    // The built-in is one lasting object, which lets the override test below recognise it by its
    // address.
    EXPECT_EQ(GetDiskProvisioner(), p);
    const auto k225 = Notification::kStoragePlatformUnsupported;

    Notification n;
    CreateDiskTarget target;
    // A refused resolve leaves the caller's target as it was, unlike the Locate calls below, which
    // clear their output.
    target.prebind_uuid = "kept";
    EXPECT_FALSE(p->ResolveCreateDiskTarget("/dev/sdb", &target, &n));
    ExpectUnsupported(n, k225, "ResolveCreateDiskTarget");
    EXPECT_EQ(target.prebind_uuid, "kept");

    // The notification is emptied before the next call; otherwise the code left by the previous
    // refusal would satisfy the check even if this call reported nothing.
    n = {};
    MountInfo info;
    EXPECT_FALSE(p->ResolveMapperMount("/dev/sdb", &info, &n));
    ExpectUnsupported(n, k225, "ResolveMapperMount");

    n = {};
    MountedInstanceVolume mounted;
    EXPECT_FALSE(p->MountInstanceVolume(MountInstanceVolumeRequest{}, &mounted, &n));
    ExpectUnsupported(n, k225, "MountInstanceVolume");

    n = {};
    // Starts non-empty so that the check can tell a cleared output from an untouched one: a caller
    // that ignores the result must not find an old device path.
    std::string device = "stale";
    EXPECT_FALSE(p->LocateVolume("v", &device, &n));
    ExpectUnsupported(n, k225, "LocateVolume");
    EXPECT_EQ(device, "");

    n = {};
    // Each field starts with a value that differs from its default, so a field the call forgot to
    // reset shows up below.
    InstanceVolumeState state{"vol", "/dev/sdb", "map", "qv-x", true};
    EXPECT_FALSE(p->InspectInstanceVolume("AB12", "vol", true, &state, &n));
    ExpectUnsupported(n, k225, "InspectInstanceVolume");
    // The joined string is empty only if all four parts are.
    EXPECT_EQ(state.volume_id + state.device + state.mapping + state.mapper, "");
    EXPECT_FALSE(state.mapping_active);

    n = {};
    device = "stale";
    EXPECT_FALSE(p->LocatePrebindVolume("uuid", &device, &n));
    ExpectUnsupported(n, k225, "LocatePrebindVolume");
    EXPECT_EQ(device, "");

    // This call has no notification to fill. Its refusal is the unknown state, so a caller cannot
    // mistake it for an idle device.
    EXPECT_EQ(p->ProbeDeviceInUse("/dev/sdb"), kDeviceStateUnknown);

    n = {};
    EXPECT_FALSE(p->UnmountInstanceVolume("/mnt/AB12", &n));
    ExpectUnsupported(n, k225, "UnmountInstanceVolume");
    n = {};
    EXPECT_FALSE(p->ResetInstanceVolume("/dev/sdb", "uuid", &n));
    ExpectUnsupported(n, k225, "ResetInstanceVolume");
    n = {};
    EXPECT_FALSE(p->CloseInstanceMapping("map", &n));
    ExpectUnsupported(n, k225, "CloseInstanceMapping");
}

// Reports success without writing any output. Its idle answer differs from the built-in's unknown
// one, so a probe through the getter shows which object replied.
class IdleProvisioner : public DiskProvisioner {
public:
    bool ResolveCreateDiskTarget(const std::string&, CreateDiskTarget*, Notification*) override { return true; }
    bool ResolveMapperMount(const std::string&, MountInfo*, Notification*) override { return true; }
    bool MountInstanceVolume(const MountInstanceVolumeRequest&, MountedInstanceVolume*, Notification*) override {
        return true;
    }
    bool LocateVolume(const std::string&, std::string*, Notification*) override { return true; }
    bool InspectInstanceVolume(const std::string&, const std::string&, bool, InstanceVolumeState*,
                               Notification*) override {
        return true;
    }
    bool LocatePrebindVolume(const std::string&, std::string*, Notification*) override { return true; }
    DeviceFormatSafety ProbeDeviceInUse(const std::string&) override { return kDeviceIdle; }
    bool UnmountInstanceVolume(const std::string&, Notification*) override { return true; }
    bool ResetInstanceVolume(const std::string&, const std::string&, Notification*) override { return true; }
    bool CloseInstanceMapping(const std::string&, Notification*) override { return true; }
};

TEST(DiskProvisionerTest, OverrideRedirectsAndNullRestores) {
    DiskProvisioner* builtIn = GetDiskProvisioner();
    IdleProvisioner fake;
    // The getter hands out this pointer to a local object, so the null call below must come before
    // the end of the scope.
    SetDiskProvisionerForTest(&fake);
    EXPECT_EQ(GetDiskProvisioner(), &fake);
    EXPECT_EQ(GetDiskProvisioner()->ProbeDeviceInUse("/dev/sdb"), kDeviceIdle);
    SetDiskProvisionerForTest(nullptr);
    EXPECT_EQ(GetDiskProvisioner(), builtIn);
    EXPECT_EQ(GetDiskProvisioner()->ProbeDeviceInUse("/dev/sdb"), kDeviceStateUnknown);
}

TEST(SarnixClientTest, BuiltInAnswersUnsupported) {
    SarnixClient* c = GetSarnixClient();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(GetSarnixClient(), c);
    const auto k181 = Notification::kSarnixPlatformUnsupported;

    Notification n;
    // A non-zero start proves that a refused creation resets the id to 0 and leaves no number that
    // could pass for a real domain.
    int32_t id = 42;
    EXPECT_FALSE(c->CreateKernelDomain(MountedInstanceVolume{}, &id, &n));
    EXPECT_EQ(id, 0);
    ExpectUnsupported(n, k181, "CreateKernelDomain");
    n = {};
    EXPECT_FALSE(c->RemoveKernelDomain(3, &n));
    ExpectUnsupported(n, k181, "RemoveKernelDomain");
    n = {};
    EXPECT_FALSE(c->AddFileWhitelist("/f", std::string(64, 'a'), 60, &n));
    ExpectUnsupported(n, k181, "AddFileWhitelist");
    n = {};
    EXPECT_FALSE(c->AddProcWhitelist(3, "/p", std::string(64, 'a'), 60, &n));
    ExpectUnsupported(n, k181, "AddProcWhitelist");
    n = {};
    EXPECT_FALSE(c->AddProcWhitelist(3, "/p", std::string(64, 'a'), {"p", "-x"}, 1, {{1, "h"}}, 60, &n));
    ExpectUnsupported(n, k181, "AddProcWhitelist argv");
    n = {};
    EXPECT_FALSE(c->CheckAvailable(&n));
    ExpectUnsupported(n, k181, "CheckAvailable");

    // Both removal overloads return their notification inside the result instead of through a
    // pointer. A refusal must leave absent false too, or the caller would take the entry as
    // already gone.
    for (const RemoveProcWhitelistResult& r :
         {c->RemoveProcWhitelist(3, "/p", std::string(64, 'a')), c->RemoveProcWhitelist(3, "/p", {"p"}, 0)}) {
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.absent);
        ExpectUnsupported(r.error, k181, "RemoveProcWhitelist");
    }
}

// Accepts the calls, but lets the two removal overloads answer differently: the one taking a
// string says ok, the one taking an argument list says absent. A caller can thus tell which
// overload it reached.
class AcceptingClient : public SarnixClient {
public:
    bool CreateKernelDomain(const MountedInstanceVolume&, int32_t* id, Notification*) override {
        *id = 9;
        return true;
    }
    bool RemoveKernelDomain(int32_t, Notification*) override { return true; }
    bool AddFileWhitelist(const std::string&, const std::string&, uint32_t, Notification*) override { return true; }
    bool AddProcWhitelist(int32_t, const std::string&, const std::string&, uint32_t, Notification*) override {
        return true;
    }
    RemoveProcWhitelistResult RemoveProcWhitelist(int32_t, const std::string&, const std::string&) override {
        return {true, false, {}};
    }
    bool AddProcWhitelist(int32_t, const std::string&, const std::string&, const std::vector<std::string>&, int32_t,
                          const std::map<int32_t, std::string>&, uint32_t, Notification*) override {
        return true;
    }
    RemoveProcWhitelistResult RemoveProcWhitelist(int32_t, const std::string&, const std::vector<std::string>&,
                                                  int32_t) override {
        return {false, true, {}};
    }
    bool CheckAvailable(Notification*) override { return true; }
};

TEST(SarnixClientTest, OverrideRedirectsAndNullRestores) {
    SarnixClient* builtIn = GetSarnixClient();
    AcceptingClient fake;
    SetSarnixClientForTest(&fake);
    // The id goes from 0 to 9 through the fake, then back to 0 through the built-in, so each step
    // proves which client answered.
    int32_t id = 0;
    Notification n;
    EXPECT_TRUE(GetSarnixClient()->CreateKernelDomain(MountedInstanceVolume{}, &id, &n));
    EXPECT_EQ(id, 9);
    EXPECT_TRUE(GetSarnixClient()->RemoveProcWhitelist(9, "/p", {"p"}, 0).absent);
    SetSarnixClientForTest(nullptr);
    EXPECT_EQ(GetSarnixClient(), builtIn);
    EXPECT_FALSE(GetSarnixClient()->CreateKernelDomain(MountedInstanceVolume{}, &id, &n));
    EXPECT_EQ(id, 0);
}

}  // namespace
