#pragma once

// Every service the desktop program talks to, on 127.0.0.1, with a demo
// account and a few demo security domains, so the program can be run and used
// on a machine without the real services:
//
//   REST and sign-on  sign-in (the sign-on page redirects at once with a code
//                     and the state it was given, or, as often as asked,
//                     with the error of a refused consent), account, billing status,
//                     synchronisation of domains, instances, requests and
//                     messages, creating, archiving and restoring domains,
//                     marking messages read, and the owner's decisions on
//                     instances and requests; the demo domain "Finance"
//                     holds a few instances and whitelist and export requests
//   key service       FakeKeyService, accepting every token issued here
//   update source     the version check, and optionally a signed demo installer
//   report ingest     FakeReportIngest
//   transfer          FakeSignalingServer: pickup codes and the signalling
//                     relay for sending a file to a receiver
//
// The real-time address is given as a loopback address nothing listens on.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace cdrc::standin {

struct StandInOptions {
    // The update source offers version "9.9.9" with a signed demo installer.
    bool offerUpdate = false;
    // The first this many sign-ins are refused the way an OpenID Connect
    // provider answers when its user cancels the consent: back to the
    // redirect address with "error=access_denied" and the state.
    int refusedSignIns = 0;
    // The 32-byte seed of the key that signs the demo installer; empty, a
    // fresh key that no program trusts.
    QByteArray installerSigningSeed;
    // Security domains and messages of the demo account in all: the demo ones
    // first, then generated ones up to these counts (for large accounts).
    int domainCount = 3;
    int messageCount = 2;
    // Ports asked for first (those of an earlier run, see
    // PreferEarlierAddresses): the program names its profile folder and its
    // stored keys after the REST and real-time addresses, so a demo started
    // again on the same ports finds them again. 0, or a port in use (by
    // another program), lets the system choose.
    quint16 restPort = 0;
    quint16 realtimePort = 0;
    // The 32-byte transit key of the demo user at the key service; empty, a
    // fresh one. The same key unwraps the local database's key again.
    QByteArray keyServiceKey;
};

// Takes the REST and real-time ports from what an earlier run printed (its
// "NAME=value" lines); addresses that are not on 127.0.0.1 or carry no
// usable port are passed over.
void PreferEarlierAddresses(const QByteArray& printed, StandInOptions* options);

class StandInServices {
public:
    explicit StandInServices(const StandInOptions& options = {});
    ~StandInServices();
    StandInServices(const StandInServices&) = delete;
    StandInServices& operator=(const StandInServices&) = delete;

    // The test-override variables of the desktop program (name, value), in
    // the order they are printed.
    QList<QPair<QString, QString>> Environment() const;

    QString RestUrl() const;
    QString SignOnRedirectUri() const;
    QString DemoUserId() const;
    // Domain codes of the REST service's store, demo and created ones.
    QStringList DomainCodes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cdrc::standin
