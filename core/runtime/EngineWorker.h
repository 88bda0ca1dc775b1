#pragma once

#include "runtime/ExecutionEngine.h"

#include <QHash>
#include <QObject>

#include <cstdint>
#include <functional>

class QTimer;

namespace cdrc {

// A call queued on the engine thread by the engine itself (timer set-up and
// tear-down, the stop step). Unlike tasks, Stop never discards these.
class EngineControlEvent : public QEvent {
public:
    explicit EngineControlEvent(std::function<void()> call);
    static QEvent::Type EventType();
    const std::function<void()>& Call() const { return call_; }

private:
    std::function<void()> call_;
};

// Lives on the engine thread: runs task events and owns the timers. Its timer
// table is touched only on that thread.
class ExecutionEngine::EngineWorker : public QObject {
    Q_OBJECT

public:
    EngineWorker() = default;

    bool event(QEvent* event) override;

    // Engine thread only.
    void AddTimer(uint32_t timerId, int intervalMs, std::function<void()> function);
    void RemoveTimer(uint32_t timerId);
    void StopAllTimers();

signals:
    void TaskException(const QString& error);

private:
    // Runs `work`, turning whatever it throws into TaskException.
    void RunGuarded(const std::function<void()>& work);

    QHash<uint32_t, QTimer*> timers_;
};

}  // namespace cdrc
