#pragma once

#include "shell/CasdoorHelper.h"

#include <QString>

#include <chrono>

// The sign-on settings the shell's tests give a helper whose sign-on server and
// REST server are both the fake at `baseUrl`.
inline SignOnSettings SignOnSettingsFor(const QString& baseUrl) {
    SignOnSettings settings;
    settings.endpoint = baseUrl;
    settings.apiBaseUrl = baseUrl;
    settings.clientId = QStringLiteral("8ed4f27f34105a5ec145");
    settings.redirectUri = QStringLiteral("https://127.0.0.1/callback/");
    return settings;
}

// `settings` with every deadline of the sign-on client (the whole sign-in, the
// callback, the account, the user search) set to `deadline`.
inline SignOnSettings WithEveryDeadline(SignOnSettings settings, std::chrono::milliseconds deadline) {
    settings.loginWatchdog = settings.loginCallbackTimeout = settings.accountTimeout = settings.userSearchTimeout =
        deadline;
    return settings;
}
