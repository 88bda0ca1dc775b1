// The key service's replies to one operation of the key-service client. The
// input is the operation ("0" encrypt text, "1" decrypt text, "2" generate a
// data key, "3" decrypt a data key), then one part per reply in the order
// the client asks (sign-in, key lookup, key creation, transit call), parts
// kept apart by "%%" lines; a part is a status line and the body. Requests
// beyond the script get 500.
//
// Properties: the operation ends with exactly one Finished after exactly one
// result or failure, every request the client makes goes to the sign-in
// path or to a transit path of the key "user-<entity id>", the id one plain
// path segment, and carries only the headers the client and the network
// library write, the key-service token among them made of visible ASCII
// alone (a token from the reply never adds a header of its own).

#include "FuzzSupport.h"
#include "ScriptedReplies.h"

#include "crypto/OpenBaoClient.h"

#include <QRegularExpression>

#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::SharedScriptedServer();  // with the application object
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cdrc::fuzz::ScriptedServer& server = cdrc::fuzz::SharedScriptedServer();
    const QList<QByteArray> parts = cdrc::fuzz::SplitParts(cdrc::fuzz::View(data, size));
    server.Play(parts.mid(1, 4));
    const int operation = parts.value(0).isEmpty() ? 0 : parts[0].at(0) & 3;
    const QString jwt = QStringLiteral("aGVhZA.Ym9keQ.c2ln");

    auto client = std::make_unique<cdrc::OpenBaoClient>(server.BaseUrl());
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
    const QList<cdrc::testsupport::HttpRequestRecord> requests = server.Requests();
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const QString target = QString::fromLatin1(requests[i].target);
        FUZZ_CHECK(i == 0 ? target == QLatin1String("/v1/auth/jwt/login") : kTransitPath.match(target).hasMatch(),
                   "request " + std::to_string(i) + " went to " + target.toStdString());
        for (const auto& [name, value] : requests[i].headers) {
            FUZZ_CHECK(
                cdrc::fuzz::IsNetworkLibraryHeader(name) || name.compare("x-vault-token", Qt::CaseInsensitive) == 0,
                "request " + std::to_string(i) + " carried the header " + name.toStdString() + ": " +
                    value.toStdString());
            if (name.compare("x-vault-token", Qt::CaseInsensitive) == 0) {
                FUZZ_CHECK(cdrc::fuzz::IsVisibleAscii(value),
                           "request " + std::to_string(i) + " carried the token " + value.toHex().toStdString());
            }
        }
    }
    return 0;
}
