/*
 * Replaces the kernel client with one that answers from a test's script and logs what it was
 * asked. Each operation packs its arguments into a SarnixCall and hands it to Answer, which takes
 * the first source that applies: a queued answer, a responder, a default for the operation, or a
 * plain default-constructed answer. A fake built as installed also registers itself as the
 * process-wide client until it is destroyed. One mutex guards the scripts, the log and the domain
 * counter.
 */
#include "cdrc/testsupport/kernel/FakeSarnixClient.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace cdrc::testsupport {

namespace {

// True while an installed fake exists; fakes that are not installed never touch it.
std::atomic<bool> g_fakeAlive{false};

SarnixCall MakeCall(SarnixOp op, int32_t domainId = 0, const std::string& path = {}, const std::string& hash = {}) {
    SarnixCall call;
    call.op = op;
    call.domainId = domainId;
    call.path = path;
    call.hash = hash;
    return call;
}

}  // namespace

// The error Answer substitutes when a failing answer names none, so a caller does not get a
// failure with an empty notification.
Notification SarnixAnswer::ScriptedFailure() {
    return Notification(Notification::kSarnixIoctlFailed, Notification::kError,
                        {{QStringLiteral("ioctl"), QStringLiteral("fake")},
                         {QStringLiteral("reason"), QStringLiteral("scripted failure")}});
}

SarnixAnswer SarnixAnswer::Fail(Notification error) {
    SarnixAnswer answer;
    answer.ok = false;
    answer.error = std::move(error);
    return answer;
}

SarnixAnswer SarnixAnswer::Fail(Notification::NotificationCode code) {
    return Fail(Notification(code, Notification::kError));
}

// A failure marked as "was not there", which the removal operations pass on separately from the
// error.
SarnixAnswer SarnixAnswer::Absent() {
    SarnixAnswer answer;
    answer.ok = false;
    answer.absent = true;
    return answer;
}

// An id of 0 asks Answer to hand out the next number instead.
SarnixAnswer SarnixAnswer::Domain(int32_t id) {
    SarnixAnswer answer;
    answer.domainId = id;
    return answer;
}

FakeSarnixClient::FakeSarnixClient(Installation installation) : installed_(installation == kInstalled) {
    if (!installed_) return;
    // exchange() tests and sets in one step, so two threads cannot both install a fake. On the
    // throw the destructor does not run, which leaves the first fake registered and the flag still
    // set.
    if (g_fakeAlive.exchange(true)) throw std::logic_error("a FakeSarnixClient is already installed");
    kernel::SetSarnixClientForTest(this);
}

FakeSarnixClient::~FakeSarnixClient() {
    if (!installed_) return;
    // Unregistering comes before the flag is cleared; in the other order a new fake could install
    // itself in between and be unregistered here.
    kernel::SetSarnixClientForTest(nullptr);
    g_fakeAlive.store(false);
}

// Queued answers are used once each, in the order added, and take precedence over a responder or
// default for the same operation.
void FakeSarnixClient::Enqueue(SarnixOp op, SarnixAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[op].push_back(std::move(answer));
}

// Stays in force for later calls until replaced, and hides a default set for the same operation.
void FakeSarnixClient::SetResponder(SarnixOp op, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[op] = std::move(responder);
}

void FakeSarnixClient::SetDefault(SarnixOp op, SarnixAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[op] = std::move(answer);
}

void FakeSarnixClient::SetNextDomainId(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextDomainId_ = id;
}

std::vector<SarnixCall> FakeSarnixClient::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<SarnixCall> FakeSarnixClient::Calls(SarnixOp op) const {
    std::vector<SarnixCall> out;
    // Calls() returns a copy made under the lock, so its elements can be moved out without
    // touching the log or holding the mutex.
    for (SarnixCall& call : Calls()) {
        if (call.op == op) out.push_back(std::move(call));
    }
    return out;
}

int FakeSarnixClient::CallCount(SarnixOp op) const { return static_cast<int>(Calls(op).size()); }

