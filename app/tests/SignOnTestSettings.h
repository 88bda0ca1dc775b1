#pragma once

#include "shell/CasdoorHelper.h"

#include <QString>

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
