/*
 * Turns a client's handler calls into lines of text that a test can wait for and compare. The
 * handlers append under a mutex, because calls can come from the socket's thread while the test
 * reads. The reading methods work on a copy taken under that mutex, so each sees one consistent
 * state. Tests pass the handlers to a client, call Open and then wait for a line.
 */
#pragma once

// Records a signalling client's handler calls for the tests.

#include "SignalingClient.h"

#include "cdrc/testsupport/FakeSignalingServer.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace cdrc::transfer::testing {

// Every handler call, as one line each, in order.
class EventLog {
public:
    // Each handler keeps a pointer to this log, so the log must outlive the client; the tests
    // declare it first.
    SignalingClient::Handlers Handlers() {
        SignalingClient::Handlers h;
        h.onPeerJoined = [this](const std::string& role) { Add("peer-joined " + role); };
        h.onDescription = [this](const std::string& type, const std::string& sdp) { Add(type + " " + sdp); };
        h.onCandidate = [this](const std::string& c, const std::string& mid) { Add("candidate " + c + " @" + mid); };
        h.onDisconnection = [this](const std::string& text) { Add("disconnection " + text); };
        h.onError = [this](const std::string& text) { Add("error " + text); };
        h.onClosed = [this] { Add("closed"); };
        h.onLog = [this](const std::string& line) { Add("log " + line); };
        return h;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool HasPrefix(const std::string& prefix) const {
        for (const auto& line : Lines())
            if (line.starts_with(prefix)) return true;
        return false;
    }
    // Matches a whole line, not a prefix.
    bool WaitFor(const std::string& line) const {
        return cdrc::testsupport::FakeSignalingServer::WaitFor([&] { return Has(line); });
    }

private:
    void Add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Opens the client; "open" on success, else the failure text.
inline std::string Open(SignalingClient& client, int timeoutSec = 20) {
    std::string error;
    return client.Open(timeoutSec, &error) ? "open" : error;
}

}  // namespace cdrc::transfer::testing
