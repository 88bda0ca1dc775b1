import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import Cindrel.Pages 1.0
import Cindrel.Dialogs 1.0
import Cindrel.Auth 1.0

// The program's only window: the sign-in page or the sidebar with the main
// content area, the application state and the window-wide popups.
//
// The user records here carry the user's tokens: never write them (or
// DataManager's) to the console, whose lines end up in the program log.
ApplicationWindow {
    id: window

    // Geometry: the width follows the sidebar, which widens with a longer
    // vendor line; the user cannot change it. The line is measured here:
    // the sidebar itself is made after the first frame.
    readonly property int sidebarWidth: Math.ceil(vendorLineMeasure.sidebarWidth)
    readonly property int mainContentMaxWidth: 842
    readonly property int mainContentMinWidth: 2 * sidebarWidth
    readonly property int windowWidth: sidebarWidth + mainContentMaxWidth
    readonly property int windowHeight: 801

    // Application state.
    property string authPage: "login"
    property var currentUser: null
    readonly property bool isLoggedIn: currentUser !== null && currentUser !== undefined
    property bool logoutInProgress: false
    property string currentPage: "home"
    property int loginRetryCount: 0
    property int maxLoginRetries: 3
    property bool showLoginError: false
    property string loginErrorMessage: ""
    property bool isAccountArrears: false
    property bool isAccountPaused: false
    property bool arrearsBannerOpen: false
    property string arrearsBillUrl: AppConfig.walletUrl()
    property string arrearsBillLinkText: qsTr("\"My Bills\"")
    readonly property string arrearsAlertMessage: isAccountPaused
        ? qsTr("Your account has been suspended and the related functions are unavailable. Please recharge in %1 as soon as possible to ensure business continuity.").arg(arrearsBillLinkText)
        : isAccountArrears
          ? qsTr("Your account is in arrears and related services will be suspended soon. Please recharge in %1 as soon as possible to ensure business continuity.").arg(arrearsBillLinkText)
          : ""
    readonly property string currentUserAvatar: currentUser && currentUser.avatar ? String(currentUser.avatar) : ""
    readonly property var dataManager: Theme.DataManager
    property int unreadMessageCount: 0
    property string selectedDomainCode: ""
    property string selectedDomainPubKey: ""

    // The pages of the main area and the dialogs that no start-up screen
    // shows are made after the first frame, in the background; whatever
    // needs one sooner makes it at once (`made`). Each is made once and kept.
    property bool deferredPartsWanted: false
    readonly property bool deferredPartsReady: formLoader.status === Loader.Ready
        && detailLoader.status === Loader.Ready && messageCenterLoader.status === Loader.Ready
        && settingsLoader.status === Loader.Ready && aboutLoader.status === Loader.Ready
        && instantiationHelpLoader.status === Loader.Ready && supportChatLoader.status === Loader.Ready
        && regularUpdateLoader.status === Loader.Ready && sidebarLoader.status === Loader.Ready
    readonly property var instantiationHelpDialog: instantiationHelpLoader.item
    readonly property var regularUpdateDialog: regularUpdateLoader.item
    readonly property var supportChat: supportChatLoader.item

    // Parts that only some starts show (the server choice, the sign-in error,
    // the update prompts) are made when first needed (`demand`) and kept;
    // null until then.
    readonly property var serverSelectDialog: serverSelectLoader.item
    readonly property var serverAddressDialog: serverAddressLoader.item
    readonly property var forcedUpdateDialog: forcedUpdateLoader.item
    readonly property var pendingInstallPrompt: pendingInstallLoader.item

    // Start-up's work waits for the first frame (see onFrameSwapped).
    property bool startUpQueued: false

    // Link addresses given to the about page.
    readonly property string userAgreementUrl: AppConfig.vendorUrl() + "agreement"
    readonly property string historyVersionUrl: AppConfig.vendorUrl() + "versions"

    // Window-wide popups that the sign-in page's native content would cover.
    readonly property bool webContentMustHide: shown(serverSelectDialog) || shown(serverAddressDialog)
        || shown(pendingInstallPrompt) || shown(forcedUpdateDialog) || errorCard.visible
        || checkFailedNotice.visible || upToDateNotice.visible

    // What the notices were handed, kept as it was given: each shows it in
    // the language now current, so that one still up during a switch reads
    // in the new language.
    property string errorCardMessage: ""
    property string errorCardPrefix: ""
    property string archiveToastMessage: ""
    property string checkFailedMessage: ""
    readonly property alias errorCardText: errorCardLabel.text
    readonly property string archiveToastText: inCurrentLanguage(archiveToastMessage)
    readonly property alias checkFailedText: checkFailedLabel.text

    width: windowWidth
    minimumWidth: windowWidth
    maximumWidth: windowWidth
    height: windowHeight
    minimumHeight: 600
    maximumHeight: 10000
    visible: true
    title: qsTr("Cindrel Console")
    color: Theme.Colors.backgroundGray
    font.family: Theme.Typography.fontFamily

    // The object of a deferred part, made now if it is not there yet.
    function made(loader) {
        deferredPartsWanted = true
        loader.asynchronous = false  // completes a load in the background at once
        return loader.item
    }

    // The object of a part made on demand, made now if it is not there yet.
    function demand(loader) {
        loader.active = true
        return loader.item
    }

    function shown(popup) {
        return popup !== null && popup !== undefined && popup.visible
    }

    function textOf(v) {
        return v === undefined || v === null ? "" : String(v)
    }

    // A text handed to the window (by a page, the bridge, the update
    // manager, the window itself) as the language now current tells it; a
    // binding that calls this is evaluated again after a switch.
    function inCurrentLanguage(v) {
        void LanguageManager.currentLanguage  // read again after a switch
        return LanguageManager.inCurrentLanguage(textOf(v), "")
    }

    function errorCardTextOf(rawMessage, prefix) {
        var text = inCurrentLanguage(rawMessage)
        var cut = text.indexOf("due to ")
        if (cut >= 0) {
            text = text.substring(cut + "due to ".length)
            if (text.endsWith("."))
                text = text.substring(0, text.length - 1)
        }
        text = text.trim()
        if (text === "")
            text = qsTr("Operation incomplete, please try again later")
        var p = inCurrentLanguage(prefix)
        return p !== "" ? p + ": " + text : text
    }

    function showError(rawMessage, prefix) {
        errorCardMessage = textOf(rawMessage)
        errorCardPrefix = textOf(prefix)
        if (errorCard.visible)
            errorCardTimer.restart()
        else
            errorCard.open()
    }

    function showBridgeError(notification, fallback, prefix) {
        showError(CdrcBridge.notificationMessage(notification, fallback), prefix)
    }

    function showArchiveToast(message) {
        archiveToastMessage = textOf(message)
        if (archiveToast.visible)
            archiveToast.timer.restart()
        else
            archiveToast.open()
    }

    function checkFailedTextOf(message) {
        var text = inCurrentLanguage(message)
        return text !== "" ? text : qsTr("Cannot connect to server")
    }

    function showCheckFailed(message) {
        checkFailedMessage = textOf(message)
        if (checkFailedNotice.visible)
            checkFailedTimer.restart()
        else
            checkFailedNotice.open()
    }

    function openPendingInstallPrompt() {
        var prompt = demand(pendingInstallLoader)
        prompt.beforeSignIn = authPage !== "main"
        prompt.installChosen = false
        prompt.open()
    }

    function requestManualUpdateCheck() {
        if (UpdateManager.hasPendingInstall)
            openPendingInstallPrompt()
        else if (UpdateManager.isDownloading)
            showCheckFailed(qsTr("Update is downloading, please install later"))
        else
            UpdateManager.checkUpdate(true)
    }

    function startCasdoorLoginFlow() {
        if (authPage === "login")
            loginPage.startLogin()
    }

    function openServerSelectDialog() {
        var dialog = demand(serverSelectLoader)
        dialog.useOwnServer = AppConfig.isTestEnv() === true
        dialog.open()
    }

    function switchToSecurityDomain(domainCode, pubKey, domainName) {
        var code = textOf(domainCode)
        var key = textOf(pubKey)
        var detail = made(detailLoader)
        detail.domainName = textOf(domainName)
        detail.domainPubKey = key
        detail.domainDetailLoading = false
        // Last: a new code is what makes the page reset and reload.
        detail.currentDomainCode = code
        selectedDomainCode = code
        selectedDomainPubKey = key
        currentPage = "securityDomainDetail"
        return true
    }

    function resetCdrcUserState() {
        selectedDomainCode = ""
        selectedDomainPubKey = ""
        var sidebar = made(sidebarLoader)
        sidebar.domainList = []
        sidebar.domainRefreshing = false
        var detail = made(detailLoader)
        detail.domainName = ""
        detail.domainPubKey = ""
        detail.domainDetailLoading = false
        // Last, as on a switch: the empty code resets the page.
        detail.currentDomainCode = ""
    }

    function clearLoginRetries() {
        loginRetryTimer.stop()
        loginRetryCount = 0
        showLoginError = false
        loginErrorMessage = ""
    }

    // A failed sign-in or sign-in page load: up to three attempts 800 ms
    // apart, then the error overlay.
    function handleLoginFailure(message, pageLoadFailed) {
        if (authPage !== "login")
            return
        loginRetryCount += 1
        if (loginRetryCount < maxLoginRetries) {
            loginRetryTimer.restart()
            return
        }
        if (pageLoadFailed)
            loginErrorMessage = qsTr("Cannot load login page, please check network connection")
        else
            loginErrorMessage = textOf(message) !== "" ? textOf(message) : qsTr("Login failed, please check network and retry")
        showLoginError = true
    }

    function handleLoginSuccess(user) {
        clearLoginRetries()
        currentUser = user
        Theme.DataManager.currentUser = user
        CdrcBridge.setCurrentUser(textOf(user.authUserId), textOf(user.userName), textOf(user.token), "")
        resetCdrcUserState()
        CdrcBridge.loadDomainList()
        made(messageCenterLoader).fetchUnreadCount()
        made(regularUpdateLoader)  // it opens itself for announcements from now on
        authPage = "main"
        ArrearsManager.getArrearsOverview(textOf(user.token))
    }

    function handleLogout() {
        if (logoutInProgress)
            return
        clearLoginRetries()
        logoutInProgress = true
        if (supportChat)
            supportChat.close()
        loginPage.clearState()
        CasdoorHelper.logout()
    }

    function finishLogout() {
        logoutInProgress = false
        CdrcBridge.clearCurrentUser()
        resetCdrcUserState()
        currentUser = null
        Theme.DataManager.currentUser = null
        Theme.DataManager.arrearsOverviewData = ({})
        isAccountArrears = false
        isAccountPaused = false
        arrearsBannerOpen = false
        currentPage = "home"
        unreadMessageCount = 0
        authPage = "login"
    }

    function startUp() {
        if (UpdateManager.hasPendingInstall)
            openPendingInstallPrompt()
        else
            UpdateManager.checkUpdate(false)
        Theme.DataManager.currentUser = currentUser
        // A sign-in link handed over at start can complete its sign-in before
        // the first frame: the window has then left the sign-in page.
        if (authPage !== "login")
            return
        startCasdoorLoginFlow()
        if (!AppConfig.startedAfterServerSwitch())
            openServerSelectDialog()
    }

    function enterLoginPage() {
        startCasdoorLoginFlow()
        openServerSelectDialog()
    }

    function toggleSupportChat() {
        var chat = made(supportChatLoader)
        if (chat.visible)
            chat.close()
        else
            chat.open()
    }

    function refreshBillingStatus() {
        if (isLoggedIn && (isAccountArrears || isAccountPaused))
            ArrearsManager.getArrearsOverview(textOf(currentUser.token))
    }

    // The first frame shows the window before any of start-up's work (the
    // update check, the sign-in start, the server choice) runs; that work
    // runs on the pass after it, the deferred parts are made in the background.
    onFrameSwapped: {
        if (!startUpQueued) {
            startUpQueued = true
            Qt.callLater(startUp)
        }
        if (!deferredPartsWanted)
            deferredPartsWanted = true
    }
    onAuthPageChanged: {
        if (authPage === "login")
            Qt.callLater(enterLoginPage)
    }
    onActiveChanged: {
        if (active)
            refreshBillingStatus()
    }
    onShowLoginErrorChanged: {
        if (showLoginError)
            demand(loginErrorLoader)
    }

    Timer {
        id: loginRetryTimer
        interval: 800
        onTriggered: window.startCasdoorLoginFlow()
    }

    Connections {
        target: Theme.DataManager
        function onUserLoggedOut() { window.handleLogout() }
    }

    Connections {
        target: CasdoorHelper
        function onLoginSuccess(user) { window.handleLoginSuccess(user) }
        function onLoginFailed(errorMessage) { window.handleLoginFailure(errorMessage, false) }
        function onLogoutCompleted() {
            if (window.logoutInProgress)
                window.finishLogout()
        }
        function onLogoutFailed(errorMessage) { console.warn("Sign-out failed: " + errorMessage) }
    }

    Connections {
        target: CdrcBridge
        function onDomainListLoaded(domains) {
            var sidebar = window.made(sidebarLoader)
            sidebar.domainList = domains
            sidebar.domainRefreshing = false
        }
        function onDataSynced() {
            if (window.selectedDomainCode !== "")
                window.made(detailLoader).reloadAllData()
        }
        function onDomainCreated(operationId, domainCode) {
            window.made(formLoader).resetForm()
            window.switchToSecurityDomain(domainCode, "", "")
            window.made(detailLoader).showGuide()
            CdrcBridge.loadDomainList()
        }
        function onDomainCreateFailed(operationId, notification) {
            window.made(formLoader).isSubmitting = false
            window.showBridgeError(notification, qsTr("Security domain creation failed"), qsTr("Security Domain Creation"))
            CdrcBridge.loadDomainList()
        }
        function onCoreErrorOccurred(notification) {
            window.showBridgeError(notification, qsTr("Database encryption initialization failed"), qsTr("Database Encryption"))
        }
        function onDomainClosed(operationId, domainCode) {
            CdrcBridge.loadDomainList()
            if (domainCode === window.selectedDomainCode)
                CdrcBridge.loadDomainSummary(domainCode)
        }
        function onDomainDeleted(operationId, domainCode) {
            var detail = window.made(detailLoader)
            detail.domainPubKey = ""
            detail.domainName = ""
            detail.currentDomainCode = ""
            window.selectedDomainCode = ""
            window.selectedDomainPubKey = ""
            window.currentPage = "home"
            CdrcBridge.loadDomainList()
        }
        function onDomainArchived(operationId, domainCode) {
            window.showArchiveToast(qsTr("Archived successfully"))
            CdrcBridge.loadDomainList()
            if (domainCode === window.selectedDomainCode)
                CdrcBridge.loadDomainSummary(domainCode)
        }
        function onDomainArchiveFailed(operationId, domainCode, notification) {
            window.showBridgeError(notification, qsTr("Failed to archive security domain"), qsTr("Archive Security Domain"))
        }
        function onDomainUnarchived(operationId, domainCode) {
            window.showArchiveToast(qsTr("Restored successfully"))
            CdrcBridge.loadDomainList()
            if (domainCode === window.selectedDomainCode)
                CdrcBridge.loadDomainSummary(domainCode)
        }
        function onDomainUnarchiveFailed(operationId, domainCode, notification) {
            window.showBridgeError(notification, qsTr("Failed to restore security domain"), qsTr("Restore Security Domain"))
        }
        function onMessageReadFailed(operationId, messageCode, notification) {
            window.showBridgeError(notification, qsTr("Failed to mark message as read"), qsTr("Message"))
        }
        function onAllMessagesReadFailed(operationId, notification) {
            window.showBridgeError(notification, qsTr("Failed to mark all messages as read"), qsTr("Message"))
        }
        function onMessageDeleteFailed(operationId, messageCode, notification) {
            window.showBridgeError(notification, qsTr("Failed to delete message"), qsTr("Message"))
        }
    }

    Connections {
        target: UpdateManager
        // The check at start can be answered before the regular dialog is
        // made: it is made now and keeps the offer until it may open.
        // The same for the forced dialog, made on its first announcement.
        function onUpdateAvailable(version, desc, force) {
            if (!force && !window.regularUpdateDialog)
                window.made(regularUpdateLoader).announce(version, force)
            else if (force && !window.forcedUpdateDialog)
                window.demand(forcedUpdateLoader).announce(version, force)
        }
        function onNoUpdateAvailable() { upToDateNotice.open() }
        function onCheckUpdateFailed(message) { window.showCheckFailed(message) }
        function onPendingInstallReminder(filePath) {
            if (!window.shown(window.regularUpdateDialog) && !window.shown(window.forcedUpdateDialog))
                window.openPendingInstallPrompt()
        }
    }

    Connections {
        target: ArrearsManager
        function onArrearsOverviewFetched(result) {
            var r = result || {}
            Theme.DataManager.arrearsOverviewData = r
            window.isAccountArrears = r.isArrears === true
            window.isAccountPaused = r.isPaused === true
            window.arrearsBannerOpen = window.isAccountArrears || window.isAccountPaused
        }
        function onArrearsOverviewFetchFailed(error) { console.warn("Billing status unavailable: " + error) }
    }

    VendorLine {
        id: vendorLineMeasure
        visible: false
    }

    // The sidebar, made after the first frame in the background, or at once
    // by a sign-in before then; made once and kept.
    Loader {
        id: sidebarLoader
        width: window.sidebarWidth
        height: parent.height
        active: window.deferredPartsWanted || window.authPage === "main"
        asynchronous: window.authPage !== "main"
        sourceComponent: Sidebar {
            id: sidebar
            objectName: "sidebar"
            visible: window.authPage === "main"
            currentUser: window.currentUser
            currentUserAvatar: window.currentUserAvatar
            selectedDomainCode: window.selectedDomainCode
            unreadMessageCount: window.unreadMessageCount
            onCreateDomainRequested: window.currentPage = "createSecurityDomain"
            onDomainSelected: function(domainCode, pubKey, name) { window.switchToSecurityDomain(domainCode, pubKey, name) }
            onPageRequested: function(page) { window.currentPage = page }
            onLogoutRequested: Theme.DataManager.logoutUser()
            onMinimizeWindowRequested: window.showMinimized()
            onRefreshDomainsRequested: {
                sidebar.domainRefreshing = true
                CdrcBridge.loadDomainList()
                CdrcBridge.refresh()
            }
        }
    }

    Item {
        id: mainArea
        objectName: "mainArea"
        x: window.sidebarWidth
        width: Math.max(window.mainContentMinWidth, Math.min(window.mainContentMaxWidth, window.width - window.sidebarWidth))
        height: parent.height
        visible: window.authPage === "main"

        readonly property real pagesTop: arrearsBanner.visible ? arrearsBanner.y + arrearsBanner.height + 8 : 0

        Item {
            id: homePage
            objectName: "homePage"
            anchors.fill: parent
            anchors.topMargin: mainArea.pagesTop
            visible: window.currentPage === "home"

            Text {
                anchors.centerIn: parent
                text: qsTr("Welcome to Cindrel Console")
                font.pixelSize: Theme.Typography.h1
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textSecondary
            }
        }

        PageLoader {
            id: formLoader
            pageKey: "createSecurityDomain"
            objectNameOfItem: "createSecurityDomainForm"
            source: "qrc:/Cindrel/Pages/SecurityDomainForm.qml"
            onLoaded: item.currentUser = Qt.binding(function() { return window.currentUser })
        }
        Connections {
            target: formLoader.item
            function onVisibleChanged() {
                if (formLoader.item.visible)
                    formLoader.item.resetForm()
            }
            function onSubmit() {
                var form = formLoader.item
                CdrcBridge.createDomain({
                    domainName: form.domainName,
                    payer: form.payer,
                    remarks: form.description,
                    visibleUsers: form.visibleUsers
                })
            }
        }

        PageLoader {
            id: detailLoader
            pageKey: "securityDomainDetail"
            objectNameOfItem: "securityDomainDetail"
            source: "qrc:/Cindrel/Pages/SecurityDomainDetail.qml"
            onLoaded: item.currentUser = Qt.binding(function() { return window.currentUser })
        }
        Connections {
            target: detailLoader.item
            function onInstantiateRequested() { window.made(instantiationHelpLoader).open() }
            function onContactSupportRequested() { window.toggleSupportChat() }
            function onArchiveRequested() { CdrcBridge.archiveDomain(window.selectedDomainCode) }
            function onRestoreRequested() { CdrcBridge.unarchiveDomain(window.selectedDomainCode) }
            function onErrorOccurred(message, title) { window.showError(message, title) }
        }

        PageLoader {
            id: messageCenterLoader
            pageKey: "messageCenter"
            objectNameOfItem: "messageCenter"
            source: "qrc:/Cindrel/Pages/MessageCenter.qml"
        }
        Connections {
            target: messageCenterLoader.item
            function onUnreadCountFetched(count) { window.unreadMessageCount = count }
            function onUnreadMessageMarkedRead() {
                if (window.unreadMessageCount > 0)
                    window.unreadMessageCount -= 1
            }
            function onAllMessagesMarkedRead() { window.unreadMessageCount = 0 }
        }

        PageLoader {
            id: settingsLoader
            pageKey: "settings"
            objectNameOfItem: "settingsPage"
            source: "qrc:/Cindrel/Pages/SettingsPage.qml"
        }

        PageLoader {
            id: aboutLoader
            pageKey: "about"
            objectNameOfItem: "aboutPage"
            source: "qrc:/Cindrel/Pages/AboutPage.qml"
            onLoaded: {
                item.userAgreementUrl = Qt.binding(function() { return window.userAgreementUrl })
                item.historyVersionUrl = Qt.binding(function() { return window.historyVersionUrl })
            }
        }
        Connections {
            target: aboutLoader.item
            function onCheckUpdateRequested() { window.requestManualUpdateCheck() }
        }

        // The billing banner: stays until the status changes.
        Rectangle {
            id: arrearsBanner
            objectName: "arrearsBanner"
            readonly property real maxWidth: Math.max(320, mainArea.width - 48)
            readonly property real textMaxWidth: maxWidth - 60
            readonly property bool wraps: bannerMetrics.advanceWidth > textMaxWidth

            visible: window.arrearsBannerOpen
            z: 10
            y: 12
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(maxWidth, bannerText.width + 60)
            height: Math.max(44, bannerText.height + 24)
            radius: 8
            color: Theme.Colors.dangerBackground
            border.color: Theme.Colors.dangerBorder

            TextMetrics {
                id: bannerMetrics
                font: bannerText.font
                text: window.arrearsAlertMessage
            }

            Rectangle {
                x: 16
                y: 12
                width: 18
                height: 18
                radius: 9
                color: "transparent"
                border.width: 1.5
                border.color: Theme.Colors.dangerText
                Text {
                    anchors.centerIn: parent
                    text: "!"
                    color: Theme.Colors.dangerText
                    font.pixelSize: Theme.Typography.small
                    font.family: Theme.Typography.fontFamily
                    font.bold: true
                }
            }

            Text {
                id: bannerText
                objectName: "arrearsBannerText"
                x: 44
                y: 12
                width: arrearsBanner.wraps ? arrearsBanner.textMaxWidth : bannerMetrics.advanceWidth + 2
                wrapMode: arrearsBanner.wraps ? Text.Wrap : Text.NoWrap
                textFormat: Text.RichText
                color: Theme.Colors.dangerText
                font.pixelSize: Theme.Typography.caption
                font.family: Theme.Typography.fontFamily
                text: {
                    var escaped = window.arrearsAlertMessage.replace(/&/g, "&amp;").replace(/</g, "&lt;")
                    var link = window.arrearsBillLinkText.replace(/&/g, "&amp;").replace(/</g, "&lt;")
                    return escaped.replace(link, "<a href=\"bill\" style=\"color:" + Theme.Colors.dangerText + "; text-decoration:underline\">" + link + "</a>")
                }
                onLinkActivated: Qt.openUrlExternally(window.arrearsBillUrl)

                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
        }

        // Backdrop of the dialogs that dim only the main content area.
        Rectangle {
            id: mainBackdrop
            objectName: "mainBackdrop"
            anchors.fill: parent
            z: 20
            color: Theme.Colors.overlayDim
            visible: window.shown(window.instantiationHelpDialog) || window.shown(window.regularUpdateDialog)
                     || (window.shown(window.pendingInstallPrompt) && !window.pendingInstallPrompt.beforeSignIn)
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    if (window.instantiationHelpDialog)
                        window.instantiationHelpDialog.close()
                    if (window.regularUpdateDialog)
                        window.regularUpdateDialog.close()
                    if (window.pendingInstallPrompt && !window.pendingInstallPrompt.beforeSignIn)
                        window.pendingInstallPrompt.close()
                }
            }
        }

        Loader {
            id: instantiationHelpLoader
            active: window.deferredPartsWanted
            asynchronous: true
            source: "qrc:/Cindrel/Dialogs/InstantiationHelpDialog.qml"
            onLoaded: {
                item.parent = mainArea
                item.modal = false
                item.z = 21
            }
        }

        Loader {
            id: regularUpdateLoader
            active: window.deferredPartsWanted
            asynchronous: true
            source: "qrc:/Cindrel/Dialogs/UpdateDialog.qml"
            onLoaded: {
                item.objectName = "regularUpdateDialog"
                item.parent = mainArea
                item.modal = false
                item.forceMode = false
                item.autoOpenEnabled = Qt.binding(function() { return window.authPage === "main" })
            }
        }
        Connections {
            target: regularUpdateLoader.item
            function onContactCustomerServiceRequested() { window.toggleSupportChat() }
        }
    }

    // The help button and the support chat.
    Rectangle {
        id: helpButton
        objectName: "helpButton"
        visible: window.authPage === "main"
        z: 50
        width: 35
        height: 35
        radius: 17.5
        anchors.right: parent.right
        anchors.rightMargin: 15
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        color: helpArea.pressed ? Qt.darker(Theme.Colors.primary, 1.3)
                                : helpArea.containsMouse ? Qt.lighter(Theme.Colors.primary, 1.2) : Theme.Colors.primary
        Behavior on color { ColorAnimation { duration: 120 } }

        Image {
            anchors.centerIn: parent
            source: "qrc:/icons/icon-customer-service-white.svg"
            sourceSize: Qt.size(18, 18)
            width: 18
            height: 18
        }
        MouseArea {
            id: helpArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: window.toggleSupportChat()
        }
        ToolTip.visible: helpArea.containsMouse
        ToolTip.delay: 500
        ToolTip.text: qsTr("Help")
    }

    Loader {
        id: supportChatLoader
        active: window.deferredPartsWanted
        asynchronous: true
        source: "qrc:/Cindrel/Dialogs/CustomerServiceDialog.qml"
        onLoaded: {
            item.objectName = "supportChat"
            item.parent = Overlay.overlay
            item.x = Qt.binding(function() { return helpButton.x + helpButton.width - item.width })
            item.y = Qt.binding(function() { return Math.max(8, helpButton.y - 8 - item.height) })
        }
    }

    // The sign-in page fills the window above the main area.
    CasdoorWebView {
        id: loginPage
        objectName: "loginPage"
        anchors.fill: parent
        z: 100
        visible: window.authPage === "login"
        webContentSuppressed: window.webContentMustHide
        onAuthCodeReceived: function(code, state) { CasdoorHelper.handleAuthCode(code, state) }
        // Its loginFailed then takes the way of every failed sign-in.
        onAuthErrorReceived: function(error, description) { CasdoorHelper.handleAuthError(error, description) }
        onLoadError: function(errorMsg) { window.handleLoginFailure(errorMsg, true) }
    }

    // The sign-in error layer, made at the first failure that shows it.
    Loader {
        id: loginErrorLoader
        anchors.fill: parent
        z: 101
        active: false
        sourceComponent: Rectangle {
            objectName: "loginErrorOverlay"
            visible: window.showLoginError && window.authPage === "login"
            color: Theme.Colors.backgroundSidebar

            MouseArea { anchors.fill: parent }

            Column {
                anchors.centerIn: parent
                width: 320
                spacing: 16

                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTr("Login Failed")
                    font.pixelSize: Theme.Typography.h2
                    font.family: Theme.Typography.fontFamily
                    font.bold: true
                    color: Theme.Colors.textHeading
                }
                Text {
                    objectName: "loginErrorText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    // Servers' texts are shown as they are, never as markup.
                    textFormat: Text.PlainText
                    text: window.loginErrorMessage !== "" ? window.inCurrentLanguage(window.loginErrorMessage)
                                                          : qsTr("Network error, please check network and retry")
                    font.pixelSize: Theme.Typography.body
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textCaption
                }
                PrimaryButton {
                    objectName: "reloginButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Re-login")
                    onClicked: {
                        window.clearLoginRetries()
                        window.startCasdoorLoginFlow()
                    }
                }
            }
        }
    }
    // A loader of a window-wide popup made on demand; the popups lie in the
    // window's overlay layer.
    component PopupLoader: Loader {
        readonly property Item overlayLayer: Overlay.overlay
        active: false
    }

    PopupLoader {
        id: serverSelectLoader
        sourceComponent: ServerSelectDialog {
            objectName: "serverSelectDialog"
            parent: serverSelectLoader.overlayLayer
            onConnectRequested: function(ownServer) {
                if (!ownServer) {
                    AppConfig.selectServer("prod")
                    return
                }
                var addressDialog = window.demand(serverAddressLoader)
                addressDialog.address = AppConfig.isTestEnv() ? AppConfig.apiBaseUrl() : ""
                addressDialog.open()
            }
        }
    }

    PopupLoader {
        id: serverAddressLoader
        sourceComponent: ServerAddressDialog {
            objectName: "serverAddressDialog"
            parent: serverAddressLoader.overlayLayer
            onConfirmed: function(address) {
                var serverId = AppConfig.serverIdForBaseUrl(address)
                if (window.textOf(serverId) === "") {
                    hasError = true
                    return
                }
                close()
                AppConfig.selectServer(serverId)
            }
        }
    }

    PopupLoader {
        id: forcedUpdateLoader
        sourceComponent: UpdateDialog {
            objectName: "forcedUpdateDialog"
            parent: forcedUpdateLoader.overlayLayer
            forceMode: true
            onContactCustomerServiceRequested: window.toggleSupportChat()
            onClosed: Qt.quit()
        }
    }

    // The downloaded-update prompt. Before sign-in it covers the whole window
    // and declining it quits; after sign-in it lies in the main area.
    PopupLoader {
        id: pendingInstallLoader
        sourceComponent: BaseDialog {
            id: prompt
            objectName: "pendingInstallPrompt"

            property bool beforeSignIn: true
            property bool installChosen: false

            parent: beforeSignIn ? pendingInstallLoader.overlayLayer : mainArea
            modal: beforeSignIn
            dim: beforeSignIn
            z: 21
            dialogWidth: 448
            title: qsTr("Software Update")
            closePolicy: Popup.CloseOnEscape
            onClosed: {
                if (beforeSignIn && !installChosen)
                    Qt.quit()
            }

            Text {
                Layout.fillWidth: true
                text: qsTr("New version downloaded. Install now?")
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textHeading
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: qsTr("Version v") + UpdateManager.latestVersion
                font.pixelSize: Theme.Typography.caption
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textCaption
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: 24
                spacing: 12
                SecondaryButton {
                    objectName: "laterButton"
                    accent: true
                    text: qsTr("Later")
                    onClicked: prompt.close()
                }
                PrimaryButton {
                    objectName: "installNowButton"
                    text: qsTr("Install Now")
                    onClicked: {
                        prompt.installChosen = true
                        prompt.close()
                        UpdateManager.installUpdate()
                    }
                }
            }
        }
    }

    // The error card: not modal, no focus, closes after 4000 ms.
    Popup {
        id: errorCard
        objectName: "errorCard"
        parent: Overlay.overlay
        readonly property real maxWidth: Math.max(320, window.width - window.sidebarWidth - 48)
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        padding: 0
        width: Math.min(maxWidth, errorMetrics.advanceWidth + 60)
        height: Math.max(46, errorCardLabel.implicitHeight + 24)
        x: window.sidebarWidth + (mainArea.width - width) / 2
        y: 24
        onOpened: errorCardTimer.restart()

        enter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 }
            NumberAnimation { property: "y"; from: 4; to: 24; duration: 280; easing.type: Easing.OutCubic }
        }
        exit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 180 }
        }

        TextMetrics {
            id: errorMetrics
            font: errorCardLabel.font
            text: errorCardLabel.text
        }

        background: Rectangle {
            color: Theme.Colors.backgroundWhite
            radius: 8
            border.color: Theme.Colors.dangerBorder
        }

        contentItem: Item {
            Image {
                x: 16
                y: 15
                source: "qrc:/icons/icon-error.svg"
                sourceSize: Qt.size(16, 16)
                width: 16
                height: 16
            }
            Text {
                id: errorCardLabel
                text: window.errorCardTextOf(window.errorCardMessage, window.errorCardPrefix)
                x: 40
                y: 12
                width: errorCard.width - 56
                wrapMode: Text.WrapAnywhere
                font.pixelSize: Theme.Typography.caption
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textHeading
                lineHeight: 1.2
            }
        }

        Timer {
            id: errorCardTimer
            interval: 4000
            onTriggered: errorCard.close()
        }
    }

    // A page of the main area, made when the window wants its deferred
    // parts or when its key becomes current.
    component PageLoader: Loader {
        property string pageKey
        property string objectNameOfItem
        anchors.fill: parent
        anchors.topMargin: mainArea.pagesTop
        visible: window.currentPage === pageKey
        active: window.deferredPartsWanted || window.currentPage === pageKey
        asynchronous: window.currentPage !== pageKey
        onItemChanged: {
            if (item)
                item.objectName = objectNameOfItem
        }
    }

    component PillNotice: Popup {
        id: pill
        property string text
        property url iconSource: "qrc:/icons/icon-check-success.svg"
        property int closeAfter: 2000
        property alias timer: pillTimer

        parent: Overlay.overlay
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        padding: 0
        width: pillRow.width + 32
        height: 40
        x: window.sidebarWidth + (mainArea.width - width) / 2
        y: 60
        onOpened: pillTimer.restart()

        enter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 250 }
            NumberAnimation { property: "y"; from: 30; to: 60; duration: 400; easing.type: Easing.OutBack }
        }
        exit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 250 }
        }

        background: Rectangle {
            radius: 20
            color: Theme.Colors.backgroundWhite
            border.color: Theme.Colors.borderSeparator
        }

        contentItem: Item {
            Row {
                id: pillRow
                anchors.centerIn: parent
                spacing: 8
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: pill.iconSource
                    sourceSize: Qt.size(16, 16)
                    width: 16
                    height: 16
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: pill.text
                    font.pixelSize: Theme.Typography.caption
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textHeading
                }
            }
        }

        Timer {
            id: pillTimer
            interval: pill.closeAfter
            onTriggered: pill.close()
        }
    }

    PillNotice {
        id: archiveToast
        objectName: "archiveToast"
        text: window.archiveToastText
        closeAfter: 2000
    }

    PillNotice {
        id: upToDateNotice
        objectName: "upToDateNotice"
        text: qsTr("Already up to date")
        closeAfter: 3000
    }

    // The update-check failure notice.
    Popup {
        id: checkFailedNotice
        objectName: "checkFailedNotice"
        parent: Overlay.overlay
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        padding: 0
        width: 320
        height: 60
        x: window.sidebarWidth + (mainArea.width - width) / 2
        y: 60
        onOpened: checkFailedTimer.restart()

        background: Rectangle {
            radius: 8
            color: Theme.Colors.backgroundWhite
            border.color: Theme.Colors.dangerBorder
        }
        contentItem: Item {
            Image {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                source: "qrc:/icons/icon-warnning.svg"
                sourceSize: Qt.size(18, 18)
                width: 18
                height: 18
            }
            Text {
                id: checkFailedLabel
                x: 44
                width: parent.width - 60
                anchors.verticalCenter: parent.verticalCenter
                text: window.checkFailedTextOf(window.checkFailedMessage)
                elide: Text.ElideRight
                font.pixelSize: Theme.Typography.caption
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textError
            }
        }
        Timer {
            id: checkFailedTimer
            interval: 4000
            onTriggered: checkFailedNotice.close()
        }
    }
}
