#pragma once

// Runs a test once per interface language, with the notification translator
// and the interface catalogue of that language installed.

#include "shell/LanguageManager.h"

#include "cdrc/Notification.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QLatin1String>
#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

class BridgeLanguageTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_.path());
        LanguageManager::installNotificationTranslator();
        language_.loadLanguage(QLatin1String(GetParam()));
    }
    void TearDown() override {
        language_.loadLanguage(QStringLiteral("en"));
        cdrc::Notification::SetTranslator({});
    }
    bool chinese() const { return QLatin1String(GetParam()) == QLatin1String("zh_cn"); }
    // Changes to the other language, as a switch in the settings does.
    void switchToTheOtherLanguage() {
        language_.loadLanguage(chinese() ? QStringLiteral("en") : QStringLiteral("zh_cn"));
    }
    // The text expected in the language of this run.
    QString text(const char* english, const char* chineseText) const {
        return chinese() ? QString::fromUtf8(chineseText) : QString::fromUtf8(english);
    }

private:
    cdrc::testsupport::TempDir settings_;
    LanguageManager language_;
};