// Empties only the log; queued answers, responders, defaults and the domain counter remain.
void FakeSarnixClient::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Chooses the answer, completes it, then logs the call with its outcome. The log is written after
// the answer is known, so a responder that reads Calls() does not find the current call there.
SarnixAnswer FakeSarnixClient::Answer(SarnixCall call, Notification* error) {
    SarnixAnswer answer;
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto queued = queued_.find(call.op);
        // A used-up queue stays in the map, so it must also be checked for emptiness before the
        // later sources get their turn.
        if (queued != queued_.end() && !queued->second.empty()) {
            answer = std::move(queued->second.front());
            queued->second.pop_front();
        } else if (auto found = responders_.find(call.op); found != responders_.end()) {
            responder = found->second;
        } else if (auto fallback = defaults_.find(call.op); fallback != defaults_.end()) {
            answer = fallback->second;
        }
    }
    // The responder runs on a copy with the mutex released, so it may call Enqueue or Calls on
    // this fake; the mutex is not recursive and would deadlock otherwise.
    if (responder) answer = responder(call);
    if (!answer.ok && answer.error.code == Notification::kEmptyNotification) {
        answer.error = SarnixAnswer::ScriptedFailure();
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (call.op == SarnixOp::kCreateKernelDomain && answer.ok) {
        // Only a successful creation without an id of its own uses the counter. With the counter
        // at 5, a plain creation gets 5, a scripted id of 40 is kept as 40, and the next plain one
        // gets 6. The log shows the id handed out.
        if (answer.domainId == 0) answer.domainId = nextDomainId_++;
        call.domainId = answer.domainId;
    }
    call.ok = answer.ok;
    call.absent = answer.absent;
    calls_.push_back(std::move(call));
    if (!answer.ok && error) *error = answer.error;
    return answer;
}

// No error pointer is passed to Answer because the result carries the error itself.
kernel::RemoveProcWhitelistResult FakeSarnixClient::Removal(SarnixCall call) {
    const SarnixAnswer answer = Answer(std::move(call), nullptr);
    kernel::RemoveProcWhitelistResult result;
    result.ok = answer.ok;
    result.absent = answer.absent;
    if (!answer.ok) result.error = answer.error;
    return result;
}

bool FakeSarnixClient::CreateKernelDomain(const storage::MountedInstanceVolume& volume, int32_t* domainId,
                                          Notification* error) {
    SarnixCall call = MakeCall(SarnixOp::kCreateKernelDomain);
    call.volume = volume;
    const SarnixAnswer answer = Answer(std::move(call), error);
    // A failed creation writes 0, so the caller is not left with an older id.
    if (domainId) *domainId = answer.ok ? answer.domainId : 0;
    return answer.ok;
}

bool FakeSarnixClient::RemoveKernelDomain(int32_t domainId, Notification* error) {
    return Answer(MakeCall(SarnixOp::kRemoveKernelDomain, domainId), error).ok;
}

bool FakeSarnixClient::AddFileWhitelist(const std::string& filePath, const std::string& sha256Hex,
                                        uint32_t timeLimitSeconds, Notification* error) {
    // File entries take no domain, so the log shows domain 0 for them.
    SarnixCall call = MakeCall(SarnixOp::kAddFileWhitelist, 0, filePath, sha256Hex);
    call.ttlSeconds = timeLimitSeconds;
    return Answer(std::move(call), error).ok;
}

bool FakeSarnixClient::AddProcWhitelist(int32_t domainId, const std::string& programPath, const std::string& sha256Hex,
                                        uint32_t timeLimitSeconds, Notification* error) {
    SarnixCall call = MakeCall(SarnixOp::kAddProcWhitelist, domainId, programPath, sha256Hex);
    call.ttlSeconds = timeLimitSeconds;
    return Answer(std::move(call), error).ok;
}

kernel::RemoveProcWhitelistResult FakeSarnixClient::RemoveProcWhitelist(int32_t domainId,
                                                                        const std::string& programPath,
                                                                        const std::string& sha256Hex) {
    return Removal(MakeCall(SarnixOp::kRemoveProcWhitelist, domainId, programPath, sha256Hex));
}

bool FakeSarnixClient::AddProcWhitelist(int32_t domainId, const std::string& programPath, const std::string& sha256Hex,
                                        const std::vector<std::string>& argv, int32_t matchMode,
                                        const std::map<int32_t, std::string>& argFileHashes, uint32_t timeLimitSeconds,
                                        Notification* error) {
    // The overloads with arguments are logged and scripted under their own operation, so an answer
    // queued for the plain form does not affect them.
    SarnixCall call = MakeCall(SarnixOp::kAddProcWhitelistArgv, domainId, programPath, sha256Hex);
    call.argv = argv;
    call.matchMode = matchMode;
    call.argFileHashes = argFileHashes;
    call.ttlSeconds = timeLimitSeconds;
    return Answer(std::move(call), error).ok;
}

kernel::RemoveProcWhitelistResult FakeSarnixClient::RemoveProcWhitelist(int32_t domainId,
                                                                        const std::string& programPath,
                                                                        const std::vector<std::string>& argv,
                                                                        int32_t matchMode) {
    // This form is given no program hash, so the logged hash stays empty.
    SarnixCall call = MakeCall(SarnixOp::kRemoveProcWhitelistArgv, domainId, programPath);
    call.argv = argv;
    call.matchMode = matchMode;
    return Removal(std::move(call));
}

bool FakeSarnixClient::CheckAvailable(Notification* error) {
    return Answer(MakeCall(SarnixOp::kCheckAvailable), error).ok;
}

}  // namespace cdrc::testsupport
