#pragma once

#include <QEvent>

#include <cstdint>
#include <functional>

namespace cdrc {

// One task posted to the engine thread.
class TaskEvent : public QEvent {
public:
    // Qt posting priority; higher runs first, equal priorities in posting order.
    enum Priority : int {
        kNormalPriority = 0,
        kImmediatePriority = 100,
    };

    explicit TaskEvent(std::function<void()> action, Priority priority = kImmediatePriority);
    TaskEvent(const TaskEvent& other);
    TaskEvent& operator=(const TaskEvent& other);
    ~TaskEvent() override;

    // The event type of every task, registered with Qt once per process.
    static QEvent::Type EventType();

    uint32_t TaskId() const { return taskId_; }
    const std::function<void()>& Action() const { return action_; }
    Priority GetPriority() const { return priority_; }
    void SetTaskId(uint32_t id) { taskId_ = id; }

private:
    uint32_t taskId_ = 0;
    std::function<void()> action_;
    Priority priority_;
};

}  // namespace cdrc
