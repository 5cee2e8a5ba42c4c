"""Task plans of a fill: its pairs cut into tasks of about equal cost, each run on its own.

`plan_tasks` cuts a fill into `Task` s, and `run_task` evaluates one (on a
cluster's worker: see `near_interface._cluster.distributed`, which hands them out).
The tasks' rows put together in the caller's order are those of `six_pairs`.

The fast method's tasks are parts of the fill planner's plan: the distinct
triples are planned here by `plan_fill`, as `six_pairs` plans them, and the
plan's units of work (`FillPlan.units`: their costs, whatever their routes)
are packed into tasks, each the plan's part of its units (`FillPlan.part`),
run by the planner's own `run_plan` (see `near_interface._planner`).

Why the answer does not change
------------------------------
A row of the fast engine or the six-point path depends only on its own triple
and the settings, so any split of the distinct triples gives the same rows.
A unit of the fast plan depends on the unit alone, and a task runs each of
its units exactly as `six_pairs` does, so the rows, error estimates and route
counts of all tasks together are those of the whole plan. A fast column's
rule depends on all its members (its corners, depth makers and checks), so a
column larger than a task goes in shares: each share carries the heights of
all the column's members, makes the column's rule from them and evaluates
only the work its own members need (`fast_six_column_share`). A row of the column
path depends on its column's rule, and that rule is built from the column's
rho and the smallest ``z - zp`` of the members handed in (``s_min``); it does
not depend on the other columns of the call, on the order of the members or on
the thread count. So a task that holds whole columns gives the same rows as one
call over everything. A column too large for one task is split by members, and
every part that lacks the column's closest member (smallest ``z - zp``) gets it
appended as an extra member whose row is dropped: each part's rule then sees
the whole column's ``s_min`` and is the whole column's rule. Members repeated
exactly are evaluated once (their rows are equal anyway).
"""

from __future__ import annotations

import heapq
import math
from dataclasses import dataclass

import numpy as np

from near_interface._front import batch_errors, column_errors, column_nodes, six_batch, six_columns
from near_interface._grouping import concat_ranges, distinct_triples, group_triples, run_edges
from near_interface._planner import FillPlan, plan_fill, run_plan, worst_error

__all__ = ["Task", "batch_tasks", "column_tasks", "fast_tasks", "run_batch_task",
           "run_column_task", "run_fast_task"]

# Building a column's rule and factors costs about as much per node as this
# many member sums (J0 or a Hankel function and two branch-cut roots per node
# against one complex exponential per member; measured ~100 ns against ~3 ns
# per node on an AVX2 core).
COLUMN_SETUP_MEMBERS = 35.0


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
        Column distances (columns) or the distinct triples' rho (batch, fast).
    offsets : ndarray of int64 or None
        Column offsets into `z`, `zp` (columns only).
    z, zp : ndarray of float64
        Member heights of the call (columns, including any appended closest
        member) or the distinct triples' heights (batch, fast).
    cost : float
        Estimated cost: member-nodes (columns), distinct triples (batch) or
        evaluations of the engine per pair (fast).
    columns : ndarray of int64
        The plan's column numbers held (columns; distinct rho in ascending
        order); a split column's parts all carry its number.
    split : bool
        Whether this task holds a part of a split column.
    plan : FillPlan or None
        The fast method's part of the fill plan over this task's distinct
        triples `rho`, `z`, `zp`.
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
    plan: FillPlan | None = None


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


# A method's task planner takes the media, the pairs (rho and their
# height-factor heights z, zp; at least one pair), the settings as given, the
# budget (task_cost, n_tasks) and whole_columns, and returns its Tasks; its
# runner evaluates one Task at the full settings (defaults filled in); see
# `near_interface._methods`.

def fast_tasks(k_p, k_m, rho, z, zp, settings, task_cost, n_tasks, whole_columns):
    """The fast method's tasks: parts of the fill's plan (see `_fast_tasks`)."""
    # found as `six_pairs` finds them: no sort of the pairs
    d = distinct_triples(rho, z, zp)
    return _fast_tasks(k_p, d.inverse, rho[d.first], z[d.first], zp[d.first], task_cost,
                       n_tasks)


