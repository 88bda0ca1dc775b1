/*
 * Recognises sign-in links by their prefix and takes the code and state out of them. Picking a
 * link from the arguments tests the prefix alone, so parse() can still refuse what
 * firstLinkArgument() returned.
 */
#include "shell/SignInLink.h"

#include "shell/AppConstants.h"

#include <QUrl>
#include <QUrlQuery>

namespace SignInLink {

bool isLink(const QString& text) {
    return text.startsWith(QLatin1String(AppConstants::kSignInLinkPrefix), Qt::CaseSensitive);
}

std::optional<Callback> parse(const QString& text) {
    // The limit counts bytes, not characters: 10,000 times "é" makes 20,000 bytes and is refused.
    if (!isLink(text) || text.toUtf8().size() > kMaxLinkBytes) {
        return std::nullopt;
    }
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control) {
            return std::nullopt;
        }
    }
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    const QUrlQuery query(url);
    Callback callback{query.queryItemValue(QStringLiteral("code"), QUrl::PrettyDecoded),
                      query.queryItemValue(QStringLiteral("state"), QUrl::PrettyDecoded)};
    // A missing code and an empty one look the same here; an empty state passes.
    if (callback.code.isEmpty()) {
        return std::nullopt;
    }
    return callback;
}

QString firstLinkArgument(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (isLink(argument)) {
            return argument;
        }
    }
    return {};
}

}  // namespace SignInLink
