"""X11 helpers shared by scripts/run and the end-to-end tests: find a
process's top-level window, close it as a window manager does, and save it
as a PNG. Needs python-xlib (Debian's python3-xlib)."""

import struct
import time
import zlib

from Xlib import X, display, error, protocol


def connect(name=None, timeout=10.0):
    """A connection to the X server; an X server that resets when its last
    client leaves refuses connections for a moment, so they are retried."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return display.Display(name)
        except (error.DisplayConnectionError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def window_of(d, pid, timeout=10.0):
    """The mapped top-level window whose _NET_WM_PID is pid, or None."""
    atom = d.intern_atom("_NET_WM_PID")
    deadline = time.monotonic() + timeout
    while True:
        for w in d.screen().root.query_tree().children:
            try:
                prop = w.get_full_property(atom, X.AnyPropertyType)
                if prop and prop.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                    return w
            except Exception:  # windows come and go while we look
                pass
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)


def forget_gl_probe(d):
    """GTK 3 keeps the outcome of its GL probe on the root window, and the
    GTK programs that start after it on this server read that instead of
    probing; without it the next one probes again, as the first GTK program
    on a display does."""
    d.screen().root.delete_property(d.intern_atom("GDK_VISUALS"))
    d.sync()


def close_like_window_manager(d, window):
    """What a window manager's close button does: WM_DELETE_WINDOW."""
    event = protocol.event.ClientMessage(
        window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
        data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    d.flush()


def _png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def save_png(window, path):
    """The window's pixels as an RGB PNG (24-bit visuals, as on Xvfb)."""
    g = window.get_geometry()
    data = window.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data
    stride = g.width * 4  # 32-bit BGRX pixels
    rows = []
    for y in range(g.height):
        line = data[y * stride:(y + 1) * stride]
        row = bytearray(g.width * 3)
        row[0::3] = line[2::4]
        row[1::3] = line[1::4]
        row[2::3] = line[0::4]
        rows.append(bytes(row))
    with open(path, "wb") as f:
        f.write(_png(g.width, g.height, rows))
