#pragma once

// Value types shared by every layer of the transfer library and its caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cdrc::transfer {

// One STUN or TURN server of the peer connection.
struct IceServerEntry {
    std::string url;         // "stun:host:port" or a TURN URL
    std::string username;    // empty for none
    std::string credential;  // password for `username`; ignored when it is empty
};

// One ".part" file of a receive as the caller's record of the files it has
// in flight keeps it: a kill leaves it to the caller's next start.
class RecordedPartFile {
public:
    virtual ~RecordedPartFile() = default;
    // Renamed to its final name (or kept on purpose): no longer a leftover.
    virtual void Forget() = 0;
    // Removes the file while it is still the very file made, then forgets it.
    virtual void Remove() = 0;
};

// Creates `path` exclusively (write-only, owner-only, never through a link),
// recorded before its name appears, and hands its descriptor to `*fd`. Null,
// with the errno value in `*error`, when it cannot (EEXIST when the name is
// taken).
using PartFileRecorder = std::function<std::unique_ptr<RecordedPartFile>(const std::string& path, int* fd, int* error)>;

// The settings of one transfer object.
struct Config {
    std::string serverUrl;                   // base URL of the signalling service
    std::vector<IceServerEntry> iceServers;  // empty: DefaultIceServers()
    std::size_t maxBufferedBytes = 1048576;  // cap on the channel's buffered amount while sending
    std::int32_t peerTimeoutSec = 600;       // waits for the peer (channel open, request, announcement)
    std::int32_t signalingTimeoutSec = 60;   // wait for the signalling socket to open
    std::int32_t stallTimeoutSec = 120;      // seconds without progress before a transfer is abandoned
    bool insecureTls = false;                // skip certificate checks of the signalling service
    // Records each received ".part" file; empty: they are recorded nowhere
    // and a killed receive leaves its ".part" for good.
    PartFileRecorder recordPartFile;
};

// The five built-in public STUN servers, a fresh copy on every call.
std::vector<IceServerEntry> DefaultIceServers();

// Visible progress of a transfer.
enum class Stage : std::int32_t {
    kRequestingCode = 0,
    kWaitingForPeer = 1,
    kConnecting = 2,
    kTransferring = 3,
    kCompleted = 4,
};

// The user-facing text of a stage; "" for a value outside the enumeration.
const char* StageText(Stage stage);

// One file as the data-channel protocol announces it.
struct FileInfo {
    std::string id;    // "file_<ms since epoch>_<Crc32Hex of the name>"
    std::string name;  // file name without directories
    std::string type;  // MIME type name ("application/octet-stream" when none is known)
    std::uint64_t size = 0;
};

// Optional hooks; an empty one is not called. They run on the transferring
// thread or on the peer connection's threads, so they must be thread-safe.
struct Callbacks {
    std::function<void(const std::string& code)> onPickupCode;
    std::function<void(Stage stage)> onStage;
    std::function<void(const FileInfo& info)> onFileInfo;
    std::function<void(std::uint64_t done, std::uint64_t total)> onProgress;
    std::function<void(const std::string& line)> onLog;
};

// The outcome of one send or receive.
struct TransferResult {
    bool ok = false;
    std::string error;        // user-facing text, empty when ok
    std::string code;         // the pickup code
    std::string path;         // the sent file, or the saved file
    std::uint64_t bytes = 0;  // the file size on success
};

}  // namespace cdrc::transfer
