import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Dialogs
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import "FileUtils.js" as FileUtils

// Seals chosen files for a security domain one after the other through the
// bridge, with progress, and ends in the success or the failure popup.
BaseDialog {
    id: root

    property string domainPubKey: ""
    property bool domainInactive: false
    property string domainName: ""

    property string selectedFilePath: ""
    property string selectedOutputPath: ""
    property var queue: []
    property int total: 0
    property int done: 0
    property int failed: 0
    property var currentJob: null
    property bool encrypting: false
    property bool retrying: false
    property int progress: 0
    property bool progressDismissed: true
    // The result, the last failure and the duplicate notice stay on screen
    // across a language switch (the page's sidebar stays usable while the
    // dialog or its popups are open): each is kept as the way to tell it
    // (a function, null for none) and read in the language of the moment.
    property var resultOf: null
    readonly property string resultMessage: resultOf ? resultOf() : ""
    property string resultType: ""
    property var lastErrorOf: null
    readonly property string lastErrorMessage: lastErrorOf ? lastErrorOf() : ""
    property string outputDir: ""
    property string lastEncryptedFile: ""
    // The names listed twice in the last choice, each with whether it was
    // already encrypted.
    property var duplicates: []
    readonly property string duplicateNotice: duplicates.map(function(entry) {
        return entry.name + (entry.encrypted ? qsTr(" (encrypted)") : qsTr(" (already in list)"))
    }).join("\n")
    readonly property int pendingCount: pendingOf(fileList.count)
    readonly property bool progressShown: encrypting || (!progressDismissed && (progress > 0 || resultMessage !== ""))

    property alias successPopup: successPopup
    property alias failurePopup: failurePopup

    signal encryptionStateChanged(bool encrypting)
    signal cancelClicked()
    signal contactSupportRequested()
    signal sendToCliRequested(string filePath)

    dialogWidth: 500
    title: qsTr("Encrypt Files to This Security Domain")
    showCloseButton: !encrypting
    closePolicy: encrypting ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    onCloseRequested: root.cancelClicked()

    ListModel { id: fileList }

    function pendingOf(count) {
        var n = 0
        for (var i = 0; i < count; ++i) {
            var s = fileList.get(i).status
            if (s === "pending" || s === "failed")
                ++n
        }
        return n
    }

    function setEncrypting(on) {
        encrypting = on
        encryptionStateChanged(on)
    }

    function resetState() {
        selectedFilePath = ""
        selectedOutputPath = ""
        fileList.clear()
        queue = []
        total = 0
        done = 0
        failed = 0
        progress = 0
        progressDismissed = true
        resultOf = null
        resultType = ""
        lastErrorOf = null
        currentJob = null
        lastEncryptedFile = ""
        encrypting = false
        encryptionStateChanged(false)
    }

    onAboutToShow: {
        if (retrying) {
            retrying = false
            Qt.callLater(startEncryption)
        } else {
            resetState()
        }
    }

    function chooseFiles(urls) {
        if (encrypting)
            return
        progressDismissed = true
        resultOf = null
        fileList.clear()
        var seen = {}, notice = []
        for (var i = 0; i < urls.length; ++i) {
            var path = FileUtils.urlToLocalPath(urls[i], Qt.platform.os)
            if (path === "")
                continue
            if (seen[path] !== undefined) {
                var entry = fileList.get(seen[path])
                notice.push({ name: entry.name, encrypted: entry.status === "encrypted" })
                continue
            }
            seen[path] = fileList.count
            fileList.append({ path: path, name: FileUtils.getFileName(path), status: "pending" })
        }
        selectedFilePath = fileList.count > 0 ? fileList.get(fileList.count - 1).path : ""
        if (notice.length > 0) {
            duplicates = notice
            duplicatePopup.open()
        }
    }

    function chooseOutputFolder(url) {
        var path = FileUtils.urlToLocalPath(url, Qt.platform.os)
        if (path !== "")
            selectedOutputPath = path
    }

    // `textOf` tells the error (a function), in the language of the moment.
    function showError(textOf) {
        resultOf = textOf
        resultType = "error"
        progressDismissed = false
    }

    function startEncryption() {
        if (encrypting)
            return
        var i
        for (i = 0; i < fileList.count; ++i) {
            if (fileList.get(i).status === "failed")
                fileList.setProperty(i, "status", "pending")
        }
        if (domainPubKey === "") {
            showError(function() { return qsTr("Security domain public key not found") })
            return
        }
        var q = []
        for (i = 0; i < fileList.count; ++i) {
            if (fileList.get(i).status === "pending")
                q.push({ file: fileList.get(i).path, index: i })
        }
        if (q.length === 0) {
            showError(function() { return qsTr("No files to encrypt") })
            return
        }
        queue = q
        total = q.length
        done = 0
        failed = 0
        progress = 0
        setEncrypting(true)
        progressDismissed = false
        resultOf = null
        resultType = ""
        currentJob = null
        nextFile()
    }

    function nextFile() {
        if (queue.length === 0) {
            finishBatch()
            return
        }
        var q = queue.slice()
        var item = q.shift()
        queue = q
        var target = CdrcBridge.encryptedTargetFilePath(item.file, selectedOutputPath)
        if (!target) {
            fileList.setProperty(item.index, "status", "failed")
            ++done
            ++failed
            resultOf = lastErrorOf = function() { return qsTr("Failed to generate encrypted file save path") }
            resultType = "error"
            nextFile()
            return
        }
        currentJob = { operationId: -1, source: item.file, target: target, index: item.index }
        progress = Math.round(done / Math.max(1, total) * 100)
        CdrcBridge.encryptFile(item.file, target, domainPubKey)
    }

    function matches(operationId, source, target) {
        var job = currentJob
        return encrypting && job !== null && job.source === source && job.target === target
                && (job.operationId === -1 || job.operationId === operationId)
    }

    // `textOf` tells a failure (a function).
    function completeFile(status, textOf) {
        fileList.setProperty(currentJob.index, "status", status)
        ++done
        if (status === "failed") {
            ++failed
            resultOf = lastErrorOf = function() { return textOf() || qsTr("Encryption failed") }
            resultType = "error"
        }
        currentJob = null
        nextFile()
    }

    function finishBatch() {
        setEncrypting(false)
        currentJob = null
        progress = 100
        progressDismissed = false
        outputDir = selectedOutputPath || FileUtils.getFileDir(selectedFilePath) || ""
        if (failed === 0) {
            resultType = "success"
            close()
            successPopup.open()
        } else if (failed < total) {
            var succeeded = total - failed, failures = failed
            resultOf = function() { return qsTr("Partially completed: %1 succeeded, %2 failed").arg(succeeded).arg(failures) }
            resultType = "warning"
            close()
            failurePopup.errorText = Qt.binding(function() { return root.lastErrorMessage || root.resultMessage })
            failurePopup.open()
        } else {
            resultType = "error"
            close()
            failurePopup.errorText = Qt.binding(function() { return root.lastErrorMessage || qsTr("Encryption failed") })
            failurePopup.open()
        }
    }

    Connections {
        target: CdrcBridge
        function onEncryptFileStarted(operationId, source, target) {
            if (root.encrypting && root.currentJob !== null && root.currentJob.source === source
                    && root.currentJob.target === target) {
                var job = root.currentJob
                job.operationId = operationId
                root.currentJob = job
            }
        }
        function onEncryptFileProgress(operationId, source, target, processed, totalBytes) {
            if (!root.matches(operationId, source, target))
                return
            var ratio = totalBytes > 0 ? Math.max(0, Math.min(1, processed / totalBytes)) : 0
            var share = Math.max(0, Math.min(1, (root.done + ratio) / Math.max(1, root.total)))
            root.progress = Math.round(share * 100)
        }
        function onEncryptFileSucceeded(operationId, source, target) {
            if (!root.matches(operationId, source, target))
                return
            root.lastEncryptedFile = target
            root.completeFile("encrypted", null)
        }
        function onEncryptFileFailed(operationId, source, target, notification) {
            if (!root.matches(operationId, source, target))
                return
            // The notification is kept: the bridge tells it in the language of the moment.
            root.completeFile("failed", function() {
                return FileUtils.formatEncryptFailure(notification, qsTr("Encryption failed"),
                                                      function(n, fallback) { return CdrcBridge.notificationMessage(n, fallback) })
            })
        }
        function onEncryptFileCanceled(operationId, source, target) {
            if (!root.matches(operationId, source, target))
                return
            root.completeFile("failed", function() { return qsTr("Encryption cancelled") })
        }
    }

    EncryptFileSelector {
        objectName: "fileSelector"
        Layout.fillWidth: true
        label: qsTr("Files to Encrypt")
        required: true
        placeholder: qsTr("Please select files to encrypt")
        displayText: root.selectedFilePath
        selectorEnabled: !root.encrypting
        onSelectClicked: fileDialog.object.open()
    }

    EncryptFileSelector {
        objectName: "folderSelector"
        Layout.fillWidth: true
        Layout.topMargin: 16
        label: qsTr("Save Path for Encrypted Files")
        placeholder: qsTr("Select save path")
        displayText: root.selectedOutputPath || FileUtils.getFileDir(root.selectedFilePath)
        showClearButton: root.selectedOutputPath !== ""
        selectorEnabled: !root.encrypting
        onSelectClicked: folderDialog.object.open()
        onClearClicked: root.selectedOutputPath = ""
    }

    ColumnLayout {
        objectName: "progressArea"
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: root.progressShown
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "progressStatus"
                Layout.fillWidth: true
                text: root.encrypting
                      ? (root.total > 1 ? qsTr("Encrypting (") + Math.min(root.done + 1, root.total) + "/" + root.total + ")"
                                        : qsTr("Encrypting..."))
                      : root.resultType === "error" ? qsTr("Encryption failed")
                      : root.resultType === "warning" ? qsTr("Partially completed") : qsTr("Encryption completed")
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textLabel
            }
            Text {
                visible: root.encrypting
                text: root.progress + "%"
                font.pixelSize: Theme.Typography.body
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textCaption
            }
        }
        Rectangle {
            Layout.fillWidth: true
            height: 8
            radius: 4
            color: Theme.Colors.backgroundGray
            Rectangle {
                objectName: "progressFill"
                width: parent.width * root.progress / 100
                height: parent.height
                radius: 4
                color: root.resultType === "error" ? Theme.Colors.progressError : root.resultType === "warning" ? Theme.Colors.progressWarning : Theme.Colors.progressSuccess
            }
        }
        Text {
            objectName: "resultText"
            Layout.fillWidth: true
            visible: !root.encrypting && root.resultMessage !== ""
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: root.resultMessage
            font.pixelSize: Theme.Typography.caption
            font.family: Theme.Typography.fontFamily
            color: root.resultType === "error" ? Theme.Colors.textError : Theme.Colors.textCaption
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignRight
        Layout.topMargin: 20
        spacing: 12
        SecondaryButton {
            objectName: "cancelButton"
            text: qsTr("Cancel")
            enabled: !root.encrypting
            onClicked: {
                root.close()
                root.cancelClicked()
            }
        }
        PrimaryButton {
            objectName: "encryptButton"
            text: qsTr("Encrypt Files")
            enabled: root.pendingCount > 0 && !root.encrypting
            inactive: root.domainInactive
            disabledTooltipText: root.domainInactive ? qsTr("Security domain is deactivated, this operation is not supported") : ""
            onClicked: {
                if (!root.domainInactive)
                    root.startEncryption()
            }
        }
    }

    // Qt's choosers, made anew in every language (their dates and sizes).
    PerLanguageObject {
        id: fileDialog
        component: Component {
            FileDialog {
                title: qsTr("Select File")
                fileMode: FileDialog.OpenFile
                onAccepted: root.chooseFiles([selectedFile])
            }
        }
    }

    PerLanguageObject {
        id: folderDialog
        component: Component {
            FolderDialog {
                title: qsTr("Select Save Path")
                onAccepted: root.chooseOutputFolder(selectedFolder)
            }
        }
    }

    BaseDialog {
        id: duplicatePopup
        objectName: "duplicatePopup"
        parent: root.parent
        dialogWidth: 400
        title: qsTr("The following files are already in the list")
        Text {
            objectName: "duplicateText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: root.duplicateNotice
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textLabel
        }
        PrimaryButton {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 16
            text: qsTr("Got it")
            onClicked: duplicatePopup.close()
        }
    }

    EncryptSuccessPopup {
        id: successPopup
        objectName: "encryptSuccessPopup"
        parent: root.parent
        encryptOutputDir: root.outputDir
        encryptedFilePath: root.lastEncryptedFile
        onSendToCliRequested: function(filePath) { root.sendToCliRequested(filePath) }
    }

    EncryptFailurePopup {
        id: failurePopup
        objectName: "encryptFailurePopup"
        parent: root.parent
        onContactSupportRequested: root.contactSupportRequested()
        onRetryRequested: {
            root.retrying = true
            root.open()
        }
    }
}
