// Connections opened, time and bytes on the wire of this program's HTTP
// client (cdrc::net::GuardedNetworkAccessManager) beside Qt's engine (a
// plain QNetworkAccessManager) in the same run, against a TLS server on
// loopback behind a relay that delays each direction (0 and 75 ms by
// default):
//
//   chain   six dependent requests, as a sign-in to the first domain list
//           makes them (each sent when the one before has ended), on a new
//           manager;
//   sync    one sync pass (the four sync requests in order) five times on a
//           manager that signed in, with an idle pause before each pass: the
//           time of a pass and the connections each pass opened;
//   large   a first domain sync of 5,000 domains from a server that
//           compresses whenever the request offers gzip: the bytes the
//           server sent through the relay.
//
// Both managers' requests are made as the REST client makes them (JSON
// body, token header, same-origin redirects, HTTP/1.1, replies capped and
// watched). The server trusts nothing; the clients trust its certificate
// through the request's TLS configuration. Arguments: --rounds N (5),
// --delays MS[,MS...] (0,75), --pause-ms MS (2000), --domains N (5000),
// --only WORD (the cases whose names contain WORD).

#include "Rounds.h"

#include "cdrc/ReplyGuards.h"
#include "cdrc/testsupport/DelayingRelay.h"
#include "cdrc/testsupport/FakeHttpServer.h"
#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/testsupport/TestTls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using cdrc::testsupport::DelayingRelay;
using cdrc::testsupport::EnvelopeReply;
using cdrc::testsupport::FakeHttpServer;
using cdrc::testsupport::FakeReply;
using cdrc::testsupport::HttpRequestRecord;
using cdrc::testsupport::TestCertificateAuthority;
using namespace std::chrono_literals;

constexpr qint64 kServerTime = 1700000000;
constexpr int kPasses = 5;
const char* const kSyncPaths[] = {"/api/domain/syncChanges", "/api/instance/syncChanges",
                                  "/api/instanceApply/syncChanges", "/api/message/list"};

struct Options {
    int rounds = 5;
    std::vector<int> delays{0, 75};
    int pauseMs = 2000;
    int domains = 5000;
    std::string only;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    options.rounds = bench::RoundsFromArguments(argc, argv, options.rounds);
    options.only = bench::OnlyFromArguments(argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--delays") == 0) {
            options.delays.clear();
            for (const QByteArray& part : QByteArray(argv[i + 1]).split(',')) {
                bool ok = false;
                const int delay = part.toInt(&ok);
                if (!ok || delay < 0) {
                    std::fprintf(stderr, "--delays: not a delay in ms: %s\n", part.constData());
                    std::exit(2);
                }
                options.delays.push_back(delay);
            }
        } else if (std::strcmp(argv[i], "--pause-ms") == 0) {
            options.pauseMs = std::max(0, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--domains") == 0) {
            options.domains = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    return options;
}

// A domain as the service lists it, of the stand-in service's shape.
QJsonObject Domain(int number) {
    const QString code = QStringLiteral("GEN-%1").arg(number, 6, 10, QLatin1Char('0'));
    // A key of its own per domain, hex as the service sends it: 65 bytes that
    // do not repeat from one domain to the next.
    QByteArray key(65, Qt::Uninitialized);
    quint64 state = 0x9e3779b97f4a7c15ull * static_cast<quint64>(number + 1);
    for (char& byte : key) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state & 0xff);
    }
    const QString created = QStringLiteral("2024-05-%1 07:08:09").arg(1 + number % 28, 2, 10, QLatin1Char('0'));
    QJsonArray visibleUsers;
    for (int u = 0; u < 8; ++u) {  // a team of eight sees each domain
        visibleUsers.append(
            QJsonObject{{"authUserId", QStringLiteral("u-demo-%1").arg(1 + (number + u) % 40, 4, 10, QLatin1Char('0'))},
                        {"authUserName", QStringLiteral("member%1").arg((number + u) % 40)},
                        {"userDisplayName", QStringLiteral("Member %1").arg((number + u) % 40)}});
    }
    return QJsonObject{{"domainCode", code},
                       {"domainName", QStringLiteral("Domain %1").arg(number, 5, 10, QLatin1Char('0'))},
                       {"domainPubKey", QString::fromLatin1(key.toHex())},
                       {"domainStatus", 1},
                       {"isArchived", number % 25 == 0 ? 1 : 0},
                       {"remarks", QStringLiteral("Generated for a large account")},
                       {"authUserId", QStringLiteral("u-demo-0001")},
                       {"payType", 0},
                       {"domainType", 1},
                       {"createTime", created},
                       {"updateTime", created},
                       {"visibleUsers", visibleUsers}};
}

