#pragma once

#include <string>

namespace cdrc::transfer {

// Where a peer session hands its local description and candidates for the
// signalling service to carry to the other peer.
class SignalingSink {
public:
    virtual ~SignalingSink() = default;
    virtual void SendDescription(const std::string& type, const std::string& sdp) = 0;
    virtual void SendCandidate(const std::string& candidate, const std::string& mid) = 0;
};

}  // namespace cdrc::transfer
