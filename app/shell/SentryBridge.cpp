/*
 * Feeds crash reporting with breadcrumbs, one-time critical events, user data, tags and contexts.
 * Maps go through cleanMap, which masks secrets, and then toReportMap, which turns them into
 * report values; breadcrumb messages are masked and their file paths shortened. ProgramLog reaches
 * the same static methods through the sink object defined here. installStartupContexts has to run
 * before refreshRuntimeContext is of full use, because the refresh builds on the version, start
 * time and device data it stores.
 */
#include "shell/SentryBridge.h"

#include "reporting/CrashReportSink.h"
#include "shell/LogRedaction.h"
#include "shell/SystemFigures.h"

#include "reporting/ReportClient.h"

#include "cdrc/SecretRedaction.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSysInfo>
#include <QThread>
#include <QTimeZone>

#include <cmath>
#include <utility>

namespace {

// Set on the interface thread by installStartupContexts, read by the refreshes.
struct StartupState {
    QString version;
    QString startTime;
    QVariantMap device;
};

StartupState& startup() {
    static StartupState state;
    return state;
}

// captureCritical can be entered from whatever thread logs a message, so reportedCriticals() must
// be touched only while this mutex is held.
QMutex& criticalsMutex() {
    static QMutex mutex;
    return mutex;
}

// Pairs stay here until the process ends, which limits each event key and reason code to one
// report per run.
QSet<std::pair<QString, QString>>& reportedCriticals() {
    static QSet<std::pair<QString, QString>> pairs;
    return pairs;
}

// The result ends in "Z": 10:00 at two hours ahead of UTC becomes "08:00:00Z" after the date.
QString isoUtc(const QDateTime& time) { return time.toUTC().toString(Qt::ISODate); }

// Absolute paths in the places where the user's own files live become their
// file names; other paths (API routes, say) stay.
QString reducePaths(const QString& text) {
    if (!text.contains(QLatin1Char('/'))) return text;
    static const QRegularExpression kUserPath(QStringLiteral(
        R"((?<![\w:/.~-])(?:~|/(?:home|Users|tmp|media|mnt|run|root|var|data|opt|srv))(?:/[^\s/"'<>|]+)*/([^\s/"'<>|]+))"));
    QString result = text;
    result.replace(kUserPath, QStringLiteral("\\1"));
    return result;
}

QString cleanText(const QString& text) { return redactSecretsInText(text); }

// Secret members masked, texts cleaned; with `reduce`, paths reduced too.
QVariantMap cleanMap(const QVariantMap& map, bool reduce) {
    QVariantMap clean;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        // The name is tested before the type, so a secret member is masked even when its value is
        // a number. Other non-text values pass unchanged.
        if (isSecretParameterName(it.key())) {
            clean.insert(it.key(), QString::fromLatin1(cdrc::kRedactedText));
        } else if (it.value().typeId() == QMetaType::QString) {
            const QString text = cleanText(it.value().toString());
            clean.insert(it.key(), reduce ? reducePaths(text) : text);
        } else {
            clean.insert(it.key(), it.value());
        }
    }
    return clean;
}

// Debug entries are kept as breadcrumbs but not written to the report log, which is what `write`
// tells the caller. "info" and unknown names both count as Info.
crashreport::Level logLevelFor(const QString& level, bool* write) {
    *write = level != QLatin1String("debug");
    if (level == QLatin1String("warning")) return crashreport::Level::Warning;
    if (level == QLatin1String("error")) return crashreport::Level::Error;
    if (level == QLatin1String("fatal")) return crashreport::Level::Fatal;
    return crashreport::Level::Info;
}

// Holds no state: it lets the message handler depend on the CrashReportSink interface alone, while
// the work is done by SentryBridge's static methods.
class MessageHandlerSink : public CrashReportSink {
public:
    void addBreadcrumb(const QString& category, const QString& level, const QString& message,
                       const QVariantMap& data) override {
        SentryBridge::addBreadcrumb(category, level, message, data);
    }
    void captureCritical(const QString& eventKey, const QString& reasonCode, const QVariantMap& data) override {
        SentryBridge::captureCritical(eventKey, reasonCode, data);
    }
    void flush(std::chrono::milliseconds timeout) override { crashreport::flush(timeout); }
};

}  // namespace

SentryBridge::SentryBridge(QObject* parent) : QObject(parent) {}

