#pragma once

// Per-user settings held in memory, for tests of code that only needs the
// access token and a few key/value settings (REST calls, updaters).

#include "db/UserConfigInterface.h"

#include <QHash>
#include <QString>

#include <utility>

namespace cdrc::testsupport {

class MemoryUserConfig final : public UserConfigInterface {
public:
    explicit MemoryUserConfig(QString accessToken = {}) : token_(std::move(accessToken)) {}

    QString GetUserAccessToken() override { return token_; }
    void SetUserConfig(const QString& key, const QString& value) override { values_.insert(key, value); }
    QString GetUserConfig(const QString& key) override { return values_.value(key); }

    void SetToken(const QString& token) { token_ = token; }
    bool Contains(const QString& key) const { return values_.contains(key); }

private:
    QString token_;
    QHash<QString, QString> values_;
};

}  // namespace cdrc::testsupport
