#pragma once

// The fonts the interface language draws with. Which font draws a character
// the font of a text lacks (every Chinese character, full-width
// punctuation), and which font a generic or missing family ("monospace",
// "Microsoft YaHei") stands for, follow the language of the locale the
// process was started with: for Chinese characters a Japanese font's forms
// first for an English locale ("Noto Sans CJK JP"), a simplified Chinese
// one's for a Chinese locale ("Noto Sans CJK SC"). So that the interface
// draws as a start in its language draws, after a switch too, it asks for
// each family by a name that follows the language: the family itself in
// the language the process was started with, else a name of this unit's own
// whose Qt substitutes are the families a start in the language would try
// for it, in that order. The fonts Qt already resolved are left as they
// are: a font database changed under the running interface drops font
// engines that texts on screen still draw with. Fontconfig is only asked,
// with a configuration of this unit's own; the process's configuration,
// which Qt's font database was filled from, stays as it is.

#include <QByteArray>
#include <QLocale>
#include <QString>

namespace FontLanguage {

// The language fontconfig orders fonts for in a process started with
// `locale` ("zh-cn", "en").
QByteArray of(const QLocale& locale);

// The family name to ask for so that `family` draws as in a process
// started with `locale`. Interface thread only.
QString familyFor(const QString& family, const QLocale& locale);

}  // namespace FontLanguage
