#pragma once

// A text a translation catalogue holds (Qt's own words for a network
// error), kept as what it is, its context, its English source and the
// values filled into its markers, rather than as the words of one language.
// A notification that holds one as a parameter tells it in the language
// current when the notification is shown (Notification::Localized); as text
// (QVariant::toString, and so a notification's DefaultText) it is the
// English source, filled in.

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace cdrc {

struct CatalogueText {
    QByteArray context;
    QByteArray source;
    // For "%1", "%2", ... of the source, in that order.
    QStringList values;

    // The source, filled in.
    QString English() const;
    // As the translators installed now tell it, filled in.
    QString Told() const;

    bool operator==(const CatalogueText& other) const = default;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::CatalogueText)
