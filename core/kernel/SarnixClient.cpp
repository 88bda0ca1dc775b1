/*
 * Hands out the process's one kernel guard client. A lookup returns the installed pointer when
 * there is one, else a built-in object whose operations fail with the same error notification. The
 * pointer is atomic, so a lookup on another thread sees either the old client or the new one, but
 * it keeps no installed object alive.
 */
#include "kernel/SarnixClient.h"

#include <atomic>

namespace cdrc::kernel {

namespace {

Notification UnsupportedNotification() {
    return Notification(Notification::kSarnixPlatformUnsupported, Notification::kError);
}

// Returns false so that a method can fail in one statement. `error` may be null; the caller then
// learns only that the call failed.
bool Unsupported(Notification* error) {
    if (error) *error = UnsupportedNotification();
    return false;
}

// `ok` and `absent` keep their false defaults, so a caller cannot mistake the refusal for an entry
// that was already gone.
RemoveProcWhitelistResult UnsupportedRemoval() {
    RemoveProcWhitelistResult result;
    result.error = UnsupportedNotification();
    return result;
}

class StubSarnixClient final : public SarnixClient {
public:
    bool CreateKernelDomain(const storage::MountedInstanceVolume&, int32_t* domainId, Notification* error) override {
        // Zeroed although the call fails, so a caller that reads the id anyway finds a defined
        // value.
        if (domainId) *domainId = 0;
        return Unsupported(error);
    }
    bool RemoveKernelDomain(int32_t, Notification* error) override { return Unsupported(error); }
    bool AddFileWhitelist(const std::string&, const std::string&, uint32_t, Notification* error) override {
        return Unsupported(error);
    }
    bool AddProcWhitelist(int32_t, const std::string&, const std::string&, uint32_t, Notification* error) override {
        return Unsupported(error);
    }
    RemoveProcWhitelistResult RemoveProcWhitelist(int32_t, const std::string&, const std::string&) override {
        return UnsupportedRemoval();
    }
    bool AddProcWhitelist(int32_t, const std::string&, const std::string&, const std::vector<std::string>&, int32_t,
                          const std::map<int32_t, std::string>&, uint32_t, Notification* error) override {
        return Unsupported(error);
    }
    RemoveProcWhitelistResult RemoveProcWhitelist(int32_t, const std::string&, const std::vector<std::string>&,
                                                  int32_t) override {
        return UnsupportedRemoval();
    }
    bool CheckAvailable(Notification* error) override { return Unsupported(error); }
};

std::atomic<SarnixClient*> g_installed{nullptr};

}  // namespace

SarnixClient* GetSarnixClient() {
    if (SarnixClient* installed = g_installed.load()) return installed;
    // Built once, even when several threads get here first together.
    static StubSarnixClient builtIn;
    return &builtIn;
}

void SetSarnixClientForTest(SarnixClient* client) { g_installed.store(client); }

}  // namespace cdrc::kernel
