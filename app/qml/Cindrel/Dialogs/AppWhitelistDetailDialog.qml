import QtQuick 2.15
import Cindrel.Components 1.0

// Placeholder: the interface of the whitelist request dialog, without its
// content. The anchor entry (first master, else first) gives the file code
// and hash a decision is sent with.
BaseDialog {
    id: root

    property string applyCode: ""
    property string status: ""
    property string creator: ""
    property string instanceName: ""
    property string appliedTime: ""
    property var expireAt: undefined
    property string commandLine: ""
    property string matchMode: ""
    property string appName: ""
    property var processes: []
    property string fileCode: ""
    property string fileHash: ""
    property bool showActionButtons: false

    signal approveClicked()
    signal rejectClicked()

    function pickAnchor() {
        var list = processes || []
        var anchor = null
        for (var i = 0; i < list.length && !anchor; ++i) {
            if (list[i] && list[i].isMaster)
                anchor = list[i]
        }
        if (!anchor && list.length > 0)
            anchor = list[0]
        fileCode = anchor && anchor.fileCode ? String(anchor.fileCode) : ""
        fileHash = anchor && anchor.fileHash ? String(anchor.fileHash) : ""
        if (anchor && !anchor.isCmdline && anchor.fileName)
            appName = String(anchor.fileName)
    }

    onProcessesChanged: pickAnchor()
    onAboutToShow: pickAnchor()
    onApproveClicked: close()
    onRejectClicked: close()

    Rectangle {
        implicitWidth: 1
        implicitHeight: 1
    }
}
