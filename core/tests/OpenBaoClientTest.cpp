/*
 * Checks the key service client against a fake service over real sockets. An operation signs in
 * with a JWT, looks up the entity's key, creates it on a 404, and then encrypts, decrypts or makes
 * a data key. Watch() records the client's signals in an Outcome, and RunToEnd() drives the event
 * loop until Finished. The rule behind nearly every check is that an operation emits one result
 * signal or one Failed, followed by one Finished. Tables of cases cover the input checks, base
 * URLs, replies and reply members; single tests cover redirects, deletion, threads and the log.
 */
#include "QtChineseCatalogue.h"
#include "crypto/OpenBaoClient.h"

#include "LogCapture.h"
#include "cdrc/SecretRedaction.h"
#include "runtime/ExecutionEngine.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/FakeKeyService.h"
#include "cdrc/testsupport/HeldLoopFlood.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using cdrc::Notification;
using cdrc::OpenBaoClient;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeKeyService;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;

namespace {

const QString kEntity = QStringLiteral("5d0e8a3c-1f2b-4c6d-9e7f-0a1b2c3d4e5f");
// A second user with a key of its own, used to show that one entity's ciphertext does not open for
// another.
const QString kOtherEntity = QStringLiteral("9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");

// Everything one operation emitted, in order.
struct Outcome {
    // Signal names in order of arrival. Comparing the whole list checks the order and the absence
    // of extra signals at once.
    QStringList events;
    QList<Notification> failures;
    QString first;   // the result signal's first text
    QString second;  // DataKeyGenerated's ciphertext

    int Count(const char* event) const { return static_cast<int>(events.count(QLatin1String(event))); }
    // Gives a default Notification when nothing failed, so it can be used in the message of any
    // assertion.
    Notification Failure() const { return failures.value(0); }
};

// The slots hold a reference to the outcome, so it must live as long as the connections do. The
// client is their context object, which ends them with the client and lets RunToEnd() drop them by
// naming it as receiver.
void Watch(OpenBaoClient& client, Outcome& outcome) {
    QObject::connect(&client, &OpenBaoClient::EncryptTextFinished, &client, [&outcome](const QString& c) {
        outcome.events << QStringLiteral("EncryptTextFinished");
        outcome.first = c;
    });
    QObject::connect(&client, &OpenBaoClient::DecryptTextFinished, &client, [&outcome](const QString& p) {
        outcome.events << QStringLiteral("DecryptTextFinished");
        outcome.first = p;
    });
    QObject::connect(&client, &OpenBaoClient::DataKeyGenerated, &client,
                     [&outcome](const QString& plaintext, const QString& ciphertext) {
                         outcome.events << QStringLiteral("DataKeyGenerated");
                         outcome.first = plaintext;
                         outcome.second = ciphertext;
                     });
    QObject::connect(&client, &OpenBaoClient::DataKeyDecrypted, &client, [&outcome](const QString& p) {
        outcome.events << QStringLiteral("DataKeyDecrypted");
        outcome.first = p;
    });
    QObject::connect(&client, &OpenBaoClient::Failed, &client, [&outcome](const Notification& n) {
        outcome.events << QStringLiteral("Failed");
        outcome.failures << n;
    });
    QObject::connect(&client, &OpenBaoClient::Finished, &client,
                     [&outcome] { outcome.events << QStringLiteral("Finished"); });
}

using Operation = std::function<void(OpenBaoClient&)>;

// Runs one operation to its Finished, then a little longer so that a second
// Finished would be seen.
Outcome RunToEnd(OpenBaoClient& client, const Operation& operation) {
    Outcome outcome;
    Watch(client, outcome);
    operation(client);
    // EXPECT and not ASSERT: after a timeout the connections must still be dropped and the events
    // collected so far returned.
    EXPECT_TRUE(WaitUntil([&] { return outcome.Count("Finished") > 0; }));
    cdrc::testsupport::SpinEventLoop(50ms);
    // The slots refer to this call's outcome, which is about to go out of reach. Without this, a
    // second operation on the same client would also write to the old one.
    client.disconnect(&client);
    return outcome;
}

// The one result signal, then Finished.
void ExpectSuccess(const Outcome& outcome, const char* signal) {
    // The failure's text is printed on a mismatch, since an unexpected Failed is the likeliest
    // reason for one.
    EXPECT_EQ(outcome.events, (QStringList{QString::fromLatin1(signal), QStringLiteral("Finished")}))
        << outcome.Failure().DefaultText().toStdString();
}

// The list of events is asserted first, so code and type are only looked at when there was exactly
// one failure. The ASSERT leaves this helper, not the test that called it.
void ExpectFailure(const Outcome& outcome, Notification::NotificationCode code) {
    ASSERT_EQ(outcome.events, (QStringList{QStringLiteral("Failed"), QStringLiteral("Finished")}));
    EXPECT_EQ(outcome.Failure().code, code) << outcome.Failure().DefaultText().toStdString();
    EXPECT_EQ(outcome.Failure().type, Notification::kError);
}

class OpenBaoClientTest : public ::testing::Test {
protected:
    // Reads the log file itself, so the searches see what was written to disk and not only the
    // captured records.
    QString LogText() const { return QString::fromUtf8(cdrc::testsupport::ReadFile(logPath_)); }

    // One "METHOD path" text per request in order of arrival, the form that Get() and Post() build
    // for the expected lists.
    QStringList Paths() const {
        QStringList paths;
        for (const HttpRequestRecord& r : service_.Server().Requests()) {
            paths << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
        }
        return paths;
    }

