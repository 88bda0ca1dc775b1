// The sanitizers' options of every program of a sanitizer build (linked into
// each by cdrc_link_sanitizer_options, cmake/CdrcTargets.cmake), so that a
// program runs with them however it is started: by CTest, which empties the
// sanitizers' variables for every test, by a script or by hand. Options in
// ASAN_OPTIONS, LSAN_OPTIONS or UBSAN_OPTIONS are read after these and win.
//
// intercept_tls_get_addr=0: the runtimes of GCC up to 13 and LLVM up to 16
// (GCC 12's here, clang 14's for the fuzzers) take a block of dynamic
// thread-local storage (that of a library loaded at run time: GStreamer and
// Qt plug-ins, GIO modules) whose address modulo 4096 is 16 for one carrying
// glibc 2.19's header, and read the two words before it as a range; the leak
// check's thread tracer then faults scanning it, after the tests passed.
// Without the interception the check still sees what such blocks hold:
// glibc allocates them with malloc and keeps them in each thread's vector of
// them, which the thread's static storage points to (the "tls" case of
// testsupport/leaks/PlantedLeak.cpp shows both).

extern "C" {

const char* __asan_default_options() { return CDRC_ASAN_DEFAULT_OPTIONS; }
const char* __lsan_default_options() { return CDRC_LSAN_DEFAULT_OPTIONS; }
const char* __ubsan_default_options() { return CDRC_UBSAN_DEFAULT_OPTIONS; }
}
