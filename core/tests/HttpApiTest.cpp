#include "api/HttpApi.h"

#include "LogCapture.h"
#include "MemoryUserConfig.h"
#include "QtChineseCatalogue.h"
#include "cdrc/SecretRedaction.h"
#include "runtime/ExecutionEngine.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using cdrc::HttpApi;
using cdrc::Notification;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::MemoryUserConfig;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kEndpoint = QStringLiteral("/api/domain/disable");

// Everything one call emitted.
struct Outcome {
    int finished = 0;
    int valid = 0;
    int validBeforeFinished = 0;
    QList<Notification> errors;
    QJsonObject root;
};

void Watch(HttpApi& api, Outcome& outcome) {
    QObject::connect(&api, &HttpApi::ReceiveValidData, &api, [&outcome](const QJsonObject& root) {
        ++outcome.valid;
        outcome.root = root;
    });
    QObject::connect(&api, &HttpApi::ErrorOccurred, &api,
                     [&outcome](const Notification& n) { outcome.errors.append(n); });
    QObject::connect(&api, &HttpApi::Finished, &api, [&outcome] {
        ++outcome.finished;
        outcome.validBeforeFinished = outcome.valid + static_cast<int>(outcome.errors.size());
    });
}

// Runs one call to the end, then a little longer so that a second Finished
// would be seen.
Outcome Call(HttpApi& api, const QJsonObject& payload = {}) {
    Outcome outcome;
    Watch(api, outcome);
    api.MakeApiCall(payload);
    EXPECT_TRUE(WaitUntil([&] { return outcome.finished > 0; }));
    cdrc::testsupport::SpinEventLoop(50ms);
    return outcome;
}

class HttpApiTest : public ::testing::Test {
protected:
    void SetUp() override { cdrc::detail::SetLoggerMinSeverity(cdrc::detail::LogSeverity::kDebug); }
    void TearDown() override { cdrc::detail::SetLoggerMinSeverity(cdrc::detail::LogSeverity::kInfo); }

    QString LogText() const { return QString::fromUtf8(cdrc::testsupport::ReadFile(logPath_)); }

    TempDir dir_;
    QString logPath_ = dir_.filePath(QStringLiteral("cdrc-core.log"));
    cdrc::coretest::LogCapture log_{logPath_};
    FakeHttpServer server_;
    MemoryUserConfig config_{QStringLiteral("  tok-123\t")};
};

// ---------------------------------------------------------------------------
// Server URL checks: reported inside the call, before any network activity.

struct UrlCase {
    const char* url;
    Notification::NotificationCode code;
    const char* param;  // name of the one parameter, or nullptr
    const char* value;  // its expected value, or nullptr to only require it
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class HttpApiUrlTest : public HttpApiTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(HttpApiUrlTest, RefusedUrlReportsItsCodeThenFinished) {
    const UrlCase& c = GetParam();
    HttpApi api(QString::fromUtf8(c.url), kEndpoint, &config_);
    Outcome outcome;
    Watch(api, outcome);
    api.MakeApiCall({});
    // Both signals come inside the call.
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.validBeforeFinished, 1);
    EXPECT_EQ(outcome.errors[0].code, c.code);
    EXPECT_EQ(outcome.errors[0].type, Notification::kError);
    if (c.param != nullptr) {
        ASSERT_TRUE(outcome.errors[0].params.contains(QString::fromUtf8(c.param)));
        if (c.value != nullptr) {
            EXPECT_EQ(outcome.errors[0].params.value(QString::fromUtf8(c.param)).toString(),
                      QString::fromUtf8(c.value));
        } else {
            EXPECT_FALSE(outcome.errors[0].params.value(QString::fromUtf8(c.param)).toString().isEmpty());
        }
    } else {
        EXPECT_TRUE(outcome.errors[0].params.isEmpty());
    }
    cdrc::testsupport::SpinEventLoop(20ms);
    EXPECT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.valid, 0);
    EXPECT_EQ(server_.RequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, HttpApiUrlTest,
    ::testing::Values(UrlCase{"", Notification::kNetworkServerUrlEmpty, nullptr, nullptr},
                      UrlCase{" \t ", Notification::kNetworkServerUrlEmpty, nullptr, nullptr},
                      UrlCase{"http://[::1", Notification::kNetworkInvalidServerUrlWithReason, "reason", nullptr},
                      UrlCase{"example.com", Notification::kNetworkServerUrlMissingScheme, nullptr, nullptr},
                      UrlCase{"ftp://example.com/x", Notification::kNetworkServerUrlUnsupportedScheme, "scheme", "ftp"},
                      UrlCase{"WSS://example.com", Notification::kNetworkServerUrlUnsupportedScheme, "scheme", "wss"},
                      UrlCase{"http://", Notification::kNetworkServerUrlMissingHost, nullptr, nullptr},
                      UrlCase{"https:///only/a/path", Notification::kNetworkServerUrlMissingHost, nullptr, nullptr}));

