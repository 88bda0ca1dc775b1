#pragma once

#include "cdrc/UserInfo.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace cdrc {

// One security domain as the queries return it and as its creation takes it.
struct DomainInfo {
    QString domain_code;  // the server's code, or "TMP_D..." while only local
    QString name;
    QString public_key;   // hex text
    QString private_key;  // wrapped by the key service
    QString description;
    int32_t pay_type = 0;  // server payType: 1 the creator pays, 2 the visible users pay
    int32_t domain_type = 1;
    QList<UserInfo> visible_users;
    uint32_t status = 0;       // 0 closed, other values open
    uint32_t sync_status = 0;  // 1 submitted, 2 synchronised, 3 creation failed
    uint32_t is_archived = 0;
    QString creator;  // sign-on user id
    QString creator_name;
    QString creator_account;
    uint64_t created_at = 0;
    uint64_t updated_at = 0;

    friend bool operator==(const DomainInfo&, const DomainInfo&) = default;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::DomainInfo)
