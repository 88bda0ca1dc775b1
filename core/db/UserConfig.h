#pragma once

#include "cdrc/Context.h"
#include "db/UserConfigInterface.h"

namespace cdrc::db {
class Database;
}

namespace cdrc {

// Settings kept as rows of table "meta" of the user's domain database (key
// and value as UTF-8 bytes); the access token comes from the context copied
// at construction. Caches nothing: every call reads or writes the table.
class UserConfig : public UserConfigInterface {
public:
    // `database` is not owned and may be null: settings then read as null
    // and writes are dropped.
    UserConfig(const Context& context, db::Database* database);
    virtual ~UserConfig() = default;

    QString GetUserAccessToken() override;
    void SetUserConfig(const QString& key, const QString& value) override;
    QString GetUserConfig(const QString& key) override;

private:
    Context context_;
    db::Database* database_;
};

}  // namespace cdrc