QJsonArray Domains(int count) {
    QJsonArray domains;
    for (int i = 1; i <= count; ++i) {
        domains.append(Domain(i));
    }
    return domains;
}

// The service's replies: sign-in, account, the sync end-points (a domain
// sync from time 0 is the first one and lists every domain). Every reply is
// sent gzip-encoded when the request offers it.
void RouteService(FakeHttpServer& server, const QByteArray& firstDomainList) {
    server.Route(
        "POST", QStringLiteral("/api/user/login/callback"),
        EnvelopeReply(QJsonObject{{"token", "bench-session-token"}, {"userId", "u-demo-0001"}}, 200, kServerTime)
            .WithGzipWhenAccepted());
    server.Route("GET", QStringLiteral("/api/get-account"),
                 EnvelopeReply(QJsonObject{{"userId", "u-demo-0001"},
                                           {"name", "demo"},
                                           {"displayName", "Demo User"},
                                           {"email", "demo@example.invalid"}},
                               200, kServerTime)
                     .WithGzipWhenAccepted());
    const FakeReply fewDomains = EnvelopeReply(Domains(3), 200, kServerTime).WithGzipWhenAccepted();
    FakeReply everyDomain = FakeReply::Raw(firstDomainList);
    everyDomain.gzipWhenAccepted = true;
    server.Route("POST", QString::fromLatin1(kSyncPaths[0]), [fewDomains, everyDomain](const HttpRequestRecord& r) {
        const bool first = r.json && r.json->value(QLatin1String("syncTime")).toInteger(-1) == 0;
        return first ? everyDomain : fewDomains;
    });
    for (const char* path : {kSyncPaths[1], kSyncPaths[2], kSyncPaths[3]}) {
        server.Route("POST", QString::fromLatin1(path),
                     EnvelopeReply(QJsonArray(), 200, kServerTime).WithGzipWhenAccepted());
    }
}

