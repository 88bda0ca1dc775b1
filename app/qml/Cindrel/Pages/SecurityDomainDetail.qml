import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import Cindrel.Dialogs 1.0
import "DomainUtils.js" as DomainUtils
import "DateTimeUtils.js" as DateTimeUtils

// One security domain: its header, its cards and the domain actions. Every
// change goes through CdrcBridge; after each successful operation the page
// asks for a fresh load, and the load signals replace what it shows.
//
// Outcomes are matched by domain code, so an outcome that arrives after the
// user switched to another domain leaves the page shown alone. The decision
// outcomes carry no domain code: the page remembers the domain each decision
// was sent for.
Item {
    id: root

    // Set by the window; a new code is the only thing that (re)loads the page.
    property string currentDomainCode: ""
    property string domainName: ""
    property string domainPubKey: ""
    property var currentUser: null
    property bool domainDetailLoading: false

    // Always replaced by a fresh copy, never changed in place.
    property var domainData: DomainUtils.emptyDomainDetail("", "")

    readonly property bool isCreator: !!currentUser && !!domainData
                                      && DomainUtils.isCurrentUserDomainCreator(currentUser, domainData)
    readonly property bool isDomainInactive: {
        if (!domainData)
            return false
        var byStatus = DomainUtils.isDomainInactiveStatus(domainData.status)
        if (DomainUtils.has(domainData, "isInactive"))
            return domainData.isInactive === true || byStatus
        return byStatus
    }
    readonly property bool isDomainReadOnly: isDomainInactive || !isCreator
    readonly property bool isArchived: !!domainData && domainData.isArchived === true

    // Operations in flight.
    property bool visibleUserBusy: false
    property string pendingRemovedAccount: ""
    property bool deactivationPending: false
    property bool removalPending: false
    property bool encryptBusy: false
    property bool instanceAuditPending: false
    property bool auditRequestPending: false
    property string instanceAuditDomainCode: ""
    property string auditRequestDomainCode: ""

    // Description editing.
    readonly property int maxDescriptionLength: 500
    property bool isEditingDescription: false
    property bool isSavingDescription: false
    property string editedDescription: ""
    property string descriptionStartText: ""
    // Whether the error shows is kept, not its words, so that it reads in
    // the language of the moment (the page outlives a switch).
    property bool descriptionTooLong: false
    readonly property string descriptionError: descriptionTooLong
                                               ? qsTr("Description cannot exceed 500 characters") : ""

    // A guide asked for before the page could show it.
    property bool guideRequested: false
    property int guideAttempts: 0
    readonly property int maxGuideAttempts: 30

    readonly property bool anyDialogOpen: encryptDialog.visible || encryptHintDialog.visible
                                          || addUserDialog.visible || deactivateDialog.visible
                                          || removeDialog.visible || exportDetailDialog.visible
                                          || instanceDetailDialog.visible || whitelistDetailDialog.visible
                                          || encryptDialog.successPopup.visible
                                          || encryptDialog.failurePopup.visible || sendToCliDialog.visible

    readonly property alias header: header
    readonly property alias tabView: tabView
    readonly property alias guide: guide
    readonly property alias addUserDialog: addUserDialog
    readonly property alias deactivateDialog: deactivateDialog
    readonly property alias removeDialog: removeDialog
    readonly property alias encryptDialog: encryptDialog
    readonly property alias encryptHintDialog: encryptHintDialog
    readonly property alias sendToCliDialog: sendToCliDialog
    readonly property alias instanceDetailDialog: instanceDetailDialog
    readonly property alias whitelistDetailDialog: whitelistDetailDialog
    readonly property alias exportDetailDialog: exportDetailDialog

    signal instantiateRequested()
    signal contactSupportRequested()
    signal archiveRequested()
    signal restoreRequested()
    signal errorOccurred(string message, string title)

    // ---- loading and merging

    function reloadAllData() {
        if (currentDomainCode === "")
            return
        var code = currentDomainCode
        CdrcBridge.loadDomainSummary(code)
        CdrcBridge.loadInstances(code)
        CdrcBridge.loadAudits(code, 1)
        CdrcBridge.loadAudits(code, 2)
    }

    function isCurrent(domainCode) {
        return currentDomainCode !== "" && domainCode === currentDomainCode
    }

    function copyRecord() {
        var out = {}
        for (var key in domainData)
            out[key] = domainData[key]
        return out
    }

    function mergeSummary(summary) {
        if (!summary || typeof summary !== "object" || Object.keys(summary).length === 0)
            return
        var out = copyRecord()
        for (var key in summary) {
            if (key === "instances" || key === "appWhitelistAudits" || key === "exportAudits")
                continue
            if (key === "visibleUsers" && DomainUtils.isEmptyValue(summary.visibleUsers))
                continue
            out[key] = key === "visibleUsers" ? DomainUtils.toJsArray(summary.visibleUsers) : summary[key]
        }
        domainData = out
    }

    function replaceList(key, list) {
        var out = copyRecord()
        out[key] = list
        domainData = out
    }

    onDomainDataChanged: {
        if (!domainData)
            return
        var name = domainData.name ? String(domainData.name) : ""
        var key = domainData.pubKey ? String(domainData.pubKey) : ""
        if (name !== "" && name !== domainName)
            domainName = name
        if (key !== "" && key !== domainPubKey)
            domainPubKey = key
    }

    onCurrentDomainCodeChanged: {
        clearPendingStates()
        tabView.visibleUsersCard.currentPage = 1
        tabView.instancesCard.currentPage = 1
        tabView.whitelistCard.currentPage = 1
        tabView.exportCard.currentPage = 1
        domainData = DomainUtils.emptyDomainDetail(domainName, domainPubKey)
        reloadAllData()
    }
    onDomainNameChanged: clearPendingStates()
    onDomainPubKeyChanged: clearPendingStates()

    // Saving, encrypting and the two decisions are left alone: their
    // outcomes clear them.
    function clearPendingStates() {
        deactivationPending = false
        removalPending = false
        pendingRemovedAccount = ""
        addUserDialog.pendingAccount = ""
        addUserDialog.isVerifying = false
        addUserDialog.currentUserInfo = null
        visibleUserBusy = false
        isEditingDescription = false
        editedDescription = ""
        descriptionTooLong = false
        addUserDialog.close()
        deactivateDialog.close()
        removeDialog.close()
    }

    function reportFailure(notification, fallback, title) {
        var text = CdrcBridge.notificationMessage(notification, fallback)
        errorOccurred(text && String(text).trim() !== "" ? String(text) : fallback, title)
    }

    // ---- description

    function startDescriptionEdit() {
        if (!isCreator || isSavingDescription)
            return
        descriptionStartText = domainData && domainData.description ? String(domainData.description) : ""
        editedDescription = descriptionStartText
        descriptionTooLong = false
        isEditingDescription = true
    }

    function descriptionEdited(text) {
        editedDescription = text
        descriptionTooLong = text.length > maxDescriptionLength
    }

    function saveDescription() {
        if (!isCreator || isSavingDescription || !isEditingDescription || isDomainInactive)
            return
        if (editedDescription.length > maxDescriptionLength) {
            descriptionTooLong = true
            return
        }
        descriptionTooLong = false
        if (currentDomainCode === "") {
            isEditingDescription = false
            return
        }
        isSavingDescription = true
        CdrcBridge.updateDomainDesc(currentDomainCode, editedDescription)
    }

    function cancelDescriptionEdit() {
        if (!isEditingDescription)
            return
        editedDescription = descriptionStartText
        descriptionTooLong = false
        isEditingDescription = false
    }

    // ---- visible users

    function openAddUserDialog() {
        if (!isCreator || visibleUserBusy)
            return
        addUserDialog.domainInactive = isDomainInactive
        addUserDialog.currentUserName = currentUser && currentUser.userName ? String(currentUser.userName) : ""
        addUserDialog.currentUserId = currentUser && currentUser.authUserId ? String(currentUser.authUserId) : ""
        addUserDialog.open()
    }

    // The dialog hands over the user its own search found. A user is listed
    // once per user id; two users may share a display name.
    function addVisibleUser(account) {
        if (isDomainReadOnly || String(account || "").trim() === "" || visibleUserBusy)
            return
        visibleUserBusy = true
        var info = addUserDialog.currentUserInfo || {}
        var userId = DomainUtils.trimText(DomainUtils.firstOf([info.user_id, info.authUserId]))
        var userName = DomainUtils.trimText(DomainUtils.firstOf([info.user_name, info.authUserName]))
        var acct = DomainUtils.trimText(info.account)
        if (userId === "" || userName === "" || acct === "") {
            visibleUserBusy = false
            return
        }
        var listed = DomainUtils.toJsArray(domainData.visibleUsers)
        for (var i = 0; i < listed.length; ++i) {
            var entry = listed[i] || {}
            if (DomainUtils.trimText(DomainUtils.firstOf([entry.authUserId, entry.user_id])) === userId) {
                visibleUserBusy = false
                return
            }
        }
        if (currentDomainCode === "") {
            visibleUserBusy = false
            return
        }
        CdrcBridge.addUserToDomain(currentDomainCode, userId)
    }

    function removeVisibleUser(entry) {
        if (isDomainReadOnly || visibleUserBusy || pendingRemovedAccount !== "")
            return
        var userId = entry && entry.authUserId ? String(entry.authUserId) : ""
        if (userId === "")
            return
        visibleUserBusy = true
        if (currentDomainCode === "") {
            visibleUserBusy = false
            return
        }
        pendingRemovedAccount = entry.account ? String(entry.account) : userId
        CdrcBridge.removeUserFromDomain(currentDomainCode, userId)
    }

    // ---- domain actions

    function openDeactivateDialog() {
        deactivateDialog.domainName = domainData && domainData.name ? String(domainData.name) : domainName
        deactivateDialog.open()
    }

    function confirmDeactivate() {
        if (isDomainReadOnly || deactivationPending || currentDomainCode === "")
            return
        deactivationPending = true
        CdrcBridge.closeDomain(currentDomainCode)
    }

    function confirmRemove() {
        if (!isCreator || !isDomainInactive || removalPending || currentDomainCode === "")
            return
        removalPending = true
        CdrcBridge.deleteDomain(currentDomainCode)
    }

    // ---- encryption

    function openEncrypt() {
        if (!isCreator) {
            encryptHintDialog.open()
            return
        }
        if (encryptBusy)
            return
        var key = domainPubKey !== "" ? domainPubKey : (domainData && domainData.pubKey ? String(domainData.pubKey) : "")
        if (key === "") {
            errorOccurred(qsTr("Security domain public key not found"), qsTr("Encrypt File"))
            return
        }
        encryptDialog.domainName = domainData && domainData.name ? String(domainData.name) : domainName
        encryptDialog.domainPubKey = key
        encryptDialog.domainInactive = isDomainInactive
        encryptDialog.open()
        // After open(): opening resets the dialog, which reports "not encrypting".
        encryptBusy = true
    }

    // ---- request details and decisions

    function openInstanceDetail(row, isApprover) {
        var r = row || {}
        var status = r.status ? String(r.status) : ""
        instanceDetailDialog.instanceId = String(DomainUtils.firstOf([r.instanceCode, r.id]))
        instanceDetailDialog.status = status
        instanceDetailDialog.creator = DomainUtils.resolveInstanceApplicantText(r, domainData.visibleUsers)
        instanceDetailDialog.instanceSize = Theme.Utils.formatSize(Theme.Utils.normalizeVolumeToBytes(
                DomainUtils.has(r, "volumnSize") ? r.volumnSize : r.size))
        instanceDetailDialog.appliedTime = Theme.Utils.formatDateTime(DomainUtils.firstOf([r.createdAt, r.appliedTime]) || undefined)
        instanceDetailDialog.expireAt = r.expireAt
        instanceDetailDialog.isApproverView = !!isApprover
        instanceDetailDialog.showActionButtons = status === "待审核" && !isDomainReadOnly
        instanceDetailDialog.open()
    }

    function openWhitelistDetail(row) {
        var r = row || {}
        var processes = DomainUtils.resolveWhitelistProcessesByRow(r)
        var commandLine = DomainUtils.whitelistCommandLine(processes)
        var master = null
        for (var i = 0; i < processes.length && !master; ++i) {
            if (processes[i].isMaster)
                master = processes[i]
        }
        whitelistDetailDialog.applyCode = r.applyCode ? String(r.applyCode) : ""
        whitelistDetailDialog.status = r.status ? String(r.status) : ""
        whitelistDetailDialog.creator = String(DomainUtils.firstOf([r.applicantUserName, r.applicant]))
        whitelistDetailDialog.instanceName = r.instanceName ? String(r.instanceName) : ""
        whitelistDetailDialog.appliedTime = r.applyTime ? Theme.Utils.formatDateTime(r.applyTime) : "-"
        whitelistDetailDialog.expireAt = r.expireAt
        whitelistDetailDialog.commandLine = commandLine.cmdline
        whitelistDetailDialog.matchMode = commandLine.matchMode
        var appName = String(DomainUtils.firstOf([master ? master.masterFileName : "", master ? master.fileName : "",
                                                  r.appName]))
        // A binding: the dialog stays open across a language switch.
        whitelistDetailDialog.appName = Qt.binding(function() { return appName || qsTr("App Name") })
        whitelistDetailDialog.processes = processes
        whitelistDetailDialog.open()
    }

    function openExportDetail(row) {
        var r = row || {}
        var size = Number(r.fileSize)
        exportDetailDialog.exportId = String(DomainUtils.firstOf([r.applyCode, r.id]))
        exportDetailDialog.applicant = String(DomainUtils.firstOf([r.applicantUserName, r.applicant]))
        exportDetailDialog.fileSize = isNaN(size) ? 0 : size
        exportDetailDialog.status = r.status ? String(r.status) : "待审核"
        exportDetailDialog.applyTime = r.applyTime ? String(r.applyTime) : ""
        exportDetailDialog.files = r.files ? DomainUtils.toJsArray(r.files) : []
        exportDetailDialog.fileCode = r.fileCode ? String(r.fileCode) : ""
        exportDetailDialog.fileHash = r.fileHash ? String(r.fileHash) : ""
        exportDetailDialog.open()
    }

    function decideInstance(approved) {
        if (instanceAuditPending)
            return
        var code = instanceDetailDialog.instanceId
        if (code === "")
            return
        instanceAuditPending = true
        instanceAuditDomainCode = currentDomainCode
        CdrcBridge.auditInstanceRequest(code, approved)
    }

    // The first failed check is reported under the dialog's review title and
    // nothing is sent.
    function decideRequest(applyCode, fileCode, fileHash, approved, reviewTitle) {
        if (auditRequestPending)
            return
        var problem = ""
        if (applyCode === "")
            problem = qsTr("Application ID is required")
        else if (fileCode === "")
            problem = qsTr("File code is required")
        else if (approved && fileHash === "")
            problem = qsTr("File hash is required")
        if (problem !== "") {
            errorOccurred(problem, reviewTitle)
            return
        }
        auditRequestPending = true
        auditRequestDomainCode = currentDomainCode
        CdrcBridge.auditRequest(applyCode, fileCode, approved, approved ? fileHash : "")
    }

    // A failure is reported wherever the user now is; only the lists of the
    // domain the decision was made on are reloaded.
    function finishInstanceAudit(notification, failed) {
        var mine = isCurrent(instanceAuditDomainCode)
        instanceAuditPending = false
        instanceAuditDomainCode = ""
        if (failed)
            reportFailure(notification, qsTr("Failed to audit instance"), qsTr("Instance Audit"))
        if (mine)
            CdrcBridge.loadInstances(currentDomainCode)
    }

    function finishRequestAudit(notification, failed) {
        var mine = isCurrent(auditRequestDomainCode)
        auditRequestPending = false
        auditRequestDomainCode = ""
        if (failed)
            reportFailure(notification, qsTr("Failed to audit request"), qsTr("Audit Request"))
        if (mine) {
            CdrcBridge.loadAudits(currentDomainCode, 1)
            CdrcBridge.loadAudits(currentDomainCode, 2)
        }
    }

    // ---- feature guide

    function showGuide() {
        guideRequested = true
        guideAttempts = 0
        guideTimer.start()
    }

    function tryShowGuide() {
        if (!guideRequested) {
            guideTimer.stop()
            return
        }
        guideAttempts++
        if (visible && width > 0 && height > 0 && header.encryptButton.width > 0 && guide.totalSteps > 0) {
            guideRequested = false
            guideTimer.stop()
            guide.show()
        } else if (guideAttempts >= maxGuideAttempts) {
            guideRequested = false
            guideTimer.stop()
        }
    }

    Timer {
        id: guideTimer
        interval: 80
        repeat: true
        onTriggered: root.tryShowGuide()
    }

    // ---- backdrop

    // A click on the backdrop closes the first open dialog of this order.
    function closeFirstDialog() {
        if (encryptDialog.visible) {
            if (!encryptDialog.encrypting)
                encryptDialog.close()
        } else if (encryptHintDialog.visible) {
            encryptHintDialog.close()
        } else if (addUserDialog.visible) {
            addUserDialog.close()
        } else if (deactivateDialog.visible) {
            deactivateDialog.close()
        } else if (removeDialog.visible) {
            removeDialog.close()
        } else if (exportDetailDialog.visible) {
            exportDetailDialog.close()
        } else if (instanceDetailDialog.visible) {
            instanceDetailDialog.close()
        } else if (whitelistDetailDialog.visible) {
            whitelistDetailDialog.close()
        } else if (encryptDialog.successPopup.visible) {
            encryptDialog.successPopup.close()
        } else if (encryptDialog.failurePopup.visible) {
            encryptDialog.failurePopup.close()
        } else if (sendToCliDialog.visible) {
            if (!sendToCliDialog.active)
                sendToCliDialog.close()
        }
    }

    // ---- bridge signals

    Connections {
        target: CdrcBridge
        function onDomainSummaryLoaded(domainCode, summary) {
            if (root.isCurrent(domainCode))
                root.mergeSummary(summary)
        }
        function onInstancesLoaded(domainCode, instances) {
            if (!root.isCurrent(domainCode))
                return
            root.replaceList("instances", DateTimeUtils.sortByTimeDesc(
                                 DomainUtils.normalizeInstances(instances), "createdAt", "appliedTime"))
        }
        function onAuditsLoaded(domainCode, applyType, audits) {
            if (!root.isCurrent(domainCode))
                return
            if (applyType === 1)
                root.replaceList("appWhitelistAudits", DateTimeUtils.sortByTimeDesc(
                                     DomainUtils.dedupeWhitelistAudits(audits), "applyTime", "createdAt"))
            else if (applyType === 2)
                root.replaceList("exportAudits", DateTimeUtils.sortByTimeDesc(
                                     DomainUtils.dedupeExportAudits(audits), "applyTime", "createdAt"))
        }
        function onAddUserToDomainSuccess(operationId, domainCode, userId) {
            if (!root.isCurrent(domainCode))
                return
            root.visibleUserBusy = false
            CdrcBridge.loadDomainSummary(domainCode)
        }
        function onAddUserToDomainFailed(operationId, domainCode, userId, notification) {
            if (!root.isCurrent(domainCode))
                return
            root.visibleUserBusy = false
            root.reportFailure(notification, qsTr("Failed to add user"), qsTr("Add Visible User"))
        }
        function onRemoveUserFromDomainSuccess(operationId, domainCode, userId) {
            if (!root.isCurrent(domainCode))
                return
            root.pendingRemovedAccount = ""
            root.visibleUserBusy = false
            CdrcBridge.loadDomainSummary(domainCode)
        }
        function onRemoveUserFromDomainFailed(operationId, domainCode, userId, notification) {
            if (!root.isCurrent(domainCode))
                return
            root.pendingRemovedAccount = ""
            root.visibleUserBusy = false
            root.reportFailure(notification, qsTr("Failed to remove user"), qsTr("Remove Visible User"))
        }
        function onDomainDescUpdated(operationId, domainCode) {
            if (!root.isCurrent(domainCode))
                return
            root.isEditingDescription = false
            root.isSavingDescription = false
            CdrcBridge.loadDomainSummary(domainCode)
        }
        function onDomainDescUpdateFailed(operationId, domainCode, notification) {
            if (!root.isCurrent(domainCode))
                return
            root.isSavingDescription = false
            root.reportFailure(notification, qsTr("Failed to save description"), qsTr("Edit Description"))
        }
        function onDomainClosed(operationId, domainCode) {
            if (root.isCurrent(domainCode))
                root.deactivationPending = false
        }
        function onDomainCloseFailed(operationId, domainCode, notification) {
            if (!root.isCurrent(domainCode))
                return
            root.deactivationPending = false
            root.reportFailure(notification, qsTr("Failed to disable security domain"), qsTr("Disable Security Domain"))
        }
        function onDomainDeleteFailed(operationId, domainCode, notification) {
            if (!root.isCurrent(domainCode))
                return
            root.removalPending = false
            root.reportFailure(notification, qsTr("Failed to remove security domain"), qsTr("Remove Security Domain"))
        }
        function onAuditInstanceRequestSuccess(operationId, instanceCode) {
            root.finishInstanceAudit(null, false)
        }
        function onAuditInstanceRequestFailed(operationId, instanceCode, notification) {
            root.finishInstanceAudit(notification, true)
        }
        function onAuditRequestSuccess(operationId, auditCode, fileCode) {
            root.finishRequestAudit(null, false)
        }
        function onAuditRequestFailed(operationId, auditCode, fileCode, notification) {
            root.finishRequestAudit(notification, true)
        }
    }

    // ---- content

    Rectangle {
        anchors.fill: parent
        color: Theme.Colors.backgroundGray
    }

    DomainInfoHeader {
        id: header
        objectName: "domainInfoHeader"
        width: parent.width
        title: root.domainData && root.domainData.name ? root.domainData.name : root.domainName
        encryptEnabled: !(root.isCreator && root.encryptBusy)
        onGuideRequested: guide.show()
        onInstantiateRequested: root.instantiateRequested()
        onEncryptRequested: root.openEncrypt()

        // A press on the header's empty space is not a press on a control.
        MouseArea {
            anchors.fill: parent
            z: -1
            onPressed: {
                root.forceActiveFocus()
                root.cancelDescriptionEdit()
            }
        }
    }

    DomainTabView {
        id: tabView
        objectName: "domainTabView"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        domainData: root.domainData
        currentUser: root.currentUser
        isCreator: root.isCreator
        isDomainInactive: root.isDomainInactive
        isDomainReadOnly: root.isDomainReadOnly
        isArchived: root.isArchived
        visibleUserBusy: root.visibleUserBusy
        descriptionEditing: root.isEditingDescription
        descriptionSaving: root.isSavingDescription
        editedDescription: root.editedDescription
        descriptionError: root.descriptionError

        onBackgroundPressed: {
            root.forceActiveFocus()
            root.cancelDescriptionEdit()
        }
        onEditDescriptionRequested: root.startDescriptionEdit()
        onSaveDescriptionRequested: root.saveDescription()
        onCancelDescriptionRequested: root.cancelDescriptionEdit()
        onDescriptionEdited: function(text) { root.descriptionEdited(text) }
        onAddUserRequested: root.openAddUserDialog()
        onRemoveUserRequested: function(entry) { root.removeVisibleUser(entry) }
        onViewInstanceRequested: function(instanceData, isApprover) { root.openInstanceDetail(instanceData, isApprover) }
        onViewWhitelistAuditRequested: function(auditData) { root.openWhitelistDetail(auditData) }
        onViewExportRequested: function(auditData) { root.openExportDetail(auditData) }
        onDeactivateRequested: root.openDeactivateDialog()
        onRemoveDomainRequested: removeDialog.open()
        onArchiveRequested: root.archiveRequested()
        onRestoreRequested: root.restoreRequested()
    }

    // The page dims only itself behind its dialogs, so the sidebar stays usable.
    Rectangle {
        objectName: "pageBackdrop"
        anchors.fill: parent
        z: 50
        visible: root.anyDialogOpen
        color: Theme.Colors.overlayDim
        MouseArea {
            anchors.fill: parent
            onClicked: root.closeFirstDialog()
        }
    }

    OnboardingGuide {
        id: guide
        objectName: "featureGuide"
        anchors.fill: parent
        z: 60
        flickable: tabView
        steps: [
            { title: qsTr("Encrypt Files to This Security Domain"),
              desc: qsTr("Encrypt files into security-domain-exclusive encrypted files usable only within this domain's instances. Ensures secure file transfer and usage."),
              targetItem: header.encryptButton },
            { title: qsTr("Create Security Domain Instance"),
              desc: qsTr("Create an encrypted storage instance on your device. Requires review and approval by the security domain creator before use."),
              targetItem: header.instantiateButton },
            { title: qsTr("Visible User Management"),
              desc: qsTr("Manage who can view this security domain and apply for instances. Creator can add or remove users anytime."),
              targetItem: tabView.visibleUsersCard },
            { title: qsTr("Related Security Domain Instances"),
              desc: qsTr("View all instances under this security domain. Creator can review and manage the full lifecycle of instance applications.\n\nStatus:\n- Pending Review: Awaiting creator's approval\n- Authorized: Ready to start\n- Running: Instance is active\n- Rejected: Application denied\n- Ended: Instance stopped"),
              targetItem: tabView.instancesCard },
            { title: qsTr("App Whitelist Review"),
              desc: qsTr("Review process/app whitelist applications. Approved apps can read/write files in the instance. Unapproved apps cannot access encrypted data."),
              targetItem: tabView.whitelistCard },
            { title: qsTr("File Export Review"),
              desc: qsTr("Review file export applications. Creator can approve or reject. Only approved files can be exported, ensuring data security."),
              targetItem: tabView.exportCard }
        ]
    }

    // ---- dialogs (none dims the whole window)

    AddVisibleUserDialog {
        id: addUserDialog
        objectName: "addVisibleUserDialog"
        modal: false
        onAddClicked: function(account) { root.addVisibleUser(account) }
    }

    DeactivateConfirmDialog {
        id: deactivateDialog
        objectName: "deactivateConfirmDialog"
        modal: false
        onConfirmClicked: root.confirmDeactivate()
    }

    RemoveDomainConfirmDialog {
        id: removeDialog
        objectName: "removeDomainConfirmDialog"
        modal: false
        onConfirmClicked: root.confirmRemove()
    }

    UserEncryptHintDialog {
        id: encryptHintDialog
        objectName: "encryptHintDialog"
        modal: false
    }

    EncryptFileDialog {
        id: encryptDialog
        objectName: "encryptFileDialog"
        modal: false
        onClosed: {
            if (!encrypting)
                root.encryptBusy = false
        }
        onEncryptionStateChanged: function(encrypting) {
            if (!encrypting)
                root.encryptBusy = false
        }
        onContactSupportRequested: root.contactSupportRequested()
        onSendToCliRequested: function(filePath) {
            sendToCliDialog.filePath = filePath
            sendToCliDialog.open()
        }
        Component.onCompleted: {
            successPopup.modal = false
            failurePopup.modal = false
        }
    }

    SendToCliDialog {
        id: sendToCliDialog
        objectName: "sendToCliDialog"
        modal: false
    }

    InstanceDetailDialog {
        id: instanceDetailDialog
        objectName: "instanceDetailDialog"
        modal: false
        allowApproveReject: !root.isDomainReadOnly && !root.instanceAuditPending
        onApproveClicked: root.decideInstance(true)
        onRejectClicked: root.decideInstance(false)
    }

    AppWhitelistDetailDialog {
        id: whitelistDetailDialog
        objectName: "whitelistDetailDialog"
        modal: false
        showActionButtons: !root.isDomainReadOnly && !root.auditRequestPending
        onApproveClicked: root.decideRequest(applyCode, fileCode, fileHash, true, qsTr("App Whitelist Review"))
        onRejectClicked: root.decideRequest(applyCode, fileCode, fileHash, false, qsTr("App Whitelist Review"))
    }

    ExportDetailDialog {
        id: exportDetailDialog
        objectName: "exportDetailDialog"
        modal: false
        isCreator: root.isCreator
        allowApproveReject: !root.isDomainReadOnly && !root.auditRequestPending
        onApproveClicked: root.decideRequest(exportId, fileCode, fileHash, true, qsTr("File Export Review"))
        onRejectClicked: root.decideRequest(exportId, fileCode, fileHash, false, qsTr("File Export Review"))
    }
}
