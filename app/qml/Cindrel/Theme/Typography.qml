pragma Singleton
import QtQuick 2.15

// Type sizes in pixels shared by every screen, and the interface's font
// family (Chinese text falls back to the system's CJK font).
QtObject {
    // Every font family a screen asks for goes through family(): the name to
    // ask for follows the interface language (LanguageManager.fontFamily), so
    // that a text, drawn before or after a switch, draws as a start in that
    // language draws it (which font stands for a generic family, which one
    // draws the Chinese characters a font lacks).
    readonly property string fontFamily: family("Inter")
    // The application's default family, for texts that name none.
    readonly property string defaultFamily: family(Qt.application.font.family)

    function family(name) {
        if (typeof LanguageManager === "undefined")
            return name
        void LanguageManager.currentLanguage  // asked again after a switch
        return LanguageManager.fontFamily(name)
    }

    readonly property int h1: 24
    readonly property int h2: 18
    readonly property int h3: 16
    readonly property int body: 14
    readonly property int caption: 13
    readonly property int small: 12

    // Sizes of particular roles outside the scale above.
    readonly property int subtitle: 20
    readonly property int hint: 11
    readonly property int badge: 10
    readonly property int checkMark: 10
    readonly property int code: 13
    readonly property int closeMark: 18
    readonly property int deleteMark: 16
    readonly property int titleBarCloseMark: 14
    readonly property int resultMark: 30
    readonly property int formTitle: 28
    readonly property int helpTooltip: 10
}
