#pragma once

// Sends a client's request into a reply that never ends while the client's
// thread runs no events, and reports what the process held meanwhile: the
// check that a reply size cap holds however late the client's event loop
// gets to the reply.

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace cdrc::testsupport {

// Heap bytes the process has allocated and not yet freed: the sanitizer's
// count in a sanitizer build (memory waiting in its quarantine counts as
// freed), the C library's otherwise.
qint64 HeapBytesInUse();

// What a client whose reply is capped just past its limit may hold, in
// limits: Qt's transfer thread hands over up to the cap, may have read about
// as much again from a plain socket ahead of that, and allocates each piece
// it reads with room to grow (up to twice its size), so about four limits.
// A client without the cap holds whatever arrives meanwhile.
inline constexpr qint64 kHeldLimitsAtMost = 5;
// What a capped reply may take at its peak while its reader runs and takes
// what arrives: the above, the piece the reader has just taken, and the copy
// it keeps (a script's request keeps the whole reply), allocated with room to
// grow to twice its size and held twice for a moment while it grows.
inline constexpr qint64 kPeakLimitsAtMost = kHeldLimitsAtMost + 5;

// The most the heap grows above its size at construction while this lives,
// sampled every few milliseconds on a thread of its own: what a client took
// while it ran on, synchronous calls included.
class HeapPeakSampler {
public:
    HeapPeakSampler();
    ~HeapPeakSampler();
    HeapPeakSampler(const HeapPeakSampler&) = delete;
    HeapPeakSampler& operator=(const HeapPeakSampler&) = delete;

    // The largest growth seen so far (at least the current one).
    qint64 PeakGrowth() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct HeldFlood {
    bool served = false;    // the request arrived and its reply began
    qint64 heldBytes = 0;   // heap growth from before the request to the end of the hold
    qint64 sentBytes = 0;   // body bytes the server had handed to its socket by then
    int requestIndex = -1;  // the flooded request's index in the server's records
};

// Routes `method` and `path` of `server` to a reply without a length whose
// body does not end, written as fast as the client takes it. `start` sends
// the request from the calling thread, which must be the client's thread.
// That thread runs its event loop until the request arrives, then lets the
// reply begin and runs no events until the server has sent `ceiling` body
// bytes or has stopped getting rid of them (the client no longer takes any).
// A request that reaches `path` through a redirect counts too.
HeldFlood FloodWhileEventLoopHeld(FakeHttpServer& server, const QByteArray& method, const QString& path,
                                  const std::function<void()>& start, qint64 ceiling);

// What a client may hold against an endless reply beyond a few times its
// cap, however fast it reads: the request's own buffers (TLS included) and
// the fake server's pieces in flight.
inline constexpr qint64 kHeldBesidesTheCap = 16 * 1024 * 1024;

// The deadline a test gives a client whose reply cap it checks, where the
// client takes one, far past the program's own: on a loaded machine a
// sanitizer build can take tens of seconds to read a reply up to a 10 MiB
// cap (a held event loop's time counts too), and the reply must end at the
// cap, never at a deadline. A client that lost its cap still fails: it takes
// what the server offers, and then ends at this deadline.
inline constexpr std::chrono::seconds kCapCheckDeadline{120};

// The checks every hostile-server table makes of a client that faced an
// endless reply (`headers`: an endless header section) capped at `cap`: it
// took a bounded part of what the server offered, and its heap's peak growth
// meanwhile (`held`) stayed within kHeldLimitsAtMost caps and
// kHeldBesidesTheCap.
inline void ExpectEndlessReplyCapped(const HttpRequestRecord& record, bool headers, qint64 cap, qint64 held) {
    const qint64 taken = headers ? record.replyHeaderBytesSent : record.replyBodyBytesSent;
    std::printf("held %lld bytes, server sent %lld\n", static_cast<long long>(held), static_cast<long long>(taken));
    EXPECT_LT(taken, kEndlessBytes) << "the client took all the server offered";
    EXPECT_LE(held, kHeldLimitsAtMost * cap + kHeldBesidesTheCap) << "the client held the reply far past its cap";
}

// The checks every flood makes of a capped client: the server could get rid
// of less than `ceiling` (the client stopped taking the reply) and the client
// held at most kHeldLimitsAtMost limits meanwhile.
inline void ExpectHeldWithinTheCap(const HeldFlood& flood, qint64 limit, qint64 ceiling) {
    std::printf("held %lld bytes, server sent %lld\n", static_cast<long long>(flood.heldBytes),
                static_cast<long long>(flood.sentBytes));
    EXPECT_LT(flood.sentBytes, ceiling) << "the client kept taking the reply";
    EXPECT_LE(flood.heldBytes, kHeldLimitsAtMost * limit) << "the client held the reply far past the limit";
}

}  // namespace cdrc::testsupport
