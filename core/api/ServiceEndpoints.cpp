#include "cdrc/ServiceEndpoints.h"

#include "cdrc/LoopbackAddress.h"
#include "runtime/Log.h"

#include <cstdlib>
#include <optional>

namespace cdrc {

namespace {

// Written once on the main thread before any reader exists, then only read.
QString& StoredSsoServiceUrl() {
    static QString value;
    return value;
}

QString& StoredOpenBaoServiceUrl() {
    static QString value;
    return value;
}

// The trimmed value of an environment variable that is set and not blank;
// read anew every time.
std::optional<QString> EnvironmentOverride(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') {
        return std::nullopt;
    }
    QString value = QString::fromUtf8(raw).trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

// An address override counts only when it names a local service: the
// key-service login sends the user's token to it.
std::optional<QString> AddressOverride(const char* name) {
    std::optional<QString> value = EnvironmentOverride(name);
    if (value && !IsLoopbackServiceAddress(*value)) {
        LogWarning(QStringLiteral("service address override ignored: not on a loopback host"),
                   {{QStringLiteral("variable"), QString::fromLatin1(name)}});
        return std::nullopt;
    }
    return value;
}

}  // namespace

void SetServiceEndpoints(const QString& ssoServiceUrl, const QString& keyServiceUrl) {
    StoredSsoServiceUrl() = ssoServiceUrl.trimmed();
    StoredOpenBaoServiceUrl() = keyServiceUrl.trimmed();
}

QString ConfiguredSsoServiceUrl() { return StoredSsoServiceUrl(); }

QString ConfiguredOpenBaoServiceUrl() { return StoredOpenBaoServiceUrl(); }

QString ResolveSsoServiceUrl() {
    return AddressOverride("QV_TEST_SSO_SERVICE_URL").value_or(ConfiguredSsoServiceUrl());
}

QString ResolveOpenBaoServiceUrl() {
    return AddressOverride("QV_TEST_OPENBAO_SERVICE_URL").value_or(ConfiguredOpenBaoServiceUrl());
}

QString ResolveOpenBaoJwt(const QString& fallbackToken) {
    if (std::optional<QString> jwt = EnvironmentOverride("QV_OPENBAO_JWT")) {
        return *jwt;
    }
    if (std::optional<QString> idToken = EnvironmentOverride("CASDOOR_ID_TOKEN")) {
        return *idToken;
    }
    return fallbackToken.trimmed();
}

}  // namespace cdrc