// ---------------------------------------------------------------------------
// The request as the server sees it.

TEST_F(HttpApiTest, PostsCompactJsonToTheEndPointWithTheTrimmedToken) {
    server_.Route("POST", QStringLiteral("/api/message/list"), EnvelopeReply(QJsonArray{}));
    // Upper-case scheme, a path, a query and a fragment: only scheme, host and port stay.
    const QString serverUrl = QStringLiteral("  HTTP://127.0.0.1:%1/base/path?x=1&y=2#frag ").arg(server_.Port());
    HttpApi api(serverUrl, QStringLiteral("/api/message/list"), &config_);
    const QJsonObject payload{{QStringLiteral("b"), QJsonObject{{QStringLiteral("c"), QStringLiteral("d e")}}},
                              {QStringLiteral("a"), 1}};

    const Outcome outcome = Call(api, payload);

    EXPECT_EQ(outcome.valid, 1);
    EXPECT_EQ(outcome.finished, 1);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/message/list");
    EXPECT_EQ(request.Header("token"), "tok-123");
    EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.body, R"({"a":1,"b":{"c":"d e"}})");
    EXPECT_EQ(api.ServerUrl(), serverUrl) << "stored exactly as given";
}

// The access token is the sign-in reply's: one that would end the "token"
// header and start another goes out as a missing token does, as nothing.
TEST_F(HttpApiTest, TokenThatIsNoHeaderValueIsSentAsAMissingOne) {
    server_.Route("POST", kEndpoint, EnvelopeReply(QJsonArray{}));
    const QString tokens[] = {
        QStringLiteral("tok-123\r\nX-Injected: yes"),
        QStringLiteral("tok-123\nX-Injected: yes"),
        QStringLiteral("tok-123") + QChar(0) + QStringLiteral("X-Injected: yes"),
        QStringLiteral("tok 123"),
        QString::fromUtf16(u"tok-\u00e9"),
    };
    for (const QString& token : tokens) {
        SCOPED_TRACE(token.toStdString());
        server_.ClearRequests();
        config_.SetToken(token);
        HttpApi api(server_.BaseUrl(), kEndpoint, &config_);
        const Outcome outcome = Call(api);
        EXPECT_EQ(outcome.finished, 1);
        const auto requests = server_.Requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_TRUE(requests[0].Header("token").isEmpty()) << requests[0].Header("token").toStdString();
        for (const auto& [name, value] : requests[0].headers) {
            EXPECT_FALSE(name.contains("Injected") || value.contains("Injected")) << name.toStdString();
        }
    }
}

// ---------------------------------------------------------------------------
// The evaluation order of a reply, through a real socket.

// A valid envelope of exactly `size` bytes.
QByteArray EnvelopeOfSize(qint64 size) {
    const QByteArray head = R"({"data":[],"pad":")";
    const QByteArray tail = R"(","resultCode":200})";
    return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
}

