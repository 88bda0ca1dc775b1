#pragma once

// A kernel guard client that records kernel-domain creations and removals
// and answers them from a script; the whitelist calls succeed.

#include "kernel/SarnixClient.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace cdrc::coretest {

class RecordingKernelGuard : public kernel::SarnixClient {
public:
    // Ids handed out by CreateKernelDomain, in order; 7 when used up.
    std::deque<int32_t> ids;
    // Failures of the next CreateKernelDomain calls, in order.
    std::deque<Notification> createFailures;
    std::vector<storage::MountedInstanceVolume> created;  // every creation request
    std::vector<int32_t> removed;                          // every removal

    class InstallGuard {
    public:
        explicit InstallGuard(RecordingKernelGuard* guard) { kernel::SetSarnixClientForTest(guard); }
        ~InstallGuard() { kernel::SetSarnixClientForTest(nullptr); }
    };

    bool CreateKernelDomain(const storage::MountedInstanceVolume& volume, int32_t* domainId,
                            Notification* error) override {
        created.push_back(volume);
        if (!createFailures.empty()) {
            *error = createFailures.front();
            createFailures.pop_front();
            return false;
        }
        *domainId = ids.empty() ? 7 : ids.front();
        if (!ids.empty()) ids.pop_front();
        return true;
    }
    bool RemoveKernelDomain(int32_t domainId, Notification*) override {
        removed.push_back(domainId);
        return true;
    }
    bool AddFileWhitelist(const std::string&, const std::string&, uint32_t, Notification*) override { return true; }
    bool AddProcWhitelist(int32_t, const std::string&, const std::string&, uint32_t, Notification*) override {
        return true;
    }
    kernel::RemoveProcWhitelistResult RemoveProcWhitelist(int32_t, const std::string&, const std::string&) override {
        return {true, false, {}};
    }
    bool AddProcWhitelist(int32_t, const std::string&, const std::string&, const std::vector<std::string>&, int32_t,
                          const std::map<int32_t, std::string>&, uint32_t, Notification*) override {
        return true;
    }
    kernel::RemoveProcWhitelistResult RemoveProcWhitelist(int32_t, const std::string&,
                                                          const std::vector<std::string>&, int32_t) override {
        return {true, false, {}};
    }
    bool CheckAvailable(Notification*) override { return true; }
};

}  // namespace cdrc::coretest
