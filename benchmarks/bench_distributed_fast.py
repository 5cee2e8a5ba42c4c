"""The fast method's planned fills on local dask workers against one process.

Fills (k_p = 2 pi, wet ground k_m = 2 pi (3 - 0.5i), rtol 1e-8) of about
10^4, 10^5 and 10^6 pairs:

- structured: half the pairs between a vertical wire above and a vertical
  wire below (one column), half between two horizontal wires crossing at 30
  degrees (one height pair, tables in rho); `bench_fast_columns.wires`;
- random: random triples (rho in [0.05, 3], z in [0, 1], zp in [-0.5, 0]),
  every one distinct: per pair at 10^4, in boxes from 10^5;
- scattered: random triples over 20 times the volume (rho in [0.05, 30],
  z in [0, 2], zp in [-1, 0]): per pair up to 10^5.

Each fill runs in one process with 2 OpenMP threads (``six_pairs``) and on a
local cluster of 2 worker processes x 1 thread x 1 OpenMP thread
(``six_pairs_distributed``, default task plan), in the same run, and the
cluster's rows are checked against the single process's bit for bit. Printed:
wall times, their ratio (the machine may be shared: ratios travel better than
times; up to 10^5 pairs the run of median ratio of three, each pair of runs
back to back), the task count, and the overhead per task measured on a small fill cut
into near-empty tasks (one triple each): (wall time - the work's time / 2) x 2
/ tasks.

Run: nice .venv/bin/python benchmarks/bench_distributed_fast.py [SIZE ...]
(default 1e4 1e5 1e6; about 10 minutes on 2 cores)
"""

import sys
import time

import numpy as np
from distributed import Client

from bench_fast_columns import wires
from near_interface._cluster.distributed import local_cluster, six_pairs_distributed
from near_interface._methods import plan_tasks, six_pairs

K_P, K_M = 2 * np.pi, 2 * np.pi * (3 - 0.5j)
TASKS_PER_THREAD = 4
# Each fill up to 10^5 pairs runs this many times, the two ways one after the
# other; the run of median ratio is printed.
REPEATS = 3


def structured(size):
    n = int(round(np.sqrt(size / 2)))
    parts = [wires("vertical", n), wires("crossing", n)]
    return tuple(np.concatenate([p[k] for p in parts]) for k in range(3))


def random(size, rho=3.0, z=1.0, zp=-0.5):
    rng = np.random.default_rng(7)
    return rng.uniform(0.05, rho, size), rng.uniform(0.0, z, size), rng.uniform(zp, 0, size)


def scattered(size):
    return random(size, 30.0, 2.0, -1.0)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    sizes = [int(float(a)) for a in sys.argv[1:]] or [10**4, 10**5, 10**6]
    print(f"k_p = {K_P:.4g}, k_m = {K_M:.4g}, fast method, rtol 1e-8; one process with 2 "
          "threads against 2 workers x 1 thread")
    print(f"{'fill':10s} {'pairs':>8s} | {'1 proc':>8s} {'cluster':>8s} {'ratio':>6s} "
          f"{'tasks':>5s} | routes")
    with local_cluster(2, omp_threads=1) as cluster, Client(cluster) as client:
        client.run(six_pairs, K_P, K_M, [1.0], [0.1], [-0.1])  # load the module
        threads = sum(client.nthreads().values())
        for size in sizes:
            for name, make in (("structured", structured), ("random", random),
                               ("scattered", scattered)):
                rho, z, zp = make(size)
                runs = []
                for _ in range(REPEATS if size <= 10**5 else 1):
                    t1, (ref, report) = timed(lambda: six_pairs(K_P, K_M, rho, z, zp,
                                                                n_threads=2, explain=True))
                    tc, rows = timed(lambda: six_pairs_distributed(K_P, K_M, rho, z, zp,
                                                                   client=client))
                    assert np.array_equal(rows, ref), "distributed fill differs"
                    runs.append((tc / t1, t1, tc))
                ratio, t1, tc = sorted(runs)[len(runs) // 2]
                n_tasks = len(plan_tasks(K_P, K_M, rho, z, zp,
                                         n_tasks=TASKS_PER_THREAD * threads))
                print(f"{name:10s} {len(rho):8d} | {t1:7.2f}s {tc:7.2f}s {ratio:6.2f} "
                      f"{n_tasks:5d} | {report.routes()}", flush=True)
        # many near-empty tasks: one distinct triple each
        small = random(600)
        n_small = len(plan_tasks(K_P, K_M, *small, task_cost=1.0))
        ts, _ = timed(lambda: six_pairs_distributed(K_P, K_M, *small, client=client,
                                                    task_cost=1.0))
        t_work = timed(lambda: six_pairs(K_P, K_M, *small, n_threads=1))[0]
        over = (ts - t_work / 2) * 2 / n_small
    print(f"overhead per task: {1e3 * over:.1f} ms ({n_small} near-empty tasks on 2 workers)")


if __name__ == "__main__":
    main()
