/*
 * Tells a wrapped key text by its prefix and derives the per-user seed of a domain's key. The
 * instance reader fetches the domain row first and builds the seed from it, so a caller gets both
 * or neither.
 */
#include "ops/domain/DomainKeyText.h"

#include "db/DomainRecords.h"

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
    // The user id " u1 " and the code "D9" give "u1D9".
    return userId + domainCode;
}

std::optional<DomainWithKeySeed> ReadInstanceDomainKeySeed(db::Database* database, const QString& authUserId,
                                                           const db::Instance& instance,
                                                           Notification::NotificationCode missingSeed,
                                                           Notification* error) {
    std::optional<db::Domain> domain =
        db::ReadDomainByCode(database, QString::fromStdString(instance.domain_code).trimmed(), error);
    if (!domain) return std::nullopt;
    QString seed = DomainKeySeedAuthUserId(authUserId, *domain);
    if (seed.isEmpty()) {
        if (error) *error = Notification(missingSeed, Notification::kError);
        return std::nullopt;
    }
    // The seed is a finished text by now; deriving it after this move would read an emptied row.
    return DomainWithKeySeed{std::move(*domain), std::move(seed)};
}

}  // namespace cdrc
