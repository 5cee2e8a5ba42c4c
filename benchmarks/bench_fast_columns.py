"""The fast engine's column entry against the engine per pair and the first
module's column path, side by side in one run.

Fills of two wires of N segments each (all N^2 segment pairs), k_p = 2 pi:
- vertical: one wire above the ground (heights 0.02 to 1), one buried (depths
  0.02 to 0.42), both vertical, 0.5 apart:
  one rho, N distinct z by N distinct zp (one column, GEMM member sums);
- parallel: two horizontal wires along x, one at height 0.3, one at depth
  0.2, 0.4 apart sideways: 2N - 1 distinct rho, each column one repeated
  member;
- crossing: two horizontal wires crossing at 30 degrees: every rho distinct,
  one member per column.
Media: wet ground k_m = 2 pi (3 - 0.5i) and sea water k_m = 2 pi (150 - 130i).

Per fill and medium: microseconds per member of fast_six_columns (rtol 1e-8,
columns grouped by exact rho; fills of more than 400 columns on a sample of
400), fast_six_pairs (rtol 1e-8, on a sample of 400 pairs) and
near_interface_six_columns (p = 3, 16-point rule, lam_mult 50, same columns),
and the worst error of the column entry against fast_six_pairs at 1e-12 on a
sample (relative, floored at 1e-12 of the row's largest). Then the member
sums alone: ns per node and member of the GEMM against the direct sum on
square grids, at each vector width of the CPU.

All runs use OMP_NUM_THREADS threads (default here: 1; with one thread the
times are CPU times, steadier on a shared machine); compare ratios within
one run.

Run:  .venv/bin/python benchmarks/bench_fast_columns.py [--segments N] [--threads T]
"""

import argparse
import os
import sys
import time

import numpy as np

TWO_PI = 2 * np.pi
MEDIA = {"wet": TWO_PI * (3 - 0.5j), "sea": TWO_PI * (150 - 130j)}
RTOL = 1e-8
MAX_COLUMNS = 400


def wires(kind, n):
    """(rho, z, zp) of all segment pairs of a two-wire fill."""
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    i, j = i.ravel(), j.ravel()
    dx = 2.0 / n
    if kind == "vertical":
        return np.full(n * n, 0.5), 0.02 + i * (1.0 / n), -0.02 - j * (0.4 / n)
    if kind == "parallel":
        # integer differences, so that equal offsets give equal rho exactly
        return np.hypot(0.4, (i - j) * dx), np.full(n * n, 0.3), np.full(n * n, -0.2)
    if kind == "tilted":
        # both wires slanting in height: every triple distinct
        t = (np.arange(n) + 0.5) / n
        a = np.column_stack([0.1 + 2.0 * t, 0.3 * t, 0.05 + 0.6 * t])
        b = np.column_stack([0.4 + 1.5 * t, 0.8 - 0.5 * t, -0.05 - 0.4 * t])
        return (np.hypot(a[i, 0] - b[j, 0], a[i, 1] - b[j, 1]), a[i, 2].copy(),
                b[j, 2].copy())
    t = (np.arange(n) - n / 2 + 0.5) * dx
    a = np.column_stack([t, np.zeros(n)])
    b = np.column_stack([t * np.cos(np.pi / 6), t * np.sin(np.pi / 6)])
    d = a[i] - b[j]
    return np.hypot(d[:, 0], d[:, 1]) + 0.01, np.full(n * n, 0.3), np.full(n * n, -0.2)


def group(rho, z, zp):
    """Columns of exactly equal rho: (rho per column, offsets, order)."""
    order = np.argsort(rho, kind="stable")
    col_rho, counts = np.unique(rho[order], return_counts=True)
    return col_rho, np.concatenate([[0], np.cumsum(counts)]), order


def timed(fn, threads):
    """Seconds of fn(): CPU time of the process for one thread (steadier on
    a shared machine), wall time otherwise."""
    clock = time.process_time if threads == 1 else time.perf_counter
    t0 = clock()
    out = fn()
    return clock() - t0, out


def rel_error(actual, reference):
    scale = np.maximum(np.abs(reference), 1e-12 * np.abs(reference).max(axis=1, keepdims=True))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(scale > 0, np.abs(actual - reference) / scale, 0.0)


