#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace cdrc {

// What every asynchronous operation of the core returns: the operation's id
// and a start function that runs at most once. Copies share one state; the
// first Start() or destruction of any copy starts the operation, so a handle
// that is dropped unstarted starts its operation as it goes. A handle without
// state (an empty handle) has id 0 and does nothing.
class Handle {
public:
    struct State {
        State(uint32_t operation_id, std::function<void()> start) : id(operation_id), start_fn(std::move(start)) {}

        uint32_t id = 0;
        std::atomic<bool> started{false};
        std::function<void()> start_fn;
    };

    Handle() = default;
    Handle(uint32_t id, std::function<void()> start_fn) : state(std::make_shared<State>(id, std::move(start_fn))) {}

    Handle(const Handle&) = default;
    Handle(Handle&& other) noexcept = default;

    // The state given up by assignment counts as dropped: it is started.
    Handle& operator=(const Handle& other) {
        if (state != other.state) {
            Start();
            state = other.state;
        }
        return *this;
    }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (state != other.state) Start();
            state = std::move(other.state);
        }
        return *this;
    }

    ~Handle() { Start(); }

    uint32_t Id() const { return state ? state->id : 0; }

    void Start() {
        if (state && !state->started.exchange(true) && state->start_fn) state->start_fn();
    }

    std::shared_ptr<State> state;
};

}  // namespace cdrc
