#include "shell/LogRedaction.h"

#include "cdrc/SecretRedaction.h"

#include <QRegularExpression>

#include <unordered_map>

namespace {

// A signature in an address ("X-Amz-Signature", "q-signature", "sig",
// "sign"): whoever holds a signed download address can fetch the file.
bool isSignatureName(const QString& name) {
    static const QRegularExpression kSignature(QStringLiteral(R"((?i)^(?:sig|sign)$|signature$|[-_.]sig$)"));
    return kSignature.match(name).hasMatch();
}

}  // namespace

bool isSecretParameterName(const QString& name) {
    return name.compare(QLatin1String("code"), Qt::CaseInsensitive) == 0 || isSignatureName(name) ||
           cdrc::IsSecretName(name);
}

namespace {

bool always(const QString&) { return true; }

// Replaces capture group 2 (the value) of every match whose group 1 (the name)
// passes `isSecret`. A long text repeats few names many times (a list of
// records), so each distinct name is judged once.
QString maskValues(const QString& text, const QRegularExpression& pattern, bool (*isSecret)(const QString&)) {
    struct ViewHash {
        size_t operator()(QStringView name) const noexcept { return qHash(name); }
    };
    std::unordered_map<QStringView, bool, ViewHash> judged;  // views into `text`
    QString out;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // A value masked already (by the core, say) stays as it is.
        if (match.capturedLength(2) == 0 || match.capturedView(2) == QLatin1String(cdrc::kRedactedText)) {
            continue;
        }
        const QStringView name = QStringView(text).mid(match.capturedStart(1), match.capturedLength(1));
        auto known = judged.find(name);
        if (known == judged.end()) {
            known = judged.emplace(name, isSecret(name.toString())).first;
        }
        if (!known->second) {
            continue;
        }
        if (copied == 0) {
            out.reserve(text.size());
        }
        out += QStringView(text).mid(copied, match.capturedStart(2) - copied);
        out += QLatin1String(cdrc::kRedactedText);
        copied = match.capturedEnd(2);
    }
    if (copied == 0) {
        return text;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// Where a parameter's value ends: at a separator of its own address ("&",
// "#", ";", "\u0026" inside JSON text), at a blank or a quote, and, for a
// parameter of an address that is itself percent-encoded `depth` times
// inside another, at an encoded separator of that depth or a shallower one
// ("%26" ends a value found behind "%3F", "%2526" does not).
qsizetype valueEnd(QStringView text, qsizetype from, int depth) {
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('&') || c == QLatin1Char('#') || c == QLatin1Char(';') || c.isSpace() ||
            c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('<') || c == QLatin1Char('>') ||
            text.mid(i).startsWith(QLatin1String("\\u0026"))) {
            return i;
        }
        if (c != QLatin1Char('%')) {
            continue;
        }
        // "%", then "25" once per further encoding, then the separator.
        qsizetype at = i + 1;
        int separatorDepth = 1;
        while (separatorDepth <= depth && text.mid(at).startsWith(QLatin1String("25"))) {
            at += 2;
            ++separatorDepth;
        }
        const QStringView code = text.mid(at, 2);
        const bool separator = code == QLatin1String("26") || code == QLatin1String("23") ||
                               code.compare(QLatin1String("3B"), Qt::CaseInsensitive) == 0;
        if (separator && separatorDepth <= depth) {
            return i;
        }
    }
    return text.size();
}

// Masks the values of secret parameters of addresses in the text, and of
// addresses percent-encoded (once or more) inside another's parameter: a
// signed address passed on in "next=https%3A%2F%2F...%3Fsig%3D..." keeps its
// signature as much as one written out.
QString maskParameters(const QString& text) {
    // A separator and a name, then "=": plain ("?", "&", "#", ";", "\u0026"
    // inside JSON text), or percent-encoded, with the same depth of encoding
    // for the separator and for "=" ("%3Fsig%3D", "%253Fsig%253D").
    static const QRegularExpression kParameter(QStringLiteral(
        R"((?:[?&#;]|\\u0026|%((?:25)*)(?:3[Ff]|26|23|3[Bb]))([A-Za-z0-9_.\-]+)(?:(?(1)%\1(?:3[Dd])|=)))"));
    QString out;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator it = kParameter.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedStart(0) < copied || !isSecretParameterName(match.captured(2))) {
            continue;
        }
        const int depth = match.capturedStart(1) < 0 ? 0 : static_cast<int>(match.capturedLength(1) / 2) + 1;
        const qsizetype start = match.capturedEnd(0);
        const qsizetype end = valueEnd(text, start, depth);
        if (end == start) {
            continue;
        }
        out += QStringView(text).mid(copied, start - copied);
        out += QLatin1String(cdrc::kRedactedText);
        copied = end;
    }
    if (copied == 0) {
        return text;
    }
    out += QStringView(text).mid(copied);
    return out;
}

}  // namespace

QString redactSecretsInText(const QString& text) {
    static const QRegularExpression kJsonMember(QStringLiteral(R"re("([^"\\]+)"\s*:\s*"((?:[^"\\]|\\.)*)")re"));
    static const QRegularExpression kBearer(QStringLiteral(R"((?i)\b(bearer)\s+([A-Za-z0-9\-._~+/]+=*))"));
    QString result = text;
    if (result.contains(QLatin1Char('=')) || result.contains(QLatin1Char('%'))) {
        result = maskParameters(result);
    }
    if (result.contains(QLatin1Char(':'))) {
        result = maskValues(result, kJsonMember, isSecretParameterName);
    }
    if (result.contains(QLatin1String("earer"), Qt::CaseInsensitive)) {
        result = maskValues(result, kBearer, always);
    }
    return result;
}
