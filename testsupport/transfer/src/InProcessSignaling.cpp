/*
 * Carries signalling messages to a peer session within one process. Each send is wrapped as a
 * closure and queued by Post, and a single thread runs the closures in order on the target. Frames
 * sent before SetTarget wait in the queue.
 */
#include "cdrc/testsupport/InProcessSignaling.h"

namespace cdrc::testsupport {

SignalingPipe::SignalingPipe() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || (target_ && !frames_.empty()); });
            if (stopping_) return;
            auto frame = std::move(frames_.front());
            frames_.pop_front();
            transfer::PeerSession* target = target_;
            lock.unlock();
            // Runs unlocked, so the session may send through this pipe from inside the call.
            // Changing the target does not wait for a frame already running.
            frame(*target);
            lock.lock();
        }
    });
}

SignalingPipe::~SignalingPipe() { Stop(); }

void SignalingPipe::SetTarget(transfer::PeerSession* target) {
    {
        std::lock_guard lock(mutex_);
        target_ = target;
    }
    changed_.notify_all();
}

void SignalingPipe::SetCandidateFilter(std::function<bool(std::string& candidate)> filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

// Drops the frames still queued and waits for the running one; after the join the target is no
// longer called.
void SignalingPipe::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SignalingPipe::SendDescription(const std::string& type, const std::string& sdp) {
    Post([type, sdp](transfer::PeerSession& target) { target.OnRemoteDescription(type, sdp); });
}

void SignalingPipe::SendCandidate(const std::string& candidate, const std::string& mid) {
    std::string text = candidate;
    std::function<bool(std::string&)> filter;
    {
        std::lock_guard lock(mutex_);
        // Records the candidate as it was offered, even when the filter then rewrites its copy or
        // rejects it.
        candidatesSent_.push_back(candidate);
        filter = filter_;
    }
    if (filter && !filter(text)) return;
    Post([text, mid](transfer::PeerSession& target) { target.OnRemoteCandidate(text, mid); });
}

std::vector<std::string> SignalingPipe::CandidatesSent() const {
    std::lock_guard lock(mutex_);
    return candidatesSent_;
}

void SignalingPipe::Post(std::function<void(transfer::PeerSession&)> frame) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

}  // namespace cdrc::testsupport
