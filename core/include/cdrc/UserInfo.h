#pragma once

#include <QMetaType>
#include <QString>

namespace cdrc {

// One user who may see a security domain.
struct UserInfo {
    QString account;         // account text (the sign-on server's display name)
    QString auth_user_id;    // id on the sign-on server
    QString auth_user_name;  // name on the sign-on server
    QString display_name;    // `account` when not empty, else `auth_user_name`

    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::UserInfo)
