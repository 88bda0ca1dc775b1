// The Chinese catalogues as the build made them: the build runs lupdate over
// the current sources on a copy of each kept catalogue, so a text added to the
// code without a translation shows up here as unfinished.

#include "cdrc/Notification.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTranslator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using cdrc::Notification;

namespace {

// One message of a .ts file, flattened so that it carries the name of the context it stands in.
// ReadCatalogue fills it and Problems judges it.
struct CatalogueEntry {
    QString context;
    QString source;
    QString translation;
    QString type;  // "" when finished, else "unfinished", "vanished", "obsolete"
};

// Walks the start elements in document order and relies on the order inside a .ts file: the
// context's name before its messages, and source before translation within a message. An entry is
// appended when its translation element is met, so a message without that element yields no entry.
QList<CatalogueEntry> ReadCatalogue(const QByteArray& xml) {
    QList<CatalogueEntry> entries;
    QXmlStreamReader reader(xml);
    QString context;
    CatalogueEntry entry;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement()) {
            continue;
        }
        const auto name = reader.name();
        if (name == QLatin1String("name")) {
            // Stays in force for every following message until the next name element replaces it.
            context = reader.readElementText();
        } else if (name == QLatin1String("message")) {
            // Starting from a fresh entry keeps the source and type of the previous message from
            // leaking into this one.
            entry = CatalogueEntry{context, {}, {}, {}};
        } else if (name == QLatin1String("source")) {
            entry.source = reader.readElementText();
        } else if (name == QLatin1String("translation")) {
            // The attributes have to be read first: readElementText moves the reader on to the end
            // tag, where the type is no longer available.
            entry.type = reader.attributes().value(QLatin1String("type")).toString();
            // A plural message holds its forms in child elements, which the default mode of
            // readElementText treats as an error. Including them joins the text of all forms into
            // one string.
            entry.translation = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            entries.append(entry);
        }
    }
    // A parse error also makes atEnd() true, so the loop ends on malformed XML. This check then
    // fails the test, while the entries read up to that point are still returned.
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return entries;
}

// Collects the distinct markers of a text. Being a set, it ignores order and repetition: "%1 and
// %2" and "%2 和 %1" both give {%1, %2}, so a translation may reorder its arguments.
QSet<QString> Markers(const QString& text) {
    // The digits are matched greedily, so "%12" is one marker and not "%1" followed by a 2.
    static const QRegularExpression marker(QStringLiteral("%(?:\\d+|n)"));
    QSet<QString> found;
    for (auto it = marker.globalMatch(text); it.hasNext();) {
        found.insert(it.next().captured());
    }
    return found;
}

// What is wrong with the entries, one line each; empty when every entry has a
// finished Chinese translation that keeps the source's % markers.
QStringList Problems(const QList<CatalogueEntry>& entries) {
    QStringList problems;
    for (const CatalogueEntry& e : entries) {
        const QString where = e.context + QStringLiteral(": \"") + e.source + QLatin1Char('"');
        // The tests run from the most basic fault on, and an entry reports only the first that
        // applies: an empty text marked unfinished is listed as unfinished, not also as having no
        // translation.
        if (!e.type.isEmpty()) {
            problems << where + QStringLiteral(" is ") + e.type;
        } else if (e.translation.trimmed().isEmpty()) {
            problems << where + QStringLiteral(" has no translation");
        } else if (Markers(e.source) != Markers(e.translation)) {
            problems << where + QStringLiteral(" changes its markers: \"") + e.translation + QLatin1Char('"');
        }
    }
    return problems;
}

// CINDREL_TS_BUILD_DIR must expand to a string literal, since it is joined with "/" at compile
// time. The existence check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
QList<CatalogueEntry> BuiltCatalogue(const char* name) {
    const QString path = QStringLiteral(CINDREL_TS_BUILD_DIR "/") + QLatin1String(name) + QStringLiteral(".ts");
    EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    return ReadCatalogue(cdrc::testsupport::ReadFile(path));
}

TEST(TranslationCatalogueTest, CheckCatchesUnfinishedMissingAndDroppedMarkers) {
    // Six messages, of which the first is correct although its markers change places; each of the
    // other five trips one branch of Problems.
    const QByteArray fixture = R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context><name>Notification</name>
  <message><source>Fine %1 and %2</source><translation>好 %2 和 %1</translation></message>
  <message><source>New text</source><translation type="unfinished"></translation></message>
  <message><source>Blank</source><translation> </translation></message>
  <message><source>Lost %1 of %2</source><translation>丢失 %1</translation></message>
  <message><source>%n files</source><translation>个文件</translation></message>
  <message><source>Gone</source><translation type="vanished">没了</translation></message>
</context>
</TS>)";
    const QStringList problems = Problems(ReadCatalogue(fixture));
    // The lists are compared in order, so problems must come out in the order of the messages. The
    // extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(problems, (QStringList{
                            "Notification: \"New text\" is unfinished",
                            "Notification: \"Blank\" has no translation",
                            "Notification: \"Lost %1 of %2\" changes its markers: \"丢失 %1\"",
                            "Notification: \"%n files\" changes its markers: \"个文件\"",
                            "Notification: \"Gone\" is vanished",
                        }));
}

