"""Time of a large fill on local dask workers against one process.

The structure: a slanted wire above a lossy ground (its height rising from
0.05 to 1 wavelength) and a buried wire parallel to it at depth 0.3, 0.375
to the side, each of N segments on a grid of 1/128 wavelength, so that the
N x N pairs fall into about 2 N columns of equal rho with N distinct heights
each. The fill (column path, default settings) runs

- in this process with 1 thread and with all cores (``six_pairs``);
- on a local cluster of 1 worker process and of 2 worker processes, each
  with one dask thread and one OpenMP thread, so that adding a worker adds
  a core;

and prints the wall times, the speed-ups, the task counts and the overhead per
task, measured on a small fill cut into one task per pair (900 near-empty
tasks on 2 workers): (wall time - the work's time / 2) x 2 / tasks. Every
distributed result is checked against the single-process one bit for bit.

Run: .venv/bin/python benchmarks/bench_distributed.py [N]   (default N = 1000,
10^6 pairs; about 2 minutes on 2 cores)
"""

import os
import sys
import time

import numpy as np
from distributed import Client

from near_interface._cluster.distributed import local_cluster, six_pairs_distributed
from near_interface._methods import plan_tasks, six_pairs

K_P, K_M = 2 * np.pi, 2 * np.pi * (2.0 - 0.5j)


def two_wires(n, step=1 / 128):
    xa = (np.arange(n) + 0.5) * step
    za = 0.05 + 0.95 * np.arange(n) / n
    xb = 0.25 + (np.arange(n) + 0.5) * step
    rho = np.hypot(np.subtract.outer(xa, xb).ravel(), 0.375)
    z = np.repeat(za, n)
    zp = np.full(rho.shape, -0.3)
    return rho, z, zp


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    rho, z, zp = two_wires(n)
    cores = len(os.sched_getaffinity(0))
    print(f"{len(rho)} pairs, {len(np.unique(rho))} columns, {cores} cores, "
          f"k_p = {K_P:.4g}, k_m = {K_M:.4g}, column path, default settings")

    t1, ref = timed(lambda: six_pairs(K_P, K_M, rho, z, zp, n_threads=1))
    tall, _ = timed(lambda: six_pairs(K_P, K_M, rho, z, zp))
    print(f"\nsingle process, 1 thread      {t1:8.2f} s")
    print(f"single process, {cores} threads     {tall:8.2f} s")

    times = {}
    for workers in (1, 2):
        with local_cluster(workers, omp_threads=1) as cluster, Client(cluster) as client:
            client.run(six_pairs, K_P, K_M, [1.0], [0.1], [-0.1])  # load the module
            n_tasks = len(plan_tasks(K_P, K_M, rho, z, zp, n_tasks=4 * workers))
            t, rows = timed(lambda: six_pairs_distributed(K_P, K_M, rho, z, zp, client=client))
            assert np.array_equal(rows, ref), "distributed fill differs"
            times[workers] = t
            print(f"{workers} worker process{'es' if workers > 1 else '  '} x 1 thread "
                  f"{t:8.2f} s   ({n_tasks} tasks)")
            if workers == 2:
                # many near-empty tasks: one pair of a small column each
                small = two_wires(30)
                n_small = len(plan_tasks(K_P, K_M, *small, task_cost=1.0))
                ts, _ = timed(lambda: six_pairs_distributed(K_P, K_M, *small, client=client,
                                                            task_cost=1.0))
                t_work = timed(lambda: six_pairs(K_P, K_M, *small, n_threads=1))[0]
                over_small = (ts - t_work / workers) * workers / n_small

    print(f"\nspeed-up, 2 workers over 1 worker:          {times[1] / times[2]:5.2f}")
    print(f"speed-up, 2 workers over 1 thread:          {t1 / times[2]:5.2f}")
    print(f"2 workers against one process on all cores: {tall / times[2]:5.2f}")
    print(f"overhead per task: {1e3 * over_small:6.1f} ms ({n_small} near-empty tasks "
          "on 2 workers)")


if __name__ == "__main__":
    main()
