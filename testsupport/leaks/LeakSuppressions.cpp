// What the leak check at exit must not count in the test programs that load
// GLib, GStreamer and OpenSSL (linked into them; see cdrc_add_gtest_folder's
// LIBRARY_LEAKS), and nothing else: memory this code or the libraries lose
// while they load or while the tests run is reported, allocated through
// g_malloc, OpenSSL or anything else (testsupport/leaks/PlantedLeak.cpp shows
// it).
//
// - GLib builds its quark table in its library constructor and, when the
//   table grows, drops the first block on purpose (lookups run without a
//   lock); GStreamer's types make it grow. The libraries have no frame
//   pointers, so the block's stack at exit ends at g_malloc and cannot be told
//   from any other. Instead, that one block is found once the libraries have
//   loaded, by what it holds (a quark of this program's own at its number),
//   among the blocks GLib's data points to, and left out of the check.
// - OpenSSL keeps per-thread state (random generators, the error queue) that
//   a thread frees when it ends; its clean-up at exit deletes the thread key
//   first, so the state of threads of GLib, GStreamer or Qt that end after it
//   is lost. The programs ask OpenSSL to leave its state to the end of the
//   process, before anything uses it, so that no thread's state is orphaned.
// - What the suppressions below name, each under a comment that says what it
//   hides (testsupport/leaks/planted_leak_test.py reads them as it reads
//   scripts/lsan.supp and judges them alike).

#include <glib.h>
#include <link.h>
#include <openssl/crypto.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The allocator's queries (GCC ships no header of them).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {

constexpr char kMarker[] = "cdrc-leak-check-quark-marker";

struct QuarkSearch {
    GQuark quark;
    std::vector<const void*> found;
};

// Every heap block that GLib's writable data points to and that holds the
// marker's string at the marker's number.
int SearchGlibData(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<QuarkSearch*>(data);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libglib-2.0.so") == nullptr) return 0;
    const std::size_t slot = search->quark * sizeof(const char*);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
        const std::uintptr_t begin = (info->dlpi_addr + segment.p_vaddr + 7) & ~std::uintptr_t{7};
        const std::uintptr_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
        for (std::uintptr_t at = begin; at + sizeof(void*) <= end; at += sizeof(void*)) {
            const void* block = *reinterpret_cast<const void* const*>(at);
            if (block == nullptr || !__sanitizer_get_ownership(block)) continue;
            if (__sanitizer_get_allocated_size(block) < slot + sizeof(const char*)) continue;
            if (static_cast<const char* const*>(block)[search->quark] == kMarker) search->found.push_back(block);
        }
    }
    return 0;
}

// The first of the program's own constructors: the libraries have loaded.
[[gnu::constructor(101)]] void PrepareLeakCheck() {
    QuarkSearch search{g_quark_from_static_string(kMarker), {}};
    dl_iterate_phdr(SearchGlibData, &search);
    if (search.found.size() != 1) {
        std::fprintf(stderr,
                     "leak check: found %zu blocks of GLib's quark table (quark %u) instead of 1; "
                     "the block GLib drops could not be told from a leak\n",
                     search.found.size(), search.quark);
        std::abort();
    }
    __lsan_ignore_object(search.found.front());
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() {
    return R"supp(
# GStreamer's SCTP element starts its SCTP stack with the first association
# of the process and stops it with the last; when the stack refuses to stop
# because a closed association is still winding down, the next transfer
# starts it again over the old one and the old tables are lost. The plug-in
# (libgstsctp.so) exports no function names, so its allocations are named by
# the plug-in: with the fast unwinder that the tests use, a stack shows the
# plug-in only for memory its own code allocated.
leak:libgstsctp.so
)supp";
}
