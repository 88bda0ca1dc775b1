#include "read_ahead_pipeline.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "tcrypto/toolkit.h"

namespace tcrypto::internal {

namespace {

// Room in front of each unit's input and output for the previous digest of
// the chain, which is hashed together with the unit in place; in front of
// an output it also takes a record's length field.
constexpr std::size_t kChainRoom = 64;
static_assert(kChainRoom >= read_ahead_pipeline::kHeaderRoom);
// Units handed between the threads at a time: one wake-up of a sleeping
// thread per batch at most, not one per unit.
constexpr std::uint64_t kUnitsPerBatch = 16;
// Batches in the ring. The lane may read and hash this far ahead of the
// writer (6 MiB of plaintext, some 20 ms of hashing), so that a writer held
// up for a while by the disk or by the scheduler does not hold up the chain.
constexpr std::uint64_t kSlots = 6;
// An ECC operation on a chunk costs well under the chain's step, so two
// workers stay ahead of the lane with room to spare; more would only compete
// with it for cores.
constexpr unsigned kMaxWorkers = 2;

// The cores this process may run on.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A byte string of the provider interface that lends memory it does not own:
// the pipeline's unit buffers are handed to the provider through it without
// a copy. Never copied or moved, so nothing else comes to own the memory.
class borrowed_bytes : public read_ahead_pipeline::bytes {
public:
    borrowed_bytes(std::uint8_t* data, std::size_t size) {
        this->data_ = data;
        this->size_ = size;
    }
    ~borrowed_bytes() override {
        this->data_ = nullptr;
        this->size_ = 0;
    }
    borrowed_bytes(const borrowed_bytes&) = delete;
    borrowed_bytes& operator=(const borrowed_bytes&) = delete;
};

}  // namespace

struct read_ahead_pipeline::unit_state {
    // Written by the lane before it publishes the unit (units_read_).
    std::size_t input_size = 0;
    std::uint64_t consumed = 0;
    bool failed = false;
    // Written by the worker before it sets `done`.
    std::size_t output_size = 0;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    // The chain through this unit, written by the lane before it counts the
    // unit in hashed_.
    bytes digest;
};

// One batch's buffers: per unit [room | input][room | output], each part
// rounded up to whole cache lines.
struct read_ahead_pipeline::slot {
    std::unique_ptr<std::uint8_t[]> storage;
    std::unique_ptr<unit_state[]> units;
    // Units of the batch that go to a worker (a failed one does not).
    std::atomic<std::uint64_t> transformable{0};
    // Units whose worker is done with the slot; counted after `done`.
    std::atomic<std::uint64_t> transformed{0};
    // 1 + the batch read into this slot in full.
    std::atomic<std::uint64_t> filled{0};
};

void read_ahead_pipeline::wake_point::notify() {
    if (sleepers_.load() == 0) return;
    // The sleeper is either not yet checking (and sees the new state) or
    // already waiting (and gets the notification).
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

unsigned read_ahead_pipeline::workers_for(std::uint64_t units_at_most) {
    if (units_at_most <= 1) return 0;
    const unsigned cores = usable_cores();
    // The lane and its workers are busy at once; never more of them than cores.
    if (cores <= 1) return 0;
    return std::min(kMaxWorkers, cores - 1);
}

read_ahead_pipeline::read_ahead_pipeline(crypto_pack_interface* p, const bytes& start_hash, std::uint64_t units_at_most,
                                         std::size_t unit_capacity, transform t, bool chain_output, reader read)
    : p_(p),
      transform_(std::move(t)),
      chain_output_(chain_output),
      read_(std::move(read)),
      unit_capacity_(unit_capacity),
      start_hash_(start_hash),
      lane_hash_(start_hash) {
    const unsigned workers = workers_for(units_at_most);
    units_per_slot_ = workers == 0 ? 1 : static_cast<std::size_t>(std::min(kUnitsPerBatch, units_at_most));
    const std::uint64_t batches = (std::max<std::uint64_t>(units_at_most, 1) + units_per_slot_ - 1) / units_per_slot_;
    slot_count_ = workers == 0 ? 1 : static_cast<std::size_t>(std::min(kSlots, batches));
    slots_ = std::make_unique<slot[]>(slot_count_);
    for (std::size_t i = 0; i < slot_count_; ++i) slots_[i].units = std::make_unique<unit_state[]>(units_per_slot_);
    if (workers == 0) return;
    try {
        // The lane last: until it runs, nothing has been read, and a
        // pipeline whose threads could not all start runs on the caller's.
        for (unsigned i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { run_worker(); });
            ::pthread_setname_np(threads_.back().native_handle(), "sealed-crypt");
            // When the chain runs over the input (sealing), a worker's output
            // is for the writer only: a worker woken for a batch waits for its
            // turn on a core instead of taking it from whatever runs there,
            // which may be the lane. When the chain runs over the output
            // (unsealing), the lane waits for the workers, so they are
            // scheduled as any thread is. Needs no privilege; without it, it is
            // only slower.
            const sched_param normal{};
            if (!chain_output_) ::pthread_setschedparam(threads_.back().native_handle(), SCHED_BATCH, &normal);
        }
        threads_.emplace_back([this] { run_lane(); });
        ::pthread_setname_np(threads_.back().native_handle(), "sealed-chain");
    } catch (const std::system_error&) {
        stop_threads();
        units_per_slot_ = 1;
        slot_count_ = 1;
    }
}

read_ahead_pipeline::~read_ahead_pipeline() { stop_threads(); }

void read_ahead_pipeline::stop_threads() {
    stop_.store(true);
    lane_wake_.notify();
    worker_wake_.notify();
    caller_wake_.notify();
    chain_wake_.notify();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

read_ahead_pipeline::slot& read_ahead_pipeline::slot_of(std::uint64_t index) const {
    return slots_[(index / units_per_slot_) % slot_count_];
}

read_ahead_pipeline::unit_state& read_ahead_pipeline::state_of(std::uint64_t index) const {
    return slot_of(index).units[index % units_per_slot_];
}

std::uint8_t* read_ahead_pipeline::input_of(std::uint64_t index) const {
    const std::size_t part = kChainRoom + round_up(unit_capacity_, kChainRoom);
    return slot_of(index).storage.get() + 2 * part * (index % units_per_slot_) + kChainRoom;
}

std::uint8_t* read_ahead_pipeline::output_of(std::uint64_t index) const {
    const std::size_t part = kChainRoom + round_up(unit_capacity_, kChainRoom);
    return input_of(index) + part;
}

void read_ahead_pipeline::ensure_storage(slot& s) const {
    // Made on first use: a short file needs fewer than the ring.
    if (s.storage) return;
    const std::size_t part = kChainRoom + round_up(unit_capacity_, kChainRoom);
    s.storage = std::make_unique_for_overwrite<std::uint8_t[]>(2 * part * units_per_slot_);
}

bool read_ahead_pipeline::slot_free(std::uint64_t batches_read, std::uint64_t hashed) const {
    // A slot comes back once the caller has moved past its batch and the
    // lane has hashed it.
    const std::uint64_t done = std::min(released_batches_.load(), hashed / units_per_slot_);
    return batches_read < done + slot_count_;
}

bool read_ahead_pipeline::read_batch(std::uint64_t batch) {
    slot& s = slots_[batch % slot_count_];
    ensure_storage(s);
    // Nobody else looks at the slot now: the caller has moved past the batch
    // it held and every worker has counted itself out of it.
    s.transformable.store(0);
    s.transformed.store(0);
    const std::uint64_t first = batch * units_per_slot_;
    bool more = true;
    for (std::uint64_t j = 0; j < units_per_slot_; ++j) {
        unit_state& u = s.units[j];
        u.done.store(false);
        u.error = nullptr;
        u.failed = false;
        u.output_size = 0;
        const unit r = read_(input_of(first + j), unit_capacity_);
        if (r.end) {
            more = false;
            break;
        }
        u.input_size = r.size;
        u.consumed = r.consumed;
        u.failed = r.failed;
        if (!r.failed) s.transformable.fetch_add(1);
        // Unit by unit, so that a worker that is awake takes each at once;
        // one that sleeps is woken once, for the whole batch.
        units_read_.store(first + j + 1);
        if (r.failed) {
            more = false;
            break;
        }
    }
    s.filled.store(batch + 1);
    // Whichever comes last, this or the last worker's count, wakes a caller
    // that waits for the whole batch.
    if (s.transformed.load() == s.transformable.load()) caller_wake_.notify();
    ++lane_batches_read_;
    if (!more) {
        input_done_.store(true);
        caller_wake_.notify();
    }
    worker_wake_.notify();
    return more;
}

void read_ahead_pipeline::transform_unit(std::uint64_t index) {
    unit_state& u = state_of(index);
    try {
        const bytes out = transform_(borrowed_bytes(input_of(index), u.input_size));
        // A provider returning more than a unit can hold has failed.
        if (out.size() > unit_capacity_) throw std::runtime_error("transform output too large");
        if (!out.empty()) std::memcpy(output_of(index), out.data(), out.size());
        u.output_size = out.size();
    } catch (...) {
        u.error = std::current_exception();
    }
}

void read_ahead_pipeline::hash_unit(std::uint64_t index) {
    unit_state& u = state_of(index);
    std::uint8_t* data = chain_output_ ? output_of(index) : input_of(index);
    const std::size_t size = chain_output_ ? u.output_size : u.input_size;
    const std::size_t h = lane_hash_.size();
    if (h > kChainRoom) {
        lane_hash_ = hash_256(p_, lane_hash_ + bytes(data, size));
    } else {
        std::uint8_t* start = data - h;
        if (h != 0) std::memcpy(start, lane_hash_.data(), h);
        lane_hash_ = hash_256(p_, borrowed_bytes(start, h + size));
    }
    u.digest = lane_hash_;
}

void read_ahead_pipeline::run_lane() {
    std::uint64_t hashed = 0;
    bool input_done = false;
    try {
        for (;;) {
            if (stop_.load()) return;
            while (!input_done && slot_free(lane_batches_read_, hashed)) input_done = !read_batch(lane_batches_read_);
            if (hashed < units_read_.load()) {
                unit_state& u = state_of(hashed);
                // The input failed here: the chain ends, the caller reports it.
                if (u.failed) break;
                if (chain_output_ && !u.done.load()) {
                    lane_waits_for_.store(hashed);
                    lane_wake_.wait([&] {
                        return stop_.load() || u.done.load() || (!input_done && slot_free(lane_batches_read_, hashed));
                    });
                    continue;
                }
                // The transform failed: the caller throws it at this unit.
                if (chain_output_ && u.error) break;
                hash_unit(hashed);
                hashed_.store(++hashed);
                chain_wake_.notify();
                continue;
            }
            if (input_done) break;
            lane_wake_.wait([&] { return stop_.load() || slot_free(lane_batches_read_, hashed); });
        }
    } catch (...) {
        lane_error_ = std::current_exception();
        lane_failed_.store(true);
        // Units of a batch cut short still go to the workers and the caller.
        worker_wake_.notify();
        caller_wake_.notify();
        chain_wake_.notify();
    }
    lane_wake_.wait([&] { return stop_.load(); });
}

void read_ahead_pipeline::run_worker() {
    for (;;) {
        const std::uint64_t i = next_claim_.fetch_add(1);
        worker_wake_.wait([&] { return stop_.load() || input_done_.load() || units_read_.load() > i; });
        if (stop_.load()) return;
        // The input ended before this unit: nothing more to do.
        if (units_read_.load() <= i) {
            worker_wake_.wait([&] { return stop_.load(); });
            return;
        }
        unit_state& u = state_of(i);
        // A unit that could not be read is the last one; nothing to transform.
        if (u.failed) continue;
        transform_unit(i);
        u.done.store(true);
        if (chain_output_ && lane_waits_for_.load() == i) lane_wake_.notify();
        // Counted last: after this the worker touches the slot no more, so
        // the slot may be read into again.
        slot& s = slot_of(i);
        const std::uint64_t batch = i / units_per_slot_;
        if (s.transformed.fetch_add(1) + 1 == s.transformable.load() &&
            (s.filled.load() == batch + 1 || lane_failed_.load())) {
            caller_wake_.notify();
        }
    }
}

const read_ahead_pipeline::taken* read_ahead_pipeline::next() {
    if (threads_.empty()) return next_inline();
    if (ended_) return nullptr;
    const std::uint64_t i = given_;
    if (i > 0 && i % units_per_slot_ == 0) {
        // The batch before is given back once its workers have counted
        // themselves out of it (normally long since).
        const slot& previous = slot_of(i - 1);
        caller_wake_.wait([&] { return previous.transformed.load() == previous.transformable.load(); });
        released_batches_.store(i / units_per_slot_);
        lane_wake_.notify();
    }
    const std::uint64_t batch = i / units_per_slot_;
    const slot& s = slot_of(i);
    unit_state& u = state_of(i);
    auto ready = [&] { return units_read_.load() > i && (u.failed || u.done.load()); };
    auto ended = [&] { return input_done_.load() && units_read_.load() <= i; };
    if (!ready()) {
        // Sleeps for the whole batch, not for each unit.
        caller_wake_.wait([&] {
            if (stop_.load() || ended()) return true;
            // A lane that failed reads no more: a unit not read yet never comes.
            if (units_read_.load() <= i) return lane_failed_.load();
            // Batches end early only when the lane failed.
            return u.failed || (u.done.load() && s.transformed.load() == s.transformable.load() &&
                                (s.filled.load() == batch + 1 || lane_failed_.load()));
        });
        if (!ready()) {
            if (ended()) {
                ended_ = true;
                return nullptr;
            }
            if (lane_failed_.load()) std::rethrow_exception(lane_error_);
            throw std::logic_error("read-ahead pipeline stopped");
        }
    }
    if (u.failed) {
        ended_ = true;
        current_ = {u.consumed, true, nullptr, 0};
        return &current_;
    }
    if (u.error) std::rethrow_exception(u.error);
    ++given_;
    current_ = {u.consumed, false, output_of(i), u.output_size};
    return &current_;
}

const read_ahead_pipeline::taken* read_ahead_pipeline::next_inline() {
    if (ended_) return nullptr;
    const std::uint64_t i = given_;
    ensure_storage(slot_of(i));
    unit_state& u = state_of(i);
    const unit r = read_(input_of(i), unit_capacity_);
    if (r.end || r.failed) {
        ended_ = true;
        if (r.end) return nullptr;
        current_ = {r.consumed, true, nullptr, 0};
        return &current_;
    }
    u.input_size = r.size;
    u.error = nullptr;
    transform_unit(i);
    if (u.error) std::rethrow_exception(u.error);
    hash_unit(i);
    ++given_;
    current_ = {r.consumed, false, output_of(i), u.output_size};
    return &current_;
}

read_ahead_pipeline::bytes read_ahead_pipeline::chain() {
    if (threads_.empty()) return lane_hash_;
    if (given_ == 0) return start_hash_;
    const std::uint64_t want = given_;
    chain_wake_.wait([&] { return hashed_.load() >= want || lane_failed_.load() || stop_.load(); });
    if (hashed_.load() < want) {
        if (lane_failed_.load()) std::rethrow_exception(lane_error_);
        throw std::logic_error("read-ahead pipeline stopped");
    }
    return state_of(want - 1).digest;
}

}  // namespace tcrypto::internal
