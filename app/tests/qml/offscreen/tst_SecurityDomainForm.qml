import QtQuick 2.15
import QtTest 1.15
import QtQuick.Controls 2.15
import Cindrel.Pages 1.0
import Cindrel.Dialogs 1.0

Item {
    id: scene
    width: 1100
    height: 800

    Component {
        id: formComponent
        SecurityDomainForm {
            width: 1100
            height: 800
            currentUser: ({ userName: "me", authUserId: "id-me" })
        }
    }

    SignalSpy { id: submitSpy; signalName: "submit" }
    SignalSpy { id: cancelSpy; signalName: "cancelClicked" }

    TestCase {
        name: "SecurityDomainForm"
        when: windowShown

        function repeat(ch, n) {
            var s = ""
            for (var i = 0; i < n; ++i)
                s += ch
            return s
        }

        function cleanup() {
            LanguageManager.switchLanguage("en")
        }

        function makeForm() {
            CasdoorHelper.clearCalls()
            var f = createTemporaryObject(formComponent, scene)
            submitSpy.target = f
            submitSpy.clear()
            return f
        }

        function user(id, name, account, display) {
            return { user_id: id, user_name: name, account: account, displayName: display }
        }

        // Opens the user dialog, types the account and presses "Add".
        function ask(f, account) {
            var d = f.addUserDialog
            if (!d.opened) {
                mouseClick(findChild(f, "addVisibleUserButton"))
                tryCompare(d, "opened", true, TestSupport.waitBound)
            }
            var input = findChild(d.contentItem, "accountInput")
            input.text = account
            mouseClick(findChild(d.contentItem, "addButton"))
            compare(CasdoorHelper.lastArgs("searchUser"), [account.trim()])
            verify(d.isVerifying)
            return d
        }

        function test_nameRule_data() {
            var tooShortOrLong = "Name must be between 2 and 32 characters"
            var illegal = "Name contains illegal characters, only Chinese, English, numbers, _ and - are supported"
            return [
                { tag: "empty", name: "", error: "", valid: false },
                { tag: "blanks only", name: "    ", error: "", valid: false },
                { tag: "1 char", name: "a", error: tooShortOrLong, valid: false },
                { tag: "1 char with blanks", name: "  a  ", error: tooShortOrLong, valid: false },
                { tag: "2 chars", name: "ab", error: "", valid: true },
                { tag: "32 ascii", name: repeat("a", 32), error: "", valid: true },
                { tag: "33 ascii", name: repeat("a", 33), error: tooShortOrLong, valid: false },
                { tag: "32 chinese", name: repeat("\u4E2D", 32), error: "", valid: true },
                { tag: "33 chinese", name: repeat("\u4E2D", 33), error: tooShortOrLong, valid: false },
                { tag: "U+4E00 and U+9FFF", name: "\u4E00\u9FFF", error: "", valid: true },
                { tag: "U+4DFF", name: "a\u4DFF", error: illegal, valid: false },
                { tag: "U+A000", name: "a\uA000", error: illegal, valid: false },
                { tag: "blank inside", name: "a b", error: illegal, valid: false },
                { tag: "outer blanks ignored", name: "  ab_-9  ", error: "", valid: true },
                { tag: "dot", name: "a.b", error: illegal, valid: false },
                { tag: "full-width digit", name: "a\uFF11", error: illegal, valid: false },
                { tag: "emoji counts once", name: "a\uD83D\uDE00", error: illegal, valid: false },
            ]
        }

        function test_nameRule(data) {
            var f = makeForm()
            f.payer = "创建者"
            findChild(f, "nameInput").text = data.name
            compare(f.domainName, data.name, "kept as typed")
            compare(f.domainNameError, data.error)
            compare(f.isValid, data.valid)
            compare(findChild(f, "submitButton").enabled, data.valid)
        }

        function test_payerRequiredAndSubmit() {
            var f = makeForm()
            var button = findChild(f, "submitButton")
            findChild(f, "nameInput").text = "alpha"
            verify(!button.enabled, "no payer chosen")
            mouseClick(findChild(f, "payerOption_使用者"))
            compare(f.payer, "使用者")
            mouseClick(findChild(f, "payerOption_创建者"))
            compare(f.payer, "创建者")
            verify(button.enabled)
            mouseClick(button)
            compare(submitSpy.count, 1)
            verify(f.isSubmitting)
            compare(button.shownText, "Creating...")
            verify(!button.enabled)
            f.trySubmit()
            compare(submitSpy.count, 1, "one request while one is outstanding")

            // A failure gives the button back with the input kept.
            f.isSubmitting = false
            compare(f.domainName, "alpha")
            compare(button.shownText, "Create Security Domain")
            verify(button.enabled)
        }

        function test_descriptionLimit() {
            var f = makeForm()
            var area = findChild(f, "descriptionArea")
            area.text = repeat("x", 499)
            area.forceActiveFocus()
            area.cursorPosition = 499
            keyClick(Qt.Key_Y)
            compare(f.description.length, 500)
            compare(findChild(f, "descriptionCounter").text, "500/500")
            keyClick(Qt.Key_Z)
            compare(area.text, repeat("x", 499) + "y", "the 501st character is refused")
            compare(area.cursorPosition, 500, "the cursor stays where the refused key was typed")
            // A paste that would pass the limit is refused whole.
            area.text = repeat("x", 400)
            area.insert(10, repeat("p", 101))
            compare(area.text, repeat("x", 400))
            compare(f.description, repeat("x", 400))
            area.insert(10, repeat("p", 100))
            compare(f.description.length, 500)
        }

        function test_addUserOutcomes_data() {
            return [
                { tag: "found", answer: user(" u1 ", "bob", "bob@x", "Bob"),
                  added: { account: "bob@x", displayName: "Bob", authUserId: "u1", authUserName: "bob" } },
                { tag: "found, alternative keys", answer: { authUserId: "u2", authUserName: "carol", account: "c@x" },
                  added: { account: "c@x", displayName: "c@x", authUserId: "u2", authUserName: "carol" } },
                { tag: "missing id", answer: { user_name: "bob", account: "bob@x" },
                  error: "Query result is missing required fields, please contact administrator" },
                { tag: "missing account", answer: user("u1", "bob", " ", "Bob"),
                  error: "Query result is missing required fields, please contact administrator" },
                { tag: "self by id", answer: user("id-me", "other", "o@x", "O"),
                  error: "You cannot add yourself as a visible user" },
                { tag: "self by name", answer: user("u9", "me", "me@x", "Me"),
                  error: "You cannot add yourself as a visible user" },
                { tag: "not found", failure: "User not found", error: "User not found" },
                { tag: "blank failure", failure: "  ", error: "User not found" },
                { tag: "internal failure", failure: "查询失败", error: "User not found" },
                { tag: "garbled failure", failure: "abc\uFFFDdef", error: "User not found" },
                { tag: "plain failure shown", failure: "  Not logged in, cannot search user ",
                  error: "Not logged in, cannot search user" },
            ]
        }

        function test_addUserOutcomes(data) {
            var f = makeForm()
            var d = ask(f, "  bob@x ")
            if (data.answer)
                CasdoorHelper.userSearchCompleted(data.answer, "bob@x")
            else
                CasdoorHelper.userSearchFailed(data.failure, "bob@x")
            verify(!d.isVerifying)
            if (data.added) {
                tryCompare(d, "opened", false, TestSupport.waitBound)
                compare(f.visibleUsers, [data.added])
                compare(d.currentUserInfo, null, "closing clears the verified user")
                compare(d.pendingAccount, "")
            } else {
                verify(d.opened, "the dialog stays open with the error")
                verify(d.hasError)
                compare(d.errorMessage, data.error)
                verify(findChild(d.contentItem, "errorLine").visible)
                compare(f.visibleUsers.length, 0)
                // Typing clears the error.
                findChild(d.contentItem, "accountInput").text = "other"
                verify(!d.hasError)
            }
        }

        // The dialog stays open while the user changes the language (the
        // page's sidebar stays usable): its error reads in the language of
        // the moment, whether the dialog said it or the sign-on helper did
        // (which hands over its text, or Qt's words for a network failure it
        // has no message for, in the language of that moment), both ways.
        function test_errorFollowsALanguageSwitch_data() {
            return [
                { tag: "the dialog's own", timeout: true,
                  en: "Network request timed out, please check your connection and retry",
                  zh: "网络请求超时，请检查网络连接后重试" },
                { tag: "the dialog's own, about the answer", answer: user("id-me", "other", "o@x", "O"),
                  en: "You cannot add yourself as a visible user", zh: "不能将自己添加为可见用户" },
                { tag: "the sign-on helper's", failure: "Not logged in, cannot search user",
                  en: "Not logged in, cannot search user", zh: "未登录，无法查询用户" },
                // A network failure it has no message for: Qt's words, as
                // Qt's catalogue tells them.
                { tag: "Qt's words the sign-on helper passes on", context: "QHttp", failure: "Connection closed",
                  en: "Connection closed", zh: "连接已关闭" },
            ]
        }

        function test_errorFollowsALanguageSwitch(data) {
            var languages = ["en", "zh_cn"]
            for (var from = 0; from < 2; ++from) {
                var start = languages[from]
                var other = languages[1 - from]
                LanguageManager.switchLanguage(start)
                var f = makeForm()
                if (data.timeout)
                    f.addUserDialog.searchTimeout = 100
                var d = ask(f, "bob@x")
                if (data.timeout)
                    tryCompare(d, "isVerifying", false, TestSupport.waitBound)
                else if (data.answer)
                    CasdoorHelper.userSearchCompleted(data.answer, "bob@x")
                else
                    CasdoorHelper.userSearchFailed(qsTranslate(data.context || "CasdoorHelper", data.failure), "bob@x")
                compare(d.errorMessage, from === 0 ? data.en : data.zh, "shown in " + start)
                LanguageManager.switchLanguage(other)
                verify(d.hasError)
                compare(d.errorMessage, from === 0 ? data.zh : data.en, "after the switch to " + other)
                compare(findChild(d.contentItem, "errorLine").children[1].text, d.errorMessage, "the line shown")
                d.close()
                tryCompare(d, "opened", false, TestSupport.waitBound)
                f.destroy()
            }
        }

        function test_onlyTheCurrentSearchAnswers() {
            var f = makeForm()
            var d = ask(f, "first")
            // An answer for another account (an earlier search) is not taken.
            CasdoorHelper.userSearchCompleted(user("u0", "zed", "zed@x", "Zed"), "earlier")
            CasdoorHelper.userSearchFailed("boom", "earlier")
            verify(d.isVerifying)
            verify(!d.hasError)
            CasdoorHelper.userSearchCompleted(user("u1", "first", "first", "First"), "first")
            tryCompare(d, "opened", false, TestSupport.waitBound)
            compare(f.visibleUsers.length, 1)
            compare(f.visibleUsers[0].authUserId, "u1")
        }

        function test_timeoutThenLateAnswer() {
            var f = makeForm()
            f.addUserDialog.searchTimeout = 100
            var d = ask(f, "slow")
            compare(findChild(d.contentItem, "addButton").shownText, "Loading...")
            tryCompare(d, "isVerifying", false, TestSupport.waitBound)
            compare(d.errorMessage, "Network request timed out, please check your connection and retry")
            CasdoorHelper.userSearchCompleted(user("u1", "slow", "slow", "Slow"), "slow")
            verify(d.opened)
            compare(d.errorMessage, "Network request timed out, please check your connection and retry")
            compare(f.visibleUsers.length, 0)
        }

        function test_duplicatesByUserId() {
            var f = makeForm()
            ask(f, "a1")
            CasdoorHelper.userSearchCompleted(user("u1", "ann", "a1", "Ann"), "a1")
            ask(f, "a2")
            CasdoorHelper.userSearchCompleted(user("u2", "ann2", "a2", "Ann"), "a2")
            compare(f.visibleUsers.length, 2, "same display name, two users")
            var d = ask(f, "a1")
            CasdoorHelper.userSearchCompleted(user("u1", "ann", "a1", "Ann"), "a1")
            tryCompare(d, "opened", false, TestSupport.waitBound)
            compare(f.visibleUsers.length, 2, "the same user once")
            compare(findChild(f, "userTable").height, 40 + 2 * 37)

            wait(50)
            mouseClick(findChild(findChild(f, "userRow_0"), "removeButton"))
            compare(f.visibleUsers.length, 1)
            compare(f.visibleUsers[0].authUserId, "u2")
        }

        function test_dialogCloseAndInactive() {
            var f = makeForm()
            var d = ask(f, "x")
            verify(findChild(f, "dialogBackdrop").visible)
            cancelSpy.target = d
            cancelSpy.clear()
            mouseClick(findChild(d.contentItem, "cancelButton"))
            compare(cancelSpy.count, 1)
            tryCompare(d, "opened", false, TestSupport.waitBound)
            verify(!findChild(f, "dialogBackdrop").visible)
            verify(!d.isVerifying)
            compare(d.pendingAccount, "")
            compare(findChild(d.contentItem, "accountInput").text, "")
            // An answer after closing adds nothing.
            CasdoorHelper.userSearchCompleted(user("u1", "x", "x", "X"), "x")
            compare(f.visibleUsers.length, 0)

            d.domainInactive = true
            d.open()
            tryCompare(d, "opened", true, TestSupport.waitBound)
            CasdoorHelper.clearCalls()
            findChild(d.contentItem, "accountInput").text = "y"
            mouseClick(findChild(d.contentItem, "addButton"))
            compare(CasdoorHelper.callCount("searchUser"), 0)
            verify(!d.isVerifying)
            d.close()
        }

        function test_resetForm() {
            var f = makeForm()
            findChild(f, "nameInput").text = "alpha"
            f.payer = "创建者"
            findChild(f, "descriptionArea").text = "words"
            f.visibleUsers = [{ account: "a", displayName: "A", authUserId: "u", authUserName: "a" }]
            f.isSubmitting = true
            f.resetForm()
            compare(f.domainName, "")
            compare(f.payer, "")
            compare(f.description, "")
            compare(f.visibleUsers.length, 0)
            verify(!f.isSubmitting)
            compare(findChild(f, "nameInput").text, "")
            compare(findChild(f, "descriptionArea").text, "")
        }
    }
}
