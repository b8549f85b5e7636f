"""Prints the table of every row the benchmarks recorded (the last step of ``make bench``)."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _harness import RESULTS, fmt_bytes, fmt_time  # noqa: E402


def main():
    if not os.path.exists(RESULTS):
        print("no benchmark results in %s" % RESULTS)
        return
    with open(RESULTS) as fh:
        rows = [json.loads(line) for line in fh if line.strip()]
    head = ["kernel", "size", "ours", "best peer", "ratio", "ratio 1 thread", "threads speed-up", "load",
            "extra memory (ours / peer)"]
    table = []
    for r in rows:
        peer = "-" if not r.get("peer") else "%s %s" % (r["peer"], fmt_time(r.get("peer_time")))
        speed = "-" if not r.get("speedup") else "x%.2f on %d" % (r["speedup"], r.get("threads", 0))
        mem = "-" if r.get("mem_ours") is None and r.get("mem_peer") is None else \
            "%s / %s" % (fmt_bytes(r.get("mem_ours")), fmt_bytes(r.get("mem_peer")))
        ratio = "-" if not r.get("ratio") else "%.2f" % r["ratio"]
        ratio_1 = "-" if not r.get("ratio_1t") else "%.2f" % r["ratio_1t"]
        load = "-" if r.get("load") is None else "%.1f" % r["load"]
        table.append([r["kernel"], r["size"], fmt_time(r["ours"]), peer, ratio, ratio_1, speed, load, mem])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
    line = " | ".join("%-*s" % (w, h) for w, h in zip(widths, head))
    load = os.getloadavg() if hasattr(os, "getloadavg") else None
    print("\nSummary (ratio = best peer time / ours; above 1 ours is faster)%s"
          % ("; load average %.1f on %d cores" % (load[0], os.cpu_count()) if load else ""))
    print(line)
    print("-+-".join("-" * w for w in widths))
    for t in table:
        print(" | ".join("%-*s" % (w, str(x)) for w, x in zip(widths, t)))
    notes = [(r["kernel"], r["size"], r["note"]) for r in rows if r.get("note")]
    for kernel, size, note in notes:
        print("  %s (%s): %s" % (kernel, size, note))
    goals(rows, load)


def _goal_cells(r):
    g = r["goal"]
    now = g.get("now") or ("-" if not r.get("ratio") else "%.2f" % r["ratio"])
    met = g.get("met")
    if met is None:
        try:
            met = r.get("ratio") is not None and r["ratio"] >= float(g["target"])
        except (TypeError, ValueError):
            met = False
    ratio_1 = "-" if not r.get("ratio_1t") else "%.2f" % r["ratio_1t"]
    peer = "-" if not r.get("peer") else "%s %s" % (r["peer"], fmt_time(r.get("peer_time")))
    load = "-" if r.get("load") is None else "%.1f" % r["load"]
    return [g["label"], r["size"], str(g["before"]), now, ratio_1, ">= %s" % g["target"]
            if not str(g["target"]).startswith(("<", ">")) else str(g["target"]), "met" if met else "below",
            fmt_time(r["ours"]), peer, load], met, g.get("bound")


def goals(rows, load):
    """The rows that carry a goal: the ratio before and now, the goal, and what bounds a row
    below it."""
    rows = [r for r in rows if r.get("goal")]
    if not rows:
        return
    head = ["row", "size", "ratio before", "ratio now", "1 thread", "goal", "", "ours", "peer", "load"]
    cells = [_goal_cells(r) for r in rows]
    table = [c[0] for c in cells]
    widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
    print("\nGoals (ratio = peer time / ours unless the row says otherwise)%s"
          % ("; load average %.1f on %d cores" % (load[0], os.cpu_count()) if load else ""))
    print(" | ".join("%-*s" % (w, h) for w, h in zip(widths, head)))
    print("-+-".join("-" * w for w in widths))
    for t, _, _ in cells:
        print(" | ".join("%-*s" % (w, str(x)) for w, x in zip(widths, t)))
    for t, met, bound in cells:
        if bound:
            print("  %s (%s)%s: %s" % (t[0], t[1], "" if met else ", below its goal", bound))


if __name__ == "__main__":
    main()
