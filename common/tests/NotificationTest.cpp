/*
 * Checks how a Notification becomes text: its code selects an English template, named parameters
 * fill the braces, and Localized sends the same template, in %1 form, through a translator before
 * filling it. The constructor throws when a placeholder has no value, so a test that needs an
 * incomplete Notification sets the code on a default one instead. The translator is static state
 * shared by all notifications, and the fixture clears it between tests. Later tests hold the code
 * table against the enumeration in the public header and check the metatype that carries a
 * Notification in a QVariant.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMetaType>
#include <QRegularExpression>
#include <QSet>
#include <QTranslator>
#include <QVariant>

#include <stdexcept>

#include "cdrc/CatalogueText.h"
#include "cdrc/Notification.h"
#include "cdrc/testsupport/TestSupport.h"

using cdrc::Notification;

namespace {

class NotificationTest : public ::testing::Test {
protected:
    // Runs even when a fatal assertion ends a test early, so a translator set there cannot change
    // the texts the next test expects.
    void TearDown() override { Notification::SetTranslator({}); }
};

// The cast checks no range, which lets tests build codes outside the list, such as -1, 329 and
// 400.
Notification::NotificationCode Code(int value) { return static_cast<Notification::NotificationCode>(value); }

}  // namespace

// Code 0 has a visible fallback text rather than an empty string, the same one that codes outside
// the list give.
TEST_F(NotificationTest, DefaultValueIsAnEmptyMessage) {
    const Notification n;
    EXPECT_EQ(n.code, Notification::kEmptyNotification);
    EXPECT_EQ(n.type, Notification::kMessage);
    EXPECT_TRUE(n.params.isEmpty());
    EXPECT_EQ(n.DefaultText(), "unknown message");
}

// Values are matched by name, not by position: the mismatch case passes actual before expected,
// yet each lands at its own placeholder.
TEST_F(NotificationTest, DefaultTextFillsParameters) {
    struct Case {
        const char* label;
        Notification n;
        QString expected;
    };
    // An invalid QVariant still counts as a given parameter, so the constructor accepts it and the
    // text merely ends after the colon. Inserted values are not scanned again: the %1 inside
    // /a%2b%1 stays literal instead of taking the result code.
    const Case cases[] = {
        {"three placeholders",
         Notification(Notification::kFailedResultCode, Notification::kError,
                      {{"api", "/api/x"}, {"result_code", 3}, {"reason", "bad"}}),
         "API /api/x resultCode is 3, due to bad."},
        {"repeated placeholder gets the one value at both places",
         Notification(Notification::kStorageInstanceVolumeMismatch, Notification::kError,
                      {{"path", "/dev/sdb1"}, {"actual", "U2"}, {"expected", "U1"}}),
         "Storage error: the recorded path /dev/sdb1 now carries a different volume: expected U1, found U2. "
         "Refusing to touch it; the instance stays bound to U1."},
        {"later duplicate wins",
         Notification(Notification::kFailedResultCode, Notification::kError,
                      {{"api", "/a"}, {"reason", "first"}, {"result_code", 1}, {"reason", "second"}}),
         "API /a resultCode is 1, due to second."},
        {"64-bit number in decimal",
         Notification(Notification::kTransferRecordNotFound, Notification::kError, {{"id", qint64(7)}}),
         "Transfer record 7 not found."},
        {"invalid value prints as nothing",
         Notification(Notification::kNetworkError, Notification::kError, {{"error_string", QVariant()}}),
         "Network error: "},
        {"a value holding a marker is not filled again",
         Notification(Notification::kFailedResultCode, Notification::kError,
                      {{"api", "/a%2b%1"}, {"result_code", 5}, {"reason", "r"}}),
         "API /a%2b%1 resultCode is 5, due to r."},
        {"template kept byte for byte",
         Notification(Notification::kHttpResponseError, Notification::kError, {{"status_code", 404}}),
         "HTTP repsonse get error code 404"},
        {"no placeholder", Notification(Notification::kDbNotInitialized, Notification::kError),
         "Database not initialized."},
        {"unused parameter is kept but not printed",
         Notification(Notification::kDbNotInitialized, Notification::kError, {{"extra", 1}}),
         "Database not initialized."},
        {"code 0", Notification(Notification::kEmptyNotification, Notification::kMessage), "unknown message"},
        {"code past the list", Notification(Code(329), Notification::kError), "unknown message"},
        {"negative code", Notification(Code(-1), Notification::kError), "unknown message"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.n.DefaultText(), c.expected) << c.label;

    // Index 8 is the row with the unused parameter, counted from 0. Adding or removing a row above
    // it means changing this index.
    EXPECT_EQ(cases[8].n.params.value("extra").toInt(), 1);
}

// Missing names are listed in template order, once per occurrence, so leaving out a name used
// twice prints it twice. Matching is case-sensitive: giving Field does not satisfy field.
TEST_F(NotificationTest, MissingPlaceholdersThrowNamingThem) {
    struct Case {
        Notification::NotificationCode code;
        // An initializer_list does not own its elements. They live as long as the cases array
        // here, so a Case copied out of this function would point at dead storage.
        std::initializer_list<Notification::Param> params;
        const char* message;
    };
    const Case cases[] = {
        {Notification::kFailedResultCode, {}, "kFailedResultCode missed: api result_code reason"},
        {Notification::kFailedResultCode, {{"api", "/x"}, {"reason", "bad"}}, "kFailedResultCode missed: result_code"},
        {Notification::kStorageInstanceVolumeMismatch,
         {{"path", "p"}, {"actual", "a"}},
         "kStorageInstanceVolumeMismatch missed: expected expected"},
        {Notification::kUpdaterMissingRequiredField, {{"Field", "x"}}, "kUpdaterMissingRequiredField missed: field"},
    };
    for (const auto& c : cases) {
        try {
            Notification n(c.code, Notification::kError, c.params);
            // Without this line a constructor that did not throw would let the row pass unnoticed.
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(NotificationTest, CodeNames) {
    struct Case {
        int code;
        const char* name;
    };
    // 328 is the highest code with a name; 329 and -1 fall just outside the two ends. The trailing
    // space belongs to the fallback text.
    const Case cases[] = {
        {0, "kEmptyNotification"},
        {1, "kHttpResponseError"},
        {71, "kDbNotInitialized"},
        {210, "kStorageInstanceVolumeMismatch"},
        {326, "kDeleteInstanceQuarantineFailed"},
        {327, "kStorageInvalidInstanceCode"},
        {328, "kSoketiHandshakeTooLarge"},
        {329, "unknown notification code "},
        {-1, "unknown notification code "},
    };
    for (const auto& c : cases) EXPECT_EQ(Notification::CodeToString(Code(c.code)), c.name) << c.code;
}

TEST_F(NotificationTest, PercentFormAndParameterOrder) {
    const Notification n;
    EXPECT_EQ(Notification::ToPercentFormat("API {api} resultCode is {result_code}, due to {reason}."),
              "API %1 resultCode is %2, due to %3.");

    // All parameters are given only to get past the constructor's check; TemplateString returns
    // the text with its braces unfilled.
    const QString mismatch = Notification(Notification::kStorageInstanceVolumeMismatch, Notification::kError,
                                          {{"path", "p"}, {"actual", "a"}, {"expected", "e"}})
                                 .TemplateString();
    // Markers are numbered by position, so a repeated name gets a new number: path is %1, expected
    // %2, actual %3 and the second expected %4.
    EXPECT_EQ(Notification::ToPercentFormat(mismatch),
              "Storage error: the recorded path %1 now carries a different volume: expected %2, found %3. "
              "Refusing to touch it; the instance stays bound to %4.");
    // Entry i of the list names the value for marker i + 1. Repeats must stay in it: dropping the
    // second expected would leave %4 without a name.
    EXPECT_EQ(Notification::ExtractParamOrder(mismatch), (QList<QString>{"path", "expected", "actual", "expected"}));
    // The list follows the code passed in, not the object's own: n is a default Notification with
    // code 0.
    EXPECT_EQ(n.GetRequiredParams(Notification::kStorageInstanceVolumeMismatch),
              (QList<QString>{"path", "expected", "actual", "expected"}));
    // Code 0 and a code outside the list both give an empty list instead of throwing.
    EXPECT_TRUE(n.GetRequiredParams(Code(0)).isEmpty());
    EXPECT_TRUE(n.GetRequiredParams(Code(400)).isEmpty());

    // Text without placeholders, and braces around a non-word, stay as they are.
    EXPECT_EQ(Notification::ToPercentFormat("no {} place-{hold er}"), "no {} place-{hold er}");
    EXPECT_TRUE(Notification::ExtractParamOrder("no {} place-{hold er}").isEmpty());
}

// The order list says which parameter each value comes from, and the numbers in the text say where
// it goes. This is what lets a translation put the words in another order.
TEST_F(NotificationTest, FillParamsFollowsMarkerNumbers) {
    const Notification n(Notification::kFailedResultCode, Notification::kError,
                         {{"api", "A"}, {"result_code", 2}, {"reason", "R"}});
    const QList<QString> order{"api", "result_code", "reason"};
    struct Case {
        const char* text;
        const char* expected;
    };
    // In "%2 and %3 only" the lowest marker is %2, so it takes the first name, api, and prints A;
    // %3 takes result_code and prints 2, and reason is left over. A percent sign with no digit
    // after it is plain text.
    const Case cases[] = {
        {"%1 %2 %3", "A 2 R"},
        {"%3 before %1 and %2", "R before A and 2"},
        {"%2 twice %2, %1", "2 twice 2, A"},
        // Values go to the lowest markers present, as QString::arg does.
        {"%2 and %3 only", "A and 2 only"},
        {"100% sure %1", "100% sure A"},
    };
    for (const auto& c : cases) EXPECT_EQ(n.FillParams(c.text, order), c.expected) << c.text;
    // A name the notification lacks fills its marker with nothing and does not throw, so only the
    // space after A remains.
    EXPECT_EQ(n.FillParams("%1 %2", {"api", "absent"}), "A ");
}

TEST_F(NotificationTest, LocalizedGoesThroughTheTranslatorInPercentForm) {
    const Notification n(Notification::kFailedResultCode, Notification::kError,
                         {{"api", "/api/x"}, {"result_code", 3}, {"reason", "bad"}});
    // With no translator set, Localized gives the English text.
    EXPECT_EQ(n.Localized(), n.DefaultText());

    Notification::SetTranslator([](const QString& text) { return text; });
    EXPECT_EQ(n.Localized(), n.DefaultText());

    QStringList seen;
    // The lambda holds seen by reference, so it must be dropped before the test body ends; the
    // reset at the end of the test does that, since TearDown would run too late.
    Notification::SetTranslator([&seen](const QString& text) {
        seen << text;
        // The returned text is filled by marker number: %3 is reason, so bad moves to the front,
        // followed by /api/x and 3.
        if (text == "API %1 resultCode is %2, due to %3.") return QString("[%3] %1 -> %2");
        return text;
    });
    EXPECT_EQ(n.Localized(), "[bad] /api/x -> 3");
    EXPECT_EQ(n.DefaultText(), "API /api/x resultCode is 3, due to bad.");

    EXPECT_EQ(Notification().Localized(), "unknown message");
    // Exactly two entries show that DefaultText never asked the translator, that the translator
    // sees the template before any value is in it, and that the fallback text is offered for
    // translation too.
    EXPECT_EQ(seen, (QStringList{"API %1 resultCode is %2, due to %3.", "unknown message"}));

    Notification::SetTranslator({});
    EXPECT_EQ(n.Localized(), "API /api/x resultCode is 3, due to bad.");
}

// A catalogue's text among the parameters (Qt's words for a network error)
// reads in English as text, and is told by the translators installed when
// the notification is localized, values filled in as Qt fills them.
TEST_F(NotificationTest, CatalogueTextIsToldWhenLocalized) {
    QTranslator qt;
    // Loading does not install the translator, so the English checks below still hold. The test
    // needs Qt's own translation files to be present at this path.
    ASSERT_TRUE(qt.load(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm")));
    // The expected words come from the catalogue itself, so the test does not depend on their
    // exact wording.
    const QString chinese = qt.translate("QHttp", "Host %1 not found").arg(QStringLiteral("api.example"));
    // A lookup that finds nothing would leave this empty, and the later comparison would then be
    // against the bare prefix.
    ASSERT_FALSE(chinese.isEmpty());
    const Notification n(Notification::kNetworkError, Notification::kError,
                         {{"error_string", QVariant::fromValue(cdrc::CatalogueText{
                                               "QHttp", "Host %1 not found", {QStringLiteral("api.example")}})}});
    const QString english = QStringLiteral("Network error: Host api.example not found");
    // QVariant has no text form of its own for a custom type, so toString here relies on a
    // converter registered for CatalogueText.
    EXPECT_EQ(n.params.value("error_string").toString(), "Host api.example not found");
    EXPECT_EQ(n.DefaultText(), english);
    EXPECT_EQ(n.Localized(), english) << "no translator: the English text";
    // This translator handles only the template. The parameter's words are looked up through the
    // translators installed in QCoreApplication, so they are still English here.
    Notification::SetTranslator([](const QString& text) { return text; });
    EXPECT_EQ(n.Localized(), english);
    QCoreApplication::installTranslator(&qt);
    // The prefix stays English because the template's translator returns it unchanged; only the
    // parameter has changed language.
    EXPECT_EQ(n.Localized(), QStringLiteral("Network error: ") + chinese);
    EXPECT_EQ(n.DefaultText(), english);
    QCoreApplication::removeTranslator(&qt);
    // The same object reads English again, so the translated words are looked up at each call and
    // not stored in it.
    EXPECT_EQ(n.Localized(), english);
}

// C++ cannot list an enumeration's names at run time, so the header is read as text and compared
// with CodeToString.
TEST_F(NotificationTest, CodeTableMatchesTheEnumerationAndIsWellFormed) {
    // The enumerators as declared in the public header, in order.
    const QString header = QString::fromUtf8(
        cdrc::testsupport::ReadFile(cdrc::testsupport::SourcePath("common/include/cdrc/Notification.h")));
    const QString body = header.mid(header.indexOf("enum NotificationCode"));
    // Only enumerators written as a name, an explicit number and a comma are matched. One written
    // otherwise is skipped, and the next number or the final count then fails.
    QRegularExpression enumerator("(k\\w+) = (\\d+),");
    int expected = 0;
    auto it = enumerator.globalMatch(body.left(body.indexOf("};")));
    while (it.hasNext()) {
        const auto m = it.next();
        // Codes must run from 0 without gaps or repeats: if 5 were missing, 6 would be read while
        // 5 is expected. The test stops there, as every later row would be off too.
        ASSERT_EQ(m.captured(2).toInt(), expected);
        EXPECT_EQ(Notification::CodeToString(Code(expected)), m.captured(1));
        ++expected;
    }
    // Also catches a header where nothing matched, since the loop above would then check nothing.
    EXPECT_EQ(expected, Notification::kCodeCount);

    const QRegularExpression strayMarkup("[{}%]");
    // Starts at 1 because code 0 does have the fallback text that this loop rejects.
    for (int code = 1; code < Notification::kCodeCount; ++code) {
        Notification probe;
        // Setting the code on a default object avoids the constructor, which would throw for a
        // template whose placeholders have no values.
        probe.code = Code(code);
        const QString text = probe.TemplateString();
        ASSERT_FALSE(text.isEmpty()) << code;
        EXPECT_NE(text, "unknown message") << code;
        bool ascii = true;
        // Accepts printable ASCII only, from space to tilde, so tabs, line breaks and typographic
        // quotes fail.
        for (const QChar ch : text) ascii = ascii && ch.unicode() >= 0x20 && ch.unicode() < 0x7f;
        EXPECT_TRUE(ascii) << code;

        // With its placeholders given, every template prints no markup.
        Notification filled;
        filled.code = Code(code);
        for (const QString& name : probe.GetRequiredParams(Code(code))) filled.params.insert(name, "v");
        // The filler value has no markup, so whatever is found comes from the template, such as a
        // brace pair around a non-word. A literal percent sign in a template fails here as well.
        EXPECT_FALSE(filled.DefaultText().contains(strayMarkup)) << code << ": " << text.toStdString();
    }
}

TEST_F(NotificationTest, RegisteredForQueuedSignals) {
    // The lookup by name comes before fromType, so it succeeds only if the type was already
    // registered under this name.
    const QMetaType byName = QMetaType::fromName("cdrc::Notification");
    ASSERT_TRUE(byName.isValid());
    EXPECT_EQ(byName, QMetaType::fromType<Notification>());

    const Notification n(Notification::kTransferRecordNotFound, Notification::kError, {{"id", 9}});
    const QVariant boxed = QVariant::fromValue(n);
    const auto unboxed = boxed.value<Notification>();
    EXPECT_EQ(unboxed.code, n.code);
    // The id must survive the trip through the variant for this text to come out.
    EXPECT_EQ(unboxed.DefaultText(), "Transfer record 9 not found.");
    // Both names must be one type, so that they share one metatype; a mismatch stops the build.
    static_assert(std::is_same_v<cdrc::ErrorInfo, Notification>);
}
