#pragma once

#include <QString>

// Per-user settings as the REST client, the updaters and the readers see
// them: the access token and a small persistent key/value store.
class UserConfigInterface {
public:
    virtual QString GetUserAccessToken() = 0;
    virtual void SetUserConfig(const QString& key, const QString& value) = 0;
    // A null QString when the key was never written.
    virtual QString GetUserConfig(const QString& key) = 0;

protected:
    // Owners delete the concrete object, never through this interface.
    ~UserConfigInterface() = default;
};
