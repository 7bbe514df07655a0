#!/usr/bin/env python3
"""Prints a crash dump of the crashdump layer with its backtrace symbolised.

Usage: printdump.py [--modules] [--registers] [--addr2line PATH] DUMP

Every frame is placed in the module (mapped file) that held its address when the
process crashed and turned into the module's own address, which addr2line (binutils)
maps to function, file and line. Symbolise with the same binaries that crashed: a
rebuilt or updated file gives wrong names.
"""

import argparse
import datetime
import os
import shutil
import struct
import subprocess
import sys

FAULT_CODES = {
    "SIGSEGV": {1: "SEGV_MAPERR", 2: "SEGV_ACCERR", 3: "SEGV_BNDERR", 4: "SEGV_PKUERR"},
    "SIGBUS": {1: "BUS_ADRALN", 2: "BUS_ADRERR", 3: "BUS_OBJERR"},
    "SIGILL": {1: "ILL_ILLOPC", 2: "ILL_ILLOPN", 3: "ILL_ILLADR", 4: "ILL_ILLTRP",
               5: "ILL_PRVOPC", 6: "ILL_PRVREG", 7: "ILL_COPROC", 8: "ILL_BADSTK"},
    "SIGFPE": {1: "FPE_INTDIV", 2: "FPE_INTOVF", 3: "FPE_FLTDIV", 4: "FPE_FLTOVF",
               5: "FPE_FLTUND", 6: "FPE_FLTRES", 7: "FPE_FLTINV", 8: "FPE_FLTSUB"},
}
SENDER_CODES = {0: "SI_USER", -1: "SI_QUEUE", -6: "SI_TKILL", 128: "SI_KERNEL"}
PT_LOAD = 1


def plain(text):
    """The text with control characters written as escapes: a dump is outside input and
    must not reach the terminal as commands."""
    return "".join(c if c == "\n" or not (ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0)
                   else "\\x%02x" % ord(c) for c in text)


def number(text, default=0):
    try:
        return int(text)
    except ValueError:
        return default


class Module:
    def __init__(self, start, end, perms, offset, path):
        self.start = start
        self.end = end
        self.perms = perms
        self.offset = offset
        self.path = path


class Dump:
    def __init__(self):
        self.fields = {}
        self.entries = []
        self.registers = []
        self.frames = []
        self.modules = []
        self.notes = []
        self.complete = False


def parse_line(dump, line):
    key, _, rest = line.partition(" ")
    if key == "entry":
        name, _, value = rest.partition(" ")
        dump.entries.append((name, value))
    elif key == "register":
        name, _, value = rest.partition(" ")
        dump.registers.append((name, int(value, 16)))
    elif key == "frame":
        index, _, pc = rest.partition(" ")
        dump.frames.append((int(index), int(pc, 16)))
    elif key == "module":
        span, perms, offset, path = rest.split(" ", 3)
        start, _, end = span.partition("-")
        # The writer records files by absolute path; anything else (a name that addr2line
        # would take for an option or a file of options) is no module.
        if not path.startswith("/"):
            raise ValueError("module without an absolute path")
        dump.modules.append(Module(int(start, 16), int(end, 16), perms, int(offset, 16), path))
    elif key == "unwind":
        dump.notes.append("unwind " + rest)
    elif key == "end":
        dump.complete = True
    elif key:
        dump.fields.setdefault(key, rest)


def parse(path):
    """Reads a dump; raises ValueError for a file that is not one."""
    dump = Dump()
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    if not lines or not lines[0].startswith("crashdump "):
        raise ValueError("%s is not a crash dump" % path)
    for line in lines:
        try:
            parse_line(dump, line)
        except ValueError:
            # A dump cut short ends in a partial line.
            dump.notes.append("unreadable line: %r" % line)
    return dump


class ElfSegments:
    """The loadable segments of an ELF file: file offset to the file's own address."""

    def __init__(self, path):
        self.loads = []
        with open(path, "rb") as f:
            ident = f.read(16)
            if len(ident) < 16 or ident[:4] != b"\x7fELF":
                raise ValueError("not an ELF file")
            wide = ident[4] == 2
            order = "<" if ident[5] == 1 else ">"
            header = f.read(48 if wide else 36)
            if wide:
                phoff, = struct.unpack_from(order + "Q", header, 16)
                phentsize, phnum = struct.unpack_from(order + "HH", header, 38)
            else:
                phoff, = struct.unpack_from(order + "I", header, 12)
                phentsize, phnum = struct.unpack_from(order + "HH", header, 26)
            for i in range(phnum):
                f.seek(phoff + i * phentsize)
                entry = f.read(phentsize)
                if wide:
                    ptype, _, offset, vaddr, _, filesz = struct.unpack_from(order + "IIQQQQ", entry)
                else:
                    ptype, offset, vaddr, _, filesz = struct.unpack_from(order + "IIIII", entry)
                if ptype == PT_LOAD:
                    self.loads.append((offset, vaddr, filesz))

    def address(self, file_offset):
        for offset, vaddr, size in self.loads:
            if offset <= file_offset < offset + size:
                return file_offset - offset + vaddr
        return None


