"""The distributed fill on a local cluster of two worker processes.

Every result (rows, error estimates, the fast method's report) must equal the
single-machine fill bit for bit, including after a worker is killed in the
middle of a fill.
"""

import os
import signal

import numpy as np
import pytest

pytest.importorskip("dask")
pytest.importorskip("distributed")

import dask.array as da  # noqa: E402
from distributed import Client  # noqa: E402

from near_interface._cli.demo import demo_fill  # noqa: E402
from near_interface._cluster.distributed import local_cluster, six_pairs_distributed  # noqa: E402
from near_interface._methods import six_pairs  # noqa: E402
from support.fills import every_route, two_wires  # noqa: E402
from support.messages import raises  # noqa: E402

K_P, K_M = 2 * np.pi, 2 * np.pi * (2.0 - 0.5j)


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
    # rows, error estimates and (fast) the report, bit for bit
    rho, z, zp = every_route() if method == "fast" else two_wires()   # with repeated pairs
    if method == "batch":
        rho, z, zp = rho[:300], z[:300], zp[:300]
    wanted = dict(return_error=True, explain=method == "fast")
    ref = six_pairs(K_P, K_M, rho, z, zp, method=method, **wanted)
    args = (da.from_array(rho, chunks=700), da.from_array(z, chunks=700), zp) if as_dask \
        else (rho, z, zp)
    seen = []
    got = six_pairs_distributed(K_P, K_M, *args, method=method, client=client,
                                task_cost=task_cost, progress=lambda d, n: seen.append(d),
                                **wanted)
    assert len(got) == len(ref)
    if as_dask:
        assert all(isinstance(a, da.Array) and a.chunks[0] == args[0].chunks[0]
                   for a in got[:2])
        assert not seen  # a Dask result is persisted, not followed here
        got = client.gather(client.compute(got[:2])) + list(got[2:])  # this client's
    else:
        assert isinstance(got[0], np.ndarray) and seen[0] == 0 and seen[-1] == len(rho)
        assert len(seen) > 3 and seen == sorted(seen)
    for a, b in zip(got, ref):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("placement", ["above", "below"])
@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "dask"])
def test_a_reflected_fill_is_the_single_machine_fill(client, placement, as_dask):
    # an across fill's pairs, both points on one side; columns go in shares
    rho, z, zp = every_route()
    sign = 1.0 if placement == "above" else -1.0
    z, zp = sign * np.abs(z), sign * np.abs(zp)
    wanted = dict(return_error=True, explain=True, placement=placement)
    ref = six_pairs(K_P, K_M, rho, z, zp, **wanted)
    args = (da.from_array(rho, chunks=700), z, zp) if as_dask else (rho, z, zp)
    got = six_pairs_distributed(K_P, K_M, *args, client=client, task_cost=40, **wanted)
    if as_dask:
        got = client.gather(client.compute(got[:2])) + list(got[2:])
    for a, b in zip(got, ref):
        np.testing.assert_array_equal(a, b)
    with raises(ValueError, f"placement {placement!r} is computed by the fast method only"):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, method="batch",
                              placement=placement)


def test_without_a_client_and_by_address(client):
    rho, z, zp = two_wires(n_a=12, n_b=10)
    ref = six_pairs(K_P, K_M, rho, z, zp)
    np.testing.assert_array_equal(six_pairs_distributed(K_P, K_M, rho, z, zp), ref)
    lazy, report = six_pairs_distributed(K_P, K_M, da.from_array(rho, chunks=50), z, zp,
                                         explain=True)
    assert isinstance(lazy, da.Array) and report == six_pairs(K_P, K_M, rho, z, zp,
                                                               explain=True)[1]
    np.testing.assert_array_equal(lazy.compute(scheduler="sync"), ref)
    got = six_pairs_distributed(K_P, K_M, rho, z, zp, client=client.scheduler.address,
                                task_cost=1e5)
    np.testing.assert_array_equal(got, ref)


def test_errors_reach_the_caller(client):
    rho, z, zp = two_wires(n_a=12, n_b=10)
    with raises(TypeError, "six_pairs() got an unexpected keyword argument 'p' (method 'fast' "
                "takes rtol)"):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, p=3)
    with raises(TypeError, "explain applies to method 'fast' only, not 'batch'"):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, method="batch", explain=True)
    with raises(ValueError, "rtol out of range: 1 (the fast method takes 1e-14 to 0.01)"):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, rtol=1.0)
    with raises(ValueError, "depth out of range: 500 (the batch method takes integers 0 to 24)"):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, method="batch", depth=500)
    z = z.copy()
    z[7] = -1.0
    with raises(ValueError, "need z >= 0 >= zp (pair index 7: rho=0.251946, z=-1, zp=-0.3)"):
        six_pairs_distributed(K_P, K_M, rho, z, zp, client=client, task_cost=1e5)


@pytest.mark.parametrize("method, task_cost", [("columns", 5e6), ("fast", 60)])
def test_a_worker_killed_in_the_middle_of_a_fill(client, method, task_cost):
    if method == "columns":
        rho, z, zp = demo_fill()
        rho, z, zp = rho[::2], z[::2], zp[::2]
    else:
        rho, z, zp = every_route()
    ref = six_pairs(K_P, K_M, rho, z, zp, method=method)
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    killed_at = []

    def kill_once(done, n):
        if 0 < done < n and not killed_at:
            os.kill(pids[victim], signal.SIGKILL)
            killed_at.append(done)

    got = six_pairs_distributed(K_P, K_M, rho, z, zp, method=method, client=client,
                                task_cost=task_cost, progress=kill_once)
    assert killed_at and killed_at[0] < len(rho) / 4
    np.testing.assert_array_equal(got, ref)
    client.wait_for_workers(2, timeout=60)   # the nanny restarts the worker
    assert victim not in client.nthreads() or client.run(os.getpid)[victim] != pids[victim]