struct ReplyCase {
    const char* name;
    std::function<FakeReply()> reply;
    Notification::NotificationCode code;  // kEmptyNotification: accepted
    QList<std::pair<QString, QVariant>> params;
    bool abortedEarly = false;      // the client must cut the reply short
    bool closesConnection = false;  // the client closes its connection once the outcome is known
    // Short only where the time-out itself is tested: a busy machine can pause
    // a healthy transfer for longer than a few hundred milliseconds.
    int transferTimeoutMs = 30000;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class HttpApiReplyTest : public HttpApiTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HttpApiReplyTest, EachReplyEndsInOneOutcomeThenOneFinished) {
    const ReplyCase& c = GetParam();
    server_.Route("POST", kEndpoint, c.reply());
    HttpApi api(server_.BaseUrl(), kEndpoint, &config_);
    api.SetTransferTimeout(c.transferTimeoutMs);

    const Outcome outcome = Call(api);

    EXPECT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.validBeforeFinished, 1) << "the outcome comes before Finished";
    if (c.code == Notification::kEmptyNotification) {
        EXPECT_EQ(outcome.valid, 1);
        EXPECT_TRUE(outcome.errors.isEmpty()) << outcome.errors.value(0).DefaultText().toStdString();
        EXPECT_EQ(outcome.root.value(QStringLiteral("data")), QJsonArray{});
    } else {
        EXPECT_EQ(outcome.valid, 0);
        ASSERT_EQ(outcome.errors.size(), 1);
        EXPECT_EQ(outcome.errors[0].code, c.code) << outcome.errors[0].DefaultText().toStdString();
        EXPECT_EQ(outcome.errors[0].type, Notification::kError);
        for (const auto& [name, value] : c.params) {
            EXPECT_EQ(outcome.errors[0].params.value(name), value) << name.toStdString();
        }
    }
    if (c.closesConnection) {
        EXPECT_TRUE(WaitUntil([this] { return server_.Requests().value(0).clientClosed; }))
            << "the connection was kept open";
    }
    if (c.abortedEarly) {
        ASSERT_TRUE(server_.WaitForReplyEnd(0));
        const auto record = server_.Requests().value(0);
        EXPECT_TRUE(record.clientClosedEarly);
        EXPECT_FALSE(record.replyComplete);
    }
}

const QString kApi = kEndpoint;