def batch_tasks(k_p, k_m, rho, z, zp, settings, task_cost, n_tasks, whole_columns):
    """The six-point path's tasks (see `_batch_tasks`)."""
    g = group_triples(rho, z, zp)
    first = g.first()
    return _batch_tasks(g, rho[first], z[first], zp[first], task_cost, n_tasks)


def column_tasks(k_p, k_m, rho, z, zp, settings, task_cost, n_tasks, whole_columns):
    """The column path's tasks (see `_column_tasks`)."""
    g = group_triples(rho, z, zp)
    first = g.first()  # the distinct triples, sorted by rho
    return _column_tasks(k_p, k_m, g, rho[first], z[first], zp[first], task_cost, n_tasks,
                         whole_columns, settings)


def run_fast_task(task, k_p, k_m, settings, return_error, placement):
    """Rows, estimates and report share of a task of the fast method: its
    part of the fill's plan, as `six_pairs` runs it."""
    rows, errs, routes = run_plan(task.plan, k_p, k_m, task.rho, task.z, task.zp,
                                  settings["rtol"], placement=placement)
    return rows, errs, (len(task.rho), *worst_error(rows, errs), routes)


def run_column_task(task, k_p, k_m, settings, return_error, placement):
    """Rows and estimates (None unless `return_error`) of a column-path task."""
    call = (k_p, k_m, task.rho, task.offsets, task.z, task.zp)
    rows = six_columns(*call, **settings)
    errs = column_errors(rows, *call, settings) if return_error else None
    return rows, errs, None


def run_batch_task(task, k_p, k_m, settings, return_error, placement):
    """Rows and estimates (None unless `return_error`) of a six-point task."""
    call = (k_p, k_m, task.rho, task.z, task.zp)
    rows = six_batch(*call, **settings)
    errs = batch_errors(rows, *call, settings) if return_error else None
    return rows, errs, None


def _batch_tasks(g, rho, z, zp, task_cost, n_tasks):
    """Tasks of the six-point path: runs of equal length of the distinct triples."""
    n_trip = g.n_groups
    total = float(n_trip)
    budget = _budget(total, task_cost, n_tasks, "batch")
    n_bins = min(n_trip, max(1, math.ceil(total / budget)))
    edges = np.linspace(0, n_trip, n_bins + 1).round().astype(np.int64)
    tasks = []
    for a, b in zip(edges[:-1], edges[1:]):
        if b == a:
            continue
        index, take = _caller_rows(g, np.arange(a, b))
        tasks.append(Task(index=index, take=take, rho=rho[a:b], offsets=None, z=z[a:b],
                          zp=zp[a:b], cost=float(b - a), columns=np.zeros(0, np.int64),
                          split=False))
    return tasks


def _column_tasks(k_p, k_m, g, rho, z, zp, task_cost, n_tasks, whole_columns, settings):
    """Tasks of the column path: whole columns, and parts of those over the
    budget, each part with the column's closest member (see `plan_tasks`)."""
    # Distinct triples come sorted by rho, then z, zp: columns are runs of equal rho.
    c_edges = run_edges(rho)
    c_start, c_end = c_edges[:-1], c_edges[1:]
    n_col = len(c_start)
    s = z - zp
    s_min = np.minimum.reduceat(s, c_start)
    members = c_end - c_start
    nodes = column_nodes(rho[c_start], s_min, k_p, k_m,
                         **{k: settings[k] for k in ("lam_mult", "p", "order") if k in settings})
    col_cost = nodes * (members + COLUMN_SETUP_MEMBERS)
    budget = _budget(float(col_cost.sum()), task_cost, n_tasks, "columns")

    # Pieces: (column, first member, end member) in distinct-triple numbering.
    parts = np.where((col_cost > budget) & (not whole_columns), np.ceil(col_cost / budget),
                     1).astype(np.int64)
    parts = np.minimum(parts, members)
    p_col = np.repeat(np.arange(n_col), parts)
    p_k = concat_ranges(np.zeros(n_col, np.int64), parts)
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
        trip = concat_ranges(lo, hi)
        # the call's members: each piece's own triples, then its pinned member
        call_trip = np.empty(int(offsets[-1]), np.int64)
        own = np.ones(len(call_trip), bool)
        own[offsets[1:][pin] - 1] = False
        call_trip[own] = trip
        call_trip[~own] = closest[p_col[sel][pin]]
        # rows: every caller index of every own triple, from the own members' rows
        index, take = _caller_rows(g, trip)
        tasks.append(Task(index=index, take=np.flatnonzero(own)[take],
                          rho=rho[c_start[p_col[sel]]], offsets=offsets,
                          z=z[call_trip], zp=zp[call_trip],
                          cost=float(p_cost[sel].sum()), columns=p_col[sel],
                          split=bool((parts[p_col[sel]] > 1).any())))
    return tasks


