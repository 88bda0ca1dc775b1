#include "shell/FontLanguage.h"

#include <QDebug>
#include <QFont>
#include <QRegularExpression>
#include <QStringList>

#include <fontconfig/fontconfig.h>

namespace FontLanguage {

namespace {

QByteArray normalized(const QByteArray& name) {
    FcChar8* language = FcLangNormalize(reinterpret_cast<const FcChar8*>(name.constData()));
    if (language == nullptr) {
        return {};
    }
    const QByteArray result(reinterpret_cast<const char*>(language));
    FcStrFree(language);
    return result.toLower();
}

// The start's language: fontconfig adds it to every request, after the
// language a request names, before its rules run; so within this process
// its rules see it whatever language is asked for.
QByteArray startLanguage() {
    FcStrSet* languages = FcGetDefaultLangs();
    FcStrList* list = FcStrListCreate(languages);
    const FcChar8* first = list != nullptr ? FcStrListNext(list) : nullptr;
    const QByteArray result =
        first != nullptr ? QByteArray(reinterpret_cast<const char*>(first)).toLower() : QByteArray();
    if (list != nullptr) {
        FcStrListDone(list);
    }
    FcStrSetDestroy(languages);
    return result;
}

// A configuration to ask, never made current: the process's own with one
// rule before all of its own, by which a request in the start's language is
// one in `language`. Its rules then choose as they do in a process started
// with `language`.
FcConfig* askingConfiguration(const QByteArray& start, const QByteArray& language) {
    const QByteArray rule =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>"
        "<match target=\"pattern\"><test name=\"lang\" compare=\"eq\"><string>" +
        start + "</string></test><edit name=\"lang\" mode=\"assign\" binding=\"same\"><string>" + language +
        "</string></edit></match></fontconfig>\n";
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) {
        return nullptr;
    }
    // Null: the process's own configuration file, as at its start.
    if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rule.constData()), FcTrue) &&
        FcConfigParseAndLoad(config, nullptr, FcTrue) && FcConfigBuildFonts(config)) {
        return config;
    }
    FcConfigDestroy(config);
    return nullptr;
}

// The families a process started with `language` tries for `family`, in
// its order: what Qt asks fontconfig for a family (upright, in the default
// language) and for the fonts of the characters it lacks. The first is the
// family itself when it is installed, else the one it stands for.
QStringList familiesFor(FcConfig* config, const QString& family, const QByteArray& language) {
    FcPattern* request = FcPatternCreate();
    const QByteArray name = family.toUtf8();
    FcPatternAddString(request, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.constData()));
    FcPatternAddInteger(request, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddString(request, FC_LANG, reinterpret_cast<const FcChar8*>(language.constData()));
    FcConfigSubstitute(config, request, FcMatchPattern);
    FcDefaultSubstitute(request);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(config, request, FcFalse, nullptr, &result);
    FcPatternDestroy(request);
    QStringList families;
    for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
        FcChar8* value = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &value) != FcResultMatch) {
            continue;
        }
        const QString found = QString::fromUtf8(reinterpret_cast<const char*>(value));
        if (!families.contains(found, Qt::CaseInsensitive)) {
            families << found;
        }
    }
    if (fonts != nullptr) {
        FcFontSetDestroy(fonts);
    }
    return families;
}

}  // namespace

QByteArray of(const QLocale& locale) { return normalized(locale.name().toUtf8()); }

QString familyFor(const QString& family, const QLocale& locale) {
    // Names as fontconfig writes them; nothing else goes into the rule.
    static const QRegularExpression plainName(QStringLiteral("^[a-z]{2,3}(-[a-z0-9]{2,8})*$"));
    const QByteArray start = startLanguage();
    const QByteArray wanted = of(locale);
    if (wanted == start) {
        return family;
    }
    if (!plainName.match(QString::fromLatin1(start)).hasMatch() ||
        !plainName.match(QString::fromLatin1(wanted)).hasMatch()) {
        qWarning().noquote() << "[FontLanguage] fonts stay as for the start's language:" << start
                             << "wanted:" << wanted;
        return family;
    }
    // Parentheses, not brackets: Qt reads "Family [Foundry]".
    const QString own = QStringLiteral("%1 (%2)").arg(family, QString::fromLatin1(wanted));
    if (!QFont::substitutes(own).isEmpty()) {
        return own;
    }
    FcConfig* config = askingConfiguration(start, wanted);
    const QStringList families = config != nullptr ? familiesFor(config, family, wanted) : QStringList();
    if (config != nullptr) {
        FcConfigDestroy(config);
    }
    if (families.isEmpty()) {
        qWarning().noquote() << "[FontLanguage] no fonts found for" << family << "in" << wanted << "- it stays as for"
                             << start;
        return family;
    }
    QFont::insertSubstitutions(own, families);
    qInfo().noquote() << "[FontLanguage]" << family << "in" << wanted << "draws with" << families.first();
    return own;
}

}  // namespace FontLanguage
