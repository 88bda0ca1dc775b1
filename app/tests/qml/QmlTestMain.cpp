// Qt Quick Test runner of the interface: every engine gets the program's
// network access for what it loads by address, the mock context objects and
// "TestSupport"; CINDREL_QML_IMPORT_OVERRIDES puts a folder of
// stand-in modules in front of the program's own (the window tests replace
// the sign-in page's web view with a scripted one); CINDREL_QML_WEBVIEW=1
// prepares Qt WebView's web-engine back end for the sign-in page tests.

#include "QmlTestSupport.h"
#include "WebViewSetup.h"
#include "mocks/MockContext.h"
#include "startup/QmlNetwork.h"

#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

class QmlTestSetup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        // What the engine loads by address goes through the program's guard.
        QmlNetwork::install(*engine);
        installMockContext(engine);
        // Local storage (the onboarding guide's choice) stays inside this run;
        // every engine of the run shares it, as successive program starts do.
        engine->setOfflineStoragePath(storage_.path());
        const QByteArray overrides = qgetenv("CINDREL_QML_IMPORT_OVERRIDES");
        if (!overrides.isEmpty()) engine->addImportPath(QString::fromLocal8Bit(overrides));
        auto* support = new QmlTestSupport(engine);
        QObject::connect(engine, &QQmlEngine::quit, support, &QmlTestSupport::countQuitRequest);
        support->captureOpenedUrls();
        engine->rootContext()->setContextProperty(QStringLiteral("TestSupport"), support);
    }

private:
    QTemporaryDir storage_;
};

namespace {

// QuickTest ends with the count of failed functions, so a run that skipped
// functions and failed none would end with 0 and show as passed: such a run
// ends with CDRC_TEST_SKIPPED_STATUS instead (CTest's SKIP_RETURN_CODE of the
// QML entries), as the totals of its log say. Any other run keeps its status.
int RunStatus(int status, const QString& logPath) {
    QFile log(logPath);
    if (status != 0 || !log.open(QIODevice::ReadOnly)) return status;
    static const QRegularExpression totals(QStringLiteral("^Totals: [0-9]+ passed, ([0-9]+) failed, ([0-9]+) skipped"),
                                           QRegularExpression::MultilineOption);
    int failed = 0;
    int skipped = 0;
    for (auto match = totals.globalMatch(QString::fromUtf8(log.readAll())); match.hasNext();) {
        const QRegularExpressionMatch totalsLine = match.next();
        failed += totalsLine.captured(1).toInt();
        skipped += totalsLine.captured(2).toInt();
    }
    return failed == 0 && skipped > 0 ? CDRC_TEST_SKIPPED_STATUS : status;
}

}  // namespace

int main(int argc, char** argv) {
    if (qgetenv("CINDREL_QML_WEBVIEW") == "1") prepareWebView();
    // The run's log goes where the arguments say (standard output when they
    // name no log) and to a file of its own, read by RunStatus.
    QTemporaryDir logs;
    if (!logs.isValid()) {
        std::fprintf(stderr, "cannot make a folder for the run's log: %s\n", qPrintable(logs.errorString()));
        return 2;
    }
    const QString logPath = logs.filePath(QStringLiteral("run.txt"));
    QByteArray fileLog = QFile::encodeName(logPath) + ",txt";
    char logOption[] = "-o";
    char standardLogOption[] = "-o";
    char standardLog[] = "-,txt";
    std::vector<char*> arguments(argv, argv + argc);
    if (std::none_of(argv + 1, argv + argc, [](const char* argument) { return std::strcmp(argument, "-o") == 0; })) {
        arguments.insert(arguments.begin() + 1, {standardLogOption, standardLog});
    }
    arguments.insert(arguments.begin() + 1, {logOption, fileLog.data()});
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    QmlTestSetup setup;
    const int status = quick_test_main_with_setup(count, arguments.data(), "cindrel_qml", nullptr, &setup);
    return RunStatus(status, logPath);
}

#include "QmlTestMain.moc"
