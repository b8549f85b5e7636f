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


def _ratio(x):
    return "-" if not x else "%.2f" % x


def _goal_cells(r):
    from _harness import goal_met

    g = r["goal"]
    now = g.get("now") or "%s / %s" % (_ratio(r.get("ratio")), _ratio(r.get("ratio_1t")))
    target = str(g["target"])
    goal = target if target.startswith(("<", ">")) else ">= %s" % target
    if g.get("target_1t") is not None:
        goal += " / >= %s" % g["target_1t"]
    met = goal_met(r)
    peer = "-" if not r.get("peer") else "%s %s" % (r["peer"], fmt_time(r.get("peer_time")))
    ours = fmt_time(r["ours"]) + ("" if r.get("ours_1t") is None else " / %s" % fmt_time(r["ours_1t"]))
    if r.get("peer_time_1t") is not None:
        peer += " / %s" % fmt_time(r["peer_time_1t"])
    load = "-" if r.get("load") is None else "%.1f" % r["load"]
    return [g["label"], r["size"], str(g["before"]), now, goal, "met" if met else "below", ours, peer,
            load], met, g.get("bound")


def goals(rows, load):
    """The rows that carry a goal: the ratios before and now (on all threads / on one), the
    goal, and what bounds a row below it."""
    rows = [r for r in rows if r.get("goal")]
    if not rows:
        return
    threads = sorted({r.get("threads") for r in rows if r.get("threads")})
    head = ["row", "size", "before", "now", "goal", "", "ours", "peer", "load"]
    cells = [_goal_cells(r) for r in rows]
    table = [c[0] for c in cells]
    widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
    print("\nGoals (ratio = peer time / ours, medians of interleaved rounds; ratios and times on %s / 1 "
          "thread(s))%s" % ("/".join(map(str, threads)) or "all",
                            "; load average now %.1f on %d cores" % (load[0], os.cpu_count()) if load else ""))
    print(" | ".join("%-*s" % (w, h) for w, h in zip(widths, head)))
    print("-+-".join("-" * w for w in widths))
    for t, _, _ in cells:
        print(" | ".join("%-*s" % (w, str(x)) for w, x in zip(widths, t)))
    for t, met, bound in cells:
        if bound:
            print("  %s (%s)%s: %s" % (t[0], t[1], "" if met else ", below its goal", bound))


if __name__ == "__main__":
    main()
