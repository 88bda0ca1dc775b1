/*
 * Links two endpoints in memory, each with a queue and a thread that hands its messages to the
 * other endpoint's handlers. A send first asks the test's rule whether to drop, delay or damage
 * the message, then Enqueue adds its size to buffered_, which the delivery thread lowers again
 * after the handler has returned. mutex_ guards each endpoint's state, but rules and handlers run
 * without it. Handlers must be set before traffic starts, because the delivery thread reads them
 * unlocked. The recording transport at the end delivers nothing and only notes accepted texts.
 */
#include "cdrc/testsupport/InMemoryPeer.h"

#include <algorithm>

namespace cdrc::testsupport {

InMemoryPeer::~InMemoryPeer() { Stop(); }

bool InMemoryPeer::SendText(const std::string& text) {
    TextRule rule;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        sentTexts_.push_back(text);
        lastText_ = text;
        rule = textRule_;
    }
    // The rule is a copy run outside the lock, so it may call this peer's own methods.
    const TextDelivery delivery = rule ? rule(text) : TextDelivery{};
    // A dropped text still looks sent: it is in sentTexts_, the caller gets true, and a held tail
    // stays held.
    if (delivery.drop) return true;
    Message message;
    message.text = text;
    message.delay = delivery.delay;
    Enqueue(std::move(message));
    // Queued after the text on purpose: this is how a late tail gets overtaken by the text that
    // follows it.
    ReleaseHeldTail();
    return true;
}

bool InMemoryPeer::SendBinary(const std::byte* data, std::size_t size) {
    BinaryRule rule;
    std::uint64_t ordinal = 0;
    std::string previous;
    std::size_t piece = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        rule = binaryRule_;
        // Counted even while no rule is set, so a rule installed later does not start from the
        // first ordinal.
        ordinal = binaryOrdinal_++;
        if (rule) previous = lastText_;
        piece = splitPieceBytes_;
    }
    const BinaryFault fault = rule ? rule(ordinal, previous) : BinaryFault::kNone;
    // A tail held from an earlier message goes ahead of this one, so binary data keeps its order.
    ReleaseHeldTail();
    auto make = [&](const std::byte* from, std::size_t count) {
        Message message;
        message.binary = true;
        message.bytes = TakeBuffer();
        message.bytes.assign(from, from + count);
        return message;
    };
    switch (fault) {
    case BinaryFault::kNone: Enqueue(make(data, size)); break;
    case BinaryFault::kCorrupt: {
        Message message = make(data, size);
        // Changes one byte in the middle and keeps the length: of 5 bytes, the one at index 2.
        if (!message.bytes.empty()) message.bytes[message.bytes.size() / 2] ^= std::byte{0x5a};
        Enqueue(std::move(message));
        break;
    }
    case BinaryFault::kDrop: break;
    case BinaryFault::kDuplicate:
        Enqueue(make(data, size));
        Enqueue(make(data, size));
        break;
    case BinaryFault::kSplit:
        // With pieces of 4, a message of 10 bytes goes out as 4, 4 and 2; an empty one sends
        // nothing.
        for (std::size_t offset = 0; offset < size; offset += piece) {
            Enqueue(make(data + offset, std::min(piece, size - offset)));
        }
        break;
    case BinaryFault::kSplitTailLate: {
        std::size_t offset = 0;
        // Stops while a last piece remains, even a full one: 8 bytes in pieces of 4 send 4 and
        // hold 4. A message no longer than one piece is held whole.
        for (; size - offset > piece; offset += piece) Enqueue(make(data + offset, piece));
        Message tail = make(data + offset, size - offset);
        {
            std::lock_guard lock(mutex_);
            heldTail_ = std::move(tail);
            // A busy delivery thread checks heldTail_ itself before it sleeps again; only a
            // sleeping one needs the wake-up.
            if (!deliveryIdle_) break;
        }
        changed_.notify_all();
        break;
    }
    case BinaryFault::kOversize: {
        Message message = make(data, size);
        message.bytes.push_back(std::byte{0});
        Enqueue(std::move(message));
        break;
    }
    }
    return true;
}

bool InMemoryPeer::WaitBufferedBelow(std::size_t bytes, int timeoutSec) {
    std::unique_lock lock(mutex_);
    if (!closed_ && !stopping_ && buffered_ > bytes) {
        // Like a data channel's low-threshold event: the waiter is woken once
        // the buffer has drained to half of what it waits for, not per message.
        ++drainWaiters_;
        // All waiters share the lowest threshold: limits of 1000 and 600 give 500, then 300. It
        // rises again only when the last waiter has left.
        wakeBelow_ = std::min(wakeBelow_, bytes / 2);
        drained_.wait_for(lock, std::chrono::seconds(timeoutSec),
                          [&] { return closed_ || stopping_ || buffered_ <= bytes; });
        if (--drainWaiters_ == 0) wakeBelow_ = SIZE_MAX;
    }
    // Tested afresh, so a wait that timed out between the half mark and the limit still succeeds.
    return !closed_ && !stopping_ && buffered_ <= bytes;
}

void InMemoryPeer::SetHandlers(TextHandler onText, BinaryHandler onBinary) {
    std::lock_guard lock(mutex_);
    onText_ = std::move(onText);
    onBinary_ = std::move(onBinary);
}

void InMemoryPeer::SetBinaryRule(BinaryRule rule) {
    std::lock_guard lock(mutex_);
    binaryRule_ = std::move(rule);
}

void InMemoryPeer::SetTextRule(TextRule rule) {
    std::lock_guard lock(mutex_);
    textRule_ = std::move(rule);
}

