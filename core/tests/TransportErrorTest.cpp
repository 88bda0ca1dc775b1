// A reply's transport error as notifications keep it: Qt's words for the
// error are kept as what they are and told in the language of the moment
// they are shown, the same words Qt's own engine gives the same failure in
// that language; any other text stays as it was given.

#include "net/TransportError.h"

#include "FinishedReply.h"
#include "QtChineseCatalogue.h"
#include "cdrc/CatalogueText.h"
#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;
using cdrc::CatalogueText;
using cdrc::net::GuardedNetworkAccessManager;
using cdrc::net::TransportError;
using cdrc::testsupport::Await;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::QtChineseCatalogue;
using cdrc::testsupport::WaitUntil;

namespace {

class TransportErrorTest : public ::testing::Test {
public:
    void TearDown() override {
        cdrc::testsupport::SpinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // What the program's client keeps of a failed request to `address`.
    QVariant KeptOf(const QNetworkRequest& request) {
        std::unique_ptr<QNetworkReply> reply(manager_.get(request));
        EXPECT_TRUE(WaitUntil([&reply] { return reply->isFinished(); })) << "the reply never finished";
        return TransportError(reply.get());
    }

    FakeHttpServer server_;
    GuardedNetworkAccessManager manager_;
};

TEST_F(TransportErrorTest, QtsWordsAreToldAsQtsEngineTellsThemInTheLanguageOfTheMoment) {
    struct Case {
        const char* name;
        std::function<QUrl(FakeHttpServer&)> address;
        QNetworkReply::NetworkError error;
    };
    const Case cases[] = {
        {"refused", [](FakeHttpServer&) { return QUrl(FakeHttpServer::RefusingUrl() + QStringLiteral("/x")); },
         QNetworkReply::ConnectionRefusedError},
        {"dropped",
         [](FakeHttpServer& server) {
             server.Route("GET", QStringLiteral("/dropped"), FakeReply::Dropped());
             return server.Url(QStringLiteral("/dropped"));
         },
         QNetworkReply::RemoteHostClosedError},
    };
    QtChineseCatalogue chinese;
    ASSERT_TRUE(chinese.Loaded());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QNetworkRequest request(c.address(server_));
        // Qt's own engine, in English and in Chinese.
        QNetworkAccessManager qt;
        const cdrc::testsupport::FinishedReply english = Await(qt.get(request));
        chinese.Install();
        const cdrc::testsupport::FinishedReply inChinese = Await(qt.get(request));
        ASSERT_EQ(english.error, c.error);
        ASSERT_NE(english.errorText, inChinese.errorText);

        // The program's client fails while Chinese is current.
        const QVariant kept = KeptOf(request);
        chinese.Remove();
        ASSERT_EQ(kept.metaType(), QMetaType::fromType<CatalogueText>()) << kept.toString().toStdString();
        const CatalogueText words = kept.value<CatalogueText>();
        EXPECT_EQ(kept.toString().toStdString(), english.errorText.toStdString());
        EXPECT_EQ(words.Told().toStdString(), english.errorText.toStdString());
        chinese.Install();
        EXPECT_EQ(words.Told().toStdString(), inChinese.errorText.toStdString());
        EXPECT_EQ(kept.toString().toStdString(), english.errorText.toStdString());
        chinese.Remove();
    }
}

// The program's own words (a request given up) are no catalogue's: kept as
// the text they are.
TEST_F(TransportErrorTest, OtherTextsStayAsGiven) {
    server_.Route("GET", QStringLiteral("/silent"), FakeReply::Silent());
    QNetworkRequest request(server_.Url(QStringLiteral("/silent")));
    request.setTransferTimeout(300);
    const QVariant kept = KeptOf(request);
    ASSERT_EQ(kept.metaType(), QMetaType::fromType<QString>());
    EXPECT_EQ(kept.toString().toStdString(), "no progress for 300 ms, request given up");
}

}  // namespace