class Symboliser:
    def __init__(self, modules, addr2line):
        self.modules = sorted(modules, key=lambda m: m.start)
        self.addr2line = addr2line
        self.segments = {}

    def module_of(self, address):
        for module in self.modules:
            if module.start <= address < module.end:
                return module
        return None

    def module_address(self, module, address):
        """The address inside the module's file as its symbols know it, or None."""
        if module.path not in self.segments:
            try:
                # Regular files only: a FIFO or device named in the dump would block the read.
                if not os.path.isfile(module.path):
                    raise ValueError("not a regular file")
                self.segments[module.path] = ElfSegments(module.path)
            except (OSError, ValueError, struct.error):
                self.segments[module.path] = None
        segments = self.segments[module.path]
        if segments is None:
            return None
        return segments.address(address - module.start + module.offset)

    def lookup(self, path, addresses):
        """{address: [(function, location), ...]} with the innermost inlined call first."""
        if not self.addr2line or not addresses or not os.path.isfile(path):
            return {}
        command = [self.addr2line, "-a", "-f", "-C", "-i", "-e", path] + ["0x%x" % a for a in addresses]
        try:
            output = subprocess.run(command, capture_output=True, text=True, errors="replace",
                                    check=False).stdout
        except OSError:
            return {}
        results = {}
        current = None
        pending = None
        for line in output.splitlines():
            if line.startswith("0x") and pending is None:
                try:
                    current = int(line, 16)
                except ValueError:
                    continue
                results[current] = []
            elif current is not None and pending is None:
                pending = line
            elif current is not None:
                results[current].append((pending, line))
                pending = None
        return results


def describe_frames(dump, symboliser):
    """One (index, pc, where, [(function, location)]) per frame."""
    placed = []
    wanted = {}
    for index, pc in dump.frames:
        module = symboliser.module_of(pc)
        if module is None:
            placed.append((index, pc, None, None, None))
            continue
        own = symboliser.module_address(module, pc)
        # Callers' pcs are return addresses: look up the call instruction before them.
        lookup = None if own is None else (own if index == 0 else own - 1)
        placed.append((index, pc, module, own, lookup))
        if lookup is not None:
            wanted.setdefault(module.path, set()).add(lookup)
    found = {path: symboliser.lookup(path, sorted(addresses)) for path, addresses in wanted.items()}
    frames = []
    for index, pc, module, own, lookup in placed:
        if module is None:
            frames.append((index, pc, "??", []))
            continue
        name = os.path.basename(module.path)
        where = "%s+0x%x" % (name, own) if own is not None else "%s (offset unknown)" % name
        symbols = found.get(module.path, {}).get(lookup, []) if lookup is not None else []
        frames.append((index, pc, where, symbols))
    return frames


def signal_text(dump):
    signal, _, name = dump.fields.get("signal", "? ?").partition(" ")
    code = number(dump.fields.get("code", "0"))
    code_name = FAULT_CODES.get(name, {}).get(code) if code > 0 and code != 128 else None
    text = "%s (%s), %s" % (name, signal, code_name or SENDER_CODES.get(code, "code %d" % code))
    # Only a fault the kernel reports has an address; a signal sent with kill() carries
    # the sender's pid and uid in its place.
    if code_name:
        text += ", fault address %s" % dump.fields.get("address", "?")
    return text


def print_dump(dump, symboliser, show_modules, show_registers, out):
    def write(text):
        out.write(plain(text))
    write("Crash dump %s (format %s%s)\n" % (dump.fields.get("id", "?"), dump.fields.get("crashdump", "?"),
                                             "" if dump.complete else ", INCOMPLETE"))
    try:
        when = datetime.datetime.fromtimestamp(int(dump.fields["time"]), datetime.timezone.utc)
        write("  time     %s\n" % when.strftime("%Y-%m-%d %H:%M:%S UTC"))
    except (KeyError, ValueError):
        pass
    write("  process  %s, thread %s\n" % (dump.fields.get("pid", "?"), dump.fields.get("tid", "?")))
    reason = dump.fields.get("reason", "signal")
    if reason == "terminate":
        write("  reason   std::terminate (uncaught exception or pure virtual call), then abort\n")
    write("  signal   %s\n" % signal_text(dump))
    for name, value in dump.entries:
        write("  %-8s %s\n" % (name, value))

    write("\nBacktrace:\n")
    for index, pc, where, symbols in describe_frames(dump, symboliser):
        write(" #%-3d 0x%016x  %s\n" % (index, pc, where))
        for depth, (function, location) in enumerate(symbols):
            prefix = "      in " if depth == 0 else "      inlined into "
            write("%s%s at %s\n" % (prefix, function, location))
    for note in dump.notes:
        write("  (%s)\n" % note)

    if show_registers and dump.registers:
        write("\nRegisters:\n")
        for i in range(0, len(dump.registers), 4):
            row = dump.registers[i:i + 4]
            write("  " + "  ".join("%-7s 0x%016x" % (name, value) for name, value in row) + "\n")
    if show_modules:
        write("\nModules:\n")
        for m in dump.modules:
            write("  %016x-%016x %s %08x %s\n" % (m.start, m.end, m.perms, m.offset, m.path))
    else:
        files = {m.path for m in dump.modules}
        write("\n%d registers, %d mapped files (--registers, --modules list them)\n"
              % (len(dump.registers), len(files)))


def main(argv):
    parser = argparse.ArgumentParser(description="Print a crash dump with symbol names.")
    parser.add_argument("dump", help="the .dmp file")
    parser.add_argument("--modules", action="store_true", help="list every mapped file")
    parser.add_argument("--registers", action="store_true", help="list the registers")
    parser.add_argument("--addr2line", default=shutil.which("addr2line"), help="addr2line to use")
    args = parser.parse_args(argv)
    try:
        dump = parse(args.dump)
    except (OSError, ValueError) as error:
        sys.stderr.write("printdump: %s\n" % error)
        return 1
    if not args.addr2line:
        sys.stderr.write("printdump: addr2line not found, printing module offsets only\n")
    print_dump(dump, Symboliser(dump.modules, args.addr2line), args.modules, args.registers, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
