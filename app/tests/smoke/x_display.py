"""One long-lived connection to the X display ($DISPLAY) through which the
smoke scripts and the start-up benches look at windows: finding them, their
size, their pixels. Polling through it opens no new connection per look (a
process per look would be thousands of clients coming and going).

A window that goes away while it is looked at counts as not there; a lost
connection to the display is an error (Xlib's ConnectionClosedError)."""

from Xlib import X, Xatom, display, error

from xwd_to_png import from_pixels

# Errors that mean the window is gone or not viewable right now.
GONE = (error.BadWindow, error.BadDrawable, error.BadMatch, error.BadValue)


class XDisplay:
    def __init__(self):
        self.display = display.Display()
        self.root = self.display.screen().root
        self.pid_atom = self.display.intern_atom("_NET_WM_PID")
        self.name_atom = self.display.intern_atom("_NET_WM_NAME")
        self.lsb_first = self.display.display.info.image_byte_order == X.LSBFirst

    def window(self, wid):
        return self.display.create_resource_object("window", int(wid))

    def windows(self):
        """Every window below the root, parents before their children."""
        found = []
        stack = [self.root]
        while stack:
            try:
                children = stack.pop().query_tree().children
            except GONE:
                continue
            found.extend(children)
            stack.extend(reversed(children))
        return found

    def by_class_name(self, name):
        """Ids (text) of the windows whose WM_CLASS instance name is `name`."""
        found = []
        for w in self.windows():
            try:
                wm_class = w.get_wm_class()
            except GONE:
                continue
            if wm_class and wm_class[0] == name:
                found.append(str(w.id))
        return found

    def by_pid(self, pid):
        """Ids (text) of the viewable, named windows of process `pid`."""
        found = []
        for w in self.windows():
            try:
                prop = w.get_full_property(self.pid_atom, Xatom.CARDINAL)
                if not prop or pid not in prop.value:
                    continue
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                name = w.get_full_property(self.name_atom, 0) or w.get_full_property(Xatom.WM_NAME, 0)
            except GONE:
                continue
            if name and name.value:
                found.append(str(w.id))
        return found

    def size(self, wid):
        """(width, height) of a window, or None when it is gone."""
        try:
            geometry = self.window(wid).get_geometry()
        except GONE:
            return None
        return geometry.width, geometry.height

    def capture(self, wid, rows=None):
        """The window's pixels (an xwd_to_png Image), or None when it is gone
        or not viewable. With `rows` (a list of y), only those rows, in that
        order, each a row of the image: far less to read than the window."""
        try:
            w = self.window(wid)
            geometry = w.get_geometry()
            if rows is None:
                replies = [w.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)]
                height = geometry.height
            else:
                ys = [min(max(int(y), 0), geometry.height - 1) for y in rows]
                replies = [w.get_image(0, y, geometry.width, 1, X.ZPixmap, 0xFFFFFFFF) for y in ys]
                height = len(ys)
        except GONE:
            return None
        bits = {f.depth: f.bits_per_pixel for f in self.display.display.info.pixmap_formats}.get(replies[0].depth)
        if bits not in (24, 32):
            return None
        pad = self.display.display.info.bitmap_format_scanline_pad
        stride = ((geometry.width * bits + pad - 1) // pad) * pad // 8
        data = b"".join(r.data for r in replies)
        return from_pixels(data, geometry.width, height, bits // 8, stride, self.lsb_first)

    def pixels(self, wid, points):
        """RGB of the window at each (x, y) of `points` (clamped to the
        window), or None when it is gone."""
        size = self.size(wid)
        if size is None:
            return None
        image = self.capture(wid, rows=[y for _, y in points])
        if image is None:
            return None
        return [image.pixel(x, i) for i, (x, _) in enumerate(points)]


_OPEN = None


def shared():
    """The process's connection, opened at first use."""
    global _OPEN
    if _OPEN is None:
        _OPEN = XDisplay()
    return _OPEN
