#pragma once

// The read-ahead pipeline of both directions of the sealed-file format:
// units (plain chunks when sealing, sealed record bodies when unsealing) are
// read from the input in file order and transformed (encrypted or decrypted)
// by workers, while one lane runs the hash chain over the plaintexts in file
// order; the caller takes the transformed units in file order, so callbacks,
// the chain and any failure of a unit come where a one-unit-at-a-time loop
// has them.
//
// The chain is the one part that cannot be spread over threads, so its lane
// never waits for anyone it need not wait for: it reads its input itself, as
// far ahead as a window of several MiB allows, and the caller (the writer)
// waits for the chain only when it needs its value (at the end, or on a
// cancellation). Units travel between the threads in batches, in a fixed
// ring of buffers, and a thread makes a system call to wake another only
// when that one sleeps.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tcrypto/crypto_pack_interface.h"

namespace tcrypto::internal {

class read_ahead_pipeline {
public:
    using bytes = crypto_pack_interface::bytes;

    // One unit read into the buffer given: its size and how many input bytes
    // it took; a malformed or unreadable unit; or (neither) the end of the input.
    struct unit {
        std::size_t size = 0;
        std::uint64_t consumed = 0;
        bool failed = false;
        bool end = false;
    };
    // Called on the lane's thread only (on the caller's when there are no
    // threads), one unit after the other, never after it gave the end or a
    // failed unit.
    using reader = std::function<unit(std::uint8_t* into, std::size_t capacity)>;
    // Runs on the workers, several units at once.
    using transform = std::function<bytes(const bytes&)>;

    // A unit handed to the caller: the input it took and its transformed
    // output, or (failed) the unit that could not be read, which ends the input.
    struct taken {
        std::uint64_t consumed = 0;
        bool failed = false;
        // Valid until the next call of next(). When the chain runs over the
        // input, the caller may write kHeaderRoom bytes in front of it.
        std::uint8_t* output = nullptr;
        std::size_t output_size = 0;
    };
    static constexpr std::size_t kHeaderRoom = 8;

    // `start_hash`: the chain before the first unit. `units_at_most`: how
    // many units the input can hold (for the number of threads and the size
    // of the buffers). `unit_capacity`: the largest unit, read or produced.
    // `chain_output`: the chain runs over what the transform returns
    // (unsealing) rather than over the unit read (sealing).
    read_ahead_pipeline(crypto_pack_interface* p, const bytes& start_hash, std::uint64_t units_at_most,
                        std::size_t unit_capacity, transform t, bool chain_output, reader read);
    // Stops the threads, waiting for whatever unit each is working on.
    ~read_ahead_pipeline();
    read_ahead_pipeline(const read_ahead_pipeline&) = delete;
    read_ahead_pipeline& operator=(const read_ahead_pipeline&) = delete;

    // The next unit in file order; null once the input has ended. A unit
    // whose transform failed throws that failure here, a failure of the
    // reader is thrown where the caller would otherwise wait for it.
    const taken* next();

    // The chain over every unit next() has handed out (waiting for the lane
    // to get there); throws what the lane's hashing or reading threw.
    bytes chain();

private:
    // How many worker threads a pipeline over `units_at_most` units uses
    // besides its lane; 0: everything runs on the caller's thread.
    static unsigned workers_for(std::uint64_t units_at_most);

    struct unit_state;
    struct slot;

    // A place where one kind of thread sleeps until the state it waits for,
    // published through atomics, has changed; whoever publishes makes a
    // system call only when someone sleeps there.
    class wake_point {
    public:
        template <class Ready>
        void wait(Ready ready) {
            if (ready()) return;
            std::unique_lock lock(mutex_);
            sleepers_.fetch_add(1);
            cv_.wait(lock, ready);
            sleepers_.fetch_sub(1);
        }
        void notify();

    private:
        std::mutex mutex_;
        std::condition_variable cv_;
        std::atomic<int> sleepers_{0};
    };

    slot& slot_of(std::uint64_t index) const;
    unit_state& state_of(std::uint64_t index) const;
    std::uint8_t* input_of(std::uint64_t index) const;
    std::uint8_t* output_of(std::uint64_t index) const;
    void ensure_storage(slot& s) const;

    // Reads the next batch into its slot and publishes its units; false
    // once the input has ended (the units read before the end are published).
    bool read_batch(std::uint64_t batch);
    bool slot_free(std::uint64_t batches_read, std::uint64_t hashed) const;
    // Runs the transform of one unit into its output buffer.
    void transform_unit(std::uint64_t index);
    // Hashes one unit into the chain, the digest written into the room in
    // front of it so that nothing is copied.
    void hash_unit(std::uint64_t index);

    void run_lane();
    void run_worker();
    void stop_threads();

    // Without threads: the next unit read, transformed and hashed right here.
    const taken* next_inline();

    crypto_pack_interface* p_;
    transform transform_;
    bool chain_output_;
    reader read_;
    std::size_t unit_capacity_;
    std::size_t units_per_slot_;
    bytes start_hash_;

    // Shared between the threads; written as the comments say.
    std::unique_ptr<slot[]> slots_;
    std::size_t slot_count_;
    std::atomic<std::uint64_t> units_read_{0};        // lane: units published, a failed one included
    std::atomic<bool> input_done_{false};             // lane: no unit follows the published ones
    std::atomic<std::uint64_t> next_claim_{0};        // workers: the next unit to transform
    std::atomic<std::uint64_t> hashed_{0};            // lane: units in the chain
    std::atomic<std::uint64_t> released_batches_{0};  // caller: batches it has moved past
    std::atomic<bool> lane_failed_{false};            // lane: lane_error_ is set
    std::exception_ptr lane_error_;
    // lane: the unit whose transform it sleeps for, so that workers wake it for that one only
    std::atomic<std::uint64_t> lane_waits_for_{UINT64_MAX};
    std::atomic<bool> stop_{false};
    // Where the lane, the workers and the caller sleep; the caller sleeps
    // for the chain apart, so that the lane wakes it only for that.
    wake_point lane_wake_, worker_wake_, caller_wake_, chain_wake_;

    // The lane's own.
    bytes lane_hash_;
    std::uint64_t lane_batches_read_ = 0;

    // The caller's own.
    std::uint64_t given_ = 0;  // units handed out
    bool ended_ = false;
    taken current_;

    std::vector<std::thread> threads_;
};

}  // namespace tcrypto::internal
