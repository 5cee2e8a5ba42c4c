"""Throughput, work per pair and heap traffic of near_interface_six_batch.

A fixed mixed set of pairs (k_p = 1, k_m = 3 - 0.5i, log-uniform rho and
vertical separations, some pairs on the axis and some with both points on the
interface) at rtol 1e-8 with a 16-point Gauss-Legendre rule:

- pairs per second with 1 and 2 OpenMP threads, each thread count in its own
  process (OMP_NUM_THREADS), best of 3 calls after a warm-up call;
- kernel evaluations per pair (mean, median, max), counted by the test-only
  probe `_near_interface_probe` (built by scripts/setup.sh);
- heap allocations of a process that makes one call for n and for 2n pairs,
  from valgrind's "total heap usage" line: everything but the per-pair work is
  the same in both, so equal counts mean the per-pair path allocates nothing.

Run:  .venv/bin/python benchmarks/bench_six_batch.py [--pairs N] [--alloc-pairs N]
"""

import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time

import numpy as np

SEED = 20240611
K_P = 1.0
K_M = 3.0 - 0.5j
RTOL = 1e-8
LAM_MULT = 20.0
DEPTH = 40
DETOUR = 0.5
NG = 16


def pair_set(n, seed=SEED):
    """n pairs: rho in [1e-3, 1e2] and z - zp in [1e-3, 1e1], both
    log-uniform, the separation split at random between z and -zp; every 10th
    pair on the axis (rho = 0), every 10th (offset 5) with z = zp = 0."""
    rng = np.random.default_rng(seed)
    rho = 10.0 ** rng.uniform(-3.0, 2.0, n)
    s = 10.0 ** rng.uniform(-3.0, 1.0, n)
    u = rng.uniform(0.0, 1.0, n)
    z = s * u
    zp = -(s - z)
    rho[0::10] = 0.0
    z[5::10] = 0.0
    zp[5::10] = 0.0
    return rho, z, zp


def call(rho, z, zp):
    from near_interface._near_interface_accel import near_interface_six_batch

    gx, gw = np.polynomial.legendre.leggauss(NG)
    return near_interface_six_batch(K_P, K_M, rho, z, zp, RTOL, LAM_MULT, DEPTH, DETOUR, gx, gw)


# ----------------------------------------------------------------- children

def child_time(n):
    rho, z, zp = pair_set(n)
    call(rho[:100], z[:100], zp[:100])  # warm-up: thread pool, caches
    best, cpu = float("inf"), 0.0
    for _ in range(3):
        t0, c0 = time.perf_counter(), time.process_time()
        call(rho, z, zp)
        wall = time.perf_counter() - t0
        if wall < best:
            best, cpu = wall, time.process_time() - c0
    import ctypes

    threads = ctypes.CDLL("libgomp.so.1").omp_get_max_threads()
    print(json.dumps({"seconds": best, "pairs_per_s": n / best, "cpu_seconds": cpu,
                      "omp_threads": threads}))


def child_alloc(n, total):
    # The same pair set and the same Python work for every n; only the slice
    # handed to the call differs.
    rho, z, zp = pair_set(total)
    out = call(rho[:n].copy(), z[:n].copy(), zp[:n].copy())
    assert out.shape == (n, 6)


# ----------------------------------------------------------------- parent

def run_self(args, env_extra, prefix=()):
    env = dict(os.environ, **env_extra)
    return subprocess.run([*prefix, sys.executable, os.path.abspath(__file__), *args],
                          capture_output=True, text=True, env=env, check=False)


def machine():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    return nproc or str(os.cpu_count()), model


def throughput(n):
    rows = []
    for threads in (1, 2):
        res = run_self(["--child-time", str(n)], {"OMP_NUM_THREADS": str(threads)})
        if res.returncode != 0:
            raise RuntimeError(res.stderr)
        rows.append((threads, json.loads(res.stdout.strip().splitlines()[-1])))
    return rows


