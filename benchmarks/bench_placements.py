"""The fast engine's placements side by side: the across family and the
reflected ones above and below the interface.

1. Engine cost per pair, one thread: `fast_six_pairs` on the same random
   distances in each placement (rho log-uniform over 0.01 to 100
   wavelengths, |z| and |zp| over 0.001 to 1 wavelength, k_p = 2 pi), over the
   six media of the README's defaults table: microseconds per pair (best of
   3) and kernel evaluations per pair (mean and median, counted by the
   test-only probe), and the reflected families' cost against the across
   one's.
2. Two fills through `six_pairs` on one thread, at rtol 1e-8:
   - "above": two inclined overhead wires of 1,000 segments each over a
     medium ground (eps 15 - 1.5i), lengths in wavelengths, 10^6 pairs whose
     (rho, z + zp) are all distinct;
   - "below": a buried grounding grid at 50 Hz, 11 + 11 conductors 50 m long
     (a 10 x 10 mesh of 5 m), segments of 1 m, 0.5 m deep in soil of eps 10
     and 0.01 S/m, every pair of segment centres (1.21 x 10^6 pairs).
   Each prints microseconds per pair (best of three fills, and the first,
   whose result arrays are the process's first of that size: how long the
   system takes to hand over fresh pages varies from run to run by up to
   0.2 s per 100 MB), the planner's routes (its FillReport)
   and the worst component error against the engine at rtol / 100 (relative,
   floored at 1e-12 of the row's largest), over every distinct triple of the
   grid and over 20,000 random pairs of the wires.

Run:  .venv/bin/python benchmarks/bench_placements.py [--pairs N] [--quick]
"""

import argparse
import time

import numpy as np

import _fast_probe as probe
import near_interface as ni
from near_interface._fast import fast_six_pairs
from near_interface._work import omp_threads

TWO_PI = 2 * np.pi
MEDIA = {"dry ground": 4 - 0.4j, "wet ground": 30 - 20j, "fresh water": 81 - 0.5j,
         "very lossy ground": 10 - 1000j, "sea water, 1 MHz": 81 - 71900j,
         "metal-like": -1e6j}
SIGNS = {"across": (1.0, -1.0), "above": (1.0, 1.0), "below": (-1.0, -1.0)}
RTOL = 1e-8


def distances(n, seed=11):
    rng = np.random.default_rng(seed)
    return (10.0 ** rng.uniform(-2, 2, n), 10.0 ** rng.uniform(-3, 0, n),
            10.0 ** rng.uniform(-3, 0, n))


def best_time(f, repeats=3):
    best = np.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def engine_costs(n_pairs, n_probe):
    rho, a, b = distances(n_pairs)
    print(f"## engine per pair, one thread, rtol {RTOL:g}, {n_pairs} pairs per medium "
          f"(evaluations over the first {n_probe})\n")
    print("| medium | across us/pair | above | below | across evals (mean, median) | above | "
          "below |")
    print("|---|---|---|---|---|---|---|")
    ratios = {"above": [], "below": []}
    for name, eps in MEDIA.items():
        k_m = TWO_PI * np.sqrt(eps)
        us, evals = {}, {}
        for placement, (sz, szp) in SIGNS.items():
            z, zp = sz * a, szp * b
            with omp_threads(1):
                t = best_time(lambda: fast_six_pairs(TWO_PI, k_m, rho, z, zp, RTOL,
                                                     placement=placement))
            us[placement] = 1e6 * t / n_pairs
            e = np.array([probe.fast_pair(TWO_PI, k_m, r, p, q, RTOL,
                                          placement=placement)["evaluations"]
                          for r, p, q in zip(rho[:n_probe], z[:n_probe], zp[:n_probe])])
            evals[placement] = (e.mean(), np.median(e))
        for placement in ratios:
            ratios[placement].append(us[placement] / us["across"])
        print(f"| {name} | {us['across']:.1f} | {us['above']:.1f} | {us['below']:.1f} | "
              + " | ".join(f"{m:.0f}, {d:.0f}" for m, d in evals.values()) + " |")
    print("\nreflected / across, time per pair: " + ", ".join(
        f"{p} {min(r):.2f} to {max(r):.2f}" for p, r in ratios.items()) + "\n")


