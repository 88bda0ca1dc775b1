import QtQuick 2.15
import QtTest 1.15
import Cindrel.Components 1.0

Item {
    id: scene
    width: 900
    height: 600

    Flickable {
        id: page
        anchors.fill: parent
        contentHeight: 2000
        Rectangle { id: topTarget; x: 10; y: 2; width: 60; height: 20; color: "red" }
        Rectangle { id: farTarget; x: 700; y: 1500; width: 120; height: 40; color: "blue" }
        MouseArea { id: pageArea; anchors.fill: parent }
    }

    Component {
        id: guideComponent
        OnboardingGuide {
            anchors.fill: parent
            flickable: page
        }
    }

    SignalSpy { id: pageClicks; target: pageArea; signalName: "clicked" }

    TestCase {
        name: "OnboardingGuide"
        when: windowShown

        readonly property string freshGuide:
            "import QtQuick 2.15; import Cindrel.Components 1.0; OnboardingGuide { " +
            "width: 400; height: 300; steps: [{ title: 'a', desc: 'b' }]; " +
            "Component.onCompleted: showIfNeeded() }"

        function sixSteps() {
            var s = []
            for (var i = 0; i < 6; ++i)
                s.push({ title: "Step " + (i + 1), desc: "About step " + (i + 1),
                         targetItem: i === 0 ? topTarget : i === 3 ? farTarget : null })
            return s
        }

        function makeGuide(steps) {
            page.contentY = 0
            pageClicks.clear()
            return createTemporaryObject(guideComponent, scene, { steps: steps })
        }

        // Clicks once the bubble has come to rest and its rows are laid out.
        function click(g, name) {
            var bubble = findChild(g, "guideBubble")
            wait(100)
            tryVerify(function() { return bubble.x === g.bubbleX && bubble.y === g.bubbleY }, TestSupport.waitBound)
            wait(50)
            mouseClick(findChild(g, name))
        }

        function test_a_noStepsAndOneStep() {
            var g = makeGuide([])
            g.show()
            verify(!g.visible)
            g.showIfNeeded()
            verify(!g.visible)
            g.steps = [{ title: "Only", desc: "One" }]
            g.show()
            verify(g.visible)
            compare(g.primaryText, "Get Started")
            compare(findChild(g, "guideCounter").text, "1/1")
            verify(!findChild(g, "guidePrevious").visible)
            // No target: centred, no hole.
            tryVerify(function() { return g.bubbleX === (g.width - 370) / 2 }, TestSupport.waitBound)
            compare(g.bubbleY, (g.height - 200) / 2)
            verify(!g.hasHole)
            click(g, "guideNext")
            verify(!g.visible)
            compare(TestSupport.propertyInNewEngine(freshGuide, "visible"), true, "nothing was stored")
        }

        function test_b_stepsBackAndForth() {
            var g = makeGuide(sixSteps())
            g.show()
            verify(!page.interactive, "the page does not scroll under the guide")
            compare(g.primaryText, "Next")
            click(g, "guideNext")
            compare(g.currentStep, 1)
            click(g, "neverShowToggle")
            verify(g._neverShowAgain)
            compare(g.primaryText, "Get Started")
            click(g, "guidePrevious")
            compare(g.currentStep, 0)
            verify(!g._neverShowAgain, "a step change unticks the box")
            for (var i = 0; i < 5; ++i)
                click(g, "guideNext")
            compare(g.currentStep, 5)
            compare(g.primaryText, "Get Started")
            click(g, "guideNext")
            verify(!g.visible)
            verify(page.interactive)
        }

        function test_c_placementAndScrolling() {
            var g = makeGuide(sixSteps())
            g.show()
            // Step 1: a target at the top edge, the bubble below it.
            tryVerify(function() { return g.hasHole }, TestSupport.waitBound)
            verify(g.placeBelow)
            compare(g.holeRect, Qt.rect(10, 2, 60, 20))
            compare(g.bubbleX, 12, "kept 12 from the edge")
            compare(g.bubbleY, 2 + 20 + 8)
            compare(g.bubbleX + g.arrowX, 40, "the arrow points at the target's centre")
            // Step 4: far down, the bubble above it; the page scrolls it in.
            g.currentStep = 3
            tryVerify(function() { return page.contentY > 0 }, TestSupport.waitBound)
            verify(!g.placeBelow)
            var bh = findChild(g, "guideBubble").height
            compare(page.contentY, 1500 - (bh + 8 + 24))
            var r = farTarget.mapToItem(g, 0, 0, farTarget.width, farTarget.height)
            compare(g.bubbleY, r.y - 8 - bh)
            compare(g.bubbleX, Math.min(760 - 185, 900 - 370 - 12))
            compare(g.bubbleX + g.arrowX, 760, "the arrow points at the target's centre")
        }

        function test_d_blocksThePage() {
            var g = makeGuide(sixSteps())
            g.show()
            mouseClick(scene, 40, 12)
            mouseClick(scene, 450, 400)
            compare(pageClicks.count, 0)
            mouseWheel(scene, 450, 300, 0, -240)
            wait(50)
            compare(page.contentY, 0)
        }

        function test_e_dontShowAgainSurvivesRestart() {
            compare(TestSupport.propertyInNewEngine(freshGuide, "visible"), true)
            var g = makeGuide(sixSteps())
            g.show()
            click(g, "guideNext")
            click(g, "neverShowToggle")
            click(g, "guideNext")
            verify(!g.visible, "ticking ends the tour at once")
            compare(TestSupport.propertyInNewEngine(freshGuide, "visible"), false)
            g.showIfNeeded()
            verify(!g.visible)
            g.show()
            verify(g.visible, "show() ignores the stored choice")
        }
    }
}
