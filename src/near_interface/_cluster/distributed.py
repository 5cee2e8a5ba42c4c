"""Fills on a ``dask.distributed`` cluster, with the single-machine answer bit for bit.

`six_pairs_distributed` takes the same pairs and settings as `six_pairs`, plans
the work here as tasks (`near_interface._methods.plan_tasks`, which says why
their rows together are the single machine's), runs them on the cluster's
workers (`run_task`) and hands the rows back in the caller's order: a NumPy
array, or a Dask array persisted on the cluster when the pairs came as Dask
arrays. Without a client it is `six_pairs` itself.

Threads per worker
------------------
Each task calls the module once, and the module spreads that call over the
worker process's OpenMP threads: the column path uses ``n_threads`` when it is
given and positive, and otherwise (like the six-point path always) OpenMP's
count, which the worker process reads from ``OMP_NUM_THREADS`` when it first
loads the module. Dask's nanny sets ``OMP_NUM_THREADS=1`` in every worker it
starts (``distributed.nanny.pre-spawn-environ``). Keep

    worker processes per machine x dask threads per worker x OMP_NUM_THREADS <= cores.

Two layouts work. One dask thread per worker and ``OMP_NUM_THREADS`` = the
worker's share of the cores: `local_cluster` does this, and on a cluster
machine of C cores ``OMP_NUM_THREADS=C/W dask worker ADDRESS --nworkers W
--nthreads 1`` (the nanny passes a variable already set in its environment on
to its workers). Or as many dask threads as cores with the nanny's default of
one OpenMP thread, so that tasks run side by side (the module releases the
interpreter lock). The variable must be in the worker's environment when the
process starts: a worker may load the module while it starts up, and OpenMP
reads the variable only then.

Fault tolerance
---------------
The pairs of every task travel inside the task graph, not as scattered data,
so the scheduler can run a task again on another worker when the worker that
ran it (or held its result) is lost; nothing here retries by hand.

Waiting
-------
A fill waits on nothing that may never come: an address is checked before a
client is made (`check_scheduler`: its form, and for tcp a scheduler's
handshake within SCHEDULER_TIMEOUT, which an HTTP server or a closed port
never sends), a fill with no worker on the cluster for NO_WORKER_SECONDS
stops with a RuntimeError, and so does one whose task the scheduler gave up
after its workers died on it (KilledWorker), in one line each.

Dask and distributed are imported only inside the functions that need them:
``import near_interface`` works without them (``pip install
'near_interface[distributed]'`` adds them).
"""

from __future__ import annotations

import contextlib
import os
import socket
import time
import uuid

import numpy as np

from near_interface._front import _pairs
from near_interface._methods import check_method, check_settings_of, plan_tasks, run_task, six_pairs
from near_interface._planner import report

__all__ = ["cluster_client", "local_cluster", "six_pairs_distributed"]

# Tasks per dask thread of the cluster: enough that the scheduler can even out
# the estimates' errors and that a lost worker costs little work (but none
# cheaper than `MIN_TASK_COST`).
TASKS_PER_THREAD = 4
# A scheduler sends its handshake as soon as a connection opens (well within
# a millisecond on one machine); this long without it, nothing answers.
SCHEDULER_TIMEOUT = 10.0
# A fill stops when the cluster has had no worker for this long: workers that
# restart (a nanny's) come back within seconds.
NO_WORKER_SECONDS = 30.0
# How often a fill looks at the cluster while it waits for its tasks.
POLL_SECONDS = 1.0


# ------------------------------------------------------------------ clusters

def local_cluster(n_workers, *, threads_per_worker=1, omp_threads=None, **kwargs):
    """A LocalCluster of `n_workers` processes that share this machine's cores.

    Each worker runs `threads_per_worker` dask threads and each module call
    `omp_threads` OpenMP threads (default: the usable cores divided by
    ``n_workers * threads_per_worker``, at least 1), set as the workers'
    ``OMP_NUM_THREADS``. Other keyword arguments go to LocalCluster (its
    HTTP server takes a free port unless `dashboard_address` is given, so
    that a cluster already on the default port does not stop this one).
    """
    import dask
    from distributed import LocalCluster

    if omp_threads is None:
        omp_threads = max(1, len(os.sched_getaffinity(0)) // (n_workers * threads_per_worker))
    kwargs.setdefault("dashboard_address", ":0")
    # The nanny puts its pre-spawn variables into the environment before it
    # starts a worker process (and again on every restart), taking a variable
    # that is already set in ours over its configuration. So both are set
    # while the nannies are made, and ours is restored afterwards.
    saved = os.environ.get("OMP_NUM_THREADS")
    os.environ["OMP_NUM_THREADS"] = str(omp_threads)
    try:
        with dask.config.set({"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS":
                              str(omp_threads)}):
            return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                                processes=True, **kwargs)
    finally:
        if saved is None:
            os.environ.pop("OMP_NUM_THREADS", None)
        else:
            os.environ["OMP_NUM_THREADS"] = saved


