#!/usr/bin/python3
"""Saves a PNG of the top-level window of a process, found on the X server
by its _NET_WM_PID, or of the whole screen with no pid given.

    screenshot.py OUT.png [PID]
"""

import struct
import sys
import time
import zlib

from Xlib import X, display


def window_of(d, pid, timeout=10.0):
    atom = d.intern_atom("_NET_WM_PID")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for w in d.screen().root.query_tree().children:
            try:
                prop = w.get_full_property(atom, X.AnyPropertyType)
                if prop and prop.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                    return w
            except Exception:
                pass
        time.sleep(0.05)
    return None


def png(width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rgb_rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    d = display.Display()
    target = d.screen().root
    if len(sys.argv) > 2:
        target = window_of(d, int(sys.argv[2]))
        if target is None:
            sys.exit("screenshot: no window of process %s" % sys.argv[2])
    g = target.get_geometry()
    image = target.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data
    rows = []
    stride = g.width * 4  # 24-bit depth comes as 32-bit BGRX pixels
    for y in range(g.height):
        line = data[y * stride:(y + 1) * stride]
        row = bytearray(g.width * 3)
        row[0::3] = line[2::4]
        row[1::3] = line[1::4]
        row[2::3] = line[0::4]
        rows.append(bytes(row))
    with open(out, "wb") as f:
        f.write(png(g.width, g.height, rows))
    print(out)


if __name__ == "__main__":
    main()
