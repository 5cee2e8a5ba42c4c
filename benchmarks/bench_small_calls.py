"""What a small call of `six_pairs` costs beside the engine it calls.

Calls of 1, 5 and 20 pairs (random distinct triples of bench_threads.py's
random fill: rho 0.01 to 3, heights to 1, wet ground, k_p = 2 pi, rtol 1e-8)
through `six_pairs(..., n_threads=1)` against `near_interface._fast.
fast_six_pairs` on the same pairs, both on one thread (a call of less than a
millisecond of work runs on one thread whatever the count:
`near_interface._work.MIN_THREAD_SECONDS`); best of `--tries` wall times.
Distinct triples that the planner would send per pair, every one of them
(too few for a table or a box, no rho shared by a column's worth:
`near_interface._planner.all_per_pair`), go straight to the engine. Then the
front's steps on one pair, each timed on its own.

Run:  OMP_NUM_THREADS=4 .venv/bin/python benchmarks/bench_small_calls.py [--tries 300]
"""

import argparse
import time

import numpy as np

from bench_threads import TWO_PI, WET, random_triples
from near_interface import _front, _grouping, _planner, six_pairs
from near_interface._fast import fast_six_pairs
from near_interface._work import Progress, omp_threads


def best(fn, tries):
    times = []
    for _ in range(tries):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tries", type=int, default=300)
    args = parser.parse_args()
    _, (rho, z, zp) = random_triples()
    print(f"best of {args.tries}, one thread")
    print("| pairs | engine | six_pairs | ratio | with return_error and explain | ratio |")
    print("|---|---|---|---|---|---|")
    for n in (1, 5, 20):
        pairs = (rho[:n].copy(), z[:n].copy(), zp[:n].copy())
        with omp_threads(1):
            engine = best(lambda: fast_six_pairs(TWO_PI, WET, *pairs, 1e-8), args.tries)
        front = best(lambda: six_pairs(TWO_PI, WET, *pairs, n_threads=1), args.tries)
        full = best(lambda: six_pairs(TWO_PI, WET, *pairs, n_threads=1, return_error=True,
                                      explain=True), args.tries)
        print(f"| {n} | {1e6 * engine:.1f} us | {1e6 * front:.1f} us | {front / engine:.2f} | "
              f"{1e6 * full:.1f} us | {full / engine:.2f} |")

    one = (rho[:1].copy(), z[:1].copy(), zp[:1].copy())
    d = _grouping.distinct_triples(*one)
    with omp_threads(1):
        rows, errs = fast_six_pairs(TWO_PI, WET, *one, 1e-8)
        steps = {
            "_pairs (conversion and rules)": lambda: _front._pairs(*one),
            "check_settings_of": lambda: _front.check_settings_of("fast", TWO_PI, WET, {}),
            "check_heights": lambda: _front.check_heights(TWO_PI, WET, *one),
            "omp_threads": lambda: omp_threads(1).__enter__(),
            "distinct_triples": lambda: _grouping.distinct_triples(*one),
            "engine_pairs (chunks)": lambda: _planner.engine_pairs(TWO_PI, WET, *one, 1e-8,
                                                                   Progress()),
            "the engine alone": lambda: fast_six_pairs(TWO_PI, WET, *one, 1e-8),
            "check_resolved": lambda: _front.check_resolved(rows, errs, None, *one),
            "check_rows": lambda: _front.check_rows(rows, *one, d),
            "spread_rows": lambda: _grouping.spread_rows(rows, d.inverse,
                                                         np.empty((1, 6), complex)),
            "six_pairs": lambda: six_pairs(TWO_PI, WET, *one, n_threads=1),
        }
        print("\n| step of a one-pair call | us |\n|---|---|")
        for name, fn in steps.items():
            print(f"| {name} | {1e6 * best(fn, args.tries):.1f} |")


if __name__ == "__main__":
    main()
