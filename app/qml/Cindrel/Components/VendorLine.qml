import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// The sidebar's top line, naming the vendor; a click opens the vendor's site.
// Its width in the current language decides the sidebar's width, and so the
// window's, which the window needs before it makes the sidebar.
Text {
    // At least 232, wider when the line needs it.
    readonly property real sidebarWidth: Math.max(232, implicitWidth + 32)

    height: 24
    text: qsTranslate("Sidebar", "Torvane Technology Co., Ltd.")
    font.pixelSize: Theme.Typography.h3
    font.family: Theme.Typography.fontFamily
    font.bold: true
    color: Theme.Colors.primary
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: Qt.openUrlExternally(AppConfig.vendorUrl())
    }
}
