import QtQuick 2.15
import QtQuick.Controls 2.15
import QtWebView
import Cindrel.Theme 1.0 as Theme

// The sign-in page: the sign-on server's authorisation page in a web view.
// It follows the server's redirects, catches code and state at the program's
// redirect address, checks the state against the one CasdoorHelper issued
// and hands over only a code whose state passed that check. A redirect that
// brings the server's error instead (consent or scope refused), or neither a
// code nor an error, ends the sign-in at once.
Rectangle {
    id: root

    property bool webContentSuppressed: false
    property bool pageContentReady: false
    property bool codeAlreadyReceived: false
    property bool isLoginFlowActive: false
    property bool hasNotifiedReady: false
    property bool pendingHandover: false
    property string pendingHandoverCode: ""
    property string pendingHandoverState: ""
    property string pendingCode: ""
    property string pendingState: ""
    property bool hideWebContentDuringHandover: false
    property int retryCount: 0
    property int maxRetries: 2
    property int deferredHandoverProbeMs: 1200
    // How long one attempt may take to show the sign-in page. The engine
    // itself waits for ever on a server that takes the connection and never
    // answers; an unreachable one fails within seconds. The watch ends as
    // soon as the page shows (see noteReady), so a slow page that is arriving
    // is not cut; 30 s is far beyond what a sign-on page takes to start
    // showing, as long as the sign-in exchange is given (CasdoorHelper).
    property int pageLoadTimeoutMs: 30000
    property string expectedRedirectUri: ""
    property string expectedStateValue: ""
    // The view is being emptied (about:blank) and the engine has not yet
    // reported the end of that navigation; a sign-in address loaded meanwhile
    // is dropped when the blank page commits, so loading waits for it.
    property bool emptyingView: false
    property bool loadAfterEmptying: false
    // A sign-in address is loading and nothing of it shows yet.
    readonly property bool awaitingSignInPage: isLoginFlowActive && !pageContentReady && !pendingHandover
                                               && !codeAlreadyReceived
    readonly property bool webContentOnScreen: visible && !webContentSuppressed && !hideWebContentDuringHandover
                                               && !codeAlreadyReceived && pageContentReady
    // The macOS engine reports every response with a body as a successful
    // load, whatever its HTTP status.
    readonly property bool backendReportsHttpErrors: Qt.platform.os !== "osx" && Qt.platform.os !== "macos"
    readonly property string currentUrl: webView.url.toString()
    readonly property string statusText: codeAlreadyReceived || hideWebContentDuringHandover
                                         ? qsTr("Signing in...") : qsTr("Loading sign-in page...")

    signal authCodeReceived(string code, string state)
    signal loadError(string errorMsg)
    // The sign-on server answered without a code: its `error` and
    // `error_description` (both empty when the redirect brought neither).
    signal authErrorReceived(string error, string description)

    color: Theme.Colors.backgroundSidebar

    function stopTimers() {
        startTimer.stop()
        retryTimer.stop()
        extractionTimer.stop()
        deferredTimer.stop()
    }

    function clearPending() {
        pendingHandover = false
        pendingHandoverCode = ""
        pendingHandoverState = ""
        pendingCode = ""
        pendingState = ""
    }

    function resetFlow() {
        stopTimers()
        loadAfterEmptying = false
        codeAlreadyReceived = false
        clearPending()
        hasNotifiedReady = false
        isLoginFlowActive = false
        hideWebContentDuringHandover = false
        pageContentReady = false
        retryCount = 0
    }

    function stopAndEmpty() {
        webView.stop()
        // Blanking an empty view would start a navigation of its own that can
        // still be running when the sign-in address is loaded.
        var current = webView.url.toString()
        if (current !== "" && current !== "about:blank") {
            emptyingView = true
            webView.url = "about:blank"
        }
    }

    function startLogin() {
        resetFlow()
        expectedRedirectUri = typeof CasdoorHelper.getRedirectUri === "function" ? CasdoorHelper.getRedirectUri() : ""
        expectedStateValue = ""
        stopAndEmpty()
        startTimer.start()
    }

    function clearState() {
        resetFlow()
        expectedRedirectUri = ""
        expectedStateValue = ""
        stopAndEmpty()
    }

    function loadSignInPage() {
        if (emptyingView) {
            loadAfterEmptying = true
            return
        }
        var address = CasdoorHelper.getSigninUrl()
        expectedStateValue = CasdoorHelper.getStateValue()
        isLoginFlowActive = true
        webView.url = address
    }

    // Address rules.
    function normalizeAddress(address) {
        var s = address === undefined || address === null ? "" : String(address)
        var q = s.indexOf("?")
        if (q >= 0)
            s = s.substring(0, q)
        var h = s.indexOf("#")
        if (h >= 0)
            s = s.substring(0, h)
        return s.replace(/\/+$/, "")
    }

    function isRedirectAddress(address) {
        var expected = normalizeAddress(expectedRedirectUri)
        if (expected === "")
            return false
        var n = normalizeAddress(address)
        return n === expected || n.indexOf(expected + "/") === 0
    }

    function decoded(text) {
        try {
            return decodeURIComponent(text).trim()
        } catch (e) {
            return String(text).trim()
        }
    }

    function callbackPathState(address) {
        var expected = normalizeAddress(expectedRedirectUri)
        var n = normalizeAddress(address)
        if (expected === "" || n.indexOf(expected + "/") !== 0)
            return ""
        return decoded(n.substring(expected.length + 1).split("/")[0])
    }

    // `formEncoded`: "+" stands for a blank, as in the error parameters the
    // server writes in form encoding.
    function paramIn(part, key, formEncoded) {
        var items = part.split("&")
        for (var i = 0; i < items.length; ++i) {
            if (items[i].indexOf(key + "=") === 0) {
                var value = items[i].substring(key.length + 1)
                return decoded(formEncoded ? value.replace(/\+/g, " ") : value)
            }
        }
        return ""
    }

    // The first value of `key` in the query, else in the fragment.
    function addressParam(address, key, formEncoded) {
        var s = String(address)
        var h = s.indexOf("#")
        var fragment = h >= 0 ? s.substring(h + 1) : ""
        var beforeFragment = h >= 0 ? s.substring(0, h) : s
        var q = beforeFragment.indexOf("?")
        var query = q >= 0 ? beforeFragment.substring(q + 1) : ""
        var value = paramIn(query, key, formEncoded === true)
        return value !== "" ? value : paramIn(fragment, key, formEncoded === true)
    }

    function isSignOnCallback(address) {
        var endpoint = String(CasdoorHelper.getEndpoint()).replace(/\/+$/, "")
        return endpoint !== "" && String(address).indexOf(endpoint + "/callback") === 0
    }

    function isHttpAddress(address) {
        var s = String(address)
        return s.indexOf("http://") === 0 || s.indexOf("https://") === 0
    }

    function noteReady() {
        if (!isLoginFlowActive || codeAlreadyReceived || hideWebContentDuringHandover)
            return
        hasNotifiedReady = true
        pageContentReady = true
    }

    // A state that cannot be checked, or that differs: the flow stops and
    // nothing of this redirect is kept, so no later timer hands it over.
    function failState(message) {
        isLoginFlowActive = false
        stopAndEmpty()
        pageContentReady = false
        clearPending()
        deferredTimer.stop()
        extractionTimer.stop()
        loadError(message)
    }

    // The redirect address brought no code: the server's error, accepted
    // only with the expected state, or nothing at all. Either way the flow
    // ends now and nothing pending is handed over later.
    function endWithoutCode(error, description, state) {
        if (error !== "") {
            var expected = expectedStateValue.trim()
            if (expected === "") {
                failState("OAuth state missing")
                return
            }
            if (state !== expected) {
                failState("OAuth state mismatch")
                return
            }
        }
        isLoginFlowActive = false
        deferredTimer.stop()
        extractionTimer.stop()
        clearPending()
        stopAndEmpty()
        pageContentReady = false
        authErrorReceived(error, description)
    }

    function handOver(code, state) {
        codeAlreadyReceived = true
        isLoginFlowActive = false
        extractionTimer.stop()
        deferredTimer.stop()
        clearPending()
        hideWebContentDuringHandover = false
        authCodeReceived(code, state)
    }

    function blankCallbackPage() {
        hideWebContentDuringHandover = true
        webView.stop()
        webView.url = "about:blank"
        deferredTimer.restart()
    }

    function onAddressChanged(address) {
        // The engine may announce one address twice; after a hand-over or a
        // stopped flow nothing more is caught.
        if (codeAlreadyReceived || !isLoginFlowActive)
            return
        var atRedirect = isRedirectAddress(address)
        var atSignOnCallback = !atRedirect && isSignOnCallback(address)
        var code = addressParam(address, "code")
        var state = addressParam(address, "state")
        if (atRedirect) {
            var pathState = callbackPathState(address)
            if (pathState !== "")
                state = pathState
            var error = addressParam(address, "error", true)
            if (error !== "") {
                endWithoutCode(error, addressParam(address, "error_description", true), state)
                return
            }
        }
        if (code === "" && pendingHandover && atRedirect) {
            code = pendingHandoverCode
            state = pendingHandoverState
        }
        if (code === "") {
            if (atRedirect)
                endWithoutCode("", "", state)
            return
        }
        pendingHandover = true
        pendingHandoverCode = code
        pendingHandoverState = state
        if (atSignOnCallback || !atRedirect)
            return
        var expected = expectedStateValue.trim()
        if (expected === "") {
            failState("OAuth state missing")
            return
        }
        if (state !== expected) {
            failState("OAuth state mismatch")
            return
        }
        pendingHandoverState = state
        pendingCode = code
        pendingState = state
        deferredTimer.restart()
    }

    // `stillLoading`: the engine has not ended this load itself (the
    // watchdog ended it), so it is stopped here, before anyone hears of it.
    function onLoadFailed(address, errorText, stillLoading) {
        if (isRedirectAddress(address)) {
            // Only while a code may still be handed over; a flow that has
            // ended stays as it ended.
            if (isLoginFlowActive || pendingHandover || codeAlreadyReceived)
                blankCallbackPage()
            return
        }
        if (!isLoginFlowActive)
            return
        isLoginFlowActive = false
        pageContentReady = false
        if (retryCount < maxRetries) {
            ++retryCount
            stopAndEmpty()
            retryTimer.start()
            return
        }
        if (stillLoading)
            stopAndEmpty()
        loadError(errorText)
    }

    function origin(address) {
        // Scheme, host and port: nothing of the path, the query (which
        // carries the state) or a user name goes to the log.
        var m = /^([a-z][a-z0-9+.-]*:\/\/)(?:[^\/?#@]*@)?([^\/?#]*)/i.exec(String(address))
        return m ? m[1] + m[2] : ""
    }

    function onPageLoadTimedOut() {
        if (!awaitingSignInPage)
            return
        var address = webView.url.toString()
        var seconds = pageLoadTimeoutMs / 1000
        console.warn("[CasdoorWebView] sign-in page load timed out: no page from " + origin(address) + " within "
                     + seconds + " s (attempt " + (retryCount + 1) + " of " + (maxRetries + 1) + ")")
        onLoadFailed(address, "Timed out: the sign-in page did not load within " + seconds + " s", true)
    }

    function onViewEmptied() {
        if (!emptyingView)
            return
        emptyingView = false
        if (loadAfterEmptying) {
            loadAfterEmptying = false
            loadSignInPage()
        }
    }

    // A navigation that was under way when the view was emptied (a redirect
    // the engine was still following) can end after the blank page was asked
    // for and replace it; the blank page then never reports. The view is
    // emptied again, so a sign-in waiting for it goes on.
    function onOtherLoadEnded() {
        if (emptyingView && webView.url.toString() !== "about:blank")
            webView.url = "about:blank"
    }

    function onLoadSucceeded(address) {
        if (isHttpAddress(address) && !hasNotifiedReady)
            noteReady()
        if (isRedirectAddress(address) && pendingHandover && !codeAlreadyReceived) {
            if (!backendReportsHttpErrors) {
                blankCallbackPage()
                return
            }
            // The server really serves a page here: let the user finish it;
            // its next redirect is caught again.
            deferredTimer.stop()
            extractionTimer.stop()
            hideWebContentDuringHandover = false
            pageContentReady = true
            return
        }
        if (pendingCode !== "" && !codeAlreadyReceived)
            extractionTimer.restart()
    }

    Timer {
        id: startTimer
        interval: 300
        onTriggered: {
            webView.deleteAllCookies()
            root.loadSignInPage()
        }
    }

    // Bound on one attempt: runs while a sign-in address loads and nothing
    // of it shows; a retry starts it afresh.
    Timer {
        id: pageLoadWatchdog
        interval: root.pageLoadTimeoutMs
        running: root.awaitingSignInPage
        onTriggered: root.onPageLoadTimedOut()
    }

    Timer {
        id: retryTimer
        interval: 1000
        onTriggered: root.loadSignInPage()
    }

    Timer {
        id: extractionTimer
        interval: 2000
        onTriggered: {
            if (root.codeAlreadyReceived || root.pendingCode === "")
                return
            if (webView.loading) {
                restart()
                return
            }
            var code = root.pendingCode
            var state = root.pendingState
            root.stopAndEmpty()
            root.handOver(code, state)
        }
    }

    Timer {
        id: deferredTimer
        interval: root.deferredHandoverProbeMs
        onTriggered: {
            if (!root.pendingHandover || root.codeAlreadyReceived || root.pendingCode === "")
                return
            var address = webView.url.toString()
            if (root.isRedirectAddress(address) || (address === "about:blank" && root.hideWebContentDuringHandover))
                root.handOver(root.pendingCode, root.pendingState)
        }
    }

    // Kept visible at all times: a native web view that starts hidden never
    // shows. It is moved out of view instead.
    WebView {
        id: webView
        objectName: "signInWebView"
        x: root.webContentOnScreen ? 0 : -(root.width + 64)
        y: 0
        width: root.width
        height: root.height
        httpUserAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"

        onUrlChanged: root.onAddressChanged(url.toString())
        onLoadProgressChanged: {
            if (loadProgress >= 30 && root.isHttpAddress(url.toString()) && !root.hasNotifiedReady)
                root.noteReady()
        }
        onLoadingChanged: function(loadRequest) {
            var address = loadRequest.url.toString()
            switch (loadRequest.status) {
            case WebView.LoadStartedStatus:
                root.hasNotifiedReady = false
                break
            case WebView.LoadSucceededStatus:
                root.onLoadSucceeded(address)
                break
            case WebView.LoadFailedStatus:
                root.onLoadFailed(address, loadRequest.errorString, false)
                break
            }
            if (address === "about:blank" && loadRequest.status !== WebView.LoadStartedStatus)
                root.onViewEmptied()
            else if (loadRequest.status !== WebView.LoadStartedStatus)
                root.onOtherLoadEnded()
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 16
        visible: !root.webContentOnScreen

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/icons/CindrelLogo.svg"
            sourceSize: Qt.size(72, 72)
            width: 72
            height: 72
        }
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 36
            height: 36
            running: parent.visible
        }
        Text {
            objectName: "signInStatusText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.statusText
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textSecondary
        }
    }
}
