import QtQuick 2.15
import QtQuick.Controls 2.15
import Cindrel.Theme 1.0 as Theme
import Cindrel.Components 1.0
import Cindrel.Dialogs 1.0

// The page on which a user creates a security domain. The window builds the
// request from the properties on `submit` and resets the page when shown.
Item {
    id: root

    property string domainName: ""
    readonly property string trimmedDomainName: domainName.trim()
    readonly property string domainNameError: nameError(trimmedDomainName)
    property string payer: ""
    readonly property var payerOptions: ["创建者", "使用者"]
    property var visibleUsers: []
    property string description: ""
    readonly property bool isValid: trimmedDomainName !== "" && domainNameError === "" && payer !== ""
                                    && characterCount(description) <= maxDescriptionLength
    property bool isSubmitting: false
    property var currentUser: null
    property int maxFormWidth: 680
    property string fontFamily: Theme.Typography.family("Microsoft YaHei")
    property int fontSizeTitle: Theme.Typography.formTitle
    property int fontSizeLabel: Theme.Typography.body
    property int fontSizeBody: Theme.Typography.h3
    property int fontSizeCaption: Theme.Typography.body
    readonly property int maxDescriptionLength: 500
    readonly property alias addUserDialog: addUserDialog

    signal submit()

    // Code points, so a character outside the basic plane counts once.
    function characterCount(text) {
        return Array.from(text).length
    }

    function nameError(name) {
        if (name === "")
            return ""
        var n = characterCount(name)
        if (n < 2 || n > 32)
            return qsTr("Name must be between 2 and 32 characters")
        if (!/^[A-Za-z0-9_\-\u4E00-\u9FFF]+$/.test(name))
            return qsTr("Name contains illegal characters, only Chinese, English, numbers, _ and - are supported")
        return ""
    }

    function resetForm() {
        isSubmitting = false
        domainName = ""
        payer = ""
        visibleUsers = []
        description = ""
        nameInput.text = ""
        descriptionArea.text = ""
    }

    function trySubmit() {
        if (!isValid || isSubmitting || characterCount(description) > maxDescriptionLength)
            return
        isSubmitting = true
        submit()
    }

    function openAddUserDialog() {
        addUserDialog.currentUserName = currentUser && currentUser.userName ? currentUser.userName : ""
        addUserDialog.currentUserId = currentUser && currentUser.authUserId ? currentUser.authUserId : ""
        addUserDialog.open()
    }

    // A user is listed once per user id; two users may share a display name.
    function addVerifiedUser(account) {
        if ((account || "").trim() === "")
            return
        var info = addUserDialog.currentUserInfo
        if (!info)
            return
        var id = addUserDialog.field(info, "user_id", "authUserId")
        var name = addUserDialog.field(info, "user_name", "authUserName")
        var acct = addUserDialog.field(info, "account", "")
        var display = addUserDialog.field(info, "displayName", "") || acct
        if (acct === "" || id === "" || name === "")
            return
        for (var i = 0; i < visibleUsers.length; ++i) {
            if (visibleUsers[i].authUserId === id)
                return
        }
        var copy = visibleUsers.slice()
        copy.push({ account: acct, displayName: display, authUserId: id, authUserName: name })
        visibleUsers = copy
    }

    function removeUser(index) {
        if (index < 0 || index >= visibleUsers.length)
            return
        var copy = visibleUsers.slice()
        copy.splice(index, 1)
        visibleUsers = copy
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.Colors.backgroundGray
    }

    Rectangle {
        id: header
        width: parent.width
        height: 80
        color: Theme.Colors.backgroundWhite
        Text {
            x: 32
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Create Security Domain")
            font.pixelSize: root.fontSizeTitle
            font.family: root.fontFamily
            font.weight: Font.Medium
            color: Theme.Colors.textTitle
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.Colors.borderSeparator
        }
    }

    Flickable {
        id: body
        anchors.top: header.bottom
        anchors.bottom: footer.top
        width: parent.width
        contentWidth: width
        contentHeight: Math.max(height, form.y + form.height + 50)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        // A click on empty space takes the focus from the inputs.
        MouseArea {
            width: body.contentWidth
            height: body.contentHeight
            onClicked: root.forceActiveFocus()
        }

        Column {
            id: form
            y: 24
            width: Math.min(root.maxFormWidth, body.width - 64)
            x: (body.width - width) / 2
            spacing: 40

            FormField {
                width: parent.width
                label: qsTr("Security Domain Name:")
                required: true
                errorText: root.domainNameError

                TextField {
                    id: nameInput
                    objectName: "nameInput"
                    width: parent.width
                    height: 36
                    placeholderText: qsTr("Please enter security domain name")
                    font.pixelSize: root.fontSizeLabel
                    font.family: root.fontFamily
                    selectByMouse: true
                    background: Rectangle {
                        radius: 6
                        color: Theme.Colors.inputBackground
                        border.width: 1
                        border.color: root.domainNameError !== "" ? Theme.Colors.requiredMarker
                                        : nameInput.activeFocus ? Theme.Colors.primary : Theme.Colors.borderField
                    }
                    onTextChanged: root.domainName = text
                    InputContextMenu { target: nameInput }
                }
            }

            PayerSelector {
                objectName: "payerSelector"
                width: parent.width
                selectedPayer: root.payer
                creatorValue: root.payerOptions[0]
                userValue: root.payerOptions[1]
                fontFamily: root.fontFamily
                onPayerSelected: function(p) { root.payer = p }
            }

            VisibleUserTable {
                objectName: "visibleUserTable"
                width: parent.width
                users: root.visibleUsers
                fontFamily: root.fontFamily
                onAddUserRequested: root.openAddUserDialog()
                onRemoveUserRequested: function(i) { root.removeUser(i) }
            }

            FormField {
                id: descriptionField
                width: parent.width
                label: qsTr("Description:")

                Item {
                    width: parent.width
                    height: 24 + Math.max(140, Math.min(280, body.height - 50 - form.y - descriptionField.y - 24))

                    Rectangle {
                        id: descriptionBox
                        width: parent.width
                        height: parent.height - 24
                        radius: 6
                        color: Theme.Colors.inputBackground
                        border.width: 1
                        border.color: descriptionArea.activeFocus ? Theme.Colors.primary : Theme.Colors.borderField

                        ScrollView {
                            anchors.fill: parent
                            anchors.margins: 1
                            TextArea {
                                id: descriptionArea
                                objectName: "descriptionArea"
                                property string accepted: ""
                                placeholderText: qsTr("Please describe the security domain's purpose so other users can understand it.")
                                wrapMode: TextEdit.Wrap
                                selectByMouse: true
                                font.pixelSize: root.fontSizeLabel
                                font.family: root.fontFamily
                                background: null
                                // An edit that would pass the limit is undone whole.
                                onTextChanged: {
                                    if (root.characterCount(text) > root.maxDescriptionLength) {
                                        var pos = cursorPosition
                                        text = accepted
                                        cursorPosition = Math.max(0, Math.min(pos - 1, text.length))
                                        return
                                    }
                                    accepted = text
                                    root.description = text
                                }
                            }
                        }
                    }

                    Text {
                        objectName: "descriptionCounter"
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        text: root.characterCount(root.description) + "/500"
                        font.pixelSize: root.fontSizeCaption
                        font.family: root.fontFamily
                        color: Theme.Colors.textCounter
                    }
                }
            }
        }
    }

    Rectangle {
        id: footer
        anchors.bottom: parent.bottom
        width: parent.width
        height: 80
        color: Theme.Colors.backgroundWhite
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.Colors.borderSeparator
        }
        PrimaryButton {
            objectName: "submitButton"
            anchors.centerIn: parent
            text: root.isSubmitting ? qsTr("Creating...") : qsTr("Create Security Domain")
            enabled: root.isValid && !root.isSubmitting
            onClicked: root.trySubmit()
        }
    }

    // The page's own backdrop while the user dialog is open.
    Rectangle {
        objectName: "dialogBackdrop"
        anchors.fill: parent
        visible: addUserDialog.visible
        color: Theme.Colors.overlayDim
        MouseArea {
            anchors.fill: parent
            onClicked: addUserDialog.close()
        }
    }

    AddVisibleUserDialog {
        id: addUserDialog
        onAddClicked: function(account) { root.addVerifiedUser(account) }
    }
}
