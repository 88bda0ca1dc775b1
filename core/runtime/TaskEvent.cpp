/*
 * Packs a callable, an id and a posting priority into a Qt event whose single process-wide type
 * tells tasks from other events.
 */
#include "runtime/TaskEvent.h"

namespace cdrc {

// The task id stays 0 until SetTaskId is called.
TaskEvent::TaskEvent(std::function<void()> action, Priority priority)
    : QEvent(EventType()), action_(std::move(action)), priority_(priority) {}

// The copy keeps the id and gets its own copy of the callable.
TaskEvent::TaskEvent(const TaskEvent& other)
    : QEvent(other), taskId_(other.taskId_), action_(other.action_), priority_(other.priority_) {}

TaskEvent& TaskEvent::operator=(const TaskEvent& other) {
    if (this != &other) {
        QEvent::operator=(other);
        taskId_ = other.taskId_;
        action_ = other.action_;
        priority_ = other.priority_;
    }
    return *this;
}

TaskEvent::~TaskEvent() = default;

QEvent::Type TaskEvent::EventType() {
    // Thread-safe one-time registration: one type for every task in the process.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace cdrc