    // The order of these members matters: the log path needs the directory, the capture needs the
    // path, and the JWT needs the service. They are destroyed in reverse, so the capture ends
    // before its directory goes.
    TempDir dir_;
    QString logPath_ = dir_.filePath(QStringLiteral("cdrc-core.log"));
    cdrc::coretest::LogCapture log_{logPath_};
    FakeKeyService service_;
    QString jwt_ = service_.IssueJwt(kEntity);
};

QString Get(const QString& path) { return QStringLiteral("GET ") + path; }
QString Post(const QString& path) { return QStringLiteral("POST ") + path; }

// ---------------------------------------------------------------------------
// Input checks: answered inside the call, in order, with nothing sent.

enum class Op { kEncrypt, kDecrypt, kGenerate, kDecryptDataKey };

// Captures its arguments by value, so the operation may run after the caller's strings are gone.
// GenerateDataKey() takes no input, and the text is ignored there.
Operation Call(Op op, const QString& jwt, const QString& input) {
    return [op, jwt, input](OpenBaoClient& client) {
        switch (op) {
        case Op::kEncrypt: client.EncryptText(jwt, input); break;
        case Op::kDecrypt: client.DecryptText(jwt, input); break;
        case Op::kGenerate: client.GenerateDataKey(jwt); break;
        case Op::kDecryptDataKey: client.DecryptDataKey(jwt, input); break;
        }
    };
}

struct InputCase {
    const char* name;
    // When false, the suffix alone is the whole base URL, as with " // ", which is nothing but
    // spaces and slashes.
    bool withBaseUrl;
    const char* baseUrlSuffix;  // appended to the service's base URL when used
    const char* jwt;
    Op op;
    const char* input;
    Notification::NotificationCode code;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test. WithParamInterface adds only the parameter,
// where TestWithParam would bring in a second Test base.
class OpenBaoInputTest : public OpenBaoClientTest, public ::testing::WithParamInterface<InputCase> {};

// A caller may rely on bad input being answered before the call returns. The outcome is therefore
// compared with no turn of the event loop in between.
TEST_P(OpenBaoInputTest, FailsInsideTheCallWithoutSending) {
    const InputCase& c = GetParam();
    OpenBaoClient client(c.withBaseUrl ? service_.BaseUrl() + QString::fromLatin1(c.baseUrlSuffix)
                                       : QString::fromLatin1(c.baseUrlSuffix));
    Outcome outcome;
    // RunToEnd() is not used here, because it waits and would hide signals that came late.
    Watch(client, outcome);
    Call(c.op, QString::fromLatin1(c.jwt), QString::fromLatin1(c.input))(client);
    // Both signals came before the call returned.
    ExpectFailure(outcome, c.code);
    EXPECT_TRUE(outcome.Failure().params.isEmpty());
    // Gives a request or a second Finished the chance to show up before the final counts.
    cdrc::testsupport::SpinEventLoop(50ms);
    EXPECT_EQ(outcome.events.size(), 2);
    EXPECT_EQ(service_.Server().RequestCount(), 0);
}

// Several cases break more than one rule, which fixes the order of the checks: base URL, then JWT,
// then input. A JWT needs exactly two dots, so "a.b" and "a.b.c.d" are both refused. A ciphertext
// of blanks counts as empty, while only a truly empty plaintext is refused.
INSTANTIATE_TEST_SUITE_P(
    Checks, OpenBaoInputTest,
    ::testing::Values(
        InputCase{"NoBaseUrl", false, "", "a.b.c", Op::kGenerate, "", Notification::kOpenBaoServiceUrlEmpty},
        InputCase{"OnlySlashesAndSpaces", false, " // ", "a.b.c", Op::kEncrypt, "x",
                  Notification::kOpenBaoServiceUrlEmpty},
        InputCase{"UrlCheckedBeforeJwt", false, "", "", Op::kDecrypt, "", Notification::kOpenBaoServiceUrlEmpty},
        InputCase{"EmptyJwt", true, "", "", Op::kGenerate, "", Notification::kOpenBaoJwtRequired},
        InputCase{"BlankJwt", true, "", " \t ", Op::kDecryptDataKey, "c", Notification::kOpenBaoJwtRequired},
        InputCase{"OpaqueTokenNoDot", true, "", "opaque-access-token", Op::kEncrypt, "x",
                  Notification::kOpenBaoJwtInvalid},
        InputCase{"OneDot", true, "", "a.b", Op::kGenerate, "", Notification::kOpenBaoJwtInvalid},
        InputCase{"ThreeDots", true, "", "a.b.c.d", Op::kGenerate, "", Notification::kOpenBaoJwtInvalid},
        InputCase{"JwtCheckedBeforeInput", true, "", "a.b", Op::kEncrypt, "", Notification::kOpenBaoJwtInvalid},
        InputCase{"EmptyPlaintext", true, "", "a.b.c", Op::kEncrypt, "", Notification::kOpenBaoPlaintextEmpty},
        InputCase{"BlankCiphertext", true, "", "a.b.c", Op::kDecrypt, "  \n ", Notification::kOpenBaoCiphertextEmpty},
        InputCase{"EmptyWrappedDataKey", true, "", "a.b.c", Op::kDecryptDataKey, "",
                  Notification::kOpenBaoCiphertextEmpty}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

// Blanks around a JWT carry no meaning, but blanks in a plaintext are data and must come back as
// they were.
TEST_F(OpenBaoClientTest, WellFormedJwtsAreSentTrimmedAndPlaintextIsNot) {
    // Two dots anywhere pass, even around an empty middle part.
    for (const QString& jwt : {QStringLiteral("a..c"), QStringLiteral("  h.p.s\t")}) {
        // The service is told the trimmed form only, while the client is given the padded one.
        service_.AcceptJwt(jwt.trimmed(), kEntity);
        // Both rounds share the service, and the sizes below count the requests of one round.
        service_.Server().ClearRequests();
        OpenBaoClient client(service_.BaseUrl());
        const Outcome outcome = RunToEnd(client, Call(Op::kEncrypt, jwt, QStringLiteral("   ")));
        ExpectSuccess(outcome, "EncryptTextFinished");
        const auto login = service_.Server().RequestsTo(FakeKeyService::LoginPath());
        ASSERT_EQ(login.size(), 1);
        EXPECT_EQ(login[0].json->value(QLatin1String("jwt")).toString(), jwt.trimmed());
        const auto encrypt = service_.Server().RequestsTo(FakeKeyService::EncryptPath(kEntity));
        ASSERT_EQ(encrypt.size(), 1);
        // Three bytes of 0x20 make the 6-bit groups 8, 2, 0 and 32, which are "ICAg" in base64.
        EXPECT_EQ(encrypt[0].body, R"({"plaintext":"ICAg"})") << "three spaces, not trimmed";
    }
}

// ---------------------------------------------------------------------------
// Request building: where the sign-in request goes for each form of base URL.

struct BaseUrlCase {
    const char* suffix;  // after "http://127.0.0.1:<port>"
    const char* target;  // the request target the server sees
};

class OpenBaoBaseUrlTest : public OpenBaoClientTest, public ::testing::WithParamInterface<BaseUrlCase> {};

// The base URL is padded on both sides as well. Only the first request matters here: a prefixed
// sign-in need not succeed, so the test asks just that the operation ended once and where it went.
TEST_P(OpenBaoBaseUrlTest, EndPointFollowsThePathPrefix) {
    const BaseUrlCase& c = GetParam();
    OpenBaoClient client(QStringLiteral("  ") + service_.BaseUrl() + QString::fromUtf8(c.suffix) +
                         QStringLiteral(" \t"));
    const Outcome outcome = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));
    EXPECT_EQ(outcome.Count("Finished"), 1);
    ASSERT_GE(service_.Server().RequestCount(), 1);
    // The target includes any query, so a query left over from the base URL would show up.
    EXPECT_EQ(service_.Server().Requests()[0].target, QByteArray(c.target));
}

// A query is dropped, trailing slashes go, and the rest of the path stays in front.
// "/bao//?x=1&y=2" becomes "/bao" and then "/bao/v1/auth/jwt/login". An escaped "%20" must arrive
// as it was written, neither decoded nor escaped again.
INSTANTIATE_TEST_SUITE_P(
    Forms, OpenBaoBaseUrlTest,
    ::testing::Values(BaseUrlCase{"", "/v1/auth/jwt/login"}, BaseUrlCase{"/", "/v1/auth/jwt/login"},
                      BaseUrlCase{"//", "/v1/auth/jwt/login"}, BaseUrlCase{"?tenant=1", "/v1/auth/jwt/login"},
                      BaseUrlCase{"/bao", "/bao/v1/auth/jwt/login"}, BaseUrlCase{"/bao/", "/bao/v1/auth/jwt/login"},
                      BaseUrlCase{"/bao//?x=1&y=2", "/bao/v1/auth/jwt/login"},
                      BaseUrlCase{"/a/b/", "/a/b/v1/auth/jwt/login"},
                      BaseUrlCase{"/key%20service/", "/key%20service/v1/auth/jwt/login"}));

TEST_F(OpenBaoClientTest, ClientStoresTheBaseUrlTrimmedWithoutTrailingSlashes) {
    EXPECT_EQ(OpenBaoClient(QStringLiteral(" http://h:1/p// ")).BaseUrl(), QStringLiteral("http://h:1/p"));
    EXPECT_EQ(OpenBaoClient(QStringLiteral("http://h:1")).BaseUrl(), QStringLiteral("http://h:1"));
}

// ---------------------------------------------------------------------------
// Each operation end to end against the fake service.

TEST_F(OpenBaoClientTest, MissingKeyIsCreatedOnceThenTheTextIsWrapped) {
    // The entity has no key yet, so the lookup gives 404 and the client adds a creation between
    // the lookup and the encryption.
    OpenBaoClient client(service_.BaseUrl());
    const Outcome outcome = RunToEnd(client, Call(Op::kEncrypt, jwt_, QStringLiteral("00ff")));

    ExpectSuccess(outcome, "EncryptTextFinished");
    EXPECT_TRUE(outcome.first.startsWith(QLatin1String("vault:v1:")));
    EXPECT_TRUE(service_.HasKey(kEntity));
    EXPECT_EQ(Paths(),
              (QStringList{Post(FakeKeyService::LoginPath()), Get(FakeKeyService::KeyPath(kEntity)),
                           Post(FakeKeyService::KeyPath(kEntity)), Post(FakeKeyService::EncryptPath(kEntity))}));

    // What each request carries.
    const auto requests = service_.Server().Requests();
    // Taken from the key creation, the third of four requests, and then compared with the other
    // requests that follow the sign-in.
    const QByteArray token = requests[2].Header("X-Vault-Token");
    EXPECT_TRUE(service_.IssuedSecrets().contains(QString::fromUtf8(token)));
    // No token exists yet at sign-in, as the reply to this very request supplies it.
    EXPECT_FALSE(requests[0].HasHeader("X-Vault-Token"));
    // Compared as bytes, so the order of the members and the absence of spaces count too.
    EXPECT_EQ(requests[0].body, QByteArray(R"({"jwt":")") + jwt_.toUtf8() + R"(","role":"casdoor-cli"})");
    EXPECT_EQ(requests[1].body, QByteArray());
    EXPECT_EQ(requests[2].body, "{}");
    // The text is encoded as its UTF-8 characters and not read as hex: "00ff" is the bytes 30 30
    // 66 66, which give "MDBmZg==".
    EXPECT_EQ(requests[3].body, R"({"plaintext":"MDBmZg=="})");
    for (const HttpRequestRecord& r : requests) {
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << r.path.toStdString();
        // The sign-in is recognised by its address, which works because the loop variable is a
        // reference into the list; a copy would never match.
        if (&r != &requests[0]) {
            EXPECT_EQ(r.Header("X-Vault-Token"), token) << r.path.toStdString();
        }
    }
}

// The text has blanks at both ends and characters of two and three UTF-8 bytes, so trimming or a
// narrower encoding on either way would change it.
TEST_F(OpenBaoClientTest, TextRoundTripsAndTheObjectServesASecondOperation) {
    const QString text = QStringLiteral("  9f86d081884c7d65 \u00e9\u4e2d\u2713 ");
    OpenBaoClient client(service_.BaseUrl());
    const Outcome wrapped = RunToEnd(client, Call(Op::kEncrypt, jwt_, text));
    ExpectSuccess(wrapped, "EncryptTextFinished");
    // Four requests because this first operation also creates the key; the second needs one less.
    EXPECT_EQ(service_.Server().RequestCount(), 4);

    service_.Server().ClearRequests();
    // Unlike the plaintext, the ciphertext is padded here on purpose, and the service must see it
    // without the padding.
    const Outcome unwrapped = RunToEnd(client, Call(Op::kDecrypt, jwt_, QStringLiteral("  ") + wrapped.first + "\n"));
    ExpectSuccess(unwrapped, "DecryptTextFinished");
    EXPECT_EQ(unwrapped.first, text);
    // The key exists now: three requests, a fresh sign-in, the ciphertext trimmed.
    EXPECT_EQ(Paths(), (QStringList{Post(FakeKeyService::LoginPath()), Get(FakeKeyService::KeyPath(kEntity)),
                                    Post(FakeKeyService::DecryptPath(kEntity))}));
    // The third request is the decryption, after the sign-in and the lookup.
    EXPECT_EQ(service_.Server().Requests()[2].json->value(QLatin1String("ciphertext")).toString(), wrapped.first);
}

TEST_F(OpenBaoClientTest, DataKeyRoundTrips) {
    // With the key already there, the lookup succeeds and no creation is sent.
    service_.CreateKey(kEntity);
    OpenBaoClient client(service_.BaseUrl());
    const Outcome generated = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));
    ExpectSuccess(generated, "DataKeyGenerated");
    // The signal carries the key in base64; decoded it is 32 bytes.
    EXPECT_EQ(QByteArray::fromBase64(generated.first.toLatin1()).size(), 32);
    EXPECT_TRUE(generated.second.startsWith(QLatin1String("vault:v1:")));
    EXPECT_EQ(Paths(), (QStringList{Post(FakeKeyService::LoginPath()), Get(FakeKeyService::KeyPath(kEntity)),
                                    Post(FakeKeyService::DataKeyPath(kEntity))}));
    EXPECT_EQ(service_.Server().Requests()[2].body, "{}");

