// The REST server's answer to the billing-status request. The input is the
// reply: a status line and the body.
//
// Properties: every request ends in exactly one answer; a fetched status is
// the reply's "data" object and comes only with resultCode 200; a failure has
// a text unless the server's own resultDesc or msg was empty.

#include "FuzzSupport.h"
#include "ScriptedReplies.h"

#include "shell/ArrearsManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::SharedScriptedServer();  // with the application object
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cdrc::fuzz::ScriptedServer& server = cdrc::fuzz::SharedScriptedServer();
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    server.Play({input});
    const QByteArray body = cdrc::fuzz::ScriptedReply(input).body;

    auto manager = std::make_unique<ArrearsManager>(server.BaseUrl(), nullptr);
    int fetched = 0;
    int failed = 0;
    QVariantMap overview;
    QString failure;
    QObject::connect(manager.get(), &ArrearsManager::arrearsOverviewFetched, [&](const QVariantMap& result) {
        ++fetched;
        overview = result;
    });
    QObject::connect(manager.get(), &ArrearsManager::arrearsOverviewFetchFailed, [&](const QString& error) {
        ++failed;
        failure = error;
    });
    manager->getArrearsOverview(QStringLiteral("fuzz-token"));
    FUZZ_CHECK(cdrc::fuzz::SpinUntil([&] { return fetched + failed > 0; }), "the request never ended");
    cdrc::fuzz::SpinOnce();
    FUZZ_CHECK(fetched + failed == 1,
               std::to_string(fetched) + " answers and " + std::to_string(failed) + " failures of one request");
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (fetched == 1) {
        cdrc::fuzz::Trace("fetched");
        FUZZ_CHECK(document.isObject(), "a status fetched from a reply that is no JSON object");
        const QJsonObject root = document.object();
        FUZZ_CHECK(root.value(QLatin1String("resultCode")).isDouble() &&
                       root.value(QLatin1String("resultCode")).toInt() == 200,
                   "a status fetched without resultCode 200");
        FUZZ_CHECK(overview == root.value(QLatin1String("data")).toObject().toVariantMap(),
                   "the status is not the reply's data");
    } else {
        cdrc::fuzz::Trace("failed: " + failure.toStdString());
        if (failure.isEmpty()) {
            const QJsonObject root = document.object();
            const bool serverText =
                root.value(QLatin1String("resultDesc")).isString() || root.value(QLatin1String("msg")).isString();
            FUZZ_CHECK(serverText, "a failure without text");
        }
    }
    manager.reset();
    cdrc::fuzz::SpinOnce();
    return 0;
}
