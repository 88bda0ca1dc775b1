#pragma once

#include <QList>
#include <QString>

#include <cstdint>

namespace cdrc {

// One user who may see a security domain (a visible user).
struct UserInfo {
    QString account;
    QString auth_user_id;
    QString auth_user_name;
    QString display_name;

    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// One security domain: what a domain creation takes, and what the queries
// hand back.
struct DomainInfo {
    QString domain_code;  // the server's code, or "TMP_D" and digits while only local
    QString name;
    QString public_key;   // hex text
    QString private_key;  // wrapped by the key service ("vault:...")
    QString description;
    int32_t pay_type = 0;  // the server's payType: 0, 1 or 2
    uint32_t domain_type = 1;
    QList<UserInfo> visible_users;
    uint32_t status = 0;       // 0 closed, anything else open
    uint32_t sync_status = 0;  // 1 submitted, 2 synchronised, 3 creation failed
    uint32_t is_archived = 0;
    QString creator_user_id;
    QString creator_user_name;
    QString creator_account;
    uint64_t created_at = 0;  // seconds
    uint64_t updated_at = 0;  // seconds

    friend bool operator==(const DomainInfo&, const DomainInfo&) = default;
};

}  // namespace cdrc
