// The update source's answer to the version check (the body of an HTTP 200
// reply): whatever it holds, the offered size is never negative and the
// installer's download path is a plain name inside the cache's "update"
// folder.

#include "FuzzSupport.h"

#include "shell/UpdateManager.h"

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QDir>

#include <memory>

namespace {

cdrc::testsupport::FakeHttpServer* g_server = nullptr;
// Set once and reused by all inputs; the expected download folder is derived from it, so it must
// match settings.cacheDir.
QString g_cacheDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_server = new cdrc::testsupport::FakeHttpServer();
    g_cacheDir = cdrc::fuzz::FreshFolder(QStringLiteral("cache"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The QByteArray constructor copies the input, so the scripted reply does not depend on the
    // fuzzer's buffer. The route has to be in place before checkUpdate sends its request.
    g_server->Route("POST", QStringLiteral("/api/appVersion/latest/info"),
                    cdrc::testsupport::FakeReply::Raw(
                        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))));
    UpdateSettings settings;
    settings.currentVersion = QStringLiteral("1.1.4");
    settings.versionCheckBaseUrl = g_server->BaseUrl();
    settings.pendingRecordPath = QDir(cdrc::fuzz::ScratchFolder()).filePath(QStringLiteral("profile/.pending_install"));
    settings.cacheDir = g_cacheDir;
    settings.allowLoopbackHttp = true;
    // A new manager for each input keeps the version, size and path of one reply from being
    // mistaken for those of the next.
    auto manager = std::make_unique<UpdateManager>(settings, nullptr);
    bool answered = false;
    // Connected before checkUpdate so that no early change is missed. A change seen while the
    // check is running stores false, and one seen after it has ended stores true, which is what
    // SpinUntil waits for.
    QObject::connect(manager.get(), &UpdateManager::checkStatusChanged, manager.get(),
                     [&] { answered = !manager->isChecking(); });
    manager->checkUpdate(true);
    FUZZ_CHECK(cdrc::fuzz::SpinUntil([&] { return answered; }), "the version check never ended");

    cdrc::fuzz::Trace("latest " + manager->latestVersion().toStdString() + ", size " +
                      std::to_string(manager->clientSize()) + ", path " + manager->downloadPath().toStdString());
    FUZZ_CHECK(manager->clientSize() >= 0, "size " + std::to_string(manager->clientSize()));
    const QString path = manager->downloadPath();
    // An empty path means no download is on offer and passes; only a non-empty one has to lie in
    // the update folder.
    if (!path.isEmpty()) {
        const QString updateFolder = QDir::cleanPath(g_cacheDir + QStringLiteral("/update"));
        // Splitting at the last slash catches climbing paths: "<cache>/update/a.exe" gives the
        // folder "<cache>/update", but "<cache>/update/../a.exe" gives "<cache>/update/..", which
        // differs and fails. With no slash the index is -1, so the folder is empty and the whole
        // path becomes the name.
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash < 0 ? QString() : path.left(slash);
        const QString name = path.mid(slash + 1);
        FUZZ_CHECK(
            folder == updateFolder && !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."),
            "download path " + path.toStdString());
    }
    // The lambda holds a reference to the local answered, so the manager must be gone before this
    // function returns.
    manager.reset();
    cdrc::fuzz::SpinOnce();
    return 0;
}
