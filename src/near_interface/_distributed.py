"""Fills on a ``dask.distributed`` cluster, with the single-machine answer bit for bit.

`six_pairs_distributed` takes the same pairs and settings as `six_pairs`, plans
the work as tasks of whole columns (or of distinct triples on the fast
engine and the six-point path), runs them on the cluster's workers and hands the rows back in the
caller's order: a NumPy array, or a Dask array persisted on the cluster when
the pairs came as Dask arrays. Without a client it is `six_pairs` itself.

The fast method is not planned here: its tables in rho span columns and need
the whole fill in one place, so the tasks evaluate every distinct triple on
the engine per pair (`six_fast`). Its rows equal those of `six_fast`, and
those of `six_pairs` bit for bit where its planner takes the per-pair route
and within the error estimates elsewhere (columns, tables).

Why the answer does not change
------------------------------
A row of the fast engine or the six-point path depends only on its own triple
and the settings,
so any split of the distinct triples gives the same rows. A row of the column
path depends on its column's rule, and that rule is built from the column's
rho and the smallest ``z - zp`` of the members handed in (``s_min``); it does
not depend on the other columns of the call, on the order of the members or on
the thread count. So a task that holds whole columns gives the same rows as one
call over everything. A column too large for one task is split by members, and
every part that lacks the column's closest member (smallest ``z - zp``) gets it
appended as an extra member whose row is dropped: each part's rule then sees
the whole column's ``s_min`` and is the whole column's rule. Members repeated
exactly are evaluated once (their rows are equal anyway).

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

Dask and distributed are imported only inside the functions that need them:
``import near_interface`` works without them (``pip install
'near_interface[distributed]'`` adds them).
"""

from __future__ import annotations

import contextlib
import heapq
import math
import os
import uuid
from dataclasses import dataclass

import numpy as np

from near_interface._front import (
    _pairs,
    column_nodes,
    group_triples,
    six_batch,
    six_columns,
    six_fast,
    six_pairs,
)

__all__ = [
    "Task",
    "cluster_client",
    "column_nodes",
    "local_cluster",
    "plan_tasks",
    "six_pairs_distributed",
]

# Building a column's rule and factors costs about as much per node as this
# many member sums (J0 or a Hankel function and two branch-cut roots per node
# against one complex exponential per member; measured ~100 ns against ~3 ns
# per node on an AVX2 core).
COLUMN_SETUP_MEMBERS = 35.0
# Tasks per dask thread of the cluster: enough that the scheduler can even out
# the estimates' errors and that a lost worker costs little work, ...
TASKS_PER_THREAD = 4
# ... but no task cheaper than about 0.1 s of one core, so that the scheduler's
# per-task overhead (a few ms) stays a few percent. Units: member-nodes for
# the column path (~3 ns each), distinct triples for the six-point path
# (~1.7 ms each) and for the fast engine (~0.12 ms each).
MIN_TASK_COST = {"columns": 3e7, "batch": 60.0, "fast": 800.0}


# ------------------------------------------------------------------ planning

@dataclass(frozen=True, eq=False)
class Task:
    """One module call of a planned fill.

    Attributes
    ----------
    index : ndarray of int64, shape (m,)
        The caller's pair indices whose rows this task gives.
    take : ndarray of int64, shape (m,)
        Row of the call's result for each entry of `index`.
    rho : ndarray of float64
        Column distances (columns) or the distinct triples' rho (batch).
    offsets : ndarray of int64 or None
        Column offsets into `z`, `zp` (columns only).
    z, zp : ndarray of float64
        Member heights of the call (columns, including any appended closest
        member) or the distinct triples' heights (batch).
    cost : float
        Estimated cost: member-nodes (columns) or distinct triples (batch).
    columns : ndarray of int64
        The plan's column numbers held (columns; distinct rho in ascending
        order); a split column's parts all carry its number.
    split : bool
        Whether this task holds a part of a split column.
    """

    index: np.ndarray
    take: np.ndarray
    rho: np.ndarray
    offsets: np.ndarray | None
    z: np.ndarray
    zp: np.ndarray
    cost: float
    columns: np.ndarray
    split: bool


def _concat_ranges(starts, ends):
    """Concatenation of arange(s, e) over the pairs, as int64."""
    starts = np.asarray(starts, np.int64)
    lens = np.asarray(ends, np.int64) - starts
    total = int(lens.sum())
    if total == 0:
        return np.zeros(0, np.int64)
    shift = np.repeat(starts - np.concatenate([[0], np.cumsum(lens)[:-1]]), lens)
    return shift + np.arange(total, dtype=np.int64)


