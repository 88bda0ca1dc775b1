// What the leak check at exit must not count in the test programs that load
// GLib, GStreamer and OpenSSL (linked into them; see cdrc_add_gtest_folder's
// LIBRARY_LEAKS), and nothing else: memory this code or the libraries lose
// while the tests run is reported, allocated through g_malloc, OpenSSL or
// anything else (testsupport/leaks/PlantedLeak.cpp shows it).
//
// - GLib builds its quark table in its library constructor and, when the
//   table grows, drops the first block on purpose (lookups run without a
//   lock); GStreamer's types make it grow. The libraries have no frame
//   pointers, so the block's stack at exit ends at g_malloc and cannot be told
//   from any other. Instead, allocations made while the libraries load (from
//   the program's first initialiser to its own constructors) are not counted:
//   the loader runs only the libraries' constructors then.
// - OpenSSL keeps per-thread state (random generators, the error queue) that
//   a thread frees when it ends; its clean-up at exit deletes the thread key
//   first, so the state of threads of GLib, GStreamer or Qt that end after it
//   is lost. The programs ask OpenSSL to leave its state to the end of the
//   process, before anything uses it, so that no thread's state is orphaned.
// - GStreamer's SCTP element starts its SCTP stack with the first
//   association of the process and stops it with the last; when the stack
//   refuses to stop because a closed association is still winding down, the
//   next transfer starts it again over the old one and the old tables are
//   lost. The plug-in exports no function names, so its allocations are
//   named by the plug-in: with the fast unwinder that the tests use, a stack
//   shows the plug-in only for memory its own code allocated.

#include <openssl/crypto.h>
#include <sanitizer/lsan_interface.h>

namespace {

void StopCountingWhileLibrariesLoad() { __lsan_disable(); }

// Runs before every library constructor (the main program's pre-initialisers
// run first; the sanitizer's own comes before this one).
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBeforeLibraries)() = StopCountingWhileLibrariesLoad;

// The first of the program's own constructors: the libraries have loaded.
[[gnu::constructor(101)]] void StartCountingOnceLoaded() {
    __lsan_enable();
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libgstsctp.so\n"; }
