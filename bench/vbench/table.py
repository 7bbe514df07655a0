"""The table the bench prints, with its notes."""

import os
import time


def print_table(rows, args, load_start, load_end, started):
    header = ["row", "program", "reference", "ratio", "min-max", "n"]
    shown = [row for row in rows if row.number in args.rows]
    lines = [row.cells() for row in shown]
    widths = [max(len(x) for x in col) for col in zip(header, *lines)]
    fmt = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    print("VeskPublisher benchmarks: %d rounds of alternating separate processes, %s, %d CPUs" %
          (args.rounds, time.strftime("%Y-%m-%d %H:%M"), os.cpu_count()))
    print("load average (1/5/15 min): %.1f/%.1f/%.1f at the start, %.1f/%.1f/%.1f at the end; %.0f min" %
          (*load_start, *load_end, (time.monotonic() - started) / 60))
    print(fmt(header))
    print(fmt(["-" * w for w in widths]))
    for cells in lines:
        print(fmt(cells))
    print("ratio = program / reference per round; the table shows the medians over the rounds and the ratios' "
          "min-max.")
    print("notes:")
    for row in shown:
        if row.note:
            print("  %s: %s" % (row.label, row.note))
    frames = ["%s %s ms" % (row.mode, row.frames) for row in rows if row.frames]
    if frames:
        print("  5: the engine's Opus frame length: " + ", ".join(frames))
