import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0

// Looks a user up on the sign-on server by account and, when the answer is
// complete and not the signed-in user, emits `addClicked` with the account.
// `currentUserInfo` holds the verified user until the dialog closes.
BaseDialog {
    id: root

    property string account: ""
    property bool hasError: false
    // The error is kept as the way to tell it (a function), so that it reads
    // in the language of the moment: the dialog stays open while the user
    // changes the language (the page's sidebar stays usable).
    property var errorOf: function() { return qsTr("User not found") }
    readonly property string errorMessage: errorOf()
    property bool isVerifying: false
    property string pendingAccount: ""
    property var currentUserInfo: null
    property string currentUserName: ""
    property string currentUserId: ""
    property bool domainInactive: false
    property string helpArticleUrl: AppConfig.vendorUrl() + "help/brenvo-id"
    property int searchTimeout: 15000

    readonly property bool canAdd: account.trim() !== "" && !isVerifying

    signal addClicked(string account)
    signal cancelClicked()

    title: qsTr("Add Visible User")
    dialogWidth: 500

    // Service texts that are garbled or internal and never shown as they are.
    readonly property var hiddenFragments: ["\uFFFD", "钐登", "鑠查谢", "璧绺", "缺少", "字段", "失败",
                                            "状态", "异常", "字碱皮", "琀", "潏"]

    function showError(textOf) {
        errorOf = textOf
        hasError = true
    }

    // The sign-on helper's text, as the language of the moment tells it: its
    // own in its context; Qt's words it passes on for a network failure it
    // has no message for, in theirs.
    function failureText(message) {
        void LanguageManager.currentLanguage  // read again after a switch
        var kept = (message || "").trim()
        var text = LanguageManager.inCurrentLanguage(kept, "CasdoorHelper")
        if (text === kept)
            text = LanguageManager.inCurrentLanguage(kept, "")
        if (text === "")
            return qsTr("User not found")
        for (var i = 0; i < hiddenFragments.length; ++i) {
            if (text.indexOf(hiddenFragments[i]) >= 0)
                return qsTr("User not found")
        }
        return text
    }

    function startCheck() {
        if (domainInactive || !canAdd)
            return
        var wanted = account.trim()
        hasError = false
        pendingAccount = wanted
        isVerifying = true
        timeout.restart()
        CasdoorHelper.searchUser(wanted)
    }

    function field(user, first, second) {
        var v = user[first]
        if ((v === undefined || v === null || String(v).trim() === "") && second !== "")
            v = user[second]
        return v === undefined || v === null ? "" : String(v).trim()
    }

    function cancel() {
        cancelClicked()
        close()
    }

    onClosed: {
        timeout.stop()
        input.text = ""
        account = ""
        hasError = false
        isVerifying = false
        pendingAccount = ""
        currentUserInfo = null
    }
    onCloseRequested: cancelClicked()

    Timer {
        id: timeout
        interval: root.searchTimeout
        onTriggered: {
            if (!root.isVerifying)
                return
            root.isVerifying = false
            root.showError(function() { return qsTr("Network request timed out, please check your connection and retry") })
        }
    }

    // Answers carry the account they were asked for: only the answer to the
    // search now running counts.
    Connections {
        target: CasdoorHelper
        function onUserSearchCompleted(user, query) {
            if (!root.isVerifying || query !== root.pendingAccount)
                return
            timeout.stop()
            root.isVerifying = false
            var u = user || {}
            var id = root.field(u, "user_id", "authUserId")
            var name = root.field(u, "user_name", "authUserName")
            var acct = root.field(u, "account", "")
            var display = root.field(u, "displayName", "") || acct
            if (id === "" || name === "" || acct === "") {
                root.showError(function() { return qsTr("Query result is missing required fields, please contact administrator") })
                return
            }
            if ((root.currentUserId !== "" && id === root.currentUserId)
                    || (root.currentUserName !== "" && name === root.currentUserName)) {
                root.showError(function() { return qsTr("You cannot add yourself as a visible user") })
                return
            }
            root.currentUserInfo = { user_id: id, user_name: name, account: acct, authUserId: id,
                                     displayName: display, authUserName: name }
            var added = root.pendingAccount
            root.addClicked(added)
            root.pendingAccount = ""
            root.close()
        }
        function onUserSearchFailed(message, query) {
            if (!root.isVerifying || query !== root.pendingAccount)
                return
            timeout.stop()
            root.isVerifying = false
            root.showError(function() { return root.failureText(message) })
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8

        Text {
            text: qsTr("Brenvo ID:")
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            color: Theme.Colors.textLabel
        }

        TextField {
            id: input
            objectName: "accountInput"
            Layout.fillWidth: true
            Layout.preferredHeight: 36
            placeholderText: qsTr("Please enter the other party's Brenvo ID to add as visible user")
            font.pixelSize: Theme.Typography.body
            font.family: Theme.Typography.fontFamily
            selectByMouse: true
            background: Rectangle {
                radius: 6
                color: Theme.Colors.inputBackground
                border.width: 1
                border.color: root.hasError ? Theme.Colors.requiredMarker
                                            : input.activeFocus ? Theme.Colors.primary : Theme.Colors.borderField
            }
            onTextChanged: {
                root.account = text
                root.hasError = false
            }
            onAccepted: root.startCheck()

            InputContextMenu { target: input }
        }

        Row {
            objectName: "errorLine"
            visible: root.hasError
            spacing: 6
            Image {
                anchors.verticalCenter: parent.verticalCenter
                source: "qrc:/icons/icon-error.svg"
                sourceSize: Qt.size(14, 14)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.errorMessage
                font.pixelSize: Theme.Typography.small
                font.family: Theme.Typography.fontFamily
                color: Theme.Colors.textError
            }
        }

        LinkText {
            text: qsTr("What is Brenvo ID?")
            fontSize: Theme.Typography.small
            onClicked: Qt.openUrlExternally(root.helpArticleUrl)
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 16
            spacing: 12

            Item { Layout.fillWidth: true }

            SecondaryButton {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                accent: true
                onClicked: root.cancel()
            }

            PrimaryButton {
                objectName: "addButton"
                text: qsTr("Add")
                enabled: root.domainInactive || root.canAdd || root.isVerifying
                loading: root.isVerifying
                inactive: root.domainInactive
                disabledTooltipText: root.domainInactive
                                     ? qsTr("Security domain is deactivated, this operation is not supported") : ""
                onClicked: root.startCheck()
            }
        }
    }
}
