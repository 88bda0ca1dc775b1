// The message list of the signed-in user and the operations on messages.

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
    submit((userAssets.get()->*start)(code), QLatin1String(name), QStringLiteral(" messageCode=\"%1\"").arg(code));
}

void CdrcBridge::readMessage(const QString& messageCode) {
    runMessageOperation("readMessage", messageCode, &CdrcBridge::messageReadFailed, &BridgeAssets::ReadMessage);
}

void CdrcBridge::deleteMessage(const QString& messageCode) {
    runMessageOperation("deleteMessage", messageCode, &CdrcBridge::messageDeleteFailed, &BridgeAssets::DeleteMessage);
}

void CdrcBridge::readAllMessages() {
    if (!hasSession()) {
        qWarning().noquote() << "[CdrcBridge] readAllMessages rejected because UserAssets is not initialized";
        emit allMessagesReadFailed(0, cdrc::Notification());
        return;
    }
    qInfo().noquote() << "[CdrcBridge] readAllMessages request";
    submit(userAssets->ReadAllMessages(), QStringLiteral("readAllMessages"), QString());
}
