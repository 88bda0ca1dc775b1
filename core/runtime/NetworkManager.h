#pragma once

class QNetworkAccessManager;

namespace cdrc::net {

// Hands every thread its own network access manager (the program's guarded
// one, see cdrc/ReplyGuards.h): a manager and its replies belong to the
// thread that created them.
class NetworkManager {
public:
    // The process-wide instance; always reach the managers through it.
    static NetworkManager& Instance();

    // The calling thread's manager, created on first use. Valid on this thread
    // until the thread ends or ReleaseForCurrentThread runs on it; never hand
    // it to another thread.
    QNetworkAccessManager* Network();

    // Deletes the calling thread's manager at once (abandoning its pending
    // replies), if there is one; a later Network() creates a new one.
    void ReleaseForCurrentThread();

    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

private:
    NetworkManager() = default;
};

}  // namespace cdrc::net
