import QtQuick 2.15
import QtQuick.Dialogs
import QtTest 1.15
import Cindrel.Pages 1.0

// The file and folder choosers of the encryption dialog and the settings page
// are Qt Quick's own dialogs on this platform. They are built from QML that
// needs further modules (Qt.labs.folderlistmodel); when one is missing, the
// dialog fails to load and opening it ends the program.
Item {
    id: scene
    width: 1000
    height: 700

    Component {
        id: fileDialog
        FileDialog { fileMode: FileDialog.OpenFile }
    }
    Component {
        id: folderDialog
        FolderDialog {}
    }
    Component {
        id: settingsComponent
        SettingsPage { anchors.fill: parent }
    }

    TestCase {
        name: "SystemDialogs"
        when: windowShown

        function test_choosersOpenAndClose_data() {
            return [{ tag: "file", dialog: fileDialog }, { tag: "folder", dialog: folderDialog }]
        }

        function test_choosersOpenAndClose(data) {
            var chooser = createTemporaryObject(data.dialog, scene)
            chooser.open()
            tryCompare(chooser, "visible", true, TestSupport.waitBound)
            chooser.reject()
            tryCompare(chooser, "visible", false, TestSupport.waitBound)
        }

        function test_settingsPageFolderChooserOpens() {
            var page = createTemporaryObject(settingsComponent, scene)
            var chooser = findChild(page, "folderDialog")
            verify(chooser)
            chooser.open()
            tryCompare(chooser, "visible", true, TestSupport.waitBound)
            chooser.reject()
            tryCompare(chooser, "visible", false, TestSupport.waitBound)
        }
    }
}