    // A new client opens the wrapped key, so nothing beyond the ciphertext and the user's JWT has
    // to be kept.
    OpenBaoClient second(service_.BaseUrl());
    const Outcome decrypted = RunToEnd(second, Call(Op::kDecryptDataKey, jwt_, generated.second));
    ExpectSuccess(decrypted, "DataKeyDecrypted");
    // Both signals give the same base64 text, so callers can treat a generated and a decrypted
    // data key alike.
    EXPECT_EQ(decrypted.first, generated.first);
}

// Both refusals are decided by the service; the client has to pass on its status and, where there
// is one, its reason.
TEST_F(OpenBaoClientTest, AnotherEntityOrATamperedCiphertextIsRefused) {
    OpenBaoClient client(service_.BaseUrl());
    const Outcome wrapped = RunToEnd(client, Call(Op::kEncrypt, jwt_, QStringLiteral("secret")));
    ExpectSuccess(wrapped, "EncryptTextFinished");

    // Another user's key cannot open it.
    const Outcome other = RunToEnd(client, Call(Op::kDecrypt, service_.IssueJwt(kOtherEntity), wrapped.first));
    ExpectFailure(other, Notification::kOpenBaoHttpErrorWithReason);
    EXPECT_EQ(other.Failure().params.value(QStringLiteral("status_code")).toInt(), 400);

    // One flipped bit of the sealed bytes.
    QByteArray sealed = QByteArray::fromBase64(wrapped.first.mid(9).toLatin1());
    // mid(9) has cut off "vault:v1:", which is nine characters. Flipping a single bit keeps the
    // length and the encoding valid, so only the authentication of the bytes can fail.
    sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 0x01);
    const Outcome tampered = RunToEnd(
        client, Call(Op::kDecrypt, jwt_, QStringLiteral("vault:v1:") + QString::fromLatin1(sealed.toBase64())));
    ExpectFailure(tampered, Notification::kOpenBaoHttpErrorWithReason);
    EXPECT_EQ(tampered.Failure().params.value(QStringLiteral("status_code")).toInt(), 400);
    EXPECT_EQ(tampered.Failure().params.value(QStringLiteral("reason")).toString(),
              QStringLiteral("cipher: message authentication failed"));
}

