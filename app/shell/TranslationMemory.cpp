/*
 * Lookups that reach translate are noted with the text the catalogues give, and get a null string
 * back so that Qt goes on to its next translator. inCurrentLanguage works backwards: it finds a
 * shown text among the noted ones, exactly or through a pattern with markers, and has its source
 * translated again. One mutex guards the catalogues and both tables; it is not recursive, so it is
 * released before a catalogue or Qt is asked.
 */
#include "shell/TranslationMemory.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QRegularExpressionMatch>

namespace {

// "%1" to "%99", as QString::arg fills them.
const QRegularExpression& markerExpression() {
    static const QRegularExpression markers(QStringLiteral("%([1-9][0-9]?)"));
    return markers;
}

}  // namespace

void TranslationMemory::setCatalogues(const QList<const QTranslator*>& catalogues) {
    const QMutexLocker lock(&mutex_);
    catalogues_ = catalogues;
}

QString TranslationMemory::translate(const char* context, const char* sourceText, const char* disambiguation,
                                     int n) const {
    // Plural forms are chosen by their count, which a told text no longer
    // shows: they are not noted.
    if (sourceText == nullptr || n >= 0) {
        return {};
    }
    // Only the pointers are copied, so a replaced catalogue must stay alive until lookups already
    // using this copy are done.
    QList<const QTranslator*> catalogues;
    {
        const QMutexLocker lock(&mutex_);
        catalogues = catalogues_;
    }
    QString answer;
    for (const QTranslator* catalogue : catalogues) {
        answer = catalogue->translate(context, sourceText, disambiguation, n);
        // Null means the catalogue lacks the text; an empty answer that is not null ends the
        // search but is not noted.
        if (!answer.isNull()) {
            break;
        }
    }
    const Source source{QByteArray(context), QByteArray(sourceText), QByteArray(disambiguation)};
    note(QString::fromUtf8(sourceText), source);
    if (!answer.isEmpty()) {
        note(answer, source);
    }
    return {};
}

void TranslationMemory::note(const QString& told, const Source& source) const {
    const QMutexLocker lock(&mutex_);
    QList<Source>& sources = told_[told];
    // Returning here also keeps a repeated lookup from adding its pattern a second time.
    if (sources.contains(source)) {
        return;
    }
    sources << source;
    // A text with markers also takes the values filled into them; one with
    // nothing around its markers would take any text.
    QString expression;
    QList<int> markers;
    qsizetype fixedLength = 0;
    qsizetype from = 0;
    // "Sent %1 of %2" becomes its fixed pieces, escaped, with a capture at each marker: markers is
    // 1, 2 and fixedLength 4 + 2 = 6. The numbers are kept because a translation may put %2 before
    // %1.
    QRegularExpressionMatchIterator it = markerExpression().globalMatch(told);
    while (it.hasNext()) {
        const QRegularExpressionMatch marker = it.next();
        const QString fixed = told.mid(from, marker.capturedStart() - from);
        fixedLength += fixed.trimmed().size();
        expression += QRegularExpression::escape(fixed) + QStringLiteral("(.*?)");
        markers << marker.captured(1).toInt();
        from = marker.capturedEnd();
    }
    if (markers.isEmpty()) {
        return;
    }
    const QString rest = told.mid(from);
    fixedLength += rest.trimmed().size();
    if (fixedLength == 0) {
        return;
    }
    expression += QRegularExpression::escape(rest);
    // Without the anchors a lazy capture at the end would match nothing; the option lets a value
    // span lines.
    patterns_ << Pattern{QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                            QRegularExpression::DotMatchesEverythingOption),
                         markers, fixedLength, source};
}

QString TranslationMemory::fill(const QString& text, const QHash<int, QString>& values) {
    QString filled;
    qsizetype from = 0;
    QRegularExpressionMatchIterator it = markerExpression().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch marker = it.next();
        filled += text.mid(from, marker.capturedStart() - from);
        const int number = marker.captured(1).toInt();
        // Values go in during a single pass, so a "%2" inside a value is not filled in turn; a
        // marker without a value stays as written.
        filled += values.contains(number) ? values.value(number) : marker.captured(0);
        from = marker.capturedEnd();
    }
    return filled + text.mid(from);
}

QString TranslationMemory::inCurrentLanguage(const QString& text, const QString& context) const {
    const QByteArray wanted = context.toUtf8();
    const auto fits = [&wanted](const Source& source) { return wanted.isEmpty() || source.context == wanted; };
    QList<Source> sources;
    QList<Pattern> patterns;
    {
        const QMutexLocker lock(&mutex_);
        sources = told_.value(text);
        patterns = patterns_;
    }
    // Told again outside the lock: Qt asks this memory too.
    for (auto source = sources.crbegin(); source != sources.crend(); ++source) {
        if (fits(*source)) {
            return QCoreApplication::translate(source->context.constData(), source->text.constData(),
                                               source->disambiguation.constData());
        }
    }
    // The told text with the most fixed text around its markers wins.
    const Pattern* best = nullptr;
    QRegularExpressionMatch bestMatch;
    for (const Pattern& pattern : patterns) {
        // On equal fixed length the pattern noted first stays.
        if (!fits(pattern.source) || (best != nullptr && pattern.fixedLength <= best->fixedLength)) {
            continue;
        }
        const QRegularExpressionMatch match = pattern.expression.match(text);
        if (match.hasMatch()) {
            best = &pattern;
            bestMatch = match;
        }
    }
    if (best == nullptr) {
        return text;
    }
    QHash<int, QString> values;
    for (qsizetype i = 0; i < best->markers.size(); ++i) {
        // A value may be a told text itself, as in "Download error: incomplete download", where
        // the part after the colon is told again first. The recursion ends because each pattern
        // has some fixed text, so a captured value is shorter than the text it came from.
        values.insert(best->markers.at(i), inCurrentLanguage(bestMatch.captured(int(i) + 1), context));
    }
    return fill(QCoreApplication::translate(best->source.context.constData(), best->source.text.constData(),
                                            best->source.disambiguation.constData()),
                values);
}
