/*
 * Turns a reply's error text back into the catalogue entry it was told from, with the values
 * filled into it, so that it can be told again in another language. TransportError picks the
 * entries of kQtWords by the reply's error code, and ValuesIn matches the text against each one's
 * wording. Text that fits none is returned as a plain string.
 */
#include "net/TransportError.h"

#include "cdrc/CatalogueText.h"
#include "cdrc/ReplyGuards.h"
#include "net/QtWords.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace cdrc::net {

namespace {

// The values filled into `words` ("%1", "%2", ... in that order) when
// `text` is them, told now or in English; none when it is not.
std::optional<QStringList> ValuesIn(const QString& text, const QtWords& words) {
    static const QRegularExpression marker(QStringLiteral("%([1-9])"));
    // The current language is tried first, then the English source, which covers a text made
    // without a translation.
    for (const QString& told :
         {QCoreApplication::translate(words.context, words.source), QString::fromUtf8(words.source)}) {
        QString expression;
        QList<int> markers;
        qsizetype from = 0;
        for (auto it = marker.globalMatch(told); it.hasNext();) {
            const QRegularExpressionMatch found = it.next();
            // The fixed words are escaped and each marker becomes a group: "Host %1 not found"
            // takes "db1" out of "Host db1 not found".
            expression +=
                QRegularExpression::escape(told.mid(from, found.capturedStart() - from)) + QStringLiteral("(.*)");
            // A translation may put %2 before %1, so the marker numbers are kept in order of
            // appearance.
            markers << found.captured(1).toInt();
            from = found.capturedEnd();
        }
        expression += QRegularExpression::escape(told.mid(from));
        const QRegularExpressionMatch match = QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                                                 QRegularExpression::DotMatchesEverythingOption)
                                                  .match(text);
        if (!match.hasMatch()) {
            continue;
        }
        // Sized by the highest marker: with markers 2 and 1, the first group goes to values[1] and
        // the second to values[0].
        QStringList values(markers.isEmpty() ? 0 : *std::max_element(markers.cbegin(), markers.cend()));
        for (qsizetype i = 0; i < markers.size(); ++i) {
            values[markers.at(i) - 1] = match.captured(int(i) + 1);
        }
        return values;
    }
    return std::nullopt;
}

}  // namespace

QVariant TransportError(const QNetworkReply* reply) {
    const QString text = TransportErrorText(reply);
    for (const QtWords& words : kQtWords) {
        if (words.code != reply->error()) {
            continue;
        }
        if (const std::optional<QStringList> values = ValuesIn(text, words)) {
            return QVariant::fromValue(CatalogueText{words.context, words.source, *values});
        }
    }
    return text;
}

}  // namespace cdrc::net
