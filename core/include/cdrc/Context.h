#pragma once

#include <QString>

namespace cdrc {

// The per-user context of the core library. Objects built for a signed-in
// user take their own copy; later changes reach only objects made afterwards.
struct Context {
    QString server_url;      // base URL of the REST server
    QString meta_db_path;    // path of the meta database
    QString domain_db_path;  // path of this user's domain database
    QString user_id;
    QString user_name;
    QString access_token;  // the REST "token" header and the key-service login
    QString credential;    // the domain-database key text; null while unknown
    QString refresh_token;
};

}  // namespace cdrc
