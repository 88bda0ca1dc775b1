#pragma once

#include "api/HttpApi.h"

namespace cdrc {

namespace db {
class Database;
}

// Base of the readers that answer from the local domain database. They keep
// the REST path of HttpApi (ReadFromRemote) beside the local one.
class DbCachedApi : public HttpApi {
    Q_OBJECT

public:
    // `database` is not owned and may be null (the readers then return
    // empty results).
    DbCachedApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                const QString& endpoint, QObject* parent = nullptr);

    // The same as MakeApiCall with that body.
    virtual void ReadFromRemote(const QJsonObject& payload);

protected:
    db::Database* Database() const { return database_; }

private:
    db::Database* database_;
};

}  // namespace cdrc
