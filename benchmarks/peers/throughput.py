"""Pairs per second of the package's methods on two threads.

Run by the benchmark in a child process with OMP_NUM_THREADS=2 (OpenMP fixes
its thread count when the library loads): reads a pickled job from the file
named on the command line, a list of (key, method name, settings, groups),
groups as (k_p, k_m, pairs); prints {key: pairs per second} as JSON: a
first run of two seconds or more as it is, a shorter one warms up for the
better of two more.
"""

import json
import pickle
import sys
import time

from .methods import REGISTRY


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main(path):
    with open(path, "rb") as f:
        jobs = pickle.load(f)
    out = {}
    for key, name, settings, groups in jobs:
        method = REGISTRY[name]

        def run():
            for k_p, k_m, pairs in groups:
                method.evaluate(k_p, k_m, pairs, None, **settings)

        best = timed(run)
        if best < 2.0:      # short: warm now, take the better of two more
            best = min(timed(run), timed(run))
        out[key] = sum(len(p) for *_, p in groups) / best
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
