import QtQuick 2.15

// Holds an object made from `component` and makes it anew whenever the
// interface language changes. Qt's own dialogs (the file and folder
// choosers) read their dates and sizes in the forms of the language they
// were made in and keep them: made anew, they read exactly as after a start
// in the new language. Non-visual: it takes no place in a layout.
QtObject {
    id: holder

    property Component component: null
    // The object made for the current language.
    property QtObject object: null

    function remake() {
        var old = object
        object = component ? component.createObject(holder) : null
        if (old)
            old.destroy()
    }

    property Connections languageFollower: Connections {
        target: LanguageManager
        function onLanguageChanged() { holder.remake() }
    }

    Component.onCompleted: remake()
}