// For the key lookup a 404 is an answer and not an error, so its body must not matter. The same
// bodies in reply to a sign-in would end the operation.
TEST_F(OpenBaoClientTest, KeyLookup404WithAnyBodyLeadsToCreation) {
    for (FakeReply reply : {FakeReply::Raw("<html>not json</html>", 404, "text/html"),
                            FakeReply::Generated(cdrc::net::kMaxReplyBytes + 1, true)}) {
        // The generated reply is not built with a 404, so the status is set here for both. The
        // loop takes each reply by value because list elements are const.
        reply.status = 404;
        // A fresh entity per round, since the round before has created a key for its own. It also
        // makes the log endpoint unique to this round.
        const QString entity = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Only the GET is scripted; the POST to the same path still reaches the service's own key
        // creation.
        service_.FailWith("GET", FakeKeyService::KeyPath(entity), reply);
        service_.Server().ClearRequests();
        OpenBaoClient client(service_.BaseUrl());
        const Outcome outcome = RunToEnd(client, Call(Op::kEncrypt, service_.IssueJwt(entity), QStringLiteral("x")));
        ExpectSuccess(outcome, "EncryptTextFinished");
        EXPECT_EQ(service_.Server().RequestsTo(FakeKeyService::KeyPath(entity)).size(), 2) << "lookup, creation";
        // The capture holds the records of both rounds, so the right one is found by its endpoint.
        const auto records = log_.withMessage(QStringLiteral("openbao response"));
        const bool logged404 = std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r.field(QStringLiteral("endpoint")) == QStringLiteral("/v1/transit/keys/user-") + entity &&
                   r.field(QStringLiteral("status_code")) == QStringLiteral("404");
        });
        EXPECT_TRUE(logged404);
    }
}

// ---------------------------------------------------------------------------
// The size limit holds however late the event loop runs: Qt's transfer thread
// stops taking a streamed sign-in reply past the limit while the client's
// thread is busy; the client refuses it and closes the connection once its
// loop runs again.

TEST_F(OpenBaoClientTest, StreamedReplyStaysCappedWhileTheEventLoopIsHeld) {
    // The client cannot react while its thread is held, so the cap has to come from how much Qt is
    // allowed to buffer and not from a check in a slot.
    constexpr qint64 kLimit = cdrc::net::kMaxReplyBytes;
    OpenBaoClient client(service_.BaseUrl());
    Outcome outcome;
    Watch(client, outcome);

    // The operation is started by the lambda while the flood is served. Eight times the limit is
    // on offer, so a missing cap would clearly exceed what is tolerated.
    const cdrc::testsupport::HeldFlood flood = cdrc::testsupport::FloodWhileEventLoopHeld(
        service_.Server(), "POST", FakeKeyService::LoginPath(), [&] { Call(Op::kGenerate, jwt_, QString())(client); },
        8 * kLimit);

    // If the reply was never served, the amounts and the request index below would say nothing.
    ASSERT_TRUE(flood.served);
    cdrc::testsupport::ExpectHeldWithinTheCap(flood, kLimit, 8 * kLimit);
    ASSERT_TRUE(WaitUntil([&] { return outcome.Count("Finished") > 0; }));
    ExpectFailure(outcome, Notification::kOpenBaoResponseTooLarge);
    // The server must be done with this reply before its record can tell how the connection ended.
    ASSERT_TRUE(service_.Server().WaitForReplyEnd(flood.requestIndex));
    EXPECT_TRUE(service_.Server().Requests().value(flood.requestIndex).clientClosedEarly);
}

// ---------------------------------------------------------------------------
// The reply reader, through a real socket: each case answers the sign-in.

QByteArray JsonOfSize(qint64 size) {
    // Builds valid JSON of exactly the wanted size, so that only the size can decide the result.
    // The frame takes 8 + 2 characters, so size 100 gets 90 of padding; the size must be at least
    // 10.
    const QByteArray head = R"({"pad":")";
    const QByteArray tail = R"("})";
    return head + QByteArray(size - head.size() - tail.size(), 'p') + tail;
}

