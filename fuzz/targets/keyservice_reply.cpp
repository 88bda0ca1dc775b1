// The key service's replies to one operation of the key-service client. The
// input is the operation ("0" encrypt text, "1" decrypt text, "2" generate a
// data key, "3" decrypt a data key), then one part per reply in the order
// the client asks (sign-in, key lookup, key creation, transit call), parts
// kept apart by "%%" lines; a part is a status line and the body. Requests
// beyond the script get 500.
//
// Properties: the operation ends with exactly one Finished after exactly one
// result or failure, and every request the client makes goes to the sign-in
// path or to a transit path of the key "user-<entity id>", the id one plain
// path segment.

#include "FuzzSupport.h"

#include "crypto/OpenBaoClient.h"

#include "cdrc/testsupport/FakeHttpServer.h"

#include <QMutex>
#include <QRegularExpression>

#include <memory>

namespace {

using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;

struct Script {
    QMutex mutex;
    QList<FakeReply> replies;
    QList<QByteArray> targets;
};

cdrc::testsupport::FakeHttpServer* g_server = nullptr;
Script* g_script = nullptr;

FakeReply ParseReply(const QByteArray& part) {
    const qsizetype newline = part.indexOf('\n');
    const QByteArray statusLine = newline < 0 ? part : part.left(newline);
    bool ok = false;
    const int status = statusLine.trimmed().toInt(&ok);
    // Final statuses only: an interim one would leave the client waiting.
    return FakeReply::Raw(newline < 0 ? QByteArray() : part.mid(newline + 1), ok ? std::clamp(status, 200, 599) : 200);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_server = new cdrc::testsupport::FakeHttpServer();
    g_script = new Script;
    g_server->SetFallback([](const HttpRequestRecord& request) {
        QMutexLocker lock(&g_script->mutex);
        g_script->targets.append(request.target);
        return g_script->replies.isEmpty() ? FakeReply::Raw("", 500) : g_script->replies.takeFirst();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<QByteArray> parts = cdrc::fuzz::SplitParts(cdrc::fuzz::View(data, size));
    {
        QMutexLocker lock(&g_script->mutex);
        g_script->replies.clear();
        g_script->targets.clear();
        for (qsizetype i = 1; i < parts.size() && i <= 4; ++i) {
            g_script->replies.append(ParseReply(parts[i]));
        }
    }
    const int operation = parts.value(0).isEmpty() ? 0 : parts[0].at(0) & 3;
    const QString jwt = QStringLiteral("aGVhZA.Ym9keQ.c2ln");

    auto client = std::make_unique<cdrc::OpenBaoClient>(g_server->BaseUrl());
    int results = 0;
    int failures = 0;
    int finished = 0;
    QObject::connect(client.get(), &cdrc::OpenBaoClient::EncryptTextFinished, [&] { ++results; });
    QObject::connect(client.get(), &cdrc::OpenBaoClient::DecryptTextFinished, [&] { ++results; });
    QObject::connect(client.get(), &cdrc::OpenBaoClient::DataKeyGenerated, [&] { ++results; });
    QObject::connect(client.get(), &cdrc::OpenBaoClient::DataKeyDecrypted, [&] { ++results; });
    QObject::connect(client.get(), &cdrc::OpenBaoClient::Failed, [&](const cdrc::Notification& failure) {
        ++failures;
        cdrc::fuzz::Trace("failure " + failure.DefaultText().toStdString());
        FUZZ_CHECK(failure.type == cdrc::Notification::kError, "a failure that is no error");
    });
    QObject::connect(client.get(), &cdrc::OpenBaoClient::Finished, [&] {
        ++finished;
        FUZZ_CHECK(results + failures == 1, "Finished after " + std::to_string(results) + " results and " +
                                                std::to_string(failures) + " failures");
    });
    switch (operation) {
    case 0: client->EncryptText(jwt, QStringLiteral("domain key")); break;
    case 1: client->DecryptText(jwt, QStringLiteral("vault:v1:abc")); break;
    case 2: client->GenerateDataKey(jwt); break;
    default: client->DecryptDataKey(jwt, QStringLiteral("vault:v1:abc")); break;
    }
    FUZZ_CHECK(cdrc::fuzz::SpinUntil([&] { return finished > 0; }), "the operation never finished");
    cdrc::fuzz::SpinOnce();
    FUZZ_CHECK(finished == 1, "Finished came " + std::to_string(finished) + " times");
    client.reset();
    cdrc::fuzz::Trace(std::to_string(results) + " result(s), " + std::to_string(failures) + " failure(s)");

    static const QRegularExpression kTransitPath(QStringLiteral(
        "^/v1/transit/(keys|encrypt|decrypt|datakey/plaintext)/user-(?:[^/?#%\\\\]|%(?![2][fF]|5[cC]))+$"));
    QMutexLocker lock(&g_script->mutex);
    for (qsizetype i = 0; i < g_script->targets.size(); ++i) {
        const QString target = QString::fromLatin1(g_script->targets[i]);
        FUZZ_CHECK(i == 0 ? target == QLatin1String("/v1/auth/jwt/login") : kTransitPath.match(target).hasMatch(),
                   "request " + std::to_string(i) + " went to " + target.toStdString());
    }
    return 0;
}
