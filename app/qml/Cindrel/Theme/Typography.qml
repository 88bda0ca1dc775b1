pragma Singleton
import QtQuick 2.15

// Type sizes in pixels shared by every screen, and the interface's font
// family (Chinese text falls back to the system's CJK font).
QtObject {
    readonly property string fontFamily: "Inter"

    readonly property int h1: 24
    readonly property int h2: 18
    readonly property int h3: 16
    readonly property int body: 14
    readonly property int caption: 13
    readonly property int small: 12
}
