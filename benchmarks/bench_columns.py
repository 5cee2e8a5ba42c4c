"""Throughput of the column path on a realistic fill.

A fill of a few hundred columns (distinct horizontal distances) of 10 to
2,000 members each, heights drawn from a few dozen segment centres of a wire
above the ground and a buried one, p = 3 and a 16-point rule. Prints members per second
with 1 and 2 threads, the mean node count K per column, and the cost of the
member sums per node and member, vectorised (libmvec) against the same sum
with scalar exp and sincos, measured in one run.

Run: .venv/bin/python benchmarks/bench_columns.py
"""

import os
import platform
import time

import numpy as np

import _near_interface_probe as probe
from near_interface._near_interface_accel import near_interface_six_columns

K_P, K_M = 2 * np.pi, 2 * np.pi * (3.0 - 1.0j)
P, LAM_MULT, DETOUR = 3, 50.0, 1.0
GX, GW = np.polynomial.legendre.leggauss(16)


def make_fill(seed=7, n_columns=300):
    rng = np.random.default_rng(seed)
    # segment centres of a wire above the ground and of a buried one
    z_centres = rng.uniform(0.25, 2.0, 30)
    zp_centres = -rng.uniform(0.25, 1.5, 30)
    rho = np.sort(rng.uniform(0.0, 5.0, n_columns))
    sizes = np.exp(rng.uniform(np.log(10), np.log(2000), n_columns)).astype(int)
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    z = rng.choice(z_centres, offsets[-1])
    zp = rng.choice(zp_centres, offsets[-1])
    return rho, offsets, z, zp


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    rho, offsets, z, zp = make_fill()
    n = len(z)
    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores")
    print(f"fill: {len(rho)} columns, {n} members, p = {P}, 16-point rule, "
          f"k_p = {K_P:.4g}, k_m = {K_M:.4g}")

    def fill(threads):
        return near_interface_six_columns(K_P, K_M, rho, offsets, z, zp, LAM_MULT, P, DETOUR,
                                          threads, GX, GW)

    print("\n threads   seconds   members/s")
    for threads in (1, 2):
        t = best_of(3, lambda: fill(threads))
        print(f"{threads:8d} {t:9.3f} {n / t:11.0f}")

    ks = [len(probe.column_rule(r, K_P, K_M, np.min(z[a:b] - zp[a:b]), LAM_MULT, P, DETOUR,
                                GX, GW)[0]) for r, a, b in zip(rho, offsets[:-1], offsets[1:])]
    print(f"\nnodes per column K: mean {np.mean(ks):.0f}, min {min(ks)}, max {max(ks)}")

    # member sums alone, one thread, on the largest column
    c = int(np.argmax(np.diff(offsets)))
    zc, zpc = z[offsets[c]:offsets[c + 1]], zp[offsets[c]:offsets[c + 1]]
    repeat = 20
    timings = {}
    for vector in (True, False):
        timings[vector] = best_of(3, lambda: probe.column_members(
            rho[c], K_P, K_M, zc, zpc, LAM_MULT, P, DETOUR, GX, GW, vector, repeat))
    _, K = probe.column_members(rho[c], K_P, K_M, zc, zpc, LAM_MULT, P, DETOUR, GX, GW, True, 1)
    rule = best_of(3, lambda: probe.column_members(rho[c], K_P, K_M, zc, zpc, LAM_MULT, P,
                                                   DETOUR, GX, GW, True, 0))
    per = {v: (t - rule) / (K * len(zc) * repeat) * 1e9 for v, t in timings.items()}
    print(f"\nmember sums on a column of {len(zc)} members, K = {K} (one thread):")
    print(f"  vectorised (libmvec): {per[True]:6.2f} ns per node and member")
    print(f"  scalar exp/sincos:    {per[False]:6.2f} ns per node and member")
    print(f"  speed-up:             {per[False] / per[True]:6.2f}x")


if __name__ == "__main__":
    main()
