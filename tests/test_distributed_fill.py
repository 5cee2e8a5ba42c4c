"""The distributed fill on a local cluster of two worker processes.

Every result must equal the single-machine fill bit for bit, including after
a worker is killed in the middle of a fill.
"""

import os
import signal

import numpy as np
import pytest

pytest.importorskip("dask")
pytest.importorskip("distributed")

import dask.array as da  # noqa: E402
from distributed import Client  # noqa: E402

from near_interface._demo import demo_fill  # noqa: E402
from near_interface._distributed import local_cluster, six_pairs_distributed  # noqa: E402
from near_interface._front import six_fast, six_pairs  # noqa: E402
from test_distributed_plan import K_M, K_P, two_wires  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # not the default client: the fill must use the one it is given
    with local_cluster(2, threads_per_worker=1) as cluster, \
            Client(cluster, set_as_default=False) as c:
        yield c


def worker_omp_threads():
    import ctypes

    import near_interface._near_interface_accel  # noqa: F401  (loads libgomp)

    return ctypes.CDLL("libgomp.so.1").omp_get_max_threads()


def test_workers_share_the_cores(client):
    expected = max(1, len(os.sched_getaffinity(0)) // 2)
    assert set(client.run(worker_omp_threads).values()) == {expected}


@pytest.mark.parametrize("method, task_cost", [("columns", 3e5), ("batch", 40), ("fast", 100)])
@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "dask"])
def test_distributed_fill_is_the_single_machine_fill(client, method, task_cost, as_dask):
    rho, z, zp = two_wires()          # unordered, with repeated pairs
    if method != "columns":
        rho, z, zp = rho[:600], z[:600], zp[:600]
    # the cluster evaluates the fast method per pair: the planner's columns
    # and tables need the whole fill
    ref = six_fast(K_P, K_M, rho, z, zp)[0] if method == "fast" else \
        six_pairs(K_P, K_M, rho, z, zp, method=method)
    args = (da.from_array(rho, chunks=170), da.from_array(z, chunks=170), zp) if as_dask \
        else (rho, z, zp)
    seen = []
    got = six_pairs_distributed(K_P, K_M, *args, method=method, client=client,
                                task_cost=task_cost, progress=lambda d, n: seen.append(d))
    if as_dask:
        assert isinstance(got, da.Array) and got.chunks[0] == args[0].chunks[0]
        assert not seen  # a Dask result is persisted, not followed here
        got = client.compute(got).result()   # its futures belong to this client
    else:
        assert isinstance(got, np.ndarray) and seen[0] == 0 and seen[-1] == len(rho)
        assert len(seen) > 3 and seen == sorted(seen)
    np.testing.assert_array_equal(got, ref)


def test_without_a_client_and_by_address(client):
    rho, z, zp = two_wires(n_a=12, n_b=10)
    ref = six_pairs(K_P, K_M, rho, z, zp)
    np.testing.assert_array_equal(six_pairs_distributed(K_P, K_M, rho, z, zp), ref)
    lazy = six_pairs_distributed(K_P, K_M, da.from_array(rho, chunks=50), z, zp)
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(lazy.compute(scheduler="sync"), ref)
    got = six_pairs_distributed(K_P, K_M, rho, z, zp, client=client.scheduler.address,
                                task_cost=1e5)
    # on a cluster the fast method goes per pair (as in the fill test above)
    np.testing.assert_array_equal(got, six_fast(K_P, K_M, rho, z, zp)[0])


def test_errors_reach_the_caller(client):
    rho, z, zp = two_wires(n_a=12, n_b=10)
    with pytest.raises(TypeError):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, p=3)
    z = z.copy()
    z[7] = -1.0
    with pytest.raises(ValueError, match="need z >= 0 >= zp"):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, task_cost=1e5)


def test_a_worker_killed_in_the_middle_of_a_fill(client):
    rho, z, zp = demo_fill()
    rho, z, zp = rho[::2], z[::2], zp[::2]
    ref = six_pairs(K_P, K_M, rho, z, zp, method="columns")
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    killed_at = []

    def kill_once(done, n):
        if 0 < done < n and not killed_at:
            os.kill(pids[victim], signal.SIGKILL)
            killed_at.append(done)

    got = six_pairs_distributed(K_P, K_M, rho, z, zp, method="columns", client=client,
                                task_cost=5e6, progress=kill_once)
    assert killed_at and killed_at[0] < len(rho) / 4
    np.testing.assert_array_equal(got, ref)
    client.wait_for_workers(2, timeout=60)   # the nanny restarts the worker
    assert victim not in client.nthreads() or client.run(os.getpid)[victim] != pids[victim]
