#include "shell/FontLanguage.h"

#include <QDebug>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>

#include <fontconfig/fontconfig.h>

namespace FontLanguage {

namespace {

// The configuration the process was started with, kept while another one is
// current; null while it is current itself.
FcConfig* startedWith = nullptr;
// The language the current configuration orders fonts for in place of the
// start's; empty while the start's own configuration is current.
QByteArray ordersFor;

QByteArray normalized(const QByteArray& name) {
    FcChar8* language = FcLangNormalize(reinterpret_cast<const FcChar8*>(name.constData()));
    if (language == nullptr) {
        return {};
    }
    const QByteArray result(reinterpret_cast<const char*>(language));
    FcStrFree(language);
    return result.toLower();
}

// The start's language: fontconfig adds it to every request that names no
// language, before its rules run (Qt's requests for the fonts of the
// characters a font lacks name none).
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

// The process's configuration with one rule before all of its own: a
// request in the start's language is one in `language`. The rules that
// choose the fonts of each language then see that one.
FcConfig* configurationFor(const QByteArray& start, const QByteArray& language) {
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

// Qt keeps the fonts it resolved, with the fonts that draw what they lack,
// until its font database changes: adding an application font and removing
// it again is the public way to make it resolve them anew, and it has every
// window lay out and draw its texts again. The font added is the one a
// plain request gets, which is at hand on every system.
void resolveFontsAnew() {
    FcPattern* request = FcPatternCreate();
    FcConfigSubstitute(nullptr, request, FcMatchPattern);
    FcDefaultSubstitute(request);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, request, &result);
    FcPatternDestroy(request);
    FcChar8* file = nullptr;
    QString path;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        path = QFile::decodeName(reinterpret_cast<const char*>(file));
    }
    if (match != nullptr) {
        FcPatternDestroy(match);
    }
    const int id = path.isEmpty() ? -1 : QFontDatabase::addApplicationFont(path);
    if (id < 0) {
        qWarning().noquote() << "[FontLanguage] the fonts in use were not resolved again: no font to add"
                             << (path.isEmpty() ? QStringLiteral("(none found)") : path);
        return;
    }
    QFontDatabase::removeApplicationFont(id);
}

// Makes the configuration ordering fonts for `target` current (the start's
// own for an empty target), and Qt resolve its fonts again.
void orderFor(const QByteArray& start, const QByteArray& target) {
    if (target == ordersFor) {
        return;
    }
    if (target.isEmpty()) {
        FcConfigSetCurrent(startedWith);
        FcConfigDestroy(startedWith);
        startedWith = nullptr;
    } else {
        FcConfig* config = configurationFor(start, target);
        if (config == nullptr) {
            qWarning().noquote() << "[FontLanguage] no font configuration for" << target << "- fonts stay ordered for"
                                 << (ordersFor.isEmpty() ? start : ordersFor);
            return;
        }
        if (startedWith == nullptr) {
            startedWith = FcConfigReference(nullptr);
        }
        FcConfigSetCurrent(config);
        // The current configuration holds it now.
        FcConfigDestroy(config);
    }
    ordersFor = target;
    qInfo().noquote() << "[FontLanguage] fonts ordered for" << (target.isEmpty() ? start : target);
    resolveFontsAnew();
}

}  // namespace

QByteArray of(const QLocale& locale) { return normalized(locale.name().toUtf8()); }

void follow(const QLocale& locale) {
    // Names as fontconfig writes them; nothing else goes into the rule.
    static const QRegularExpression plainName(QStringLiteral("^[a-z]{2,3}(-[a-z0-9]{2,8})*$"));
    const QByteArray start = startLanguage();
    const QByteArray wanted = of(locale);
    if (!plainName.match(QString::fromLatin1(start)).hasMatch() ||
        !plainName.match(QString::fromLatin1(wanted)).hasMatch()) {
        qWarning().noquote() << "[FontLanguage] fonts stay ordered for the start's language:" << start
                             << "wanted:" << wanted;
        return;
    }
    orderFor(start, wanted == start ? QByteArray() : wanted);
}

void restoreStart() { orderFor(startLanguage(), QByteArray()); }

}  // namespace FontLanguage
