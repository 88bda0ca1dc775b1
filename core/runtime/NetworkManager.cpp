#include "runtime/NetworkManager.h"

#include "cdrc/ReplyGuards.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>

#include <memory>
#include <mutex>

namespace cdrc::net {
namespace {

// Owned per thread; deleted when the thread ends if nobody released it.
thread_local std::unique_ptr<QNetworkAccessManager> t_manager;

// The application thread's own thread end comes after the application object
// is gone, too late for a manager to shut down cleanly (its replies would
// leak): release that one while the application is being destroyed.
void ReleaseOnApplicationTeardown() {
    NetworkManager::Instance().ReleaseForCurrentThread();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

NetworkManager& NetworkManager::Instance() {
    static NetworkManager instance;
    return instance;
}

QNetworkAccessManager* NetworkManager::Network() {
    if (!t_manager) {
        static std::once_flag teardownRegistered;
        std::call_once(teardownRegistered, [] { qAddPostRoutine(ReleaseOnApplicationTeardown); });
        t_manager = std::make_unique<GuardedNetworkAccessManager>();
    }
    return t_manager.get();
}

void NetworkManager::ReleaseForCurrentThread() { t_manager.reset(); }

}  // namespace cdrc::net
