// The pending-install record ".pending_install" read at start. "@SCRATCH@"
// in the input stands for this run's scratch folder, so that seeds can name
// an installer inside the cache's "update" folder and one outside it.
// Whatever the record says, a file outside the update folder is never
// deleted, and a restored pending install names an existing installer.

#include "FuzzSupport.h"

#include "shell/UpdateManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

QString g_cacheDir;
QString g_outsideInstaller;
QString g_staleInstaller;

void Touch(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("#!/bin/sh\n") != 10) {
        cdrc::fuzz::Violation("fixture written", "cannot write " + path.toStdString());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_cacheDir = cdrc::fuzz::FreshFolder(QStringLiteral("cache"));
    QDir().mkpath(g_cacheDir + QStringLiteral("/update"));
    g_staleInstaller = g_cacheDir + QStringLiteral("/update/CindrelSetup-1.0.0.run");
    g_outsideInstaller = cdrc::fuzz::FreshFolder(QStringLiteral("outside")) + QStringLiteral("/CindrelSetup-1.0.0.run");
    Touch(g_outsideInstaller);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Touch(g_staleInstaller);
    const QString recordPath = QDir(cdrc::fuzz::ScratchFolder()).filePath(QStringLiteral("profile/.pending_install"));
    QDir().mkpath(QFileInfo(recordPath).absolutePath());
    QByteArray record(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    record.replace("@SCRATCH@", cdrc::fuzz::ScratchFolder().toUtf8());
    {
        QFile file(recordPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(record) != record.size()) {
            cdrc::fuzz::Violation("input written", "cannot write " + recordPath.toStdString());
        }
    }

    UpdateSettings settings;
    settings.currentVersion = QStringLiteral("1.1.4");
    settings.versionCheckBaseUrl = QStringLiteral("http://127.0.0.1:9");
    settings.pendingRecordPath = recordPath;
    settings.cacheDir = g_cacheDir;
    auto manager = std::make_unique<UpdateManager>(settings, nullptr);

    FUZZ_CHECK(QFileInfo::exists(g_outsideInstaller), "an installer outside the update folder was deleted");
    cdrc::fuzz::Trace(manager->hasPendingInstall() ? "pending " + manager->pendingInstallerPath().toStdString()
                                                   : std::string("nothing pending"));
    if (manager->hasPendingInstall()) {
        FUZZ_CHECK(QFileInfo::exists(manager->pendingInstallerPath()),
                   "restored a missing installer " + manager->pendingInstallerPath().toStdString());
    }
    manager.reset();
    cdrc::fuzz::SpinOnce();
    return 0;
}