struct ReplyCase {
    const char* name;
    // A function and not a finished reply, so a body as large as the limit is built only when its
    // case runs.
    std::function<FakeReply()> reply;
    Notification::NotificationCode code;
    int status = 0;                // expected "status_code", when not 0
    const char* reason = nullptr;  // expected "reason", when given
    // SilentService lowers this to 500, so that its timeout comes after half a second.
    int transferTimeoutMs = 30000;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class OpenBaoReplyTest : public OpenBaoClientTest, public ::testing::WithParamInterface<ReplyCase> {};

// The operation cannot go on without a sign-in, so each of these replies must end it with a
// failure and nothing sent after it.
TEST_P(OpenBaoReplyTest, EachReplyGivesItsCodeThenOneFinished) {
    const ReplyCase& c = GetParam();
    // Lasting, because Qt sends a request again when a kept-alive connection drops.
    service_.FailWith("POST", FakeKeyService::LoginPath(), c.reply());
    OpenBaoClient client(service_.BaseUrl());
    client.SetTransferTimeout(c.transferTimeoutMs);

    const Outcome outcome = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));

    ExpectFailure(outcome, c.code);
    const auto& params = outcome.Failure().params;
    if (c.status != 0) {
        EXPECT_EQ(params.value(QStringLiteral("status_code")).toInt(), c.status);
    } else {
        // A status of 0 means the parameter must be absent: size, JSON, member and transport
        // failures do not name a status.
        EXPECT_FALSE(params.contains(QStringLiteral("status_code")));
    }
    if (c.reason != nullptr) {
        EXPECT_EQ(params.value(QStringLiteral("reason")).toString(), QString::fromUtf8(c.reason));
    }
    // The wording of most transport errors is Qt's and not fixed here, but there must be some text
    // to show.
    if (c.code == Notification::kOpenBaoNetworkError) {
        EXPECT_FALSE(params.value(QStringLiteral("reason")).toString().isEmpty());
    }
    EXPECT_EQ(service_.Server().RequestsTo(FakeKeyService::KeyPath(kEntity)).size(), 0) << "nothing after a failure";
}

// The size limit is checked before the status, and the status before a transport error or the
// JSON. For a reason, "errors" is read before "error", and other text is taken as it is. Entries
// are trimmed, blank ones skipped and the rest joined with "; ", so "  role not found  ", "", " "
// and "expired" give "role not found; expired". An error without usable text gets the code that
// has no reason.
INSTANTIATE_TEST_SUITE_P(
    Reader, OpenBaoReplyTest,
    ::testing::Values(
        // A 2xx body that is empty is an empty object: the sign-in then lacks its token.
        ReplyCase{"Empty2xx", [] { return FakeReply::Raw("", 200); }, Notification::kOpenBaoMissingClientToken},
        ReplyCase{"Blank2xx", [] { return FakeReply::Raw(" \r\n\t", 204); }, Notification::kOpenBaoMissingClientToken},
        ReplyCase{"NonJson2xx", [] { return FakeReply::Raw("ok", 200, "text/plain"); },
                  Notification::kOpenBaoInvalidJson},
        ReplyCase{"Array2xx", [] { return FakeReply::Raw("[{}]"); }, Notification::kOpenBaoInvalidJson},
        ReplyCase{"ExactlyAtTheLimit", [] { return FakeReply::Raw(JsonOfSize(cdrc::net::kMaxReplyBytes)); },
                  Notification::kOpenBaoMissingClientToken},
        ReplyCase{"OneByteOverTheLimit", [] { return FakeReply::Raw(JsonOfSize(cdrc::net::kMaxReplyBytes + 1)); },
                  Notification::kOpenBaoResponseTooLarge},
        ReplyCase{"StreamedPastTheLimit", [] { return FakeReply::Generated(16LL * 1024 * 1024, false, 5ms); },
                  Notification::kOpenBaoResponseTooLarge},
        ReplyCase{"ErrorStatusOverTheLimit",
                  [] {
                      // One byte over the limit together with status 500: the result names the
                      // size, and no status is reported.
                      FakeReply reply = FakeReply::Generated(cdrc::net::kMaxReplyBytes + 1, true);
                      reply.status = 500;
                      return reply;
                  },
                  Notification::kOpenBaoResponseTooLarge},
        ReplyCase{"EmptyErrorsArray", [] { return FakeReply::Raw(R"({"errors":[]})", 404); },
                  Notification::kOpenBaoHttpError, 404},
        ReplyCase{"ErrorsArrayTrimmedAndJoined",
                  [] { return FakeReply::Raw(R"({"errors":["  role not found  ",""," ","expired"]})", 400); },
                  Notification::kOpenBaoHttpErrorWithReason, 400, "role not found; expired"},
        ReplyCase{"ErrorsString", [] { return FakeReply::Raw(R"({"errors":" sealed "})", 503); },
                  Notification::kOpenBaoHttpErrorWithReason, 503, "sealed"},
        ReplyCase{"BlankErrorsThenError", [] { return FakeReply::Raw(R"({"errors":[" "],"error":" denied "})", 403); },
                  Notification::kOpenBaoHttpErrorWithReason, 403, "denied"},
        ReplyCase{"ErrorMember", [] { return FakeReply::Raw(R"({"error":"bad request"})", 400); },
                  Notification::kOpenBaoHttpErrorWithReason, 400, "bad request"},
        ReplyCase{"PlainText", [] { return FakeReply::Raw("  upstream down \n", 502, "text/plain"); },
                  Notification::kOpenBaoHttpErrorWithReason, 502, "upstream down"},
        ReplyCase{"NoBody", [] { return FakeReply::Raw("", 500, ""); }, Notification::kOpenBaoHttpError, 500},
        ReplyCase{"ObjectWithoutReason", [] { return FakeReply::Raw(R"({"warnings":["w"]})", 500); },
                  Notification::kOpenBaoHttpError, 500},
        ReplyCase{"TransportErrorAfter2xx",
                  [] {
                      // The header promises 200 bytes, but the connection closes after nine.
                      // Despite the 200 status this is a network error, and the cut-off body is
                      // not reported as bad JSON.
                      FakeReply reply = FakeReply::Raw(R"({"auth":{)").WithHeader("Content-Length", "200");
                      reply.closeAfterReply = true;
                      return reply;
                  },
                  Notification::kOpenBaoNetworkError},
        ReplyCase{"DroppedConnection", [] { return FakeReply::Dropped(); }, Notification::kOpenBaoNetworkError},
        // The status decides before the transport error.
        ReplyCase{"TransportErrorAfter500",
                  [] {
                      // Also cut short against its Content-Length, but what did arrive is a
                      // complete error object, so the reason is still read from it.
                      FakeReply reply = FakeReply::Raw(R"({"errors":["x"]})", 500).WithHeader("Content-Length", "200");
                      reply.closeAfterReply = true;
                      return reply;
                  },
                  Notification::kOpenBaoHttpErrorWithReason, 500},
        ReplyCase{"SilentService", [] { return FakeReply::Silent(); }, Notification::kOpenBaoNetworkError, 0,
                  "no progress for 500 ms, request given up", 500}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// Here no service answers at all, so the whole failure comes from the transport. It still has to
// carry a reason and end with Finished.
TEST_F(OpenBaoClientTest, RefusedConnectionIsANetworkError) {
    OpenBaoClient client(FakeHttpServer::RefusingUrl());
    const Outcome outcome = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));
    ExpectFailure(outcome, Notification::kOpenBaoNetworkError);
    EXPECT_FALSE(outcome.Failure().params.value(QStringLiteral("reason")).toString().isEmpty());
}

