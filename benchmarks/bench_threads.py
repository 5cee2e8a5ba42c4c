"""How the fast method's fills scale with threads, and what a redundant fill costs.

Fills (k_p = 2 pi, rtol 1e-8, `six_pairs(..., n_threads=T)`):
- inclined: two inclined wires of 200 segments each (the boxes' fill of
  tests/support/fills.py, 40,000 distinct triples: one box), wet ground
  (relative permittivity 12 - 3i);
- long inclined: two inclined wires a wavelength long, 200 segments each
  (40,000 distinct triples: six boxes), wet ground;
- sea column: one rho, a 200 x 200 grid of heights to half a wavelength (one
  column of 40,000 members), sea water k_m = 2 pi (150 - 130i): deeper than
  about 0.9, the rows (near e^-735) are lost to rounding and the fill
  refuses them;
- random: 20,000 random distinct triples (rho 0.01 to 3, heights to 1),
  wet ground (every one per pair: they share no rho, no height pair, and
  too few heights for a box);
- parallel: two parallel wires of 600 segments (360,000 pairs, one table),
  wet ground;
- mesh: a 40 x 40 grid of points on the surface over one buried at two
  depths (2,560,000 pairs, 1,306 distinct triples), wet ground.

Per fill, the best of `--tries` wall times at 1, 2, 4, 8, N and 2N threads (N:
the cores this process may use) with the parallel efficiency t1 / (T tT), and
the N and 2N times against min(8, N)'s. Then the redundant fills (mesh,
parallel) against gathering their distinct rows into a result of their size
(`rows[inverse]`), with the parts of the fill: finding the distinct triples,
the planned fill of those alone, and spreading their rows into the result.
Last, every fill's peak memory (tracemalloc, NumPy's allocations; the inputs
excluded) against its result: the values, (n, 6) complex128, and with
`return_error` the values and the estimates, (n, 6) float64 more; with them
a fill of a million distinct triples in 1,000 columns (shuffled), which is
cheap for its size, and its time on 4 threads (`--memory`: these alone).

With --stages, instead: where the time of each fill goes at 1 and min(8, N)
threads, the wall time of the compiled calls of the box route
(`near_interface._planner.boxes`) and of the planner, summed per entry over the fill
(best of `--tries` fills), and the rest (Python and NumPy between them).

Run:  OMP_NUM_THREADS=4 .venv/bin/python benchmarks/bench_threads.py [--tries 3] [--fills ...]
          [--memory | --stages]
(an explicit n_threads is honoured whatever OMP_NUM_THREADS says; the
variable only keeps the imports' own thread pools small).
"""

import argparse
import collections
import os
import time
import tracemalloc

import numpy as np

from near_interface import _planner, six_pairs
from near_interface._planner import boxes as _boxes
from near_interface._grouping import distinct_triples, spread_rows

TWO_PI = 2 * np.pi
WET = TWO_PI * np.sqrt(12 - 3j)
SEA = TWO_PI * (150 - 130j)


def wires(a, b):
    """(rho, z, zp) of every pair of a point of a (above) and one of b (below)."""
    i, j = np.meshgrid(np.arange(len(a)), np.arange(len(b)), indexing="ij")
    d = a[i.ravel()] - b[j.ravel()]
    return np.hypot(d[:, 0], d[:, 1]), a[i.ravel(), 2].copy(), b[j.ravel(), 2].copy()


def segment_points(p, q, n):
    t = (np.arange(n) + 0.5) / n
    return np.asarray(p) + t[:, None] * np.subtract(q, p)


def inclined():
    return WET, wires(segment_points([0.0, 0.0, 0.1], [0.15, 0.05, 0.3], 200),
                      segment_points([0.8, 0.1, -0.1], [0.95, -0.05, -0.3], 200))


def long_inclined():
    return WET, wires(segment_points([0.0, 0.0, 0.1], [1.0, 0.3, 0.5], 200),
                      segment_points([1.5, 0.2, -0.1], [2.5, -0.3, -0.6], 200))


