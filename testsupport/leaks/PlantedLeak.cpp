// A program that loses memory on purpose, for the test that the leak check's
// suppressions (LeakSuppressions.cpp, scripts/lsan.supp) name only the
// libraries' one-time allocations: a block from g_malloc, an OpenSSL object
// and a fontconfig pattern, each made by a function of this program and then
// dropped, must still be reported at exit, and so must the block that a
// library's start-up code loses (PlantedStartupLeak.cpp, with
// CDRC_PLANTED_STARTUP_LEAK set).
//
//   cdrc_planted_leak glib|openssl|fontconfig|tls|none
//   cdrc_planted_leak libraries LIST
//
// "none" loses nothing: with the libraries loaded and used the same way, the
// check at exit must find no leak (GLib's dropped first quark block, made
// while the library loaded, is not counted).
//
// "tls" starts threads that keep a block each only in a loaded library's
// thread-local variable (PlantedTls.cpp) and are still running at exit; one of
// them also loses a block. The check must report that block alone, and must
// not fail while it scans the threads.
//
// "libraries" loads, with dlopen, every file that LIST names (one path a
// line): copies of the start-up library placed where the test wants a
// library's leaks to appear.

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" int cdrc_planted_startup_leak_lost();

namespace {

// Kept out of line so that the lost pointer lives in a frame that has ended
// when the check runs, and the reports name these functions.
[[gnu::noinline]] void loseGlibBlock() {
    void* block = g_malloc(4242);
    std::memset(block, 0x5a, 4242);
}

[[gnu::noinline]] void loseOpenSslObject() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
}

[[gnu::noinline]] void loseFontconfigPattern() {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
}

// Uses both libraries as the tests do, losing nothing of its own: GLib's
// quark table grows past its first block (which GLib then drops), and OpenSSL
// makes its per-thread state.
[[gnu::noinline]] void useWithoutLoss() {
    for (int i = 0; i < 3000; ++i) g_quark_from_string(std::to_string(i).insert(0, "planted-leak-").c_str());
    g_free(g_malloc(4242));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_MD_CTX_free(context);
    FcPatternDestroy(FcPatternCreate());
}

constexpr int kTlsThreads = 16;
using HoldFunction = void (*)(void*);
HoldFunction holdInTls = nullptr;
pthread_barrier_t tlsThreadsReady;

[[gnu::noinline]] void holdBlockInTls() {
    void* block = std::malloc(4545);
    std::memset(block, 0x5c, 4545);
    holdInTls(block);
}

[[gnu::noinline]] void loseBlockInTlsThread() {
    void* block = std::malloc(4646);
    std::memset(block, 0x5d, 4646);
}

// Each thread keeps its block in dynamic thread-local storage only and stays
// until the process ends; the last one also loses a block.
void* runTlsThread(void* last) {
    holdBlockInTls();
    if (last != nullptr) loseBlockInTlsThread();
    pthread_barrier_wait(&tlsThreadsReady);
    for (;;) pause();
    return nullptr;
}

bool startTlsThreads() {
    void* library = dlopen(CDRC_PLANTED_TLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return false;
    }
    holdInTls = reinterpret_cast<HoldFunction>(dlsym(library, "cdrc_planted_tls_hold"));
    if (holdInTls == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return false;
    }
    pthread_barrier_init(&tlsThreadsReady, nullptr, kTlsThreads + 1);
    for (int i = 0; i < kTlsThreads; ++i) {
        pthread_t thread;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        const int failed = pthread_create(&thread, &attributes, runTlsThread,
                                          i == kTlsThreads - 1 ? reinterpret_cast<void*>(1) : nullptr);
        pthread_attr_destroy(&attributes);
        if (failed != 0) {
            std::fprintf(stderr, "pthread_create: %s\n", std::strerror(failed));
            return false;
        }
    }
    pthread_barrier_wait(&tlsThreadsReady);
    return true;
}

// Loads every library that `list` names; false (saying why) when one fails.
bool loadLibraries(const char* list, int* loaded) {
    std::ifstream in(list);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", list);
        return false;
    }
    std::string path;
    while (std::getline(in, path)) {
        if (path.empty()) continue;
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return false;
        }
        ++*loaded;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "libraries") == 0) {
        int loaded = 0;
        if (!loadLibraries(argv[2], &loaded)) return 2;
        std::printf("done: libraries (%d loaded)\n", loaded);
        std::fflush(stdout);  // the leak check ends the process without flushing it
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s glib|openssl|fontconfig|tls|none\n       %s libraries LIST\n", argv[0],
                     argv[0]);
        return 2;
    }
    useWithoutLoss();
    if (std::strcmp(argv[1], "glib") == 0) {
        loseGlibBlock();
    } else if (std::strcmp(argv[1], "openssl") == 0) {
        loseOpenSslObject();
    } else if (std::strcmp(argv[1], "fontconfig") == 0) {
        loseFontconfigPattern();
    } else if (std::strcmp(argv[1], "tls") == 0) {
        if (!startTlsThreads()) return 2;
    } else if (std::strcmp(argv[1], "none") != 0) {
        std::fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    std::printf("done: %s (start-up blocks lost: %d)\n", argv[1], cdrc_planted_startup_leak_lost());
    std::fflush(stdout);  // the leak check ends the process without flushing it
    return 0;
}
