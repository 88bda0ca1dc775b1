import QtQuick 2.15
import QtWebView

// The support chat's native web view: loads the generated loader page with
// the support service as its base address, under the sign-in page's agent.
WebView {
    property string html: ""
    property string baseUrl: ""

    httpUserAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
    Component.onCompleted: loadHtml(html, baseUrl)
}
