"""Prints the table of every row the benchmarks recorded (the last step of ``make bench``)."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _harness import RESULTS, _faults, fmt_bytes, fmt_time  # noqa: E402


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


def _pair(many, one):
    return "%s / %s" % (_ratio(many), _ratio(one))


def _fastest(r, fam=None):
    """The fastest peer (of the family) on the row's threads and on one, as ' (a / b)'."""
    from _harness import family_peers

    names = family_peers(r, fam) if fam else list(r.get("peer_times") or {})
    if not names:
        return ""
    many = min(names, key=lambda k: r["peer_times"][k])
    ones = {k: v for k, v in (r.get("peer_times_1t") or {}).items() if k in names}
    one = min(ones, key=ones.get) if ones else None
    return " (%s)" % many if one in (None, many) else " (%s / %s)" % (many, one)


def _goal_cells(r):
    from _harness import family_peers, family_ratios, goal_met

    g = r["goal"]
    numba = g.get("numba")
    if g.get("now"):
        now_numpy, now_numba = g["now"], "-"
    elif numba:
        now_numpy = _pair(*family_ratios(r, "numpy")) + _fastest(r, "numpy")
        now_numba = _pair(*family_ratios(r, "numba")) + _fastest(r, "numba")
    else:
        now_numpy = _pair(r.get("ratio"), r.get("ratio_1t")) + _fastest(r)
        now_numba = _pair(*family_ratios(r, "numba")) + _fastest(r, "numba") if family_peers(r, "numba") else "-"
    target = str(g["target"])
    goal = target if target.startswith(("<", ">")) else ">= %s" % target
    if g.get("target_1t") is not None:
        goal += " / >= %s" % g["target_1t"]
    if numba:
        goal += "; numba >= %s / >= %s" % tuple(numba)
    before = str(g["before"]) + ("; numba %s" % g["numba_before"] if g.get("numba_before") else "")
    met = goal_met(r)
    faults, faults_1t = r.get("faults") or {}, r.get("faults_1t") or {}
    if not isinstance(faults, dict):
        # a row of the time outside the model: one count for the operation, one for the
        # model's calls replayed alone (its peer), on its one thread count
        faults = {"ours": faults, r.get("peer"): r.get("alone_faults")}

    def side(t, one, name):
        text = fmt_time(t) + ("" if one is None else " / %s" % fmt_time(one))
        if name in faults:
            text += " (%s / %s faults)" % (_faults(faults.get(name)), _faults(faults_1t.get(name)))
        return text

    ours = "%s thr: %s" % (r.get("threads") or "-", side(r["ours"], r.get("ours_1t"), "ours"))
    peers = []
    for name, t in (r.get("peer_times") or {r.get("peer"): r.get("peer_time")}).items():
        if name is None:
            continue
        one = (r.get("peer_times_1t") or {}).get(name)
        threads = (r.get("peer_threads") or {}).get(name)
        peers.append("%s%s %s" % (name, "" if threads is None else " [%s thr]" % threads, side(t, one, name)))
    load = "-" if r.get("load") is None else "%.1f" % r["load"]
    return [g["label"], r["size"], before, now_numpy, now_numba, goal, "met" if met else "below", ours,
            "; ".join(peers) or "-", load], met, g.get("bound")


def goals(rows, load):
    """The rows that carry a goal: the ratios before and now (on all threads / on one, against
    the NumPy forms and against the numba loops), the goal, and what bounds a row below it;
    then the thread scaling of the rows that measured it."""
    rows = [r for r in rows if r.get("goal")]
    if not rows:
        return
    threads = sorted({r.get("threads") for r in rows if r.get("threads")})
    head = ["row", "size", "before", "vs NumPy", "vs numba", "goal", "", "ours", "peers", "load"]
    cells = [_goal_cells(r) for r in rows]
    table = [c[0] for c in cells]
    widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
    print("\nGoals (ratio = peer time / ours, medians of interleaved rounds after a warm-up to the steady state; "
          "ratios and times on %s / 1 thread(s), the fastest peer in brackets; minor page faults per call; "
          "[n thr]: the threads a peer ran on)%s" % ("/".join(map(str, threads)) or "all",
                            "; load average now %.1f on %d cores" % (load[0], os.cpu_count()) if load else ""))
    print(" | ".join("%-*s" % (w, h) for w, h in zip(widths, head)))
    print("-+-".join("-" * w for w in widths))
    for t, _, _ in cells:
        print(" | ".join("%-*s" % (w, str(x)) for w, x in zip(widths, t)))
    for t, met, bound in cells:
        if bound:
            print("  %s (%s)%s: %s" % (t[0], t[1], "" if met else ", below its goal", bound))
    scaled = [r for r in rows if r.get("scaling")]
    if not scaled:
        return
    counts = [c["threads"] for c in scaled[0]["scaling"]["counts"]]
    print("\nThread scaling of the goal rows (our time, speed-up over 1 thread, the rate at which the "
          "inputs are read and its share of np.add.reduce's read rate on as many threads; 'bw' where it "
          "reaches 3/4 of it: bound by the memory's bandwidth)")
    head = ["row", "size", "reads"] + ["%d thread%s" % (k, "" if k == 1 else "s") for k in counts]
    table = []
    for r in scaled:
        sc = r["scaling"]
        row = [r["goal"]["label"], r["size"], "%.0f MB" % (sc["bytes"] / 1e6)]
        for c in sc["counts"]:
            row.append("%s x%.2f %.1f GiB/s %.0f%%%s" % (fmt_time(c["time"]), c["speedup"], c["rate"] / 2**30,
                                                      100 * c["rate"] / c["read_rate"],
                                                      " bw" if c["bandwidth_bound"] else ""))
        table.append(row)
    widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
    print(" | ".join("%-*s" % (w, h) for w, h in zip(widths, head)))
    print("-+-".join("-" * w for w in widths))
    for t in table:
        print(" | ".join("%-*s" % (w, str(x)) for w, x in zip(widths, t)))


if __name__ == "__main__":
    main()
