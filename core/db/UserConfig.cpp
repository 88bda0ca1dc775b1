#include "db/UserConfig.h"

#include "db/Database.h"
#include "db/Records.h"

namespace cdrc {

UserConfig::UserConfig(const Context& context, db::Database* database) : context_(context), database_(database) {}

QString UserConfig::GetUserAccessToken() { return context_.access_token; }

void UserConfig::SetUserConfig(const QString& key, const QString& value) {
    if (!database_) return;
    db::Meta row;
    row.cdrc_key = key.toStdString();
    const QByteArray bytes = value.toUtf8();
    row.cdrc_value.assign(bytes.begin(), bytes.end());
    // A failed write is left to the database's error trace.
    database_->insertOrReplaceObject(db::kMetaTable, row);
}

QString UserConfig::GetUserConfig(const QString& key) {
    if (!database_) return QString();
    auto rows =
        database_->getAllObjects<db::Meta>(db::kMetaTable, db::Col("cdrc_key") == db::Value::Text(key.toStdString()));
    if (!rows || rows->empty()) return QString();
    const db::Blob& value = rows->front().cdrc_value;
    // A stored empty text reads back as empty, not null: the row exists.
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
    if (text.isNull()) text = QStringLiteral("");
    return text;
}

}  // namespace cdrc