INSTANTIATE_TEST_SUITE_P(
    EvaluationOrder, HttpApiReplyTest,
    ::testing::Values(
        ReplyCase{"Accepted", [] { return EnvelopeReply(QJsonArray{}); }, Notification::kEmptyNotification, {}},
        ReplyCase{"ResultCodeAsText",
                  [] { return FakeReply::Raw(R"({"resultCode":" 200 ","data":[]})"); },
                  Notification::kEmptyNotification,
                  {}},
        ReplyCase{"ExactlyAtTheLimit",
                  [] { return FakeReply::Raw(EnvelopeOfSize(cdrc::net::kMaxReplyBytes)); },
                  Notification::kEmptyNotification,
                  {}},
        ReplyCase{"Status500WithValidEnvelope",
                  [] { return FakeReply::Json(cdrc::testsupport::Envelope({}), 500); },
                  Notification::kHttpResponseError,
                  {{QStringLiteral("status_code"), 500}}},
        ReplyCase{"Status201",
                  [] { return FakeReply::Json(cdrc::testsupport::Envelope({}), 201); },
                  Notification::kHttpResponseError,
                  {{QStringLiteral("status_code"), 201}}},
        ReplyCase{"Status404",
                  [] { return FakeReply::Raw("missing", 404, "text/plain"); },
                  Notification::kHttpResponseError,
                  {{QStringLiteral("status_code"), 404}}},
        ReplyCase{"AnnouncedOneByteOverTheLimit",
                  [] { return FakeReply::Generated(cdrc::net::kMaxReplyBytes + 1, true, 20ms); },
                  Notification::kNetworkResponseTooLarge,
                  {},
                  true},
        ReplyCase{"StreamedWithoutLengthPastTheLimit",
                  [] {
                      // Sent slowly enough for each piece to reach the client on its own,
                      // and endless in practice: the server cannot finish before the
                      // client gives up, however long a loaded machine holds it up.
                      FakeReply reply = FakeReply::Generated(1024LL * 1024 * 1024, false, 10ms);
                      reply.pieceBytes = 256 * 1024;
                      return reply;
                  },
                  Notification::kNetworkResponseTooLarge,
                  {},
                  true},
        // A request given up for want of progress lets go of its connection too.
        ReplyCase{
            "SilentServer", [] { return FakeReply::Silent(); }, Notification::kNetworkError, {}, false, true, 300},
        ReplyCase{"StallsAfterTheHeaders",
                  [] {
                      // Announces more than it sends, then stops sending.
                      return FakeReply::Raw(R"({"resultCode":200)").WithHeader("Content-Length", "100");
                  },
                  Notification::kNetworkError,
                  {},
                  false,
                  true,
                  300},
        ReplyCase{
            "MalformedJson", [] { return FakeReply::Raw(R"({"resultCode":200,)"); }, Notification::kInvalidJson, {}},
        ReplyCase{"JsonArray",
                  [] { return FakeReply::Raw("[1,2]"); },
                  Notification::kInvalidJson,
                  {{QStringLiteral("offset"), 0}}},
        ReplyCase{"EmptyObject",
                  [] { return FakeReply::Raw("{}"); },
                  Notification::kMissingResultCode,
                  {{QStringLiteral("api"), kApi}}},
        ReplyCase{"UnreadableResultCode",
                  [] { return FakeReply::Raw(R"({"resultCode":"ok"})"); },
                  Notification::kMissingResultCode,
                  {{QStringLiteral("api"), kApi}}},
        ReplyCase{"FailedWithReason",
                  [] { return EnvelopeReply({}, 401, std::nullopt, QStringLiteral("expired")); },
                  Notification::kFailedResultCode,
                  {{QStringLiteral("api"), kApi},
                   {QStringLiteral("result_code"), 401},
                   {QStringLiteral("reason"), QStringLiteral("expired")}}},
        ReplyCase{"FailedWithEmptyReason",
                  [] { return EnvelopeReply({}, 401, std::nullopt, QString()); },
                  Notification::kFailedResultCodeUnknownReason,
                  {{QStringLiteral("api"), kApi}, {QStringLiteral("result_code"), 401}}},
        ReplyCase{"FailedWithoutReason",
                  [] { return FakeReply::Raw(R"({"resultCode":"503"})"); },
                  Notification::kFailedResultCodeUnknownReason,
                  {{QStringLiteral("api"), kApi}, {QStringLiteral("result_code"), 503}}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(HttpApiTest, RefusedConnectionIsANetworkError) {
    HttpApi api(FakeHttpServer::RefusingUrl(), kEndpoint, &config_);
    const Outcome outcome = Call(api);
    EXPECT_EQ(outcome.finished, 1);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kNetworkError);
    EXPECT_FALSE(outcome.errors[0].params.value(QStringLiteral("error_string")).toString().isEmpty());
}

// What failed is kept, not Qt's words at the moment of the failure: a
// refusal met while Qt's Chinese catalogue was installed reads in English
// once it is gone (its English text always), and in Chinese again when it is
// back.
TEST_F(HttpApiTest, RefusalReadsInTheLanguageOfTheMomentItIsShown) {
    cdrc::testsupport::QtChineseCatalogue chinese;
    ASSERT_TRUE(chinese.Loaded());
    const QString refused = chinese.Tell("QHttp", "Connection refused");
    ASSERT_FALSE(refused.isEmpty());
    chinese.Install();
    HttpApi api(FakeHttpServer::RefusingUrl(), kEndpoint, &config_);
    const Outcome outcome = Call(api);
    chinese.Remove();
    ASSERT_EQ(outcome.errors.size(), 1);
    const Notification& failure = outcome.errors[0];
    EXPECT_EQ(failure.code, Notification::kNetworkError);
    EXPECT_EQ(failure.DefaultText().toStdString(), "Network error: Connection refused");
    EXPECT_EQ(failure.Localized().toStdString(), "Network error: Connection refused");
    chinese.Install();
    EXPECT_EQ(failure.Localized(), QStringLiteral("Network error: ") + refused);
    EXPECT_EQ(failure.DefaultText().toStdString(), "Network error: Connection refused");
}

TEST_F(HttpApiTest, DestroyedWhileWaitingAbandonsTheRequestSilently) {
    server_.Route("POST", kEndpoint, FakeReply::Silent());
    Outcome outcome;
    auto* api = new HttpApi(server_.BaseUrl(), kEndpoint, &config_);
    Watch(*api, outcome);
    api->MakeApiCall({});
    ASSERT_TRUE(server_.WaitForRequests(1));

    delete api;

    EXPECT_TRUE(server_.WaitForReplyEnd(0)) << "the connection is given up, not left open";
    EXPECT_TRUE(server_.Requests()[0].clientClosedEarly);
    cdrc::testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(outcome.finished, 0);
    EXPECT_TRUE(outcome.errors.isEmpty());
}

// ---------------------------------------------------------------------------
// Redirects: the token never travels to another origin.

TEST_F(HttpApiTest, RedirectToAnotherOriginIsRefusedAndCarriesNoToken) {
    FakeHttpServer elsewhere;
    elsewhere.Route("POST", kEndpoint, EnvelopeReply(QJsonArray{}));
    server_.Route("POST", kEndpoint, FakeReply::Redirect(elsewhere.Url(kEndpoint), 307));
    HttpApi api(server_.BaseUrl(), kEndpoint, &config_);

    const Outcome outcome = Call(api);

    EXPECT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.valid, 0);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kHttpResponseError);
    EXPECT_EQ(elsewhere.RequestCount(), 0);
}

