import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Auth 1.0
import Cindrel.Theme 1.0 as Theme

// The floating support chat: a title bar to drag, edges and a corner grip to
// resize, and the support service's web widget below. A native web view
// ignores QML visibility, so it exists only while the panel is open and
// every opening loads the chat anew.
Popup {
    id: root

    readonly property int minW: 320
    readonly property int maxW: 580
    readonly property int minH: 400
    readonly property int maxH: 780
    readonly property Item chatView: chatLoader.item

    width: 376
    height: 600
    modal: false
    focus: false
    padding: 0
    closePolicy: Popup.CloseOnEscape

    function resizeTo(w, h) {
        width = Math.max(minW, Math.min(maxW, w))
        height = Math.max(minH, Math.min(maxH, h))
    }

    // How long the chat may take to get ready before the panel says it
    // could not be loaded (SupportChatView).
    property int pageLoadTimeoutMs: 30000

    // The loader page: inserts the widget's script and starts it with the
    // site token; opens the chat once the widget reports it is ready. Its
    // title tells the view how it went: "chat:ready", or "chat:failed" when
    // the script could not be loaded.
    function chatPageHtml(baseUrl, token) {
        function js(value) {
            return JSON.stringify(String(value)).replace(/</g, "\\u003c")
        }
        return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
             + "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
             + "<style>html,body{margin:0;padding:0;overflow:hidden;}</style></head><body><script>"
             + "(function(d,t){var BASE_URL=" + js(baseUrl) + ";"
             + "var g=d.createElement(t),s=d.getElementsByTagName(t)[0];"
             + "g.src=BASE_URL+\"/packs/js/sdk.js\";g.defer=true;g.async=true;"
             + "g.onerror=function(){d.title=\"chat:failed\";};"
             + "s.parentNode.insertBefore(g,s);"
             + "g.onload=function(){window.chatwootSDK.run({websiteToken:" + js(token) + ",baseUrl:BASE_URL});};"
             + "})(document,\"script\");"
             + "window.addEventListener(\"chatwoot:ready\",function(){document.title=\"chat:ready\";"
             + "window.$chatwoot.toggle(\"open\");});"
             + "</script></body></html>"
    }

    enter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 }
            NumberAnimation { property: "y"; from: root.y + 14; to: root.y; duration: 220; easing.type: Easing.OutCubic }
        }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 }
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.margins: -2
            radius: 14
            color: "transparent"
            border.color: Theme.Colors.chatShadowOuter
        }
        Rectangle {
            anchors.fill: parent
            anchors.margins: -1
            radius: 13
            color: "transparent"
            border.color: Theme.Colors.chatShadowInner
        }
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Theme.Colors.backgroundWhite
            border.color: Theme.Colors.chatBorder
        }
    }

    Component {
        id: chatViewComponent
        SupportChatView {
            objectName: "supportChatView"
            html: root.chatPageHtml(AppConfig.customerServiceUrl(), AppConfig.customerServiceToken())
            baseUrl: AppConfig.customerServiceUrl()
            pageLoadTimeoutMs: root.pageLoadTimeoutMs
        }
    }

    contentItem: Item {
        clip: true

        Rectangle {
            id: titleBar
            objectName: "chatTitleBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 42
            radius: 12
            color: Theme.Colors.primary
            // Square the lower corners under the rounded top.
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 12
                color: Theme.Colors.primary
            }

            MouseArea {
                id: dragArea
                anchors.fill: parent
                property point pressAt
                property point startPos
                onPressed: function(mouse) {
                    pressAt = mapToItem(null, mouse.x, mouse.y)
                    startPos = Qt.point(root.x, root.y)
                }
                onPositionChanged: function(mouse) {
                    var p = mapToItem(null, mouse.x, mouse.y)
                    root.x = startPos.x + p.x - pressAt.x
                    root.y = startPos.y + p.y - pressAt.y
                }
            }

            Row {
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/icons/icon-customer-service-white.svg"
                    sourceSize: Qt.size(18, 18)
                    width: 18
                    height: 18
                }
                Text {
                    objectName: "chatTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Contact Customer Service")
                    font.pixelSize: Theme.Typography.body
                    font.weight: Font.Medium
                    font.letterSpacing: 0.3
                    font.family: Theme.Typography.fontFamily
                    color: Theme.Colors.textInverse
                }
            }

            Rectangle {
                objectName: "chatCloseButton"
                width: 28
                height: 28
                radius: 14
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                color: closeArea.containsMouse ? Theme.Colors.chatCloseHover : "transparent"
                Text {
                    anchors.centerIn: parent
                    text: "✕"
                    font.pixelSize: Theme.Typography.titleBarCloseMark
                    font.family: Theme.Typography.defaultFamily
                    color: Theme.Colors.textInverse
                }
                MouseArea {
                    id: closeArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.close()
                }
            }
        }

        Loader {
            id: chatLoader
            objectName: "chatLoader"
            anchors.top: titleBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 13
            active: root.visible
            sourceComponent: chatViewComponent
        }

        // Resizing: the bottom edge, the right edge and the corner grip.
        component ResizeArea: MouseArea {
            property bool horizontal: false
            property bool vertical: false
            property point pressAt
            property size startSize
            onPressed: function(mouse) {
                var p = mapToItem(null, mouse.x, mouse.y)
                pressAt = Qt.point(p.x, p.y)
                startSize = Qt.size(root.width, root.height)
            }
            onPositionChanged: function(mouse) {
                var p = mapToItem(null, mouse.x, mouse.y)
                root.resizeTo(horizontal ? startSize.width + p.x - pressAt.x : root.width,
                              vertical ? startSize.height + p.y - pressAt.y : root.height)
            }
        }

        ResizeArea {
            objectName: "bottomResize"
            vertical: true
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: 18
            height: 8
            cursorShape: Qt.SizeVerCursor
        }
        ResizeArea {
            objectName: "rightResize"
            horizontal: true
            anchors.top: titleBar.bottom
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 18
            width: 6
            cursorShape: Qt.SizeHorCursor
        }
        ResizeArea {
            objectName: "cornerResize"
            horizontal: true
            vertical: true
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            width: 18
            height: 18
            cursorShape: Qt.SizeFDiagCursor
            Repeater {
                // Six dots in an L along the lower and right edges.
                model: [[13, 1], [13, 5], [13, 9], [13, 13], [9, 13], [5, 13]]
                Rectangle {
                    x: modelData[0]
                    y: modelData[1]
                    width: 2
                    height: 2
                    radius: 1
                    color: Theme.Colors.chatResizeGrip
                }
            }
        }
    }
}
