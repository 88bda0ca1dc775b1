import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import "DomainUtils.js" as DomainUtils

// Basic information of a domain and its description editor. The editing
// state belongs to the page; this card shows it and reports the user's acts.
Card {
    id: root

    property var domainData: ({})
    property bool canEdit: false          // the current user created the domain
    property bool saveBlocked: false      // the domain is deactivated
    property bool editing: false
    property bool saving: false
    property string editedText: ""
    property string errorText: ""
    property int maxLength: 500

    readonly property string status: domainData && domainData.status ? String(domainData.status) : ""
    readonly property string description: domainData && domainData.description ? String(domainData.description) : ""
    readonly property bool editControlActive: canEdit && !saving
    readonly property alias descriptionInput: descriptionArea

    signal editRequested()
    signal saveRequested()
    signal cancelRequested()
    signal textEdited(string text)

    contentSpacing: 20

    // Focus and selection go to the field when editing starts.
    onEditingChanged: {
        if (editing) {
            descriptionArea.text = editedText
            descriptionArea.forceActiveFocus()
            descriptionArea.selectAll()
        }
    }

    component Caption: Text {
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textCaption
    }

    // Service data, never read as markup.
    component Value: Text {
        textFormat: Text.PlainText
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        color: Theme.Colors.textHeading
        elide: Text.ElideRight
        maximumLineCount: 1
    }

    Grid {
        id: grid
        width: parent.width
        columns: 2
        rowSpacing: 16
        columnSpacing: 24
        readonly property real cellWidth: (width - columnSpacing) / 2

        // Code
        Row {
            width: grid.cellWidth
            spacing: 12
            Caption { id: codeCaption; width: 120; text: qsTr("Code") }
            Value {
                id: codeValue
                objectName: "codeValue"
                width: parent.width - codeCaption.width - parent.spacing
                text: root.domainData && root.domainData.domainCode ? root.domainData.domainCode : ""
                MouseArea {
                    id: codeHover
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                }
                ToolTip {
                    visible: codeHover.containsMouse && codeValue.truncated
                    delay: 500
                    text: codeValue.text
                }
            }
        }

        // Creator
        Row {
            width: grid.cellWidth
            spacing: 12
            Caption { id: creatorCaption; width: 120; text: qsTr("Creator Brenvo ID") }
            Value {
                objectName: "creatorValue"
                width: parent.width - creatorCaption.width - parent.spacing
                text: DomainUtils.domainCreatorDisplayText(root.domainData)
            }
        }

        // Status
        Row {
            width: grid.cellWidth
            height: 24
            spacing: 12
            Caption { width: 120; anchors.verticalCenter: parent.verticalCenter; text: qsTr("Status") }
            StatusBadge {
                objectName: "statusBadge"
                anchors.verticalCenter: parent.verticalCenter
                width: implicitWidth
                status: root.status
                statusStyle: Theme.Colors.getStatusColor(root.status !== "" ? root.status : "正常")
            }
        }

        // Creation time
        Row {
            width: grid.cellWidth
            height: 24
            spacing: 12
            Caption { width: 120; anchors.verticalCenter: parent.verticalCenter; text: qsTr("Creation Time") }
            Value {
                objectName: "createdValue"
                anchors.verticalCenter: parent.verticalCenter
                text: Theme.Utils.formatDateTime(root.domainData ? root.domainData.createdAt : undefined)
            }
        }

        // Fee payer, with what it means on hover
        Row {
            width: grid.cellWidth
            spacing: 12
            Row {
                width: 120
                spacing: 4
                Caption { id: payerCaption; text: qsTr("Fee Payer") }
                Image {
                    anchors.verticalCenter: payerCaption.verticalCenter
                    source: "qrc:/icons/icon-info.svg"
                    sourceSize: Qt.size(14, 14)
                    width: 14
                    height: 14
                    MouseArea {
                        id: payerInfoHover
                        anchors.fill: parent
                        hoverEnabled: true
                        acceptedButtons: Qt.NoButton
                    }
                    HintTooltip {
                        objectName: "payerHint"
                        text: qsTr("Who pays the costs incurred after security domain instantiation")
                        shown: payerInfoHover.containsMouse
                    }
                }
            }
            Value {
                objectName: "payerValue"
                width: parent.width - 120 - parent.spacing
                text: DomainUtils.formatPayerText(root.domainData ? root.domainData.payer : "",
                                                  qsTr("Creator"), qsTr("User"), "-")
            }
        }

        // Deactivation time, for a closed domain only
        Row {
            objectName: "deactivationTimeCell"
            visible: root.status === "已关闭"
            width: grid.cellWidth
            spacing: 12
            Caption { width: 120; text: qsTr("Deactivation Time") }
            Value {
                objectName: "deactivationValue"
                text: Theme.Utils.formatDateTime(root.domainData ? root.domainData.updatedAt : undefined)
            }
        }
    }

    Column {
        width: parent.width
        spacing: 8

        Item {
            width: parent.width
            height: 24

            Caption {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Description")
            }

            // Edit / Save
            Item {
                id: editControl
                objectName: "descriptionEditControl"
                readonly property bool shownActive: root.canEdit && !root.saveBlocked
                readonly property bool hovered: editArea.containsMouse
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: editRow.width
                height: 24
                opacity: shownActive ? 1 : 0.5

                Row {
                    id: editRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        source: root.editing ? "qrc:/icons/icon-check-success.svg" : "qrc:/icons/icon-edit.svg"
                        sourceSize: Qt.size(14, 14)
                        width: 14
                        height: 14
                    }
                    Text {
                        objectName: "editControlText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.editing ? qsTr("Save") : qsTr("Edit")
                        font.pixelSize: Theme.Typography.body
                        font.family: Theme.Typography.fontFamily
                        color: Theme.Colors.primary
                    }
                }

                MouseArea {
                    id: editArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: editControl.shownActive ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: {
                        if (!root.editControlActive)
                            return
                        if (root.editing)
                            root.saveRequested()
                        else
                            root.editRequested()
                    }
                }

                HintTooltip {
                    objectName: "saveBlockedHint"
                    text: qsTr("Security domain is deactivated, this operation is not supported")
                    shown: root.editing && root.saveBlocked && editArea.containsMouse
                }
            }
        }

        Rectangle {
            id: descriptionBox
            objectName: "descriptionBox"
            visible: root.editing || root.description !== ""
            width: parent.width
            height: root.editing ? 140 : descriptionShown.implicitHeight + 24
            radius: 6
            color: root.editing ? Theme.Colors.inputBackground : Theme.Colors.backgroundGray
            border.width: 1
            border.color: root.editing ? (root.errorText !== "" ? Theme.Colors.requiredMarker : Theme.Colors.primary)
                                       : Theme.Colors.borderSeparator

            SelectableText {
                id: descriptionShown
                objectName: "descriptionShown"
                visible: !root.editing
                x: 12
                y: 12
                width: parent.width - 24
                wrapMode: Text.Wrap
                textFormat: TextEdit.PlainText
                text: root.description
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textLabel
            }

            ScrollView {
                visible: root.editing
                anchors.fill: parent
                anchors.margins: 1
                anchors.bottomMargin: 22

                TextArea {
                    id: descriptionArea
                    objectName: "descriptionInput"
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    font.pixelSize: Theme.Typography.body
                    font.family: Theme.Typography.fontFamily
                    background: null
                    onTextChanged: {
                        if (root.editing)
                            root.textEdited(text)
                    }
                    Keys.onEscapePressed: function(event) {
                        event.accepted = true
                        root.cancelRequested()
                    }
                    // Leaving the field cancels, but not when the window merely
                    // lost its activation, and not through a press on Save.
                    onActiveFocusChanged: {
                        if (!activeFocus && root.editing && focusReason !== Qt.ActiveWindowFocusReason
                                && !editArea.pressed)
                            root.cancelRequested()
                    }
                    InputContextMenu { target: descriptionArea }
                }
            }

            Text {
                objectName: "descriptionCounter"
                visible: root.editing
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 6
                text: root.editedText.length + "/" + root.maxLength
                font.pixelSize: Theme.Typography.small
                font.family: Theme.Typography.fontFamily
                color: root.editedText.length > root.maxLength ? Theme.Colors.textError : Theme.Colors.textCounter
            }
        }

        Row {
            objectName: "descriptionErrorRow"
            visible: root.editing && root.errorText !== ""
            spacing: 6
            Image {
                anchors.verticalCenter: parent.verticalCenter
                source: "qrc:/icons/icon-error.svg"
                sourceSize: Qt.size(14, 14)
            }
            Text {
                objectName: "descriptionError"
                anchors.verticalCenter: parent.verticalCenter
                text: root.errorText
                font.pixelSize: Theme.Typography.small
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textError
            }
        }
    }
}
