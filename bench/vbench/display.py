"""The virtual display, seen from outside: when a window is first shown, and the X driver
that clicks and types on it like a user."""

import ctypes
import importlib
import os
import select
import sys
import time

from .base import BenchError

CREATE_NOTIFY, DESTROY_NOTIFY, MAP_NOTIFY = 16, 17, 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
DAMAGE_REPORT_NON_EMPTY = 3


class XStructureEvent(ctypes.Structure):
    """The start that CreateNotify, MapNotify and DestroyNotify events share."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong)]


class XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
                ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("structure", XStructureEvent), ("damage", XDamageNotifyEvent),
                ("pad", ctypes.c_long * 24)]


class Display:
    """An X client that sees every top-level window the programs create, map and draw into.

    A window counts as shown when the first pixels are drawn into it after it was mapped
    (X DAMAGE), at the server's own time stamp: the moment a person could see it.
    """

    def __init__(self, name):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.damage = ctypes.CDLL("libXdamage.so.1")
        x11 = self.x11
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        self.damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                      ctypes.POINTER(ctypes.c_int)]
        self.damage.XDamageCreate.restype = ctypes.c_ulong
        self.damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        # Windows may vanish before a damage object is made for them: errors are ignored.
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x11.XSetErrorHandler(self._on_error)
        self.dpy = x11.XOpenDisplay(name.encode())
        if not self.dpy:
            raise BenchError("cannot open display " + name)
        self.root = x11.XDefaultRootWindow(self.dpy)
        base, error = ctypes.c_int(), ctypes.c_int()
        if not self.damage.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(error)):
            raise BenchError("the X server has no DAMAGE extension")
        self.damage_event = base.value
        x11.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self.dpy, 0)
        self.mapped = set()
        self.shown = {}  # window -> (server ms, our monotonic ms)

    def reset(self):
        self.drain(0)
        self.mapped.clear()
        self.shown.clear()

    def drain(self, timeout):
        """Handles the events that come within timeout seconds (at least those queued)."""
        fd = self.x11.XConnectionNumber(self.dpy)
        deadline = time.monotonic() + timeout
        event = XEvent()
        while True:
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, ctypes.byref(event))
                self._handle(event, time.monotonic_ns() / 1e6)
            left = deadline - time.monotonic()
            if left <= 0:
                return
            select.select([fd], [], [], left)

    def _handle(self, event, received_ms):
        kind = event.type
        if kind == CREATE_NOTIFY:
            self.damage.XDamageCreate(self.dpy, event.structure.window, DAMAGE_REPORT_NON_EMPTY)
            self.x11.XFlush(self.dpy)
        elif kind == MAP_NOTIFY:
            self.mapped.add(event.structure.window)
        elif kind == DESTROY_NOTIFY:
            self.mapped.discard(event.structure.window)
        elif kind == self.damage_event:
            drawable = event.damage.drawable
            if drawable in self.mapped and drawable not in self.shown:
                self.shown[drawable] = (event.damage.timestamp, received_ms)

    def wait_shown(self, start_ns, timeout):
        """Milliseconds from start_ns to the first window drawn after it was mapped."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.drain(0.05)
            for stamp, received in self.shown.values():
                start_ms = start_ns / 1e6
                # The server's stamp is on the same monotonic clock in whole milliseconds;
                # it does not include the time this process took to read the event.
                server = stamp - (int(start_ms) & 0xFFFFFFFF)
                late = received - start_ms
                return server if 0 <= server <= late + 1 else late
        raise BenchError("no window was shown within %.0f s" % timeout)


def load_xdriver(top, display_name):
    """The developer's X driver (tools/xdriver.py): window list, clicks and typing through
    XTEST. It opens the display named by DISPLAY when it loads."""
    os.environ["DISPLAY"] = display_name
    tools = os.path.join(top, "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("xdriver")


def pixel(xd, x, y):
    """(r, g, b) of one screen pixel."""
    image = xd.x11.XGetImage(xd.display, xd.root, x, y, 1, 1, 0xFFFFFFFF, 2)
    if not image:
        return None
    data = ctypes.string_at(image.contents.data, 4)
    return data[2], data[1], data[0]
