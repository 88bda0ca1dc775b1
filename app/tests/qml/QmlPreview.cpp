// Preview launcher for looking at the interface: loads qrc:/main.qml with the
// mock context objects and a fake sign-on server on 127.0.0.1, walks through
// sign-in and a few pages and saves a screenshot of each.
//
//   app_qml_preview <output folder> [en|zh_cn]
//
// Run it under a display (Xvfb): the sign-in page is a real web-engine view.

#include "WebViewSetup.h"
#include "mocks/MockBridges.h"
#include "mocks/MockContext.h"
#include "mocks/MockShell.h"
#include "startup/QmlNetwork.h"

#include <cdrc/Notification.h>
#include <cdrc/testsupport/FakeHttpServer.h>
#include <cdrc/testsupport/TestSupport.h>

#include <QDir>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include <chrono>

namespace {

// Drives the program's main window through a fixed script and saves numbered pictures of it. The
// mock objects are filled before main.qml is loaded; after that the script changes the interface
// by setting properties, invoking QML functions and emitting the mocks' signals as a back end
// would. The grab helper then lets the event loop run and writes the window to a PNG. Steps build
// on what earlier ones left open or selected, so moving one changes the pictures after it. The
// exit status is 2 for missing arguments and 1 when the window, the server choice or a dialog
// cannot be had.
const char kSignInPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body{font-family:Inter,'Noto Sans CJK SC',sans-serif;background:#f5f8fb;margin:0;display:flex;align-items:center;justify-content:center;height:100vh}
.card{background:#fff;border-radius:14px;padding:40px;width:360px;box-shadow:0 4px 24px rgba(15,76,129,.12)}
h1{color:#0F4C81;font-size:22px;margin:0 0 24px}
input{width:100%;box-sizing:border-box;height:40px;margin-bottom:14px;border:1px solid #cad5e2;border-radius:8px;padding:0 12px;font-size:14px}
button{width:100%;height:40px;border:0;border-radius:8px;background:#0F4C81;color:#fff;font-size:14px}
</style></head><body><div class="card"><h1>Sign in · 登录</h1>
<input placeholder="Account / 账号"><input placeholder="Password / 密码" type="password">
<button>Sign in</button></div></body></html>)";

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the application object: the web-engine back end must be set up before
    // QGuiApplication is constructed.
    prepareWebView();
    QGuiApplication app(argc, argv);
    // Read from the application, not from argv: Qt has taken out the options it knows by now, so
    // with "-platform xcb shots en" the folder is still entry 1 and the language entry 2.
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        qCritical("usage: app_qml_preview <output folder> [en|zh_cn]");
        return 2;
    }
    const QString outDir = args.at(1);
    // The language is used as given, both for the switch and as the end of the file names, so runs
    // in two languages can share one folder.
    const QString lang = args.size() > 2 ? args.at(2) : QStringLiteral("en");
    QDir().mkpath(outDir);

    // Declared before the engine and so destroyed after it: the window and its web view are gone
    // before the server they load from.
    cdrc::testsupport::FakeHttpServer signOn;
    // The page has no form and no script, so its button leads nowhere. The walk signs in further
    // down by emitting loginSuccess.
    signOn.Route("GET", QStringLiteral("/login/oauth/authorize"),
                 cdrc::testsupport::FakeReply::Raw(kSignInPage, 200, "text/html; charset=utf-8"));

    QQmlApplicationEngine engine;
    QmlNetwork::install(engine);
    // The context objects are installed before load(), so main.qml's bindings find them when they
    // are first evaluated.
    const MockContextObjects mocks = installMockContext(&engine);
    // The addresses are built from the fake server's own base address, so the sign-in view asks
    // this process and no real sign-on service. The first path must stay equal to the one routed
    // above.
    mocks.casdoorHelper->setProperty("signinUrl", signOn.BaseUrl() + QStringLiteral("/login/oauth/authorize"));
    mocks.casdoorHelper->setProperty("redirectUri", signOn.BaseUrl() + QStringLiteral("/app/callback"));
    mocks.casdoorHelper->setProperty("endpoint", signOn.BaseUrl());
    mocks.languageManager->switchLanguage(lang);
    // The texts are UTF-8 literals, some of them Chinese, hence fromUtf8. The key names are what
    // the QML reads from a row.
    const auto domain = [](const char* code, const char* name, const char* status, bool archived) {
        return QVariantMap{{QStringLiteral("domainCode"), QString::fromUtf8(code)},
                           {QStringLiteral("name"), QString::fromUtf8(name)},
                           {QStringLiteral("pubKey"), QStringLiteral("04ab")},
                           {QStringLiteral("status"), QString::fromUtf8(status)},
                           {QStringLiteral("isArchived"), archived}};
    };
    // The rows cover four cases: a short name, a name long enough to strain the layout, a closed
    // domain with a Chinese name, and an archived one. The codes d-finance and d-hr come back as
    // keys in the data below and must stay the same there.
    mocks.cdrcBridge->setProperty(
        "domains",
        QVariantList{domain("d-finance", "Finance records", "正常", false),
                     domain("d-research", "Research data lake for the genome sequencing project", "正常", false),
                     domain("d-hr", "人力资源档案", "已关闭", false),
                     domain("d-old", "Archived 2023 audits", "正常", true)});
    QVariantList messages;
    // Twelve messages, newest first. The day is 14 - i padded to two digits, so i = 0 gives
    // 2026-12-14 and i = 11 gives 2026-12-03; a count above 14 would run out of valid days. The
    // first five, i = 0 to 4, are unread.
    for (int i = 0; i < 12; ++i)
        messages.append(QVariantMap{
            {QStringLiteral("messageCode"), QString::number(i)},
            {QStringLiteral("message"), QStringLiteral("Instance request %1 for the domain Finance records was "
                                                       "approved by the domain creator; the instance is starting now.")
                                            .arg(i + 1)},
            {QStringLiteral("createTime"), QStringLiteral("2026-12-%1T09:30:00").arg(14 - i, 2, 10, QLatin1Char('0'))},
            {QStringLiteral("isRead"), i < 5 ? 0 : 1}});
    mocks.cdrcBridge->setProperty("messages", messages);

    // The detail page's data: the signed-in user (u-1) created the finance
    // domain; the HR domain is someone else's and closed.
    const auto member = [](const char* id, const char* account, const char* name) {
        // The account fills both account and authUserName; the readable name goes to displayName
        // alone.
        return QVariantMap{{QStringLiteral("authUserId"), QString::fromUtf8(id)},
                           {QStringLiteral("account"), QString::fromUtf8(account)},
                           {QStringLiteral("authUserName"), QString::fromUtf8(account)},
                           {QStringLiteral("displayName"), QString::fromUtf8(name)}};
    };
    const auto summary = [&](const char* code, const char* name, const char* status, const char* creatorId,
                             const char* creatorName, const char* description, const QVariantList& users) {
        // Kept once so that status and isInactive cannot disagree: "正常" gives isInactive false,
        // and another text such as "已关闭" gives true.
        const QString state = QString::fromUtf8(status);
        return QVariantMap{{QStringLiteral("domainCode"), QString::fromUtf8(code)},
                           {QStringLiteral("name"), QString::fromUtf8(name)},
                           {QStringLiteral("pubKey"), QStringLiteral("04ab")},
                           {QStringLiteral("description"), QString::fromUtf8(description)},
                           {QStringLiteral("payer"), QStringLiteral("创建者")},
                           {QStringLiteral("status"), state},
                           {QStringLiteral("isInactive"), state != QStringLiteral("正常")},
                           {QStringLiteral("isArchived"), false},
                           {QStringLiteral("creatorUserId"), QString::fromUtf8(creatorId)},
                           {QStringLiteral("creatorUserName"), QString::fromUtf8(creatorName)},
                           {QStringLiteral("createdAt"), QStringLiteral("2026-03-02 09:15:00")},
                           {QStringLiteral("updatedAt"), QStringLiteral("2026-11-20 17:40:00")},
                           {QStringLiteral("visibleUsers"), users}};
    };
    // Keyed by domain code, with entries for the two domains that the walk opens. The finance
    // members include a very long account name to show how the user table copes with it.
    mocks.cdrcBridge->setProperty(
        "summaries",
        QVariantMap{
            {QStringLiteral("d-finance"),
             summary(
                 "d-finance", "Finance records", "正常", "u-1", "alice.zhang",
                 "Quarterly ledgers shared with the audit team. Instances run on the audit workstations only.",
                 {member("u-2", "bob.li", "Bob Li"), member("u-3", "chen.wei", "陈伟"),
                  member("u-4", "dana.kowalczyk-long-account-name", "Dana Kowalczyk"), member("u-5", "evan", "Evan")})},
            {QStringLiteral("d-hr"),
             summary("d-hr", "人力资源档案", "已关闭", "u-9", "hr.admin", "员工档案，仅限人力资源部门使用。",
                     {member("u-1", "alice.zhang", "Alice Zhang")})}});
    // Here status is a number, unlike the text status of domains and audit rows.
    const auto instance = [](const char* code, const char* name, int status, const char* creator, const char* at) {
        return QVariantMap{{QStringLiteral("instanceCode"), QString::fromUtf8(code)},
                           {QStringLiteral("instanceName"), QString::fromUtf8(name)},
                           {QStringLiteral("status"), status},
                           {QStringLiteral("creatorUserId"), QString::fromUtf8(creator)},
                           {QStringLiteral("volumnSize"), 100},
                           {QStringLiteral("createdAt"), QString::fromUtf8(at)}};
    };
    // Both instances were created by members of the domain and not by the signed-in u-1, so the
    // page shows the creator other people's instances.
    mocks.cdrcBridge->setProperty(
        "instances", QVariantMap{{QStringLiteral("d-finance"),
                                  QVariantList{instance("i-1", "audit-ws-01", 0, "u-2", "2026-12-10 10:00:00"),
                                               instance("i-2", "audit-ws-02", 3, "u-3", "2026-12-01 08:30:00")}}});
    // The key is the domain code, a slash and a list number. Rows under /1 carry an appName and
    // rows under /2 a fileName with its size, so the two kinds must not be mixed.
    mocks.cdrcBridge->setProperty(
        "audits",
        QVariantMap{{QStringLiteral("d-finance/1"),
                     QVariantList{QVariantMap{{QStringLiteral("applyCode"), QStringLiteral("w-1")},
                                              {QStringLiteral("applicantUserName"), QStringLiteral("bob.li")},
                                              {QStringLiteral("appName"), QStringLiteral("python3")},
                                              {QStringLiteral("status"), QStringLiteral("待审核")},
                                              {QStringLiteral("applyTime"), QStringLiteral("2026-12-11 09:00:00")}}}},
                    {QStringLiteral("d-finance/2"),
                     QVariantList{QVariantMap{{QStringLiteral("applyCode"), QStringLiteral("e-1")},
                                              {QStringLiteral("applicantUserName"), QStringLiteral("chen.wei")},
                                              {QStringLiteral("fileName"), QStringLiteral("q3-summary.xlsx")},
                                              {QStringLiteral("fileSize"), 7331},
                                              {QStringLiteral("status"), QStringLiteral("已授权")},
                                              {QStringLiteral("applyTime"), QStringLiteral("2026-12-12 16:20:00")}}}}});

    // A qrc address is loaded synchronously, so a main.qml that does not compile shows at once as
    // an empty list of root objects.
    engine.load(QUrl(QStringLiteral("qrc:/main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    // The walk relies on the first root object being a window. root is the same object, used for
    // looking up children, setting properties and calling QML functions, while window is needed
    // for taking pictures.
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QObject* root = window;
    // Waits 700 ms first, so that bindings, transitions and late loads can settle before the scene
    // is rendered. "07-settings" with language en becomes 07-settings-en.png in the output folder.
    // A picture that cannot be saved gives a warning and the walk goes on.
    const auto grab = [&](const QString& name) {
        cdrc::testsupport::SpinEventLoop(std::chrono::milliseconds(700));
        const QString path = outDir + QLatin1Char('/') + name + QLatin1Char('-') + lang + QStringLiteral(".png");
        if (!window->grabWindow().save(path))
            qWarning("could not save %s", qPrintable(path));
        else
            qInfo("saved %s", qPrintable(path));
    };
    // findChild goes by the objectName set in the QML, here and below, so renaming an object there
    // breaks the lookup here.
    QObject* loginPage = root->findChild<QObject*>(QStringLiteral("loginPage"));
    // Made by the window's start-up, after its first frame.
    QObject* serverDialog = nullptr;
    // The lookup is repeated on each poll because the dialog does not exist at first. A Qt Quick
    // Controls popup reports opened only after its enter transition has ended, so the picture does
    // not catch it half faded in.
    if (!cdrc::testsupport::WaitUntil([&] {
            serverDialog = root->findChild<QObject*>(QStringLiteral("serverSelectDialog"));
            return serverDialog && serverDialog->property("opened").toBool();
        })) {
        qWarning("the server choice was not shown");
        return 1;
    }
    grab(QStringLiteral("01-signin-server-choice"));
    QMetaObject::invokeMethod(serverDialog, "close");
    // A late page gives a warning and not an exit: the steps below sign in by signal and do not
    // need the web content.
    if (!cdrc::testsupport::WaitUntil([&] { return loginPage->property("webContentOnScreen").toBool(); }))
        qWarning("the sign-in page did not become ready");
    grab(QStringLiteral("02-signin-page"));

    // The id u-1 decides what the detail pages show: it is the creator of d-finance and merely a
    // visible user of d-hr.
    const QVariantMap user{{QStringLiteral("authUserId"), QStringLiteral("u-1")},
                           {QStringLiteral("userName"), QStringLiteral("alice.zhang")},
                           {QStringLiteral("displayName"), QStringLiteral("Alice Zhang")},
                           {QStringLiteral("token"), QStringLiteral("preview-token")}};
    // Takes the place of a finished sign-in. Directly connected handlers have run by the time the
    // emit returns, so the next picture starts from the signed-in state.
    emit mocks.casdoorHelper->loginSuccess(user);
    grab(QStringLiteral("03-main-home"));

    // Functions written in QML take their untyped parameters as QVariant, so each argument is
    // wrapped as one. A Q_ARG(QString, ...) would not match the signature, and the call would fail
    // at run time with a warning.
    QMetaObject::invokeMethod(root, "switchToSecurityDomain", Q_ARG(QVariant, QStringLiteral("d-finance")),
                              Q_ARG(QVariant, QStringLiteral("04ab")),
                              Q_ARG(QVariant, QStringLiteral("Finance records")));
    // This state lasts through the following pictures until the same signal carries false, ahead
    // of picture 22.
    emit mocks.arrearsManager->arrearsOverviewFetched(QVariantMap{{QStringLiteral("isArrears"), true}});
    QMetaObject::invokeMethod(
        root, "showError",
        Q_ARG(QVariant, QStringLiteral("API /domain/archive resultCode is 500, due to the domain is still in use.")),
        Q_ARG(QVariant, QObject::tr("Archive Security Domain")));
    grab(QStringLiteral("04-main-domain-banner-error"));

    QObject* sidebar = root->findChild<QObject*>(QStringLiteral("sidebar"));
    // The archive section is opened so that picture 05 also shows the archived domain from the
    // list above.
    sidebar->setProperty("archiveSectionExpanded", true);
    QObject* userRow = root->findChild<QObject*>(QStringLiteral("userRow"));
    QMetaObject::invokeMethod(userRow, "activated");
    grab(QStringLiteral("05-main-user-menu"));
    // The row is activated a second time to toggle back what the first activation opened, before
    // the walk moves to other pages.
    QMetaObject::invokeMethod(userRow, "activated");

    root->setProperty("currentPage", QStringLiteral("messageCenter"));
    grab(QStringLiteral("06-messages"));
    // 734003200 bytes are 700 × 1024 × 1024. The value is set before the page is switched, so the
    // settings page has it from its first frame.
    mocks.pathManager->setProperty("cacheSizeBytes", qint64(734003200));
    root->setProperty("currentPage", QStringLiteral("settings"));
    grab(QStringLiteral("07-settings"));
    root->setProperty("currentPage", QStringLiteral("about"));
    grab(QStringLiteral("08-about"));

    // The dialogs, each opened over the main area.
    QObject* update = root->findChild<QObject*>(QStringLiteral("regularUpdateDialog"));
    // Set before the signal below, because handlers run inside the emit and the prompt may read
    // the description there. The line break shows how the dialog lays out several lines.
    mocks.updateManager->setProperty("updateDescription",
                                     QStringLiteral("Faster synchronisation.\nFile transfer to instances."));
    emit mocks.updateManager->updateAvailable(QStringLiteral("1.2.0"), QString(), false);
    grab(QStringLiteral("09-update-prompt"));
    // The figures fit together: 157286400 bytes are about 157.3 MB, the 63 % still to come are
    // about 99 MB, and at 2.4 MB/s that takes some 41 seconds. They are separate fixed values, so
    // changing one means working out the others again.
    mocks.updateManager->setProperty("clientSize", qlonglong(157286400));
    mocks.updateManager->setProperty("downloadSpeed", QStringLiteral("2.4 MB/s"));
    mocks.updateManager->setProperty("downloadEta", QStringLiteral("00:41"));
    mocks.updateManager->setProperty("downloadProgress", 0.37);
    // The phase is set by hand, as no download is started in this walk.
    update->setProperty("phase", QStringLiteral("downloading"));
    grab(QStringLiteral("10-update-downloading"));
    // An installer sent without its length: no share to show.
    mocks.updateManager->setProperty("downloadEta", QString());
    // A negative value lies outside the range 0 to 1 and so differs from 0, which would mean a
    // known length with nothing received yet.
    mocks.updateManager->setProperty("downloadProgress", -1.0);
    grab(QStringLiteral("10b-update-downloading-without-length"));
    emit mocks.updateManager->downloadFailed(QStringLiteral("connection reset"));
    grab(QStringLiteral("11-update-failed"));
    QMetaObject::invokeMethod(update, "close");

    // Built on the same engine, and create() uses its root context, so the dialog sees the mock
    // objects. The empty address means that types must come from an imported module; there is no
    // folder to find them in.
    QQmlComponent encrypt(&engine);
    encrypt.setData(
        "import QtQuick 2.15\nimport Cindrel.Dialogs 1.0\n"
        "EncryptFileDialog { domainPubKey: \"04ab\" }",
        QUrl());
    // create() hands the object to the caller, so it is deleted by hand further down. Null means
    // that the QML did not compile or could not be instantiated, and errorString() tells why.
    QObject* dialog = encrypt.create();
    if (dialog == nullptr) {
        qWarning("%s", qPrintable(encrypt.errorString()));
        return 1;
    }
    // For a popup, parent is the item it is shown over and not its owner. Without it the dialog
    // belongs to no window and could not open; ownership stays with this function.
    dialog->setProperty("parent", QVariant::fromValue(window->contentItem()));
    QMetaObject::invokeMethod(dialog, "open");
    // Gives the opening time to run, so that whatever the dialog sets up on opening is done before
    // the choices below are made.
    cdrc::testsupport::SpinEventLoop(std::chrono::milliseconds(300));
    // The files are passed as file addresses, the form a QML file dialog returns. The walk does
    // not create them; the progress and the failure are emitted by hand below.
    QMetaObject::invokeMethod(
        dialog, "chooseFiles",
        Q_ARG(QVariant, QVariantList{QStringLiteral("file:///home/alice/reports/q3-ledger.xlsx")}));
    QMetaObject::invokeMethod(dialog, "chooseOutputFolder",
                              Q_ARG(QVariant, QStringLiteral("file:///home/alice/sealed")));
    grab(QStringLiteral("12-encrypt-dialog"));
    QMetaObject::invokeMethod(dialog, "startEncryption");
    // Emitted after startEncryption, so the dialog is already in its running state. Index 0 is the
    // single chosen file, and 40 of 100 puts it at 40 %.
    emit mocks.cdrcBridge->encryptFileProgress(0, QStringLiteral("/home/alice/reports/q3-ledger.xlsx"),
                                               QStringLiteral("/home/alice/sealed/q3-ledger.xlsx.sealed"), 40, 100);
    grab(QStringLiteral("13-encrypting"));
    // Ends the same file, index 0, with a failure. The notification is default-constructed, so the
    // text to show is set on the popup afterwards.
    emit mocks.cdrcBridge->encryptFileFailed(0, QStringLiteral("/home/alice/reports/q3-ledger.xlsx"),
                                             QStringLiteral("/home/alice/sealed/q3-ledger.xlsx.sealed"),
                                             cdrc::Notification());
    QObject* failure = dialog->property("failurePopup").value<QObject*>();
    // The tags are there on purpose for the picture: shown as plain text they stay visible, while
    // rich text would turn the name bold.
    failure->setProperty("errorText", QStringLiteral("Cannot read <b>q3-ledger</b>.xlsx"));
    grab(QStringLiteral("14-encrypt-failure"));
    QMetaObject::invokeMethod(failure, "close");
    QObject* success = dialog->property("successPopup").value<QObject*>();
    // In place before the success popup opens, so bindings on this setting have their value when
    // the popup first appears.
    mocks.appConfig->setProperty(
        "values", QVariantMap{{QStringLiteral("transferSignalUrl"), QStringLiteral("ws://127.0.0.1:9")}});
    // The run above ended in failure, so the success popup is filled and opened directly, with
    // that run's output path.
    success->setProperty("encryptedFilePath", QStringLiteral("/home/alice/sealed/q3-ledger.xlsx.sealed"));
    QMetaObject::invokeMethod(success, "open");
    grab(QStringLiteral("15-encrypt-success"));
    QMetaObject::invokeMethod(success, "close");

    QQmlComponent send(&engine);
    send.setData(
        "import QtQuick 2.15\nimport Cindrel.Dialogs 1.0\n"
        "SendToCliDialog { filePath: \"/home/alice/sealed/q3-ledger.xlsx.sealed\" }",
        QUrl());
    QObject* sendDialog = send.create();
    if (sendDialog == nullptr) {
        qWarning("%s", qPrintable(send.errorString()));
        return 1;
    }
    sendDialog->setProperty("parent", QVariant::fromValue(window->contentItem()));
    QMetaObject::invokeMethod(sendDialog, "open");
    // Emitted once the dialog is open, as the code would arrive from the bridge while the user
    // waits.
    emit mocks.fileTransferBridge->roomCodeReady(QStringLiteral("K7Q2XP"));
    // Two samples, since a speed needs a difference: 10 of 50 MiB at 1000, then 30 of 50 MiB at
    // 11000, which is 20 MiB more over 10000 and 60 % done. The times are passed in, so the
    // picture does not depend on how fast the walk runs.
    QMetaObject::invokeMethod(sendDialog, "applyProgress", Q_ARG(QVariant, 10485760.0), Q_ARG(QVariant, 52428800.0),
                              Q_ARG(QVariant, 1000.0));
    QMetaObject::invokeMethod(sendDialog, "applyProgress", Q_ARG(QVariant, 31457280.0), Q_ARG(QVariant, 52428800.0),
                              Q_ARG(QVariant, 11000.0));
    grab(QStringLiteral("16-send-to-cli"));
    QMetaObject::invokeMethod(sendDialog, "close");
    delete sendDialog;

    QObject* chat = root->findChild<QObject*>(QStringLiteral("supportChat"));
    QMetaObject::invokeMethod(chat, "open");
    grab(QStringLiteral("17-support-chat"));
    // This walk closes the dialog's two popups but does not call close on the dialog itself.
    // Deleting it takes it off the window before the form is shown.
    delete dialog;

    root->setProperty("currentPage", QStringLiteral("createSecurityDomain"));
    // Looked up after the page switch, so it is found even if the page is built on demand.
    QObject* form = root->findChild<QObject*>(QStringLiteral("createSecurityDomainForm"));
    form->findChild<QObject*>(QStringLiteral("nameInput"))->setProperty("text", QStringLiteral("Finance_2024"));
    form->setProperty("payer", QStringLiteral("创建者"));
    // Gives the same keys as member above but takes its arguments in another order: account, name,
    // id. As they are all const char*, the compiler does not notice a mix-up.
    const auto visibleUser = [](const char* account, const char* name, const char* id) {
        return QVariantMap{{QStringLiteral("account"), QString::fromUtf8(account)},
                           {QStringLiteral("displayName"), QString::fromUtf8(name)},
                           {QStringLiteral("authUserId"), QString::fromUtf8(id)},
                           {QStringLiteral("authUserName"), QString::fromUtf8(account)}};
    };
    form->setProperty("visibleUsers",
                      QVariantList{visibleUser("bob.li", "Bob Li", "u-2"), visibleUser("chen.wei", "陈伟", "u-3")});
    form->findChild<QObject*>(QStringLiteral("descriptionArea"))
        ->setProperty("text", QStringLiteral("Quarterly ledgers shared with the audit team."));
    grab(QStringLiteral("18-create-domain-form"));

    // Changed after picture 18, so this name with a space in it is on the form behind the dialog
    // in picture 19.
    form->findChild<QObject*>(QStringLiteral("nameInput"))->setProperty("text", QStringLiteral("a b"));
    QMetaObject::invokeMethod(form, "openAddUserDialog");
    // Read after openAddUserDialog, so it is also right if that call is what makes the dialog.
    auto* addDialog = qvariant_cast<QObject*>(form->property("addUserDialog"));
    addDialog->findChild<QObject*>(QStringLiteral("accountInput"))->setProperty("text", QStringLiteral("dave"));
    QMetaObject::invokeMethod(addDialog, "startCheck");
    // The answer follows startCheck and names the account typed above, so the dialog can tell that
    // it belongs to the running check.
    emit mocks.casdoorHelper->userSearchFailed(QStringLiteral("User not found"), QStringLiteral("dave"));
    grab(QStringLiteral("19-add-visible-user-dialog"));
    QMetaObject::invokeMethod(addDialog, "close");

    QQmlComponent guideComponent(&engine);
    guideComponent.setData(R"(import QtQuick 2.15; import Cindrel.Components 1.0
        OnboardingGuide { anchors.fill: parent })",
                           QUrl());
    QObject* guide = guideComponent.create();
    auto* formItem = qobject_cast<QQuickItem*>(form);
    // Sets the visual parent, and anchors.fill then takes the form's size. It does not pass on
    // ownership, so the guide is deleted after its picture.
    qobject_cast<QQuickItem*>(guide)->setParentItem(formItem);
    // One step, with the table it points at passed as an object pointer. The steps are set before
    // show(), which starts from them.
    guide->setProperty(
        "steps",
        QVariantList{QVariantMap{
            {QStringLiteral("title"), QStringLiteral("Visible users")},
            {QStringLiteral("desc"), QStringLiteral("Users listed here can see the domain and apply for instances.")},
            {QStringLiteral("targetItem"),
             QVariant::fromValue(form->findChild<QObject*>(QStringLiteral("visibleUserTable")))}}});
    QMetaObject::invokeMethod(guide, "show");
    grab(QStringLiteral("20-onboarding-guide"));
    delete guide;

    QMetaObject::invokeMethod(root, "switchToSecurityDomain", Q_ARG(QVariant, QStringLiteral("d-finance")),
                              Q_ARG(QVariant, QStringLiteral("04ab")),
                              Q_ARG(QVariant, QStringLiteral("Finance records")));
    QObject* helpDialog = nullptr;
    // The engine appends a generated suffix to the class names of QML types, so the name is
    // compared by its start. With several matches the last one is used; with none, picture 21 is
    // taken without the dialog.
    for (QObject* o : root->findChildren<QObject*>())
        if (QByteArray(o->metaObject()->className()).startsWith("InstantiationHelpDialog")) helpDialog = o;
    if (helpDialog != nullptr) QMetaObject::invokeMethod(helpDialog, "open");
    grab(QStringLiteral("21-instantiation-help"));
    if (helpDialog != nullptr) QMetaObject::invokeMethod(helpDialog, "close");

    // The detail page: the creator's view, top and bottom, and its two
    // confirmations, with the menu, the chat and the billing banner closed.
    for (QObject* o = userRow; o != nullptr; o = o->parent()) {
        // Reading an undeclared property gives an invalid QVariant, so the climb from the user row
        // stops at the nearest object that has menuOpen. Setting it on another object would merely
        // add a dynamic property with no effect.
        if (o->property("menuOpen").isValid()) {
            o->setProperty("menuOpen", false);
            break;
        }
    }
    QMetaObject::invokeMethod(chat, "close");
    emit mocks.arrearsManager->arrearsOverviewFetched(QVariantMap{{QStringLiteral("isArrears"), false}});
    QObject* detail = root->findChild<QObject*>(QStringLiteral("securityDomainDetail"));
    auto* tabView = qvariant_cast<QObject*>(detail->property("tabView"));
    // The page's top and, scrolled to its end, its bottom.
    const auto grabTopAndBottom = [&](const QString& top, const QString& bottom) {
        grab(top);
        // The furthest scroll position is content height less view height: 1400 in a view of 800
        // gives 600. If the content fits, say 500 in 800, the difference is -300 and qMax keeps
        // the page at 0. It is worked out after the first picture, when the layout has settled.
        tabView->setProperty("contentY", qMax(0.0, tabView->property("contentHeight").toDouble() -
                                                       tabView->property("height").toDouble()));
        grab(bottom);
        tabView->setProperty("contentY", 0);
    };
    grabTopAndBottom(QStringLiteral("22-domain-detail-creator"), QStringLiteral("23-domain-detail-creator-bottom"));
    QMetaObject::invokeMethod(detail, "startDescriptionEdit");
    grab(QStringLiteral("24-domain-detail-editing"));
    // Leaves editing again, so the confirmations below appear over the normal page.
    QMetaObject::invokeMethod(detail, "cancelDescriptionEdit");
    QMetaObject::invokeMethod(detail, "openDeactivateDialog");
    grab(QStringLiteral("25-deactivate-confirm"));
    // Closed before the next one opens, so that picture 26 does not show two dialogs. Neither
    // confirmation is accepted, and the mock data stays as it was.
    QMetaObject::invokeMethod(qvariant_cast<QObject*>(detail->property("deactivateDialog")), "close");
    QMetaObject::invokeMethod(qvariant_cast<QObject*>(detail->property("removeDialog")), "open");
    grab(QStringLiteral("26-remove-confirm"));
    QMetaObject::invokeMethod(qvariant_cast<QObject*>(detail->property("removeDialog")), "close");

    // The domain is closed and belongs to u-9, which gives the read-only view. detail and tabView
    // are used again without a new lookup, so the page object has to outlive a change of domain.
    QMetaObject::invokeMethod(root, "switchToSecurityDomain", Q_ARG(QVariant, QStringLiteral("d-hr")),
                              Q_ARG(QVariant, QStringLiteral("04ab")), Q_ARG(QVariant, QStringLiteral("人力资源档案")));
    grabTopAndBottom(QStringLiteral("27-domain-detail-readonly"), QStringLiteral("28-domain-detail-readonly-bottom"));
    QMetaObject::invokeMethod(detail, "showGuide");
    grab(QStringLiteral("29-domain-feature-guide"));
    return 0;
}
