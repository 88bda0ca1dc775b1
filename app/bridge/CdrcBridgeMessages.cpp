// The message list of the signed-in user.

#include "bridge/CdrcBridge.h"

#include "bridge/BridgeTime.h"

#include <QDebug>

#include <algorithm>

namespace {

// The moment a message stands for: its creation, else the service's stamp.
quint64 messageTime(const cdrc::MessageInfo& message) {
    return message.created_at != 0 ? message.created_at : message.time;
}

QVariantMap messageSummary(const cdrc::MessageInfo& message) {
    const quint64 time = messageTime(message);
    const QString timeText = bridgetime::text(time);
    return {
        {QStringLiteral("messageCode"), message.message_code},
        {QStringLiteral("message"), message.content},
        {QStringLiteral("content"), message.content},
        {QStringLiteral("recipient"), message.recipient},
        {QStringLiteral("type"), static_cast<unsigned int>(message.type)},
        {QStringLiteral("isRead"), static_cast<unsigned int>(message.read_status)},
        {QStringLiteral("readStatus"), static_cast<unsigned int>(message.read_status)},
        {QStringLiteral("createTime"), timeText},
        {QStringLiteral("createdAt"), timeText},
        {QStringLiteral("rawTime"), QVariant::fromValue<quint64>(time)},
    };
}

}  // namespace

void CdrcBridge::loadMessageList() {
    if (!hasSession()) {
        emit messageListLoaded({});
        return;
    }
    QList<cdrc::MessageInfo> messages = userAssets->ListMessages();
    // Newest first by the real moment, whatever unit a stamp was stored in.
    std::stable_sort(messages.begin(), messages.end(), [](const cdrc::MessageInfo& a, const cdrc::MessageInfo& b) {
        return bridgetime::toMilliseconds(messageTime(a)) > bridgetime::toMilliseconds(messageTime(b));
    });
    QVariantList list;
    list.reserve(messages.size());
    for (const cdrc::MessageInfo& message : std::as_const(messages)) list.append(messageSummary(message));
    qInfo().noquote() << QStringLiteral("[CdrcBridge] loadMessageList count=%1").arg(list.size());
    emit messageListLoaded(list);
}
