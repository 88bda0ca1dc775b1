import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// The scrolling body of the detail page: the cards of one domain and, at the
// bottom, the domain actions. It binds the cards to the page's state and
// relays what the user does in them.
Flickable {
    id: root

    property var domainData: ({})
    property var currentUser: null
    property bool isCreator: false
    property bool isDomainInactive: false
    property bool isDomainReadOnly: true
    property bool isArchived: false
    property bool visibleUserBusy: false

    // Description editing, kept by the page.
    property bool descriptionEditing: false
    property bool descriptionSaving: false
    property string editedDescription: ""
    property string descriptionError: ""

    readonly property alias basicInfoCard: basicInfoCard
    readonly property alias visibleUsersCard: visibleUsersCard
    readonly property alias instancesCard: instancesCard
    readonly property alias whitelistCard: whitelistCard
    readonly property alias exportCard: exportCard

    signal backgroundPressed()
    signal editDescriptionRequested()
    signal saveDescriptionRequested()
    signal cancelDescriptionRequested()
    signal descriptionEdited(string text)
    signal addUserRequested()
    signal removeUserRequested(var entry)
    signal viewInstanceRequested(var instanceData, bool isApprover)
    signal viewWhitelistAuditRequested(var auditData)
    signal viewExportRequested(var auditData)
    signal deactivateRequested()
    signal removeDomainRequested()
    signal archiveRequested()
    signal restoreRequested()

    contentWidth: width
    contentHeight: column.y + column.height + 32
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    // A press on empty space is not a press on a control.
    MouseArea {
        width: root.contentWidth
        height: Math.max(root.contentHeight, root.height)
        onPressed: root.backgroundPressed()
    }

    Column {
        id: column
        x: 24
        y: 24
        width: root.width - 48
        spacing: 16

        DomainBasicInfoCard {
            id: basicInfoCard
            objectName: "basicInfoCard"
            width: parent.width
            domainData: root.domainData
            canEdit: root.isCreator
            saveBlocked: root.isDomainInactive
            editing: root.descriptionEditing
            saving: root.descriptionSaving
            editedText: root.editedDescription
            errorText: root.descriptionError
            onEditRequested: root.editDescriptionRequested()
            onSaveRequested: root.saveDescriptionRequested()
            onCancelRequested: root.cancelDescriptionRequested()
            onTextEdited: function(text) { root.descriptionEdited(text) }
        }

        DomainVisibleUsersCard {
            id: visibleUsersCard
            objectName: "visibleUsersCard"
            width: parent.width
            users: root.domainData && root.domainData.visibleUsers ? root.domainData.visibleUsers : []
            addEnabled: root.isCreator && !root.visibleUserBusy
            removeEnabled: !root.isDomainReadOnly && !root.visibleUserBusy
            readOnly: root.isDomainReadOnly
            onAddClicked: root.addUserRequested()
            onRemoveClicked: function(entry) { root.removeUserRequested(entry) }
        }

        DomainInstancesCard {
            id: instancesCard
            objectName: "instancesCard"
            width: parent.width
            instances: root.domainData && root.domainData.instances ? root.domainData.instances : []
            visibleUsers: root.domainData && root.domainData.visibleUsers ? root.domainData.visibleUsers : []
            currentUser: root.currentUser
            domainData: root.domainData
            onViewInstanceRequested: function(instanceData, isApprover) {
                root.viewInstanceRequested(instanceData, isApprover)
            }
        }

        DomainWhitelistAuditCard {
            id: whitelistCard
            objectName: "whitelistCard"
            width: parent.width
            audits: root.domainData && root.domainData.appWhitelistAudits ? root.domainData.appWhitelistAudits : []
            onViewAuditRequested: function(auditData) { root.viewWhitelistAuditRequested(auditData) }
        }

        DomainExportAuditCard {
            id: exportCard
            objectName: "exportCard"
            width: parent.width
            audits: root.domainData && root.domainData.exportAudits ? root.domainData.exportAudits : []
            onViewExportRequested: function(auditData) { root.viewExportRequested(auditData) }
        }

        Item {
            width: parent.width
            height: 8
        }

        Row {
            id: actions
            objectName: "domainActions"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 16

            DangerButton {
                objectName: "deactivateButton"
                visible: !root.isDomainReadOnly
                text: qsTr("Disable This Security Domain")
                onClicked: root.deactivateRequested()
            }

            DangerButton {
                objectName: "removeDomainButton"
                visible: root.isCreator && root.isDomainInactive
                text: qsTr("Remove This Security Domain")
                onClicked: root.removeDomainRequested()
            }

            SecondaryButton {
                id: archiveButton
                objectName: "archiveButton"
                visible: !root.isArchived
                text: qsTr("Archive This Security Domain")
                onClicked: root.archiveRequested()
                HintTooltip {
                    objectName: "archiveHint"
                    text: qsTr("Move this security domain to the archive directory; data and features remain unchanged")
                    shown: archiveButton.hovered
                }
            }

            SecondaryButton {
                id: restoreButton
                objectName: "restoreButton"
                visible: root.isArchived
                text: qsTr("Restore This Security Domain")
                onClicked: root.restoreRequested()
                HintTooltip {
                    objectName: "restoreHint"
                    text: qsTr("Move this security domain back to the security domain directory; original configuration remains unchanged")
                    shown: restoreButton.hovered
                }
            }
        }
    }
}
