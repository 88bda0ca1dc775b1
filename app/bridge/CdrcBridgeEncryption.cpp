// Sealing local files for a security domain: a free name for the sealed file,
// and the checked request handed to the core's encryption jobs. The jobs'
// events come back through the relays (CdrcBridgeRelays.cpp).

#include "bridge/CdrcBridge.h"

#include "cdrc/PrivateFolders.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

constexpr int kLargestCopyNumber = 9999;

QString sealedName(const QString& folder, const QString& name) { return QDir::cleanPath(QDir(folder).filePath(name)); }

QString absoluteClean(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Something stands at the path (a folder too), or a running job of this
// session is about to write its file there.
template <typename Jobs>
bool targetTaken(const Jobs& runningJobs, const QString& path) {
    if (QFileInfo::exists(path)) return true;
    if (runningJobs.isEmpty()) return false;
    const QString absolute = absoluteClean(path);
    return std::any_of(runningJobs.cbegin(), runningJobs.cend(),
                       [&](const auto& job) { return absoluteClean(job.target) == absolute; });
}

}  // namespace

QString CdrcBridge::encryptedTargetFilePath(const QString& sourceFile, const QString& outputDir) const {
    const QFileInfo source(sourceFile.trimmed());
    const QString name = source.fileName().trimmed();
    if (name.isEmpty()) return QString();
    QString folder = outputDir.trimmed();
    if (folder.isEmpty()) folder = source.absolutePath().trimmed();
    if (folder.isEmpty()) return QString();

    const QString first = sealedName(folder, name + QStringLiteral(".sealed"));
    if (!targetTaken(pendingEncryptions, first)) return first;
    for (int n = 1; n <= kLargestCopyNumber; ++n) {
        const QString candidate = sealedName(folder, name + QStringLiteral(" (%1).sealed").arg(n));
        if (!targetTaken(pendingEncryptions, candidate)) return candidate;
    }
    return QString();
}

void CdrcBridge::encryptFile(const QString& sourceFile, const QString& targetFile, const QString& publicKey) {
    const QString source = sourceFile.trimmed();
    const QString target = targetFile.trimmed();
    const QString key = publicKey.trimmed();
    const auto refuse = [&](const QString& line, const cdrc::Notification& notification) {
        qWarning().noquote() << QStringLiteral("[CdrcBridge] encryptFile rejected because ") + line;
        emit encryptFileFailed(0, source, target, notification);
    };
    const auto error = [](cdrc::Notification::NotificationCode code) {
        return cdrc::Notification(code, cdrc::Notification::kError);
    };
    const QString pair = QStringLiteral(" source=\"%1\" target=\"%2\"").arg(source, target);

    if (!hasSession()) {
        refuse(QStringLiteral("UserAssets is not initialized") + pair, cdrc::Notification());
        return;
    }
    if (source.isEmpty()) {
        refuse(QStringLiteral("source file is empty"), error(cdrc::Notification::kCryptoEncryptSourceFileEmpty));
        return;
    }
    if (!QFileInfo(source).isFile()) {
        refuse(QStringLiteral("source file was not found source=\"%1\"").arg(source),
               cdrc::Notification(cdrc::Notification::kCryptoEncryptSourceFileNotFound, cdrc::Notification::kError,
                                  {{QStringLiteral("path"), source}}));
        return;
    }
    if (target.isEmpty()) {
        refuse(QStringLiteral("target file is empty source=\"%1\"").arg(source),
               error(cdrc::Notification::kCryptoEncryptDestinationFileEmpty));
        return;
    }
    const QFileInfo targetInfo(target);
    if (targetInfo.fileName().trimmed().isEmpty() || targetInfo.isDir()) {
        refuse(QStringLiteral("target path is not a file") + pair, cdrc::Notification());
        return;
    }
    if (absoluteClean(source) == absoluteClean(target)) {
        refuse(QStringLiteral("source and target are the same source=\"%1\"").arg(source), cdrc::Notification());
        return;
    }
    // A job only ever writes a new file: it would replace what stands there
    // (or what a running job of this session is about to write), and a file
    // left from before would look like the job's result.
    if (targetTaken(pendingEncryptions, target)) {
        refuse(QStringLiteral("target file already exists") + pair, cdrc::Notification());
        return;
    }
    if (key.isEmpty()) {
        refuse(QStringLiteral("public key is empty") + pair, error(cdrc::Notification::kCryptoEncryptPublicKeyEmpty));
        return;
    }
    // Folders made for the sealed file are the user's alone, as the file is.
    if (!cdrc::detail::MakePrivatePath(targetInfo.absolutePath())) {
        refuse(QStringLiteral("target parent cannot be created") + pair, cdrc::Notification());
        return;
    }

    cdrc::Handle handle = userAssets->EncryptFile(source, target, key);
    const uint32_t id = handle.Id();
    // Starting the job emits its start event at once: the entry comes first.
    pendingEncryptions.insert(id, {source, target});
    qInfo().noquote() << QStringLiteral("[CdrcBridge] encryptFile submitted operationId=%1").arg(id) + pair;
    handle.Start();
}