TEST_F(HttpApiTest, RedirectWithinTheSameOriginIsFollowed) {
    server_.Route("POST", kEndpoint, FakeReply::Redirect(server_.Url(QStringLiteral("/api/moved")), 307));
    server_.Route("POST", QStringLiteral("/api/moved"), EnvelopeReply(QJsonArray{}));
    HttpApi api(server_.BaseUrl(), kEndpoint, &config_);

    const Outcome outcome = Call(api);

    EXPECT_EQ(outcome.valid, 1);
    const auto moved = server_.RequestsTo(QStringLiteral("/api/moved"));
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(moved[0].Header("token"), "tok-123");
}

// ---------------------------------------------------------------------------
// The size limit holds however late the client's event loop runs: Qt's
// transfer thread stops taking a reply that runs past the limit while the
// client's thread is busy, and the client refuses it and closes the
// connection as soon as its loop runs again.

struct FloodCase {
    const char* name;
    bool viaRedirect;  // the flood answers a request Qt sends anew after a redirect
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class HttpApiFloodTest : public HttpApiTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(HttpApiFloodTest, StreamedReplyStaysCappedWhileTheEventLoopIsHeld) {
    constexpr qint64 kLimit = cdrc::net::kMaxReplyBytes;
    const QString floodPath = QStringLiteral("/api/flood");
    QString endpoint = floodPath;
    if (GetParam().viaRedirect) {
        endpoint = kEndpoint;
        server_.Route("POST", kEndpoint, FakeReply::Redirect(server_.Url(floodPath), 307));
    }
    HttpApi api(server_.BaseUrl(), endpoint, &config_);
    Outcome outcome;
    Watch(api, outcome);

    const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
        server_, "POST", floodPath, [&] { api.MakeApiCall({}); }, 8 * kLimit);

    ASSERT_TRUE(flood.served);
    cdrc::testsupport::ExpectHeldWithinTheCap(flood, kLimit, 8 * kLimit);
    ASSERT_TRUE(WaitUntil([&] { return outcome.finished > 0; }));
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_EQ(outcome.errors[0].code, Notification::kNetworkResponseTooLarge);
    ASSERT_TRUE(server_.WaitForReplyEnd(flood.requestIndex));
    EXPECT_TRUE(server_.Requests().value(flood.requestIndex).clientClosedEarly);
}

