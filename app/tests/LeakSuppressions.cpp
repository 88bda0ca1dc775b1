// Leak-checker suppressions of the shell tests only (read by LeakSanitizer at
// exit, in addition to scripts/lsan.supp). Now and then, when the TLS tests
// run in parallel, OpenSSL state behind Qt's TLS backend is reported; its
// stack ends inside libcrypto, built without frame pointers. Kept here rather
// than in the shared file so that leaks through OpenSSL in the crypto
// libraries' tests stay visible. GLib, under the transfer library, keeps a
// table it allocates while it loads for the whole process; its stack ends in
// g_malloc for the same reason.

extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libglib-2.0.so\n"; }
