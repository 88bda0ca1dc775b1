#!/usr/bin/env python3
"""A walk through the real desktop program against the stand-in services,
on an X display (run it under scripts/with-xvfb), saving a screenshot of each screen:
a sign-in the sign-on server refuses (three times, as when the user cancels
its consent page) and the error shown then, sign in, the update offered at
start, create a security domain, open one, encrypt a file into it, read a
message, open the settings and the about page. With --switch it then clears
the cache in the settings, switches to the other language there, and opens
the encryption's file chooser again, in the new language.

  walk.py --client PATH --standin PATH --shots DIR [--lang en|zh] [--switch]

Not a test: a tool for looking at the screens in either language. It clicks
at the places the screens have in a window of the program's size, and checks
each screenshot for colours at places only the screen it names has: a click
that missed, or a screen that changed its layout, ends the walk with
"FAILED: the <name> screenshot does not show ...".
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

WHITE = (255, 255, 255)
# Seconds a screen may take to show (a loaded machine draws slowly).
SHOT_LIMIT = 90
# Seconds a shown screen may take to come to rest (an animation ending).
SETTLE_LIMIT = 20


def wait_for_capture(smoke):
    return startup_smoke.wait_for("a screenshot", smoke.capture, limit=30)


class Walk(startup_smoke.Smoke):
    # Clicks, keys and typing reach the program in the order they are sent:
    # a step that needs a screen to be shown first waits for it (see
    # `until`), never for a fixed time.

    def __init__(self, opts):
        super().__init__(opts)
        self.start_lang = opts.lang

    def main_click(self, x, y):
        """A click at x, y of the main area (right of the sidebar)."""
        self.click(SIDEBAR[self.lang] + x, y)

    def type(self, text):
        startup_smoke.run(["xdotool", "type", "--delay", "20", text])

    def until(self, what, *probes):
        """Waits until the window shows what the probes look for, and has
        come to rest (two captures in a row alike, or SETTLE_LIMIT seconds
        after the probes first found it); returns that capture. Fails when
        it is not shown within SHOT_LIMIT seconds."""
        end = time.monotonic() + SHOT_LIMIT
        found_at, previous = None, None
        while True:
            image = wait_for_capture(self)
            if all(probe(self, image) for probe in probes):
                now = time.monotonic()
                found_at = found_at or now
                if (previous is not None and previous.rows == image.rows) or now - found_at > SETTLE_LIMIT:
                    return image
                previous = image
            else:
                found_at, previous = None, None
                if time.monotonic() > end:
                    raise startup_smoke.Failure("timed out waiting for " + what)
            time.sleep(0.5)

    # Rows of the open user menu, which grows upwards from the window's foot
    # and covers the user row; its header row is white where the closed
    # sidebar shows its own background.
    MENU_ROWS = {"message": 617, "settings": 657, "about": 737}
    MENU_HEADER = (180, 466)

    def menu_open(self):
        image = wait_for_capture(self)
        return image.pixel(*self.MENU_HEADER) == WHITE

    def menu(self, entry):
        """Picks an entry of the user menu, opening the menu at the sidebar's
        foot first unless it is still open ("Message" leaves it open; there
        the foot is "Logout")."""
        if not self.menu_open():
            self.click(120, 771)
            try:
                startup_smoke.wait_for("the user menu", self.menu_open, limit=30)
            except startup_smoke.Failure:
                raise startup_smoke.Failure("the user menu did not open")
        self.click(70, self.MENU_ROWS[entry])

    def shot(self, name):
        """Saves the screenshot once it shows the screen it names and has
        come to rest (a loaded machine can take a while to draw it); fails
        when it does not within a generous bound, saving what it shows."""
        checks = SCREENS.get(name, [])
        try:
            image = self.until("the %s screen" % name, *(probe for _, probe in checks))
        except startup_smoke.Failure:
            image = wait_for_capture(self)
            wrong = [what for what, probe in checks if not probe(self, image)]
            self.save(name, image)
            raise startup_smoke.Failure("the %s screenshot does not show %s" % (name, ", ".join(wrong)))
        self.save(name, image)

    def save(self, name, image):
        # Named for the language the walk started in, after a switch too.
        os.makedirs(self.shots, exist_ok=True)
        image.save_png(os.path.join(self.shots, "%s-%s.png" % (self.start_lang, name)))

    def step_refused_then_signed_in(self):
        """The stand-in refuses the first three sign-ins: the error overlay
        shows the server's reason; "Re-login" then signs in, and the update
        the check at start found is offered."""
        first = self.start()
        startup_smoke.wait_for("the window", self.window)
        startup_smoke.wait_for("the start-up steps", lambda: self.log_count("[UpdateCheck]"))
        self.shot("1-start")
        self.answer_server_dialogs(choose_official=False)
        startup_smoke.wait_for("three refused sign-ins",
                               lambda: self.log_count('ended the sign-in with error "access_denied"') >= 3)
        self.shot("1-sign-in-refused")
        _, (w, h) = self.window()
        self.click(w / 2, h / 2 + 35)  # "Re-login"
        startup_smoke.wait_for("the sign-in", lambda: self.log_count("[CasdoorHelper] sign-in complete"))
        startup_smoke.wait_for("the first synchronisation", lambda: self.log_count("corelib DataSyncFinished"))
        self.shot("2-update-offered")
        self.main_click(40, 740)  # the backdrop beside the dialog closes it
        self.shot("2-main")
        if not first.alive():
            raise startup_smoke.Failure("the program ended after signing in")

    def walk(self, sample):
        self.step_refused_then_signed_in()

        self.click(116, 86)  # "Create Security Domain"
        self.shot("5-create-form")
        self.main_click(495, 121)
        self.type("Audit-Team")
        self.main_click(240, 197)  # the creator pays
        self.main_click(495, 400)
        self.type("Shared audit files")
        self.shot("6-create-filled")
        self.main_click(420, 761)
        self.shot("7-created")  # the new domain's page with its feature guide
        self.end_guide()

        self.click(80, 211)  # the second domain of the sidebar: "Finance"
        self.shot("8-domain-detail")
        wid, (w, h) = self.window()
        startup_smoke.run(["xdotool", "mousemove", "--window", wid, str((SIDEBAR[self.lang] + w) // 2), str(h // 2),
                           "click", "--repeat", "15", "--delay", "40", "5"])  # wheel down to the review cards
        self.shot("8-domain-detail-bottom")
        startup_smoke.run(["xdotool", "click", "--repeat", "15", "--delay", "40", "4"])
        self.encrypt(sample)

        self.menu("message")
        self.shot("10-messages")
        self.main_click(340, 141)
        self.shot("11-message-read")
        self.menu("settings")
        self.shot("12-settings")
        self.menu("about")
        self.shot("13-about")

    def switch_language(self):
        """In the settings: clears the cache (its result line shows), picks
        the other language, then opens the encryption's file chooser again;
        the screenshots after the switch are named for the new language."""
        self.menu("settings")
        self.shot("14-settings")
        image = wait_for_capture(self)
        bar = bounding_box(image, main_area(self, image, 0, 60, 600, 220), SEGMENT_BAR)
        if bar is None:
            raise startup_smoke.Failure("the language choice is not on the settings page")
        links = underline_runs(image, main_area(self, image, 0, bar[3], 700, bar[3] + 200), PRIMARY)
        if len(links) < 3:
            raise startup_smoke.Failure("the settings page's three links were not found")
        y, left, right = links[2]  # "Clear Cache"
        self.click((left + right) / 2, y - 6)
        self.shot("14-settings-cleared")
        # The choice lists "简体中文" then "English".
        other = "en" if self.lang == "zh" else "zh"
        self.click(bar[0] + (bar[2] - bar[0]) * (0.8 if other == "en" else 0.2), (bar[1] + bar[3]) / 2)
        self.lang = other
        # The window's width follows the sidebar's, which follows the
        # language: the pointer is moved off the choice it would now hover.
        self.main_click(600, 700)
        self.shot("15-settings-after-switch")
        self.click(80, 211)  # the second domain of the sidebar: "Finance"
        self.shot("8-domain-detail")
        _, (w, _h) = self.window()
        centre = (SIDEBAR[self.lang] + w) / 2
        self.click(w - 102, 40)  # "Encrypt Files" in the page's header
        self.until("the encryption dialog", encrypt_fields)
        self.click(centre, 366)  # "Files to Encrypt"
        self.shot("16-file-chooser-after-switch")

    # Height of the guide's first bubble to its buttons' row.
    GUIDE_ROW = {"en": 208, "zh": 196}

    def end_guide(self):
        """Ticks "Don't show again" on the guide's first step and ends it."""
        _, (w, _h) = self.window()
        self.click(w - 359, self.GUIDE_ROW[self.lang])
        self.click(w - 60, self.GUIDE_ROW[self.lang])
        self.until("the feature guide to end", lambda walk, image: not guide_bubble(walk, image))

    def encrypt(self, sample):
        """Encrypts the sample (the only file of the program's working
        folder, where the file chooser opens) into the domain shown."""
        _, (w, _h) = self.window()
        centre = (SIDEBAR[self.lang] + w) / 2  # dialogs centre on the main area
        self.click(w - 102, 40)  # "Encrypt Files" in the page's header
        self.until("the encryption dialog", encrypt_fields)
        self.click(centre, 366)  # "Files to Encrypt"
        self.shot("9-file-chooser")
        self.click(w / 2 - 51, 330)  # the chooser's first entry
        self.click(w / 2 + 117, 574)  # "Open"
        self.shot("9-encrypt-dialog")
        self.click(centre + 167, 505)  # "Encrypt Files"
        self.wait_for_sealed_file(sample)
        self.shot("9-encrypted")
        self.click(centre + 143, 516)  # "Transfer File": to a command-line receiver
        self.shot("9-send-to-receiver")
        self.close_send_dialog(centre)

    def close_send_dialog(self, centre):
        """Closes the send dialog with its close mark (while it waits for the
        receiver, Escape and clicks outside do not close it), and waits until
        it has gone."""
        end = time.monotonic() + SHOT_LIMIT
        while True:
            image = wait_for_capture(self)
            if not command_block(self, image):
                return
            if time.monotonic() > end:
                raise startup_smoke.Failure("the send dialog did not close")
            # The dialog is centred on the main area; its close mark sits
            # near its top right corner, below its white top edge.
            top = next((y for y in range(60, image.height // 2) if image.pixel(centre, y) == WHITE), None)
            if top is not None:
                self.click(centre + 224, top + 38)
            try:  # a click that came too early is made again
                startup_smoke.wait_for("the send dialog to close",
                                       lambda: not command_block(self, wait_for_capture(self)), limit=15)
            except startup_smoke.Failure:
                pass

    def wait_for_sealed_file(self, sample):
        """Waits until the sealed file appears beside the sample."""
        folder = os.path.dirname(sample)
        startup_smoke.wait_for("the encrypted file", lambda: len(os.listdir(folder)) > 1, limit=60)


# What each screenshot must show, as colours at places of the window that
# no other screen of the walk has: a list of (what, probe(walk, image)) per
# screenshot. Places count from the window's left or right edge, or from the
# main area's left edge (right of the sidebar).
PRIMARY = (0x0F, 0x4C, 0x81)         # buttons, the logo
BORDER_FIELD = (0xCA, 0xD5, 0xE2)    # secondary buttons' border
SEGMENT_BAR = (0xF1, 0xF5, 0xF9)     # the bar of the language choice
HINT_BUBBLE = (0x1A, 0x3D, 0x6E)     # the feature guide's bubble
CODE_BLOCK = (0x1E, 0x29, 0x3B)      # the command of the send dialog
SIDEBAR_FILL = (0xF5, 0xF8, 0xFB)    # the sidebar's background
SIDEBAR_BORDER = (0xE6, 0xE6, 0xE6)  # and its border line
SUCCESS_MARK = (0xDC, 0xFC, 0xE7)    # the round mark of a success
FORM_FILL = (0xF8, 0xFA, 0xFC)       # the creation form's body
CHOOSER_CURRENT = (0xD1, 0xE0, 0xF7)  # the file chooser's current entry
NOTICE = (0x3B, 0x4E, 0xD6)          # the settings page's result line


def count(image, box, colour):
    """Pixels of exactly `colour` in box (left, top, right, bottom)."""
    left, top, right, bottom = (int(v) for v in box)
    total = 0
    for y in range(max(top, 0), min(bottom, image.height)):
        row = image.rows[y]
        for x in range(max(left, 0), min(right, image.width)):
            if row[3 * x] == colour[0] and row[3 * x + 1] == colour[1] and row[3 * x + 2] == colour[2]:
                total += 1
    return total


def relogin_button(walk, image):
    # The overlay's one primary button below its centred text, and no logo
    # above it (the sign-in page's busy state shows the logo there).
    cx, cy = image.width / 2, image.height / 2
    button = count(image, (cx - 60, cy + 10, cx + 60, cy + 60), PRIMARY)
    return 1500 < button < 5000 and count(image, (cx - 50, cy - 160, cx + 50, cy - 60), PRIMARY) == 0


def update_dialog(walk, image):
    # The regular update dialog: white in the middle of the main area, the
    # rest of the main area dimmed (its own backdrop), the sidebar not.
    edge = SIDEBAR[walk.lang]
    centre = (edge + image.width) / 2
    dialog = count(image, (centre - 150, image.height / 2 - 20, centre + 150, image.height / 2 + 20), WHITE)
    dimmed = image.pixel(edge + 30, image.height - 40)
    return dialog > 8000 and sum(dimmed) < 500


def bounding_box(image, box, colour):
    """(left, top, right, bottom) of the pixels of `colour` in box, or None."""
    left, top, right, bottom = (int(v) for v in box)
    found = None
    for y in range(max(top, 0), min(bottom, image.height)):
        row = image.rows[y]
        for x in range(max(left, 0), min(right, image.width)):
            if row[3 * x] == colour[0] and row[3 * x + 1] == colour[1] and row[3 * x + 2] == colour[2]:
                if found is None:
                    found = [x, y, x, y]
                found = [min(found[0], x), min(found[1], y), max(found[2], x), max(found[3], y)]
    return found


def underline_runs(image, box, colour, shortest=20):
    """The first row of box holding horizontal runs of `colour` at least
    `shortest` long (links' underlines): [(y, left, right), ...]."""
    left, top, right, bottom = (int(v) for v in box)
    for y in range(max(top, 0), min(bottom, image.height)):
        row = image.rows[y]
        runs, start = [], None
        for x in range(max(left, 0), min(right, image.width) + 1):
            inside = x < min(right, image.width) and tuple(row[3 * x:3 * x + 3]) == tuple(colour)
            if inside and start is None:
                start = x
            elif not inside and start is not None:
                if x - start >= shortest:
                    runs.append((y, start, x - 1))
                start = None
        if runs:
            return runs
    return []


def main_area(walk, image, left, top, right, bottom):
    """A box of the main area: left and right from its left edge."""
    edge = SIDEBAR[walk.lang]
    return (edge + left, top, edge + right, bottom)


def signed_in(walk, image):
    # The sidebar, undimmed, below its lists, and its right border line (the
    # sign-in page has the same background but no border).
    edge = SIDEBAR[walk.lang]
    return (count(image, (2, 320, edge - 2, 450), SIDEBAR_FILL) > 20000
            and count(image, (edge - 2, 320, edge + 1, 450), SIDEBAR_BORDER) > 100)


def server_choice(walk, image):
    return walk.blue(image.pixel(image.width / 2 - 120, image.height / 2 + 124))


def form_body(walk, image):
    # The grey body of the creation form below its labels (the other pages
    # are white there, or show a white card) under its white header (the
    # start page is grey there too).
    return (count(image, main_area(walk, image, 30, 640, 200, 700), FORM_FILL) > 8000
            and count(image, main_area(walk, image, 0, 0, 700, 78), WHITE) > 30000)


def guide_bubble(walk, image):
    return count(image, (0, 0, image.width, image.height), HINT_BUBBLE) > 20000


def domain_header_button(walk, image):
    # "Encrypt Files" in the domain page's header.
    return count(image, (image.width - 160, 22, image.width - 24, 58), PRIMARY) > 1500


def encrypt_fields(walk, image):
    # The encryption dialog's two bordered path fields (dialogs centre on
    # the main area).
    centre = (SIDEBAR[walk.lang] + image.width) / 2
    return count(image, (centre - 230, 340, centre + 200, 480), BORDER_FIELD) > 600


def chosen_file(walk, image):
    # The path of the chosen file, in dark text, in the first of the
    # encryption dialog's fields (its placeholder is light).
    centre = (SIDEBAR[walk.lang] + image.width) / 2
    left, top, right, bottom = int(centre - 200), 352, int(centre + 200), 382
    return sum(1 for y in range(top, bottom) for x in range(left, right) if max(image.pixel(x, y)) < 90) > 120


def chooser_entry(walk, image):
    # The file chooser (centred on the window) showing its first entry, the
    # sample file, as its current one.
    return count(image, (image.width / 2 - 270, 312, image.width / 2 + 270, 350), CHOOSER_CURRENT) > 10000


def success_mark(walk, image):
    return count(image, (0, 0, image.width, image.height), SUCCESS_MARK) > 1500


def command_block(walk, image):
    return count(image, (0, 0, image.width, image.height), CODE_BLOCK) > 10000


def mark_all_read(walk, image):
    # The bordered "Mark All Read" button at the message list's top right.
    return count(image, (image.width - 180, 60, image.width - 10, 108), BORDER_FIELD) > 150


def near(image, box, colour, within=40):
    """Pixels within `within` of `colour` in each channel in box (text is
    drawn smoothed: few of its pixels have the exact colour)."""
    left, top, right, bottom = (int(v) for v in box)
    total = 0
    for y in range(max(top, 0), min(bottom, image.height)):
        row = image.rows[y]
        for x in range(max(left, 0), min(right, image.width)):
            if all(abs(row[3 * x + i] - colour[i]) <= within for i in range(3)):
                total += 1
    return total


def status_line(walk, image):
    # The settings page's result line, in its notice colour, below the links.
    return near(image, main_area(walk, image, 0, 200, 700, 400), NOTICE) > 40


def language_choice(walk, image):
    return count(image, main_area(walk, image, 140, 95, 360, 145), SEGMENT_BAR) > 1000


def about_logo(walk, image):
    return count(image, main_area(walk, image, 0, 150, image.width - SIDEBAR[walk.lang], 380), PRIMARY) > 20000


SIGNED_IN = ("the signed-in sidebar", signed_in)
SCREENS = {
    "1-start": [("the server choice", server_choice)],
    "1-sign-in-refused": [("the sign-in error and its Re-login button", relogin_button)],
    "2-update-offered": [SIGNED_IN, ("the update dialog over the dimmed main area", update_dialog)],
    "2-main": [SIGNED_IN, ("no update dialog", lambda walk, image: not update_dialog(walk, image))],
    "5-create-form": [SIGNED_IN, ("the creation form", form_body)],
    "6-create-filled": [SIGNED_IN, ("the creation form", form_body)],
    "7-created": [("the feature guide", guide_bubble)],
    "8-domain-detail": [SIGNED_IN, ("the domain page's header", domain_header_button)],
    "8-domain-detail-bottom": [SIGNED_IN, ("the domain page's header", domain_header_button)],
    # The chooser covers the sidebar's border line.
    "9-file-chooser": [("the file chooser's first entry", chooser_entry)],
    "9-encrypt-dialog": [SIGNED_IN, ("the encryption dialog's fields", encrypt_fields),
                         ("the chosen file", chosen_file)],
    "9-encrypted": [SIGNED_IN, ("the encryption's success mark", success_mark)],
    "9-send-to-receiver": [SIGNED_IN, ("the receiver's command", command_block)],
    "10-messages": [SIGNED_IN, ("the message list", mark_all_read)],
    "11-message-read": [SIGNED_IN, ("the message list", mark_all_read)],
    "12-settings": [SIGNED_IN, ("the language choice", language_choice)],
    "13-about": [SIGNED_IN, ("the product logo", about_logo)],
    "14-settings": [SIGNED_IN, ("the language choice", language_choice)],
    "14-settings-cleared": [SIGNED_IN, ("the language choice", language_choice), ("the result line", status_line)],
    "15-settings-after-switch": [SIGNED_IN, ("the language choice", language_choice),
                                 ("the result line", status_line)],
    "16-file-chooser-after-switch": [("the file chooser's first entry", chooser_entry)],
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--lang", choices=["en", "zh"], default="en")
    parser.add_argument("--switch", action="store_true",
                        help="switch to the other language at the end and look again")
    opts = parser.parse_args()
    walk = Walk(opts)
    try:
        walk.start_services(["--refuse-sign-ins", "3", "--offer-update"])
        folder = os.path.join(walk.home, "documents")
        os.makedirs(folder)
        walk.cwd = folder
        sample = os.path.join(folder, "quarterly-report.txt")
        with open(sample, "w") as f:
            f.write("Quarterly figures\n" * 100)
        walk.walk(sample)
        if opts.switch:
            walk.switch_language()
        print("screenshots in " + opts.shots)
        return 0
    except startup_smoke.Failure as failure:
        print("FAILED: %s" % failure)
        for path in walk.logs():
            print("---- " + path)
            print(open(path, errors="replace").read()[-6000:])
        return 1
    finally:
        walk.cleanup(None)
        shutil.rmtree(walk.home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
