#pragma once

// The program's one way into crash reporting: breadcrumbs, critical events
// (each key and reason once per process), the report user, tags and contexts,
// and the description of the machine at start and every refresh. When crash
// reporting is off every call is harmless.
//
// Texts are cleaned before they leave the program: secret values (tokens,
// authorisation codes, keys) are masked, and file paths in breadcrumbs are
// reduced to file names.

#include <QCborMap>
#include <QCborValue>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class CrashReportSink;

class SentryBridge : public QObject {
    Q_OBJECT

public:
    explicit SentryBridge(QObject* parent = nullptr);

    static void addBreadcrumb(const QString& category, const QString& level, const QString& message,
                              const QVariantMap& data = QVariantMap());
    static void captureCritical(const QString& eventKey, const QString& reasonCode,
                                const QVariantMap& data = QVariantMap());
    static void setUser(const QString& id, const QString& username, const QString& email);
    static void clearUser();
    static void setContext(const QString& name, const QVariantMap& values);
    static void setTag(const QString& key, const QString& value);
    static void installStartupContexts(const QString& version);
    static void refreshRuntimeContext();

    // A breadcrumb from QML: category "qml", level "error" above 1, "warning"
    // at 1, else "info".
    Q_INVOKABLE void recordMessage(const QString& message, int level = 0);

    // What the message handler reports through.
    static CrashReportSink& messageHandlerSink();

    // A map's conversion for reports: booleans stay booleans, integers that
    // fit in 32 bits stay integers, other numbers become doubles, everything
    // else its text.
    static QCborMap toReportMap(const QVariantMap& map);
    static QCborValue toReportValue(const QVariant& value);
};
