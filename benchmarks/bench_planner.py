"""The fill planner of the fast method side by side with the engines it
chooses between, on whole wire fills.

Fills of two wires of N segments each (all N^2 segment pairs, k_p = 2 pi; see
`bench_fast_columns.wires`): vertical (one rho, a column), parallel (few
distinct triples, one height pair), crossing (one height pair, every rho
distinct) and tilted (every triple distinct). Media: wet ground
k_m = 2 pi (3 - 0.5i) and sea water k_m = 2 pi (150 - 130i).

Per fill and medium, microseconds per pair of the whole fill (all N^2 pairs
counted, duplicates included):
- planner: six_pairs(method="fast"), rtol 1e-8, on the whole fill;
- per pair: fast_six_pairs alone on the fill's distinct triples (rtol 1e-8);
- columns p=3: the six-point column path, six_pairs(method="columns", p=3);
- batch: the six-point path, six_pairs(method="batch"), rtol 1e-8;
and the worst error of each against fast_six_pairs at rtol 1e-12 on a random
sample of the pairs (relative, floored at 1e-12 of the row's largest). The
routes the planner took follow each fill. Entries marked * ran on a sample
(whole columns, or distinct triples) and are extrapolated to the fill.

One thread, CPU time; the planner is the best of up to three runs (fewer when
a run takes over a second).

Run:  .venv/bin/python benchmarks/bench_planner.py [--segments N] [--fills ...] [--media ...]
"""

import argparse
import os
import sys
import time

import numpy as np

from bench_fast_columns import MEDIA, TWO_PI, rel_error, wires

RTOL = 1e-8
SAMPLE = 300        # pairs per sample: the slow entries and the error check
FILLS = ["vertical", "parallel", "crossing", "tilted"]


def best(fn, tries=3):
    """(CPU seconds, result) of fn(), the best of up to `tries` runs, one run
    when it takes over a second."""
    times = []
    for _ in range(tries):
        t0 = time.process_time()
        out = fn()
        times.append(time.process_time() - t0)
        if sum(times) > 1.0:
            break
    return min(times), out


def distinct(rho, z, zp):
    """Indices of one pair per distinct triple."""
    return np.unique(np.column_stack([rho, z, zp]), axis=0, return_index=True)[1]


def column_sample(rho, rng):
    """Indices of whole columns (equal rho), in random order, until SAMPLE
    members; a column larger than that is cut to SAMPLE members."""
    cols, inverse = np.unique(rho, return_inverse=True)
    picked, total = [], 0
    for c in rng.permutation(len(cols)):
        members = np.flatnonzero(inverse == c)
        picked.append(members[:SAMPLE - total] if len(members) > SAMPLE - total else members)
        total += len(picked[-1])
        if total >= SAMPLE:
            break
    return np.concatenate(picked)


def run(n, kinds, media):
    import near_interface as ni
    from near_interface._fast import fast_six_pairs

    rng = np.random.default_rng(5)
    print(f"fills of 2 x {n} segments ({n * n} pairs), rtol {RTOL:g}, 1 thread, CPU time; "
          f"us per pair; * on a sample of about {SAMPLE} pairs, extrapolated")
    print(f"{'fill':9s} {'medium':6s} {'distinct':>8s} | {'planner':>8s} {'per pair':>9s} "
          f"{'cols p=3':>9s} {'batch':>9s} | worst error: planner, per pair, p=3, batch")
    for kind in kinds:
        rho, z, zp = wires(kind, n)
        pairs = len(rho)
        uniq = distinct(rho, z, zp)
        check = rng.choice(pairs, SAMPLE, replace=False)
        few = rng.choice(uniq, min(SAMPLE, len(uniq)), replace=False)
        cols = column_sample(rho, rng)
        entries = (
            # (pairs evaluated, pairs of the fill they stand for, call)
            (few, len(uniq), lambda i: fast_six_pairs(TWO_PI, k_m, rho[i], z[i], zp[i], RTOL)[0]),
            (cols, pairs, lambda i: ni.six_pairs(TWO_PI, k_m, rho[i], z[i], zp[i],
                                                 method="columns", p=3)),
            (few, len(uniq), lambda i: ni.six_pairs(TWO_PI, k_m, rho[i], z[i], zp[i],
                                                    method="batch", rtol=RTOL)),
        )
        for name in media:
            k_m = MEDIA[name]

            def tight(i):
                return fast_six_pairs(TWO_PI, k_m, rho[i], z[i], zp[i], 1e-12)[0]

            t, (rows, plan) = best(lambda: ni.six_pairs(TWO_PI, k_m, rho, z, zp, rtol=RTOL,
                                                        explain=True))
            cells, errors = [f"{1e6 * t / pairs:8.3f} "], [rel_error(rows[check], tight(check))]
            for idx, stands_for, call in entries:
                t, out = best(lambda: call(idx), tries=1)
                mark = "*" if stands_for > len(idx) else " "
                # per pair, all pairs of the fill counted
                cells.append(f"{1e6 * t / len(idx) * stands_for / pairs:8.2f}{mark}")
                errors.append(rel_error(out, tight(idx)))
            print(f"{kind:9s} {name:6s} {len(uniq):8d} | {' '.join(cells)} | "
                  + " ".join(f"{e.max():8.1e}" for e in errors))
            print(f"{'':17s}{plan}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--segments", type=int, default=200)
    ap.add_argument("--fills", nargs="+", default=FILLS, choices=FILLS)
    ap.add_argument("--media", nargs="+", default=list(MEDIA), choices=list(MEDIA))
    args = ap.parse_args()
    if os.environ.get("OMP_NUM_THREADS") != "1":
        # the thread count must be set before OpenMP starts
        os.execve(sys.executable, [sys.executable, *sys.argv],
                  dict(os.environ, OMP_NUM_THREADS="1"))
    run(args.segments, args.fills, args.media)


if __name__ == "__main__":
    main()
