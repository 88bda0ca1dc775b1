import QtQuick 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// From "new version found" through the download to installation. The forced
// instance takes only mandatory announcements, the regular one the others.
BaseDialog {
    id: root

    property string phase: "prompt"
    property string latestVersion: ""
    property string errorText: ""
    // The update manager's reason, as the language now current tells it
    // (read again after a switch).
    readonly property string reasonText: {
        void LanguageManager.currentLanguage
        return LanguageManager.inCurrentLanguage(errorText, "")
    }
    property bool forceMode: false
    property bool autoOpenEnabled: true
    // An announcement for this dialog that came while it could not open
    // itself (before sign-in); shown once opening is allowed.
    property bool hasHeldAnnouncement: false
    property string heldVersion: ""

    readonly property real progress: Math.max(0, Math.min(1, Number(UpdateManager.downloadProgress) || 0))
    // A negative progress: the installer came without its whole length, so
    // there is no share of it to show.
    readonly property bool progressKnown: Number(UpdateManager.downloadProgress) >= 0

    signal contactCustomerServiceRequested()

    dialogWidth: 448
    title: phase === "downloading" ? qsTr("Updating")
         : phase === "success" ? qsTr("Update Successful")
         : phase === "failure" ? qsTr("Update Failed")
         : qsTr("New Version Found") + " V" + latestVersion

    // Sizes in MB below 1024 MiB, else in GB; two decimals, no blank.
    function formatUpdateSize(bytes) {
        var n = Number(bytes)
        if (!isFinite(n) || n <= 0)
            return "0MB"
        var mib = n / 1048576
        if (mib >= 1024)
            return (mib / 1024).toFixed(2) + "GB"
        return mib.toFixed(2) + "MB"
    }

    function announce(version, force) {
        if (force !== forceMode)
            return
        if (!autoOpenEnabled) {
            heldVersion = version
            hasHeldAnnouncement = true
            return
        }
        hasHeldAnnouncement = false
        heldVersion = ""
        latestVersion = version
        errorText = ""
        phase = "prompt"
        open()
    }

    onAutoOpenEnabledChanged: {
        if (autoOpenEnabled && hasHeldAnnouncement)
            announce(heldVersion, forceMode)
    }

    function startDownload() {
        if (!UpdateManager.canInstallUpdates)
            return
        errorText = ""
        phase = "downloading"
        UpdateManager.startDownload()
    }

    Connections {
        target: UpdateManager
        function onUpdateAvailable(version, desc, force) { root.announce(version, force) }
        function onDownloadFinished() {
            if (root.visible && root.phase === "downloading")
                root.phase = "success"
        }
        function onDownloadFailed(message) {
            if (!root.visible || root.phase !== "downloading")
                return
            root.errorText = message
            root.phase = "failure"
        }
    }

    component BodyText: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textLabel
    }

    // Prompt.
    ColumnLayout {
        objectName: "promptView"
        visible: root.phase === "prompt"
        Layout.fillWidth: true
        spacing: 12
        BodyText {
            objectName: "currentVersionText"
            text: qsTr("Current Version") + " V" + UpdateManager.currentVersion
                  + (root.forceMode ? qsTr(", no longer supported. Please upgrade to the latest version to continue.") : "")
        }
        BodyText {
            visible: UpdateManager.updateDescription !== ""
            text: qsTr("Release Notes")
            font.weight: Font.DemiBold
            color: Theme.Colors.textHeading
        }
        BodyText {
            objectName: "releaseNotes"
            visible: UpdateManager.updateDescription !== ""
            text: UpdateManager.updateDescription
            textFormat: Text.PlainText
        }
        // A build without the key that installers are checked with offers
        // no download.
        BodyText {
            objectName: "cannotInstallText"
            visible: !UpdateManager.canInstallUpdates
            text: qsTr("This build cannot install updates. Please get the new version from the official website.")
            color: Theme.Colors.textHeading
        }
        PrimaryButton {
            objectName: "updateNowButton"
            visible: UpdateManager.canInstallUpdates
            Layout.alignment: Qt.AlignRight
            text: qsTr("Update Now")
            onClicked: root.startDownload()
        }
    }

    // Download.
    ColumnLayout {
        objectName: "downloadView"
        visible: root.phase === "downloading"
        Layout.fillWidth: true
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            BodyText { text: qsTr("Downloading...") }
            Text {
                objectName: "downloadedSize"
                text: (root.progressKnown ? root.formatUpdateSize(UpdateManager.clientSize * root.progress) : "--")
                      + "/" + root.formatUpdateSize(UpdateManager.clientSize)
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textCaption
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                Layout.fillWidth: true
                height: 10
                radius: 5
                color: Theme.Colors.backgroundGray
                clip: true
                Rectangle {
                    objectName: "progressFill"
                    visible: root.progressKnown
                    width: parent.width * root.progress
                    height: parent.height
                    radius: 5
                    color: Theme.Colors.primary
                }
                // Without a share to fill in, a mark goes back and forth:
                // the download goes on.
                Rectangle {
                    id: unknownMark
                    objectName: "progressUnknownMark"
                    visible: !root.progressKnown
                    width: parent.width / 4
                    height: parent.height
                    radius: 5
                    color: Theme.Colors.primary
                    SequentialAnimation on x {
                        running: unknownMark.visible && root.visible
                        loops: Animation.Infinite
                        NumberAnimation {
                            from: 0
                            to: unknownMark.parent.width - unknownMark.width
                            duration: 1200
                            easing.type: Easing.InOutQuad
                        }
                        NumberAnimation {
                            from: unknownMark.parent.width - unknownMark.width
                            to: 0
                            duration: 1200
                            easing.type: Easing.InOutQuad
                        }
                    }
                }
            }
            Text {
                objectName: "percentText"
                text: root.progressKnown ? Math.round(root.progress * 100) + "%" : qsTr("Progress unknown")
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textLabel
            }
        }
        BodyText {
            objectName: "speedText"
            text: qsTr("Download Speed:") + " " + UpdateManager.downloadSpeed
                  + (UpdateManager.downloadEta !== ""
                     ? "    " + qsTr("Estimated Time Remaining:") + " " + UpdateManager.downloadEta : "")
            color: Theme.Colors.textCaption
        }
    }

    // Result: success or failure.
    ColumnLayout {
        objectName: "resultView"
        visible: root.phase === "success" || root.phase === "failure"
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 56
            height: 56
            radius: 28
            color: root.phase === "success" ? Theme.Colors.successMarkBackground : Theme.Colors.failureMarkBackground
            Image {
                anchors.centerIn: parent
                source: root.phase === "success" ? "qrc:/icons/icon-check-success.svg" : "qrc:/icons/icon-update-failed.svg"
                sourceSize: Qt.size(28, 28)
                width: 28
                height: 28
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: root.phase === "success" ? qsTr("Update Successful") : qsTr("Update Failed")
            font.pixelSize: Theme.Typography.h3
            font.family: Theme.Typography.fontFamily
            font.weight: Font.DemiBold
            color: Theme.Colors.textHeading
        }
        BodyText {
            objectName: "resultText"
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: root.phase === "success"
                  ? qsTr("Update downloaded successfully. Please restart the client to enjoy the new features.")
                  : root.errorText !== ""
                    ? qsTr("Failure reason:") + root.reasonText
                      + qsTr(". You can try updating the client again or contact customer service for help.")
                    : qsTr("You can try updating the client again or contact customer service for help.")
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 12
            SecondaryButton {
                objectName: "secondaryAction"
                accent: true
                text: root.phase === "success" ? qsTr("Cancel") : qsTr("Contact Customer Service")
                onClicked: {
                    if (root.phase === "success")
                        root.close()
                    else
                        root.contactCustomerServiceRequested()
                }
            }
            PrimaryButton {
                objectName: "primaryAction"
                text: root.phase === "success" ? qsTr("Install") : qsTr("Retry")
                onClicked: {
                    if (root.phase === "success")
                        UpdateManager.installUpdate()
                    else
                        root.startDownload()
                }
            }
        }
    }
}
