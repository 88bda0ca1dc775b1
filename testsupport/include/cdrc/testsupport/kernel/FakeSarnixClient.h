#pragma once

// A kernel guard for tests of the core: every call is recorded with its
// arguments and answered from a script, so tests can see exactly what was
// added to and removed from the guard. Constructing one installs it as the
// core's kernel-guard client; destroying it restores the built-in client.
// Only one installed fake may be alive at a time. A fake made with
// kHandedIn is not installed: the test hands it to the executor's platform
// or to the code under test itself, and any number may live at once. Calls
// may come from any thread.

#include "cdrc/Notification.h"
#include "kernel/SarnixClient.h"
#include "storage/DiskProvisioner.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cdrc::testsupport {

// The eight operations of the guard; the two forms of the program whitelist
// calls are told apart.
enum class SarnixOp {
    kCreateKernelDomain,
    kRemoveKernelDomain,
    kAddFileWhitelist,
    kAddProcWhitelist,      // program path and hash only
    kAddProcWhitelistArgv,  // with a command line
    kRemoveProcWhitelist,
    kRemoveProcWhitelistArgv,
    kCheckAvailable,
};

// One call as the guard received it, with the answer it gave.
struct SarnixCall {
    SarnixOp op = SarnixOp::kCheckAvailable;
    // The domain id passed in; for kCreateKernelDomain the id handed out.
    int32_t domainId = 0;
    std::string path;  // program or file path
    std::string hash;
    std::vector<std::string> argv;
    int32_t matchMode = 0;
    std::map<int32_t, std::string> argFileHashes;
    uint32_t ttlSeconds = 0;
    storage::MountedInstanceVolume volume;  // kCreateKernelDomain only

    bool ok = false;      // the answer
    bool absent = false;  // removals: reported as not present
};

// A scripted answer.
struct SarnixAnswer {
    bool ok = true;
    bool absent = false;   // removals only: the entry was not in the guard
    int32_t domainId = 0;  // kCreateKernelDomain: the id to hand out; 0 takes the next automatic one
    Notification error;    // on failure; a failure without one reports ScriptedFailure()

    static SarnixAnswer Ok() { return {}; }
    // kSarnixIoctlFailed naming the fake as the reason.
    static Notification ScriptedFailure();
    static SarnixAnswer Fail(Notification error = ScriptedFailure());
    // For codes whose text takes no parameters.
    static SarnixAnswer Fail(Notification::NotificationCode code);
    // A removal the guard answers with "no such entry" (not ok).
    static SarnixAnswer Absent();
    static SarnixAnswer Domain(int32_t id);
};

class FakeSarnixClient final : public kernel::SarnixClient {
public:
    // Computes the answer to one call (runs under no lock of the fake).
    using Responder = std::function<SarnixAnswer(const SarnixCall&)>;

    enum Installation { kInstalled, kHandedIn };

    explicit FakeSarnixClient(Installation installation = kInstalled);
    ~FakeSarnixClient() override;
    FakeSarnixClient(const FakeSarnixClient&) = delete;
    FakeSarnixClient& operator=(const FakeSarnixClient&) = delete;

    // Answers in order of precedence: the one-time answers queued for the
    // operation, then its responder, then its default (success unless set).
    void Enqueue(SarnixOp op, SarnixAnswer answer);
    void SetResponder(SarnixOp op, Responder responder);
    void SetDefault(SarnixOp op, SarnixAnswer answer);
    // The id the next automatic kCreateKernelDomain hands out (1 at first);
    // each automatic id is one above the last.
    void SetNextDomainId(int32_t id);

    std::vector<SarnixCall> Calls() const;
    std::vector<SarnixCall> Calls(SarnixOp op) const;
    int CallCount(SarnixOp op) const;
    void ClearCalls();

    bool CreateKernelDomain(const storage::MountedInstanceVolume& volume, int32_t* domainId,
                            Notification* error) override;
    bool RemoveKernelDomain(int32_t domainId, Notification* error) override;
    bool AddFileWhitelist(const std::string& filePath, const std::string& sha256Hex, uint32_t timeLimitSeconds,
                          Notification* error) override;
    bool AddProcWhitelist(int32_t domainId, const std::string& programPath, const std::string& sha256Hex,
                          uint32_t timeLimitSeconds, Notification* error) override;
    kernel::RemoveProcWhitelistResult RemoveProcWhitelist(int32_t domainId, const std::string& programPath,
                                                          const std::string& sha256Hex) override;
    bool AddProcWhitelist(int32_t domainId, const std::string& programPath, const std::string& sha256Hex,
                          const std::vector<std::string>& argv, int32_t matchMode,
                          const std::map<int32_t, std::string>& argFileHashes, uint32_t timeLimitSeconds,
                          Notification* error) override;
    kernel::RemoveProcWhitelistResult RemoveProcWhitelist(int32_t domainId, const std::string& programPath,
                                                          const std::vector<std::string>& argv,
                                                          int32_t matchMode) override;
    bool CheckAvailable(Notification* error) override;

private:
    // Answers and records the call; fills `error` on failure.
    SarnixAnswer Answer(SarnixCall call, Notification* error);
    // The answer as a removal result.
    kernel::RemoveProcWhitelistResult Removal(SarnixCall call);

    const bool installed_;
    mutable std::mutex mutex_;
    std::map<SarnixOp, std::deque<SarnixAnswer>> queued_;
    std::map<SarnixOp, Responder> responders_;
    std::map<SarnixOp, SarnixAnswer> defaults_;
    int32_t nextDomainId_ = 1;
    std::vector<SarnixCall> calls_;
};

}  // namespace cdrc::testsupport