QCborValue SentryBridge::toReportValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool: return QCborValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: {
        const qint64 number = value.toLongLong();
        // Whole numbers beyond 32 bits are sent as doubles: 3000000000 is above 2147483647 and
        // becomes 3000000000.0. A double holds whole numbers exactly up to 2^53, far more than
        // memory sizes in bytes need.
        if (number >= std::numeric_limits<qint32>::min() && number <= std::numeric_limits<qint32>::max()) {
            return QCborValue(number);
        }
        return QCborValue(static_cast<double>(number));
    }
    case QMetaType::Double:
    case QMetaType::Float: return QCborValue(value.toDouble());
    // Other types are sent as text. One that QVariant cannot turn into a string, such as a nested
    // map, arrives empty, so callers should pass flat maps.
    default: return QCborValue(value.toString());
    }
}

// Does no masking of its own; a map from outside has to go through cleanMap first.
QCborMap SentryBridge::toReportMap(const QVariantMap& map) {
    QCborMap converted;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        converted.insert(it.key(), toReportValue(it.value()));
    }
    return converted;
}

void SentryBridge::addBreadcrumb(const QString& category, const QString& level, const QString& message,
                                 const QVariantMap& data) {
    if (!crashreport::isEnabled()) return;
    crashreport::Breadcrumb crumb;
    crumb.category = category;
    crumb.level = level;
    crumb.message = reducePaths(cleanText(message));
    if (!data.isEmpty()) crumb.data = toReportMap(cleanMap(data, true));
    crashreport::addBreadcrumb(crumb);
    bool write = false;
    const crashreport::Level logLevel = logLevelFor(level, &write);
    if (write) {
        // Uses the breadcrumb's finished text, so the log shows no more than the breadcrumb does.
        // Both values go into one arg() call, which keeps a "%2" inside the category from being
        // taken as a placeholder.
        crashreport::log(logLevel, QStringLiteral("[%1] %2").arg(category, crumb.message));
    }
}

void SentryBridge::captureCritical(const QString& eventKey, const QString& reasonCode, const QVariantMap& data) {
    {
        // The lock covers just the check and the insertion. A message logged during the reporting
        // below could come back here on the same thread, and QMutex is not recursive. A later
        // event with the same pair is dropped even if its data differs.
        QMutexLocker lock(&criticalsMutex());
        const std::pair<QString, QString> pair(eventKey, reasonCode);
        if (reportedCriticals().contains(pair)) return;
        reportedCriticals().insert(pair);
    }
    const QString formatted = QStringLiteral("%1: %2").arg(eventKey, reasonCode);
    crashreport::Event event;
    event.level = crashreport::Level::Error;
    event.logger = QStringLiteral("app.critical");
    event.message = formatted;
    event.tags = {{QStringLiteral("alert_worthy"), QStringLiteral("true")},
                  {QStringLiteral("event_key"), eventKey},
                  {QStringLiteral("reason_code"), reasonCode}};
    event.fingerprint = {eventKey, reasonCode};
    // Secrets are masked, but file paths stay whole here, unlike in breadcrumbs.
    if (!data.isEmpty()) event.extra = toReportMap(cleanMap(data, false));
    crashreport::captureEvent(event);
    crashreport::log(crashreport::Level::Error, QStringLiteral("[app.critical] %1").arg(formatted));
}

// Empty parts are left out of the map instead of being sent as blank values.
void SentryBridge::setUser(const QString& id, const QString& username, const QString& email) {
    QCborMap user;
    if (!id.isEmpty()) user.insert(QStringLiteral("id"), id);
    if (!username.isEmpty()) user.insert(QStringLiteral("username"), username);
    if (!email.isEmpty()) user.insert(QStringLiteral("email"), email);
    crashreport::setUser(user);
}

void SentryBridge::clearUser() { crashreport::removeUser(); }

void SentryBridge::setContext(const QString& name, const QVariantMap& values) {
    if (!crashreport::isEnabled()) return;
    crashreport::setContext(name, toReportMap(cleanMap(values, false)));
}

void SentryBridge::setTag(const QString& key, const QString& value) { crashreport::setTag(key, value); }

