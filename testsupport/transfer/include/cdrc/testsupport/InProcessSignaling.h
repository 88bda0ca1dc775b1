#pragma once

// Two peer sessions in one process joined without a signalling service:
// what one session hands its sink reaches the other session on a thread of
// its own, in order, as a signalling socket would deliver it.

#include "PeerSession.h"
#include "SignalingSink.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cdrc::testsupport {

class SignalingPipe final : public transfer::SignalingSink {
public:
    SignalingPipe();
    ~SignalingPipe() override;

    // The session that receives what is sent into this pipe; set it before
    // the sending session produces anything.
    void SetTarget(transfer::PeerSession* target);
    // Rewrites (or, returning false, drops) a candidate on its way.
    void SetCandidateFilter(std::function<bool(std::string& candidate)> filter);
    // Stops delivering; no call reaches the target after it returns.
    void Stop();

    void SendDescription(const std::string& type, const std::string& sdp) override;
    void SendCandidate(const std::string& candidate, const std::string& mid) override;

    std::vector<std::string> CandidatesSent() const;

private:
    void Post(std::function<void(transfer::PeerSession&)> frame);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void(transfer::PeerSession&)>> frames_;
    transfer::PeerSession* target_ = nullptr;
    std::function<bool(std::string&)> filter_;
    std::vector<std::string> candidatesSent_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace cdrc::testsupport
