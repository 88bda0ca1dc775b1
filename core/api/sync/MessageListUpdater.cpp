/*
 * Merges a reply of messages into the message table and announces the approval results found in
 * it. DoUpdate builds a MessageIndex on its stack and lends it to MergeMessageObject through
 * batch_ while MergeDataArray runs, so rows are found by id and not by scanning for their code.
 * Called without that index, MergeMessageObject looks the code up in the table itself. Only after
 * the whole reply has merged are the scopes collected from the same data and emitted. The type and
 * read filters shape both the request and the sync mark's key.
 */
#include "api/sync/MessageListUpdater.h"

#include "api/sync/MergeSupport.h"
#include "cdrc/JsonFieldReaders.h"
#include "db/Database.h"
#include "db/Records.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cdrc {

// Table "message" has no index on message_code, so finding a message by its
// code scans the whole table; done for every message of a reply that would
// make the merge quadratic. Within one reply the ids of each code's rows
// (ascending, the order a scan delivers them) are read once and kept up to
// date, and rows are then found and deleted by id.
struct MessageListUpdater::MessageIndex {
    // Kept apart from the map being empty: a table without messages is also loaded, and must not
    // be read again for each item.
    bool loaded = false;
    // A code may have several rows. An update uses the first id, the lowest one loaded, while a
    // deletion goes through all of them.
    std::unordered_map<std::string, std::vector<int64_t>> idsByCode;

    // A failed query returns before anything is filled in and leaves loaded false.
    bool Load(db::Database* database) {
        const auto rows = database->query("SELECT id, message_code FROM message ORDER BY id");
        if (!rows) return false;
        for (const auto& row : *rows) idsByCode[row[1].bytes()].push_back(row[0].toInt64());
        loaded = true;
        return true;
    }
};

