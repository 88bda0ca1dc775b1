#pragma once

// Sign-in with the sign-on server's authorisation-code flow, completed by the
// service's REST server, and the look-up of other users on the sign-on server.
// One object per process (instance()); everything it holds lives in memory.
//
// Codes, states and tokens never reach the log, and neither do the servers'
// reply bodies: log lines name the step, the status and which of the fields
// the program needs were present.

#include "shell/AppCfg.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;

// Where the sign-in goes and how long each step may take.
struct SignOnSettings {
    QString endpoint;  // sign-on server
    QString clientId;
    QString redirectUri;
    QString apiBaseUrl;  // REST server that exchanges the code
    std::chrono::milliseconds loginWatchdog{30000};
    std::chrono::milliseconds loginCallbackTimeout{15000};
    std::chrono::milliseconds accountTimeout{10000};
    // Within the visible-user dialog's own 15 seconds.
    std::chrono::milliseconds userSearchTimeout{10000};

    static SignOnSettings fromProfile(const AppCfg::ServerProfile& profile);
};

class CasdoorHelper : public QObject {
    Q_OBJECT

public:
    // The process's object, made on first use from the current server profile.
    static CasdoorHelper* instance();

    explicit CasdoorHelper(QObject* parent = nullptr);
    explicit CasdoorHelper(const SignOnSettings& settings, QObject* parent = nullptr);
    ~CasdoorHelper() override;

    Q_INVOKABLE QString getSigninUrl();
    Q_INVOKABLE QString getRedirectUri() const;
    Q_INVOKABLE QString getStateValue() const;
    Q_INVOKABLE QString getEndpoint() const;
    Q_INVOKABLE void handleAuthCode(const QString& code, const QString& state = QString());
    // The redirect of the sign-in page brought, with the expected state, the
    // sign-on server's `error` (and its `description`) instead of a code, or
    // neither (both empty): the sign-in ends as failed.
    Q_INVOKABLE void handleAuthError(const QString& error, const QString& description);
    Q_INVOKABLE void searchUser(const QString& username);
    Q_INVOKABLE void logout();

    // The user-facing wording of a failed reply, chosen on what failed
    // (ShellRequests::networkFailureOf), so that it is the same message in
    // every interface language; a failure it has no message for is told by
    // the reply's error text, as Qt told it.
    static QString networkErrorMessage(const QNetworkReply& reply);
    // The same wording chosen on an error text alone.
    static QString networkErrorMessage(const QString& errorText);

signals:
    void loginSuccess(const QVariantMap& user);
    void loginFailed(const QString& errorMessage);
    void logoutCompleted();
    void logoutFailed(const QString& errorMessage);
    // Each answer names the user name it answers, so the asker can drop
    // answers to searches it has since replaced.
    void userSearchCompleted(const QVariantMap& userInfo, const QString& query);
    void userSearchFailed(const QString& errorMessage, const QString& query);

private slots:
    void onLoginWatchdogTimeout();

private:
    void callBackendLogin(const QString& code, const QString& state);
    void onBackendLoginFinished(const QByteArray& body, const QString& networkError);
    void fetchCasdoorUserInfo(const QString& token);
    void onAccountFinished(QNetworkReply* reply);
    void onUserSearchFinished(QNetworkReply* reply, const QString& username);
    // Ends the running exchange (watchdog, flag, code, exchange tokens) and
    // reports `message`.
    void failExchange(const QString& message);
    void completeSignIn(const QVariantMap& user, const QString& organisation);
    void clearAuthExchangeState();
    void performLocalCleanup();
    // True when a reply belongs to the exchange that is still running.
    bool isCurrentExchange(quint64 serial) const;

    const SignOnSettings settings_;
    QString pendingState_;
    QString exchangeToken_;
    QString exchangeIdToken_;
    QString searchToken_;
    QString organisation_;
    bool exchangeInProgress_ = false;
    QString codeBeingExchanged_;
    // Each exchange gets a number, so that a reply of an earlier exchange
    // (ended by the watchdog or a logout) never completes a later one.
    quint64 exchangeSerial_ = 0;
    // Digests of every code sent to the REST server: a code is exchanged once.
    QSet<QByteArray> exchangedCodes_;
    QTimer loginWatchdog_;
    QNetworkAccessManager* network_;
};