void InMemoryPeer::SetSplitPieceBytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // A piece of 0 bytes would keep the split loops from ever advancing.
    splitPieceBytes_ = std::max<std::size_t>(1, bytes);
}

void InMemoryPeer::SetDeliveryPaused(bool paused) {
    {
        std::lock_guard lock(mutex_);
        // Holds back only what is still queued; a message the delivery thread has already taken is
        // delivered all the same.
        paused_ = paused;
    }
    changed_.notify_all();
    drained_.notify_all();
}

std::size_t InMemoryPeer::BufferedAmount() const {
    std::lock_guard lock(mutex_);
    return buffered_;
}

// Discards the queue, makes later sends return false and wakes the waiters, which then return
// false too. The delivery thread keeps running until Stop.
void InMemoryPeer::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        buffered_ = 0;
    }
    changed_.notify_all();
    drained_.notify_all();
}

std::vector<std::string> InMemoryPeer::SentTexts() const {
    std::lock_guard lock(mutex_);
    return sentTexts_;
}

void InMemoryPeer::ReleaseHeldTail() {
    std::optional<Message> tail;
    {
        std::lock_guard lock(mutex_);
        // The swap under the lock lets either this call or the delivery thread have the tail, not
        // both. Enqueue locks mutex_ itself, so it is called after the block.
        tail.swap(heldTail_);
    }
    if (tail) Enqueue(std::move(*tail));
}

void InMemoryPeer::Enqueue(Message message) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // The size must be read before the move below empties the message.
        buffered_ += message.binary ? message.bytes.size() : message.text.size();
        queue_.push_back(std::move(message));
        if (!deliveryIdle_) return;  // the delivery thread takes it without a wake-up
    }
    changed_.notify_all();
}

// Hands out a buffer that a delivered message left behind, to save an allocation. It may still
// hold old bytes, which the caller overwrites.
std::vector<std::byte> InMemoryPeer::TakeBuffer() {
    std::lock_guard lock(mutex_);
    if (spareBuffers_.empty()) return {};
    std::vector<std::byte> buffer = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return buffer;
}

void InMemoryPeer::DeliveryLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Set and cleared under the lock: a sender that sees false knows the queue will be checked
        // again before the thread sleeps.
        deliveryIdle_ = true;
        changed_.wait(lock, [&] { return stopping_ || (!paused_ && (!queue_.empty() || heldTail_)); });
        deliveryIdle_ = false;
        if (stopping_) return;
        if (queue_.empty()) {
            // Nothing came to overtake a held-back piece: it goes now.
            buffered_ += heldTail_->bytes.size();
            queue_.push_back(std::move(*heldTail_));
            heldTail_.reset();
        }
        Message message = std::move(queue_.front());
        queue_.pop_front();
        if (message.delay.count() > 0) {
            // The delay also holds up every message behind this one, which keeps the order. Only
            // Stop cuts it short.
            changed_.wait_for(lock, message.delay, [&] { return stopping_; });
            if (stopping_) return;
        }
        lock.unlock();
        // The other endpoint's handlers are set before traffic and never
        // change while messages flow.
        if (message.binary) {
            if (peer_->onBinary_) peer_->onBinary_(message.bytes.data(), message.bytes.size());
        } else if (peer_->onText_) {
            peer_->onText_(message.text);
        }
        lock.lock();
        const std::size_t size = message.binary ? message.bytes.size() : message.text.size();
        // Close may have zeroed the count while the handler ran, so the subtraction must not wrap
        // below zero.
        buffered_ = closed_ ? 0 : buffered_ - std::min(buffered_, size);
        if (message.binary && spareBuffers_.size() < 16) spareBuffers_.push_back(std::move(message.bytes));
        if (drainWaiters_ > 0 && (buffered_ <= wakeBelow_ || closed_)) drained_.notify_all();
    }
}

// Ends the thread without delivering what is still queued. A second call finds nothing to join. It
// must not be called from a handler, which runs on a delivery thread and would wait for itself.
void InMemoryPeer::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    drained_.notify_all();
    if (thread_.joinable()) thread_.join();
}

InMemoryPeerPair::InMemoryPeerPair() : first_(new InMemoryPeer()), second_(new InMemoryPeer()) {
    // Both links must be in place before either thread starts, since the loops follow peer_
    // without a lock.
    first_->peer_ = second_.get();
    second_->peer_ = first_.get();
    first_->thread_ = std::thread([peer = first_.get()] { peer->DeliveryLoop(); });
    second_->thread_ = std::thread([peer = second_.get()] { peer->DeliveryLoop(); });
}

InMemoryPeerPair::~InMemoryPeerPair() { Shutdown(); }

// Each thread calls into the other endpoint, so both must have ended before either endpoint is
// destroyed.
void InMemoryPeerPair::Shutdown() {
    first_->Stop();
    second_->Stop();
}

// accept_ decides the answer of all three transport calls; a refused text is not recorded, and the
// buffer wait returns at once.
bool RecordingTransport::SendText(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!accept_) return false;
    texts_.push_back(text);
    return true;
}

bool RecordingTransport::SendBinary(const std::byte*, std::size_t) {
    std::lock_guard lock(mutex_);
    return accept_;
}

bool RecordingTransport::WaitBufferedBelow(std::size_t, int) {
    std::lock_guard lock(mutex_);
    return accept_;
}

std::vector<std::string> RecordingTransport::Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

void RecordingTransport::Clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
}

void RecordingTransport::SetAccept(bool accept) {
    std::lock_guard lock(mutex_);
    accept_ = accept;
}

}  // namespace cdrc::testsupport