TEST(TranslationCatalogueTest, EveryInterfaceAndNotificationTextIsTranslated) {
    for (const char* name : {"qml_zh_cn", "notification_zh_cn"}) {
        SCOPED_TRACE(name);
        const QList<CatalogueEntry> entries = BuiltCatalogue(name);
        // An empty catalogue has no problems to report, so without this check it would pass.
        EXPECT_FALSE(entries.isEmpty());
        const QStringList problems = Problems(entries);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    }
}

// Keyed exactly by what the notification hook is asked: each code's template
// with its placeholders rewritten to %1, %2, ...
TEST(TranslationCatalogueTest, NotificationCatalogueHoldsEveryTemplate) {
    QSet<QString> expected;
    // Code 0 is left out, and kCodeCount is an exclusive bound.
    for (int code = 1; code < Notification::kCodeCount; ++code) {
        Notification notification;
        notification.code = static_cast<Notification::NotificationCode>(code);
        expected.insert(Notification::ToPercentFormat(notification.TemplateString()));
    }
    QSet<QString> keys;
    for (const CatalogueEntry& e : BuiltCatalogue("notification_zh_cn")) {
        EXPECT_EQ(e.context, QStringLiteral("Notification"));
        keys.insert(e.source);
    }
    // Equality works both ways: a template missing from the catalogue fails, and so does a
    // catalogue source that no code's template produces any more.
    EXPECT_EQ(keys, expected);
}

// The Chinese wording the shell objects must show, read through the compiled
// catalogue in the program's resources.
TEST(TranslationCatalogueTest, ShellTextsHaveTheirChineseWording) {
    QTranslator translator;
    // An ASSERT, because without the catalogue every row below would fail as well.
    ASSERT_TRUE(translator.load(QStringLiteral(":/translations/qml_zh_cn.qm")));
    struct Entry {
        const char* context;
        const char* source;
        const char* chinese;
    };
    const Entry table[] = {
        {"CasdoorHelper", "Authorization code is empty", "授权码为空"},
        {"CasdoorHelper", "Login state error, please try again", "登录状态异常，请重试"},
        {"CasdoorHelper", "Login state verification failed, please try again", "登录状态校验失败，请重试"},
        {"CasdoorHelper", "Server response error, please try again", "服务器响应异常，请重试"},
        {"CasdoorHelper", "Login failed", "登录失败"},
        {"CasdoorHelper", "Login timed out, please try again", "登录超时，请重试"},
        {"CasdoorHelper", "Failed to get user info", "获取用户信息失败"},
        {"CasdoorHelper", "Failed to get user info: missing required fields", "获取用户信息失败：缺少必要字段"},
        {"CasdoorHelper", "Username cannot be empty", "用户名不能为空"},
        {"CasdoorHelper", "Not logged in, cannot search user", "未登录，无法查询用户"},
        {"CasdoorHelper", "User not found", "查询用户不存在"},
        {"CasdoorHelper", "Failed to parse user info", "解析用户信息失败"},
        {"CasdoorHelper", "Search result missing required fields, please contact admin",
         "查询结果缺少必填字段，请联系管理员"},
        {"CasdoorHelper", "The user search reply is too large", "用户查询应答过大"},
        {"CasdoorHelper", "Cannot connect to auth server, please check your network and try again",
         "无法连接认证服务器，请检查网络后重试"},
        {"CasdoorHelper", "Cannot resolve server address, please check your network",
         "无法解析服务器地址，请检查网络连接"},
        {"CasdoorHelper", "Connection timed out, please check your network and try again",
         "连接超时，请检查网络后重试"},
        {"CasdoorHelper", "SSL verification failed, please check your network environment",
         "SSL 安全验证失败，请检查网络环境"},
        {"CasdoorHelper", "Network error, please check your network and try again", "网络错误，请检查网络后重试"},
        {"ArrearsManager", "Failed to parse arrears status", "解析欠费状态失败"},
        {"ArrearsManager", "Failed to get arrears status", "获取欠费状态失败"},
        {"UpdateManager", "The version check reply is too large", "版本检查应答过大"},
        {"UpdateDialog", "Progress unknown", "进度未知"},
        {"QmlNetwork", "Load stopped: the reply is larger than %1 bytes", "加载已停止：应答超过 %1 字节"},
    };
    for (const Entry& e : table) {
        // The translator is asked directly and never installed, so the result doesn't depend on
        // the application's current language. A context or source that isn't in the catalogue
        // gives a null string, which differs from the expected wording and fails that row.
        EXPECT_EQ(translator.translate(e.context, e.source), QString::fromUtf8(e.chinese)) << e.source;
    }

    QTranslator notifications;
    ASSERT_TRUE(notifications.load(QStringLiteral(":/translations/notification_zh_cn.qm")));
    // The key is the template in its percent form, and the translation comes back with %1 still in
    // place, since translate() fills in no arguments.
    EXPECT_EQ(notifications.translate("Notification", "Network error: %1"), QStringLiteral("网络错误：%1"));
}

}  // namespace