def fills(n, threads):
    from near_interface._fast import fast_six_columns, fast_six_pairs
    from near_interface._near_interface_accel import near_interface_six_columns

    gx, gw = np.polynomial.legendre.leggauss(16)
    rng = np.random.default_rng(1)
    print(f"fills of 2 x {n} segments, {n * n} members, rtol {RTOL:g}, {threads} thread(s)")
    print(f"{'fill':9s} {'medium':6s} {'columns':>7s} | {'us/member':>9s} {'per pair':>9s} "
          f"{'p=3 path':>9s} | {'pair/col':>8s} {'p3/col':>7s} | {'worst err':>9s}")
    for kind in ("vertical", "parallel", "crossing"):
        rho, z, zp = wires(kind, n)
        col_rho, offsets, order = group(rho, z, zp)
        if len(col_rho) > MAX_COLUMNS:
            # a sample of the columns: the crossing fill takes minutes whole
            keep = np.sort(rng.choice(len(col_rho), MAX_COLUMNS, replace=False))
            order = np.concatenate([order[offsets[c]:offsets[c + 1]] for c in keep])
            col_rho = col_rho[keep]
            offsets = np.concatenate([[0], np.cumsum(np.diff(offsets)[keep])])
        zs, zps = z[order], zp[order]
        members = len(order)
        sample = rng.choice(members, min(400, members), replace=False)
        for name, k_m in MEDIA.items():
            t_col, (vals, _) = timed(lambda: fast_six_columns(
                TWO_PI, k_m, col_rho, offsets, zs, zps, RTOL, threads), threads)
            t_pair, _ = timed(lambda: fast_six_pairs(TWO_PI, k_m, rho[order][sample],
                                                     zs[sample], zps[sample], RTOL), threads)
            t_p3, _ = timed(lambda: near_interface_six_columns(
                TWO_PI, k_m, col_rho, offsets, zs, zps, 50.0, 3, 1.0, threads, gx, gw), threads)
            ref, _ = fast_six_pairs(TWO_PI, k_m, rho[order][sample], zs[sample], zps[sample],
                                    1e-12)
            worst = rel_error(vals[sample], ref).max()
            us = [1e6 * t_col / members, 1e6 * t_pair / len(sample), 1e6 * t_p3 / members]
            print(f"{kind:9s} {name:6s} {len(col_rho):7d} | {us[0]:9.3f} {us[1]:9.2f} "
                  f"{us[2]:9.2f} | {us[1] / us[0]:8.1f} {us[2] / us[0]:7.1f} | {worst:9.1e}")


def member_sums():
    import _fast_probe as probe

    print("\nmember sums alone: ns per node.member (CPU time, best of 5), square grids, wet "
          "ground")
    print(f"{'width':>5s} {'rho':>5s} {'nz x nzp':>9s} {'K':>5s} | {'GEMM':>6s} {'direct':>7s} "
          f"{'gain':>5s} | {'max rel diff':>12s}")
    for width in probe.widths:
        for rho, m in ((0.5, 20), (0.5, 100), (0.5, 400), (3.0, 100)):
            z, zp = np.meshgrid(np.linspace(0.02, 1.0, m), -np.linspace(0.02, 1.0, m),
                                indexing="ij")
            out = probe.column_sums(TWO_PI, MEDIA["wet"], rho, z.ravel(), zp.ravel(), RTOL,
                                    width, 5)
            work = out["nodes"] * m * m * 1e-9
            g, d = out["gemm_seconds"] / work, out["direct_seconds"] / work
            diff = rel_error(out["gemm"], out["direct"]).max()
            print(f"{width:5d} {rho:5.1f} {m:4d}x{m:<4d} {out['nodes']:5d} | {g:6.3f} {d:7.3f} "
                  f"{d / g:5.1f} | {diff:12.1e}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--segments", type=int, default=200)
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    if os.environ.get("OMP_NUM_THREADS") != str(args.threads):
        # the thread count must be set before OpenMP starts
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
        os.execve(sys.executable, [sys.executable, *sys.argv], env)
    fills(args.segments, args.threads)
    member_sums()


if __name__ == "__main__":
    main()