def check_scheduler(address, timeout=SCHEDULER_TIMEOUT):
    """Raise ValueError for an address that names no scheduler (``bad
    scheduler address 'foo': missing port number ...``), and OSError where a
    tcp or tls address takes no connection, or a tcp one does not answer as
    a scheduler, within `timeout` seconds."""
    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.comm.registry import get_backend

    try:
        scheme, location = parse_address(address)
        get_backend(scheme)
        if scheme not in ("tcp", "tls"):
            return
        host, port = parse_host_port(location)
    except ValueError as e:
        raise ValueError(f"bad scheduler address {address!r}: {e}") from None
    with socket.create_connection((host, port), timeout=timeout) as sock:
        if scheme == "tls":  # there the client speaks first
            return
        sock.settimeout(timeout)
        try:
            answered = sock.recv(1)
        except TimeoutError:
            answered = b""
    if not answered:
        raise OSError(f"no dask scheduler answers there within {timeout:g} s")


@contextlib.contextmanager
def cluster_client(scheduler=None, workers=None):
    """A client of an existing scheduler (address) or of a new local cluster.

    Yields None when neither is given (the single-machine fill). The client,
    and a cluster started here, are closed on leaving.
    """
    if scheduler is None and workers is None:
        yield None
        return
    if scheduler is not None and workers is not None:
        raise ValueError("give a scheduler address or a number of workers, not both")
    from distributed import Client

    if scheduler is not None:
        check_scheduler(scheduler)
        with Client(scheduler, set_as_default=False, timeout=SCHEDULER_TIMEOUT) as client:
            yield client
        return
    with local_cluster(int(workers)) as cluster, Client(cluster, set_as_default=False) as client:
        yield client


def _client(client):
    if isinstance(client, str):
        from distributed import Client

        check_scheduler(client)
        return Client(client, set_as_default=False, timeout=SCHEDULER_TIMEOUT), True
    return client, False


# ------------------------------------------------------------------ the fill

def _is_dask(a):
    return hasattr(a, "__dask_graph__") and hasattr(a, "chunks")


def _split_rows(result, edges, touched):
    # On a worker: a task's rows (and errors) cut into the output chunks it touches.
    index, rows, errs = result[:3]
    chunk = np.searchsorted(edges, index, side="right") - 1
    return tuple((index[chunk == k] - edges[k], rows[chunk == k],
                  None if errs is None else errs[chunk == k]) for k in touched)


def _assemble(size, field, *pieces):
    # field 1: the rows, 2: their error estimates
    out = np.empty((size, 6), dtype=complex if field == 1 else float)
    for piece in pieces:
        out[piece[0]] = piece[field]
    return out


def _summary(result):
    return result[3]


def _report(n, summaries):
    """The FillReport of a fill of n pairs from its tasks' shares."""
    routes: dict[str, int] = {}
    for *_, task_routes in summaries:
        for key, count in task_routes.items():
            routes[key] = routes.get(key, 0) + count
    return report(n, sum(s[0] for s in summaries), max((s[1] for s in summaries), default=0.0),
                  sum(s[2] for s in summaries), **routes)


