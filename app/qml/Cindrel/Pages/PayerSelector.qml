import QtQuick 2.15
import Cindrel.Theme 1.0 as Theme

// Who bears the cost of the domain's instances: two round options.
Item {
    id: root

    property string selectedPayer: ""
    property string creatorValue: "创建者"
    property string userValue: "使用者"
    property int labelWidth: 110
    property int fieldWidth: 240
    property int fieldSpacing: 40
    property string fontFamily: Theme.Typography.fontFamily
    property int fontSizeLabel: Theme.Typography.body
    property int fontSizeBody: Theme.Typography.h3

    signal payerSelected(string payer)

    implicitWidth: labelWidth + fieldSpacing + fieldWidth
    implicitHeight: 36

    Row {
        width: root.labelWidth
        height: parent.height
        layoutDirection: Qt.RightToLeft
        spacing: 4

        HelpTooltipButton {
            anchors.verticalCenter: parent.verticalCenter
            tooltipText: qsTr("Creating a security domain instance will incur fees (1 CNY/GB·Month). The fees can be borne by the security domain creator or the instance user.")
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Cost Bearer:")
            font.pixelSize: root.fontSizeLabel
            font.family: root.fontFamily
            color: Theme.Colors.textLabel
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "*"
            font.pixelSize: root.fontSizeLabel
            font.family: root.fontFamily
            color: Theme.Colors.requiredMarker
        }
    }

    Row {
        x: root.labelWidth + root.fieldSpacing
        height: parent.height
        spacing: 24

        Repeater {
            model: [
                { label: qsTr("Creator"), value: root.creatorValue },
                { label: qsTr("User"), value: root.userValue }
            ]

            delegate: Item {
                objectName: "payerOption_" + modelData.value
                readonly property bool selected: root.selectedPayer === modelData.value
                width: optionRow.width
                height: parent.height

                Row {
                    id: optionRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8

                    Rectangle {
                        width: 18
                        height: 18
                        radius: 9
                        anchors.verticalCenter: parent.verticalCenter
                        color: Theme.Colors.inputBackground
                        border.width: 1
                        border.color: selected ? Theme.Colors.primary
                                               : optionArea.containsMouse ? Qt.darker(Theme.Colors.primary, 1.1)
                                                                          : Theme.Colors.borderField
                        Rectangle {
                            visible: selected
                            anchors.centerIn: parent
                            width: 8
                            height: 8
                            radius: 4
                            color: Theme.Colors.primary
                        }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.label
                        font.pixelSize: root.fontSizeBody
                        font.family: root.fontFamily
                        color: Theme.Colors.textHeading
                    }
                }

                MouseArea {
                    id: optionArea
                    anchors.fill: optionRow
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.payerSelected(modelData.value)
                }
            }
        }
    }
}
