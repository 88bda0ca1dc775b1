#pragma once

#include "cdrc/Notification.h"
#include "db/Records.h"

#include <QString>

#include <optional>

// Texts around a domain's private key as the operations handle it.
namespace cdrc {

// True when the trimmed text starts with "vault:" (letter case as written),
// the prefix of a key-service transit ciphertext.
bool LooksLikeOpenBaoCiphertext(const QString& text);

// The seed of the key pair a domain's private key is forwarded to for one
// user: the trimmed auth user id followed by the domain's trimmed code, with
// no separator; empty when either part is empty.
QString DomainKeySeedAuthUserId(const QString& authUserId, const db::Domain& domain);

namespace db {
class Database;
}

// The domain of an instance (read by the instance's trimmed domain code) with
// the seed its key is forwarded to for the user. No domain: the database's
// notification (71, 72 or 73); an empty seed: `missingSeed`, type error.
struct DomainWithKeySeed {
    db::Domain domain;
    QString seed;
};
std::optional<DomainWithKeySeed> ReadInstanceDomainKeySeed(db::Database* database, const QString& authUserId,
                                                           const db::Instance& instance,
                                                           Notification::NotificationCode missingSeed,
                                                           Notification* error);

}  // namespace cdrc
