#pragma once

// What the program's texts were told from. The program's C++ side hands its
// texts (a failed search, a refused transfer, a notification) to the
// interface already told in the language of that moment, and the interface
// may keep one on screen across a language switch. Installed as the
// translator Qt asks first, the memory notes every text a catalogue is asked
// for and what the catalogue answers, so that such a text can be told again
// in the language now current. It answers nothing itself: Qt asks the
// catalogues next, as without it.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QRegularExpression>
#include <QString>
#include <QTranslator>

class TranslationMemory : public QTranslator {
public:
    // The catalogues of the language now current, asked in this order (none
    // for English, whose texts are the sources themselves).
    void setCatalogues(const QList<const QTranslator*>& catalogues);

    QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override;
    bool isEmpty() const override { return false; }

    // `text`, told in any language while the memory was installed (in
    // `context`, or in any context when empty), told again in the language
    // now current, with the values filled into its markers ("%1") kept and
    // told again themselves; any other text as it is.
    QString inCurrentLanguage(const QString& text, const QString& context) const;

private:
    struct Source {
        QByteArray context;
        QByteArray text;
        QByteArray disambiguation;
        bool operator==(const Source& other) const = default;
    };
    // A told text with markers, as an expression that takes their values.
    struct Pattern {
        QRegularExpression expression;
        QList<int> markers;  // the marker of each captured value, in order
        qsizetype fixedLength = 0;
        Source source;
    };

    void note(const QString& told, const Source& source) const;
    static QString fill(const QString& text, const QHash<int, QString>& values);

    mutable QMutex mutex_;
    QList<const QTranslator*> catalogues_;
    // Each told text (and each source) and the sources it was told from,
    // the latest last.
    mutable QHash<QString, QList<Source>> told_;
    mutable QList<Pattern> patterns_;
};
