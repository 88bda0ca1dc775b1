import QtQuick 2.15

// Stand-in for the security-domain creation form: the members the window
// uses, no form yet.
Item {
    property string domainName: ""
    property string payer: ""
    property string description: ""
    property var visibleUsers: []
    property bool isSubmitting: false

    signal submit()

    function resetForm() {
        domainName = ""
        payer = ""
        description = ""
        visibleUsers = []
        isSubmitting = false
    }
}
