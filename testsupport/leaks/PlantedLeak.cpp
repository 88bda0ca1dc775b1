// A program that loses memory on purpose, for the test that the leak check's
// suppressions (LeakSuppressions.cpp, scripts/lsan.supp) name only the
// libraries' one-time allocations: a block from g_malloc, an OpenSSL object
// and a fontconfig pattern, each made by a function of this program and then
// dropped, must still be reported at exit, and so must the block that a
// library's start-up code loses (PlantedStartupLeak.cpp, with
// CDRC_PLANTED_STARTUP_LEAK set).
//
//   cdrc_planted_leak glib|openssl|fontconfig|none
//
// "none" loses nothing: with the libraries loaded and used the same way, the
// check at exit must find no leak (GLib's dropped first quark block, made
// while the library loaded, is not counted).

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s glib|openssl|fontconfig|none\n", argv[0]);
        return 2;
    }
    useWithoutLoss();
    if (std::strcmp(argv[1], "glib") == 0) {
        loseGlibBlock();
    } else if (std::strcmp(argv[1], "openssl") == 0) {
        loseOpenSslObject();
    } else if (std::strcmp(argv[1], "fontconfig") == 0) {
        loseFontconfigPattern();
    } else if (std::strcmp(argv[1], "none") != 0) {
        std::fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    std::printf("done: %s (start-up blocks lost: %d)\n", argv[1], cdrc_planted_startup_leak_lost());
    return 0;
}
