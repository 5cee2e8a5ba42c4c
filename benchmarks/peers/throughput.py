"""Pairs per second of the package's methods on two threads.

Run by the benchmark in a child process with OMP_NUM_THREADS=2 (OpenMP fixes
its thread count when the library loads): reads a pickled job from the file
named on the command line, a list of (key, method name, settings, groups),
groups as (k_p, k_m, pairs); prints {key: pairs per second} as JSON, each the
the better of two runs after a warm-up.
"""

import json
import pickle
import sys
import time

from .methods import REGISTRY


def main(path):
    with open(path, "rb") as f:
        jobs = pickle.load(f)
    out = {}
    for key, name, settings, groups in jobs:
        method = REGISTRY[name]

        def run():
            for k_p, k_m, pairs in groups:
                method.evaluate(k_p, k_m, pairs, None, **settings)

        run()
        best = float("inf")
        for _ in range(2):
            t0 = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - t0)
        out[key] = sum(len(p) for *_, p in groups) / best
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
