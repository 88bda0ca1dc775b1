#pragma once

// Qt's event queue and thread wait hand data between threads through locks
// that ThreadSanitizer cannot see unless Qt itself is instrumented. These
// marks tell it about the hand-over at the engine's own posting points, so a
// ThreadSanitizer build reports real races only. They vanish in other builds.

#if defined(__SANITIZE_THREAD__)
#define CDRC_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CDRC_TSAN 1
#endif
#endif

#ifdef CDRC_TSAN
#include <sanitizer/tsan_interface.h>
#define CDRC_HAPPENS_BEFORE(addr) __tsan_release(const_cast<void*>(static_cast<const volatile void*>(addr)))
#define CDRC_HAPPENS_AFTER(addr) __tsan_acquire(const_cast<void*>(static_cast<const volatile void*>(addr)))
#else
#define CDRC_HAPPENS_BEFORE(addr) ((void)(addr))
#define CDRC_HAPPENS_AFTER(addr) ((void)(addr))
#endif
