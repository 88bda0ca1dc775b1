// The servers' answers to one sign-in: the REST server's reply to the login
// callback, the sign-on server's account record (asked for when the token's
// claims do not name the user) and its answer to a user search made once
// signed in. The input is one part per reply in that order, parts kept apart
// by "%%" lines; a part is a status line and the body. Requests beyond the
// script get 500.
//
// Properties: the sign-in ends in exactly one success or failure; a success
// names the user and hands over a token made of visible ASCII; a search ends
// in exactly one answer; and every request carries only the headers the
// helper and the network library write, the token in "Authorization:
// Bearer" made of visible ASCII alone (a token from a reply never adds a
// header of its own).

#include "FuzzSupport.h"
#include "ScriptedReplies.h"

#include "shell/CasdoorHelper.h"

#include <memory>

namespace {

using cdrc::testsupport::HttpRequestRecord;

void CheckHeaders(const HttpRequestRecord& request) {
    for (const auto& [name, value] : request.headers) {
        const bool authorization = name.compare("authorization", Qt::CaseInsensitive) == 0;
        FUZZ_CHECK(
            authorization || cdrc::fuzz::IsNetworkLibraryHeader(name) ||
                name.compare("accept", Qt::CaseInsensitive) == 0,
            request.path.toStdString() + " carried the header " + name.toStdString() + ": " + value.toStdString());
        if (authorization) {
            FUZZ_CHECK(value.startsWith("Bearer ") && cdrc::fuzz::IsVisibleAscii(value.mid(7)),
                       request.path.toStdString() + " carried the authorisation " + value.toHex().toStdString());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::SharedScriptedServer();  // with the application object
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cdrc::fuzz::ScriptedServer& server = cdrc::fuzz::SharedScriptedServer();
    const QList<QByteArray> parts = cdrc::fuzz::SplitParts(cdrc::fuzz::View(data, size));
    server.Play(parts.mid(0, 3));

    SignOnSettings settings;
    settings.endpoint = server.BaseUrl();
    settings.apiBaseUrl = server.BaseUrl();
    settings.clientId = QStringLiteral("fuzz-client");
    settings.redirectUri = QStringLiteral("brenvo://callback");
    auto helper = std::make_unique<CasdoorHelper>(settings);
    int successes = 0;
    int failures = 0;
    QVariantMap user;
    QObject::connect(helper.get(), &CasdoorHelper::loginSuccess, [&](const QVariantMap& signedIn) {
        ++successes;
        user = signedIn;
    });
    QObject::connect(helper.get(), &CasdoorHelper::loginFailed, [&](const QString& message) {
        ++failures;
        cdrc::fuzz::Trace("failure " + message.toStdString());
    });

    helper->getSigninUrl();
    helper->handleAuthCode(QStringLiteral("fuzz-code"), helper->getStateValue());
    FUZZ_CHECK(cdrc::fuzz::SpinUntil([&] { return successes + failures > 0; }), "the sign-in never ended");
    cdrc::fuzz::SpinOnce();
    FUZZ_CHECK(successes + failures == 1,
               std::to_string(successes) + " successes and " + std::to_string(failures) + " failures of one sign-in");
    if (successes == 1) {
        const QString token = user.value(QStringLiteral("token")).toString();
        FUZZ_CHECK(cdrc::fuzz::IsVisibleAscii(token.toUtf8()), "signed in with the token " + token.toStdString());
        FUZZ_CHECK(!user.value(QStringLiteral("userName")).toString().isEmpty() &&
                       !user.value(QStringLiteral("authUserId")).toString().isEmpty(),
                   "signed in without naming the user");
        int answers = 0;
        QObject::connect(helper.get(), &CasdoorHelper::userSearchCompleted, [&] { ++answers; });
        QObject::connect(helper.get(), &CasdoorHelper::userSearchFailed, [&] { ++answers; });
        helper->searchUser(QStringLiteral("bob"));
        FUZZ_CHECK(cdrc::fuzz::SpinUntil([&] { return answers > 0; }), "the search never ended");
        cdrc::fuzz::SpinOnce();
        FUZZ_CHECK(answers == 1, std::to_string(answers) + " answers to one search");
        cdrc::fuzz::Trace("signed in");
    }
    helper.reset();
    cdrc::fuzz::SpinOnce();

    for (const HttpRequestRecord& request : server.Requests()) {
        CheckHeaders(request);
    }
    return 0;
}
