"""Reads X window pixels (an image from the server, 24/32 bits per pixel,
true colour) into RGB rows and writes them as PNG, with nothing
but the standard library."""

import struct
import zlib


class Image:
    def __init__(self, width, height, rows):
        self.width = width
        self.height = height
        self.rows = rows  # bytes per row: R, G, B for each pixel

    def pixel(self, x, y):
        x = min(max(int(x), 0), self.width - 1)
        y = min(max(int(y), 0), self.height - 1)
        o = 3 * x
        return tuple(self.rows[y][o:o + 3])

    def save_png(self, path):
        raw = b"".join(b"\x00" + row for row in self.rows)

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                      + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def from_pixels(data, width, height, step, bytes_per_line, lsb_first, offset=0):
    """An Image of true-colour pixels of `step` bytes (3 or 4) each, rows of
    `bytes_per_line` from `offset` in `data`; least significant byte first
    (B, G, R(, X)) when `lsb_first`."""
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        if lsb_first:
            b, g, r = line[0::step], line[1::step], line[2::step]
        else:
            first = step - 3
            r, g, b = line[first::step], line[first + 1::step], line[first + 2::step]
        row = bytearray(3 * width)
        row[0::3], row[1::3], row[2::3] = r, g, b
        rows.append(bytes(row))
    return Image(width, height, rows)