void SentryBridge::installStartupContexts(const QString& version) {
    StartupState& state = startup();
    state.version = version;
    state.startTime = isoUtc(QDateTime::currentDateTimeUtc());

    QVariantMap device;
    device.insert(QStringLiteral("arch"), QSysInfo::currentCpuArchitecture());
    device.insert(QStringLiteral("model"), QSysInfo::prettyProductName());
    device.insert(QStringLiteral("family"), QStringLiteral("Desktop"));
    device.insert(QStringLiteral("processor_count"), QThread::idealThreadCount());
    const QDateTime boot = SystemFigures::bootTime();
    // Figures the system does not supply are left out, so the report does not show a blank or
    // invalid value.
    if (boot.isValid()) device.insert(QStringLiteral("boot_time"), isoUtc(boot));
    const QString processor = SystemFigures::processorName().trimmed();
    if (!processor.isEmpty()) device.insert(QStringLiteral("cpu_description"), processor);
    // Screens exist only under a QGuiApplication; with a plain QCoreApplication, or none, the cast
    // gives null and the screen entries are skipped.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const double ratio = screen->devicePixelRatio();
            // Qt gives the geometry in device-independent pixels, so it is scaled back: 1440x900
            // at ratio 2 is reported as 2880x1800. Rounding matters for fractional ratios, where
            // 1707 at 1.5 gives 2560.5 and so 2561.
            const qint64 width = std::llround(screen->geometry().width() * ratio);
            const qint64 height = std::llround(screen->geometry().height() * ratio);
            device.insert(QStringLiteral("screen_resolution"), QStringLiteral("%1x%2").arg(width).arg(height));
            device.insert(QStringLiteral("screen_width_pixels"), width);
            device.insert(QStringLiteral("screen_height_pixels"), height);
            device.insert(QStringLiteral("screen_density"), ratio);
        }
    }
    // Must be stored before the refresh below, which copies it to build the device context.
    state.device = device;

    refreshRuntimeContext();
    setContext(QStringLiteral("culture"),
               {{QStringLiteral("locale"), QLocale::system().name()},
                {QStringLiteral("timezone"), QString::fromUtf8(QTimeZone::systemTimeZoneId())}});
    setContext(QStringLiteral("runtime"), {{QStringLiteral("name"), QStringLiteral("Qt")},
                                           {QStringLiteral("version"), QString::fromLatin1(qVersion())}});
    setTag(QStringLiteral("qt_version"), QString::fromLatin1(qVersion()));
    setTag(QStringLiteral("arch"), QSysInfo::currentCpuArchitecture());
    setTag(QStringLiteral("app_version"), version);
}

void SentryBridge::refreshRuntimeContext() {
    const StartupState& state = startup();
    const qint64 installed = SystemFigures::installedMemoryBytes();
    const qint64 free = SystemFigures::freeMemoryBytes();
    const qint64 resident = SystemFigures::residentBytes();

    QVariantMap app;
    app.insert(QStringLiteral("app_name"), QCoreApplication::applicationName());
    app.insert(QStringLiteral("app_version"), state.version);
    app.insert(QStringLiteral("app_arch"), QSysInfo::currentCpuArchitecture());
    app.insert(QStringLiteral("app_start_time"), state.startTime);
    if (resident > 0) app.insert(QStringLiteral("app_memory"), resident);
    setContext(QStringLiteral("app"), app);

    // The memory figures go into a copy, so the stored startup data stays as it was and a figure
    // that is unavailable later does not linger from an earlier refresh.
    QVariantMap device = state.device;
    if (installed > 0) device.insert(QStringLiteral("memory_size"), installed);
    if (free > 0) device.insert(QStringLiteral("free_memory"), free);
    setContext(QStringLiteral("device"), device);
}

void SentryBridge::recordMessage(const QString& message, int level) {
    // Level 2 and above is an error, 1 a warning, and 0 or below plain information. Even an error
    // becomes just a breadcrumb and a log entry, not a critical event.
    const QString name = level > 1    ? QStringLiteral("error")
                         : level == 1 ? QStringLiteral("warning")
                                      : QStringLiteral("info");
    addBreadcrumb(QStringLiteral("qml"), name, message);
}

CrashReportSink& SentryBridge::messageHandlerSink() {
    // ProgramLog keeps a bare pointer to its sink and does not own it, so the object has to
    // outlive that use; a function-local static lasts until the process exits.
    static MessageHandlerSink sink;
    return sink;
}
