#pragma once

#include <QString>

namespace cdrc {

// The signed-in user as the user's assets hold it.
struct CurrentUserInfo {
    QString user_id;
    QString user_name;
    QString access_token;
    QString refresh_token;

    friend bool operator==(const CurrentUserInfo&, const CurrentUserInfo&) = default;
};

}  // namespace cdrc