def sea_column():
    z, zp = np.meshgrid(np.linspace(0.01, 0.5, 200), -np.linspace(0.01, 0.5, 200), indexing="ij")
    return SEA, (np.full(z.size, 0.5), z.ravel(), zp.ravel())


def random_triples():
    rng = np.random.default_rng(20270102)
    n = 20_000
    return WET, (rng.uniform(0.01, 3.0, n), rng.uniform(0.0, 1.0, n), -rng.uniform(0.0, 1.0, n))


def parallel():
    n = 600
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    rho = np.hypot(0.4, (i - j).ravel() * (2.0 / n))
    return WET, (rho, np.full(n * n, 0.3), np.full(n * n, -0.2))


def mesh():
    x, y = (a.ravel() * 0.25 for a in np.meshgrid(np.arange(40), np.arange(40)))
    rho = np.hypot(np.subtract.outer(x, x), np.subtract.outer(y, y)).ravel()
    return WET, (rho, np.zeros(len(rho)), np.resize([-0.5, -0.25], len(rho)))


def many_columns():
    rng = np.random.default_rng(1)
    rho = np.repeat(rng.uniform(0.05, 2.0, 1000), 1000)
    turned = rng.permutation(len(rho))
    return WET, (rho[turned], rng.uniform(0.0, 0.5, len(rho))[turned],
                 -rng.uniform(0.0, 0.5, len(rho))[turned])


FILLS = {"inclined": inclined, "long inclined": long_inclined, "sea column": sea_column,
         "random": random_triples, "parallel": parallel, "mesh": mesh}
# the redundant fills, timed against the gather of their distinct rows
REDUNDANT = ("parallel", "mesh")
# the fills whose time is integration, held to the efficiency goals
WORK = ("inclined", "long inclined", "sea column", "random")


def best(fn, tries):
    times = []
    for _ in range(tries):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def peak_ratio(k_m, pairs, return_error):
    """Peak traced memory of the fill over its result's bytes, and those."""
    tracemalloc.start()
    result = six_pairs(TWO_PI, k_m, *pairs, n_threads=4, return_error=return_error)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    size = sum(a.nbytes for a in result) if return_error else result.nbytes
    return peak / size, size


def memory_rows(data, tries):
    """Each fill's peak memory against its result, with the million distinct
    triples', and their time on 4 threads."""
    print("\n| fill | values | peak / values | values and estimates | peak / both |"
          "\n|---|---|---|---|---|")
    data = {**data, "million distinct": many_columns()}
    for name, (k_m, pairs) in data.items():
        cells = []
        for return_error in (False, True):
            ratio, size = peak_ratio(k_m, pairs, return_error)
            cells += [f"{size / 2**20:.1f} MiB", f"{ratio:.2f}"]
        print(f"| {name} | " + " | ".join(cells) + " |")
    k_m, pairs = data["million distinct"]
    times = [best(lambda: six_pairs(TWO_PI, k_m, *pairs, n_threads=4, return_error=e), tries)
             for e in (False, True)]
    print(f"\nmillion distinct on 4 threads: {1e3 * times[0]:.0f} ms, "
          f"{1e3 * times[1]:.0f} ms with estimates")


