"""A distributed fill never waits for what will not come: bad scheduler
addresses, an address where no scheduler answers, a cluster without workers
and a task whose workers died on it each end in one line."""

import http.server
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

pytest.importorskip("distributed")

import dask  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

from near_interface._cluster import distributed as _distributed  # noqa: E402
from near_interface._cluster.distributed import (check_scheduler, local_cluster,  # noqa: E402
                                         six_pairs_distributed)
from support.fills import two_wires  # noqa: E402
from support.messages import raises  # noqa: E402

K_P, K_M = 2 * np.pi, 2 * np.pi * (2.0 - 0.5j)


def _closed_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("address, message", [
    ("foo", "bad scheduler address 'foo': missing port number in address 'foo'"),
    ("nonsense://x", "bad scheduler address 'nonsense://x': unknown address scheme 'nonsense' "
     "(known schemes: ['inproc', 'tcp', 'tls', 'ucx', 'ws', 'wss'])"),
    ("tcp://127.0.0.1:{port}", "cannot reach the scheduler tcp://127.0.0.1:{port}: "
     "Connection refused"),
], ids=["no port", "unknown scheme", "closed port"])
def test_a_bad_address_is_one_line_at_once(tmp_path, address, message):
    port = _closed_port()
    src = tmp_path / "in.npy"
    np.save(src, [[0.5, 0.3, -0.2]])
    r = subprocess.run([sys.executable, "-m", "near_interface", "fill", src, tmp_path / "o.npy",
                        "--k-p", "6.283", "--k-m", "6.283-2j",
                        "--scheduler", address.format(port=port)],
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (2, f"near-interface: error: {message.format(port=port)}\n")


def test_an_address_where_no_scheduler_answers_is_refused():
    # an HTTP server takes the connection and waits for a request
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        address = f"tcp://127.0.0.1:{server.server_address[1]}"
        with raises(OSError, "no dask scheduler answers there within 0.5 s"):
            check_scheduler(address, timeout=0.5)
    finally:
        server.shutdown()
        server.server_close()


def test_a_cluster_without_workers_stops_the_fill(monkeypatch):
    monkeypatch.setattr(_distributed, "NO_WORKER_SECONDS", 1.0)
    monkeypatch.setattr(_distributed, "POLL_SECONDS", 0.2)
    rho, z, zp = two_wires(n_a=12, n_b=10)
    with LocalCluster(n_workers=0, processes=False, dashboard_address=":0") as cluster, \
            Client(cluster, set_as_default=False) as client:
        with raises(RuntimeError, "no worker left on the cluster for 1 s: 1 of 1 tasks not done"):
            six_pairs_distributed(K_P, K_M, rho, z, zp, client=client)


def test_a_task_its_workers_died_on_is_one_line(monkeypatch):
    # the scheduler gives a task up at its first lost worker; the worker is
    # killed once the first of several tasks came back. The nanny puts its
    # OMP_NUM_THREADS into this process's environment when it restarts the
    # worker; monkeypatch restores the test's own (or its absence) after it.
    monkeypatch.setenv("OMP_NUM_THREADS", os.environ.get("OMP_NUM_THREADS", "1"))
    rho, z, zp = two_wires(n_a=200, n_b=200)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            local_cluster(1) as cluster, Client(cluster, set_as_default=False) as client:
        pid = next(iter(client.run(os.getpid).values()))
        killed = []

        def kill_once(done, n):
            if 0 < done < n and not killed:
                os.kill(pid, signal.SIGKILL)
                killed.append(done)

        with raises(RuntimeError, "the cluster gave a task up: the workers that ran it died "
                    "(1 times)"):
            six_pairs_distributed(K_P, K_M, rho, z, zp, method="batch", client=client,
                                  task_cost=60, progress=kill_once)
