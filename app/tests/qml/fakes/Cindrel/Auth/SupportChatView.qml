import QtQuick 2.15

// Stands in for the support chat's native web view: keeps what it was given.
Rectangle {
    property string html: ""
    property string baseUrl: ""
    property int pageLoadTimeoutMs: 30000
    property string phase: "loading"
    readonly property bool webContentOnScreen: phase === "ready"

    color: "#eeeeee"
}
