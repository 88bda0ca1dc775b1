#pragma once

#include <string>

namespace cdrc::transfer {

// Where the peer session hands over what the other peer must receive through
// the signalling service.
class SignalingSink {
public:
    virtual ~SignalingSink() = default;
    // The local session description; `type` is "offer" or "answer".
    virtual void SendDescription(const std::string& type, const std::string& sdp) = 0;
    // One local ICE candidate and the media id it belongs to.
    virtual void SendCandidate(const std::string& candidate, const std::string& mid) = 0;
};

}  // namespace cdrc::transfer