def _caller_rows(g, trip):
    """The caller's indices of the distinct triples `trip`, and for each the
    position of its triple in `trip`."""
    return (g.order[concat_ranges(g.starts[trip], g.starts[trip + 1])],
            np.repeat(np.arange(len(trip), dtype=np.int64), np.diff(g.starts)[trip]))


def _fast_tasks(k_p, inverse, rho, z, zp, task_cost, n_tasks):
    """Tasks of the fast method: the fill's plan (`plan_fill` on the distinct
    triples rho, z, zp, as `six_pairs` makes it; pair i is triple
    ``inverse[i]``) cut into parts of whole units (`FillPlan.units`), packed
    like the column path's pieces."""
    plan = plan_fill(k_p, rho, z, zp)
    total = plan.cost()
    budget = _budget(total, task_cost, n_tasks, "fast")
    units = plan.units(budget)
    n_bins = min(len(units.costs), max(1, math.ceil(total / budget)))
    bins = _lpt(units.costs, n_bins)
    parts = []
    for b in range(n_bins):
        held = np.flatnonzero(bins == b)
        if len(held):
            parts.append((*plan.part(units, held, z, zp), float(units.costs[held].sum()),
                          bool(units.shared[held].any())))
    rows = _pairs_of_parts(inverse, [trip for _, trip, _, _ in parts], len(rho))
    return [Task(index=index, take=take, rho=rho[trip], offsets=None, z=z[trip], zp=zp[trip],
                 cost=cost, columns=np.zeros(0, np.int64), split=split, plan=part)
            for (part, trip, cost, split), (index, take) in zip(parts, rows)]


def _pairs_of_parts(inverse, parts, n_trip):
    """For each part (an index array of the n_trip distinct triples, each
    triple in exactly one part), the caller's indices of its triples' pairs,
    ascending, and for each the position of its triple in the part: a stable
    grouping of the pairs by part, no sort of their triples."""
    owner = np.zeros(n_trip, np.min_scalar_type(max(len(parts) - 1, 0)))
    at = np.zeros(n_trip, np.int64)
    for k, trip in enumerate(parts):
        owner[trip] = k
        at[trip] = np.arange(len(trip))
    pair_owner = owner[inverse]
    edges = np.concatenate([[0], np.cumsum(np.bincount(pair_owner, minlength=len(parts)))])
    # a radix sort for owners of 16 bits or fewer
    order = np.argsort(pair_owner, kind="stable")
    del pair_owner
    return [(order[a:b].astype(np.int64), at[inverse[order[a:b]]])
            for a, b in zip(edges[:-1], edges[1:])]


def _budget(total, task_cost, n_tasks, method):
    if task_cost is not None:
        if not task_cost > 0:
            raise ValueError("task_cost must be positive")
        return float(task_cost)
    # the records hold this module's planners, so they are looked up here
    from near_interface._methods import METHODS

    n = max(1, int(n_tasks or 1))
    return max(total / n, METHODS[method].min_task_cost)
