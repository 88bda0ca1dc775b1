/*
 * Recognises ciphertext by its prefix and joins a user id and a domain code into a key seed,
 * trimming the texts before it looks at them.
 */
#include "ops/DomainKeyText.h"

namespace cdrc {

bool LooksLikeOpenBaoCiphertext(const QString& text) {
    return text.trimmed().startsWith(QLatin1String("vault:"), Qt::CaseSensitive);
}

QString DomainKeySeedAuthUserId(const QString& authUserId, const db::Domain& domain) {
    const QString userId = authUserId.trimmed();
    const QString domainCode = QString::fromStdString(domain.domain_code).trimmed();
    if (userId.isEmpty() || domainCode.isEmpty()) {
        return QString();
    }
    // User id " u1 " and domain code "D7" give "u1D7".
    return userId + domainCode;
}

}  // namespace cdrc