// The key service's refusal too: its words are Qt's in the language of the
// moment the notification is shown, not of the moment it failed.
TEST_F(OpenBaoClientTest, RefusalReadsInTheLanguageOfTheMomentItIsShown) {
    cdrc::testsupport::QtChineseCatalogue chinese;
    ASSERT_TRUE(chinese.Loaded());
    // Looked up in Qt's own catalogue, so the test does not fix the translated words itself. An
    // empty result would make the last comparison meaningless.
    const QString refused = chinese.Tell("QHttp", "Connection refused");
    ASSERT_FALSE(refused.isEmpty());
    // Installed before the operation, so the failure happens while Chinese is active. A reason
    // stored as finished text would then stay Chinese.
    chinese.Install();
    OpenBaoClient client(FakeHttpServer::RefusingUrl());
    const Outcome outcome = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));
    // Removed before anything is read, so the English texts expected next show that the words are
    // looked up late.
    chinese.Remove();
    ExpectFailure(outcome, Notification::kOpenBaoNetworkError);
    const Notification failure = outcome.Failure();
    EXPECT_EQ(failure.DefaultText().toStdString(), "OpenBao error: network error: Connection refused.");
    EXPECT_EQ(failure.Localized().toStdString(), "OpenBao error: network error: Connection refused.");
    chinese.Install();
    // Only Qt's part of the sentence changes, because this catalogue translates Qt's texts and not
    // the application's.
    EXPECT_EQ(failure.Localized(), QStringLiteral("OpenBao error: network error: ") + refused + QLatin1Char('.'));
}

// The key is "user-" + entity id, one path segment: an id that would leave
// it (and send the plaintext elsewhere) is refused before any key request.
TEST_F(OpenBaoClientTest, EntityIdThatIsNoPlainPathSegmentIsRefused) {
    // Slashes, dots, query and fragment marks, a backslash, a space and escaped slashes: each
    // would change the path or depend on how it is escaped.
    for (const char* entity : {"../../sys/policy", "a/b", "x?list=true", "x#y", "..%2F..%2Fsys", "a\\b", "a b"}) {
        SCOPED_TRACE(entity);
        service_.Server().ClearRequests();
        // A well-formed sign-in reply under the test's control; apart from the entity id nothing
        // in it is wrong.
        service_.FailWith("POST", FakeKeyService::LoginPath(),
                          FakeReply::Json(QJsonObject{
                              {"auth", QJsonObject{{"client_token", "t"}, {"entity_id", QString::fromUtf8(entity)}}}}));
        OpenBaoClient client(service_.BaseUrl());
        const Outcome outcome = RunToEnd(client, Call(Op::kEncrypt, jwt_, QStringLiteral("secret")));
        // An unusable id is reported with the same code as a missing one.
        ExpectFailure(outcome, Notification::kOpenBaoMissingEntityId);
        // The sign-in is the only request, so neither a key path nor the plaintext was sent.
        ASSERT_EQ(service_.Server().RequestCount(), 1);
        EXPECT_EQ(service_.Server().Requests()[0].path, FakeKeyService::LoginPath());
    }
    service_.Restore("POST", FakeKeyService::LoginPath());
}

// The client token goes back in the "X-Vault-Token" header of every later
// request: one that would end that header and start another is no token.
TEST_F(OpenBaoClientTest, ClientTokenThatIsNoHeaderValueIsRefusedBeforeAnyUse) {
    // The first four would break the header at CR LF, LF, CR or NUL. The others hold a space, a
    // tab or a character outside ASCII, which are refused as well.
    const QString tokens[] = {
        QStringLiteral("t.ab\r\nX-Injected: yes"),
        QStringLiteral("t.ab\nX-Injected: yes"),
        QStringLiteral("t.ab\rX-Injected: yes"),
        QStringLiteral("t.ab") + QChar(0) + QStringLiteral("X-Injected: yes"),
        QStringLiteral("t.a b"),
        QStringLiteral("t.a\tb"),
        QString::fromUtf16(u"t.\u00e9b"),
    };
    // The key exists, so an accepted token would go straight into a lookup and then an encryption,
    // where the checks below would see it.
    service_.CreateKey(kEntity);
    for (const QString& token : tokens) {
        SCOPED_TRACE(token.toStdString());
        service_.Server().ClearRequests();
        service_.FailWith(
            "POST", FakeKeyService::LoginPath(),
            FakeReply::Json(QJsonObject{{"auth", QJsonObject{{"client_token", token}, {"entity_id", kEntity}}}}));
        OpenBaoClient client(service_.BaseUrl());
        const Outcome outcome = RunToEnd(client, Call(Op::kEncrypt, jwt_, QStringLiteral("secret")));
        ExpectFailure(outcome, Notification::kOpenBaoMissingClientToken);
        const QList<HttpRequestRecord> requests = service_.Server().Requests();
        // Checked before the number of requests is asserted, so if a token does get out, the
        // message names the request that carried it.
        for (const HttpRequestRecord& request : requests) {
            EXPECT_FALSE(request.HasHeader("X-Injected")) << request.path.toStdString();
            EXPECT_FALSE(request.HasHeader("X-Vault-Token")) << request.path.toStdString();
        }
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].path, FakeKeyService::LoginPath());
    }
    service_.Restore("POST", FakeKeyService::LoginPath());
}

TEST_F(OpenBaoClientTest, TheDefaultTransferTimeoutIsSixtySeconds) {
    // The value is in milliseconds. Nothing is sent; the client is only asked for its setting.
    EXPECT_EQ(OpenBaoClient(service_.BaseUrl()).TransferTimeout(), 60000);
}

// ---------------------------------------------------------------------------
// What each step reads from its reply.