INSTANTIATE_TEST_SUITE_P(Flood, HttpApiFloodTest,
                         ::testing::Values(FloodCase{"Direct", false}, FloodCase{"AfterARedirect", true}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Logging: no line of a whole run holds the token or a secret member's value.

TEST_F(HttpApiTest, LogNeverHoldsTheTokenOrASecretMember) {
    const QString token = QStringLiteral("TOKEN-7f3a9c");
    config_.SetToken(token);
    const QJsonObject payload{
        {QStringLiteral("domainPriKey"), QStringLiteral("PRIV-request")},
        {QStringLiteral("name"), QStringLiteral("visible-name")},
        {QStringLiteral("users"),
         QJsonArray{QJsonObject{{QStringLiteral("encryptedDomainPriKey"), QStringLiteral("PRIV-user")},
                                {QStringLiteral("authUserId"), QStringLiteral("u-1")}}}}};
    const QJsonObject data{
        {QStringLiteral("nested"), QJsonObject{{QStringLiteral("accessToken"), QStringLiteral("SECRET-access")},
                                               {QStringLiteral("clientSecret"), QStringLiteral("SECRET-client")},
                                               {QStringLiteral("Password"), QStringLiteral("SECRET-password")}}},
        {QStringLiteral("domainCode"), QStringLiteral("D-visible")}};
    server_.Enqueue("POST", kEndpoint, EnvelopeReply(data));
    server_.Enqueue("POST", kEndpoint, EnvelopeReply(data, 500, std::nullopt, QStringLiteral("boom")));

    for (int i = 0; i < 2; ++i) {
        HttpApi api(server_.BaseUrl(), kEndpoint, &config_);
        const Outcome outcome = Call(api, payload);
        EXPECT_EQ(outcome.finished, 1);
    }
    ASSERT_EQ(server_.RequestCount(), 2);
    EXPECT_EQ(server_.Requests()[0].Header("token"), token.toUtf8()) << "the token is sent";

    const QString text = LogText();
    EXPECT_TRUE(text.contains(QStringLiteral("http request"))) << "the run was logged";
    EXPECT_TRUE(text.contains(QStringLiteral("http response success")));
    EXPECT_TRUE(text.contains(QStringLiteral("visible-name"))) << "plain members stay readable";
    EXPECT_TRUE(text.contains(QStringLiteral("D-visible")));
    EXPECT_TRUE(text.contains(QString::fromLatin1(cdrc::kRedactedText)));
    for (const QString& secret :
         {token, QStringLiteral("PRIV-request"), QStringLiteral("PRIV-user"), QStringLiteral("SECRET-access"),
          QStringLiteral("SECRET-client"), QStringLiteral("SECRET-password")}) {
        EXPECT_FALSE(text.contains(secret)) << secret.toStdString();
    }
}

// ---------------------------------------------------------------------------
// A client living on the engine thread.

TEST_F(HttpApiTest, WorksFromTheEngineThread) {
    server_.Route("POST", kEndpoint, EnvelopeReply(QJsonArray{}));
    server_.Route("POST", QStringLiteral("/api/stalled"), FakeReply::Silent());
    cdrc::ExecutionEngine engine;
    engine.Start();

    std::atomic<int> finished{0};
    std::atomic<int> valid{0};
    std::atomic<int> errors{0};
    QList<QPointer<HttpApi>> apis;
    for (const QString& endpoint : {kEndpoint, QStringLiteral("/api/stalled")}) {
        engine.SubmitImmediateTask([&, endpoint] {
            auto* api = new HttpApi(server_.BaseUrl(), endpoint, &config_);
            api->SetTransferTimeout(endpoint == kEndpoint ? 30000 : 300);
            QObject::connect(api, &HttpApi::ReceiveValidData, api, [&] { ++valid; });
            QObject::connect(api, &HttpApi::ErrorOccurred, api, [&] { ++errors; });
            QObject::connect(api, &HttpApi::Finished, api, [&, api] {
                ++finished;
                api->deleteLater();
            });
            api->MakeApiCall({});
        });
    }
    EXPECT_TRUE(WaitUntil([&] { return finished.load() == 2; }));
    engine.Stop();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(valid.load(), 1);
    EXPECT_EQ(errors.load(), 1);
}

}  // namespace
