"""One side of a bench row timed in a fresh process (``_harness.fresh_times`` starts it).

``python _fresh.py MODULE FUNCTION KWARGS_JSON SIDE REPEAT`` imports MODULE, calls
FUNCTION(**kwargs), which returns ``(ours, {peer name: peer})`` built afresh, takes SIDE
("ours" or a peer's name), warms it up to its steady state, times REPEAT calls on the bench's
threads and REPEAT on one, and prints one JSON line: the medians of the times and of the minor
page faults per call.  The thread count and the CPUs come from the parent
(QUORIX_BENCH_THREADS, QUORIX_BENCH_CPUS).
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main(argv):
    module, function, kwargs, side, repeat = argv[0], argv[1], json.loads(argv[2]), argv[3], int(argv[4])
    import importlib
    import warnings

    warnings.simplefilter("ignore")
    import _harness as h

    mod = importlib.import_module(module)
    ours, peers = getattr(mod, function)(**kwargs)
    fn = ours if side == "ours" else peers[side]
    out = {}
    for label, threads in (("many", h.THREADS), ("one", 1)):
        def run(fn=fn, threads=threads):
            with h.native_threads(threads), h.peer_threads(threads):
                fn()

        h.settle([run])
        faults = []
        out[label] = {"time": h.interleaved([run], repeat, faults=faults)[0], "faults": faults[0]}
    print("FRESH " + json.dumps(out), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
