#pragma once

#include <cstddef>
#include <string>

namespace cdrc::transfer {

// What the file sender and receiver need of a peer connection: one reliable,
// ordered channel of text and binary messages with a send buffer.
class PeerTransport {
public:
    virtual ~PeerTransport() = default;
    // Queue one text message; false when the channel is not open or failed.
    virtual bool SendText(const std::string& text) = 0;
    // Queue one binary message; false when the channel is not open or failed.
    virtual bool SendBinary(const std::byte* data, std::size_t size) = 0;
    // Wait until at most `bytes` wait in the send buffer; false on failure,
    // on a closed channel or after `timeoutSec` seconds.
    virtual bool WaitBufferedBelow(std::size_t bytes, int timeoutSec) = 0;
};

}  // namespace cdrc::transfer
