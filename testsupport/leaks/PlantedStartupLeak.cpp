// A library whose start-up code (a namespace-scope initialiser, run while
// the program loads) loses a block when CDRC_PLANTED_STARTUP_LEAK is set, for
// the test that the leak check counts what libraries lose while they load.

#include <cstdlib>
#include <cstring>

namespace {

[[gnu::noinline]] bool LoseAtStartUp() {
    if (std::getenv("CDRC_PLANTED_STARTUP_LEAK") == nullptr) return false;
    void* block = std::malloc(4343);
    std::memset(block, 0x5b, 4343);
    return true;
}

const bool kLost = LoseAtStartUp();

}  // namespace

// Called by the program so that the library is linked and loaded.
extern "C" int cdrc_planted_startup_leak_lost() { return kLost ? 1 : 0; }
