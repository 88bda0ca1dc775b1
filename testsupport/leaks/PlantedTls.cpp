// A library with a thread-local variable, which cdrc_planted_leak loads with
// dlopen: every thread that touches the variable gets a small block of
// dynamic thread-local storage of its own (made by malloc, through
// __tls_get_addr), as the GStreamer, GIO and Qt plug-ins that the tests load
// give their threads.

namespace {

thread_local void* held = nullptr;

}  // namespace

// Keeps `block` only in the calling thread's copy of the variable.
extern "C" void cdrc_planted_tls_hold(void* block) { held = block; }
