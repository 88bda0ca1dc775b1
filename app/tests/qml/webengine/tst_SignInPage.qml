import QtQuick 2.15
import QtTest 1.15
import Cindrel.Auth 1.0

// The sign-in page in a real web-engine view against a fake sign-on server on
// 127.0.0.1. The authorisation address redirects the way each case needs;
// "/app/callback" is the program's redirect address.
Item {
    id: scene
    width: 1000
    height: 700

    Component {
        id: pageComponent
        CasdoorWebView { anchors.fill: parent }
    }

    SignalSpy { id: codeSpy; signalName: "authCodeReceived" }
    SignalSpy { id: errorSpy; signalName: "loadError" }
    SignalSpy { id: refusalSpy; signalName: "authErrorReceived" }

    TestCase {
        name: "SignInPage"
        when: windowShown

        property string base: ""
        property var page: null

        function init() {
            base = TestSupport.signOnBaseUrl()
            TestSupport.clearRequests()
            CasdoorHelper.clearCalls()
            CasdoorHelper.omitState = false
            CasdoorHelper.signinUrl = base + "/login/oauth/authorize"
            CasdoorHelper.redirectUri = base + "/app/callback"
            CasdoorHelper.endpoint = base
            TestSupport.routePage("/app/callback", 404, "<html><body>not found</body></html>")
            codeSpy.clear()
            errorSpy.clear()
            refusalSpy.clear()
        }

        function cleanup() {
            if (page)
                page.clearState()
            page = null
        }

        function startPage(properties) {
            page = createTemporaryObject(pageComponent, scene, properties || {})
            codeSpy.target = page
            errorSpy.target = page
            refusalSpy.target = page
            page.startLogin()
            return page
        }

        function issuedState() {
            return "state-" + CasdoorHelper.issuedStates
        }

        // The page's timers (start, retry, extraction, deferred hand-over).
        function pageTimers() {
            var timers = []
            for (var i = 0; i < page.resources.length; ++i) {
                var o = page.resources[i]
                if (o && o.hasOwnProperty("interval") && o.hasOwnProperty("triggeredOnStart"))
                    timers.push(o)
            }
            return timers
        }

        // Waits until nothing the page started can still act: none of its
        // timers runs and the view loads nothing. What the page reports after
        // that, it reports on its own, so the counts read then are final.
        function waitUntilSettled() {
            var timers = pageTimers()
            verify(timers.length >= 4, "the page's timers are found")
            var view = findChild(page, "signInWebView")
            verify(view !== null)
            tryVerify(function() {
                return !view.loading && timers.every(function(t) { return !t.running })
            }, TestSupport.waitBound, "the page's timers and loads end")
            // Signals the engine queued before it stopped are delivered.
            wait(0)
        }

        // One hand-over with the issued code and the state the redirect brought.
        function expectHandOver(code) {
            tryCompare(codeSpy, "count", 1, TestSupport.waitBound)
            compare(codeSpy.signalArguments[0][0], code)
            compare(codeSpy.signalArguments[0][1], issuedState())
            verify(page.codeAlreadyReceived)
            compare(page.webContentOnScreen, false)
            compare(page.statusText, "Signing in...")
            // Neither the deferred hand-over nor the extraction fallback adds a second one.
            waitUntilSettled()
            compare(codeSpy.count, 1)
            compare(errorSpy.count, 0)
        }

        function test_codeAndState_data() {
            return [
                { tag: "in the query", location: "/app/callback?code=abc123&state={state}" },
                { tag: "in the fragment", location: "/app/callback#code=abc123&state={state}" },
                { tag: "state as a callback path segment, another in the query",
                  location: "/app/callback/{state}?code=abc123&state=provider-own" },
                { tag: "percent-encoded code", location: "/app/callback?code=abc%31%32%33&state={state}" },
            ]
        }

        function test_codeAndState(data) {
            TestSupport.routeRedirect("/login/oauth/authorize", base + data.location)
            startPage()
            expectHandOver("abc123")
        }

        function test_trailingSlashOnTheConfiguredRedirect() {
            CasdoorHelper.redirectUri = base + "/app/callback/"
            TestSupport.routeRedirect("/login/oauth/authorize", base + "/app/callback?code=c1&state={state}")
            startPage()
            expectHandOver("c1")
        }

        function test_signOnServerCallbackIsOnlyAStep() {
            // The sign-on server's own callback carries a code of its own; only
            // the redirect address that follows hands one over.
            TestSupport.routeRedirect("/login/oauth/authorize", base + "/callback?code=step&state={state}")
            TestSupport.routeRedirect("/callback", base + "/app/callback?code=final&state={state}")
            startPage()
            expectHandOver("final")
            compare(TestSupport.requestCount("/callback"), 1)
        }

        function test_wrongState_data() {
            return [
                { tag: "mismatch", location: "/app/callback?code=abc&state=forged", error: "OAuth state mismatch" },
                { tag: "provider error with another state",
                  location: "/app/callback?error=access_denied&error_description=denied&state=forged",
                  error: "OAuth state mismatch" },
                { tag: "provider error without a state", location: "/app/callback?error=access_denied",
                  error: "OAuth state mismatch" },
            ]
        }

        function test_wrongState(data) {
            TestSupport.routeRedirect("/login/oauth/authorize", base + data.location)
            startPage()
            tryCompare(errorSpy, "count", 1, TestSupport.waitBound)
            compare(errorSpy.signalArguments[0][0], data.error)
            compare(page.pendingCode, "")
            compare(page.pendingHandover, false)
            // No timer hands the unchecked code over later.
            waitUntilSettled()
            compare(codeSpy.count, 0)
            compare(refusalSpy.count, 0, "an unchecked refusal is not taken as the provider's answer")
            compare(errorSpy.count, 1)
            compare(page.isLoginFlowActive, false)
        }

        function test_missingExpectedState_data() {
            return [
                { tag: "code", location: "/app/callback?code=abc&state={state}" },
                { tag: "provider error", location: "/app/callback?error=access_denied&state={state}" },
            ]
        }

        function test_missingExpectedState(data) {
            // The helper reports no state for the address it issued.
            CasdoorHelper.omitState = true
            TestSupport.routeRedirect("/login/oauth/authorize", base + data.location)
            startPage()
            tryCompare(errorSpy, "count", 1, TestSupport.waitBound)
            compare(errorSpy.signalArguments[0][0], "OAuth state missing")
            waitUntilSettled()
            compare(codeSpy.count, 0)
            compare(refusalSpy.count, 0)
            compare(errorSpy.count, 1)
        }

        // The page reported the redirect's outcome once and stopped: no
        // hand-over, no load error, nothing hidden behind "Signing in...".
        function expectFlowEndedWith(error, description) {
            tryCompare(refusalSpy, "count", 1, TestSupport.waitBound)
            compare(refusalSpy.signalArguments[0][0], error)
            compare(refusalSpy.signalArguments[0][1], description)
            compare(page.isLoginFlowActive, false)
            waitUntilSettled()
            compare(refusalSpy.count, 1)
            compare(codeSpy.count, 0)
            compare(errorSpy.count, 0)
            compare(page.codeAlreadyReceived, false)
            compare(page.pendingHandover, false)
            compare(page.hideWebContentDuringHandover, false)
            compare(page.statusText, "Loading sign-in page...")
        }

        // What a standard OpenID Connect provider sends back instead of a code
        // (its error in the query, form-encoded, with the state it was given
        // and its issuer), and a redirect that brings neither.
        function test_providerAnswersWithoutACode_data() {
            return [
                { tag: "scope refused",
                  location: "/app/callback?error=invalid_scope&error_description=The+requested+scope+is+invalid%2C+unknown%2C+or+malformed&state={state}&iss={issuer}",
                  error: "invalid_scope", description: "The requested scope is invalid, unknown, or malformed" },
                { tag: "error without a description", location: "/app/callback?error=server_error&state={state}",
                  error: "server_error", description: "" },
                { tag: "error in the fragment",
                  location: "/app/callback#error=access_denied&error_description=User%20cancelled&state={state}",
                  error: "access_denied", description: "User cancelled" },
                { tag: "state as a callback path segment, another in the query",
                  location: "/app/callback/{state}?error=temporarily_unavailable&state=provider-own",
                  error: "temporarily_unavailable", description: "" },
                { tag: "neither code nor error", location: "/app/callback?state={state}", error: "", description: "" },
                { tag: "bare redirect address", location: "/app/callback", error: "", description: "" },
            ]
        }

        function test_providerAnswersWithoutACode(data) {
            var location = data.location.replace("{issuer}", encodeURIComponent(base))
            TestSupport.routeRedirect("/login/oauth/authorize", base + location)
            startPage()
            expectFlowEndedWith(data.error, data.description)
        }

        // The window starts a sign-in that ended without a hand-over again
        // (its retries, "Re-login"), at once in this test, while the engine
        // may still be following the redirect that ended it: each attempt
        // loads a fresh authorisation address and ends the same way.
        function test_signInStartedAgainAtOnce_data() {
            return [
                { tag: "provider refusal", refused: true,
                  location: "/app/callback?error=access_denied&error_description=Denied&state={state}" },
                { tag: "state mismatch", refused: false, location: "/app/callback?code=abc&state=forged" },
            ]
        }

        function test_signInStartedAgainAtOnce(data) {
            TestSupport.routeRedirect("/login/oauth/authorize", base + data.location)
            var ended = data.refused ? refusalSpy : errorSpy
            startPage()
            for (var attempt = 1; attempt <= 3; ++attempt) {
                tryCompare(ended, "count", attempt, TestSupport.waitBound)
                compare(TestSupport.requestCount("/login/oauth/authorize"), attempt)
                compare(CasdoorHelper.callCount("getSigninUrl"), attempt)
                if (attempt < 3)
                    page.startLogin()
            }
            waitUntilSettled()
            compare(refusalSpy.count + errorSpy.count, 3)
            compare(codeSpy.count, 0)
        }

        // The provider shows its consent page; the user presses Cancel and the
        // provider sends the browser back with "access_denied".
        function test_consentRefused() {
            TestSupport.routePage("/login/oauth/authorize", 200,
                "<html><body><h1>Cindrel Console asks to read your profile</h1>"
                + "<form action=\"/login/oauth/consent\" method=\"get\">"
                + "<input type=\"hidden\" name=\"state\" value=\"{state}\">"
                + "<button id=\"deny\" name=\"decision\" value=\"deny\">Cancel</button>"
                + "<button id=\"allow\" name=\"decision\" value=\"allow\">Allow</button>"
                + "</form></body></html>")
            TestSupport.routeRedirect("/login/oauth/consent", base
                + "/app/callback?error=access_denied&error_description=The+resource+owner+denied+the+request&state={state}")
            startPage()
            var view = findChild(page, "signInWebView")
            tryCompare(page, "pageContentReady", true, TestSupport.waitBound)
            tryVerify(function() { return !view.loading }, TestSupport.waitBound, "the consent page has loaded")
            verify(page.webContentOnScreen, "the consent page is shown")
            view.runJavaScript("document.getElementById('deny').click()")
            expectFlowEndedWith("access_denied", "The resource owner denied the request")
            compare(TestSupport.requestCount("/login/oauth/consent"), 1)
        }

        function test_notFoundRedirectPage_data() {
            return [
                { tag: "with a body", body: "<html><body><h1>404</h1></body></html>" },
                { tag: "without a body", body: "" },
            ]
        }

        function test_notFoundRedirectPage(data) {
            TestSupport.routePage("/app/callback", 404, data.body)
            TestSupport.routeRedirect("/login/oauth/authorize", base + "/app/callback?code=nf&state={state}")
            startPage()
            expectHandOver("nf")
            compare(page.currentUrl, "about:blank")
        }

        function test_realPageAtTheRedirectAddressIsShown() {
            TestSupport.routePage("/app/callback", 200, "<html><body>Bind your phone</body></html>")
            TestSupport.routeRedirect("/login/oauth/authorize", base + "/app/callback?code=ph&state={state}")
            // The hand-over probe hands the code over when the page at the
            // redirect address has not loaded within its time; a loaded
            // machine can take longer than the usual 1.2 s to load it, and
            // this case is about the page once it has loaded.
            startPage({ deferredHandoverProbeMs: 60000 })
            tryCompare(page, "pageContentReady", true, TestSupport.waitBound)
            tryVerify(function() { return page.currentUrl.indexOf("/app/callback") >= 0 }, TestSupport.waitBound)
            waitUntilSettled()
            compare(codeSpy.count, 0, "nothing is handed over while the user stays on the page")
            verify(page.webContentOnScreen)
            compare(errorSpy.count, 0)
        }

        function test_slowLoad() {
            TestSupport.routePage("/login/oauth/authorize", 200, "<html><body>Sign in</body></html>", 2500)
            startPage()
            // The server holds its answer 2.5 s after the request arrives.
            tryVerify(function() { return TestSupport.requestCount("/login/oauth/authorize") === 1 }, TestSupport.waitBound)
            compare(page.pageContentReady, false)
            compare(page.webContentOnScreen, false)
            compare(page.statusText, "Loading sign-in page...")
            tryCompare(page, "pageContentReady", true, TestSupport.waitBound)
            verify(page.webContentOnScreen)
            page.webContentSuppressed = true
            compare(page.webContentOnScreen, false, "a dialog above the page moves the content away")
            compare(errorSpy.count, 0)
        }

        function test_loadFailureRetries() {
            CasdoorHelper.signinUrl = TestSupport.refusingUrl() + "/login/oauth/authorize"
            startPage()
            tryCompare(errorSpy, "count", 1, TestSupport.waitBound)
            verify(errorSpy.signalArguments[0][0] !== "")
            compare(CasdoorHelper.callCount("getSigninUrl"), 3, "the first load and two retries, each with a fresh address")
            compare(page.retryCount, 2)
            compare(page.pageContentReady, false)
            waitUntilSettled()
            compare(errorSpy.count, 1)
            compare(CasdoorHelper.callCount("getSigninUrl"), 3)
        }

        // The server takes each connection and never answers: the engine
        // would wait for ever, so the page's own bound ends each attempt and
        // the page fails the way an unreachable server makes it fail.
        function test_silentServerEndsInLoadError() {
            TestSupport.routeSilent("/login/oauth/authorize")
            TestSupport.clearLog()
            startPage({ pageLoadTimeoutMs: 2000 })
            tryCompare(errorSpy, "count", 1, TestSupport.waitBound)
            verify(errorSpy.signalArguments[0][0] !== "")
            compare(TestSupport.requestCount("/login/oauth/authorize"), 3,
                    "the first load and two retries each reached the server, which never answered")
            compare(CasdoorHelper.callCount("getSigninUrl"), 3)
            compare(page.retryCount, 2)
            compare(page.pageContentReady, false)
            compare(page.isLoginFlowActive, false)
            waitUntilSettled()
            compare(errorSpy.count, 1)
            compare(codeSpy.count, 0)
            compare(CasdoorHelper.callCount("getSigninUrl"), 3)
            var lines = TestSupport.logText().split("\n").filter(function(line) {
                return line.indexOf("[CasdoorWebView] sign-in page load timed out") >= 0
            })
            compare(lines.length, 3, "one log line per attempt:\n" + lines.join("\n"))
            verify(lines[2].indexOf(base + " within 2 s (attempt 3 of 3)") >= 0, lines[2])
            verify(lines.every(function(line) { return line.indexOf("state") < 0 }),
                   "the log names the server, not the address with its state")
        }

        function test_failureAfterClearStateIsIgnored() {
            TestSupport.routePage("/login/oauth/authorize", 200, "<html><body>slow</body></html>", 3000)
            startPage()
            // The load is under way: the server holds its answer 3 s.
            tryVerify(function() { return TestSupport.requestCount("/login/oauth/authorize") === 1 }, TestSupport.waitBound)
            compare(CasdoorHelper.callCount("getSigninUrl"), 1)
            page.clearState()
            CasdoorHelper.signinUrl = TestSupport.refusingUrl() + "/x"
            waitUntilSettled()
            compare(errorSpy.count, 0)
            compare(page.retryCount, 0)
            compare(CasdoorHelper.callCount("getSigninUrl"), 1)
        }
    }
}
