#pragma once

#include "db/Records.h"

#include <QString>

// Texts around a domain's private key as the operations handle it.
namespace cdrc {

// True when the trimmed text starts with "vault:" (letter case as written),
// the prefix of a key-service transit ciphertext.
bool LooksLikeOpenBaoCiphertext(const QString& text);

// The seed of the key pair a domain's private key is forwarded to for one
// user: the trimmed auth user id followed by the domain's trimmed code, with
// no separator; empty when either part is empty.
QString DomainKeySeedAuthUserId(const QString& authUserId, const db::Domain& domain);

}  // namespace cdrc
