"""The box route of the fill planner: tensor Chebyshev interpolants over boxes
of (rho, z, zp), for triples that share neither a rho nor a height pair
(inclined wires, several quadrature points per segment).

Plan (from the triples alone): the bounding box of the candidate triples is
cut in halves, along the axis that most exceeds its limit, until every box is
admissible (see `_worst_axis`); a box with fewer than `BOX_MIN_PAIRS` triples
is not cut further and its triples go per pair, since its nodes would cost
more than they save; so do the triples of an admissible box that share too
few heights (`BOX_MIN_SHARING`).

Build (per box, from the engine's column entry): the function interpolated is
f = values / phase, the phase e^(i k_m zp - i k_p sqrt(rho^2 + z^2)) taking
out the decay and oscillation in the lower medium and the far field's phase
above. Nodes are Chebyshev-Lobatto points in (u, z, zp), u = asinh(rho / s)
with s the box's smallest separation z - zp: log rho where rho >> s, rho / s
where rho << s, so that the singularities at rho = +-i (z - zp) stay pi/2 off
the real u axis. One column per rho node, its members the (z, zp) grid:
1. pilots: the two end columns on a `BOX_PILOT`^2 height grid (`BOX_LEVELS[-1]`
   along an axis whose last coefficients are still too large) fix the number
   of z and zp nodes: the fewest whose last two coefficients lie below the
   target (the ends are evaluated again on that grid unless it is nested in
   the pilots');
2. rho: levels of `BOX_LEVELS` columns, each holding the last, until the last
   two coefficients along rho lie below the target too;
3. the coefficients are cut back per axis as far as the dropped ones sum to
   less than the target (the evaluation costs the product of the kept
   counts), and the box is checked at `BOX_CHECKS` random members against the
   engine.
The target is `BOX_SAFETY` rtol times the smaller values of the pilots
(their `BOX_QUANTILE` quantile per component). The steps at the nodes run in
the compiled module, one call each: the phase taken out (`fast_box_divide`),
the target and the height counts (`fast_box_pilots`), a rho level's test
(`fast_box_resolved`), and the coefficients with their cut and estimate
(`fast_box_tables`, of the boxes whose builds finish together); here only
the order of the steps.

Errors: per component, the box's estimate in f is the last two coefficients
along each axis, the dropped ones and the nodes' own estimates, summed; times
|phase| it is a row's estimate. A box whose check misses by more than that
estimate plus the engine's, or that needs more nodes than the last level,
fails and its triples go per pair; so does each triple whose estimate exceeds
rtol of its own values (a component near one of its zeros).

Everything is decided from the triples and the media (the checks' seed is
fixed per box), so rows do not depend on the thread count, on the caller's
order or on which other boxes are evaluated with it.
Lengths are in the caller's unit, wavenumbers in its inverse.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
import functools
import itertools

import numpy as np

from near_interface._planner.chebyshev import lobatto
from near_interface._fast import (fast_box_divide, fast_box_pilots, fast_box_resolved,
                                  fast_box_rows, fast_box_tables, fast_six_columns,
                                  fast_six_pairs, rtol_range)
from near_interface._grouping import steps
from near_interface._work import MAX_CHUNK_MEMBERS, omp_threads, thread_count, threads_for

# A box costs as much as 300 to 500 pairs on the engine (its columns, about
# 20, each with the engine on its corners; measured at rtol 1e-8 on wet
# ground and sea water, bench_boxes.py): from this many triples it is at least
# 2x cheaper than the engine per pair.
BOX_MIN_PAIRS = 1000
# A box's work in evaluations of the engine per pair, as the cluster's task
# packer weighs it: about 400 (its node columns).
BOX_COST = 400.0
# Admissible box: its extent in u = asinh(rho / s) at most log(BOX_RATIO) ...
BOX_RATIO = 2.0
# ... and in rho at most this many wavelengths 2 pi / k_p of the upper medium;
BOX_WAVELENGTHS = 0.5
# its extent in z and in zp at most this many wavelengths, and at most
# BOX_HEIGHT_REACH times the box's smallest distance sqrt(rho^2 + (z - zp)^2),
# which keeps the singularity at that distance outside the nodes' reach.
BOX_HEIGHT_WAVELENGTHS = 1.5
BOX_HEIGHT_REACH = 3.0
# A box's series is contracted over z or over zp once per distinct value,
# then summed at each triple over the other two axes (`fast_box_rows`): it
# pays for its nodes where its triples share their heights, at least this
# many to a distinct z or zp on average (a pair of wires: one per segment of
# the other wire). Triples that share none (random triples) each cost the
# whole series, half a pair on the engine at 1e-8: boxes of 1,100 to 1,600
# of 20,000 random triples took as long as the engine per pair on one thread
# and twice as long on eight, and those triples go per pair.
BOX_MIN_SHARING = 8
# Nested Chebyshev-Lobatto levels per axis (2^k + 1 nodes: each level holds
# the last), and the pilots' first height grid.
BOX_LEVELS = (5, 9, 17, 33)
BOX_PILOT = 17
# Random members checked per box against the engine at the tighter tolerance.
BOX_CHECKS = 4
BOX_SEED = 20261216
# The box aims at this fraction of rtol of its smaller values, and the nodes
# and checks are evaluated this much tighter than rtol (but not beyond 1e-14).
BOX_SAFETY = 0.1
BOX_TIGHTER = 1e-3
BOX_QUANTILE = 0.05
# One thread's work on the boxes' nodes, for the threads of their calls: the
# column entry's rule per column (the engine at the column's corners, at the
# nodes' tolerance) and each node's member sums, measured on wet ground (12
# to 36 columns of 3,400 to 7,900 nodes in all: 0.9 to 1.0 ms a column).
NODE_COLUMN_SECONDS = 1e-3
NODE_SECONDS = 1e-6
# Builds in flight at once: each holds up to 33^3 nodes of six complex
# components (3.4 MB) until it finishes, so that many bound the route's
# memory whatever the number of boxes, and still make one call of 16 boxes'
# node columns where there were 16 calls.
BOXES_TOGETHER = 16
# One thread's work on a check of a box, the engine per pair at the nodes'
# tolerance.
CHECK_SECONDS = 1e-4
@dataclasses.dataclass(frozen=True)
class Box:
    """A box of the plan: its triples (indices, ascending) and their bounding
    box, lo = (rho, z, zp) smallest and hi largest."""

    members: np.ndarray
    lo: tuple[float, float, float]
    hi: tuple[float, float, float]

    @property
    def separation(self) -> float:
        """The smallest z - zp, the scale of u = asinh(rho / s) (but at least
        1e-9 of the largest rho, which keeps u finite on the interface)."""
        return max(self.lo[1] - self.hi[2], 1e-9 * self.hi[0])

    def u(self, rho):
        """The coordinate the rho nodes are even in: asinh(rho / s)."""
        return np.arcsinh(np.asarray(rho) / self.separation)

    def span(self, axis):
        """The box along axis (0: rho, 1: z, 2: zp) in the nodes' coordinate:
        u for rho, the heights themselves."""
        if axis == 0:
            return self.u(self.lo[0]), self.u(self.hi[0])
        return self.lo[axis], self.hi[axis]

    def nodes(self, axis, n):
        """n Chebyshev-Lobatto nodes along axis, from the top end down; one
        node where the box is flat along it."""
        if n == 1:
            return np.array([self.lo[axis]])
        a, b = self.span(axis)
        x = (a + b) / 2 + (b - a) / 2 * lobatto(n)
        return self.separation * np.sinh(x) if axis == 0 else x

    @functools.cached_property
    def frame(self):
        """The box for the compiled module (`fast_box_rows`, `fast_box_divide`):
        separation, its corners in (u, z, zp), and the phase's origin, its
        largest zp and the distance sqrt(rho^2 + z^2) of its smallest rho and
        z (so that the phase's modulus stays at most 1 in the box)."""
        spans = [self.span(axis) for axis in range(3)]
        return (self.separation, tuple(a for a, _ in spans), tuple(b for _, b in spans),
                self.hi[2], float(np.hypot(self.lo[0], self.lo[1])))


@dataclasses.dataclass(frozen=True)
class Boxes:
    """The box route's part of a plan: its boxes, each a unit of work, and
    the engine's node columns they are built from (`box_nodes` unless
    given)."""

    boxes: tuple[Box, ...]
    nodes: Callable | None = None

    def member_arrays(self):
        return tuple(box.members for box in self.boxes)

    def cost(self):
        return BOX_COST * len(self.boxes)

    def units(self, budget):
        return _BoxUnits(costs=np.full(len(self.boxes), BOX_COST),
                         shared=np.zeros(len(self.boxes), bool))

    def part(self, units, numbers, z, zp):
        """The boxes numbered, over their members numbered from 0 in order."""
        members = [self.boxes[b].members for b in numbers]
        starts = np.cumsum([0] + [len(m) for m in members])
        return Boxes(tuple(dataclasses.replace(self.boxes[b], members=np.arange(a, c))
                           for b, a, c in zip(numbers, starts[:-1], starts[1:])),
                     self.nodes), members

    def expected(self):
        return sum(len(box.members) for box in self.boxes)

    def run(self, fill):
        passed, in_box = fill_boxes(fill.k_p, fill.k_m, self.boxes, fill.rho, fill.z, fill.zp,
                                    fill.rtol, (fill.at, fill.destination), fill.placement,
                                    fill.progress, nodes=self.nodes or box_nodes)
        back = [box.members[~ok] for box, ok in zip(self.boxes, in_box)]
        return back, dict(box=sum(int(ok.sum()) for ok in in_box), n_boxes=int(passed.sum()),
                          failed_boxes=int((~passed).sum()))


@dataclasses.dataclass(frozen=True, eq=False)
class _BoxUnits:
    costs: np.ndarray
    shared: np.ndarray


class BoxRoute:
    """Admissible boxes of the free triples (`plan_boxes`) that the engine
    accepts: pairs it refuses (heights on the wrong side, NaN) go per pair,
    where it raises its message before any other work."""

    counts = ("box", "n_boxes", "failed_boxes")
    line = "{box} in {n_boxes} boxes ({failed_boxes} rejected)"
    report_doc = """box : int
        Distinct triples evaluated by a box's interpolant.
    n_boxes, failed_boxes : int
        Boxes in use, and boxes built but rejected (their pairs went per pair).
    """
    fewest = BOX_MIN_PAIRS

    def __init__(self, nodes=None):
        self.nodes = nodes  # as for `Boxes`

    def may_take(self, rho):
        return True

    def plan(self, k_p, rho, z, zp, free):
        candidates = np.flatnonzero(free)
        r, h, hp = rho[candidates], z[candidates], zp[candidates]
        candidates = candidates[(r > 0) & np.isfinite(r) & (h >= 0) & (hp <= 0)
                                & np.isfinite(h + hp)]
        del r, h, hp
        return Boxes(tuple(plan_boxes(k_p, rho, z, zp, candidates)), self.nodes)


BOXES = BoxRoute()


def plan_boxes(k_p, rho, z, zp, candidates):
    """Admissible boxes of at least BOX_MIN_PAIRS of the `candidates` (indices
    of distinct triples with rho > 0 that the engine accepts); the rest go per
    pair."""
    boxes, stack = [], [candidates]
    while stack:
        idx = stack.pop()
        if len(idx) < BOX_MIN_PAIRS:
            continue
        pts = (rho[idx], z[idx], zp[idx])
        box = Box(idx, tuple(float(p.min()) for p in pts), tuple(float(p.max()) for p in pts))
        axis = _worst_axis(k_p, box)
        if axis is None:
            if _shares_heights(pts[1], pts[2]):
                boxes.append(box)
            continue
        middle = sum(box.span(axis)) / 2
        cut = box.separation * np.sinh(middle) if axis == 0 else middle
        below = pts[axis] <= cut
        if below.all() or not below.any():  # adjacent floats: cannot be cut
            continue
        stack += [idx[~below], idx[below]]
    return boxes


def _shares_heights(z, zp):
    """Whether triples of these heights share a z or a zp BOX_MIN_SHARING at
    a time on average."""
    return any(len(h) >= BOX_MIN_SHARING * (np.count_nonzero(np.diff(np.sort(h))) + 1)
               for h in (z, zp))


def _worst_axis(k_p, box):
    """The axis that most exceeds its limit, or None if the box is admissible."""
    wavelength = 2 * np.pi / k_p
    (r0, z0, p0), (r1, z1, p1) = box.lo, box.hi
    reach = min(BOX_HEIGHT_WAVELENGTHS * wavelength, BOX_HEIGHT_REACH * np.hypot(r0, z0 - p1))
    u0, u1 = box.span(0)
    over = [max((u1 - u0) / np.log(BOX_RATIO),
                (r1 - r0) / (BOX_WAVELENGTHS * wavelength)),
            (z1 - z0) / reach if z1 > z0 else 0.0,
            (p1 - p0) / reach if p1 > p0 else 0.0]
    axis = int(np.argmax(over))
    return axis if over[axis] > 1 else None


def box_nodes(k_p, k_m, grids, rtol, placement="across"):
    """The engine's column entry on the node grids of several boxes, in one
    call (a hook for the tests): for each grid (rho, z, zp) of nodes, one
    column per rho whose members are the z x zp grid; values and errors, each
    of shape (rho, z, zp, 6), per grid, of the engine's `placement`. The
    call's threads are bounded by its work, about `NODE_COLUMN_SECONDS` per
    column and `NODE_SECONDS` per node."""
    if not grids:
        return []
    sizes = [len(z) * len(zp) for _, z, zp in grids]
    offsets = np.concatenate([[0], np.cumsum(np.repeat(sizes, [len(r) for r, _, _ in grids]))])
    # a column's members: the z x zp grid in C order, z the slower
    vals, errs = fast_six_columns(
        k_p, k_m, np.concatenate([r for r, _, _ in grids]), offsets,
        np.concatenate([np.tile(np.repeat(z, len(zp)), len(r)) for r, z, zp in grids]),
        np.concatenate([np.tile(zp, len(r) * len(z)) for r, z, zp in grids]),
        rtol, threads_for(NODE_COLUMN_SECONDS * (len(offsets) - 1) + NODE_SECONDS * offsets[-1],
                          thread_count(0)), placement=placement)
    ends = np.cumsum([len(r) * size for (r, _, _), size in zip(grids, sizes)])[:-1]
    shapes = [(len(r), len(z), len(zp), 6) for r, z, zp in grids]
    return [(v.reshape(shape), e.reshape(shape))
            for v, e, shape in zip(np.split(vals, ends), np.split(errs, ends), shapes)]


def fill_boxes(k_p, k_m, boxes, rho, z, zp, rtol, into, placement="across", progress=None,
               nodes=None):
    """Build, check and evaluate every box of the engine's `placement`; write
    the rows of its members into the fill's arrays, ``into = (at,
    destination)``: triple i's to row ``at[i]`` (row i if at is None) of the
    arrays that `destination` names by `fast_box_rows`' keywords (values and
    errors, or values, largest and finite). Returns which boxes passed, and
    for each the mask of its members kept (the caller sends those not kept
    per pair). `progress` advances by a box's members as its build
    finishes.

    The boxes are built side by side (`_build_together`), and their checks
    go to the engine in one call first: each stage of the route is one call of
    the compiled module over many boxes, not one per box. The boxes whose
    builds finish together are checked in one call and their rows made in
    one more (`box_rows`), and their tables dropped. `nodes` makes the
    engine's node columns (`box_nodes` unless given)."""
    passed = np.zeros(len(boxes), bool)
    kept = [np.zeros(len(box.members), bool) for box in boxes]
    if not boxes:
        return passed, kept
    checks = [np.random.default_rng([BOX_SEED, len(box.members)]).choice(
        len(box.members), BOX_CHECKS, replace=False) for box in boxes]
    at = np.concatenate([box.members[c] for box, c in zip(boxes, checks)])
    with omp_threads(threads_for(CHECK_SECONDS * len(at), thread_count(0))):
        ref, ref_err = fast_six_pairs(k_p, k_m, rho[at], z[at], zp[at],
                                      max(rtol * BOX_TIGHTER, rtol_range[0]),
                                      placement=placement)
    for finished in _build_together(k_p, k_m, boxes, rtol, placement, nodes or box_nodes):
        if progress is not None:
            progress.advance(sum(len(boxes[i].members) for i, _ in finished))
        built = [(i, table) for i, table in finished if table is not None]
        for i in box_rows(k_p, k_m, [(boxes[i], table) for i, table in built], rho, z, zp,
                          rtol, [checks[i] for i, _ in built],
                          [(ref[i * BOX_CHECKS:(i + 1) * BOX_CHECKS],
                            ref_err[i * BOX_CHECKS:(i + 1) * BOX_CHECKS]) for i, _ in built],
                          placement, (*into, [kept[i] for i, _ in built])):
            passed[built[i][0]] = True
    return passed, kept


def box_rows(k_p, k_m, tables, rho, z, zp, rtol, checks, refs, placement, into):
    """Which of the boxes pass their checks (positions in `tables`, a list
    of (box, table) with each table of `_build`): box b's at its members
    `checks[b]` (positions among its members), where the engine at the
    tighter tolerance gave ``refs[b] = (ref, ref_err)``. The rows of the
    members of those that pass, written by the compiled module straight into
    the fill's arrays, ``into = (at, destination, kept)`` as for `fill_boxes`
    with kept a mask per box (those not kept are written again on their way
    per pair), and whether each member's estimate meets rtol of its own
    values to kept. The checks are one call; the rows are made in calls of
    up to `MAX_CHUNK_MEMBERS` members of several boxes (a box's members in
    steps of that many, each summed as in a call of its own), so that no
    temporary grows with the boxes."""
    if not tables:
        return []

    def rows(parts, members, **destination):
        """The rows of parts, a list of (box, table, its members), at
        members, theirs in order."""
        boxes = [(*table, box.frame, len(m)) for box, table, m in parts]
        return fast_box_rows(boxes, k_p, k_m, rho, z, zp, rtol, placement=placement,
                             members=members, **destination)

    def members_of(parts):
        """The members of parts, in order."""
        return np.concatenate([m for _, _, m in parts]).astype(np.int64, copy=False)

    parts = [(box, table, box.members[c]) for (box, table), c in zip(tables, checks)]
    at_check, check_err, _ = rows(parts, members_of(parts))
    ref, ref_err = (np.concatenate(r) for r in zip(*refs))
    # Negated, so that a NaN miss fails the box.
    misses = ~(np.abs(at_check - ref) <= check_err + ref_err)
    good = [b for b in range(len(tables))
            if not misses[b * BOX_CHECKS:(b + 1) * BOX_CHECKS].any()]
    at, destination, kept = into
    # calls: lists of (box, step of its members), up to MAX_CHUNK_MEMBERS in all
    calls, size = [[]], 0
    for b in good:
        for step in steps(len(tables[b][0].members), MAX_CHUNK_MEMBERS):
            if size + step.stop - step.start > MAX_CHUNK_MEMBERS:
                calls.append([])
                size = 0
            calls[-1].append((b, step))
            size += step.stop - step.start
    for call in filter(None, calls):
        parts = [(*tables[b], tables[b][0].members[step]) for b, step in call]
        members = members_of(parts)
        got = rows(parts, members, rows=members if at is None else
                   np.ascontiguousarray(at[members], np.int64), **destination)
        ends = np.cumsum([len(m) for _, _, m in parts])[:-1]
        for (b, step), mine in zip(call, np.split(got, ends)):
            kept[b][step] = mine
    return good



def _build_together(k_p, k_m, boxes, rtol, placement, nodes):
    """`_build` of every box, run side by side, yielding the list of (i,
    table or None) of the boxes whose builds finish at a step: at each step,
    the node grids that the builds in flight ask for go to `nodes` in
    one call, and their phases are taken out in one more. A build's answers
    are those of its own columns, which depend on nothing else in the call,
    so its table is the one it would have alone, whatever it asks ahead of
    need."""
    tight = max(rtol * BOX_TIGHTER, rtol_range[0])
    # threads that the builds in flight would leave idle take columns ahead
    ahead = thread_count(0) // min(len(boxes), BOXES_TOGETHER)
    builds = [_build(k_p, k_m, box, rtol, ahead) for box in boxes]
    # asks: the grid each build in flight waits for; the next build starts
    # as soon as one finishes, BOXES_TOGETHER at most.
    asks, waiting = {}, iter(range(len(boxes)))
    for i in itertools.islice(waiting, BOXES_TOGETHER):
        asks[i] = next(builds[i])
    while asks:
        answers = fast_box_divide(k_p, k_m, [
            (*grid, v, e, boxes[i].frame) for (i, grid), (v, e) in
            zip(asks.items(), nodes(k_p, k_m, list(asks.values()), tight, placement))])
        finished = []
        for i, answer in zip(list(asks), answers):
            try:
                asks[i] = builds[i].send(answer)
            except StopIteration as done:
                builds[i] = None
                del asks[i]
                finished.append((i, done.value))
        for j in itertools.islice(waiting, len(finished)):
            asks[j] = next(builds[j])
        if finished:
            tables = iter(fast_box_tables([made for _, made in finished if made is not None]))
            yield [(i, None if made is None else next(tables)) for i, made in finished]


def _build(k_p, k_m, box, rtol, ahead=0):
    """What the box's table is made from (`fast_box_tables`, which gives its
    truncated Chebyshev coefficients of f and its error estimate in f per
    component): f at its nodes, the target and the nodes' estimates per
    component; or None if the nodes do not resolve it: a generator
    that yields each node grid (rho, z, zp) it needs and is sent f there and
    the largest estimate of its error per rho node (`fast_box_divide` of the
    engine's values and errors; see `_build_together`). An ask for rho columns
    takes those of the next levels too while it holds at most `ahead`
    columns: threads that would wait take them, and the table does not
    depend on it (a level reads the columns and estimates of its own nodes
    only)."""
    flat = [box.lo[a] == box.hi[a] for a in range(3)]
    # Each yield of a grid is answered with f there and the largest estimate
    # of its error per component and rho node (non-finite f where the phase
    # underflows: the box fails).

    # 1. pilots at both rho ends fix the height grid.
    top = BOX_LEVELS[-1]
    grid = [1 if flat[a] else BOX_PILOT for a in (1, 2)]
    rho_nodes = box.nodes(0, 1 if flat[0] else top)
    ends = rho_nodes[[0, -1]] if not flat[0] else rho_nodes
    while True:
        pilots, pilot_err = yield ends, box.nodes(1, grid[0]), box.nodes(2, grid[1])
        node_err = pilot_err.max(axis=0)
        if not np.isfinite(pilots).all():
            return None
        target, counts = fast_box_pilots(pilots, BOX_SAFETY * rtol, BOX_QUANTILE)
        short = [i for i in (0, 1) if counts[i] is None]
        if not short:
            break
        if any(grid[i] == top for i in short):
            return None
        for i in short:
            grid[i] = top
    z_nodes, zp_nodes = box.nodes(1, counts[0]), box.nodes(2, counts[1])
    picks = [_nested(g, n) for g, n in zip(grid, counts)]
    nested = picks[0] is not None and picks[1] is not None
    if nested:
        pilots = pilots[:, picks[0]][:, :, picks[1]]

    # 2. rho levels, each holding the last; the pilots are the ends of all.
    # The top level's nodes are 0 .. top - 1, those of level n every
    # (top - 1)/(n - 1); at_node: f at each node evaluated on the height grid
    # (views of the answers, only those asked), errs: their largest
    # estimates, used: the nodes whose estimates node_err holds.
    if flat[0]:
        if not nested:
            pilots, err = yield ends, z_nodes, zp_nodes
            node_err = np.maximum(node_err, err.max(axis=0))
        f = pilots
    else:
        at_node, errs, used = {}, {}, set()
        if nested:
            at_node.update({0: pilots[0], top - 1: pilots[-1]})
            used.update((0, top - 1))
        levels = [range(0, top, (top - 1) // (n - 1)) for n in BOX_LEVELS]
        for k, level in enumerate(levels):
            need = [j for j in level if j not in at_node]
            if need:
                ask = need
                for later in levels[k + 1:]:
                    more = sorted({*ask, *(j for j in later if j not in at_node)})
                    if len(more) > ahead:
                        break
                    ask = more
                got, got_err = yield rho_nodes[ask], z_nodes, zp_nodes
                at_node.update(zip(ask, got))
                errs.update(zip(ask, got_err))
            fresh = [j for j in level if j not in used]
            node_err = np.maximum(node_err, np.max([errs[j] for j in fresh], axis=0))
            used.update(fresh)
            if not all(np.isfinite(at_node[j]).all() for j in fresh):
                return None
            f = np.stack([at_node[j] for j in level])
            if fast_box_resolved(f, target):
                break
        else:
            return None

    # 3. the coefficients, their cut and the estimate: `fast_box_tables`
    return f, target, node_err



def _nested(grid, n):
    """Indices of n Lobatto nodes among `grid` of them, or None if they are
    not a subset."""
    if n == 1:
        return np.zeros(1, np.int64)
    step, rest = divmod(grid - 1, n - 1)
    return None if rest else np.arange(0, grid, step)
