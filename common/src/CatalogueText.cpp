#include "cdrc/CatalogueText.h"

#include <QCoreApplication>

namespace cdrc {

namespace {

// As the catalogue's users fill it: QString::arg, one value after another.
QString Fill(QString text, const QStringList& values) {
    for (const QString& value : values) text = text.arg(value);
    return text;
}

// Anything that reads a parameter as text (a notification's DefaultText, a
// log line) reads the English text.
[[maybe_unused]] const bool kReadAsEnglish =
    QMetaType::registerConverter<CatalogueText, QString>(&CatalogueText::English);

}  // namespace

QString CatalogueText::English() const { return Fill(QString::fromUtf8(source), values); }

QString CatalogueText::Told() const {
    return Fill(QCoreApplication::translate(context.constData(), source.constData()), values);
}

}  // namespace cdrc