def _lpt(costs, n_bins):
    """Longest-processing-time packing: the costliest item first, into the lightest bin.

    Returns the bin of every item. Any two bins differ by at most the largest
    item's cost (the last item placed in the heaviest bin went to the bin that
    was lightest then).
    """
    bins = np.empty(len(costs), np.int64)
    heap = [(0.0, b) for b in range(n_bins)]
    for i in np.argsort(-np.asarray(costs), kind="stable"):
        load, b = heapq.heappop(heap)
        bins[i] = b
        heapq.heappush(heap, (load + float(costs[i]), b))
    return bins


def plan_tasks(k_p, k_m, rho, z, zp, *, method="fast", task_cost=None, n_tasks=None,
               **settings) -> list[Task]:
    """Plan a fill as tasks of about equal estimated cost.

    Exactly repeated pairs are evaluated once. On the column path the distinct
    members are grouped by exact rho; a column whose estimated cost
    ``K * (members + COLUMN_SETUP_MEMBERS)`` is at most the task budget stays
    whole in one task, and a larger one is split into ``ceil(cost / budget)``
    parts of equal member count, each given the column's closest member (see
    the module docstring). On the six-point path the distinct triples are cut
    into runs of equal length. The pieces are packed costliest first into the
    lightest of ``ceil(total / budget)`` tasks, so no task exceeds the
    budget by more than its largest piece (itself at most the budget, so at
    most twice the budget) and any two tasks differ by at most the largest
    piece: with pieces at most a quarter of the budget, tasks agree to within
    a factor of 5/3. The fast engine is planned like the six-point path.

    Parameters
    ----------
    k_p, k_m, rho, z, zp, method, **settings
        As for `six_pairs`; only ``lam_mult``, ``p`` and ``order`` enter the
        column estimate.
    task_cost : float, optional
        The budget per task (member-nodes, or distinct triples for batch).
        Default: the total over `n_tasks`, but at least ``MIN_TASK_COST``.
    n_tasks : int, optional
        Tasks to aim at when `task_cost` is not given (default 1).

    Returns
    -------
    list of Task
        Every caller index appears in exactly one task's `index`.
    """
    if method not in MIN_TASK_COST:
        raise ValueError(f"method must be 'fast', 'columns' or 'batch', not {method!r}")
    rho, z, zp = _pairs(rho, z, zp)
    if len(rho) == 0:
        return []
    g = group_triples(rho, z, zp)
    first = g.first()
    t_rho, t_z, t_zp = rho[first], z[first], zp[first]
    n_trip = g.n_groups
    # caller indices of distinct triple t: g.order[g.starts[t]:g.starts[t + 1]]

    if method != "columns":
        total = float(n_trip)
        budget = _budget(total, task_cost, n_tasks, method)
        n_bins = min(n_trip, max(1, math.ceil(total / budget)))
        edges = np.linspace(0, n_trip, n_bins + 1).round().astype(np.int64)
        tasks = []
        for a, b in zip(edges[:-1], edges[1:]):
            if b == a:
                continue
            counts = np.diff(g.starts[a:b + 1])
            tasks.append(Task(index=g.order[g.starts[a]:g.starts[b]],
                              take=np.repeat(np.arange(b - a, dtype=np.int64), counts),
                              rho=t_rho[a:b], offsets=None, z=t_z[a:b], zp=t_zp[a:b],
                              cost=float(b - a), columns=np.zeros(0, np.int64), split=False))
        return tasks

    # Distinct triples come sorted by rho, then z, zp: columns are runs of
    # equal rho (NaN never equals itself, so each NaN is a column of its own).
    change = np.ones(n_trip, bool)
    change[1:] = t_rho[1:] != t_rho[:-1]
    c_start = np.flatnonzero(change)
    c_end = np.append(c_start[1:], n_trip)
    n_col = len(c_start)
    s = t_z - t_zp
    s_min = np.minimum.reduceat(s, c_start)
    members = c_end - c_start
    nodes = column_nodes(t_rho[c_start], s_min, k_p, k_m,
                         **{k: settings[k] for k in ("lam_mult", "p", "order") if k in settings})
    col_cost = nodes * (members + COLUMN_SETUP_MEMBERS)
    budget = _budget(float(col_cost.sum()), task_cost, n_tasks, method)

    # Pieces: (column, first member, end member) in distinct-triple numbering.
    parts = np.where(col_cost > budget, np.ceil(col_cost / budget), 1).astype(np.int64)
    parts = np.minimum(parts, members)
    p_col = np.repeat(np.arange(n_col), parts)
    p_k = _concat_ranges(np.zeros(n_col, np.int64), parts)
    p_lo = c_start[p_col] + (members[p_col] * p_k) // parts[p_col]
    p_hi = c_start[p_col] + (members[p_col] * (p_k + 1)) // parts[p_col]
    # The closest member of each column; NaN-free columns only matter (a NaN
    # height is refused by the module anyway).
    closest = np.array([c_start[c] + int(np.nanargmin(s[c_start[c]:c_end[c]]))
                        if parts[c] > 1 else c_start[c] for c in range(n_col)], np.int64)
    pinned = (parts[p_col] > 1) & ~((p_lo <= closest[p_col]) & (closest[p_col] < p_hi))
    p_cost = nodes[p_col] * (p_hi - p_lo + pinned + COLUMN_SETUP_MEMBERS)

    n_bins = min(len(p_cost), max(1, math.ceil(float(p_cost.sum()) / budget)))
    bins = _lpt(p_cost, n_bins)
    tasks = []
    for b in range(n_bins):
        sel = np.flatnonzero(bins == b)  # pieces in column order
        if len(sel) == 0:
            continue
        lo, hi, pin = p_lo[sel], p_hi[sel], pinned[sel]
        sizes = hi - lo + pin
        offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        trip = _concat_ranges(lo, hi)
        # the call's members: each piece's own triples, then its pinned member
        call_trip = np.empty(int(offsets[-1]), np.int64)
        own = np.ones(len(call_trip), bool)
        own[offsets[1:][pin] - 1] = False
        call_trip[own] = trip
        call_trip[~own] = closest[p_col[sel][pin]]
        # rows: every caller index of every own triple
        counts = np.diff(g.starts)[trip]
        rows_of_trip = np.flatnonzero(own)
        tasks.append(Task(index=g.order[_concat_ranges(g.starts[trip], g.starts[trip + 1])],
                          take=np.repeat(rows_of_trip, counts),
                          rho=t_rho[c_start[p_col[sel]]], offsets=offsets,
                          z=t_z[call_trip], zp=t_zp[call_trip],
                          cost=float(p_cost[sel].sum()), columns=p_col[sel],
                          split=bool((parts[p_col[sel]] > 1).any())))
    return tasks


