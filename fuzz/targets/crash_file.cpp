// The crash file a crashed process left, read at the next start: whatever
// it holds, reading it ends and gives an event or nothing.

#include "FuzzSupport.h"

#include "reporting/CrashCapture.h"

#include <QDir>
#include <QFile>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString path = QDir(cdrc::fuzz::ScratchFolder()).filePath(QStringLiteral("last.crash"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
            cdrc::fuzz::Violation("input written", "cannot write " + path.toStdString());
        }
    }
    const std::optional<QCborMap> event = crashreport::readCrashFile(path);
    cdrc::fuzz::Trace(event ? "event" : "no event");
    FUZZ_CHECK(!event || size > 0, "an empty crash file gave an event");
    return 0;
}
