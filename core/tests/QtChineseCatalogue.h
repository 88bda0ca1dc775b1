#pragma once

// Qt's own Chinese catalogue (its words for network errors), installed and
// removed as a language switch does, with the notification hook the program
// installs: a notification's template through the "Notification" context.

#include "cdrc/Notification.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

namespace cdrc::testsupport {

class QtChineseCatalogue {
public:
    QtChineseCatalogue() {
        loaded_ =
            catalogue_.load(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm"));
        Notification::SetTranslator(
            [](const QString& text) { return QCoreApplication::translate("Notification", text.toUtf8().constData()); });
    }
    ~QtChineseCatalogue() {
        Remove();
        Notification::SetTranslator({});
    }
    QtChineseCatalogue(const QtChineseCatalogue&) = delete;
    QtChineseCatalogue& operator=(const QtChineseCatalogue&) = delete;

    bool Loaded() const { return loaded_; }
    void Install() { QCoreApplication::installTranslator(&catalogue_); }
    void Remove() { QCoreApplication::removeTranslator(&catalogue_); }
    // The catalogue's own words, asked of it alone.
    QString Tell(const char* context, const char* source) const { return catalogue_.translate(context, source); }

private:
    QTranslator catalogue_;
    bool loaded_ = false;
};

}  // namespace cdrc::testsupport
