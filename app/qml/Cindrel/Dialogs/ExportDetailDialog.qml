import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import "RequestTexts.js" as RequestTexts

// Details of one file-export request with the files it asks to export; for
// a pending request and the domain's creator, "Reject" and "Approve".
RequestDetailDialog {
    id: root

    property string exportId: ""
    property string applicant: ""
    property var fileSize: 0
    property string status: ""
    property string applyTime: ""
    property var files: []
    property string fileCode: ""
    property string fileHash: ""
    // Bound by the page.
    property bool isCreator: false
    property bool allowApproveReject: false

    readonly property var fileTexts: {
        var list = files ? files : []
        var out = []
        for (var i = 0; i < (list.length || 0); ++i)
            out.push(RequestTexts.exportFileText(list[i]))
        return out
    }

    objectName: "exportDetailDialog"
    title: qsTr("File Export Details")
    decisionShown: allowApproveReject && isCreator && status === Theme.Colors.statusPendingReview

    GridLayout {
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 24
        rowSpacing: 16

        DetailField { objectName: "applyNoField"; caption: qsTr("Application No."); value: root.exportId }
        DetailField { objectName: "statusField"; caption: qsTr("Status"); isStatus: true; status: root.status }
        DetailField { objectName: "applicantField"; caption: qsTr("Applicant"); value: root.applicant }
        DetailField {
            objectName: "applyTimeField"
            caption: qsTr("Application Time")
            value: RequestTexts.minuteForm(root.applyTime)
        }
        DetailField { objectName: "fileCountField"; caption: qsTr("File Count"); value: String(root.fileTexts.length) }
        DetailField {
            objectName: "fileSizeField"
            caption: qsTr("File Size")
            value: RequestTexts.lowerCaseSizeUnits(Theme.Utils.formatSize(root.fileSize))
        }
    }

    Text {
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: qsTr("Files Requested for Export")
        font.pixelSize: Theme.Typography.body
        font.family: Theme.Typography.fontFamily
        font.weight: Font.Medium
        color: Theme.Colors.textLabel
    }

    // 20 per line, 8 between lines and 26 for the margins; beyond 158 the
    // list scrolls.
    Rectangle {
        objectName: "fileListBox"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(158, 26 + 28 * Math.max(1, root.fileTexts.length) - 8)
        radius: 8
        color: Theme.Colors.backgroundGray
        border.width: 1
        border.color: Theme.Colors.borderSeparator

        ListView {
            id: fileList
            objectName: "fileList"
            anchors.fill: parent
            anchors.margins: 13
            spacing: 8
            clip: true
            model: root.fileTexts
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: fileList.contentHeight > fileList.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }

            delegate: Row {
                width: fileList.width - 12
                height: 20
                spacing: 8
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/icons/icon-file-generic.svg"
                    sourceSize: Qt.size(16, 16)
                    width: 16
                    height: 16
                }
                CenteredTooltipText {
                    objectName: "fileLine_" + index
                    width: parent.width - 24
                    height: 20
                    leftMargin: 0
                    rightMargin: 0
                    value: modelData
                    textPixelSize: Theme.Typography.body
                }
            }
        }
    }
}
