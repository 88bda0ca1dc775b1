import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Dialogs
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import "../Dialogs/FileUtils.js" as FileUtils

// Interface language and the cache folder (change, open, clear).
Rectangle {
    id: root

    property string statusText: ""
    // The last action's result, kept so that its line is written again in
    // the new language after a switch.
    property var lastResult: null

    color: Theme.Colors.backgroundWhite

    function resultText(result) {
        switch (result.kind) {
        case "folderSet":
            return qsTr("Cache directory updated, new tasks will use it immediately")
        case "folderRefused":
            return qsTr("Failed to set path, please check directory permissions")
        case "openFailed":
            return qsTr("Failed to open directory, please check if path is accessible")
        case "cleared":
            return qsTr("Cache cleared:") + " " + Theme.Utils.formatSize(result.freed)
        }
        return ""
    }

    function showResult(kind, freed) {
        lastResult = { kind: kind, freed: freed }
        statusText = resultText(lastResult)
    }

    function chooseCacheFolder(url) {
        var path = FileUtils.urlToLocalPath(url, Qt.platform.os)
        if (path === "")
            return
        showResult(PathManager.setTempDir(path) ? "folderSet" : "folderRefused")
    }

    function openCacheFolder() {
        if (!PathManager.openTempDir())
            showResult("openFailed")
    }

    function clearCache() {
        showResult("cleared", PathManager.clearCache())
    }

    onVisibleChanged: {
        if (!visible)
            return
        lastResult = null
        statusText = ""
        PathManager.refreshCacheSize()
    }

    Connections {
        target: LanguageManager
        function onLanguageChanged() {
            if (root.lastResult)
                root.statusText = root.resultText(root.lastResult)
        }
    }

    component Heading: Text {
        font.pixelSize: Theme.Typography.h3
        font.family: Theme.Typography.fontFamily
        font.weight: Font.DemiBold
        color: Theme.Colors.textHeading
    }
    component BodyText: Text {
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textLabel
    }
    component Separator: Text {
        text: "|"
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.defaultFamily
        color: Theme.Colors.textCounter
    }

    Column {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 20

        Text {
            objectName: "settingsTitle"
            text: qsTr("Settings")
            font.pixelSize: Theme.Typography.h1
            font.family: Theme.Typography.fontFamily
            font.bold: true
            color: Theme.Colors.textPageTitle
        }

        Column {
            objectName: "languageSection"
            visible: !LanguageManager.languageLocked
            spacing: 12
            Heading { text: qsTr("Language") }
            Row {
                spacing: 12
                BodyText { anchors.verticalCenter: parent.verticalCenter; text: qsTr("Interface Language:") }
                Rectangle {
                    height: 36
                    width: options.implicitWidth + 8
                    radius: 8
                    color: Theme.Colors.buttonSecondaryBg
                    border.color: Theme.Colors.border
                    Row {
                        id: options
                        anchors.centerIn: parent
                        spacing: 4
                        Repeater {
                            model: [{ code: "zh_cn", name: "简体中文" }, { code: "en", name: "English" }]
                            Rectangle {
                                objectName: "language_" + modelData.code
                                readonly property bool current: LanguageManager.currentLanguage === modelData.code
                                width: optionText.implicitWidth + 24
                                height: 28
                                radius: 6
                                color: current ? Theme.Colors.backgroundWhite : (optionArea.containsMouse ? Theme.Colors.buttonSecondaryHover : "transparent")
                                border.width: current ? 1 : 0
                                border.color: Theme.Colors.borderField
                                Text {
                                    id: optionText
                                    anchors.centerIn: parent
                                    text: modelData.name
                                    font.pixelSize: Theme.Typography.body
                                    font.family: Theme.Typography.fontFamily
                                    font.weight: parent.current ? Font.DemiBold : Font.Normal
                                    color: parent.current ? Theme.Colors.primary : Theme.Colors.textCaption
                                }
                                MouseArea {
                                    id: optionArea
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    cursorShape: parent.current ? Qt.ArrowCursor : Qt.PointingHandCursor
                                    onClicked: LanguageManager.switchLanguage(modelData.code)
                                }
                            }
                        }
                    }
                }
            }
        }

        Column {
            width: parent.width
            spacing: 12
            Heading { text: qsTr("Storage Path") }
            Row {
                width: parent.width
                spacing: 8
                BodyText { id: pathLabel; text: qsTr("Default Cache Path:") }
                BodyText {
                    objectName: "cacheDirText"
                    width: parent.width - pathLabel.width - 8
                    text: PathManager.cacheDir
                    wrapMode: Text.WrapAnywhere
                    color: Theme.Colors.textHeading
                }
            }
            Row {
                spacing: 8
                LinkText {
                    objectName: "changePathLink"
                    text: qsTr("Change Path")
                    onClicked: folderDialog.object.open()
                }
                Separator {}
                LinkText {
                    objectName: "openPathLink"
                    text: qsTr("Open Path")
                    onClicked: root.openCacheFolder()
                }
                Separator {}
                LinkText {
                    objectName: "clearCacheLink"
                    text: qsTr("Clear Cache")
                    onClicked: root.clearCache()
                }
                BodyText {
                    objectName: "cacheSizeText"
                    text: "(" + qsTr("approx.") + " " + Theme.Utils.formatSize(PathManager.cacheSizeBytes) + ")"
                    color: Theme.Colors.textCaption
                }
            }
        }

        Text {
            objectName: "statusLine"
            visible: root.statusText !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: root.statusText
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textNotice
        }
    }

    // Qt's chooser, made anew in every language (its dates).
    PerLanguageObject {
        id: folderDialog
        component: Component {
            FolderDialog {
                objectName: "folderDialog"
                title: qsTr("Select Cache Directory")
                onAccepted: root.chooseCacheFolder(selectedFolder)
            }
        }
    }
}