def stages(names, tries):
    """Per fill and thread count, the wall time of each compiled entry that
    the box route and the planner call, summed over the best fill."""
    spent = collections.defaultdict(float)

    def spy(module, name):
        real = getattr(module, name)

        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                spent[f"{module.__name__.rsplit('.', 1)[-1]}.{name}"] += time.perf_counter() - t0
        setattr(module, name, timed)
        return module, name, real

    spies = [spy(module, name) for module in (_boxes, _planner) for name in dir(module)
             if name.startswith("fast_") and callable(getattr(module, name))]
    threads = min(8, len(os.sched_getaffinity(0)))
    try:
        for name in names:
            k_m, pairs = FILLS[name]()
            six_pairs(TWO_PI, k_m, *pairs, n_threads=threads)
            for t in (1, threads):
                best = None
                for _ in range(tries):
                    spent.clear()
                    t0 = time.perf_counter()
                    six_pairs(TWO_PI, k_m, *pairs, n_threads=t)
                    total = time.perf_counter() - t0
                    if best is None or total < best[0]:
                        best = total, dict(spent)
                total, parts = best
                shares = ", ".join(f"{part} {1e3 * s:.2f}" for part, s in
                                   sorted(parts.items(), key=lambda item: -item[1]))
                print(f"{name}, {t} thr: {1e3 * total:.1f} ms = {shares}, "
                      f"the rest {1e3 * (total - sum(parts.values())):.2f} (ms)")
    finally:
        for module, name, real in spies:
            setattr(module, name, real)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--fills", nargs="+", choices=tuple(FILLS), default=list(FILLS))
    parser.add_argument("--memory", action="store_true", help="the memory rows alone")
    parser.add_argument("--stages", action="store_true",
                        help="where each fill's time goes instead of the tables")
    args = parser.parse_args()
    if args.stages:
        stages(args.fills, args.tries)
        return
    if args.memory:
        data = {name: FILLS[name]() for name in args.fills}
        for k_m, pairs in data.values():
            six_pairs(TWO_PI, k_m, *pairs, n_threads=4)   # warm: rules, pools, pages
        memory_rows(data, args.tries)
        return
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, min(8, cores), cores, 2 * cores})
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{cores} cores, load {' '.join(load)} before the run; best of {args.tries}; "
          f"efficiency t1 / (T tT); N = {cores}")
    print("| fill | pairs | distinct | " + " | ".join(f"{t} thr" for t in counts)
          + f" | N / {min(8, cores)} | 2N / {min(8, cores)} |")
    print("|---" * (len(counts) + 5) + "|")
    data, goals = {}, []
    for name in args.fills:
        k_m, pairs = FILLS[name]()
        data[name] = (k_m, pairs)
        six_pairs(TWO_PI, k_m, *pairs, n_threads=cores)   # warm: rules, pools, pages
        times = {t: best(lambda: six_pairs(TWO_PI, k_m, *pairs, n_threads=t), args.tries)
                 for t in counts}
        cells = [f"{1e3 * times[t]:.1f} ms ({times[1] / (t * times[t]):.0%})" for t in counts]
        eight = times[min(8, cores)]
        print(f"| {name} | {len(pairs[0]):,} | {len(distinct_triples(*pairs).first):,} | "
              + " | ".join(cells)
              + f" | {times[cores] / eight:.2f} | {times[2 * cores] / eight:.2f} |")
        if name in WORK:
            goals.append(f"{name}: efficiency {times[1] / (min(8, cores) * eight):.0%} "
                         f"(goal 60 %), N {times[cores] / eight:.2f} (1.15), "
                         f"2N {times[2 * cores] / eight:.2f} (1.30)")
    if goals:
        print("\nagainst the goals at min(8, N) threads: " + "; ".join(goals))

    threads = min(8, cores)
    for name in (name for name in REDUNDANT if name in data):
        k_m, pairs = data[name]
        n = len(pairs[0])
        d = distinct_triples(*pairs)
        distinct = tuple(a[d.first] for a in pairs)
        rows = six_pairs(TWO_PI, k_m, *distinct)
        out = np.empty((n, 6), complex)
        gather = best(lambda: rows[d.inverse], args.tries)
        fill = best(lambda: six_pairs(TWO_PI, k_m, *pairs, n_threads=threads), args.tries)
        parts = {"distinct triples": lambda: distinct_triples(*pairs),
                 "their fill": lambda: six_pairs(TWO_PI, k_m, *distinct, n_threads=threads),
                 "spreading their rows": lambda: spread_rows(rows, d.inverse, out)}
        shares = ", ".join(f"{part} {1e3 * best(fn, args.tries):.1f} ms"
                           for part, fn in parts.items())
        print(f"\n{name} fill ({n:,} pairs, {len(rows):,} distinct) on {threads} threads: "
              f"{1e3 * fill:.1f} ms; gathering its distinct rows into the result: "
              f"{1e3 * gather:.1f} ms ({fill / gather:.1f}x); parts: {shares}")

    memory_rows(data, args.tries)
    with open("/proc/loadavg") as f:
        print(f"\nload {' '.join(f.read().split()[:3])} after the run")


if __name__ == "__main__":
    main()