def six_pairs_distributed(k_p, k_m, rho, z, zp, *, method="fast", placement="across",
                          client=None, task_cost=None, progress=None, return_error=False,
                          explain=False, n_threads=0, **settings):
    """The six integrals of arbitrary pairs, computed on a dask.distributed cluster.

    The rows (and error estimates, and the report) equal those of
    ``six_pairs(k_p, k_m, rho, z, zp, method=method, placement=placement,
    return_error=..., explain=..., **settings)`` bit for bit, whatever the
    cluster, the task plan or the workers lost on the way (see
    `near_interface._cluster.tasks` and this module's docstring).

    Parameters
    ----------
    k_p, k_m, method, placement, return_error, explain, **settings
        As for `six_pairs`.
    n_threads : int, optional
        OpenMP threads per task (-); 0 or less takes the worker's count (see
        "Threads per worker" in the module's docstring).
    rho, z, zp : array_like or dask.array.Array of float, shape (n,)
        The pairs; scalars broadcast. Dask arrays are computed (on the
        cluster) before planning: the plan groups all pairs.
    client : distributed.Client or str, optional
        The cluster, or its scheduler's address. None runs `six_pairs` here.
    task_cost : float, optional
        Budget per task (see `plan_tasks`); default: the fill split into
        ``TASKS_PER_THREAD`` tasks per dask thread of the cluster, but none
        cheaper than ``MIN_TASK_COST``.
    progress : callable, optional
        Called as ``progress(done, n)`` with the number of rows received,
        once at the start and after every task (NumPy results only).

    Returns
    -------
    ndarray of complex128, shape (n, 6), or dask.array.Array
        Row i holds the six components of pair i. A Dask array (when any of
        `rho`, `z`, `zp` was one) has the pairs' chunks along the rows, is
        persisted on the cluster, and is never gathered here. Its futures
        belong to `client`: store it through that client (e.g.
        ``client.compute(rows.to_zarr(url, compute=False))``) or gather it
        (``client.compute(rows).result()``), or make the client the default.
        With an address for `client`, the client opened for it stays open as
        long as such an array is needed. With `return_error` and/or
        `explain`, a tuple as `six_pairs` returns it (the error estimates of
        the same kind as the rows; the report once every task is done).

    Raises
    ------
    ValueError, TypeError, RuntimeError, MemoryError
        As `six_pairs` (a task's exception is raised here).
    """
    dask_in = any(_is_dask(a) for a in (rho, z, zp))
    # Method and settings are checked here, before anything is sent.
    check_method(method, settings, explain)
    check_settings_of(method, k_p, k_m, settings, placement)
    wanted = dict(return_error=return_error, explain=explain)
    client, own_client = _client(client)
    try:
        if dask_in:
            import dask
            import dask.array as da

            arrays = da.broadcast_arrays(*(da.asarray(a) for a in (rho, z, zp)))
            chunks = arrays[0].chunks[0] if arrays[0].ndim == 1 else None
            if client is None:
                rho, z, zp = dask.compute(*arrays)
            else:
                rho, z, zp = client.gather(client.compute(arrays))
        rho, z, zp = _pairs(rho, z, zp, placement)
        n = len(rho)
        if client is None:
            result = six_pairs(k_p, k_m, rho, z, zp, method=method, placement=placement,
                               n_threads=n_threads, **wanted, **settings)
            if dask_in:
                parts = result if isinstance(result, tuple) else (result,)
                arrays = tuple(da.from_array(a, chunks=(chunks or (n,), 6)) for a in parts
                               if isinstance(a, np.ndarray))
                result = arrays + parts[len(arrays):]
                return result if len(result) > 1 else result[0]
            return result
        threads = sum(client.nthreads().values()) or 1
        tasks = plan_tasks(k_p, k_m, rho, z, zp, method=method, task_cost=task_cost,
                           n_tasks=TASKS_PER_THREAD * threads, whole_columns=return_error,
                           placement=placement, **settings)
        if dask_in:
            rows, errs, summaries = _fill_dask(client, tasks, k_p, k_m, method, settings, n,
                                               chunks or (n,), wanted, n_threads, placement)
        else:
            rows, errs, summaries = _fill_numpy(client, tasks, k_p, k_m, method, settings, n,
                                                progress, wanted, n_threads, placement)
        result = (rows,) + ((errs,) if return_error else ())
        if explain:
            result += (_report(n, summaries),)
        return result if len(result) > 1 else rows
    finally:
        if own_client and not dask_in:
            client.close()


@contextlib.contextmanager
def _graph_with_data(tasks):
    # The pairs go inside the graph on purpose (see "Fault tolerance" in the
    # module docstring): scattered data would be lost with its worker. Raise
    # the client's large-graph warning above what this fill sends.
    import dask

    size = sum(t.index.nbytes + t.take.nbytes + t.z.nbytes + t.zp.nbytes + t.rho.nbytes
               for t in tasks)
    with dask.config.set({"distributed.admin.large-graph-warning-threshold":
                          f"{max(10 * 2**20, 2 * size + 2**20)}B"}):
        yield