def _budget(total, task_cost, n_tasks, method):
    if task_cost is not None:
        if not task_cost > 0:
            raise ValueError("task_cost must be positive")
        return float(task_cost)
    n = max(1, int(n_tasks or 1))
    return max(total / n, MIN_TASK_COST[method])


def run_task(task: Task, k_p, k_m, method, settings):
    """Evaluate one task (on a worker); returns (caller indices, their rows)."""
    if method == "columns":
        rows = six_columns(k_p, k_m, task.rho, task.offsets, task.z, task.zp, **settings)
    elif method == "fast":
        rows = six_fast(k_p, k_m, task.rho, task.z, task.zp, **settings)[0]
    else:
        rows = six_batch(k_p, k_m, task.rho, task.z, task.zp, **settings)
    return task.index, rows[task.take]


# ------------------------------------------------------------------ clusters

def local_cluster(n_workers, *, threads_per_worker=1, omp_threads=None, **kwargs):
    """A LocalCluster of `n_workers` processes that share this machine's cores.

    Each worker runs `threads_per_worker` dask threads and each module call
    `omp_threads` OpenMP threads (default: the usable cores divided by
    ``n_workers * threads_per_worker``, at least 1), set as the workers'
    ``OMP_NUM_THREADS``. Other keyword arguments go to LocalCluster (the
    dashboard is off unless `dashboard_address` is given).
    """
    import dask
    from distributed import LocalCluster

    if omp_threads is None:
        omp_threads = max(1, len(os.sched_getaffinity(0)) // (n_workers * threads_per_worker))
    kwargs.setdefault("dashboard_address", None)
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
        with Client(scheduler, set_as_default=False) as client:
            yield client
        return
    with local_cluster(int(workers)) as cluster, Client(cluster, set_as_default=False) as client:
        yield client


def _client(client):
    if isinstance(client, str):
        from distributed import Client

        return Client(client, set_as_default=False), True
    return client, False


# ------------------------------------------------------------------ the fill

def _is_dask(a):
    return hasattr(a, "__dask_graph__") and hasattr(a, "chunks")


def _split_rows(result, edges, touched):
    # On a worker: a task's rows cut into the output chunks it touches.
    index, rows = result
    chunk = np.searchsorted(edges, index, side="right") - 1
    return tuple((index[chunk == k] - edges[k], rows[chunk == k]) for k in touched)


def _assemble(size, *pieces):
    out = np.empty((size, 6), dtype=complex)
    for pos, rows in pieces:
        out[pos] = rows
    return out


def six_pairs_distributed(k_p, k_m, rho, z, zp, *, method="fast", client=None,
                          task_cost=None, progress=None, **settings):
    """The six integrals of arbitrary pairs, computed on a dask.distributed cluster.

    The rows equal those of ``six_pairs(k_p, k_m, rho, z, zp, method=method,
    **settings)`` bit for bit (for the fast method: those of `six_fast`, each
    triple per pair; see the module's docstring), whatever the cluster, the task
    plan or the workers lost on the way.

    Parameters
    ----------
    k_p, k_m, method, **settings
        As for `six_pairs`.
    rho, z, zp : array_like or dask.array.Array of float, shape (n,)
        The pairs; scalars broadcast. Dask arrays are computed (on the
        cluster) before planning: the plan groups all pairs by rho.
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
        (``client.compute(rows).result()``), or make the client the default. With an address for `client`,
        the client opened for it stays open as long as such an array is
        needed.

    Raises
    ------
    ValueError, TypeError, RuntimeError, MemoryError
        As `six_pairs` (a task's exception is raised here).
    """
    dask_in = any(_is_dask(a) for a in (rho, z, zp))
    # Settings and method are checked here, before anything is sent.
    six_pairs(k_p, k_m, np.zeros(0), np.zeros(0), np.zeros(0), method=method, **settings)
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
        rho, z, zp = _pairs(rho, z, zp)
        n = len(rho)
        if client is None:
            rows = six_pairs(k_p, k_m, rho, z, zp, method=method, **settings)
            if dask_in:
                return da.from_array(rows, chunks=(chunks or (n,), 6))
            return rows
        threads = sum(client.nthreads().values()) or 1
        tasks = plan_tasks(k_p, k_m, rho, z, zp, method=method, task_cost=task_cost,
                           n_tasks=TASKS_PER_THREAD * threads, **settings)
        if dask_in:
            return _fill_dask(client, tasks, k_p, k_m, method, settings, n, chunks or (n,))
        return _fill_numpy(client, tasks, k_p, k_m, method, settings, n, progress)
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


def _task_delayeds(tasks, k_p, k_m, method, settings, name):
    import dask

    k_p, k_m = float(k_p), complex(k_m)
    return [dask.delayed(run_task, pure=True)(t, k_p, k_m, method, dict(settings),
                                              dask_key_name=f"{name}-task-{i}")
            for i, t in enumerate(tasks)]


def _fill_numpy(client, tasks, k_p, k_m, method, settings, n, progress):
    from distributed import as_completed

    out = np.empty((n, 6), dtype=complex)
    name = f"near-interface-{uuid.uuid4().hex}"
    if progress is not None:
        progress(0, n)
    with _graph_with_data(tasks):
        futures = client.compute(_task_delayeds(tasks, k_p, k_m, method, settings, name))
    done = 0
    try:
        for fut in as_completed(futures, loop=client.loop):
            index, rows = fut.result()
            out[index] = rows
            fut.release()
            done += len(index)
            if progress is not None:
                progress(done, n)
    finally:
        client.cancel(futures)
    return out


def _fill_dask(client, tasks, k_p, k_m, method, settings, n, chunks):
    import dask
    import dask.array as da

    name = f"near-interface-{uuid.uuid4().hex}"
    edges = np.concatenate([[0], np.cumsum(chunks)]).astype(np.int64)
    n_chunks = len(chunks)
    pieces = [[] for _ in range(n_chunks)]
    for i, (t, d) in enumerate(zip(tasks, _task_delayeds(tasks, k_p, k_m, method, settings,
                                                         name))):
        touched = np.unique(np.searchsorted(edges, t.index, side="right") - 1)
        split = dask.delayed(_split_rows, pure=True, nout=len(touched))(
            d, edges, touched, dask_key_name=f"{name}-split-{i}")
        for j, k in enumerate(touched):
            pieces[k].append(split[j] if len(touched) > 1 else split)
    blocks = [da.from_delayed(dask.delayed(_assemble, pure=True)(
                  int(chunks[k]), *pieces[k], dask_key_name=f"{name}-rows-{k}"),
                  shape=(int(chunks[k]), 6), dtype=complex)
              for k in range(n_chunks)]
    arr = blocks[0] if n_chunks == 1 else da.concatenate(blocks, axis=0)
    with _graph_with_data(tasks):
        return client.persist(arr)
