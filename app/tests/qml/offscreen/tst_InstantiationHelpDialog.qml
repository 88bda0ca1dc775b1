import QtQuick 2.15
import QtTest 1.15
import Cindrel.Dialogs 1.0

Item {
    id: scene
    width: 1100
    height: 800

    InstantiationHelpDialog { id: dialog }

    TestCase {
        name: "InstantiationHelpDialog"
        when: windowShown

        function cleanup() {
            LanguageManager.switchLanguage("en")
            dialog.close()
        }

        function lines(block) {
            return findChild(dialog.contentItem, block).code.split("\n")
        }

        // Commands are the lines that are neither blank nor comments.
        function commands(block) {
            return lines(block).filter(function(l) { return l !== "" && l.charAt(0) !== "#" })
        }

        function comments(block) {
            return lines(block).filter(function(l) { return l.charAt(0) === "#" })
        }

        function test_languageSwitchKeepsCommands() {
            dialog.open()
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            var install = commands("installBlock")
            var workflow = commands("workflowBlock")
            compare(install.length, 3)
            verify(install[0].indexOf("sudo tee /etc/apt/sources.list.d/") > 0)
            verify(install[0].indexOf("signed-by=") > 0, "the source entry names its signing key")
            verify(install[0].indexOf(" stable main") > 0)
            compare(install.slice(1), ["sudo apt update", "sudo apt install -y cindrel-cmd-cli"])
            compare(workflow.length, 4)
            compare(workflow[0], "qv auth login")
            compare(workflow[1], "qv domain list")
            verify(/^qv instance create "[^"]+" -n "[^"]+" --disk "[^"]+"$/.test(workflow[2]), workflow[2])
            verify(/^qv instance start \S+ --force$/.test(workflow[3]), workflow[3])
            compare(comments("installBlock")[0], "# Add APT source")
            compare(dialog.title, "Security Domain Instantiation")

            LanguageManager.switchLanguage("zh_cn")
            compare(dialog.title, "安全域实例化")
            compare(findChild(dialog.contentItem, "bannerText").text, "实例化功能可在 Linux 命令行客户端中使用。")
            compare(comments("installBlock")[0], "# 添加 APT 软件源")
            compare(comments("workflowBlock")[3], "# 第 4 步：启动已授权的实例")
            compare(commands("installBlock"), install)
            compare(commands("workflowBlock"), workflow)
        }
    }
}
