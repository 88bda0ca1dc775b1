#pragma once

// An in-memory stand-in for a peer connection's data channel: two endpoints,
// each a PeerTransport, that deliver each other's text and binary messages in
// order on a thread of their own. Tests can damage binary messages on the
// way, hold text messages back, pause delivery (the buffered amount then
// grows) and close an endpoint.

#include "PeerTransport.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cdrc::testsupport {

// What happens to one binary message on its way.
enum class BinaryFault {
    kNone,
    kCorrupt,    // one byte flipped
    kDrop,       // never delivered (the send still reports success)
    kDuplicate,  // delivered twice
    kSplit,      // delivered as several messages of the split piece size
    kOversize,   // delivered with one extra byte
    // Split like kSplit, with the last piece delivered after the next text
    // message, as a real peer connection may deliver a large message.
    kSplitTailLate,
};

// What happens to one text message on its way.
struct TextDelivery {
    bool drop = false;
    std::chrono::milliseconds delay{0};  // held back this long; later messages wait behind it
};

class InMemoryPeer final : public transfer::PeerTransport {
public:
    using TextHandler = std::function<void(const std::string& text)>;
    using BinaryHandler = std::function<void(const std::byte* data, std::size_t size)>;
    // Decides the fate of the `ordinal`-th binary message this endpoint sends
    // (from 0); `previousText` is the text message sent just before it.
    using BinaryRule = std::function<BinaryFault(std::uint64_t ordinal, const std::string& previousText)>;
    using TextRule = std::function<TextDelivery(const std::string& text)>;

    ~InMemoryPeer() override;

    bool SendText(const std::string& text) override;
    bool SendBinary(const std::byte* data, std::size_t size) override;
    bool WaitBufferedBelow(std::size_t bytes, int timeoutSec) override;

    // Handlers for the messages that arrive at this endpoint; set them before
    // the other endpoint sends anything.
    void SetHandlers(TextHandler onText, BinaryHandler onBinary);
    // Rules for the messages this endpoint sends.
    void SetBinaryRule(BinaryRule rule);
    void SetTextRule(TextRule rule);
    void SetSplitPieceBytes(std::size_t bytes);
    // While paused, what this endpoint sends stays in its buffer.
    void SetDeliveryPaused(bool paused);
    // Bytes sent by this endpoint and not yet handled by the other side.
    std::size_t BufferedAmount() const;
    // From now on sends fail and waits return false; queued messages are dropped.
    void Close();
    // Every text message this endpoint sent, in order.
    std::vector<std::string> SentTexts() const;

private:
    friend class InMemoryPeerPair;
    struct Message {
        bool binary = false;
        std::string text;
        std::vector<std::byte> bytes;
        std::chrono::milliseconds delay{0};
    };

    InMemoryPeer() = default;
    void Enqueue(Message message);
    void ReleaseHeldTail();
    std::vector<std::byte> TakeBuffer();
    void DeliveryLoop();
    void Stop();

    InMemoryPeer* peer_ = nullptr;
    TextHandler onText_;
    BinaryHandler onBinary_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // wakes the delivery thread
    std::condition_variable drained_;  // wakes WaitBufferedBelow
    std::deque<Message> queue_;
    std::vector<std::vector<std::byte>> spareBuffers_;
    std::size_t buffered_ = 0;
    bool paused_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    bool deliveryIdle_ = false;
    int drainWaiters_ = 0;
    std::size_t wakeBelow_ = SIZE_MAX;
    BinaryRule binaryRule_;
    TextRule textRule_;
    std::size_t splitPieceBytes_ = 65536;
    std::uint64_t binaryOrdinal_ = 0;
    std::string lastText_;
    std::optional<Message> heldTail_;  // the last piece of a kSplitTailLate message
    std::vector<std::string> sentTexts_;
    std::thread thread_;
};

// Two joined endpoints. Shut the pair down (or destroy it) before anything
// its handlers reach goes away: after Shutdown no handler runs.
class InMemoryPeerPair {
public:
    InMemoryPeerPair();
    ~InMemoryPeerPair();
    InMemoryPeerPair(const InMemoryPeerPair&) = delete;
    InMemoryPeerPair& operator=(const InMemoryPeerPair&) = delete;

    InMemoryPeer& first() { return *first_; }
    InMemoryPeer& second() { return *second_; }
    void Shutdown();

private:
    std::unique_ptr<InMemoryPeer> first_;
    std::unique_ptr<InMemoryPeer> second_;
};

// A transport that only records what is sent (for driving one side of the
// protocol by hand); sends succeed until `accept` is cleared.
class RecordingTransport final : public transfer::PeerTransport {
public:
    bool SendText(const std::string& text) override;
    bool SendBinary(const std::byte* data, std::size_t size) override;
    bool WaitBufferedBelow(std::size_t bytes, int timeoutSec) override;

    std::vector<std::string> Texts() const;
    void Clear();
    void SetAccept(bool accept);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    bool accept_ = true;
};

}  // namespace cdrc::testsupport
