// A process that runs one file job of the core the way the program does
// (copy, seal, unseal, or an import's reservation and copy), with the
// program's record of files in flight, for the tests and probes that kill it
// in the middle. Usage:
//   core_file_job_child <record folder> copy|seal|unseal|import|whole <source> <destination> [<key hex>]
// ("whole" writes the source's bytes to the destination as the program writes
// its own small files: crash reports, installer signatures, records).
// It prints "reserved <path>" once an import holds its name, "writing" when
// the job first hands written bytes to the disk and, with CDRC_PAUSE_WRITING
// set, stops there for good (to be killed); otherwise it prints "done" once
// the job has ended and exits 0.

#include "cdrc/FilesInFlight.h"
#include "crypto/CryptoManager.h"
#include "crypto/FileCopyManager.h"
#include "ops/instance/ImportTargetPath.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_told{false};

void Say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

// Every job hands each further window of written bytes to the disk through
// here: the first time tells that the job is writing.
extern "C" int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
    static const auto next =
        reinterpret_cast<int (*)(int, off_t, off_t, unsigned int)>(::dlsym(RTLD_NEXT, "sync_file_range"));
    if (!g_told.exchange(true)) {
        Say("writing");
        if (std::getenv("CDRC_PAUSE_WRITING") != nullptr) {
            for (;;) ::pause();
        }
    }
    return next(fd, offset, length, flags);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr,
                     "usage: %s <record folder> copy|seal|unseal|import|whole <source> <destination> [<key hex>]\n",
                     argv[0]);
        return 2;
    }
    if (!cdrc::KeepFilesInFlightRecord(args[1])) {
        std::fprintf(stderr, "cannot keep a record in %s\n", argv[1]);
        return 2;
    }
    const QString mode = args[2];
    const QString source = args[3];
    QString destination = args[4];
    const QString key = args.value(5);

    if (mode == QLatin1String("whole")) {
        QFile in(source);
        QString reason;
        if (!in.open(QIODevice::ReadOnly) || !cdrc::WriteFileWhole(destination, in.readAll(), &reason)) {
            std::fprintf(stderr, "cannot write %s: %s\n", argv[4], reason.toUtf8().constData());
            return 1;
        }
        Say("done");
        return 0;
    }

    std::unique_ptr<cdrc::FileJobManager> manager;
    // An import's reservation is never settled here: a kill comes first, or
    // the process ends after the job and the next start settles it.
    cdrc::ReservedTarget reservation;
    if (mode == QLatin1String("copy") || mode == QLatin1String("import")) {
        auto copy = std::make_unique<cdrc::FileCopyManager>();
        if (mode == QLatin1String("import")) {
            // The import's own steps: the target's name is reserved in the
            // instance's disk, then the job writes its output there.
            reservation = cdrc::ReserveUniqueTargetPath(destination + QLatin1Char('/') + QFileInfo(source).fileName());
            if (!reservation.reserved) return 3;
            destination = reservation.path;
            Say(("reserved " + destination.toStdString()).c_str());
            copy->CopyFile(source, destination);
        } else {
            copy->CopyFile(source, destination);
        }
        manager = std::move(copy);
    } else if (mode == QLatin1String("seal") || mode == QLatin1String("unseal")) {
        auto crypto = std::make_unique<cdrc::CryptoManager>();
        if (mode == QLatin1String("seal")) {
            crypto->EncryptFile(source, destination, key);
        } else {
            crypto->DecryptFile(source, destination, key);
        }
        manager = std::move(crypto);
    } else {
        return 2;
    }
    int failures = 0;
    QObject::connect(manager.get(), &cdrc::FileJobManager::Message, &app, [&](uint32_t, const cdrc::Notification& n) {
        std::fprintf(stderr, "job failed: %s\n", n.DefaultText().toUtf8().constData());
        ++failures;
    });
    QObject::connect(manager.get(), &cdrc::FileJobManager::Finish, &app, [&] { app.exit(failures == 0 ? 0 : 1); });
    QObject::connect(manager.get(), &cdrc::FileJobManager::Canceled, &app, [&] { app.exit(1); });
    const int result = app.exec();
    Say("done");
    return result;
}
