#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

namespace cdrc {

// One stored message of the signed-in user.
struct MessageInfo {
    QString recipient;
    QString message_code;
    QString content;
    uint32_t type = 0;
    uint64_t time = 0;
    uint32_t read_status = 0;  // 0 unread, otherwise read
    uint64_t created_at = 0;

    friend bool operator==(const MessageInfo&, const MessageInfo&) = default;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::MessageInfo)