struct FieldCase {
    const char* name;
    Op op;
    const char* path;  // "login" or the transit operation
    const char* body;
    Notification::NotificationCode code;  // kEmptyNotification: success
    const char* result = nullptr;         // the result text on success
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class OpenBaoFieldTest : public OpenBaoClientTest, public ::testing::WithParamInterface<FieldCase> {};

// One reply at a time is replaced, and the steps before it run against the real fake service, so
// the failure must come from the member under test.
TEST_P(OpenBaoFieldTest, MissingMembersGiveTheirCodes) {
    const FieldCase& c = GetParam();
    // Without the key a creation would come in between.
    service_.CreateKey(kEntity);
    const QString kind = QString::fromLatin1(c.path);
    // Anything that is not one of the three named kinds is taken as the data key path.
    const QString path = kind == QLatin1String("login")     ? FakeKeyService::LoginPath()
                         : kind == QLatin1String("encrypt") ? FakeKeyService::EncryptPath(kEntity)
                         : kind == QLatin1String("decrypt") ? FakeKeyService::DecryptPath(kEntity)
                                                            : FakeKeyService::DataKeyPath(kEntity);
    service_.FailWith("POST", path, FakeReply::Raw(QByteArray(c.body)));
    OpenBaoClient client(service_.BaseUrl());

    // One input serves each operation: it passes as plaintext and as ciphertext, and key
    // generation ignores it. It need not be a real ciphertext, as the reply is scripted.
    const Outcome outcome = RunToEnd(client, Call(c.op, jwt_, QStringLiteral("vault:v1:AAAA")));

    if (c.code == Notification::kEmptyNotification) {
        // The size is asserted before the list is indexed.
        ASSERT_EQ(outcome.events.size(), 2);
        EXPECT_NE(outcome.events[0], QStringLiteral("Failed")) << outcome.Failure().DefaultText().toStdString();
        EXPECT_EQ(outcome.events[1], QStringLiteral("Finished"));
        EXPECT_EQ(outcome.first, QString::fromUtf8(c.result));
    } else {
        ExpectFailure(outcome, c.code);
    }
}

// The token is checked before the entity id, so a reply without "auth" reports the token. Base64
// is decoded leniently for text: in "aGk*=!" the foreign characters are skipped and "aGk" gives
// "hi", while "!!*" leaves nothing and counts as missing. A data key is only trimmed and stays in
// base64, so " a2V5 " gives "a2V5".
INSTANTIATE_TEST_SUITE_P(
    Members, OpenBaoFieldTest,
    ::testing::Values(
        FieldCase{"BlankClientToken", Op::kGenerate, "login", R"({"auth":{"client_token":" ","entity_id":"e"}})",
                  Notification::kOpenBaoMissingClientToken},
        FieldCase{"NoEntityId", Op::kGenerate, "login", R"({"auth":{"client_token":"t"}})",
                  Notification::kOpenBaoMissingEntityId},
        FieldCase{"NoAuth", Op::kGenerate, "login", R"({"data":{}})", Notification::kOpenBaoMissingClientToken},
        FieldCase{"EncryptWithoutCiphertext", Op::kEncrypt, "encrypt", R"({"data":{"key_version":1}})",
                  Notification::kOpenBaoMissingCiphertext},
        FieldCase{"EncryptResultTrimmed", Op::kEncrypt, "encrypt", R"({"data":{"ciphertext":" vault:v1:Zg== "}})",
                  Notification::kEmptyNotification, "vault:v1:Zg=="},
        FieldCase{"DecryptWithoutPlaintext", Op::kDecrypt, "decrypt", R"({"data":{}})",
                  Notification::kOpenBaoMissingPlaintext},
        FieldCase{"DecryptPlaintextDecodesToNothing", Op::kDecrypt, "decrypt", R"({"data":{"plaintext":"!!*"}})",
                  Notification::kOpenBaoMissingPlaintext},
        FieldCase{"DecryptPlaintextDecodedLeniently", Op::kDecrypt, "decrypt", R"({"data":{"plaintext":"aGk*=!"}})",
                  Notification::kEmptyNotification, "hi"},
        FieldCase{"DataKeyWithoutPlaintext", Op::kGenerate, "datakey", R"({"data":{"ciphertext":"vault:v1:x"}})",
                  Notification::kOpenBaoMissingDataKeyPlaintext},
        FieldCase{"DataKeyWithoutCiphertext", Op::kGenerate, "datakey", R"({"data":{"plaintext":"a2V5"}})",
                  Notification::kOpenBaoMissingDataKeyCiphertext},
        FieldCase{"DecryptedDataKeyWithoutPlaintext", Op::kDecryptDataKey, "decrypt", R"({"data":{"plaintext":""}})",
                  Notification::kOpenBaoMissingDataKeyPlaintext},
        FieldCase{"DecryptedDataKeyNotDecoded", Op::kDecryptDataKey, "decrypt", R"({"data":{"plaintext":" a2V5 "}})",
                  Notification::kEmptyNotification, "a2V5"}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Redirects, abandoning, logging.

TEST_F(OpenBaoClientTest, RedirectToAnotherOriginIsRefused) {
    // A second server has another port and is therefore another origin. A 307 keeps the method and
    // body, so following it would post the JWT there.
    FakeHttpServer elsewhere;
    service_.FailWith("POST", FakeKeyService::LoginPath(),
                      FakeReply::Redirect(elsewhere.Url(FakeKeyService::LoginPath()), 307));
    service_.CreateKey(kEntity);
    OpenBaoClient client(service_.BaseUrl());

    const Outcome outcome = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));

    // The redirect that was not followed is reported as a plain HTTP error with its own status.
    ExpectFailure(outcome, Notification::kOpenBaoHttpError);
    EXPECT_EQ(outcome.Failure().params.value(QStringLiteral("status_code")).toInt(), 307);
    EXPECT_EQ(elsewhere.RequestCount(), 0) << "the JWT never left the service's origin";
}

TEST_F(OpenBaoClientTest, RedirectWithinTheOriginIsFollowedWithTheToken) {
    service_.CreateKey(kEntity);
    const QString moved = QStringLiteral("/moved/key");
    // This time the target lies on the service itself, and it is the key lookup that is moved, a
    // request that already carries the token.
    service_.FailWith("GET", FakeKeyService::KeyPath(kEntity), FakeReply::Redirect(service_.Server().Url(moved), 307));
    // A 200 with a data object counts as a key that was found, so the operation goes on without a
    // creation.
    service_.Server().Route("GET", moved, FakeReply::Json(QJsonObject{{QStringLiteral("data"), QJsonObject{}}}));
    OpenBaoClient client(service_.BaseUrl());

    const Outcome outcome = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));

    ExpectSuccess(outcome, "DataKeyGenerated");
    const auto followed = service_.Server().RequestsTo(moved);
    ASSERT_EQ(followed.size(), 1);
    // The token must be repeated on the followed request, or a moved key could not be read.
    EXPECT_TRUE(service_.IssuedSecrets().contains(QString::fromUtf8(followed[0].Header("X-Vault-Token"))));
}