def wire_points(p, q, segments):
    t = (np.arange(segments) + 0.5) / segments
    return np.asarray(p) + t[:, None] * np.subtract(q, p)


def all_pairs(a, b):
    i, j = np.meshgrid(np.arange(len(a)), np.arange(len(b)), indexing="ij")
    d = a[i.ravel()] - b[j.ravel()]
    return np.hypot(d[:, 0], d[:, 1]), a[i.ravel(), 2].copy(), b[j.ravel(), 2].copy()


def overhead_wires(segments):
    a = wire_points([0.0, 0.0, 0.5], [10.0, 1.0, 0.9], segments)
    b = wire_points([0.3, 2.0, 0.6], [9.7, 2.7, 1.3], segments)
    return all_pairs(a, b)


def grounding_grid(depth=0.5, side=50.0, mesh=5.0, segment=1.0):
    lines = np.arange(0.0, side + mesh / 2, mesh)
    t = np.arange(segment / 2, side, segment)
    along_x = [np.column_stack([t, np.full_like(t, y), np.full_like(t, -depth)]) for y in lines]
    along_y = [np.column_stack([np.full_like(t, x), t, np.full_like(t, -depth)]) for x in lines]
    pts = np.concatenate(along_x + along_y)
    return all_pairs(pts, pts)


def fill(label, placement, k_p, k_m, rho, z, zp, sample):
    walls = []
    for _ in range(3):
        t0 = time.perf_counter()
        rows, report = ni.six_pairs(k_p, k_m, rho, z, zp, placement=placement, n_threads=1,
                                    explain=True)
        walls.append(time.perf_counter() - t0)
    if sample is None:
        # every distinct triple of the height-factor heights
        key = np.column_stack([rho, z + zp])
        _, pick = np.unique(key, axis=0, return_index=True)
    else:
        pick = np.random.default_rng(5).choice(len(rho), sample, replace=False)
    with omp_threads(4):
        ref, _ = fast_six_pairs(k_p, k_m, rho[pick], z[pick], zp[pick], RTOL / 100,
                                placement=placement)
    row = np.abs(ref).max(axis=1, keepdims=True)
    err = (np.abs(rows[pick] - ref) / np.maximum(np.abs(ref), 1e-12 * row)).max()
    print(f"### {label} ({placement})\n")
    print(f"{len(rho)} pairs, {1e6 * min(walls) / len(rho):.2f} us/pair on one thread, best "
          f"of 3 ({min(walls):.2f} s; the first {walls[0]:.2f} s, with the result's memory "
          "fresh from the system)")
    print(f"routes: {report.routes()}")
    where = "every distinct triple" if sample is None else f"{sample} random pairs"
    print(f"worst error against the engine at rtol/100 ({where}): {err:.1e}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=2000, help="pairs per medium for the engine costs")
    ap.add_argument("--quick", action="store_true", help="fills of 300 x 300 segments only")
    args = ap.parse_args()
    engine_costs(args.pairs, min(args.pairs, 300))
    k_p = TWO_PI
    fill("two overhead wires", "above", k_p, k_p * np.sqrt(15 - 1.5j),
         *overhead_wires(300 if args.quick else 1000), sample=20_000)
    omega, eps0, c0 = TWO_PI * 50.0, 8.8541878128e-12, 299792458.0
    k0 = omega / c0
    fill("buried 10 x 10 mesh, 50 Hz", "below", k0, k0 * np.sqrt(10 - 1j * 0.01 / (omega * eps0)),
         *grounding_grid(), sample=None)


if __name__ == "__main__":
    main()
