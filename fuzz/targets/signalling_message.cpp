// One text frame from the signalling service, dispatched to the transfer's
// handlers: whatever it holds, a description or candidate is handed on only
// with its text, and at most one handler runs per frame.

#include "FuzzSupport.h"

#include "SignalingClient.h"

#include <string>

namespace {

cdrc::transfer::SignalingClient* g_client = nullptr;
int g_calls = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    cdrc::transfer::SignalingClient::Handlers handlers;
    handlers.onPeerJoined = [](const std::string&) { ++g_calls; };
    handlers.onDescription = [](const std::string& type, const std::string& sdp) {
        ++g_calls;
        FUZZ_CHECK((type == "offer" || type == "answer") && !sdp.empty(), "description " + type);
    };
    handlers.onCandidate = [](const std::string& candidate, const std::string&) {
        ++g_calls;
        FUZZ_CHECK(!candidate.empty(), "an empty candidate was handed on");
    };
    handlers.onDisconnection = [](const std::string& text) {
        ++g_calls;
        FUZZ_CHECK(!text.empty(), "a disconnection without text");
    };
    handlers.onError = [](const std::string& text) {
        ++g_calls;
        FUZZ_CHECK(!text.empty(), "an error without text");
    };
    // Never opened: frames are handed in directly, as the socket's thread does.
    g_client = new cdrc::transfer::SignalingClient("http://127.0.0.1:9", "123456",
                                                   cdrc::transfer::SignalingClient::kReceiver, false, handlers);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_calls = 0;
    g_client->HandleText(std::string(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(g_calls <= 1, "one frame ran several handlers");
    cdrc::fuzz::Trace(std::to_string(g_calls) + " handler(s)");
    return 0;
}
