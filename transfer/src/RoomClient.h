#pragma once

// The small blocking HTTP client of the signalling service's room API: create
// a room (and get its pickup code) and ask who is in a room.

#include <string>

namespace cdrc::transfer {

// The answer of a room query; each field false unless the service says true.
struct RoomStatus {
    bool exists = false;
    bool sender_online = false;
    bool receiver_online = false;
    bool is_room_full = false;
};

// The bound of one room request, from the moment it is sent.
inline constexpr int kRoomReplyTimeoutMs = 15000;
// The most the service may send in one reply. Its answers are a few short
// members; a longer reply is refused as too large.
inline constexpr long long kMaxRoomReplyBytes = 64 * 1024;

class RoomClient {
public:
    // `baseUrl` is the configured service address (see HttpServiceBase).
    RoomClient(std::string baseUrl, bool insecureTls);

    const std::string& BaseUrl() const { return baseUrl_; }

    // POST "/api/create-room". True with the pickup code in `*code`; false
    // with a user-facing text in `*error`. Blocks in a nested event loop.
    bool CreateRoom(std::string* code, std::string* error);
    // GET "/api/room-info?code=...". True with all four fields written.
    bool QueryRoom(const std::string& code, RoomStatus* status, std::string* error);

private:
    std::string baseUrl_;
    bool insecureTls_ = false;
};

}  // namespace cdrc::transfer
