#include "shell/LogRedaction.h"

#include "cdrc/SecretRedaction.h"

#include <QRegularExpression>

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
// passes `isSecret`.
QString maskValues(const QString& text, const QRegularExpression& pattern, bool (*isSecret)(const QString&)) {
    QString out;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedLength(2) == 0 || !isSecret(match.captured(1))) {
            continue;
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

}  // namespace

QString redactSecretsInText(const QString& text) {
    // Parameters of an address; inside JSON text "&" may be written "\u0026".
    static const QRegularExpression kQueryParameter(
        QStringLiteral(R"((?:[?&#;]|\\u0026)([A-Za-z0-9_.\-]+)=((?:(?!\\u0026)[^&#;\s"'<>])*))"));
    static const QRegularExpression kJsonMember(QStringLiteral(R"re("([^"\\]+)"\s*:\s*"((?:[^"\\]|\\.)*)")re"));
    static const QRegularExpression kBearer(QStringLiteral(R"((?i)\b(bearer)\s+([A-Za-z0-9\-._~+/]+=*))"));
    QString result = text;
    if (result.contains(QLatin1Char('='))) {
        result = maskValues(result, kQueryParameter, isSecretParameterName);
    }
    if (result.contains(QLatin1Char(':'))) {
        result = maskValues(result, kJsonMember, isSecretParameterName);
    }
    if (result.contains(QLatin1String("earer"), Qt::CaseInsensitive)) {
        result = maskValues(result, kBearer, always);
    }
    return result;
}
