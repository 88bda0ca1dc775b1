/*
 * Copies a domain record and trims its texts, leaving the caller's record as it was.
 */
#include "ops/domain/DomainInfoTrim.h"

namespace cdrc {

DomainInfo TrimmedDomainInfo(const DomainInfo& in) {
    DomainInfo out = in;
    for (QString* text : {&out.domain_code, &out.name, &out.public_key, &out.private_key, &out.description,
                          &out.creator, &out.creator_name, &out.creator_account}) {
        *text = text->trimmed();
    }
    for (UserInfo& user : out.visible_users) {
        user.account = user.account.trimmed();
        user.auth_user_id = user.auth_user_id.trimmed();
        user.auth_user_name = user.auth_user_name.trimmed();
        // Tested after both trims, so a sign-on name of blanks alone also falls back, and to the
        // trimmed account.
        if (user.auth_user_name.isEmpty()) user.auth_user_name = user.account;
        user.display_name = user.display_name.trimmed();
    }
    return out;
}

}  // namespace cdrc
