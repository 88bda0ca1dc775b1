#include "cdrc/testsupport/LeakCheckedExit.h"

#include "cdrc/testsupport/TestSupport.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define CDRC_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CDRC_LEAK_CHECK 1
#endif
#endif

#ifdef CDRC_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace cdrc::testsupport {

void ExitAfterLeakCheck(int status) {
#ifdef CDRC_LEAK_CHECK
    // The check the exit handlers run, with its options: when it finds a
    // leak, it ends the process with its status (exitcode) after its report.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

void EndTestChild(const QStringList& failures, TempDir& made) {
    for (const QString& failure : failures) std::fprintf(stderr, "%s\n", qPrintable(failure));
    std::fflush(stderr);
    if (!made.remove()) std::fprintf(stderr, "cannot remove %s\n", qPrintable(made.path()));
    ExitAfterLeakCheck(failures.isEmpty() ? 0 : 1);
}

}  // namespace cdrc::testsupport
