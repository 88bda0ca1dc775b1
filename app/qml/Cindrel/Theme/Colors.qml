pragma Singleton
import QtQuick 2.15

// Palette and the styles of the service's status texts.
QtObject {
    readonly property color primary: "#0F4C81"
    readonly property color primaryText: "#FFFFFF"
    readonly property color secondary: "#E8F1F8"
    readonly property color muted: "#F5F8FB"
    readonly property color accent: "#D4E4F1"
    readonly property color textPrimary: "#030213"
    readonly property color textSecondary: "#5A7C9B"
    readonly property color textLabel: "#314158"
    readonly property color textTitle: "#1d293d"
    readonly property color border: "#E6E6E6"
    readonly property color borderInput: "#E6E6E6"
    readonly property color inputBackground: "#FFFFFF"
    readonly property color backgroundWhite: "#FFFFFF"
    readonly property color backgroundGray: "#f8fafc"
    readonly property color backgroundSidebar: "#f5f8fb"
    readonly property color requiredMarker: "#fb2c36"
    readonly property color textCounter: "#90a1b9"
    readonly property color buttonDisabled: "#E6E6E6"
    readonly property color notificationRed: "#D4183D"
    readonly property color buttonSecondaryBg: "#f1f5f9"
    readonly property color buttonSecondaryDefault: "#FFFFFF"
    readonly property color buttonSecondaryHover: "#EBEBEB"
    readonly property color buttonSecondaryPressed: "#CFCFCF"
    readonly property color buttonSecondaryAccentHover: "#E8F8FF"
    readonly property color buttonSecondaryAccentPressed: "#BEDBFF"
    readonly property color buttonSecondaryAccentBorderHover: "#79AECD"
    readonly property color buttonSecondaryAccentBorderPressed: "#ADD3E6"
    readonly property color buttonTextDisabled: "#90a1b9"
    readonly property color buttonPrimaryHover: "#2A6A9A"
    readonly property color buttonPrimaryPressed: "#063367"
    readonly property color buttonDanger: "#FB2C36"
    readonly property color buttonDangerHover: "#FD7977"
    readonly property color buttonDangerPressed: "#A40E20"
    readonly property color borderSlate: "#E6E6E6"
    readonly property color textHeading: "#0f172b"
    readonly property color borderField: "#cad5e2"
    readonly property color textCaption: "#62748e"
    readonly property color textMenu: "#334155"
    readonly property color textError: "#e7000b"
    readonly property color tooltipBackground: "#1e5a8e"
    readonly property color borderSeparator: "#e2e8f0"
    readonly property color linkHover: "#2A6A9A"

    // Text and marks on dark or coloured fills (bubbles, badges, code blocks).
    readonly property color textInverse: "#FFFFFF"
    readonly property color textPageTitle: "#303542"
    readonly property color textNotice: "#3b4ed6"
    readonly property color textFootnote: Qt.rgba(0, 0, 0, 0.45)
    readonly property color textMenuDisabled: "#94a3b8"
    readonly property color borderMenu: "#cbd5e1"
    readonly property color borderSubtle: Qt.rgba(0, 0, 0, 0.1)
    readonly property color borderInputError: "#c10007"
    readonly property color overlayDim: Qt.rgba(0, 0, 0, 0.5)
    readonly property color shadow: "#10000000"

    // Alerts: errors and failures, warnings, successes.
    readonly property color dangerText: "#c10007"
    readonly property color dangerBorder: "#ffc9c9"
    readonly property color dangerBackground: "#fef2f2"
    readonly property color warningText: "#bb4d00"
    readonly property color warningBorder: "#fee685"
    readonly property color warningBackground: "#fffbeb"
    readonly property color successMarkBackground: "#DCFCE7"
    readonly property color failureMarkBackground: "#FFE2E2"
    readonly property color progressError: "#e7000b"
    readonly property color progressWarning: "#f0b100"
    readonly property color progressSuccess: "#00c950"

    // Sidebar sections and domain rows.
    readonly property color sidebarHeaderHover: "#eaf2fb"
    readonly property color sidebarRowSelected: "#c2d8ef"
    readonly property color sidebarRowHover: "#d6e8f5"
    readonly property color sidebarRowTextHover: "#1e3a5f"

    // Visible-user tables: the add button and a row's remove button.
    readonly property color addButtonHover: "#e9eef6"
    readonly property color removeButtonHover: Qt.rgba(1, 0, 0, 0.1)

    // Page buttons of the pagination control.
    readonly property color pageButtonCurrent: "#1b5fa8"
    readonly property color pageButtonHover: "#e3f2fd"
    readonly property color pageButtonInert: "#919eab"

    // Hint bubbles (tooltips with a highlight line) and the help button's bubble.
    readonly property color hintBackground: "#1a3d6e"
    readonly property color hintHighlight: Qt.rgba(1, 1, 1, 0.08)
    readonly property color helpTooltipBackground: "#1d4171"

    // The feature guide over the window: its scrim and the controls of its bubble.
    readonly property color guideScrim: Qt.rgba(0, 0, 0, 0.55)
    readonly property color guideCounter: Qt.rgba(1, 1, 1, 0.45)
    readonly property color guideDivider: Qt.rgba(1, 1, 1, 0.1)
    readonly property color guideDescription: Qt.rgba(1, 1, 1, 0.82)
    readonly property color guideCheck: "#4ca3e0"
    readonly property color guideCheckHover: "#5ab0e8"
    readonly property color guideCheckPressed: "#3a8fc7"
    readonly property color guideCheckBorder: Qt.rgba(1, 1, 1, 0.4)
    readonly property color guideCheckBorderHover: Qt.rgba(1, 1, 1, 0.75)
    readonly property color guideCheckLabel: Qt.rgba(1, 1, 1, 0.65)
    readonly property color guideCheckLabelHover: Qt.rgba(1, 1, 1, 0.9)
    readonly property color guideOutline: Qt.rgba(1, 1, 1, 0.3)
    readonly property color guideOutlineHover: Qt.rgba(1, 1, 1, 0.6)
    readonly property color guideButton: "#FFFFFF"
    readonly property color guideButtonHover: "#e8f0f8"
    readonly property color guideButtonPressed: "#c8d8ea"
    readonly property color guideButtonText: "#1a3d6e"

    // The support chat's frame: two soft rings around a bordered panel, the
    // close mark's hover on the coloured title bar and the resize grip.
    readonly property color chatShadowOuter: Qt.rgba(0, 0, 0, 0.04)
    readonly property color chatShadowInner: Qt.rgba(0, 0, 0, 0.05)
    readonly property color chatBorder: "#a8b8c8"
    readonly property color chatCloseHover: Qt.rgba(1, 1, 1, 0.22)
    readonly property color chatResizeGrip: "#b0bec5"

    // Dark code blocks (commands to copy) and their syntax colours.
    readonly property color codeBackground: "#1e293b"
    readonly property color codeText: "#e2e8f0"
    readonly property color codeLineNumber: "#64748b"
    readonly property color codeProgram: "#7dd3fc"
    readonly property color codeSubcommand: "#c4b5fd"
    readonly property color codeArguments: "#f8fafc"

    // Status texts as the service and the bridge deliver them.
    readonly property string statusNormal: "正常"
    readonly property string statusRunning: "运行中"
    readonly property string statusAuthorized: "已授权"
    readonly property string statusPendingReview: "待审核"
    readonly property string statusRejected: "已拒绝"
    readonly property string statusCreationFailed: "创建失败"
    readonly property string statusSuspended: "停用"
    readonly property string statusClosed: "已关闭"
    readonly property string statusEnded: "已结束"
    readonly property string statusPaused: "已暂停"
    readonly property string statusExpired: "已过期"

    readonly property var greenStyle: ({ bg: "#dcfce7", border: "#b9f8cf", text: "#008236", dot: "#00C950" })
    readonly property var amberStyle: ({ bg: "#fef3c6", border: "#fee685", text: "#bb4d00", dot: "#F0B100" })
    readonly property var redStyle: ({ bg: "#ffe2e2", border: "#ffc9c9", text: "#c10007", dot: "#D4183D" })
    readonly property var slateStyle: ({ bg: "#f1f5f9", border: "#e2e8f0", text: "#314158", dot: "#90A1B9" })
    readonly property var blueStyle: ({ bg: "#dbeafe", border: "#bedbff", text: "#1447e6", dot: "#2B7FFF" })

    // Data text -> style key; "停用中" has no entry and takes the default.
    readonly property var statusStyles: ({
        "正常": "green", "运行中": "green", "已授权": "green",
        "待审核": "amber",
        "已拒绝": "red", "创建失败": "red", "停用": "red", "已停用": "red",
        "已关闭": "slate", "已结束": "slate", "已暂停": "slate", "已过期": "slate"
    })

    function styleNamed(name) {
        switch (name) {
        case "green": return greenStyle
        case "amber": return amberStyle
        case "red": return redStyle
        default: return slateStyle
        }
    }

    function getStatusColor(status) {
        var key = status === undefined || status === null ? "" : String(status).trim()
        return styleNamed(statusStyles.hasOwnProperty(key) ? statusStyles[key] : "")
    }

    function getInstanceStatusColor(status) {
        var key = status === undefined || status === null ? "" : String(status).trim()
        return key === statusAuthorized ? blueStyle : getStatusColor(key)
    }

    function translateStatus(status) {
        if (status === undefined || status === null)
            return ""
        var key = String(status).trim()
        switch (key) {
        case "正常": return qsTr("Normal")
        case "运行中": return qsTr("Running")
        case "已授权": return qsTr("Authorized")
        case "待审核": return qsTr("Pending Review")
        case "已拒绝": return qsTr("Rejected")
        case "创建失败": return qsTr("Creation Failed")
        case "停用":
        case "已停用":
        case "停用中": return qsTr("Suspended")
        case "已关闭": return qsTr("Closed")
        case "已结束": return qsTr("Ended")
        case "已暂停": return qsTr("Paused")
        case "已过期": return qsTr("Expired")
        default: return key
        }
    }
}
