#pragma once

// The client of the kernel-side execution guard that confines running
// instances: kernel domains, and the program and file whitelists inside
// them. A client that reaches the guard is not part of the system; the
// built-in one answers kSarnixPlatformUnsupported (181) to everything.
// Texts are UTF-8 byte strings, SHA-256 values 64 lower-case hex digits,
// time limits seconds.

#include "cdrc/Notification.h"
#include "storage/DiskProvisioner.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cdrc::kernel {

struct RemoveProcWhitelistResult {
    bool ok = false;      // the guard accepted the removal
    bool absent = false;  // the guard had no such entry
    Notification error;   // the failure when ok is false
};

class SarnixClient {
public:
    virtual ~SarnixClient() = default;

    virtual bool CreateKernelDomain(const storage::MountedInstanceVolume& volume, int32_t* domainId,
                                    Notification* error) = 0;
    virtual bool RemoveKernelDomain(int32_t domainId, Notification* error) = 0;
    virtual bool AddFileWhitelist(const std::string& filePath, const std::string& sha256Hex, uint32_t timeLimitSeconds,
                                  Notification* error) = 0;
    virtual bool AddProcWhitelist(int32_t domainId, const std::string& programPath, const std::string& sha256Hex,
                                  uint32_t timeLimitSeconds, Notification* error) = 0;
    virtual RemoveProcWhitelistResult RemoveProcWhitelist(int32_t domainId, const std::string& programPath,
                                                          const std::string& sha256Hex) = 0;
    // argv with match mode 0 (exact) or 1 (prefix); one hash per file-argument index.
    virtual bool AddProcWhitelist(int32_t domainId, const std::string& programPath, const std::string& sha256Hex,
                                  const std::vector<std::string>& argv, int32_t matchMode,
                                  const std::map<int32_t, std::string>& argFileHashes, uint32_t timeLimitSeconds,
                                  Notification* error) = 0;
    virtual RemoveProcWhitelistResult RemoveProcWhitelist(int32_t domainId, const std::string& programPath,
                                                          const std::vector<std::string>& argv, int32_t matchMode) = 0;
    virtual bool CheckAvailable(Notification* error) = 0;
};

// The installed client, or the built-in one (created on first use, alive
// until the process ends). Callers never delete the result. It is the client
// of every executor whose platform names none (ops/Platform.h).
SarnixClient* GetSarnixClient();
// Installs a client (not owned; keep it alive while installed); null restores
// the built-in one. Install before any instance operation runs.
void SetSarnixClientForTest(SarnixClient* client);

}  // namespace cdrc::kernel