def kernel_evaluations(n):
    import _near_interface_probe as probe

    gx, gw = np.polynomial.legendre.leggauss(NG)
    rho, z, zp = pair_set(n)
    counts = np.empty(n, dtype=np.int64)
    for i in range(n):
        ok, _, calls = probe.six_point_one(K_P, K_M, rho[i], z[i], zp[i], RTOL, LAM_MULT,
                                           DEPTH, DETOUR, gx, gw)
        if not ok:
            raise RuntimeError(f"pair {i} failed in the probe")
        counts[i] = calls
    return counts


HEAP = re.compile(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes allocated")


def heap_usage(n, total):
    res = run_self(["--child-alloc", str(n), str(total)],
                   {"OMP_NUM_THREADS": "2", "PYTHONHASHSEED": "0"},
                   prefix=("valgrind", "--tool=memcheck", "--leak-check=no",
                           "--error-exitcode=0"))
    m = HEAP.search(res.stderr)
    if res.returncode != 0 or m is None:
        raise RuntimeError(f"valgrind run for n = {n} failed:\n{res.stderr[-2000:]}")
    return tuple(int(g.replace(",", "")) for g in m.groups())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=4000, help="pairs of the timed set")
    ap.add_argument("--alloc-pairs", type=int, default=150,
                    help="n of the heap comparison (n and 2n pairs under valgrind)")
    ap.add_argument("--child-time", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--child-alloc", type=int, nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child_time is not None:
        return child_time(a.child_time)
    if a.child_alloc is not None:
        return child_alloc(*a.child_alloc)

    nproc, model = machine()
    print(f"machine: nproc {nproc}, {model}, Python {platform.python_version()}")
    print(f"pairs: {a.pairs} (seed {SEED}), k_p = {K_P}, k_m = {K_M}, rtol {RTOL:g}, "
          f"{NG}-point rule, lam_mult {LAM_MULT:g}, depth {DEPTH}, detour {DETOUR:g}")
    print()

    print("throughput (best of 3, one process per thread count)")
    print(f"  load average before: {os.getloadavg()[0]:.2f} (the machine may be shared)")
    print("  (cpu/wall: cores the call actually got; below the thread count the")
    print("   machine was busy and the figure understates the module)")
    print(f"  {'threads':>7}  {'omp':>4}  {'wall s':>8}  {'cpu s':>8}  {'cpu/wall':>8}  "
          f"{'pairs/s':>10}")
    for threads, r in throughput(a.pairs):
        print(f"  {threads:>7}  {r['omp_threads']:>4}  {r['seconds']:>8.3f}  "
              f"{r['cpu_seconds']:>8.3f}  {r['cpu_seconds'] / r['seconds']:>8.2f}  "
              f"{r['pairs_per_s']:>10.0f}")
    print()

    counts = kernel_evaluations(a.pairs)
    print("kernel evaluations per pair (probe)")
    print(f"  mean {counts.mean():.1f}, median {np.median(counts):.0f}, max {counts.max()}")
    print()

    if shutil.which("valgrind") is None:
        print("heap allocations: valgrind not found, skipped")
        return None
    n = a.alloc_pairs
    total = 2 * n
    print("heap allocations of a process making one call (valgrind memcheck)")
    print(f"  {'pairs':>7}  {'allocs':>10}  {'frees':>10}  {'bytes':>12}")
    usage = {}
    for m in (n, 2 * n):
        usage[m] = heap_usage(m, total)
        print(f"  {m:>7}  {usage[m][0]:>10}  {usage[m][1]:>10}  {usage[m][2]:>12}")
    grow = usage[2 * n][0] - usage[n][0]
    verdict = ("none: the per-pair path allocates nothing" if grow == 0
               else f"{grow} (per-pair allocations!)")
    print(f"  allocs added by {n} more pairs: {verdict}")
    return None


if __name__ == "__main__":
    main()
