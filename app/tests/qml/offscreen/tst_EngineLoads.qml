import QtQuick 2.15
import QtTest 1.15

// What the QML engine loads by address on its own (the user's picture in the
// program's own UserAvatar, a script's XMLHttpRequest) ends however the
// server behaves: a reply far past the cap is cut with the process's heap
// near a small constant, a header section without end at its own cap, a
// server that never finishes its reply is left at the deadline, each with
// its connection closed, and the next load of the same kind still goes
// through. A picture stopped at a cap is logged as such.
Item {
    id: scene
    width: 400
    height: 300

    Component {
        id: plainPicture
        Image { asynchronous: true }
    }

    TestCase {
        name: "EngineLoads"
        when: windowShown

        readonly property real offeredBytes: 1024 * 1024 * 1024

        function base() {
            return TestSupport.signOnBaseUrl()
        }

        function avatar(address) {
            var component = Qt.createComponent("qrc:/Cindrel/Components/UserAvatar.qml")
            compare(component.status, Component.Ready, component.errorString())
            var a = createTemporaryObject(component, scene, { source: address })
            verify(a !== null)
            return a
        }

        // The avatar's picture element, once the avatar has made it.
        function picture(a) {
            return findChild(a, "avatarPicture")
        }

        function pictureEnded(a) {
            var p = picture(a)
            return p !== null && (p.status === Image.Ready || p.status === Image.Error)
        }

        // What the engine logs for a picture stopped at its cap: the cause,
        // not a bare cancellation. A test fails when it is not logged.
        function expectCapLogged() {
            ignoreWarning(new RegExp("QML Image: Load stopped: the reply is larger than "
                                     + TestSupport.engineLoadCapBytes + " bytes$"))
        }

        // A request from a script; `done` once it ended, with its status.
        function request(address) {
            var outcome = { done: false, status: -1, length: 0 }
            var xhr = new XMLHttpRequest()
            xhr.onreadystatechange = function() {
                if (xhr.readyState === XMLHttpRequest.DONE) {
                    outcome.status = xhr.status
                    outcome.length = xhr.status === 200 ? xhr.responseText.length : 0
                    outcome.done = true
                }
            }
            xhr.open("GET", address)
            xhr.send()
            return outcome
        }

        function test_replyPastTheCapIsCut_data() {
            return [
                { tag: "picture with its length", picture: true, announce: true, closeDelimited: false },
                { tag: "picture without a length", picture: true, announce: false, closeDelimited: true },
                { tag: "request, chunked", picture: false, announce: false, closeDelimited: false },
                { tag: "request without a length", picture: false, announce: false, closeDelimited: true }
            ]
        }

        function test_replyPastTheCapIsCut(data) {
            var path = "/big/" + data.tag.replace(/[^a-z]+/g, "-")
            TestSupport.routeGenerated(path, offeredBytes, data.announce, data.closeDelimited)
            if (data.picture)
                expectCapLogged()
            TestSupport.startHeapWatch()
            var a = data.picture ? avatar(base() + path) : null
            var r = data.picture ? null : request(base() + path)
            tryVerify(function() { return a ? pictureEnded(a) : r.done }, TestSupport.waitBound,
                      "the load never ended")
            var peak = TestSupport.stopHeapWatch()
            var sent = TestSupport.bytesSent(path)
            console.log("heap peak +" + peak + " bytes, server sent " + sent + " bytes")
            if (a) {
                compare(picture(a).status, Image.Error)
                verify(!a.pictureShown)
            } else {
                compare(r.status, 0, "the request failed")
            }
            verify(peak <= TestSupport.peakLimitsAtMost * TestSupport.engineLoadCapBytes,
                   "the load held far more than its cap: +" + peak + " bytes")
            verify(sent < offeredBytes, "the load took the whole reply")
            tryVerify(function() { return TestSupport.replyEnded(path) }, TestSupport.waitBound)
            verify(TestSupport.clientClosedEarly(path), "the connection was let go")
        }

        function test_stuckServerIsLeftAtTheDeadline_data() {
            return [
                { tag: "silent", atTheDeadline: true },
                { tag: "trickle", atTheDeadline: true },
                // Cut at the header section's cap, long before the deadline.
                { tag: "endless header section", atTheDeadline: false }
            ]
        }

        function test_stuckServerIsLeftAtTheDeadline(data) {
            var path = "/stuck/" + data.tag.replace(/[^a-z]+/g, "-")
            for (var suffix of [".png", ".json"]) {
                if (data.tag === "silent")
                    TestSupport.routeSilent(path + suffix)
                else if (data.tag === "trickle")
                    TestSupport.routeTrickle(path + suffix)
                else
                    TestSupport.routeEndlessHeaders(path + suffix)
            }
            if (!data.atTheDeadline)
                expectCapLogged()
            var started = Date.now()
            var a = avatar(base() + path + ".png")
            var r = request(base() + path + ".json")
            tryVerify(function() { return pictureEnded(a) && r.done }, TestSupport.waitBound,
                      "the loads never ended")
            var took = Date.now() - started
            if (data.atTheDeadline) {
                verify(took >= TestSupport.engineLoadDeadlineMs - 1000, "ended before the deadline: " + took + " ms")
            } else {
                verify(took < TestSupport.engineLoadDeadlineMs - 1000, "ended at the deadline, not at the cap")
                for (var suffix of [".png", ".json"]) {
                    var headerBytes = TestSupport.headerBytesSent(path + suffix)
                    console.log(suffix + ": header bytes sent " + headerBytes)
                    verify(headerBytes < offeredBytes, "the load took the whole header section")
                }
            }
            compare(picture(a).status, Image.Error)
            compare(r.status, 0)
            for (var suffix of [".png", ".json"]) {
                tryVerify(function() { return TestSupport.replyEnded(path + suffix) }, TestSupport.waitBound,
                          "the connection of " + suffix + " is still open")
                verify(TestSupport.clientClosedEarly(path + suffix))
            }

            // The next picture (through the same picture loader; a plain
            // image, as drawing it is not what this is about) and the next
            // request go through.
            TestSupport.routePicture("/after/" + data.tag + ".png")
            TestSupport.routePage("/after/" + data.tag + ".json", 200, "{\"ok\":true}")
            var next = createTemporaryObject(plainPicture, scene, { source: base() + "/after/" + data.tag + ".png" })
            var nextRequest = request(base() + "/after/" + data.tag + ".json")
            tryVerify(function() {
                return (next.status === Image.Ready || next.status === Image.Error) && nextRequest.done
            }, TestSupport.waitBound, "a later load never ended")
            compare(next.status, Image.Ready)
            compare(next.sourceSize.width, 8)
            compare(nextRequest.status, 200)
            compare(nextRequest.length, 11)
        }
    }
}
