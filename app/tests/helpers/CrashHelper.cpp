// Starts crash reporting against the database and DSN given, leaves a few
// breadcrumbs, then crashes in the way asked for: "segv", "abort" or "throw";
// "large-segv" first leaves two small breadcrumbs and one whose data is far
// larger than the crash handler keeps, then goes on as "segv"; "late-large-segv"
// does the same after eight small ones.

#include "reporting/ReportClient.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

[[gnu::noinline]] void crashWith(const char* mode) {
    if (std::strcmp(mode, "segv") == 0 || std::strcmp(mode, "large-segv") == 0 ||
        std::strcmp(mode, "late-large-segv") == 0) {
        // An unmapped page; not null, so the undefined-behaviour checks of a
        // sanitizer build leave the fault to the hardware.
        volatile std::uintptr_t address = 16;
        *reinterpret_cast<volatile int*>(address) = 1;
    } else if (std::strcmp(mode, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(mode, "throw") == 0) {
        throw std::runtime_error("helper gave up");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <database> <dsn> segv|abort|throw|large-segv|late-large-segv\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    crashreport::Options options;
    options.databasePath = QString::fromLocal8Bit(argv[1]);
    options.dsn = QString::fromLocal8Bit(argv[2]);
    options.release = QStringLiteral("cindrel-client@1.1.4");
    options.environment = QStringLiteral("test");
    if (crashreport::init(options) != crashreport::kInitialized) {
        return 3;
    }
    crashreport::setTag(QStringLiteral("helper"), QString::fromLatin1(argv[3]));
    const bool late = std::strcmp(argv[3], "late-large-segv") == 0;
    if (std::strcmp(argv[3], "large-segv") == 0 || late) {
        const int early = late ? 8 : 2;
        for (int i = 1; i <= early + 1; ++i) {
            crashreport::Breadcrumb crumb;
            crumb.category = QStringLiteral("helper");
            crumb.level = QStringLiteral("info");
            crumb.message = i <= early ? QStringLiteral("early %1").arg(i) : QStringLiteral("large");
            if (i > early) {
                crumb.data.insert(QStringLiteral("body"), QString(300 * 1024, QLatin1Char('x')));
            }
            crashreport::addBreadcrumb(crumb);
        }
    }
    for (int i = 1; i <= 3; ++i) {
        crashreport::Breadcrumb crumb;
        crumb.category = QStringLiteral("helper");
        crumb.level = QStringLiteral("info");
        crumb.message = QStringLiteral("before crash %1").arg(i);
        crashreport::addBreadcrumb(crumb);
    }
    std::fflush(nullptr);
    crashWith(argv[3]);
    return 0;
}
