import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// The signed-in user's round picture, or the user icon until it has loaded.
Rectangle {
    id: root

    property string source: ""
    readonly property bool pictureShown: round.item !== null && round.item.ready

    width: 32
    height: 32
    radius: 16
    color: Theme.Colors.accent

    // The picture clipped to a circle; made only when there is one.
    Loader {
        id: round
        anchors.fill: parent
        active: root.source !== ""
        sourceComponent: Canvas {
            readonly property bool ready: picture.status === Image.Ready

            Image {
                id: picture
                objectName: "avatarPicture"
                source: root.source
                visible: false
                asynchronous: true
                onStatusChanged: parent.requestPaint()
            }

            visible: ready
            onPaint: {
                var ctx = getContext("2d")
                ctx.reset()
                if (!ready)
                    return
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, width / 2, 0, 2 * Math.PI)
                ctx.clip()
                ctx.drawImage(picture, 0, 0, width, height)
            }
        }
    }

    Image {
        anchors.centerIn: parent
        visible: !root.pictureShown
        source: "qrc:/icons/icon-user-avatar.svg"
        sourceSize: Qt.size(16, 16)
        width: 16
        height: 16
    }
}
