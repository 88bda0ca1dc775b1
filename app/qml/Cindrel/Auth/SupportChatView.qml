import QtQuick 2.15
import QtQuick.Controls 2.15
import QtWebView
import Cindrel.Theme 1.0 as Theme

// The support chat's native web view: loads the generated loader page with
// the support service as its base address, under the sign-in page's agent.
// Until the chat is there the view is moved out of sight and a loading sign
// shows instead; a chat that does not get there within the load bound, or
// whose service cannot be reached, ends in a failure the user sees. The
// loader page tells how it went through its title: "chat:ready" once the
// widget is ready, "chat:failed" when the widget's script could not be
// loaded.
Item {
    id: root

    property string html: ""
    property string baseUrl: ""
    // How long the chat may take to get ready. The web engine itself waits
    // for ever on a service that takes the connection and never answers; as
    // for the sign-in page, 30 s is far beyond what a working service takes.
    property int pageLoadTimeoutMs: 30000
    // "loading", then "ready" or "failed" for good; the next opening of the
    // panel makes a new view.
    property string phase: "loading"
    readonly property bool webContentOnScreen: phase === "ready"

    function markReady() {
        if (phase === "loading")
            phase = "ready"
    }

    function fail(reason) {
        if (phase !== "loading")
            return
        phase = "failed"
        // Leaving the page ends what it still loads.
        webView.stop()
        webView.url = "about:blank"
        console.warn("[SupportChat] the support chat did not load: " + reason)
    }

    Timer {
        id: loadWatchdog
        interval: root.pageLoadTimeoutMs
        running: root.phase === "loading"
        onTriggered: root.fail("not ready within " + (root.pageLoadTimeoutMs / 1000) + " s")
    }

    // Kept visible at all times: a native web view that starts hidden never
    // shows. It is moved out of view instead.
    WebView {
        id: webView
        objectName: "supportChatWebView"
        x: root.webContentOnScreen ? 0 : -(root.width + 64)
        y: 0
        width: root.width
        height: root.height
        httpUserAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"

        onTitleChanged: {
            if (title === "chat:ready")
                root.markReady()
            else if (title === "chat:failed")
                root.fail("the chat's script could not be loaded")
        }
        onLoadingChanged: function(loadRequest) {
            if (loadRequest.status === WebView.LoadFailedStatus)
                root.fail(loadRequest.errorString)
        }
        Component.onCompleted: loadHtml(root.html, root.baseUrl)
    }

    Column {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 16
        visible: !root.webContentOnScreen

        BusyIndicator {
            objectName: "chatBusyIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 36
            height: 36
            visible: root.phase === "loading"
            running: visible
        }
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.phase === "failed"
            source: "qrc:/icons/icon-error.svg"
            sourceSize: Qt.size(36, 36)
            width: 36
            height: 36
        }
        Text {
            objectName: "chatStatusText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.phase === "failed"
                  ? qsTr("Customer service could not be loaded. Please check your network, then close this window and open it again.")
                  : qsTr("Loading customer service...")
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: root.phase === "failed" ? Theme.Colors.dangerText : Theme.Colors.textSecondary
        }
    }
}
