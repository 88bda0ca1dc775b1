// The message list of the signed-in user and the operations on messages.

#include "bridge/CdrcBridge.h"

#include "bridge/BridgeTime.h"

#include <QDebug>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace {

// The moment a message stands for: its creation, else the service's stamp.
quint64 messageTime(const cdrc::MessageInfo& message) {
    // Zero counts as not set: created_at 0 with time 500 gives 500, and a message with neither
    // gives 0. Sorting and display both go through here, so the order of the list matches the
    // times it shows.
    return message.created_at != 0 ? message.created_at : message.time;
}

// Builds one row of the list. Several values go in under two keys (content and message, createTime
// and createdAt, isRead and readStatus), so a change to one must be made to its twin. The caller
// hands in the time formatter so that one serves the whole list.
QVariantMap messageSummary(const cdrc::MessageInfo& message, const bridgetime::LocalTexts& times) {
    const quint64 time = messageTime(message);
    const QString timeText = times.text(time);
    // Entered in key order, each at the end: no search per key.
    std::map<QString, QVariant> summary;
    // Inserting into a std::map leaves its end iterator valid, so this one hint serves all the
    // keys. Order is by character code: "createTime" precedes "createdAt" because 'T' sorts before
    // 'd'. A new key put out of order would still land correctly, but at the cost of a search.
    const auto end = summary.end();
    summary.emplace_hint(end, QStringLiteral("content"), message.content);
    summary.emplace_hint(end, QStringLiteral("createTime"), timeText);
    summary.emplace_hint(end, QStringLiteral("createdAt"), timeText);
    summary.emplace_hint(end, QStringLiteral("isRead"), static_cast<unsigned int>(message.read_status));
    summary.emplace_hint(end, QStringLiteral("message"), message.content);
    summary.emplace_hint(end, QStringLiteral("messageCode"), message.message_code);
    // The moment stays in its stored unit here; only the sort in loadMessageList converts to
    // milliseconds.
    summary.emplace_hint(end, QStringLiteral("rawTime"), QVariant::fromValue<quint64>(time));
    summary.emplace_hint(end, QStringLiteral("readStatus"), static_cast<unsigned int>(message.read_status));
    summary.emplace_hint(end, QStringLiteral("recipient"), message.recipient);
    summary.emplace_hint(end, QStringLiteral("type"), static_cast<unsigned int>(message.type));
    return QVariantMap(std::move(summary));
}

}  // namespace

// Emits on both paths: without a session the list is empty, so a listener drops the rows it had.
void CdrcBridge::loadMessageList() {
    if (!hasSession()) {
        emit messageListLoaded({});
        return;
    }
    const QList<cdrc::MessageInfo> messages = userAssets->ListMessages();
    // Newest first by the real moment, whatever unit a stamp was stored in;
    // each moment is worked out once, not at every comparison.
    std::vector<std::pair<quint64, qsizetype>> order;
    order.reserve(static_cast<size_t>(messages.size()));
    for (qsizetype i = 0; i < messages.size(); ++i) {
        order.emplace_back(bridgetime::toMilliseconds(messageTime(messages[i])), i);
    }
    // Equal moments keep the order ListMessages gave them: moments 5, 9, 9 at indexes 0, 1, 2 come
    // out as indexes 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const bridgetime::LocalTexts times;
    QVariantList list;
    list.reserve(messages.size());
    for (const auto& entry : order) list.append(messageSummary(messages[entry.second], times));
    qInfo().noquote() << QStringLiteral("[CdrcBridge] loadMessageList count=%1").arg(list.size());
    emit messageListLoaded(list);
}

// Common path for operations on one message: the code is trimmed and checked, then start is called
// on the session. A refusal goes out through failed with operation id 0, as no operation exists
// yet; the outcome of a started one arrives through relayMessageOutcomes.
void CdrcBridge::runMessageOperation(const char* name, const QString& messageCode,
                                     void (CdrcBridge::*failed)(uint32_t, QString, cdrc::Notification),
                                     cdrc::Handle (BridgeAssets::*start)(const QString&)) {
    const QString code = messageCode.trimmed();
    const QString prefix = QStringLiteral("[CdrcBridge] ") + QLatin1String(name);
    if (!hasSession()) {
        qWarning().noquote()
            << prefix + QStringLiteral(" rejected because UserAssets is not initialized messageCode=\"%1\"").arg(code);
        emit(this->*failed)(0, code, cdrc::Notification());
        return;
    }
    if (code.isEmpty()) {
        qWarning().noquote() << prefix + QStringLiteral(" rejected because messageCode is empty");
        emit(this->*failed)(0, code, cdrc::Notification());
        return;
    }
    qInfo().noquote() << prefix + QStringLiteral(" request messageCode=\"%1\"").arg(code);
    // A call binds tighter than ->*, hence the parentheses around the member access. The session
    // check above must come first, since this dereferences userAssets.
    submit((userAssets.get()->*start)(code), QLatin1String(name), QStringLiteral(" messageCode=\"%1\"").arg(code));
}

void CdrcBridge::readMessage(const QString& messageCode) {
    runMessageOperation("readMessage", messageCode, &CdrcBridge::messageReadFailed, &BridgeAssets::ReadMessage);
}

void CdrcBridge::deleteMessage(const QString& messageCode) {
    runMessageOperation("deleteMessage", messageCode, &CdrcBridge::messageDeleteFailed, &BridgeAssets::DeleteMessage);
}

// There is no code to check or report here, so this keeps its own session check instead of using
// runMessageOperation, and its failure signal carries only the id and the notification.
void CdrcBridge::readAllMessages() {
    if (!hasSession()) {
        qWarning().noquote() << "[CdrcBridge] readAllMessages rejected because UserAssets is not initialized";
        emit allMessagesReadFailed(0, cdrc::Notification());
        return;
    }
    qInfo().noquote() << "[CdrcBridge] readAllMessages request";
    submit(userAssets->ReadAllMessages(), QStringLiteral("readAllMessages"), QString());
}
