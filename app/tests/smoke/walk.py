#!/usr/bin/env python3
"""A walk through the real desktop program against the stand-in services,
on an X display (run it under xvfb-run), saving a screenshot of each screen:
sign in, create a security domain, open one, encrypt a file into it, read a
message, open the settings and the about page.

  walk.py --client PATH --standin PATH --shots DIR [--lang en|zh]

Not a test: a tool for looking at the screens in either language. It clicks
at the places the screens have in a window of the program's size, so a
changed layout shows up as a wrong screenshot.
"""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_smoke  # noqa: E402

# Width of the sidebar: the main area starts there.
SIDEBAR = {"en": 260, "zh": 232}


class Walk(startup_smoke.Smoke):
    def pause(self, seconds=1.5):
        time.sleep(seconds)

    def main_click(self, x, y, seconds=1.5):
        """A click at x, y of the main area (right of the sidebar)."""
        self.click(SIDEBAR[self.lang] + x, y)
        self.pause(seconds)

    def type(self, text):
        startup_smoke.run(["xdotool", "type", "--delay", "20", text])
        self.pause(0.5)

    def key(self, *keys):
        startup_smoke.run(["xdotool", "key", *keys])
        self.pause(0.5)

    def menu(self, y):
        """Opens the user menu at the sidebar's foot and picks the entry at y."""
        self.click(120, 771)
        self.pause(1.2)
        self.click(70, y)
        self.pause(2)

    def walk(self, sample):
        self.step_start_and_sign_in()

        self.click(116, 86)  # "Create Security Domain"
        self.pause(2)
        self.shot("5-create-form")
        self.main_click(495, 121, 0.5)
        self.type("Audit-Team")
        self.main_click(240, 197, 0.5)  # the creator pays
        self.main_click(495, 400, 0.5)
        self.type("Shared audit files")
        self.shot("6-create-filled")
        self.main_click(420, 761, 5)
        self.shot("7-created")  # the new domain's page with its feature guide
        self.end_guide()

        self.click(80, 211)  # the second domain of the sidebar: "Finance"
        self.pause(3)
        self.shot("8-domain-detail")
        wid, (w, h) = self.window()
        startup_smoke.run(["xdotool", "mousemove", "--window", wid, str((SIDEBAR[self.lang] + w) // 2), str(h // 2),
                           "click", "--repeat", "15", "--delay", "40", "5"])  # wheel down to the review cards
        self.pause(1.5)
        self.shot("8-domain-detail-bottom")
        startup_smoke.run(["xdotool", "click", "--repeat", "15", "--delay", "40", "4"])
        self.pause(1)
        self.encrypt(sample)

        self.menu(617)  # "Message"
        self.shot("10-messages")
        self.main_click(340, 141, 3)
        self.shot("11-message-read")
        self.menu(657)  # "Settings"
        self.shot("12-settings")
        self.menu(737)  # "About"
        self.shot("13-about")

    # Height of the guide's first bubble to its buttons' row.
    GUIDE_ROW = {"en": 208, "zh": 196}

    def end_guide(self):
        """Ticks "Don't show again" on the guide's first step and ends it."""
        _, (w, _h) = self.window()
        self.click(w - 359, self.GUIDE_ROW[self.lang])
        self.pause(0.5)
        self.click(w - 60, self.GUIDE_ROW[self.lang])
        self.pause(1)

    def encrypt(self, sample):
        """Encrypts the sample (the only file of the program's working
        folder, where the file chooser opens) into the domain shown."""
        _, (w, _h) = self.window()
        centre = (SIDEBAR[self.lang] + w) / 2  # dialogs centre on the main area
        self.click(w - 102, 40)  # "Encrypt Files" in the page's header
        self.pause(2)
        self.click(centre, 366)  # "Files to Encrypt"
        self.pause(2)
        self.click(w / 2 - 51, 330)  # the chooser's first entry
        self.pause(0.5)
        self.click(w / 2 + 117, 574)  # "Open"
        self.pause(1.5)
        self.shot("9-encrypt-dialog")
        self.click(centre + 167, 505)  # "Encrypt Files"
        self.wait_for_sealed_file(sample)
        self.shot("9-encrypted")
        self.click(centre + 143, 516)  # "Transfer File": to a command-line receiver
        self.pause(4)
        self.shot("9-send-to-receiver")
        self.key("Escape")

    def wait_for_sealed_file(self, sample):
        """Waits until the sealed file appears beside the sample."""
        folder = os.path.dirname(sample)
        startup_smoke.wait_for("the encrypted file", lambda: len(os.listdir(folder)) > 1, limit=60)
        self.pause(2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--lang", choices=["en", "zh"], default="en")
    opts = parser.parse_args()
    walk = Walk(opts)
    try:
        walk.start_services()
        folder = os.path.join(walk.home, "documents")
        os.makedirs(folder)
        walk.cwd = folder
        sample = os.path.join(folder, "quarterly-report.txt")
        with open(sample, "w") as f:
            f.write("Quarterly figures\n" * 100)
        walk.walk(sample)
        print("screenshots in " + opts.shots)
        return 0
    except startup_smoke.Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        walk.cleanup(None)
        shutil.rmtree(walk.home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
