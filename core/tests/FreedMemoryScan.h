#pragma once

// Looks into every heap block as it is freed, while armed: counts the blocks
// that still hold one of the given byte patterns, and can keep a copy of all
// freed bytes for patterns learnt afterwards. A copy of a key that was freed
// without being overwritten shows up here, whichever code made it.
//
// It rides on the sanitizers' free hook, which runs before a block is given
// back (a realloc that moves a block frees the old one through it too), so
// it works in the sanitizer builds only; Available() says whether it does.
// Include it in one test program only: the hook is process-wide.

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* pointer);
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#define CDRC_TEST_FREE_HOOK 1
#endif

namespace cdrc::coretest {

class FreedMemoryScan {
public:
    static constexpr int kMaxPatterns = 8;
    static constexpr std::size_t kRecordBytes = 256u << 20;

    static bool Available() {
#ifdef CDRC_TEST_FREE_HOOK
        return true;
#else
        return false;
#endif
    }

    // Starts counting the freed blocks that hold each pattern (at most
    // kMaxPatterns, none empty); with `record`, also copies every freed block.
    static void Arm(const QList<QByteArray>& patterns, bool record = false) {
        State& s = Get();
        InstallOnce();
        s.patternCount = 0;
        for (const QByteArray& p : patterns) {
            if (p.isEmpty() || s.patternCount == kMaxPatterns) std::abort();
            s.patterns[s.patternCount] = p;
            s.hits[s.patternCount].store(0);
            ++s.patternCount;
        }
        s.blocks.store(0);
        s.recordUsed.store(0);
        s.recordOverflow.store(false);
        s.record = record;
        if (record && s.recordBuffer == nullptr) {
            void* buffer = mmap(nullptr, kRecordBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (buffer == MAP_FAILED) std::abort();
            s.recordBuffer = static_cast<char*>(buffer);
        }
        s.armed.store(true);
    }

    struct Result {
        std::vector<int> hits;  // per pattern, the freed blocks that held it
        long long blocks = 0;   // freed blocks looked at
        bool recordOverflow = false;
    };

    static Result Disarm() {
        State& s = Get();
        s.armed.store(false);
        // A hook that started before the flag fell may still be running.
        std::lock_guard<std::mutex> wait(s.inHook);
        Result result;
        for (int i = 0; i < s.patternCount; ++i) result.hits.push_back(s.hits[i].load());
        result.blocks = s.blocks.load();
        result.recordOverflow = s.recordOverflow.load();
        return result;
    }

    // How many times `pattern` occurs in the bytes recorded by the last
    // recording run (blocks are recorded one after another, so a match can
    // only span two blocks by chance).
    static int CountRecorded(const QByteArray& pattern) {
        const State& s = Get();
        if (s.recordBuffer == nullptr || pattern.isEmpty()) return 0;
        return Count(s.recordBuffer, std::min(s.recordUsed.load(), kRecordBytes), pattern);
    }

private:
    struct State {
        std::atomic<bool> armed{false};
        std::mutex inHook;
        QByteArray patterns[kMaxPatterns];
        std::atomic<int> hits[kMaxPatterns];
        int patternCount = 0;
        std::atomic<long long> blocks{0};
        bool record = false;
        char* recordBuffer = nullptr;
        std::atomic<std::size_t> recordUsed{0};
        std::atomic<bool> recordOverflow{false};
    };

    static State& Get() {
        static State state;
        return state;
    }

    static int Count(const char* data, std::size_t size, const QByteArray& pattern) {
        int found = 0;
        const char* end = data + size;
        const char* from = data;
        while (true) {
            const char* at = std::search(from, end, pattern.constData(), pattern.constData() + pattern.size());
            if (at == end) return found;
            ++found;
            from = at + 1;
        }
    }

#ifdef CDRC_TEST_FREE_HOOK
    static void OnMalloc(const volatile void*, std::size_t) {}

    static void OnFree(const volatile void* pointer) {
        State& s = Get();
        if (pointer == nullptr || !s.armed.load()) return;
        if (!__sanitizer_get_ownership(pointer)) return;
        const std::size_t size = __sanitizer_get_allocated_size(pointer);
        const char* bytes = static_cast<const char*>(const_cast<const void*>(pointer));
        std::lock_guard<std::mutex> hold(s.inHook);
        if (!s.armed.load()) return;
        s.blocks.fetch_add(1);
        for (int i = 0; i < s.patternCount; ++i) {
            if (Count(bytes, size, s.patterns[i]) > 0) s.hits[i].fetch_add(1);
        }
        if (s.record) {
            const std::size_t at = s.recordUsed.fetch_add(size);
            if (at + size > kRecordBytes) {
                s.recordOverflow.store(true);
            } else {
                std::memcpy(s.recordBuffer + at, bytes, size);
            }
        }
    }

    static void InstallOnce() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
        if (!installed) std::abort();
    }
#else
    static void InstallOnce() {}
#endif
};

}  // namespace cdrc::coretest