// Runs the event loop for `pause`, then deletes what was left for deletion
// (the nested loops of the requests leave that to the level below).
void Idle(std::chrono::milliseconds pause) {
    QEventLoop loop;
    QTimer::singleShot(pause, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One manager under test and how to make a new one.
struct Manager {
    const char* name;
    std::function<std::unique_ptr<QNetworkAccessManager>()> make;
};

// A request as the REST client makes it, trusting the tests' authority.
class Client {
public:
    Client(QNetworkAccessManager& network, QString base) : network_(network), base_(std::move(base)) {
        tls_ = QSslConfiguration::defaultConfiguration();
        tls_.addCaCertificate(TestCertificateAuthority::Shared().Certificate());
    }

    // Sends one request and runs the event loop until it has ended; false
    // (with a line on stderr) unless it ended with 200, an accepted envelope
    // and, when given, exactly `expectedBody`.
    bool Call(const QByteArray& verb, const char* path, const QJsonObject& payload,
              const QByteArray& expectedBody = QByteArray()) {
        QNetworkRequest request(QUrl(base_ + QString::fromLatin1(path)));
        request.setSslConfiguration(tls_);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
        request.setRawHeader(QByteArrayLiteral("token"), token_);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        request.setTransferTimeout(30000);
        cdrc::net::PrepareCappedRequest(request);
        QNetworkReply* reply = verb == "GET"
                                   ? network_.get(request)
                                   : network_.post(request, QJsonDocument(payload).toJson(QJsonDocument::Compact));
        std::unique_ptr<QNetworkReply> owned(reply);
        // A real event loop, as the program runs its clients in: no polling
        // adds to either manager's time.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        cdrc::net::WatchReply(reply, {cdrc::net::kMaxReplyBytes, 60s}, reply);
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        bound.start(cdrc::testsupport::kWaitBound);
        if (!reply->isFinished()) {
            loop.exec();
        }
        if (!reply->isFinished()) {
            std::fprintf(stderr, "%s %s: no end\n", verb.constData(), path);
            return false;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            std::fprintf(stderr, "%s %s: status %d, %s\n", verb.constData(), path, status,
                         qPrintable(reply->errorString()));
            return false;
        }
        if (!expectedBody.isNull() && body != expectedBody) {
            std::fprintf(stderr, "%s %s: %lld bytes of body, expected %lld\n", verb.constData(), path,
                         static_cast<long long>(body.size()), static_cast<long long>(expectedBody.size()));
            return false;
        }
        const QJsonObject root = QJsonDocument::fromJson(body).object();
        if (root.value(QLatin1String("resultCode")).toInt() != 200) {
            std::fprintf(stderr, "%s %s: not an accepted envelope\n", verb.constData(), path);
            return false;
        }
        const QString token = root.value(QLatin1String("data")).toObject().value(QLatin1String("token")).toString();
        if (!token.isEmpty()) {
            token_ = token.toUtf8();
        }
        return true;
    }

    bool SignIn() {
        return Call("POST", "/api/user/login/callback",
                    QJsonObject{{"code", "bench-sign-on-code"}, {"state", "bench-state"}});
    }

    // The four sync requests, each after the one before has ended.
    bool SyncPass(qint64 since) {
        for (const char* path : kSyncPaths) {
            if (!Call("POST", path, QJsonObject{{"syncTime", since}, {"pageSize", 5000}})) {
                return false;
            }
        }
        return true;
    }

private:
    QNetworkAccessManager& network_;
    QString base_;
    QSslConfiguration tls_;
    QByteArray token_;
};

// What a case measured in each round (the time is Rounds.h's).
struct Measured {
    std::vector<double> ms;
    std::vector<double> connections;
    std::vector<double> bytesDown;
    std::vector<double> bytesUp;
    std::vector<std::vector<int>> perPass;  // sync: connections opened by each pass
    int failures = 0;
};

// Counts what went through the relay while it lives.
class RelayWindow {
public:
    explicit RelayWindow(const DelayingRelay& relay)
        : relay_(relay),
          connections_(relay.ConnectionCount()),
          down_(relay.BytesFromTarget()),
          up_(relay.BytesToTarget()) {}
    int Connections() const { return relay_.ConnectionCount() - connections_; }
    void Record(Measured& m, double ms) const {
        m.ms.push_back(ms);
        m.connections.push_back(Connections());
        m.bytesDown.push_back(static_cast<double>(relay_.BytesFromTarget() - down_));
        m.bytesUp.push_back(static_cast<double>(relay_.BytesToTarget() - up_));
    }

private:
    const DelayingRelay& relay_;
    int connections_;
    qint64 down_;
    qint64 up_;
};

std::string Spread(const std::vector<double>& values, const char* format) {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    if (*low == *high) {
        std::snprintf(text, sizeof text, format, *low);
    } else {
        char a[40];
        char b[40];
        std::snprintf(a, sizeof a, format, *low);
        std::snprintf(b, sizeof b, format, *high);
        std::snprintf(text, sizeof text, "%s-%s", a, b);
    }
    return text;
}

void PrintTable(int delay, int rounds, const std::vector<std::string>& cases, const std::vector<Manager>& managers,
                const std::map<std::string, Measured>& measured) {
    std::printf("\nHTTP client, TLS on loopback, %d ms each way: %d interleaved rounds, load average %s\n", delay,
                rounds, bench::LoadAverage().c_str());
    std::printf("%-14s %-5s %9s %17s %12s %-14s %12s %10s %s\n", "case", "mgr", "median ms", "min-max ms",
                "connections", "per pass", "bytes down", "bytes up", "this/Qt time (rounds)");
    for (const std::string& c : cases) {
        for (const Manager& m : managers) {
            const auto found = measured.find(c + " " + m.name);
            if (found == measured.end()) continue;
            const Measured& r = found->second;
            if (r.ms.empty()) {
                if (r.failures > 0) std::printf("%-14s %-5s %9s\n", c.c_str(), m.name, "FAILED");
                continue;
            }
            std::string perPass = "-";
            if (!r.perPass.empty()) {
                perPass.clear();
                for (int pass = 0; pass < kPasses; ++pass) {
                    std::vector<double> counts;
                    for (const std::vector<int>& round : r.perPass) counts.push_back(round[pass]);
                    if (pass > 0) perPass += '/';
                    perPass += std::to_string(static_cast<int>(bench::Median(counts)));
                }
            }
            std::string ratio;
            const auto qt = measured.find(c + " qt");
            if (std::string(m.name) == "this" && qt != measured.end() && qt->second.ms.size() == r.ms.size()) {
                std::vector<double> ratios;
                for (std::size_t i = 0; i < r.ms.size(); ++i) ratios.push_back(r.ms[i] / qt->second.ms[i]);
                char text[64];
                std::snprintf(text, sizeof text, "%.2f (%s)", bench::Median(ratios), Spread(ratios, "%.2f").c_str());
                ratio = text;
            }
            std::printf("%-14s %-5s %9.1f %17s %12s %-14s %12.0f %10.0f %s%s\n", c.c_str(), m.name, bench::Median(r.ms),
                        Spread(r.ms, "%.1f").c_str(), Spread(r.connections, "%.0f").c_str(), perPass.c_str(),
                        bench::Median(r.bytesDown), bench::Median(r.bytesUp), ratio.c_str(),
                        r.failures > 0 ? "  (some rounds failed)" : "");
        }
    }
    std::printf(
        "connections: opened through the relay by the case (range over the rounds); per pass: median "
        "over the rounds of each pass's; bytes: median, as they crossed the relay (TLS included); "
        "sync: median time of one pass\n");
}

// One run of a case with a new manager of `manager`'s kind, its figures
// added to `out`: the seconds Rounds.h takes, negative on failure.
double RunCase(const std::string& c, const Manager& manager, const DelayingRelay& relay, const QString& base,
               const Options& options, const QByteArray& firstDomainList, Measured& out) {
    std::unique_ptr<QNetworkAccessManager> network = manager.make();
    Client client(*network, base);
    if (c == "chain") {
        const RelayWindow window(relay);
        QElapsedTimer took;
        took.start();
        if (!client.SignIn() || !client.Call("GET", "/api/get-account", {}) || !client.SyncPass(kServerTime - 60)) {
            return -1;
        }
        const double ms = static_cast<double>(took.nsecsElapsed()) / 1e6;
        window.Record(out, ms);
        return ms / 1000;
    }
    if (c == "sync") {
        // Passes of a manager that has signed in, each after an idle pause
        // as the background sync's timer leaves between them.
        if (!client.SignIn()) return -1;
        const RelayWindow window(relay);
        std::vector<double> passes;
        std::vector<int> opened;
        for (int pass = 0; pass < kPasses; ++pass) {
            Idle(std::chrono::milliseconds(options.pauseMs));
            const int before = relay.ConnectionCount();
            QElapsedTimer took;
            took.start();
            if (!client.SyncPass(kServerTime + pass)) return -1;
            passes.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);
            opened.push_back(relay.ConnectionCount() - before);
        }
        const double ms = bench::Median(passes);
        window.Record(out, ms);
        out.perPass.push_back(opened);
        return ms / 1000;
    }
    // The first domain sync of a new manager, decoded to exactly the list sent.
    const RelayWindow window(relay);
    QElapsedTimer took;
    took.start();
    if (!client.Call("POST", kSyncPaths[0], QJsonObject{{"syncTime", 0}, {"pageSize", 5000}}, firstDomainList)) {
        return -1;
    }
    const double ms = static_cast<double>(took.nsecsElapsed()) / 1e6;
    window.Record(out, ms);
    return ms / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Options options = ParseOptions(argc, argv);

    const QByteArray firstDomainList =
        QJsonDocument(cdrc::testsupport::Envelope(Domains(options.domains), 200, kServerTime))
            .toJson(QJsonDocument::Compact);
    FakeHttpServer server(TestCertificateAuthority::Shared().IssueLoopbackServer().ServerConfiguration());
    RouteService(server, firstDomainList);
    std::printf("first domain list: %d domains, %lld bytes of JSON\n", options.domains,
                static_cast<long long>(firstDomainList.size()));

    const std::vector<Manager> managers = {
        {"qt", [] { return std::make_unique<QNetworkAccessManager>(); }},
        {"this", [] { return std::make_unique<cdrc::net::GuardedNetworkAccessManager>(); }},
    };
    const std::vector<std::string> cases = {"chain", "sync", "large"};

    for (const int delay : options.delays) {
        const DelayingRelay relay(server.Port(), std::chrono::milliseconds(delay));
        const QString base = QStringLiteral("https://127.0.0.1:%1").arg(relay.Port());
        std::map<std::string, Measured> measured;
        bench::Rounds rounds("HTTP client, " + std::to_string(delay) + " ms each way", 0);
        for (const std::string& c : cases) {
            for (const Manager& m : managers) {
                const std::string name = c + " " + m.name;
                Measured* out = &measured[name];
                rounds.TimedCase(name, [&, c, m, out] {
                    const double seconds = RunCase(c, m, relay, base, options, firstDomainList, *out);
                    if (seconds < 0) ++out->failures;
                    return seconds;
                });
            }
        }
        // What the managers of a case leave to close (their connections, TLS
        // alerts) ends before the next case counts.
        rounds.AfterEach([] { Idle(200ms); });
        rounds.Only(options.only);
        rounds.Run(options.rounds);
        PrintTable(delay, options.rounds, cases, managers, measured);
    }
    return 0;
}
