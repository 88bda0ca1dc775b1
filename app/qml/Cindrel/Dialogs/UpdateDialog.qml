import QtQuick 2.15
import Cindrel.Components 1.0

// Stand-in for the update dialog: the members the window uses; it opens for
// an announcement meant for its mode.
BaseDialog {
    id: root

    property string phase: "prompt"
    property string latestVersion: ""
    property string errorText: ""
    property bool forceMode: false
    property bool autoOpenEnabled: true

    signal contactCustomerServiceRequested()

    dialogWidth: 448
    title: qsTr("New Version Found") + " V" + latestVersion

    Connections {
        target: UpdateManager
        function onUpdateAvailable(version, desc, force) {
            if (force !== root.forceMode || !root.autoOpenEnabled)
                return
            root.latestVersion = version
            root.errorText = ""
            root.phase = "prompt"
            root.open()
        }
    }
}