TEST_F(OpenBaoClientTest, DestroyedWhileWaitingAbandonsTheRequestSilently) {
    service_.FailWith("POST", FakeKeyService::LoginPath(), FakeReply::Silent());
    // Declared before the client and outliving it, so a signal sent during the deletion would
    // still be recorded.
    Outcome outcome;
    auto* client = new OpenBaoClient(service_.BaseUrl());
    Watch(*client, outcome);
    client->GenerateDataKey(jwt_);
    // The request has to have arrived before the client is deleted; otherwise the test would only
    // cover a request that never started.
    ASSERT_TRUE(service_.Server().WaitForRequests(1));

    delete client;

    EXPECT_TRUE(service_.Server().WaitForReplyEnd(0)) << "the connection is given up, not left open";
    EXPECT_TRUE(service_.Server().Requests()[0].clientClosedEarly);
    // Lets anything still queued be delivered, so the empty list means silence and not just an
    // early look.
    cdrc::testsupport::SpinEventLoop(50ms);
    EXPECT_TRUE(outcome.events.isEmpty());
}

TEST_F(OpenBaoClientTest, RunsOnTheEngineThreadAndDeletesItselfAfterFinished) {
    cdrc::ExecutionEngine engine;
    engine.Start();
    // Written on the engine's thread and read on the test's, hence atomic.
    std::atomic<int> finished{0};
    std::atomic<int> generated{0};
    std::atomic<bool> destroyed{false};
    // Created inside the task, so the client belongs to the engine's thread, and its replies and
    // slots are handled there.
    engine.SubmitImmediateTask([&] {
        auto* client = new OpenBaoClient(service_.BaseUrl());
        QObject::connect(client, &QObject::destroyed, [&] { destroyed = true; });
        QObject::connect(client, &OpenBaoClient::DataKeyGenerated, client, [&] { ++generated; });
        QObject::connect(client, &OpenBaoClient::Finished, client, [&] { ++finished; });
        // deleteLater and not delete, because the client is still emitting Finished when this slot
        // runs.
        QObject::connect(client, &OpenBaoClient::Finished, client, &QObject::deleteLater);
        client->GenerateDataKey(jwt_);
    });
    EXPECT_TRUE(WaitUntil([&] { return finished.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); })) << "deleted on its thread";
    // The slots refer to locals of this test that are destroyed before the engine is, so the
    // thread must end first. The waits above use EXPECT so that this line is always reached.
    engine.Stop();
    EXPECT_EQ(generated.load(), 1);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_TRUE(service_.HasKey(kEntity));
}

// Runs each of the four operations once on one client and then searches the log for every value
// that must not be in it. The log must also remain useful, so some fields are required to be
// readable.
TEST_F(OpenBaoClientTest, LogOfAWholeRunHoldsNoSecret) {
    const QString text = QStringLiteral("PLAIN-domain-private-key-7d1c");
    OpenBaoClient client(service_.BaseUrl());
    const Outcome wrapped = RunToEnd(client, Call(Op::kEncrypt, jwt_, text));
    const Outcome unwrapped = RunToEnd(client, Call(Op::kDecrypt, jwt_, wrapped.first));
    const Outcome generated = RunToEnd(client, Call(Op::kGenerate, jwt_, QString()));
    const Outcome opened = RunToEnd(client, Call(Op::kDecryptDataKey, jwt_, generated.second));
    ExpectSuccess(wrapped, "EncryptTextFinished");
    ExpectSuccess(unwrapped, "DecryptTextFinished");
    ExpectSuccess(generated, "DataKeyGenerated");
    ExpectSuccess(opened, "DataKeyDecrypted");
    // The first operation takes four requests because it creates the key, the other three take
    // three each: 13 in all.
    EXPECT_EQ(service_.Server().RequestCount(), 4 + 3 + 3 + 3);

    const QString log = LogText();
    // The run is there, readable where nothing is secret.
    EXPECT_EQ(log.count(QStringLiteral("openbao request")), 13);
    // Every request has one response record, so the two lists can be matched by index further
    // down.
    EXPECT_EQ(log.count(QStringLiteral("openbao response")), 13);
    EXPECT_TRUE(log.contains(QStringLiteral("casdoor-cli")));
    EXPECT_TRUE(log.contains(kEntity)) << "the entity id stays visible";
    EXPECT_TRUE(log.contains(QString::fromLatin1(cdrc::kRedactedText)));

    QStringList secrets = service_.IssuedSecrets();
    // Each of the four operations signs in anew and so receives its own token and accessor.
    ASSERT_EQ(secrets.size(), 8) << "four tokens and their accessors";
    // Besides the values themselves this adds the JWT's third part alone, in case only a piece of
    // it is logged, and the text in base64, the form in which it travels.
    secrets << jwt_ << jwt_.section(QLatin1Char('.'), 2) << text << QString::fromLatin1(text.toUtf8().toBase64())
            << wrapped.first << generated.first << generated.second;
    for (const QString& secret : secrets) {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
    }

    // The records' fields, as the callers' support staff read them.
    const auto requests = log_.withMessage(QStringLiteral("openbao request"));
    ASSERT_EQ(requests.size(), 13u);
    EXPECT_EQ(requests[0].field(QStringLiteral("endpoint")), FakeKeyService::LoginPath());
    EXPECT_EQ(requests[0].field(QStringLiteral("base_url")), service_.BaseUrl());
    // Only the value is replaced; the member names and the role remain, so the log still shows
    // what kind of request it was.
    EXPECT_EQ(requests[0].field(QStringLiteral("payload")),
              QStringLiteral(R"({"jwt":"<redacted>","role":"casdoor-cli"})"));
    EXPECT_EQ(requests[1].field(QStringLiteral("method")), QStringLiteral("GET"));
    EXPECT_EQ(requests[2].field(QStringLiteral("payload")), QStringLiteral("{}"));
    EXPECT_EQ(requests[3].field(QStringLiteral("payload")), QStringLiteral(R"({"plaintext":"<redacted>"})"));
    // Requests 0 to 3 are the encryption with its key creation and 4 to 6 the decryption, so 6 is
    // the one that carries the ciphertext.
    EXPECT_EQ(requests[6].field(QStringLiteral("payload")), QStringLiteral(R"({"ciphertext":"<redacted>"})"));
    const auto responses = log_.withMessage(QStringLiteral("openbao response"));
    ASSERT_EQ(responses.size(), 13u);
    // The logged body is parsed again, so hiding the values must leave it valid JSON.
    const QJsonObject login = QJsonDocument::fromJson(responses[0].field(QStringLiteral("body")).toUtf8()).object();
    const QJsonObject auth = login.value(QLatin1String("auth")).toObject();
    EXPECT_EQ(auth.value(QLatin1String("client_token")).toString(), QString::fromLatin1(cdrc::kRedactedText));
    EXPECT_EQ(auth.value(QLatin1String("accessor")).toString(), QString::fromLatin1(cdrc::kRedactedText));
    EXPECT_EQ(auth.value(QLatin1String("entity_id")).toString(), kEntity);
    // The key lookup before the creation: its 404 is logged like any other response, although the
    // operation succeeded.
    EXPECT_EQ(responses[1].field(QStringLiteral("status_code")), QStringLiteral("404"));
}

}  // namespace
