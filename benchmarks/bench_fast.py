"""The fast per-pair engine against the module's six-point path, side by side.

Two pair sets:
- canonical: the stored mpmath references (tests/reference/six_point.json and
  fast_cases.json), grouped by medium;
- wires: a method-of-moments fill between two tilted wires (one above the
  ground, one buried), k_p = 2 pi, k_m = 2 pi (3 - 0.5i), every segment pair a
  distinct (rho, z, zp) triple. Its reference is the fast engine at rtol 1e-13,
  checked against the six-point path at 1e-12 (the figure is printed).

For rtol 1e-6, 1e-8 and 1e-10, per engine: kernel evaluations per pair
(median, p90, max; counted by the test-only probes), pairs per second with 1
and 2 OpenMP threads over the whole set, one call per medium (each thread
count in its own process, best of 3 after a warm-up), and the worst component
error against the references (relative, floored at 1e-12 of the row's
largest). The six-point path runs with the
front's defaults other than rtol.

Run:  .venv/bin/python benchmarks/bench_fast.py [--wire-segments N]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
RTOLS = (1e-6, 1e-8, 1e-10)
K_P = 2 * np.pi
K_M = 2 * np.pi * (3 - 0.5j)


def canonical():
    """[(k_p, k_m, rho, z, zp, reference rows)] per medium."""
    cases = []
    for name in ("six_point.json", "fast_cases.json"):
        cases += json.loads((ROOT / "tests" / "reference" / name).read_text())["cases"]
    groups = {}
    for c in cases:
        groups.setdefault((c["k_p"], complex(*c["k_m"])), []).append(c)
    return [(k_p, k_m, *(np.array([c[k] for c in g]) for k in ("rho", "z", "zp")),
             np.array([[complex(*v) for v in c["values"]] for c in g]))
            for (k_p, k_m), g in groups.items()]


def wires(n):
    """Segment centres of two tilted wires of n segments each, all pairs."""
    t = (np.arange(n) + 0.5) / n
    above = np.column_stack([0.1 + 2.0 * t, 0.3 * t, 0.05 + 0.6 * t])
    below = np.column_stack([0.4 + 1.5 * t, 0.8 - 0.5 * t, -0.05 - 0.4 * t])
    a, b = np.repeat(above, n, axis=0), np.tile(below, (n, 1))
    rho = np.hypot(a[:, 0] - b[:, 0], a[:, 1] - b[:, 1])
    return rho, a[:, 2].copy(), b[:, 2].copy()


def rel_error(actual, reference):
    row = np.abs(reference).max(axis=1, keepdims=True)
    return (np.abs(actual - reference) / np.maximum(np.abs(reference), 1e-12 * row)).max()


def evaluate(engine, k_p, k_m, rho, z, zp, rtol):
    import near_interface as ni

    if engine == "fast":
        return ni.six_fast(k_p, k_m, rho, z, zp, rtol=rtol)[0]
    return ni.six_batch(k_p, k_m, rho, z, zp, rtol=rtol)


def evaluations(engine, k_p, k_m, rho, z, zp, rtol):
    """Kernel evaluations of every pair, from the probes."""
    if engine == "fast":
        import _fast_probe

        return np.array([_fast_probe.fast_pair(k_p, k_m, r, a, b, rtol)["kernel_calls"]
                         for r, a, b in zip(rho, z, zp)])
    import _near_interface_probe as probe
    import near_interface as ni

    d = ni.BATCH_DEFAULTS
    gx, gw = ni.gauss_rule(d["order"])
    return np.array([probe.six_point_one(k_p, k_m, r, a, b, rtol, d["lam_mult"], d["depth"],
                                         d["detour"], gx, gw)[2]
                     for r, a, b in zip(rho, z, zp)])


def child_rate(engine, path, rtol, threads):
    """Pairs per second over all groups of a saved set, in a fresh process with
    `threads` OpenMP threads: one warm-up pass, then the best of three."""
    code = (
        "import sys, time, numpy as np\n"
        f"sys.path.insert(0, {str(ROOT / 'benchmarks')!r})\n"
        "from bench_fast import evaluate\n"
        "d = np.load(sys.argv[1])\n"
        "cut = d['offsets']\n"
        "groups = [(d['k'][g, 0].real, d['k'][g, 1], d['rho'][cut[g]:cut[g + 1]], "
        "d['z'][cut[g]:cut[g + 1]], d['zp'][cut[g]:cut[g + 1]]) for g in range(len(d['k']))]\n"
        f"run = lambda: [evaluate({engine!r}, *g, {rtol!r}) for g in groups]\n"
        "run()\n"
        "times = []\n"
        "for _ in range(3):\n"
        "    t0 = time.perf_counter(); run(); times.append(time.perf_counter() - t0)\n"
        "print(cut[-1] / min(times))\n"
    )
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code, str(path)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[-1])


def save_set(groups, path):
    sizes = [len(g[2]) for g in groups]
    np.savez(path, k=np.array([[g[0], g[1]] for g in groups]),
             offsets=np.concatenate([[0], np.cumsum(sizes)]),
             **{name: np.concatenate([g[i] for g in groups])
                for i, name in ((2, "rho"), (3, "z"), (4, "zp"))})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wire-segments", type=int, default=40)
    args = ap.parse_args()

    import tempfile

    import near_interface as ni

    rho, z, zp = wires(args.wire_segments)
    ref_w = ni.six_fast(K_P, K_M, rho, z, zp, rtol=1e-13)[0]
    check = ni.six_batch(K_P, K_M, rho, z, zp, rtol=1e-12)
    print(f"wires: {len(rho)} pairs; reference (fast, rtol 1e-13) against the six-point "
          f"path at 1e-12: {rel_error(check, ref_w):.1e}")
    sets = {"canonical": canonical(), "wires": [(K_P, K_M, rho, z, zp, ref_w)]}

    print("\n| set | engine | rtol | evals median | p90 | max | pairs/s 1 thread | "
          "2 threads | worst error |")
    print("|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for name, groups in sets.items():
            for rtol in RTOLS:
                rates = {}
                for engine in ("fast", "batch"):
                    ev = np.concatenate([evaluations(engine, *g[:5], rtol) for g in groups])
                    err = max(rel_error(evaluate(engine, *g[:5], rtol), g[5]) for g in groups)
                    path = pathlib.Path(tmp) / f"{name}.npz"
                    save_set(groups, path)
                    rates[engine] = [child_rate(engine, path, rtol, t) for t in (1, 2)]
                    print(f"| {name} | {engine} | {rtol:g} | {np.median(ev):.0f} | "
                          f"{np.percentile(ev, 90):.0f} | {ev.max()} | {rates[engine][0]:.0f} | "
                          f"{rates[engine][1]:.0f} | {err:.1e} |", flush=True)
                gain = [f / b for f, b in zip(rates["fast"], rates["batch"])]
                print(f"|  | fast / batch | {rtol:g} |  |  |  | {gain[0]:.1f}x | "
                      f"{gain[1]:.1f}x |  |", flush=True)


if __name__ == "__main__":
    main()
