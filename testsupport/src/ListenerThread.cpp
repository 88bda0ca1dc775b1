/*
 * Keeps a QTcpServer on a thread of its own by way of an anchor object that lives there. Start and
 * Stop queue their work to the anchor and block until it is done, so the server is made, closed
 * and deleted on its own thread. A null anchor means that nothing runs, which makes a second Stop
 * harmless.
 */
#include "ListenerThread.h"

#include <QMetaObject>

#include <stdexcept>

namespace cdrc::testsupport {

ListenerThread::ListenerThread(const QString& name) { thread_.setObjectName(name); }

ListenerThread::~ListenerThread() {
    if (anchor_ != nullptr) {
        Stop();
    }
}

void ListenerThread::Start(const std::function<QTcpServer*(QObject* parent)>& make, const std::string& failure) {
    threadEnd_.emplace(&thread_);
    anchor_ = new QObject;
    anchor_->moveToThread(&thread_);
    thread_.start();
    bool listening = false;
    // Blocking lets the lambda use this function's locals by reference, and port_ is set before
    // Start returns. Called from the listener's own thread, it would deadlock.
    QMetaObject::invokeMethod(
        anchor_,
        [this, &make, &listening] {
            listener_ = make(anchor_);
            listening = listener_ != nullptr && listener_->isListening();
            port_ = listening ? listener_->serverPort() : 0;
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        QMetaObject::invokeMethod(
            anchor_,
            [this] {
                delete listener_;
                listener_ = nullptr;
            },
            Qt::BlockingQueuedConnection);
        EndThread();
        throw std::runtime_error(failure);
    }
}

void ListenerThread::Stop(const std::function<void()>& beforeClose) {
    if (anchor_ == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(
        anchor_,
        [this, &beforeClose] {
            if (beforeClose) {
                beforeClose();
            }
            if (listener_ != nullptr) {
                listener_->close();
                delete listener_;
                listener_ = nullptr;
            }
        },
        Qt::BlockingQueuedConnection);
    EndThread();
}

void ListenerThread::EndThread() {
    thread_.quit();
    thread_.wait();
    threadEnd_->WaitUntilGone();
    // Deleted from this thread, which is allowed only because the anchor's own thread has ended.
    delete anchor_;
    anchor_ = nullptr;
}

QTcpServer* LoopbackListener(QObject* parent, std::function<void(QTcpSocket*)> accept) {
    auto* listener = new QTcpServer(parent);
    // A failure is not reported here: Start notices it through isListening().
    listener->listen(QHostAddress(QHostAddress::LocalHost), 0);
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    QObject::connect(listener, &QTcpServer::newConnection, listener, [listener, accept = std::move(accept)] {
        while (QTcpSocket* socket = listener->nextPendingConnection()) accept(socket);
    });
    return listener;
}

}  // namespace cdrc::testsupport
