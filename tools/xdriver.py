#!/usr/bin/env python3
"""Drives any program on an X display the way a user would, for manual end-to-end checks
of the product build (which has no automation hook): lists the top-level windows, moves
the mouse and clicks, types, and saves a screen area as PNG. Uses the X server's XTEST
extension through libX11 and libXtst; nothing else to install.

  xdriver.py windows                       title and geometry of each shown window
  xdriver.py wait TITLE_REGEX [SECONDS]    until a shown window's title matches
  xdriver.py click X Y                     left click at screen position
  xdriver.py type TEXT                     types letters and digits
  xdriver.py key COMBO                     presses a key, e.g. ctrl+a, BackSpace, Return
  xdriver.py grab X Y W H FILE.png         saves what the screen shows there
"""
import ctypes
import ctypes.util
import re
import struct
import sys
import time
import zlib

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")

x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                   ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage = None  # a macro in Xlib; the image is freed with the process

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("xdriver: cannot open the display (DISPLAY unset?)")
root = x11.XDefaultRootWindow(display)


def title(window):
    for name, kind in ((b"_NET_WM_NAME", b"UTF8_STRING"), (b"WM_NAME", b"STRING")):
        atom = x11.XInternAtom(display, name, 0)
        actual, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if x11.XGetWindowProperty(display, window, atom, 0, 1024, 0, 0, ctypes.byref(actual), ctypes.byref(fmt),
                                  ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) == 0 and data:
            text = ctypes.string_at(data, count.value).decode("utf-8", "replace")
            x11.XFree(data)
            if text:
                return text
    return ""


def windows():
    found = []

    def walk(window, depth):
        parent, rootret = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x11.XQueryTree(display, window, ctypes.byref(rootret), ctypes.byref(parent), ctypes.byref(children),
                              ctypes.byref(count)):
            return
        kids = [children[i] for i in range(count.value)]
        if children:
            x11.XFree(children)
        for kid in kids:
            attrs = XWindowAttributes()
            x11.XGetWindowAttributes(display, kid, ctypes.byref(attrs))
            if attrs.map_state != 2:  # IsViewable
                continue
            name = title(kid)
            if name:
                x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                x11.XTranslateCoordinates(display, kid, root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                          ctypes.byref(child))
                found.append((name, x.value, y.value, attrs.width, attrs.height))
            elif depth < 3:
                walk(kid, depth + 1)

    walk(root, 0)
    return found


def click(x, y):
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XSync(display, 0)
    time.sleep(0.05)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XSync(display, 0)


def type_text(text):
    for ch in text:
        if not re.fullmatch(r"[0-9A-Za-z]", ch):
            sys.exit("xdriver: only letters and digits can be typed")
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(ch.lower().encode()))
        shift = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"Shift_L"))
        if ch.isupper():
            xtst.XTestFakeKeyEvent(display, shift, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
        if ch.isupper():
            xtst.XTestFakeKeyEvent(display, shift, 0, 0)
        x11.XSync(display, 0)
        time.sleep(0.02)


def key(combo):
    codes = []
    for name in combo.split("+"):
        name = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}.get(name.lower(), name)
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
        if not code:
            sys.exit("xdriver: no key %r" % name)
        codes.append(code)
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XSync(display, 0)


def png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def grab(x, y, w, h, path):
    image = x11.XGetImage(display, root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        sys.exit("xdriver: cannot read the screen there")
    img = image.contents
    if img.bits_per_pixel != 32:
        sys.exit("xdriver: needs a 24-bit display (xvfb -screen 0 WxHx24)")
    data = ctypes.string_at(img.data, img.bytes_per_line * h)
    rows = []
    for r in range(h):
        line = data[r * img.bytes_per_line:r * img.bytes_per_line + 4 * w]
        rgb = bytearray(3 * w)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX
        rows.append(bytes(rgb))
    png(path, w, h, rows)


def main(argv):
    if not argv:
        sys.exit(__doc__)
    cmd, args = argv[0], argv[1:]
    if cmd == "windows":
        for name, x, y, w, h in windows():
            print("%s\t%d %d %d %d" % (name, x, y, w, h))
    elif cmd == "wait":
        deadline = time.time() + (float(args[1]) if len(args) > 1 else 30)
        while time.time() < deadline:
            for name, x, y, w, h in windows():
                if re.search(args[0], name):
                    print("%s\t%d %d %d %d" % (name, x, y, w, h))
                    return 0
            time.sleep(0.2)
        print("xdriver: no window titled like %r" % args[0], file=sys.stderr)
        return 1
    elif cmd == "click":
        click(int(args[0]), int(args[1]))
    elif cmd == "type":
        type_text(args[0])
    elif cmd == "key":
        key(args[0])
    elif cmd == "grab":
        grab(*(int(a) for a in args[:4]), args[4])
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