def _task_delayeds(tasks, k_p, k_m, method, settings, return_error, n_threads, name,
                   placement):
    import dask

    k_p, k_m = float(k_p), complex(k_m)
    return [dask.delayed(run_task, pure=True)(t, k_p, k_m, method, dict(settings), return_error,
                                              n_threads, placement,
                                              dask_key_name=f"{name}-task-{i}")
            for i, t in enumerate(tasks)]


def _fill_numpy(client, tasks, k_p, k_m, method, settings, n, progress, wanted, n_threads,
                placement):
    out = np.empty((n, 6), dtype=complex)
    err = np.empty((n, 6)) if wanted["return_error"] else None
    summaries = []
    name = f"near-interface-{uuid.uuid4().hex}"
    if progress is not None:
        progress(0, n)
    with _graph_with_data(tasks):
        futures = client.compute(_task_delayeds(tasks, k_p, k_m, method, settings,
                                                wanted["return_error"], n_threads, name,
                                                placement))
    done = 0
    try:
        for fut in _as_they_come(client, futures):
            index, rows, errs, summary = _result(fut)
            out[index] = rows
            if err is not None:
                err[index] = errs
            summaries.append(summary)
            fut.release()
            done += len(index)
            if progress is not None:
                progress(done, n)
    finally:
        client.cancel(futures)
    return out, err, summaries


def _as_they_come(client, futures):
    """The futures as they finish; RuntimeError once the cluster has had no
    worker for NO_WORKER_SECONDS."""
    from distributed import wait

    pending, alone_since = set(futures), None
    while pending:
        try:
            with client.as_current():
                done, pending = wait(pending, timeout=POLL_SECONDS,
                                     return_when="FIRST_COMPLETED")
        except TimeoutError:
            if client.nthreads():
                alone_since = None
            elif alone_since is None:
                alone_since = time.monotonic()
            elif time.monotonic() - alone_since > NO_WORKER_SECONDS:
                raise RuntimeError(f"no worker left on the cluster for {NO_WORKER_SECONDS:g} s: "
                                   f"{len(pending)} of {len(futures)} tasks not done") from None
            continue
        yield from done


def _result(fut):
    """A task's result, or one line where its workers died on it."""
    from distributed import KilledWorker

    try:
        return fut.result()
    except KilledWorker as e:
        raise RuntimeError(f"the cluster gave a task up: the workers that ran it died "
                           f"({e.allowed_failures + 1} times)") from None


def _fill_dask(client, tasks, k_p, k_m, method, settings, n, chunks, wanted, n_threads,
               placement):
    import dask
    import dask.array as da

    name = f"near-interface-{uuid.uuid4().hex}"
    edges = np.concatenate([[0], np.cumsum(chunks)]).astype(np.int64)
    n_chunks = len(chunks)
    pieces = [[] for _ in range(n_chunks)]
    delayeds = _task_delayeds(tasks, k_p, k_m, method, settings, wanted["return_error"],
                              n_threads, name, placement)
    for i, (t, d) in enumerate(zip(tasks, delayeds)):
        touched = np.unique(np.searchsorted(edges, t.index, side="right") - 1)
        split = dask.delayed(_split_rows, pure=True, nout=len(touched))(
            d, edges, touched, dask_key_name=f"{name}-split-{i}")
        for j, k in enumerate(touched):
            pieces[k].append(split[j])

    def assembled(field, label, dtype):
        blocks = [da.from_delayed(dask.delayed(_assemble, pure=True)(
                      int(chunks[k]), field, *pieces[k], dask_key_name=f"{name}-{label}-{k}"),
                      shape=(int(chunks[k]), 6), dtype=dtype)
                  for k in range(n_chunks)]
        return blocks[0] if n_chunks == 1 else da.concatenate(blocks, axis=0)

    wanted_out = [assembled(1, "rows", complex)]
    if wanted["return_error"]:
        wanted_out.append(assembled(2, "errors", float))
    if wanted["explain"]:
        wanted_out += [dask.delayed(_summary, pure=True)(d, dask_key_name=f"{name}-summary-{i}")
                       for i, d in enumerate(delayeds)]
    with _graph_with_data(tasks):
        persisted = client.persist(wanted_out)
    rows = persisted[0]
    errs = persisted[1] if wanted["return_error"] else None
    summaries = client.gather(client.compute(persisted[1 + bool(errs is not None):])) \
        if wanted["explain"] else []
    return rows, errs, summaries
