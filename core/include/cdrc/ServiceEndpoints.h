#pragma once

// Base addresses of the sign-on server and the key service. The desktop
// program sets them once at start-up, before any other thread resolves them;
// environment variables may override them with addresses of local test
// services (and the key-service login token) for unattended and test runs.

#include <QString>

namespace cdrc {

// Stores both addresses, each trimmed, replacing earlier values. No checks.
void SetServiceEndpoints(const QString& ssoServiceUrl, const QString& keyServiceUrl);

// The stored addresses; empty when never set.
QString ConfiguredSsoServiceUrl();
QString ConfiguredOpenBaoServiceUrl();

// QV_TEST_SSO_SERVICE_URL when set, not blank and a loopback service address
// (trimmed; IsLoopbackServiceAddress), else the configured sign-on address.
QString ResolveSsoServiceUrl();
// QV_TEST_OPENBAO_SERVICE_URL under the same rule, else the configured
// key-service address.
QString ResolveOpenBaoServiceUrl();
// QV_OPENBAO_JWT, else CASDOOR_ID_TOKEN (each trimmed, when not blank), else
// the fallback trimmed.
QString ResolveOpenBaoJwt(const QString& fallbackToken);

}  // namespace cdrc
