import QtQuick 2.15
import QtTest 1.15
import Cindrel.Pages 1.0
import Cindrel.Dialogs 1.0

// Screenshots of the review cards and request dialogs in both languages,
// saved to the folder named by CINDREL_QML_SHOTS (the test run gives it a
// folder of the build); skipped when that variable is unset.
Rectangle {
    id: scene
    width: 1240
    height: 900
    color: "#f5f8fb"

    readonly property var visibleUsers: [
        { authUserId: "u-2", account: "bob.li", authUserName: "bob.li", displayName: "Bob Li" },
        { authUserId: "u-3", account: "chen.wei", authUserName: "陈伟", displayName: "陈伟" }
    ]

    Column {
        id: cards
        x: 40
        y: 24
        width: 1160
        spacing: 24
        visible: false

        DomainInstancesCard {
            id: instancesCard
            width: parent.width
            visibleUsers: scene.visibleUsers
            currentUser: ({ userName: "alice.zhang", authUserId: "u-1" })
            domainData: ({ creatorUserId: "u-1", creatorUserName: "alice.zhang" })
            instances: [
                { instanceCode: "INS-20260527-0001", instanceName: "genome-pipeline-worker-eu", creatorUserId: "u-2", createdAt: "2026-05-27 14:58:03", status: "待审核" },
                { instanceCode: "INS-20260520-0007", instanceName: "财务报表分析实例", creatorUserId: "u-3", createdAt: "2026-05-20T09:12:00", status: "已授权" },
                { instanceCode: "INS-20260511-0003", instanceName: "ledger", creatorUserName: "dave", createdAt: "2026-05-11 18:40:00", status: "运行中" },
                { instanceCode: "INS-20260402-0002", instanceName: "archive-reader", creatorUserId: "u-2", createdAt: "2026-04-02 08:00:00", status: "已结束" }
            ]
        }

        DomainWhitelistAuditCard {
            id: whitelistCard
            width: parent.width
            audits: [
                { applyCode: "WL-20260527-0042", applicantUserName: "bob.li", instanceName: "genome-pipeline-worker-eu", applyTime: "2026-05-27 15:02:11", status: "待审核",
                  processes: [{ fileName: "python3", isMaster: true, fileCode: "f1", fileHash: "ab12" },
                              { fileName: "argv[prefix]: /usr/bin/python3 /opt/jobs/train.py", fileCode: "f2" }] },
                { applyCode: "WL-20260520-0017", applicantUserName: "陈伟", appName: "libreoffice", instanceName: "财务报表分析实例", applyTime: "2026-05-20 10:30:00", status: "已授权" },
                { applyCode: "WL-20260419-0005", applicantUserName: "bob.li", appName: "rsync", instanceName: "archive-reader", applyTime: "2026-04-19 07:45:00", status: "已过期" }
            ]
        }

        DomainExportAuditCard {
            id: exportCard
            width: parent.width
            audits: [
                { applyCode: "EX-20260527-0101", applicantUserName: "bob.li", fileName: "variants-chr7.vcf.gz", fileSize: 7331, instanceName: "genome-pipeline-worker-eu", applyTime: "2026-05-27 16:20:45", status: "待审核" },
                { applyCode: "EX-20260521-0088", applicantUserName: "陈伟", fileName: "二季度财务汇总报表.xlsx", fileSize: 104857600, instanceName: "财务报表分析实例", applyTime: "2026-05-21 11:00:00", status: "已授权" },
                { applyCode: "EX-20260418-0011", applicantUserName: "bob.li", fileName: "notes.txt", fileSize: 512, instanceName: "archive-reader", applyTime: "2026-04-18 17:05:00", status: "已拒绝" }
            ]
        }
    }

    InstanceDetailDialog {
        id: instanceDialog
        instanceId: "INS-20260527-0001"
        status: "待审核"
        creator: "bob.li"
        instanceSize: "100.00 MB"
        appliedTime: "2026-05-27 14:58"
        expireAt: 0
        isApproverView: true
        showActionButtons: true
        allowApproveReject: true
    }

    AppWhitelistDetailDialog {
        id: whitelistDialog
        applyCode: "WL-20260527-0042"
        status: "待审核"
        creator: "bob.li"
        instanceName: "genome-pipeline-worker-eu"
        appliedTime: "2026-05-27 15:02"
        expireAt: new Date(2026, 11, 31, 23, 59).getTime()
        commandLine: "/usr/bin/python3 /opt/jobs/train.py --epochs 40 --data /srv/instance/datasets/imagenet-subset"
        matchMode: "prefix"
        showActionButtons: true
        processes: [
            { fileName: "/usr/bin/python3 /opt/jobs/train.py --epochs 40 --data /srv/instance/datasets/imagenet-subset", isCmdline: true,
              cmdline: "/usr/bin/python3 /opt/jobs/train.py --epochs 40 --data /srv/instance/datasets/imagenet-subset", matchMode: "prefix", fileCode: "f0", fileHash: "" },
            { fileName: "python3", masterFileName: "python3", isMaster: true, fileCode: "f1",
              fileHash: "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08" },
            { fileName: "train.py", fileCode: "f2", fileHash: "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752" }
        ]
    }

    ExportDetailDialog {
        id: exportDialog
        exportId: "EX-20260521-0088"
        applicant: "陈伟"
        fileSize: 104857600
        status: "已授权"
        applyTime: "2026-05-21T11:00:00.000+08:00"
        files: ["/srv/instance/reports/二季度财务汇总报表.xlsx", { fileName: "appendix-a.pdf" }, { filePath: "/srv/instance/reports/charts/revenue-by-region-2026-q2.png" }]
        isCreator: true
        allowApproveReject: true
    }

    TestCase {
        name: "RequestReviewShots"
        when: windowShown

        property string folder: ""

        function initTestCase() {
            folder = TestSupport.screenshotFolder()
        }

        function cleanupTestCase() {
            LanguageManager.switchLanguage("en")
        }

        function save(item, name, lang) {
            waitForRendering(scene)
            wait(300)
            var path = folder + "/" + name + "-" + lang + ".png"
            if (item === scene) {
                // The window's picture: dialogs live in its overlay (save
                // throws when it cannot write, failing the test).
                grabImage(scene).save(path)
                return
            }
            var saved = false
            verify(item.grabToImage(function(result) { saved = result.saveToFile(path) }))
            tryVerify(function() { return saved }, TestSupport.waitBound, path)
        }

        function test_shots_data() {
            return [{ tag: "en", lang: "en" }, { tag: "zh_cn", lang: "zh_cn" }]
        }

        function test_shots(data) {
            if (folder === "")
                skip("CINDREL_QML_SHOTS is not set")
            LanguageManager.switchLanguage(data.lang)
            cards.visible = true
            save(instancesCard, "card-instances", data.lang)
            save(whitelistCard, "card-whitelist", data.lang)
            save(exportCard, "card-export", data.lang)
            cards.visible = false

            var dialogs = [[instanceDialog, "dialog-instance"], [whitelistDialog, "dialog-whitelist"], [exportDialog, "dialog-export"]]
            for (var i = 0; i < dialogs.length; ++i) {
                dialogs[i][0].open()
                tryCompare(dialogs[i][0], "opened", true, TestSupport.waitBound)
                save(scene, dialogs[i][1], data.lang)
                dialogs[i][0].close()
                tryCompare(dialogs[i][0], "visible", false, TestSupport.waitBound)
            }
        }
    }
}