namespace {

const QString kMessageListPath = QStringLiteral("/api/message/list");

// Qt needs these types registered to carry them as signal arguments over a queued connection, as
// AuditResultsReceived may require. Q_CONSTRUCTOR_FUNCTION below runs this when the library or
// program is loaded.
void RegisterScopeMetaTypes() {
    qRegisterMetaType<cdrc::AuditApprovalScope>("cdrc::AuditApprovalScope");
    qRegisterMetaType<QList<cdrc::AuditApprovalScope>>("QList<cdrc::AuditApprovalScope>");
}

// The extInfo of a message as an object: given as one, or as text holding one.
QJsonObject ExtInfoObject(const QJsonObject& message) {
    const QJsonValue ext = message.value(QLatin1String("extInfo"));
    if (ext.isObject()) {
        return ext.toObject();
    }
    if (ext.isString()) {
        // Text that is not valid JSON, or that holds an array, falls through to an empty object;
        // the message then has no event and yields no scope.
        const QJsonDocument doc = QJsonDocument::fromJson(ext.toString().toUtf8());
        if (doc.isObject()) {
            return doc.object();
        }
    }
    return {};
}

// A missing key, a null and a number all give an empty string, so callers need to test only for
// empty.
QString TrimmedText(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

}  // namespace

Q_CONSTRUCTOR_FUNCTION(RegisterScopeMetaTypes)

MessageListUpdater::MessageListUpdater(db::Database* database, UserConfigInterface* userConfig,
                                       const QString& serverUrl, const QString& recipient, int messageType,
                                       int readFilter, QObject* parent)
    : ApiDataUpdater(userConfig, serverUrl, kMessageListPath, parent),
      database_(database),
      recipient_(recipient.trimmed()),
      messageType_(messageType < 1 ? 0 : messageType),
      readFilter_(readFilter == 0 || readFilter == 1 ? readFilter : -1) {}

MessageListUpdater::~MessageListUpdater() = default;

// Type 3 with read filter 0 gives the path plus "_messageType_3_isRead_0_last_sync_timestamp".
// Each filter pair needs its own mark, or a narrow sync would move the mark of a wider one past
// messages it never requested. Type 0 and filter -1 mean no filter and add nothing.
QString MessageListUpdater::KeyLastSyncTime() const {
    QString key = kMessageListPath;
    if (messageType_ > 0) {
        key += QStringLiteral("_messageType_%1").arg(messageType_);
    }
    if (readFilter_ == 0 || readFilter_ == 1) {
        key += QStringLiteral("_isRead_%1").arg(readFilter_);
    }
    return key + QStringLiteral("_last_sync_timestamp");
}

// Uses the same conditions as KeyLastSyncTime; the two must change together, so that a mark
// belongs to the request it was made for.
QJsonObject MessageListUpdater::BuildRequestPayload(const QDateTime& lastSyncTime) const {
    QJsonObject payload = ApiDataUpdater::BuildRequestPayload(lastSyncTime);
    if (messageType_ > 0) {
        payload.insert(QStringLiteral("messageType"), messageType_);
    }
    if (readFilter_ == 0 || readFilter_ == 1) {
        payload.insert(QStringLiteral("isRead"), readFilter_);
    }
    return payload;
}

bool MessageListUpdater::DoUpdate(const QJsonObject& root) {
    const QJsonValue data = root.value(QLatin1String("data"));
    if (!data.isArray()) {
        EmitError(Notification::kUpdaterInvalidDataArray);
        return false;
    }
    if (database_ == nullptr) {
        EmitError(Notification::kUpdaterLoadMessageFailed);
        return false;
    }
    // The index lives only for this call, so batch_ has to be cleared before returning or it would
    // point to a dead local.
    MessageIndex index;
    batch_ = &index;
    const bool merged = MergeDataArray(database_, root, [this](const QJsonObject& item, Notification* error) {
        // Loaded on the first item, so a reply without items does not read the table.
        if (!batch_->loaded && !batch_->Load(database_)) {
            return merge::Fail(error, Notification::kUpdaterLoadMessageFailed);
        }
        return MergeMessageObject(item, error);
    });
    batch_ = nullptr;
    // A reply that failed to merge announces nothing, so receivers are not told of results whose
    // messages were not stored.
    if (merged) {
        const QList<AuditApprovalScope> scopes = CollectAuditResultScopes(data.toArray());
        if (!scopes.isEmpty()) {
            emit AuditResultsReceived(scopes);
        }
    }
    return merged;
}

// The flag is checked first because a deleted message needs only its code; text, read state and
// time are required for an upsert alone.
bool MessageListUpdater::MergeMessageObject(const QJsonObject& object, Notification* error) {
    using merge::Fail;
    if (database_ == nullptr) {
        return Fail(error, Notification::kUpdaterLoadMessageFailed);
    }
    QString code;
    if (!GetRequiredString(object, "messageCode", &code, error)) {
        return false;
    }
    bool deleted = false;
    if (object.contains(QLatin1String("isDeleted"))) {
        // A flag that is present must be readable, and only 1 deletes.
        const std::optional<int> flag = ParseIntValue(object.value(QLatin1String("isDeleted")));
        if (!flag) {
            return Fail(error, Notification::kUpdaterInvalidIsDeleted);
        }
        deleted = *flag == 1;
    }

    const std::string codeUtf8 = code.toStdString();
    std::optional<std::vector<db::Message>> stored;
    if (batch_ != nullptr) {
        const auto it = batch_->idsByCode.find(codeUtf8);
        if (deleted) {
            if (it != batch_->idsByCode.end()) {
                for (const int64_t id : it->second) {
                    if (!database_->deleteObjects(db::kMessageTable, db::Col("id") == id)) {
                        return Fail(error, Notification::kUpdaterDeleteMessageFailed);
                    }
                }
                // The entry goes with its rows, so the same code later in this reply is treated as
                // new and not looked up under a deleted id.
                batch_->idsByCode.erase(it);
            }
            return true;
        }
        // An engaged but empty list stands for "no such message"; a disengaged one is kept for a
        // failed read, which is tested below.
        stored.emplace();
        if (it != batch_->idsByCode.end() && !it->second.empty()) {
            stored = database_->getAllObjects<db::Message>(db::kMessageTable,
                                                           db::Select(db::Col("id") == it->second.front()));
        }
    } else {
        const db::Expr byCode = db::Col("message_code") == codeUtf8;
        stored = database_->getAllObjects<db::Message>(db::kMessageTable, db::Select(byCode));
        if (stored && deleted) {
            if (!database_->deleteObjects(db::kMessageTable, byCode)) {
                return Fail(error, Notification::kUpdaterDeleteMessageFailed);
            }
            return true;
        }
    }
    if (!stored) {
        return Fail(error, Notification::kUpdaterLoadMessageFailed);
    }

    QString content;
    int isRead = 0;
    QString createTimeText;
    if (!GetRequiredString(object, "message", &content, error) || !GetRequiredInt(object, "isRead", &isRead, error) ||
        !GetRequiredString(object, "createTime", &createTimeText, error)) {
        return false;
    }
    const std::optional<int64_t> createTime = ParseDateTimeString(createTimeText);
    if (!createTime) {
        return Fail(error, Notification::kUpdaterInvalidCreateTime);
    }

    db::Message row;
    if (!stored->empty()) {
        // Taking over the stored row keeps its id, so saving replaces that message and does not
        // add another.
        row = stored->front();
    } else {
        // The next free id; the largest stored id decides, as reading every
        // row would, without reading them.
        const auto maxId = database_->query("SELECT MAX(id) FROM message");
        // MAX yields exactly one row with one column even for an empty table, so another shape is
        // treated as a failed load.
        if (!maxId || maxId->size() != 1 || (*maxId)[0].size() != 1) {
            return Fail(error, Notification::kUpdaterLoadMessageFailed);
        }
        row.id = static_cast<uint64_t>((*maxId)[0][0].toInt64()) + 1;
    }
    // Recipient and type come from this updater, not from the object.
    row.recipient = recipient_.toStdString();
    row.message_code = codeUtf8;
    row.content = content.toStdString();
    row.type = static_cast<uint32_t>(messageType_);
    row.time = static_cast<uint64_t>(*createTime);
    // Negative values become 0; cast directly, -1 would turn into 4294967295.
    row.read_status = isRead > 0 ? static_cast<uint32_t>(isRead) : 0;
    row.created_at = static_cast<uint64_t>(*createTime);
    if (!database_->insertOrReplaceObject(db::kMessageTable, row)) {
        return Fail(error, Notification::kUpdaterSaveMessageFailed);
    }
    // If "m1" occurs twice in a reply and is first stored under id 8, the second object finds 8
    // here and updates that row instead of inserting another.
    if (batch_ != nullptr && stored->empty()) {
        batch_->idsByCode[codeUtf8].push_back(static_cast<int64_t>(row.id));
    }
    return true;
}

// Reads only the reply, not the table. Elements that are not objects or lack a usable event are
// passed over without an error.
QList<AuditApprovalScope> MessageListUpdater::CollectAuditResultScopes(const QJsonArray& data) const {
    QList<AuditApprovalScope> scopes;
    QSet<QString> seen;
    for (const QJsonValue& element : data) {
        if (!element.isObject()) {
            continue;
        }
        const QJsonObject ext = ExtInfoObject(element.toObject());
        const QString event = TrimmedText(ext, "event");
        if (event.isEmpty()) {
            continue;
        }
        int32_t applyType = 0;
        // Matched by prefix, so an event with further text after the name still counts; the case
        // must match.
        if (event.startsWith(QLatin1String("MSG_ADD_PROCESS_WHITELIST"), Qt::CaseSensitive)) {
            applyType = 1;
        } else if (event.startsWith(QLatin1String("MSG_EXPORT_FILE"), Qt::CaseSensitive)) {
            applyType = 2;
        } else {
            continue;
        }
        const QString applyCode = TrimmedText(ext, "applyCode");
        const QString domainCode = TrimmedText(ext, "domainCode");
        // Both codes are required, while instanceCode may be empty in the scope.
        if (applyCode.isEmpty() || domainCode.isEmpty()) {
            continue;
        }
        // Type 2 with code "A7" gives "2|A7", which stays distinct from "1|A7". The domain is not
        // part of the key, so for a repeated application the first message's domain and instance
        // are kept.
        const QString key = QStringLiteral("%1|%2").arg(QString::number(applyType), applyCode);
        if (seen.contains(key)) {
            continue;
        }
        seen.insert(key);
        scopes.append(AuditApprovalScope{applyType, applyCode, domainCode, TrimmedText(ext, "instanceCode")});
    }
    return scopes;
}

}  // namespace cdrc
