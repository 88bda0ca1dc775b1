import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import Cindrel.Pages 1.0

// The security-domain detail page against the mock bridge: loading and
// merging, read-only gating, the description editor, visible users, the
// domain actions, outcomes of another domain, and the request decisions.
Item {
    id: scene
    width: 900
    height: 1600

    readonly property var creator: ({ userName: "alice", authUserId: "u-alice" })
    readonly property var stranger: ({ userName: "bob", authUserId: "u-bob" })

    Component {
        id: pageComponent
        SecurityDomainDetail {
            width: 842
            height: 1600
        }
    }

    SignalSpy { id: errorSpy; signalName: "errorOccurred" }

    TestCase {
        name: "SecurityDomainDetail"
        when: windowShown

        function visibleUser(id, account, display) {
            return { authUserId: id, account: account, authUserName: account, displayName: display }
        }

        function summary(code, overrides) {
            var s = { domainCode: code, name: "Domain " + code, pubKey: "key-" + code, domainType: 1,
                      description: "About " + code, payer: "创建者", status: "正常", isInactive: false,
                      isArchived: false, creator: "alice", creatorUserId: "u-alice", creatorUserName: "alice",
                      createdAt: "2026-01-02 03:04:05", updatedAt: "2026-02-03 04:05:06",
                      visibleUsers: [visibleUser("u-carol", "carol", "Carol")] }
            for (var k in (overrides || {}))
                s[k] = overrides[k]
            return s
        }

        function resetBridge() {
            CdrcBridge.clearCalls()
            CasdoorHelper.clearCalls()
            CdrcBridge.summaries = {}
            CdrcBridge.instances = {}
            CdrcBridge.audits = {}
        }

        // A page for `user` showing domain d1 with the given summary keys.
        function makePage(user, overrides) {
            resetBridge()
            var s = {}
            s.d1 = summary("d1", overrides)
            s.d2 = summary("d2", { name: "Second" })
            CdrcBridge.summaries = s
            var p = createTemporaryObject(pageComponent, scene, { currentUser: user })
            errorSpy.target = p
            errorSpy.clear()
            switchTo(p, "d1", "Known name", "known-key")
            settle(p)
            CdrcBridge.clearCalls()
            return p
        }

        // As the window does: name and key first, the code last.
        function switchTo(p, code, name, key) {
            p.domainName = name
            p.domainPubKey = key
            p.currentDomainCode = code
        }

        // Positioners lay out before the next frame; clicks need final places.
        function settle(p) {
            waitForRendering(p)
        }

        function child(p, name) {
            var found = findChild(p, name)
            verify(found !== null, "no child " + name)
            return found
        }

        function lastError() {
            return errorSpy.count > 0 ? Array.prototype.slice.call(errorSpy.signalArguments[errorSpy.count - 1]) : null
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        // ---- loading

        function test_switchLoadsAndMerges() {
            resetBridge()
            CdrcBridge.summaries = { d1: summary("d1", { visibleUsers: [visibleUser("u-x", "x", "X")] }) }
            CdrcBridge.instances = { d1: [
                { instanceCode: "i-old", instanceName: "old", status: "0", createdAt: "2026-01-01 10:00:00" },
                { instanceCode: "i-new", instanceName: "new", status: 1, createdAt: "2026-03-01 10:00:00" },
                { instanceCode: "i-applied", name: "applied", appliedTime: "2026-02-01 10:00:00" }] }
            CdrcBridge.audits = {
                "d1/1": [{ applyCode: "w1", applyTime: "2026-01-01 00:00:00" },
                         { applyCode: "w2", applyTime: "2026-05-01 00:00:00" },
                         { applyCode: "w1", applyTime: "2026-01-01 00:00:00" }],
                "d1/2": [{ applyCode: "e1", fileCode: "f1", createdAt: "2026-01-01 00:00:00" },
                         { applyCode: "e1", fileCode: "f2", applyTime: "2026-04-01 00:00:00" }]
            }
            var p = createTemporaryObject(pageComponent, scene, { currentUser: creator })
            compare(CdrcBridge.callCount("loadDomainSummary"), 0, "nothing loads without a code")
            switchTo(p, "d1", "Known name", "known-key")
            compare(CdrcBridge.allCalls(), [
                { name: "loadDomainSummary", args: ["d1"] },
                { name: "loadInstances", args: ["d1"] },
                { name: "loadAudits", args: ["d1", 1] },
                { name: "loadAudits", args: ["d1", 2] }])

            var d = p.domainData
            compare(d.domainCode, "d1")
            compare(d.description, "About d1")
            compare(d.visibleUsers.length, 1)
            compare(p.domainName, "Domain d1", "the summary's name replaces the known one")
            compare(p.domainPubKey, "key-d1")
            compare(child(p, "domainTitle").text, "Domain d1")
            compare(d.instances.map(function(i) { return i.instanceCode }), ["i-new", "i-applied", "i-old"])
            compare(d.instances[0].status, "已授权", "instances are normalised")
            compare(d.instances[2].status, "待审核")
            compare(d.appWhitelistAudits.map(function(a) { return a.applyCode }), ["w2", "w1"])
            compare(d.exportAudits.map(function(a) { return a.fileCode }), ["f2", "f1"])

            // A summary without visible users keeps them; a summary never
            // replaces the lists; an empty summary and other codes change nothing.
            var before = p.domainData
            CdrcBridge.domainSummaryLoaded("d1", { description: "new text", instances: [], exportAudits: [] })
            compare(p.domainData.description, "new text")
            verify(p.domainData !== before, "the record is replaced, not changed in place")
            compare(before.description, "About d1")
            compare(p.domainData.visibleUsers.length, 1)
            compare(p.domainData.instances.length, 3)
            compare(p.domainData.exportAudits.length, 2)
            CdrcBridge.domainSummaryLoaded("d1", { visibleUsers: [] })
            compare(p.domainData.visibleUsers.length, 0, "an empty list is a list")
            before = p.domainData
            CdrcBridge.domainSummaryLoaded("d1", {})
            CdrcBridge.domainSummaryLoaded("other", { description: "x" })
            CdrcBridge.instancesLoaded("other", [])
            CdrcBridge.auditsLoaded("other", 1, [])
            CdrcBridge.auditsLoaded("d1", 3, [])
            verify(p.domainData === before)

            // The next domain starts from the empty record and page 1 everywhere.
            p.tabView.visibleUsersCard.currentPage = 2
            p.tabView.instancesCard.currentPage = 3
            p.tabView.exportCard.currentPage = 2
            p.isEditingDescription = true
            CdrcBridge.clearCalls()
            switchTo(p, "d9", "Ninth", "key-9")
            compare(CdrcBridge.callNames(), ["loadDomainSummary", "loadInstances", "loadAudits", "loadAudits"])
            compare(p.domainData.name, "Ninth")
            compare(p.domainData.pubKey, "key-9")
            compare(p.domainData.visibleUsers.length, 0)
            compare(p.domainData.instances.length, 0)
            compare(p.domainData.description, "")
            compare(p.tabView.visibleUsersCard.currentPage, 1)
            compare(p.tabView.instancesCard.currentPage, 1)
            compare(p.tabView.exportCard.currentPage, 1)
            verify(!p.isEditingDescription)

            // An empty code resets the page and loads nothing.
            CdrcBridge.clearCalls()
            switchTo(p, "", "", "")
            compare(CdrcBridge.allCalls(), [])
            compare(p.domainData.name, "")
            p.reloadAllData()
            compare(CdrcBridge.allCalls(), [])
        }

        // ---- derived flags and what they show

        function test_readOnlyGating_data() {
            return [
                { tag: "creator, active", user: creator, over: {},
                  creatorFlag: true, inactive: false, readOnly: false,
                  disable: true, remove: false, add: true, removeUser: true, deactivationTime: false },
                { tag: "non-creator, active", user: stranger, over: {},
                  creatorFlag: false, inactive: false, readOnly: true,
                  disable: false, remove: false, add: false, removeUser: false, deactivationTime: false },
                { tag: "creator known by name only", user: { userName: "alice" },
                  over: { creatorUserId: "", creator: "" },
                  creatorFlag: true, inactive: false, readOnly: false,
                  disable: true, remove: false, add: true, removeUser: true, deactivationTime: false },
                { tag: "creator, closed", user: creator, over: { status: "已关闭", isInactive: true },
                  creatorFlag: true, inactive: true, readOnly: true,
                  disable: false, remove: true, add: true, removeUser: false, deactivationTime: true },
                { tag: "creator, inactive flag with a normal status", user: creator, over: { isInactive: true },
                  creatorFlag: true, inactive: true, readOnly: true,
                  disable: false, remove: true, add: true, removeUser: false, deactivationTime: false },
                { tag: "creator, creation failed", user: creator, over: { status: "创建失败" },
                  creatorFlag: true, inactive: true, readOnly: true,
                  disable: false, remove: true, add: true, removeUser: false, deactivationTime: false },
                { tag: "non-creator, closed", user: stranger, over: { status: "已关闭", isInactive: true },
                  creatorFlag: false, inactive: true, readOnly: true,
                  disable: false, remove: false, add: false, removeUser: false, deactivationTime: true },
                { tag: "nobody signed in", user: null, over: {},
                  creatorFlag: false, inactive: false, readOnly: true,
                  disable: false, remove: false, add: false, removeUser: false, deactivationTime: false },
            ]
        }

        function test_readOnlyGating(data) {
            var p = makePage(data.user, data.over)
            compare(p.isCreator, data.creatorFlag)
            compare(p.isDomainInactive, data.inactive)
            compare(p.isDomainReadOnly, data.readOnly)
            compare(child(p, "deactivateButton").visible, data.disable)
            compare(child(p, "removeDomainButton").visible, data.remove)
            compare(p.tabView.visibleUsersCard.addEnabled, data.add)
            compare(child(p, "removeLink").enabled, data.removeUser)
            compare(child(p, "removeLink").opacity, data.readOnly ? 0.5 : 1)
            compare(child(p, "deactivationTimeCell").visible, data.deactivationTime)
            compare(child(p, "descriptionEditControl").opacity, data.creatorFlag && !data.inactive ? 1 : 0.5)
            // Archive and instantiation are there for every role and status.
            verify(child(p, "archiveButton").visible)
            verify(!child(p, "restoreButton").visible)
            verify(child(p, "instantiateButton").active)
        }

        function test_archiveAndRestore() {
            var p = makePage(stranger, {})
            var archiveSpy = createTemporaryObject(spyComponent, p, { target: p, signalName: "archiveRequested" })
            var restoreSpy = createTemporaryObject(spyComponent, p, { target: p, signalName: "restoreRequested" })
            mouseClick(child(p, "archiveButton"))
            compare(archiveSpy.count, 1)
            CdrcBridge.domainSummaryLoaded("d1", { isArchived: true })
            verify(!child(p, "archiveButton").visible)
            verify(child(p, "restoreButton").visible)
            mouseClick(child(p, "restoreButton"))
            compare(restoreSpy.count, 1)
            compare(p.domainData.status, "正常", "archiving leaves the status alone")
        }

        // ---- description editor

        function startEditing(p) {
            mouseClick(child(p, "descriptionEditControl"))
            verify(p.isEditingDescription)
            var input = p.tabView.basicInfoCard.descriptionInput
            tryVerify(function() { return input.activeFocus }, TestSupport.waitBound)
            return input
        }

        function test_descriptionSave() {
            var p = makePage(creator, {})
            var input = startEditing(p)
            compare(input.text, "About d1")
            compare(input.selectedText, "About d1", "the whole text is selected")
            compare(child(p, "editControlText").text, "Save")

            input.text = "x".repeat(501)
            compare(p.descriptionError, "Description cannot exceed 500 characters")
            verify(child(p, "descriptionErrorRow").visible)
            compare(child(p, "descriptionCounter").text, "501/500")
            mouseClick(child(p, "descriptionEditControl"))
            compare(CdrcBridge.callCount("updateDomainDesc"), 0, "too long: nothing is sent")
            verify(p.isEditingDescription)

            input.text = " " + "y".repeat(499)
            compare(p.descriptionError, "")
            mouseClick(child(p, "descriptionEditControl"))
            compare(CdrcBridge.lastArgs("updateDomainDesc"), ["d1", " " + "y".repeat(499)], "sent as typed")
            verify(p.isSavingDescription)
            mouseClick(child(p, "descriptionEditControl"))
            compare(CdrcBridge.callCount("updateDomainDesc"), 1, "one save at a time")

            // A failure keeps editing with the typed text.
            CdrcBridge.domainDescUpdateFailed(4, "d1", CdrcBridge.emptyNotification())
            verify(!p.isSavingDescription)
            verify(p.isEditingDescription)
            compare(input.text, " " + "y".repeat(499))
            compare(lastError(), ["Failed to save description", "Edit Description"])

            mouseClick(child(p, "descriptionEditControl"))
            CdrcBridge.clearCalls()
            CdrcBridge.domainDescUpdated(5, "d1")
            verify(!p.isEditingDescription)
            verify(!p.isSavingDescription)
            compare(CdrcBridge.callNames(), ["loadDomainSummary"])
        }

        // The page stays while the user changes the language in the
        // settings and comes back to the same domain (which keeps the
        // editing): the description's error, from typing or from a refused
        // Save, and the name shown for a whitelist entry without one read in
        // the language of the moment, both ways.
        function test_keptTextsFollowALanguageSwitch_data() {
            return [
                { tag: "error from typing", refusedSave: false },
                { tag: "error from a refused Save", refusedSave: true },
                { tag: "whitelist entry without a name", whitelist: true },
            ]
        }

        function test_keptTextsFollowALanguageSwitch(data) {
            var texts = [
                { language: "zh_cn", error: "描述不能超过 500 个字符", appName: "应用名称" },
                { language: "en", error: "Description cannot exceed 500 characters", appName: "App Name" },
            ]
            var p = makePage(creator, {})
            var i
            if (data.whitelist) {
                p.tabView.whitelistCard.viewAuditRequested({ status: "已授权" })
                compare(p.whitelistDetailDialog.appName, "App Name")
                for (i = 0; i < texts.length; ++i) {
                    LanguageManager.switchLanguage(texts[i].language)
                    compare(p.whitelistDetailDialog.appName, texts[i].appName, texts[i].language)
                }
                return
            }
            var input = startEditing(p)
            input.text = "x".repeat(501)
            if (data.refusedSave)
                mouseClick(child(p, "descriptionEditControl"))
            compare(p.descriptionError, "Description cannot exceed 500 characters")
            for (i = 0; i < texts.length; ++i) {
                LanguageManager.switchLanguage(texts[i].language)
                // As the sidebar hands the domain over: its loaded name and key.
                switchTo(p, "d1", "Domain d1", "key-d1")
                verify(p.isEditingDescription, "coming back to the same domain keeps the editing")
                compare(p.descriptionError, texts[i].error, texts[i].language)
                compare(child(p, "descriptionError").text, texts[i].error, texts[i].language)
            }
            input.text = "short"
            compare(p.descriptionError, "", "a fitting text has no error")
        }

        function test_descriptionCancel_data() {
            return [
                { tag: "Escape" },
                { tag: "press on the page's empty space" },
                { tag: "press on the header's empty space" },
                { tag: "focus taken by a dialog" },
            ]
        }

        function test_descriptionCancel(data) {
            var p = makePage(creator, {})
            var input = startEditing(p)
            input.text = "changed"
            if (data.tag === "Escape")
                keyClick(Qt.Key_Escape)
            else if (data.tag === "press on the page's empty space")
                mouseClick(p.tabView, 8, p.tabView.height - 8)
            else if (data.tag === "press on the header's empty space")
                mouseClick(p.header, 8, 8)
            else
                p.removeDialog.open()
            verify(!p.isEditingDescription)
            compare(p.editedDescription, "About d1")
            compare(p.descriptionError, "")
            compare(CdrcBridge.callCount("updateDomainDesc"), 0)
            compare(p.domainData.description, "About d1")
            verify(child(p, "descriptionBox").visible, "a non-empty description stays shown")
        }

        function test_descriptionKeptWhenTheWindowLosesActivation() {
            var p = makePage(creator, {})
            var input = startEditing(p)
            input.text = "half typed"
            var other = createTemporaryObject(otherWindowComponent, null)
            other.requestActivate()
            tryVerify(function() { return other.active }, TestSupport.waitBound)
            tryVerify(function() { return !input.activeFocus }, TestSupport.waitBound)
            verify(p.isEditingDescription, "switching to another window is not leaving the field")
            compare(p.editedDescription, "half typed")
            scene.Window.window.requestActivate()
            tryVerify(function() { return scene.Window.active }, TestSupport.waitBound)
        }

        function test_descriptionRules() {
            // A closed domain: the creator may type, but Save does nothing.
            var p = makePage(creator, { status: "已关闭", isInactive: true })
            var input = startEditing(p)
            input.text = "typed"
            mouseMove(child(p, "descriptionEditControl"))
            tryVerify(function() { return child(p, "saveBlockedHint").bubbleVisible }, TestSupport.waitBound)
            mouseClick(child(p, "descriptionEditControl"))
            compare(CdrcBridge.callCount("updateDomainDesc"), 0)
            verify(p.isEditingDescription)

            // A description is shown as text, never read as markup.
            var markup = "<img src=\"http://127.0.0.1:9/x.png\"><b>bold</b>"
            CdrcBridge.domainSummaryLoaded("d1", { description: markup })
            p.cancelDescriptionEdit()
            compare(child(p, "descriptionShown").length, markup.length)

            // Someone else's domain: Edit does nothing; no description, no box.
            p = makePage(stranger, { description: "" })
            verify(!child(p, "descriptionBox").visible)
            mouseClick(child(p, "descriptionEditControl"))
            verify(!p.isEditingDescription)
        }

        // ---- visible users

        function test_visibleUsersPaging() {
            var users = []
            for (var i = 0; i < 7; ++i)
                users.push(visibleUser("u" + i, "user" + i, "User " + i))
            var p = makePage(creator, { visibleUsers: users })
            var card = p.tabView.visibleUsersCard
            compare(card.totalPages, 3)
            verify(child(p, "visibleUsersPagination").visible)
            card.currentPage = 3
            compare(card.pageRows.length, 1)
            compare(child(p, "accountCell").value, "user6")

            CdrcBridge.domainSummaryLoaded("d1", { visibleUsers: users.slice(0, 4) })
            compare(card.currentPage, 2, "pulled back to the last page")
            CdrcBridge.domainSummaryLoaded("d1", { visibleUsers: users.slice(0, 3) })
            compare(card.currentPage, 1)
            verify(!child(p, "visibleUsersPagination").visible, "one page: no pagination")
            CdrcBridge.domainSummaryLoaded("d1", { visibleUsers: [] })
            compare(card.totalPages, 0)
            compare(card.currentPage, 1)
            verify(child(p, "visibleUsersEmpty").visible)
            verify(!child(p, "visibleUsersTable").visible)
        }

        // Opens the add dialog, searches `account` and answers with `found`.
        function addThroughDialog(p, account, found) {
            mouseClick(p.tabView.visibleUsersCard.addControl)
            var d = p.addUserDialog
            tryCompare(d, "opened", true, TestSupport.waitBound)
            findChild(d.contentItem, "accountInput").text = account
            d.startCheck()
            compare(CasdoorHelper.lastArgs("searchUser"), [account.trim()])
            CasdoorHelper.userSearchCompleted(found, account.trim())
        }

        function test_addVisibleUser_data() {
            return [
                { tag: "new user", found: { user_id: "u-dan", user_name: "dan", account: "dan", displayName: "Dan" },
                  sent: "u-dan" },
                { tag: "alternative keys, trimmed", found: { authUserId: " u-dan ", authUserName: "dan", account: " dan " },
                  sent: "u-dan" },
                { tag: "same display name, other user",
                  found: { user_id: "u-carol2", user_name: "carol2", account: "carol2", displayName: "Carol" },
                  sent: "u-carol2" },
                { tag: "same user id, other display name",
                  found: { user_id: "u-carol", user_name: "carol", account: "carol", displayName: "Caroline" },
                  sent: "" },
            ]
        }

        function test_addVisibleUser(data) {
            var p = makePage(creator, {})
            compare(p.addUserDialog.currentUserId, "")
            addThroughDialog(p, "  someone ", data.found)
            compare(p.addUserDialog.currentUserId, "u-alice", "the dialog knows who may not be added")
            compare(p.addUserDialog.currentUserName, "alice")
            tryCompare(p.addUserDialog, "opened", false, TestSupport.waitBound)
            if (data.sent === "") {
                compare(CdrcBridge.callCount("addUserToDomain"), 0)
                verify(!p.visibleUserBusy, "a refused add leaves nothing pending")
                return
            }
            compare(CdrcBridge.lastArgs("addUserToDomain"), ["d1", data.sent])
            verify(p.visibleUserBusy)
            verify(!p.tabView.visibleUsersCard.addEnabled)
            p.addVisibleUser("again")
            compare(CdrcBridge.callCount("addUserToDomain"), 1, "one at a time")

            CdrcBridge.addUserToDomainFailed(3, "d1", data.sent, CdrcBridge.makeNotification(0, {}, 2))
            verify(!p.visibleUserBusy)
            compare(lastError()[1], "Add Visible User")
            compare(lastError()[0], "Failed to add user")

            p.visibleUserBusy = true
            CdrcBridge.clearCalls()
            CdrcBridge.addUserToDomainSuccess(4, "d1", data.sent)
            verify(!p.visibleUserBusy)
            compare(CdrcBridge.allCalls(), [{ name: "loadDomainSummary", args: ["d1"] }])
        }

        function test_addRefusals() {
            // Incomplete answers and blank accounts are ignored, leaving nothing pending.
            var p = makePage(creator, {})
            p.addUserDialog.currentUserInfo = { user_id: "u-x", user_name: "", account: "x" }
            p.addVisibleUser("x")
            p.addUserDialog.currentUserInfo = { user_id: "u-x", user_name: "x", account: "x" }
            p.addVisibleUser("   ")
            compare(CdrcBridge.callCount("addUserToDomain"), 0)
            verify(!p.visibleUserBusy)

            // Someone else's domain: the control is off and a late answer is ignored.
            p = makePage(stranger, {})
            mouseClick(p.tabView.visibleUsersCard.addControl)
            verify(!p.addUserDialog.opened)
            p.addUserDialog.currentUserInfo = { user_id: "u-x", user_name: "x", account: "x" }
            p.addVisibleUser("x")
            compare(CdrcBridge.callCount("addUserToDomain"), 0)

            // A closed domain: the creator may open the dialog, which greys its Add.
            p = makePage(creator, { status: "已关闭" })
            mouseClick(p.tabView.visibleUsersCard.addControl)
            tryCompare(p.addUserDialog, "opened", true, TestSupport.waitBound)
            verify(p.addUserDialog.domainInactive)
        }

        function test_switchDropsLookupAndDialogs() {
            var p = makePage(creator, {})
            mouseClick(p.tabView.visibleUsersCard.addControl)
            tryCompare(p.addUserDialog, "opened", true, TestSupport.waitBound)
            findChild(p.addUserDialog.contentItem, "accountInput").text = "dan"
            p.addUserDialog.startCheck()
            verify(p.addUserDialog.isVerifying)
            p.removeDialog.open()
            p.deactivateDialog.open()
            switchTo(p, "d2", "Second", "key-d2")
            tryVerify(function() { return !p.addUserDialog.opened && !p.removeDialog.opened && !p.deactivateDialog.opened }, TestSupport.waitBound)
            verify(!p.addUserDialog.isVerifying)
            compare(p.addUserDialog.pendingAccount, "")
            compare(p.addUserDialog.currentUserInfo, null)
            // The answer to the dropped search adds nobody.
            CasdoorHelper.userSearchCompleted({ user_id: "u-dan", user_name: "dan", account: "dan" }, "dan")
            compare(CdrcBridge.callCount("addUserToDomain"), 0)
            verify(!child(p, "pageBackdrop").visible)
        }

        function test_removeVisibleUser() {
            var p = makePage(creator, { visibleUsers: [visibleUser("u-carol", "carol", "Carol"),
                                                       { account: "ghost", displayName: "Ghost" },
                                                       visibleUser("u-dan", "dan", "Dan")] })
            p.removeVisibleUser(p.domainData.visibleUsers[1])
            compare(CdrcBridge.callCount("removeUserFromDomain"), 0, "an entry without user id is ignored")
            verify(!p.visibleUserBusy)

            mouseClick(findChild(child(p, "visibleUserRow_0"), "removeLink"))
            compare(CdrcBridge.lastArgs("removeUserFromDomain"), ["d1", "u-carol"], "no confirmation")
            compare(p.pendingRemovedAccount, "carol")
            verify(p.visibleUserBusy)
            p.removeVisibleUser(p.domainData.visibleUsers[2])
            compare(CdrcBridge.callCount("removeUserFromDomain"), 1, "one removal at a time")

            CdrcBridge.removeUserFromDomainFailed(2, "d1", "u-carol", CdrcBridge.emptyNotification())
            compare(p.pendingRemovedAccount, "")
            verify(!p.visibleUserBusy)
            compare(lastError(), ["Failed to remove user", "Remove Visible User"])

            p.removeVisibleUser(p.domainData.visibleUsers[2])
            CdrcBridge.clearCalls()
            CdrcBridge.removeUserFromDomainSuccess(3, "d1", "u-dan")
            compare(p.pendingRemovedAccount, "")
            verify(!p.visibleUserBusy)
            compare(CdrcBridge.callNames(), ["loadDomainSummary"])
        }

        // ---- domain actions

        function test_domainActions_data() {
            return [
                { tag: "disable", over: {}, button: "deactivateButton", dialog: "deactivateConfirmDialog",
                  call: "closeDomain", pending: "deactivationPending", failure: "domainCloseFailed",
                  message: "Failed to disable security domain", title: "Disable Security Domain" },
                { tag: "remove", over: { status: "已关闭", isInactive: true }, button: "removeDomainButton",
                  dialog: "removeDomainConfirmDialog", call: "deleteDomain", pending: "removalPending",
                  failure: "domainDeleteFailed",
                  message: "Failed to remove security domain", title: "Remove Security Domain" },
            ]
        }

        function test_domainActions(data) {
            var p = makePage(creator, data.over)
            var dialog = child(p, data.dialog)
            mouseClick(child(p, data.button))
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            verify(child(p, "pageBackdrop").visible)
            mouseClick(findChild(dialog.contentItem, "cancelButton"))
            tryCompare(dialog, "opened", false, TestSupport.waitBound)
            compare(CdrcBridge.callCount(data.call), 0, "Cancel sends nothing")

            mouseClick(child(p, data.button))
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            mouseClick(findChild(dialog.contentItem, "confirmButton"))
            tryCompare(dialog, "opened", false, TestSupport.waitBound)
            compare(CdrcBridge.allCalls(), [{ name: data.call, args: ["d1"] }])
            verify(p[data.pending])
            dialog.confirmClicked()
            compare(CdrcBridge.callCount(data.call), 1, "one at a time")

            CdrcBridge[data.failure](7, "d1", CdrcBridge.emptyNotification())
            verify(!p[data.pending])
            compare(lastError(), [data.message, data.title])
        }

        function test_deactivationFlow() {
            var p = makePage(creator, { name: "Ledger \"Q3\"" })
            mouseClick(child(p, "deactivateButton"))
            var dialog = p.deactivateDialog
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            compare(findChild(dialog.contentItem, "questionText").text,
                    "Are you sure you want to deactivate security domain \"Ledger \"Q3\"\" ?")
            dialog.confirmClicked()
            CdrcBridge.domainClosed(1, "d1")
            verify(!p.deactivationPending)
            // The window's reload after the close makes the page read-only.
            CdrcBridge.domainSummaryLoaded("d1", { status: "已关闭", isInactive: true })
            verify(p.isDomainReadOnly)
            verify(!child(p, "deactivateButton").visible)
            verify(child(p, "removeDomainButton").visible)
            verify(child(p, "deactivationTimeCell").visible)
            compare(child(p, "deactivationValue").text, "2026-02-03 04:05")

            // Page-side refusals: a non-creator, or removal of an active domain.
            p = makePage(stranger, {})
            p.confirmDeactivate()
            p.confirmRemove()
            p = makePage(creator, {})
            p.confirmRemove()
            compare(CdrcBridge.callCount("closeDomain") + CdrcBridge.callCount("deleteDomain"), 0)
        }

        // ---- outcomes that arrive after a switch to another domain

        function test_staleOutcomesIgnored_data() {
            var n = CdrcBridge.emptyNotification()
            return [
                { tag: "summary", emit: function() { CdrcBridge.domainSummaryLoaded("d1", { name: "Old" }) } },
                { tag: "instances", emit: function() { CdrcBridge.instancesLoaded("d1", [{ instanceCode: "i" }]) } },
                { tag: "whitelist requests", emit: function() { CdrcBridge.auditsLoaded("d1", 1, [{ applyCode: "a" }]) } },
                { tag: "export requests", emit: function() { CdrcBridge.auditsLoaded("d1", 2, [{ applyCode: "a" }]) } },
                { tag: "add succeeded", emit: function() { CdrcBridge.addUserToDomainSuccess(1, "d1", "u") } },
                { tag: "add failed", emit: function() { CdrcBridge.addUserToDomainFailed(1, "d1", "u", n) } },
                { tag: "remove succeeded", emit: function() { CdrcBridge.removeUserFromDomainSuccess(1, "d1", "u") } },
                { tag: "remove failed", emit: function() { CdrcBridge.removeUserFromDomainFailed(1, "d1", "u", n) } },
                { tag: "description saved", emit: function() { CdrcBridge.domainDescUpdated(1, "d1") } },
                { tag: "description failed", emit: function() { CdrcBridge.domainDescUpdateFailed(1, "d1", n) } },
                { tag: "close failed", emit: function() { CdrcBridge.domainCloseFailed(1, "d1", n) } },
                { tag: "delete failed", emit: function() { CdrcBridge.domainDeleteFailed(1, "d1", n) } },
            ]
        }

        function test_staleOutcomesIgnored(data) {
            var p = makePage(creator, {})
            // Operations of every kind are in flight for d1 when the user switches.
            p.addUserDialog.currentUserInfo = { user_id: "u-new", user_name: "new", account: "new" }
            p.addVisibleUser("new")
            verify(p.visibleUserBusy)
            p.deactivateDialog.confirmClicked()
            verify(p.deactivationPending)
            switchTo(p, "d2", "Second", "key-d2")
            verify(!p.visibleUserBusy, "a switch clears the busy flag at once")
            verify(!p.deactivationPending)

            p.visibleUserBusy = true
            p.isSavingDescription = true
            p.isEditingDescription = true
            var shown = p.domainData
            CdrcBridge.clearCalls()
            data.emit()
            verify(p.domainData === shown, "the record of d2 is unchanged")
            compare(CdrcBridge.allCalls(), [], "no reload for the old domain")
            compare(errorSpy.count, 0, "no error for the old domain")
            verify(p.visibleUserBusy)
            verify(p.isSavingDescription)
            verify(p.isEditingDescription)
        }

        // ---- request details and decisions

        function test_instanceDecision() {
            var p = makePage(creator, { visibleUsers: [visibleUser("u-carol", "carol", "Carol Chen")] })
            var dialog = p.instanceDetailDialog
            var row = { instanceCode: "i-1", status: "待审核", creatorUserId: "u-carol", volumnSize: 100,
                        createdAt: "2026-05-27 14:58:03", expireAt: 0 }
            p.tabView.instancesCard.viewInstanceRequested(row, true)
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            compare(dialog.instanceId, "i-1")
            compare(dialog.status, "待审核")
            compare(dialog.creator, "carol", "the applicant is named as a visible user")
            compare(dialog.instanceSize, "100.00 MB")
            compare(dialog.appliedTime, "2026-05-27 14:58")
            compare(dialog.expireAt, 0)
            verify(dialog.isApproverView)
            verify(dialog.showActionButtons)
            verify(dialog.allowApproveReject)

            dialog.decide(true)  // its Approve button
            compare(CdrcBridge.lastArgs("auditInstanceRequest"), ["i-1", true])
            verify(p.instanceAuditPending)
            verify(!dialog.opened, "the dialog closed itself")
            p.tabView.instancesCard.viewInstanceRequested(row, false)
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            verify(!dialog.allowApproveReject, "buttons disabled while a decision is in flight")
            verify(!dialog.isApproverView)
            dialog.rejectClicked()
            compare(CdrcBridge.callCount("auditInstanceRequest"), 1, "one decision at a time")

            CdrcBridge.clearCalls()
            CdrcBridge.auditInstanceRequestSuccess(5, "i-1")
            verify(!p.instanceAuditPending)
            compare(CdrcBridge.allCalls(), [{ name: "loadInstances", args: ["d1"] }])

            p.tabView.instancesCard.viewInstanceRequested(row, true)
            dialog.rejectClicked()
            compare(CdrcBridge.lastArgs("auditInstanceRequest"), ["i-1", false])
            CdrcBridge.clearCalls()
            CdrcBridge.auditInstanceRequestFailed(0, "i-1", CdrcBridge.emptyNotification())
            verify(!p.instanceAuditPending)
            compare(lastError(), ["Failed to audit instance", "Instance Audit"])
            compare(CdrcBridge.allCalls(), [{ name: "loadInstances", args: ["d1"] }], "a failure reloads too")

            // Without a code nothing is sent; a decided row offers no buttons.
            p.tabView.instancesCard.viewInstanceRequested({ status: "待审核", size: 1073741824 }, false)
            compare(dialog.instanceSize, "1.00 GB")
            compare(dialog.appliedTime, "-")
            dialog.approveClicked()
            verify(!p.instanceAuditPending)
            p.tabView.instancesCard.viewInstanceRequested({ id: "i-2", status: "已授权" }, false)
            compare(dialog.instanceId, "i-2")
            verify(!dialog.showActionButtons)
        }

        function test_instanceButtonsForReadOnlyViewers() {
            var pending = { instanceCode: "i-1", status: "待审核" }
            var p = makePage(stranger, {})
            p.tabView.instancesCard.viewInstanceRequested(pending, false)
            verify(!p.instanceDetailDialog.showActionButtons)
            verify(!p.instanceDetailDialog.allowApproveReject)
            p = makePage(creator, { status: "已关闭" })
            p.tabView.instancesCard.viewInstanceRequested(pending, true)
            verify(!p.instanceDetailDialog.showActionButtons)
            p.tabView.whitelistCard.viewAuditRequested({ applyCode: "a", status: "待审核" })
            verify(!p.whitelistDetailDialog.showActionButtons)
            p.tabView.exportCard.viewExportRequested({ applyCode: "a" })
            verify(!p.exportDetailDialog.allowApproveReject)
        }

        function test_whitelistDialogFilling() {
            var p = makePage(creator, {})
            var dialog = p.whitelistDetailDialog
            p.tabView.whitelistCard.viewAuditRequested({
                applyCode: "w-1", status: "待审核", applicantUserName: "", applicant: "carol",
                instanceName: "inst", applyTime: "2026-05-27T14:58:03", expireAt: 0, appName: "python3",
                processes: [{ fileName: "/usr/bin/python3", fileCode: "fc-py", fileHash: "h-py" },
                            { fileName: "argv[prefix]: python3 /opt/job.py", fileCode: "fc-cmd", fileHash: "h-cmd" },
                            { fileName: "main.bin", masterFileName: "Main", fileCode: "fc-main", fileHash: "h-main",
                              isMaster: true }] })
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            compare(dialog.applyCode, "w-1")
            compare(dialog.creator, "carol")
            compare(dialog.instanceName, "inst")
            compare(dialog.appliedTime, "2026-05-27 14:58")
            compare(dialog.commandLine, "python3 /opt/job.py")
            compare(dialog.matchMode, "prefix")
            compare(dialog.processes.length, 3)
            verify(dialog.processes[0].isCmdline, "the command-line entry is listed first")
            compare(dialog.fileCode, "fc-main", "decisions go with the master entry")
            compare(dialog.fileHash, "h-main")

            p.tabView.whitelistCard.viewAuditRequested({ status: "已授权" })
            compare(dialog.applyCode, "")
            compare(dialog.appliedTime, "-")
            compare(dialog.appName, "App Name")
            compare(dialog.fileCode, "")
        }

        function test_exportDialogFilling() {
            var p = makePage(creator, {})
            var dialog = p.exportDetailDialog
            p.tabView.exportCard.viewExportRequested({ id: "e-9", applicant: "dan", fileSize: "7331",
                                                      applyTime: "2026-05-27 14:58:03", files: ["a.txt", { fileName: "b" }],
                                                      fileCode: "fc", fileHash: "fh" })
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            compare(dialog.exportId, "e-9")
            compare(dialog.applicant, "dan")
            compare(dialog.fileSize, 7331)
            compare(dialog.status, "待审核", "a row without status opens as pending")
            compare(dialog.applyTime, "2026-05-27 14:58:03")
            compare(dialog.files.length, 2)
            compare(dialog.fileCode, "fc")
            verify(dialog.isCreator)
            verify(dialog.allowApproveReject)
            p.tabView.exportCard.viewExportRequested({ applyCode: "e-1", fileSize: "big", status: "已拒绝" })
            compare(dialog.fileSize, 0)
            compare(dialog.status, "已拒绝")
            compare(dialog.files.length, 0)
        }

        function test_requestDecisionChecks_data() {
            var wl = function(codes) {
                return { applyCode: codes.apply, status: "待审核",
                         processes: codes.file === undefined ? [] : [{ fileName: "app", fileCode: codes.file, fileHash: codes.hash }] }
            }
            var ex = function(codes) {
                return { applyCode: codes.apply, status: "待审核", fileCode: codes.file, fileHash: codes.hash }
            }
            var rows = []
            var kinds = [{ name: "whitelist", make: wl, title: "App Whitelist Review" },
                         { name: "export", make: ex, title: "File Export Review" }]
            for (var i = 0; i < kinds.length; ++i) {
                var k = kinds[i]
                rows.push({ tag: k.name + ": no apply code", kind: k.name, row: k.make({ apply: "", file: "f", hash: "h" }),
                            approve: true, error: ["Application ID is required", k.title] })
                rows.push({ tag: k.name + ": no file code", kind: k.name, row: k.make({ apply: "a" }),
                            approve: false, error: ["File code is required", k.title] })
                rows.push({ tag: k.name + ": approve without hash", kind: k.name, row: k.make({ apply: "a", file: "f", hash: "" }),
                            approve: true, error: ["File hash is required", k.title] })
                rows.push({ tag: k.name + ": reject without hash", kind: k.name, row: k.make({ apply: "a", file: "f", hash: "" }),
                            approve: false, sent: ["a", "f", false, ""] })
                rows.push({ tag: k.name + ": reject drops the hash", kind: k.name, row: k.make({ apply: "a", file: "f", hash: "h" }),
                            approve: false, sent: ["a", "f", false, ""] })
                rows.push({ tag: k.name + ": approve", kind: k.name, row: k.make({ apply: "a", file: "f", hash: "h" }),
                            approve: true, sent: ["a", "f", true, "h"] })
            }
            return rows
        }

        function test_requestDecisionChecks(data) {
            var p = makePage(creator, {})
            var dialog = data.kind === "whitelist" ? p.whitelistDetailDialog : p.exportDetailDialog
            if (data.kind === "whitelist")
                p.tabView.whitelistCard.viewAuditRequested(data.row)
            else
                p.tabView.exportCard.viewExportRequested(data.row)
            tryCompare(dialog, "opened", true, TestSupport.waitBound)
            if (data.approve)
                dialog.approveClicked()
            else
                dialog.rejectClicked()
            if (data.error) {
                compare(lastError(), data.error)
                compare(CdrcBridge.callCount("auditRequest"), 0)
                verify(!p.auditRequestPending)
                return
            }
            compare(errorSpy.count, 0)
            compare(CdrcBridge.allCalls(), [{ name: "auditRequest", args: data.sent }])
            verify(p.auditRequestPending)
        }

        function test_requestDecisionOutcomes() {
            var p = makePage(creator, {})
            var row = { applyCode: "a", status: "待审核", fileCode: "f", fileHash: "h" }
            p.tabView.exportCard.viewExportRequested(row)
            p.exportDetailDialog.approveClicked()
            verify(p.auditRequestPending)
            verify(!p.exportDetailDialog.allowApproveReject)
            verify(!p.whitelistDetailDialog.showActionButtons, "both request dialogs hide their buttons")
            p.tabView.exportCard.viewExportRequested(row)
            p.exportDetailDialog.rejectClicked()
            compare(CdrcBridge.callCount("auditRequest"), 1, "one request decision at a time")

            CdrcBridge.clearCalls()
            CdrcBridge.auditRequestSuccess(3, "a", "f")
            verify(!p.auditRequestPending)
            verify(p.whitelistDetailDialog.showActionButtons)
            compare(CdrcBridge.allCalls(), [{ name: "loadAudits", args: ["d1", 1] },
                                            { name: "loadAudits", args: ["d1", 2] }])

            p.tabView.exportCard.viewExportRequested(row)
            p.exportDetailDialog.rejectClicked()
            CdrcBridge.clearCalls()
            CdrcBridge.auditRequestFailed(0, "a", "f", CdrcBridge.emptyNotification())
            verify(!p.auditRequestPending)
            compare(lastError(), ["Failed to audit request", "Audit Request"])
            compare(CdrcBridge.callNames(), ["loadAudits", "loadAudits"], "a failure reloads too")
        }

        function test_staleDecisionOutcomes_data() {
            var n = CdrcBridge.emptyNotification()
            return [
                { tag: "instance approved", kind: "instance", error: null,
                  emit: function() { CdrcBridge.auditInstanceRequestSuccess(1, "i-1") } },
                { tag: "instance failed", kind: "instance", error: ["Failed to audit instance", "Instance Audit"],
                  emit: function() { CdrcBridge.auditInstanceRequestFailed(1, "i-1", n) } },
                { tag: "request decided", kind: "request", error: null,
                  emit: function() { CdrcBridge.auditRequestSuccess(1, "a", "f") } },
                { tag: "request failed", kind: "request", error: ["Failed to audit request", "Audit Request"],
                  emit: function() { CdrcBridge.auditRequestFailed(1, "a", "f", n) } },
            ]
        }

        function test_staleDecisionOutcomes(data) {
            var p = makePage(creator, {})
            var flag = data.kind === "instance" ? "instanceAuditPending" : "auditRequestPending"
            if (data.kind === "instance") {
                p.tabView.instancesCard.viewInstanceRequested({ instanceCode: "i-1", status: "待审核" }, true)
                p.instanceDetailDialog.approveClicked()
            } else {
                p.tabView.exportCard.viewExportRequested({ applyCode: "a", fileCode: "f", fileHash: "h" })
                p.exportDetailDialog.approveClicked()
            }
            verify(p[flag])
            switchTo(p, "d2", "Second", "key-d2")
            verify(p[flag], "a switch does not clear a decision in flight")
            p.tabView.whitelistCard.viewAuditRequested({ applyCode: "b", status: "待审核" })
            if (data.kind === "request")
                verify(!p.whitelistDetailDialog.showActionButtons, "the new domain's request dialog waits")

            var shown = p.domainData
            CdrcBridge.clearCalls()
            data.emit()
            verify(!p[flag], "the outcome ends the decision")
            compare(CdrcBridge.allCalls(), [], "the domain shown is not reloaded for d1's decision")
            if (data.error) {
                compare(errorSpy.count, 1, "a failed decision is reported wherever the user now is")
                compare(lastError(), data.error)
            } else {
                compare(errorSpy.count, 0)
            }
            verify(p.domainData === shown)
        }

        // ---- header, encryption, backdrop, guide

        function test_encryptButton() {
            var p = makePage(stranger, {})
            mouseClick(child(p, "encryptButton"))
            tryCompare(p.encryptHintDialog, "opened", true, TestSupport.waitBound)
            verify(!p.encryptDialog.opened)
            verify(child(p, "encryptButton").active, "never disabled for a non-creator")

            p = makePage(creator, { pubKey: "" })
            p.domainPubKey = ""
            mouseClick(child(p, "encryptButton"))
            compare(lastError(), ["Security domain public key not found", "Encrypt File"])
            verify(!p.encryptDialog.opened)
            verify(!p.encryptBusy)

            p = makePage(creator, { status: "已关闭" })
            mouseClick(child(p, "encryptButton"))
            tryCompare(p.encryptDialog, "opened", true, TestSupport.waitBound)
            compare(p.encryptDialog.domainPubKey, "key-d1")
            compare(p.encryptDialog.domainName, "Domain d1")
            verify(p.encryptDialog.domainInactive, "an inactive domain's dialog opens and greys its own button")
            verify(p.encryptBusy)
            verify(!child(p, "encryptButton").active)
            p.encryptDialog.close()
            tryCompare(p.encryptDialog, "opened", false, TestSupport.waitBound)
            verify(!p.encryptBusy)
        }

        function test_backdropClosesFirstOpenDialog() {
            var p = makePage(creator, {})
            var backdrop = child(p, "pageBackdrop")
            verify(!backdrop.visible)
            p.tabView.instancesCard.viewInstanceRequested({ instanceCode: "i" }, false)
            tryCompare(p.instanceDetailDialog, "opened", true, TestSupport.waitBound)
            verify(backdrop.visible)
            p.closeFirstDialog()
            tryCompare(p.instanceDetailDialog, "opened", false, TestSupport.waitBound)
            verify(!backdrop.visible)

            // A running transfer keeps the send dialog open; an encryption keeps its dialog.
            p.sendToCliDialog.open()
            p.sendToCliDialog.active = true
            p.closeFirstDialog()
            verify(p.sendToCliDialog.opened)
            p.sendToCliDialog.active = false
            p.closeFirstDialog()
            tryCompare(p.sendToCliDialog, "opened", false, TestSupport.waitBound)
            p.encryptDialog.open()
            tryCompare(p.encryptDialog, "opened", true, TestSupport.waitBound)
            p.encryptDialog.encrypting = true
            p.closeFirstDialog()
            verify(p.encryptDialog.opened)
            p.encryptDialog.encrypting = false
            p.closeFirstDialog()
            tryCompare(p.encryptDialog, "opened", false, TestSupport.waitBound)
        }

        function test_showGuide() {
            var p = makePage(creator, {})
            compare(p.guide.totalSteps, 6)
            compare(p.guide.steps[0].targetItem, child(p, "encryptButton"))
            compare(p.guide.steps[2].targetItem, p.tabView.visibleUsersCard)
            compare(p.guide.steps[5].targetItem, p.tabView.exportCard)
            verify(p.guide.flickable === p.tabView)

            // The page's timer makes the attempts; the test makes them itself,
            // so that the count does not depend on how often a loaded machine
            // runs that timer.
            p.visible = false
            p.showGuide()
            compare(p.guideAttempts, 0)
            for (var attempt = 1; attempt < p.maxGuideAttempts; ++attempt)
                p.tryShowGuide()
            verify(p.guideRequested, "still trying after " + (p.maxGuideAttempts - 1) + " attempts")
            p.tryShowGuide()
            verify(!p.guideRequested, "gives up after its attempts")
            compare(p.guideAttempts, 30)
            p.tryShowGuide()
            compare(p.guideAttempts, 30, "no attempt after giving up")
            verify(!p.guide.visible)

            p.visible = true
            p.showGuide()
            tryCompare(p.guide, "visible", true, TestSupport.waitBound)
            compare(p.guide.currentStep, 0)

            // The link opens it at once.
            p.guide.visible = false
            mouseClick(child(p, "viewGuideLink"))
            verify(p.guide.visible)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    Component {
        id: otherWindowComponent
        Window { width: 100; height: 100; visible: true }
    }
}
