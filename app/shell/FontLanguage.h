#pragma once

// The language fontconfig orders fallback fonts for. A character the font
// of a text lacks (every Chinese character, full-width punctuation) is drawn
// with the first font fontconfig orders for it; for Chinese characters that
// order follows the language of the locale the process was started with: a
// Japanese font's forms first for an English locale ("Noto Sans CJK JP"), a
// simplified Chinese one's for a Chinese locale ("Noto Sans CJK SC"). So
// that the interface draws as a start in its language draws, after a switch
// too, fontconfig is made to order fonts for the interface language.

#include <QByteArray>
#include <QLocale>

namespace FontLanguage {

// The language fontconfig orders fonts for in a process started with
// `locale` ("zh-cn", "en").
QByteArray of(const QLocale& locale);

// Makes fontconfig order fonts as in a process started with `locale`: with
// the process's own configuration when that is the language it was started
// in, else with a configuration that takes `locale`'s language wherever a
// request names the start's one. When that changes the order, Qt resolves
// its fonts again and every window draws its texts anew. Needs the
// application object; call on the interface thread.
void follow(const QLocale& locale);

// Puts the start's configuration back: fontconfig's and Qt's ends take down
// only the one current then, and one kept aside would lose memory to them.
// Call before the application object goes.
void restoreStart();

}  // namespace FontLanguage
