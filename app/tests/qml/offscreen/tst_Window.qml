import QtQuick 2.15
import QtTest 1.15
import Cindrel.Theme 1.0 as Theme

// The window against the mock context objects; the sign-in page is the
// scripted stand-in of fakes/Cindrel/Auth.
TestCase {
    id: testCase
    name: "Window"

    property var window: null
    readonly property var user: ({ authUserId: "uid-7", userName: "alice", displayName: "Alice",
                                   token: "MARKER-TOKEN-3f9c", refreshToken: "MARKER-REFRESH-88a1",
                                   email: "alice@example.com" })

    function resetMocks() {
        var mocks = [CdrcBridge, CasdoorHelper, AppConfig, UpdateManager, ArrearsManager]
        for (var i = 0; i < mocks.length; ++i)
            mocks[i].clearCalls()
        AppConfig.values = {}
        AppConfig.serverIds = {}
        UpdateManager.hasPendingInstall = false
        UpdateManager.isDownloading = false
        CdrcBridge.domains = []
        CdrcBridge.messages = []
        Theme.DataManager.currentUser = null
    }

    function openWindow(settings) {
        resetMocks()
        var s = settings || {}
        if (s.appConfig)
            AppConfig.values = s.appConfig
        if (s.pendingInstall)
            UpdateManager.hasPendingInstall = true
        var component = Qt.createComponent("qrc:/main.qml")
        verify(component.status === Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window !== null)
        // Start-up runs on the event loop's pass after the first frame (a
        // loaded sanitizer build can take seconds for a frame).
        tryVerify(function() { return findChild(window, "loginPage").startLoginCalls > 0 }, TestSupport.waitBound, "start-up ran")
        // Pages and dialogs no start-up screen shows come after the first frame,
        // made in the background between frames: on a loaded machine a
        // sanitizer build needs well over ten seconds of frames for them.
        tryVerify(function() { return window.deferredPartsReady }, TestSupport.waitBound, "the deferred parts were made")
        return window
    }

    function cleanup() {
        LanguageManager.switchLanguage("en")
        if (window) {
            window.destroy()
            window = null
        }
        wait(0)
    }

    function page() { return findChild(window, "loginPage") }
    function child(name) { return findChild(window, name) }
    // Whether a part of the window is on screen; parts made on demand may not
    // exist yet.
    function shown(name) {
        var part = child(name)
        return part !== null && part.visible
    }

    function signIn() {
        CasdoorHelper.loginSuccess(user)
        compare(window.authPage, "main")
        var d = child("serverSelectDialog")
        if (d && d.opened)
            d.close()
    }

    // The window's parts that a start may or may not show, made when first
    // needed.
    readonly property var onDemandParts: ["serverSelectDialog", "serverAddressDialog", "loginErrorOverlay",
                                          "forcedUpdateDialog", "pendingInstallPrompt"]

    function test_startUp_data() {
        return [
            { tag: "official profile", testEnv: false, ownServer: false },
            { tag: "test profile preselects the own server", testEnv: true, ownServer: true },
        ]
    }

    function test_startUp(data) {
        openWindow({ appConfig: { isTestEnv: data.testEnv } })
        compare(UpdateManager.lastArgs("checkUpdate"), [false])
        compare(page().startLoginCalls, 1)
        verify(child("serverSelectDialog").opened)
        compare(child("serverSelectDialog").useOwnServer, data.ownServer)
        verify(page().webContentSuppressed, "the dialog must stay readable above the web content")
        compare(window.authPage, "login")
        compare(window.currentPage, "home")
        compare(window.width, window.sidebarWidth + 842)
        verify(window.sidebarWidth >= 232)
        compare(window.sidebarWidth, Math.ceil(child("sidebar").preferredWidth), "sized as the sidebar needs")
        compare(window.minimumWidth, window.maximumWidth)
    }

    // The first frame comes before start-up's work: no update check, no
    // sign-in start and none of the parts made on demand yet; the work then
    // follows by itself.
    function test_firstFrameBeforeStartUp() {
        resetMocks()
        var component = Qt.createComponent("qrc:/main.qml")
        verify(component.status === Component.Ready, component.errorString())
        window = component.createObject(null)
        var atFirstFrame = null
        window.frameSwapped.connect(function() {
            if (atFirstFrame !== null)
                return
            atFirstFrame = { startLogins: page().startLoginCalls, updateChecks: UpdateManager.callCount("checkUpdate"),
                             made: onDemandParts.filter(function(name) { return child(name) !== null }) }
        })
        tryVerify(function() { return atFirstFrame !== null }, TestSupport.waitBound, "a first frame")
        compare(atFirstFrame.startLogins, 0, "the sign-in starts after the first frame")
        compare(atFirstFrame.updateChecks, 0, "the update check starts after the first frame")
        compare(atFirstFrame.made, [], "nothing start-up shows is made before the first frame")
        tryCompare(page(), "startLoginCalls", 1, TestSupport.waitBound, "start-up follows the first frame")
        compare(UpdateManager.lastArgs("checkUpdate"), [false])
        verify(child("serverSelectDialog").opened)
        verify(page().webContentSuppressed)
        compare(child("loginErrorOverlay"), null, "made only at a failure that shows it")
        compare(child("forcedUpdateDialog"), null, "made only for a mandatory update")
    }

    function test_startUpAfterServerSwitch() {
        openWindow({ appConfig: { startedAfterServerSwitch: true, isTestEnv: true } })
        compare(page().startLoginCalls, 1)
        verify(!shown("serverSelectDialog"), "the choice is not asked again after a switch")
        signIn()
        Theme.DataManager.logoutUser()
        CasdoorHelper.logoutCompleted()
        tryVerify(function() { return child("serverSelectDialog") !== null && child("serverSelectDialog").opened }, TestSupport.waitBound)
        compare(child("serverSelectDialog").useOwnServer, true, "the test profile preselects the own server")
    }

    function test_serverChoice() {
        openWindow({ appConfig: { isTestEnv: true, apiBaseUrl: "http://127.0.0.1:8080" } })
        var select = child("serverSelectDialog")
        select.connectRequested(false)
        compare(AppConfig.lastArgs("selectServer"), ["prod"])
        verify(!shown("serverAddressDialog"))

        AppConfig.clearCalls()
        AppConfig.serverIds = { "http://127.0.0.1:8080": "test" }
        select.connectRequested(true)
        var address = child("serverAddressDialog")
        verify(address.opened)
        compare(address.address, "http://127.0.0.1:8080")
        address.address = "http://unknown.example"
        address.confirmed("http://unknown.example")
        verify(address.hasError)
        verify(address.opened, "an unknown address keeps the dialog open")
        compare(AppConfig.callCount("selectServer"), 0)
        address.confirmed("http://127.0.0.1:8080")
        tryVerify(function() { return !address.visible }, TestSupport.waitBound)
        compare(AppConfig.lastArgs("selectServer"), ["test"])
        verify(!address.hasError, "closing clears the error")
    }

    function test_ownServerAddressEmptyOutsideTestProfile() {
        openWindow()
        child("serverSelectDialog").connectRequested(true)
        compare(child("serverAddressDialog").address, "")
    }

    function test_signInRetriesThenOverlay_data() {
        return [
            { tag: "token exchange failures", load: false, message: "Server said no", shown: "Server said no" },
            { tag: "empty failure text", load: false, message: "", shown: "Login failed, please check network and retry" },
            { tag: "page load failures", load: true, message: "OAuth state mismatch",
              shown: "Cannot load login page, please check network connection" },
            { tag: "server text that looks like markup", load: false, message: "<b>Denied</b> &amp; <img src=x>",
              shown: "<b>Denied</b> &amp; <img src=x>" },
        ]
    }

    function test_signInRetriesThenOverlay(data) {
        openWindow()
        var p = page()
        for (var attempt = 1; attempt <= 2; ++attempt) {
            if (data.load)
                p.loadError(data.message)
            else
                CasdoorHelper.loginFailed(data.message)
            compare(window.showLoginError, false)
            compare(p.startLoginCalls, attempt, "the restart waits for the retry timer")
            // The bound only ends a test that fails: the timer's 800 ms can
            // take seconds of frames on a loaded machine.
            tryCompare(p, "startLoginCalls", attempt + 1, TestSupport.waitBound, "restarted by the retry timer")
        }
        if (data.load)
            p.loadError(data.message)
        else
            CasdoorHelper.loginFailed(data.message)
        verify(window.showLoginError)
        compare(window.loginErrorMessage, data.shown)
        verify(child("loginErrorOverlay").visible)
        // Texts from the servers are shown as they are, never as markup.
        compare(child("loginErrorText").text, data.shown)
        compare(child("loginErrorText").textFormat, Text.PlainText)
        wait(1000)
        compare(p.startLoginCalls, 3, "no restart after the third failure")

        child("serverSelectDialog").close()
        tryVerify(function() { return !child("serverSelectDialog").visible }, TestSupport.waitBound)
        mouseClick(child("reloginButton"))
        compare(window.showLoginError, false)
        compare(window.loginRetryCount, 0)
        compare(window.loginErrorMessage, "")
        compare(p.startLoginCalls, 4)
    }

    // The sign-in error overlay reads in the language switched to: the
    // helper's message as told when the sign-in failed, and the window's own.
    function test_signInErrorFollowsALanguageSwitch_data() {
        return [
            { tag: "the sign-on helper's", load: false,
              message: function() {
                  return qsTranslate("CasdoorHelper", "Cannot connect to auth server, please check your network and try again")
              },
              en: "Cannot connect to auth server, please check your network and try again",
              zh: "无法连接认证服务器，请检查网络后重试" },
            { tag: "the window's own", load: true, message: function() { return "page error" },
              en: "Cannot load login page, please check network connection", zh: "无法加载登录页面，请检查网络连接" },
        ]
    }

    function test_signInErrorFollowsALanguageSwitch(data) {
        openWindow()
        var p = page()
        child("serverSelectDialog").close()
        tryVerify(function() { return !child("serverSelectDialog").visible }, TestSupport.waitBound)
        var languages = [{ code: "en", text: data.en }, { code: "zh_cn", text: data.zh }]
        for (var from = 0; from < 2; ++from) {
            var start = languages[from], other = languages[1 - from]
            LanguageManager.switchLanguage(start.code)
            var calls = p.startLoginCalls
            for (var attempt = 1; attempt <= 3; ++attempt) {
                if (data.load)
                    p.loadError(data.message())
                else
                    CasdoorHelper.loginFailed(data.message())
                if (attempt < 3)
                    tryCompare(p, "startLoginCalls", calls + attempt, TestSupport.waitBound, "restarted by the retry timer")
            }
            verify(window.showLoginError)
            compare(child("loginErrorText").text, start.text, "shown in " + start.code)
            LanguageManager.switchLanguage(other.code)
            compare(child("loginErrorText").text, other.text, "after the switch to " + other.code)
            mouseClick(child("reloginButton"))
            compare(window.showLoginError, false)
        }
    }

    // The sign-on server's answer without a code (refused consent or scope,
    // or neither code nor error) goes to the helper, whose failure then
    // takes the usual way of a failed sign-in.
    function test_providerRefusalReachesTheHelper_data() {
        return [
            { tag: "consent refused", error: "access_denied", description: "The user denied the request" },
            { tag: "neither code nor error", error: "", description: "" },
        ]
    }

    function test_providerRefusalReachesTheHelper(data) {
        openWindow()
        page().authErrorReceived(data.error, data.description)
        compare(CasdoorHelper.callCount("handleAuthError"), 1)
        compare(CasdoorHelper.lastArgs("handleAuthError"), [data.error, data.description])
        compare(CasdoorHelper.callCount("handleAuthCode"), 0)
    }

    function test_failuresIgnoredOutsideSignIn() {
        openWindow()
        signIn()
        CasdoorHelper.loginFailed("late")
        page().loadError("late")
        compare(window.loginRetryCount, 0)
        compare(window.showLoginError, false)
    }

    function test_signInSuccess() {
        openWindow()
        CdrcBridge.domains = [{ domainCode: "d1", name: "Alpha", status: "正常", isArchived: false },
                              { domainCode: "d2", name: "Old", status: "已关闭", isArchived: true }]
        CdrcBridge.messages = [{ messageCode: "m1", isRead: 0 }, { messageCode: "m2", isRead: 1 },
                               { messageCode: "m3", isRead: 0 }]
        page().loadError("x")
        CasdoorHelper.loginSuccess(user)
        compare(window.authPage, "main")
        compare(window.loginRetryCount, 0)
        compare(window.currentUser.userName, "alice")
        compare(Theme.DataManager.currentUser.userName, "alice")
        compare(CdrcBridge.lastArgs("setCurrentUser"), ["uid-7", "alice", "MARKER-TOKEN-3f9c", ""])
        var names = CdrcBridge.callNames()
        verify(names.indexOf("setCurrentUser") < names.indexOf("loadDomainList"))
        verify(names.indexOf("loadDomainList") < names.indexOf("loadMessageList"))
        compare(ArrearsManager.lastArgs("getArrearsOverview"), ["MARKER-TOKEN-3f9c"])
        var sidebar = child("sidebar")
        compare(sidebar.activeDomainList.length, 1)
        compare(sidebar.archivedDomainList.length, 1)
        compare(window.unreadMessageCount, 2)
        verify(sidebar.visible)
        verify(!page().visible)
        wait(1000)
        compare(page().startLoginCalls, 1, "the pending retry was stopped")
    }

    // A sign-in that completes before the first frame (a link handed over at
    // start) finds the pages it drives even though they are made later.
    function test_signInBeforeTheDeferredParts() {
        resetMocks()
        CdrcBridge.messages = [{ messageCode: "m1", isRead: 0 }, { messageCode: "m2", isRead: 0 }]
        var component = Qt.createComponent("qrc:/main.qml")
        verify(component.status === Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(!window.deferredPartsWanted, "nothing deferred is made before the first frame")
        CasdoorHelper.loginSuccess(user)
        compare(window.authPage, "main")
        verify(CdrcBridge.callNames().indexOf("loadMessageList") >= 0)
        compare(window.unreadMessageCount, 2)
        compare(child("securityDomainDetail").currentDomainCode, "")
        verify(window.switchToSecurityDomain("d1", "key1", "Alpha"))
        compare(child("securityDomainDetail").domainName, "Alpha")
        verify(child("securityDomainDetail").visible)
        tryVerify(function() { return window.deferredPartsReady }, TestSupport.waitBound, "the other parts follow")
        window.toggleSupportChat()
        tryVerify(function() { return child("supportChat").opened }, TestSupport.waitBound)
        // Start-up still checks for updates, but offers neither a sign-in
        // nor the server choice to a signed-in window.
        tryVerify(function() { return UpdateManager.callCount("checkUpdate") === 1 }, TestSupport.waitBound, "start-up ran")
        compare(UpdateManager.lastArgs("checkUpdate"), [false])
        compare(page().startLoginCalls, 0)
        verify(!shown("serverSelectDialog"), "no server choice above the signed-in window")
        compare(window.authPage, "main")
    }

    function test_missingUserFieldsPassedAsEmptyTexts() {
        openWindow()
        CasdoorHelper.loginSuccess({ userName: "bob" })
        compare(CdrcBridge.lastArgs("setCurrentUser"), ["", "bob", "", ""])
        compare(ArrearsManager.lastArgs("getArrearsOverview"), [""])
    }

    function test_signOut() {
        openWindow()
        signIn()
        ArrearsManager.arrearsOverviewFetched({ isArrears: true, isPaused: false })
        verify(child("arrearsBanner").visible)
        window.currentPage = "settings"
        window.unreadMessageCount = 5
        child("supportChat").open()
        var clearsBefore = page().clearStateCalls

        Theme.DataManager.logoutUser()
        verify(window.logoutInProgress)
        compare(CasdoorHelper.callCount("logout"), 1)
        compare(page().clearStateCalls, clearsBefore + 1)
        verify(!child("supportChat").opened)
        Theme.DataManager.logoutUser()
        compare(CasdoorHelper.callCount("logout"), 1, "a sign-out in progress is not started again")

        CasdoorHelper.logoutFailed("network down")
        compare(window.authPage, "main", "the page change waits for the completion")

        CasdoorHelper.logoutCompleted()
        compare(window.logoutInProgress, false)
        compare(CdrcBridge.callCount("clearCurrentUser"), 1)
        compare(window.currentUser, null)
        compare(Theme.DataManager.currentUser, null)
        compare(Object.keys(Theme.DataManager.arrearsOverviewData).length, 0)
        verify(!child("arrearsBanner").visible)
        compare(window.currentPage, "home")
        compare(window.unreadMessageCount, 0)
        compare(window.authPage, "login")
        tryCompare(page(), "startLoginCalls", 2, TestSupport.waitBound)
        tryVerify(function() { return child("serverSelectDialog") !== null && child("serverSelectDialog").opened }, TestSupport.waitBound)

        CasdoorHelper.logoutCompleted()
        compare(CdrcBridge.callCount("clearCurrentUser"), 1, "a completion without a sign-out is ignored")
    }

    function test_errorCardText_data() {
        return [
            { tag: "reason after due to, full stop removed", raw: "API x resultCode is 7, due to disk full.",
              prefix: "Message", text: "Message: disk full" },
            { tag: "only the first due to counts", raw: "a due to b due to c.", prefix: "", text: "b due to c" },
            { tag: "no due to", raw: "  plain failure  ", prefix: "Archive", text: "Archive: plain failure" },
            { tag: "empty without prefix", raw: "", prefix: "", text: "Operation incomplete, please try again later" },
            { tag: "missing with prefix", raw: undefined, prefix: "Message",
              text: "Message: Operation incomplete, please try again later" },
            { tag: "nothing after due to", raw: "failed due to .", prefix: "",
              text: "Operation incomplete, please try again later" },
        ]
    }

    function test_errorCardText(data) {
        openWindow()
        window.showError(data.raw, data.prefix)
        compare(window.errorCardText, data.text)
        verify(child("errorCard").visible)
    }

    function test_errorCardReplacedWhileOpen() {
        openWindow()
        var card = child("errorCard")
        var hiddenAt = 0
        card.aboutToHide.connect(function() { if (hiddenAt === 0) hiddenAt = Date.now() })
        window.showError("first", "")
        verify(card.visible)
        wait(1500)
        verify(card.visible)
        var secondAt = Date.now()
        window.showError("second", "")
        compare(window.errorCardText, "second")
        tryVerify(function() { return !card.visible }, TestSupport.waitBound)
        // A timer fires no sooner than its interval, however late a loaded
        // machine runs it; the first error's timer would have closed the card
        // about 2.5 s after the second error.
        verify(hiddenAt - secondAt >= 3600,
               "the second error restarted the 4000 ms timer (closed after " + (hiddenAt - secondAt) + " ms)")
    }

    function test_bridgeFailuresReachTheCard_data() {
        return [
            { tag: "archive", signal: "domainArchiveFailed", args: [3, "d1"],
              prefix: "Archive Security Domain", fallback: "Failed to archive security domain" },
            { tag: "restore", signal: "domainUnarchiveFailed", args: [4, "d1"],
              prefix: "Restore Security Domain", fallback: "Failed to restore security domain" },
            { tag: "read", signal: "messageReadFailed", args: [5, "m1"],
              prefix: "Message", fallback: "Failed to mark message as read" },
            { tag: "read all", signal: "allMessagesReadFailed", args: [6],
              prefix: "Message", fallback: "Failed to mark all messages as read" },
            { tag: "delete", signal: "messageDeleteFailed", args: [7, "m1"],
              prefix: "Message", fallback: "Failed to delete message" },
            { tag: "create", signal: "domainCreateFailed", args: [8],
              prefix: "Security Domain Creation", fallback: "Security domain creation failed" },
            { tag: "core", signal: "coreErrorOccurred", args: [],
              prefix: "Database Encryption", fallback: "Database encryption initialization failed" },
        ]
    }

    function test_bridgeFailuresReachTheCard(data) {
        openWindow()
        signIn()
        var withReason = CdrcBridge.makeNotification(12, { api: "/domain", result_code: 500, reason: "quota exceeded" })
        CdrcBridge[data.signal].apply(CdrcBridge, data.args.concat([withReason]))
        compare(window.errorCardText, data.prefix + ": quota exceeded")
        CdrcBridge[data.signal].apply(CdrcBridge, data.args.concat([CdrcBridge.emptyNotification()]))
        compare(window.errorCardText, data.prefix + ": " + data.fallback)
    }

    function test_creationOutcome() {
        openWindow()
        signIn()
        var form = child("createSecurityDomainForm")
        window.currentPage = "createSecurityDomain"
        form.domainName = "Finance"
        form.payer = "创建者"
        form.description = "books"
        form.visibleUsers = [{ authUserId: "u2" }]
        form.submit()
        compare(CdrcBridge.lastArgs("createDomain")[0].domainName, "Finance")
        compare(CdrcBridge.lastArgs("createDomain")[0].remarks, "books")
        compare(CdrcBridge.lastArgs("createDomain")[0].payer, "创建者")
        compare(CdrcBridge.lastArgs("createDomain")[0].visibleUsers[0].authUserId, "u2")

        form.isSubmitting = true
        CdrcBridge.clearCalls()
        CdrcBridge.domainCreateFailed(9, CdrcBridge.emptyNotification())
        compare(form.isSubmitting, false)
        compare(CdrcBridge.callCount("loadDomainList"), 1)

        CdrcBridge.clearCalls()
        CdrcBridge.domainCreated(10, "new-code")
        compare(window.currentPage, "securityDomainDetail")
        compare(window.selectedDomainCode, "new-code")
        compare(child("securityDomainDetail").currentDomainCode, "new-code")
        compare(form.domainName, "")
        verify(CdrcBridge.callCount("loadDomainList") >= 1)
    }

    function test_navigationAndDomainSignals() {
        openWindow()
        signIn()
        var detail = child("securityDomainDetail")
        verify(window.switchToSecurityDomain("d1", "key1", "Alpha"))
        compare(window.currentPage, "securityDomainDetail")
        compare(detail.domainName, "Alpha")
        compare(detail.domainPubKey, "key1")
        compare(window.selectedDomainPubKey, "key1")
        var loads = CdrcBridge.callCount("loadDomainSummary")
        compare(loads, 1)
        child("sidebar").domainSelected("d1", "key1", "Alpha")
        compare(CdrcBridge.callCount("loadDomainSummary"), loads, "the open domain is not reloaded")

        CdrcBridge.clearCalls()
        CdrcBridge.domainClosed(1, "other")
        compare(CdrcBridge.callNames(), ["loadDomainList"])
        CdrcBridge.clearCalls()
        CdrcBridge.domainClosed(2, "d1")
        compare(CdrcBridge.callNames(), ["loadDomainList", "loadDomainSummary"])
        compare(window.currentPage, "securityDomainDetail")

        CdrcBridge.domainArchived(3, "d1")
        compare(window.archiveToastText, "Archived successfully")
        verify(child("archiveToast").visible)
        CdrcBridge.domainUnarchived(4, "d1")
        compare(window.archiveToastText, "Restored successfully")

        CdrcBridge.clearCalls()
        detail.archiveRequested()
        detail.restoreRequested()
        compare(CdrcBridge.lastArgs("archiveDomain"), ["d1"])
        compare(CdrcBridge.lastArgs("unarchiveDomain"), ["d1"])

        CdrcBridge.clearCalls()
        CdrcBridge.dataSynced()
        compare(CdrcBridge.callCount("loadDomainSummary"), 1, "a sync reloads the open domain")

        CdrcBridge.domainDeleted(5, "d1")
        compare(window.currentPage, "home")
        compare(window.selectedDomainCode, "")
        compare(detail.currentDomainCode, "")

        child("sidebar").pageRequested("messageCenter")
        compare(window.currentPage, "messageCenter")
        child("sidebar").createDomainRequested()
        compare(window.currentPage, "createSecurityDomain")

        CdrcBridge.clearCalls()
        child("sidebar").refreshDomainsRequested()
        compare(CdrcBridge.callNames(), ["loadDomainList", "refresh"])
        compare(child("sidebar").domainRefreshing, false, "the synchronous answer cleared the flag")
    }

    function test_unreadCount() {
        openWindow()
        signIn()
        var mc = child("messageCenter")
        mc.unreadCountFetched(3)
        compare(window.unreadMessageCount, 3)
        mc.unreadMessageMarkedRead()
        compare(window.unreadMessageCount, 2)
        mc.allMessagesMarkedRead()
        compare(window.unreadMessageCount, 0)
        mc.unreadMessageMarkedRead()
        compare(window.unreadMessageCount, 0)
    }

    function test_manualUpdateCheckRouting() {
        openWindow()
        signIn()
        UpdateManager.clearCalls()
        window.requestManualUpdateCheck()
        compare(UpdateManager.lastArgs("checkUpdate"), [true])

        UpdateManager.isDownloading = true
        window.requestManualUpdateCheck()
        verify(child("checkFailedNotice").visible)
        compare(window.checkFailedText, "Update is downloading, please install later")
        compare(UpdateManager.callCount("checkUpdate"), 1)

        UpdateManager.hasPendingInstall = true
        window.requestManualUpdateCheck()
        verify(child("pendingInstallPrompt").visible)
        compare(UpdateManager.callCount("checkUpdate"), 1)

        UpdateManager.noUpdateAvailable()
        verify(child("upToDateNotice").visible)
        UpdateManager.checkUpdateFailed("")
        compare(window.checkFailedText, "Cannot connect to server")
        UpdateManager.checkUpdateFailed("TLS handshake failed")
        compare(window.checkFailedText, "TLS handshake failed")
    }

    function test_updateAnnouncementsReachTheirDialog() {
        openWindow()
        var regular = child("regularUpdateDialog")
        child("serverSelectDialog").close()
        UpdateManager.updateAvailable("2.0.0", "", false)
        verify(!regular.opened, "the regular dialog opens itself only after sign-in")
        verify(!shown("forcedUpdateDialog"))

        signIn()
        UpdateManager.updateAvailable("2.0.0", "", false)
        verify(regular.opened)
        verify(!shown("forcedUpdateDialog"))
        regular.close()

        UpdateManager.updateAvailable("3.0.0", "", true)
        var forced = child("forcedUpdateDialog")
        verify(forced.opened)
        verify(!regular.opened)
        compare(forced.latestVersion, "3.0.0")

        // A reminder while an update dialog is open does not stack a prompt.
        UpdateManager.pendingInstallReminder("/tmp/x")
        verify(!shown("pendingInstallPrompt"))
        var quits = TestSupport.quitRequests
        forced.close()
        tryCompare(TestSupport, "quitRequests", quits + 1, TestSupport.waitBound)
        UpdateManager.pendingInstallReminder("/tmp/x")
        verify(child("pendingInstallPrompt").visible)
    }

    // The silent check at start is answered while the sign-in page is shown:
    // the regular dialog shows the offer once the user has signed in.
    function test_updateOfferedAtStartIsShownAfterSignIn() {
        openWindow()
        child("serverSelectDialog").close()
        var regular = child("regularUpdateDialog")
        UpdateManager.updateAvailable("2.0.0", "", false)
        verify(!regular.opened, "nothing opens above the sign-in page")
        signIn()
        tryVerify(function() { return regular.opened }, TestSupport.waitBound, "the offer is shown after sign-in")
        compare(regular.latestVersion, "2.0.0")
        compare(regular.phase, "prompt")
        verify(!shown("forcedUpdateDialog"))
    }

    // A mandatory update announced before the first frame (and so before the
    // window has made its dialog) is shown above the sign-in page at once,
    // and closing it still quits.
    function test_forcedUpdateBeforeTheFirstFrame() {
        resetMocks()
        var component = Qt.createComponent("qrc:/main.qml")
        verify(component.status === Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(!window.startUpQueued, "announced before start-up")
        UpdateManager.updateAvailable("3.0.0", "", true)
        var forced = child("forcedUpdateDialog")
        verify(forced.opened)
        compare(forced.latestVersion, "3.0.0")
        verify(page().webContentSuppressed, "the dialog stays readable above the web content")
        verify(!shown("regularUpdateDialog"))
        tryCompare(page(), "startLoginCalls", 1, TestSupport.waitBound, "start-up still runs")
        var quits = TestSupport.quitRequests
        forced.close()
        tryCompare(TestSupport, "quitRequests", quits + 1, TestSupport.waitBound)
    }

    // The answer can come before the window has made the regular dialog.
    function test_updateOfferedBeforeTheDeferredParts() {
        resetMocks()
        var component = Qt.createComponent("qrc:/main.qml")
        verify(component.status === Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(!window.deferredPartsWanted, "nothing deferred is made before the first frame")
        UpdateManager.updateAvailable("2.0.0", "", false)
        tryVerify(function() { return window.deferredPartsReady }, TestSupport.waitBound, "the deferred parts were made")
        var regular = child("regularUpdateDialog")
        verify(!regular.opened)
        signIn()
        tryVerify(function() { return regular.opened }, TestSupport.waitBound, "the offer is shown after sign-in")
        compare(regular.latestVersion, "2.0.0")
    }

    function test_pendingInstallAtStart_data() {
        return [
            { tag: "before sign-in, later quits", signIn: false, button: "laterButton", quits: 1, installs: 0 },
            { tag: "before sign-in, install", signIn: false, button: "installNowButton", quits: 0, installs: 1 },
            { tag: "after sign-in, later only closes", signIn: true, button: "laterButton", quits: 0, installs: 0 },
        ]
    }

    function test_pendingInstallAtStart(data) {
        openWindow({ pendingInstall: true })
        compare(UpdateManager.callCount("checkUpdate"), 0, "no silent check with an update waiting")
        var prompt = child("pendingInstallPrompt")
        if (data.signIn) {
            prompt.installChosen = true
            prompt.close()
            signIn()
            window.requestManualUpdateCheck()
        }
        verify(prompt.opened)
        compare(prompt.beforeSignIn, !data.signIn)
        compare(prompt.modal, !data.signIn)
        var quits = TestSupport.quitRequests
        child("serverSelectDialog").close()
        waitForRendering(window.contentItem)
        mouseClick(child(data.button))
        tryVerify(function() { return !prompt.visible }, TestSupport.waitBound)
        wait(50)
        compare(TestSupport.quitRequests - quits, data.quits)
        compare(UpdateManager.callCount("installUpdate"), data.installs)
    }

    function test_billingBanner() {
        openWindow()
        signIn()
        var banner = child("arrearsBanner")
        ArrearsManager.arrearsOverviewFetched({ isArrears: true, isPaused: false })
        verify(banner.visible)
        verify(window.arrearsAlertMessage.indexOf("in arrears") >= 0)
        verify(window.arrearsAlertMessage.indexOf("\"My Bills\"") >= 0)
        compare(Theme.DataManager.arrearsOverviewData.isArrears, true)
        verify(child("homePage").y >= banner.y + banner.height + 8, "pages start below the banner")

        ArrearsManager.arrearsOverviewFetched({ isArrears: true, isPaused: true })
        verify(window.arrearsAlertMessage.indexOf("suspended and the related functions") >= 0)

        ArrearsManager.arrearsOverviewFetchFailed("offline")
        verify(banner.visible, "a failed query keeps the banner")

        ArrearsManager.clearCalls()
        window.refreshBillingStatus()
        compare(ArrearsManager.lastArgs("getArrearsOverview"), ["MARKER-TOKEN-3f9c"])

        ArrearsManager.arrearsOverviewFetched({ isArrears: false, isPaused: false })
        verify(!banner.visible)
        compare(window.arrearsAlertMessage, "")
        ArrearsManager.clearCalls()
        window.refreshBillingStatus()
        compare(ArrearsManager.callCount("getArrearsOverview"), 0, "no flag set, no request")
    }

    function test_helpButtonTogglesSupportChat() {
        openWindow()
        verify(!child("helpButton").visible)
        signIn()
        var help = child("helpButton")
        verify(help.visible)
        waitForRendering(window.contentItem)
        mouseClick(help)
        tryVerify(function() { return child("supportChat").opened }, TestSupport.waitBound)
        mouseClick(help)
        tryVerify(function() { return !child("supportChat").visible }, TestSupport.waitBound)
    }

    function test_userRecordsNeverLogged() {
        TestSupport.clearLog()
        openWindow()
        signIn()
        window.switchToSecurityDomain("d1", "k", "Alpha")
        CasdoorHelper.logoutFailed("network down")
        ArrearsManager.arrearsOverviewFetchFailed("offline")
        Theme.DataManager.logoutUser()
        CasdoorHelper.logoutCompleted()
        wait(100)
        var log = TestSupport.logText()
        verify(log.indexOf("Sign-out failed") >= 0, "the log capture works")
        compare(log.indexOf("MARKER-"), -1, "no token reaches the log")
    }

    // The window's notices stay up for seconds and may still show when the
    // user changes the language: each reads in the new language, whatever
    // gave its text (the window itself, a page, a failure of the bridge, the
    // update manager), both ways.
    function test_noticesFollowALanguageSwitch_data() {
        return [
            { tag: "the window's own error", read: "errorCardText",
              show: function() { window.showError("", "") },
              en: "Operation incomplete, please try again later", zh: "操作未完成，请稍后重试" },
            { tag: "a page's error", read: "errorCardText",
              show: function() {
                  child("securityDomainDetail").errorOccurred(
                      qsTranslate("SecurityDomainDetail", "Security domain public key not found"),
                      qsTranslate("SecurityDomainDetail", "Encrypt File"))
              },
              en: "Encrypt File: Security domain public key not found", zh: "加密文件: 未找到安全域公钥" },
            { tag: "a bridge failure", read: "errorCardText",
              show: function() { CdrcBridge.domainArchiveFailed(3, "d1", CdrcBridge.emptyNotification()) },
              en: "Archive Security Domain: Failed to archive security domain", zh: "归档安全域: 归档安全域失败" },
            { tag: "the archive toast", read: "archiveToastText",
              show: function() { CdrcBridge.domainArchived(4, "d1") }, en: "Archived successfully", zh: "归档成功" },
            { tag: "the window's update notice", read: "checkFailedText",
              show: function() { UpdateManager.isDownloading = true; window.requestManualUpdateCheck() },
              en: "Update is downloading, please install later", zh: "更新正在下载，请稍后安装" },
            { tag: "the update manager's notice", read: "checkFailedText",
              show: function() {
                  UpdateManager.checkUpdateFailed(qsTranslate("UpdateManager", "Invalid server response format"))
              },
              en: "Invalid server response format", zh: "服务器响应格式错误" },
        ]
    }

    function test_noticesFollowALanguageSwitch(data) {
        openWindow()
        signIn()
        var languages = [{ code: "en", text: data.en }, { code: "zh_cn", text: data.zh }]
        for (var from = 0; from < 2; ++from) {
            var start = languages[from], other = languages[1 - from]
            LanguageManager.switchLanguage(start.code)
            data.show()
            compare(window[data.read], start.text, "shown in " + start.code)
            LanguageManager.switchLanguage(other.code)
            compare(window[data.read], other.text, "after the switch to " + other.code)
        }
        UpdateManager.isDownloading = false
    }

    function test_chineseWindowTexts() {
        openWindow()
        LanguageManager.switchLanguage("zh_cn")
        compare(window.title, "Cindrel 控制台")
        window.showError("", "")
        compare(window.errorCardText, "操作未完成，请稍后重试")
        var english = child("sidebar").preferredWidth
        compare(window.sidebarWidth, Math.ceil(child("sidebar").preferredWidth))
        LanguageManager.switchLanguage("en")
        verify(child("sidebar").preferredWidth !== english || english === 232,
               "the sidebar width follows the vendor line of the language")
        compare(window.sidebarWidth, Math.ceil(child("sidebar").preferredWidth), "and so does the window's")
    }
}
