"""The fill planner of the fast method: which distinct triple takes which route.

A matrix fill repeats itself: whole columns of pairs share one horizontal
distance (vertical wires), whole rows of pairs share one height pair over
many distances (horizontal wires), and even where no two triples share a rho
or a height pair (inclined wires) they fill a few regions of (rho, z, zp)
densely. The fast engine evaluates every pair on its own (about 60 us at 1e-8
on wet ground); the planner sends each distinct (rho, z, zp) triple down the
cheapest route that holds the tolerance:

1. columns: triples of one rho, at least `COLUMN_MIN_MEMBERS` of them, go to
   the engine's column entry, whole columns per call (a fixed rule from the
   column's corner members, member sums as matrix products);
2. tables: of the rest, a height pair (z, zp, exactly equal) with at least
   `TABLE_MIN_PAIRS` distinct positive rho gets a piecewise Chebyshev table in
   log rho (`near_interface._tables`). Each piece is built from the engine at
   a tighter tolerance and checked against it at random members; a piece that
   fails the check, or holds too few members to pay for its nodes, sends its
   pairs to the next route, and each member whose estimate exceeds rtol goes
   per pair;
3. boxes: of the rest, regions of (rho, z, zp) holding enough triples to pay
   for their nodes, sharing their heights enough for their series to pay
   (`near_interface._boxes`, BOX_MIN_PAIRS, BOX_MIN_SHARING) get a tensor
   Chebyshev interpolant each, built from the column entry and checked
   against the engine; a box that fails, and each triple whose estimate
   exceeds rtol, goes per pair;
4. per pair: everything else, on the engine per pair.

Error estimates are the engine's own on the first and last route. A table row
gets its piece's, per component: the largest of the check's differences, the
size of the interpolant's last coefficients and the nodes' own estimates; a
box row its box's (see `near_interface._tables` and `near_interface._boxes`).

`plan_fill` makes the plan (a `FillPlan`: which triples take which route,
with the routes' parameters and the tables' check members) from the triples
and k_p alone, and `run_plan` evaluates it. The seeds of the checks are
fixed, so the rows do not depend on the thread count or on the caller's order.

The routes' units of work are independent: a triple per pair, a whole
column, a table piece (its nodes and checks on the engine per pair, then its
interpolation) and a box (its build and `near_interface._boxes.box_rows`); the
members of a rejected piece or box, and a box's members over rtol, go per
pair. A unit's
rows depend on the unit alone, never on the others evaluated with it, so any
part of a plan (`FillPlan.part`) evaluated by `run_plan` on its own gives the
same rows, bit for bit, as the whole plan: this is how a cluster shares out a
fill (`near_interface._distributed`).

The triples' heights are the engine's height-factor heights (for a reflected
placement, z + zp and 0 or 0 and z + zp; `near_interface._front.PLACEMENTS`),
z >= 0 >= zp whatever the placement, and every call of the engine carries the
fill's placement: the routes need nothing else of it.
Lengths are in the caller's unit, wavenumbers in its inverse.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from near_interface import _work
from near_interface._boxes import BOX_COST, BOX_MIN_PAIRS, Box, fill_boxes, plan_boxes
from near_interface._fast import (check_settings, fast_row_errors, fast_six_column_share,
                                  fast_six_columns, fast_six_pairs)
from near_interface._grouping import STEP_PAIRS, concat_ranges, run_edges, steps
from near_interface._tables import (PIECE_COST, TABLE_CHECKS, TABLE_MIN_PAIRS, TABLE_NODES,
                                    TABLE_SEED, fill_tables, table_pieces)
from near_interface._work import Progress, column_units, in_chunks

__all__ = ["ColumnShare", "FillPlan", "FillReport", "PlanUnits", "RowErrors", "above_rtol",
           "all_per_pair", "engine_columns", "engine_pairs", "plan_fill", "report", "row_errors",
           "row_errors_in_steps", "run_plan", "worst_error"]

# A column pays for its rule (the engine on its four corners) from about 12
# members: against the engine per pair at 1e-8, one thread, the column entry
# measured 0.9x to 1.6x as fast at 9 members, 1.7x to 3.1x at 16 and 6x to
# 10x at 64 (grids and lines of heights, wet ground and sea water); it goes
# per pair itself at 8 members or fewer.
COLUMN_MIN_MEMBERS = 12
# A run of one rho longer than this makes several columns of consecutive
# members: the engine's column entry makes its rule from all the members of a
# column (a share of one repeats that work, 0.86 s of the 1.3 s of a column of
# 2e6 members on 4 threads), so a column is the smallest unit of work, and
# this bounds it to about a tenth of a second, for Ctrl-C and the progress.
COLUMN_MAX_MEMBERS = 2**17
# The engine per pair's first chunk, in `FIRST_CHUNK`s (`in_chunks` starts
# at one, a fraction of a second on the slowest module's routes): a pair
# takes 10 to 25 us at 1e-8 (about 0.1 ms at the tightest tolerance), so the
# first chunk is still a fraction of a second, and a few hundred pairs (a
# box's members over rtol) go in one call on the threads their work keeps
# busy rather than in three.
FIRST_PAIRS = 16
@dataclasses.dataclass(frozen=True)
class FillReport:
    """How the pairs of a fill were evaluated (``six_pairs(..., explain=True)``).

    Attributes
    ----------
    pairs : int
        Pairs in the fill.
    duplicates : int
        Pairs whose (rho, z, zp) repeats an earlier pair's; they get a copy of
        its row. Every other pair is counted on exactly one route below.
    columns, table, box, per_pair : int
        Distinct triples evaluated by the column entry, by a table in rho, by
        a box's interpolant, and by the engine per pair.
    n_columns : int
        Columns sent to the column entry.
    n_tables : int
        Height pairs with at least one table piece in use.
    n_pieces, failed_pieces : int
        Table pieces in use, and pieces built but rejected by their check (their
        pairs went per pair).
    n_boxes, failed_boxes : int
        Boxes in use, and boxes built but rejected (their pairs went per pair).
    max_error : float
        Largest estimated relative error over all rows and components, each
        relative to the larger of its modulus and 1e-12 of its row's largest
        (exact zeros with a zero estimate count as 0); NaN when a row or its
        estimate is not finite, for which no bound can be claimed.
    non_finite : int
        Distinct triples whose row or estimate is not finite (NaN pairs, for
        one).
    above_rtol : int
        Distinct triples with a finite row whose estimate exceeds rtol in some
        component (relative as for max_error): the engine's rounding floor,
        what rounding alone costs its sums, lies above rtol there (every route
        sends a row over rtol of its own to the engine per pair, whose
        estimate meets rtol wherever rounding allows).
    """

    pairs: int
    duplicates: int
    columns: int
    table: int
    box: int
    per_pair: int
    n_columns: int
    n_tables: int
    n_pieces: int
    failed_pieces: int
    n_boxes: int
    failed_boxes: int
    max_error: float
    non_finite: int = 0
    above_rtol: int = 0

    def routes(self) -> str:
        """The routes and the estimated error, on one line."""
        bound = (f"{self.non_finite} rows not finite, no error bound" if self.non_finite
                 else f"estimated error <= {self.max_error:.1e}")
        if self.above_rtol:
            bound += f" ({self.above_rtol} rows above rtol: rounding floor)"
        return (f"{self.duplicates} duplicates, {self.columns} in {self.n_columns} columns, "
                f"{self.table} in {self.n_tables} tables ({self.n_pieces} pieces, "
                f"{self.failed_pieces} rejected), {self.box} in {self.n_boxes} boxes "
                f"({self.failed_boxes} rejected), {self.per_pair} per pair; {bound}")

    def __str__(self) -> str:
        return f"{self.pairs} pairs: {self.routes()}"


def row_errors(vals, errs):
    """Per row, the largest of its components' estimated relative errors
    (NaN only where every one is 0 / 0), and whether the row and its
    estimate are finite: the compiled module's `fast_row_errors`, one pass.

    The report's counts and the front's checks read these alone: "some
    component at or above 1" is "the largest at or above 1" (fmax passes
    over NaN, which compares False), and in a finite row "every component
    within rtol" is "the largest within rtol" (NaN is not): a 0 / 0 there
    comes of a row of zeros only (any other has a positive scale in every
    component), whose others are 0 / 0 too or x / 0 = inf."""
    return fast_row_errors(vals, errs)


class RowErrors:
    """What a fill keeps of its error estimates when the caller does not ask
    for them: `row_errors` of each row, 9 bytes a row against 48. It takes
    the estimates' writes of a route (``errors[rows] = estimates``), each
    after the same rows' values, which it reads from `vals`."""

    def __init__(self, vals):
        self.vals = vals
        self.largest = np.zeros(len(vals))
        self.finite = np.zeros(len(vals), bool)

    def __len__(self):
        return len(self.vals)

    def __setitem__(self, rows, estimates):
        # rows: an index array; a table piece's estimates are one row for all
        # its members
        estimates = np.broadcast_to(estimates, (len(rows), 6))
        for step in steps(len(rows)):
            at = rows[step]
            self.largest[at], self.finite[at] = row_errors(self.vals[at], estimates[step])


def row_errors_in_steps(vals, errs):
    """`row_errors` of vals and errs (an array or a `RowErrors`) in `steps`:
    (slice, largest, finite) per step, no temporary growing with the fill."""
    for step in steps(len(vals)):
        if isinstance(errs, RowErrors):
            yield step, errs.largest[step], errs.finite[step]
        else:
            yield step, *row_errors(vals[step], errs[step])


def worst_error(rows, errs):
    """The largest estimated relative error over rows and components whose
    row and estimate are finite (exact zeros with a zero estimate count as 0),
    and the number of rows left out: FillReport.max_error and .non_finite
    (errs: an array or a `RowErrors`)."""
    worst, left_out = 0.0, 0
    for _, largest, finite in row_errors_in_steps(rows, errs):
        worst = max(worst, np.fmax.reduce(largest[finite], initial=0.0))
        left_out += len(finite) - int(finite.sum())
    return float(worst), left_out


def report(n_pairs, n_distinct, max_error, non_finite, **routes):
    """The FillReport of n_pairs pairs of n_distinct distinct triples whose
    worst estimated error is max_error over all but non_finite of them (as
    `worst_error` gives them), and which took `routes` (counts by FillReport's
    field names: those of `run_plan`, or their sums over parts of a plan that
    keep each height pair's pieces together)."""
    counts = dict(columns=0, table=0, box=0, per_pair=0, n_columns=0, n_tables=0,
                  n_pieces=0, failed_pieces=0, n_boxes=0, failed_boxes=0, above_rtol=0)
    counts.update(routes)
    # a row that is not finite has no bound to claim
    return FillReport(pairs=n_pairs, duplicates=n_pairs - n_distinct,
                      max_error=float("nan") if non_finite else max_error,
                      non_finite=non_finite, **counts)


@dataclasses.dataclass(frozen=True)
class ColumnShare:
    """Some members of one column of the column route, in a part of a plan
    (see `FillPlan.part`): the column's rule is made from all its members, so
    their heights travel with the share, and the share's rows are the whole
    column's.

    Attributes
    ----------
    members : ndarray of int64
        The share's triples: the column's members lo .. hi-1.
    rho : float
        The column's rho.
    z, zp : ndarray of float64
        The heights of all the column's members, in the column's order.
    lo, hi : int
        The share's members among them.
    """

    members: np.ndarray
    rho: float
    z: np.ndarray
    zp: np.ndarray
    lo: int
    hi: int


# The column route's units of work in evaluations of the engine per pair: a
# column costs its corners and checks plus its member sums (6x to 10x
# cheaper than per pair at 64 members).
COLUMN_SETUP_COST = 6.0
COLUMN_MEMBER_COST = 1 / 16


def _column_cost(members):
    return COLUMN_SETUP_COST + COLUMN_MEMBER_COST * members


@dataclasses.dataclass(frozen=True, eq=False)
class PlanUnits:
    """A plan's units of work (`FillPlan.units`), each of which one part of
    the plan (`FillPlan.part`) holds whole: a part of any units gives their
    rows bit for bit as the whole plan does.

    Attributes
    ----------
    costs : ndarray of float64
        Each unit's work, in evaluations of the engine per pair.
    shared : ndarray of bool
        Whether the unit is a share of a column (whose rule each share makes
        again).

    The other fields say which of the plan's routes and members a unit holds,
    for `FillPlan.part`.
    """

    costs: np.ndarray
    shared: np.ndarray
    route: np.ndarray
    number: np.ndarray
    whole: np.ndarray
    owner_edges: np.ndarray
    each_edges: np.ndarray
    shares: list


@dataclasses.dataclass(frozen=True)
class FillPlan:
    """Which distinct triples take which route, with the routes' parameters:
    indices into the distinct triples the plan was made for, every triple on
    exactly one route.

    Attributes
    ----------
    column_members : ndarray of int64
        Triples of the column route, column after column.
    column_rho : ndarray of float64
        Each column's rho.
    column_offsets : ndarray of int64
        Column c holds column_members[column_offsets[c]:column_offsets[c + 1]].
    pieces : tuple of ndarray of int64
        Table pieces (triples of one height pair, rho ascending).
    piece_owners : ndarray of int64
        The height pair (a label) of each piece.
    checks : tuple of ndarray of int64
        The members each piece is checked at (positions in the piece).
    boxes : tuple of Box
        The box route's boxes (`near_interface._boxes.Box`).
    per_pair : ndarray of int64
        Triples for the engine per pair.
    shares : tuple of ColumnShare
        Shares of columns (a part of a plan only).
    """

    column_members: np.ndarray
    column_rho: np.ndarray
    column_offsets: np.ndarray
    pieces: tuple[np.ndarray, ...]
    piece_owners: np.ndarray
    checks: tuple[np.ndarray, ...]
    boxes: tuple[Box, ...]
    per_pair: np.ndarray
    shares: tuple[ColumnShare, ...] = ()

    def cost(self) -> float:
        """The plan's work, in evaluations of the engine per pair (see `units`)."""
        return float(_column_cost(np.diff(self.column_offsets)).sum()
                     + PIECE_COST * len(self.pieces) + BOX_COST * len(self.boxes)
                     + len(self.per_pair))

    def units(self, budget: float) -> PlanUnits:
        """The plan's units of work for parts of about `budget` each (see
        `PlanUnits`), in a fixed order: whole columns, the pieces of each
        height pair (which come height pair after height pair), boxes, runs
        of per-pair triples and shares of columns."""
        sizes = np.diff(self.column_offsets)
        col_cost = _column_cost(sizes)
        # a height pair's pieces stay together, so that each part counts its tables
        owner_edges = run_edges(self.piece_owners)
        owner_cost = PIECE_COST * np.diff(owner_edges)
        box_cost = np.full(len(self.boxes), BOX_COST)
        n_each = len(self.per_pair)
        n_runs = math.ceil(4 * n_each / budget) if n_each else 0
        each_edges = np.linspace(0, n_each, n_runs + 1).round().astype(np.int64)
        # a column over the budget goes in shares of equal members, each of
        # which makes the column's rule again
        n_shares = np.where(col_cost > budget, np.ceil(col_cost / budget), 1).astype(np.int64)
        whole = np.flatnonzero(n_shares == 1)
        shares = [(c, sizes[c] * k // n_shares[c], sizes[c] * (k + 1) // n_shares[c])
                  for c in np.flatnonzero(n_shares > 1) for k in range(n_shares[c])]
        share_cost = [_column_cost(hi - lo) for _, lo, hi in shares]
        counts = [len(whole), len(owner_cost), len(box_cost), n_runs, len(shares)]
        return PlanUnits(
            costs=np.concatenate([col_cost[whole], owner_cost, box_cost, np.diff(each_edges),
                                  share_cost]).astype(float),
            shared=np.repeat([False, False, False, False, True], counts),
            route=np.repeat(np.arange(5), counts),
            number=np.concatenate([np.arange(k) for k in counts]).astype(np.int64),
            whole=whole, owner_edges=owner_edges, each_edges=each_edges, shares=shares)

    def part(self, units: PlanUnits, chosen, z, zp):
        """The plan of the units `chosen` (positions in `units`, this plan's
        `units`) only; z and zp are the heights of this plan's triples, from
        which a share's rule is made.

        Returns the part's plan over its own triples, and those triples
        (indices into the triples of this plan): per pair, then column, piece,
        box and share members.
        """
        chosen = np.asarray(chosen, np.int64)
        held = [units.number[chosen[units.route[chosen] == r]] for r in range(5)]
        pieces = concat_ranges(units.owner_edges[held[1]], units.owner_edges[held[1] + 1])
        each = concat_ranges(units.each_edges[held[3]], units.each_edges[held[3] + 1])
        return self._part(units.whole[held[0]], pieces, held[2], each,
                          [units.shares[i] for i in held[4]], z, zp)

    def _part(self, columns, pieces, boxes, per_pair, shares, z, zp):
        """`part` of the columns, pieces and boxes numbered, the per-pair
        triples given (positions in `per_pair`), and shares (c, lo, hi) of
        columns: members lo .. hi-1 of column c."""
        offsets = self.column_offsets
        in_column = [self.column_members[offsets[c]:offsets[c + 1]] for c, _, _ in shares]
        members = [self.per_pair[per_pair],
                   *(self.column_members[offsets[c]:offsets[c + 1]] for c in columns),
                   *(self.pieces[i] for i in pieces), *(self.boxes[b].members for b in boxes),
                   *(column[lo:hi] for column, (_, lo, hi) in zip(in_column, shares))]
        starts = np.cumsum([0] + [len(m) for m in members])
        local = [np.arange(a, b) for a, b in zip(starts[:-1], starts[1:])]
        n_cols, n_pieces, n_boxes = len(columns), len(pieces), len(boxes)
        col_starts = starts[1:n_cols + 2]
        return FillPlan(
            column_members=np.arange(col_starts[0], col_starts[-1]),
            column_rho=self.column_rho[np.asarray(columns, np.int64)],
            column_offsets=col_starts - col_starts[0],
            pieces=tuple(local[1 + n_cols:1 + n_cols + n_pieces]),
            piece_owners=self.piece_owners[np.asarray(pieces, np.int64)],
            checks=tuple(self.checks[i] for i in pieces),
            boxes=tuple(dataclasses.replace(self.boxes[b], members=m)
                        for b, m in zip(boxes, local[1 + n_cols + n_pieces:])),
            per_pair=local[0],
            shares=tuple(ColumnShare(m, float(self.column_rho[c]), z[column], zp[column], lo, hi)
                         for m, column, (c, lo, hi) in zip(
                             local[1 + n_cols + n_pieces + n_boxes:], in_column, shares)),
        ), np.concatenate(members).astype(np.int64)


def all_per_pair(rho, order=None) -> bool:
    """Whether `plan_fill` sends every one of these distinct triples (their
    rho, sorted, or sorted by `order` as for `plan_fill`) per pair: too few
    of them for a table or a box, and no rho shared by a column's worth. A
    fill of them goes straight to the engine, with the same rows (the plan
    takes them in their order)."""
    if order is not None:
        rho = _Taken(rho, order)
    return len(rho) < COLUMN_MIN_MEMBERS or (
        len(rho) < min(TABLE_MIN_PAIRS, BOX_MIN_PAIRS)
        and np.diff(run_edges(rho)).max() < COLUMN_MIN_MEMBERS)


def plan_fill(k_p: float, rho, z, zp, order=None) -> FillPlan:
    """The plan of a fill of distinct triples sorted by rho (as
    `group_triples` leaves them), with k_p the upper medium's wavenumber
    (1/length) and rho, z, zp float64 arrays of shape (n,) (length).

    Given `order` (int64, shape (n,)), the triples are in any order and
    ``rho[order]``, ``z[order]``, ``zp[order]`` sorted: the plan is that of
    the sorted triples with each index i replaced by ``order[i]``, an index
    into the triples as given. They are read through the order a step or a
    route's candidates at a time, never copied sorted as a whole: a fill of
    distinct pairs plans on its pairs in place.
    """
    if order is not None:
        return _renumbered(plan_fill(k_p, *_taken(order, rho, z, zp)), order)
    in_column, col_rho, offsets = _columns(rho)
    pieces, owners = table_pieces(k_p, rho, z, zp, ~in_column)
    taken = in_column.copy()
    for piece in pieces:
        taken[piece] = True
    # Pairs the engine refuses (heights on the wrong side, NaN) go per pair,
    # where it raises its message before any other work.
    candidates = np.flatnonzero(~taken)
    r, h, hp = rho[candidates], z[candidates], zp[candidates]
    candidates = candidates[(r > 0) & np.isfinite(r) & (h >= 0) & (hp <= 0) & np.isfinite(h + hp)]
    del r, h, hp
    boxes = plan_boxes(k_p, rho, z, zp, candidates)
    for box in boxes:
        taken[box.members] = True
    # the checks in piece order from one seed: part of the plan, so that any
    # part of it checks each piece where the whole plan does
    rng = np.random.default_rng(TABLE_SEED)
    checks = tuple(rng.choice(len(p), TABLE_CHECKS, replace=False) for p in pieces)
    return FillPlan(np.flatnonzero(in_column), col_rho, offsets, tuple(pieces), owners,
                    checks, tuple(boxes), np.flatnonzero(~taken))


def _renumbered(plan, order):
    """`plan` with triple i numbered ``order[i]``, in place and in `steps`
    (no copy of its indices): they are the plan's own, and each triple's is
    in one of them only (a piece may be a slice of another array, never of
    one that is renumbered too)."""
    for members in (plan.column_members, *plan.pieces, *(b.members for b in plan.boxes),
                    plan.per_pair):
        for step in steps(len(members), STEP_PAIRS):
            members[step] = order[members[step]]
    return plan


def run_plan(plan: FillPlan, k_p: float, k_m: complex, rho, z, zp, rtol: float,
             progress: Progress | None = None, into=None, placement: str = "across"):
    """Rows, error estimates and routes of the distinct triples of `plan`.

    Parameters
    ----------
    plan : FillPlan
        From `plan_fill` on the same triples.
    k_p : float
        Wavenumber of the upper medium (1/length).
    k_m : complex
        Wavenumber of the lower medium (1/length), inside the fast engine's
        domain.
    rho, z, zp : ndarray of float64, shape (n,)
        The distinct triples (length).
    rtol : float
        Relative tolerance per component (-).
    progress : Progress, optional
        Told of the evaluations expected and done; every call of the engine
        goes in chunks (see `near_interface._work`).
    placement : {"across", "above", "below"}, optional
        The engine's kernel family (its `fast_six_pairs`); rho, z and zp are
        then the triples' height-factor heights.
    into : tuple (values, errors, at), optional
        Where to write the rows: triple i's to row ``at[i]`` of values and
        errors (row i if at is None; errors may be a `RowErrors` of values,
        which keeps what the report and the checks need of them). Default:
        new arrays, row i for triple i.

    Returns
    -------
    values : ndarray of complex128, shape (n, 6)
    errors : ndarray of float64, shape (n, 6)
        Absolute error estimates (those of `into` if given).
    routes : dict
        How many triples took each route, and the columns, table pieces and
        boxes used or rejected, and the triples above rtol, by `FillReport`'s field
        names (for `report`).

    Raises
    ------
    ValueError
        As the engine (bad pairs, rtol out of range).
    RuntimeError
        If a pair exhausted the engine's panel budget.
    """
    check_settings(rtol, k_p, k_m, placement=placement)
    n = len(rho)
    progress = progress or Progress()
    if into is None:
        vals, errs, at = np.empty((n, 6), complex), np.empty((n, 6)), None
    else:
        vals, errs, at = into
    put_vals, put_errs = (vals, errs) if at is None else _rows_at(at, vals, errs)
    each, col, pieces = plan.per_pair, plan.column_members, plan.pieces
    progress.expect(len(each) + len(col) + len(pieces) * (TABLE_NODES + TABLE_CHECKS)
                    + sum(len(box.members) for box in plan.boxes))
    if len(each):
        engine_pairs(k_p, k_m, *_taken(each, rho, z, zp), rtol, progress,
                     into=_rows_at(each, put_vals, put_errs), placement=placement)
    if len(col):
        rows = col if at is None else _taken(col, at)[0]
        engine_columns(k_p, k_m, plan.column_rho, plan.column_offsets, *_taken(col, z, zp), rtol,
                       progress, into=(rows, _destination(vals, errs)), placement=placement)
    for share in plan.shares:
        progress.expect(len(share.members))
        put_vals[share.members], put_errs[share.members] = fast_six_column_share(
            k_p, k_m, [share.rho], [0, len(share.z)], share.z, share.zp, rtol, share.lo,
            share.hi, placement=placement)
        progress.advance(len(share.members))
    kept, in_table = fill_tables(k_p, k_m, rho, z, zp, rtol, pieces, plan.checks, put_vals,
                                 put_errs, progress, placement, nodes=table_nodes)
    passed, in_box = fill_boxes(k_p, k_m, plan.boxes, rho, z, zp, rtol,
                                (at, _destination(vals, errs)), placement, progress)
    back = [p[~ok] for p, ok in zip(pieces, in_table)]
    back += [b.members[~ok] for b, ok in zip(plan.boxes, in_box)]
    back = np.concatenate(back) if back else np.zeros(0, np.int64)
    if len(back):
        progress.expect(len(back))
        engine_pairs(k_p, k_m, *_taken(back, rho, z, zp), rtol, progress,
                     into=_rows_at(back, put_vals, put_errs), placement=placement)
    n_col = len(col) + sum(len(share.members) for share in plan.shares)
    n_table = sum(int(ok.sum()) for ok in in_table)
    n_box = sum(int(ok.sum()) for ok in in_box)
    return vals, errs, dict(
        columns=n_col, table=n_table, box=n_box, per_pair=n - n_col - n_table - n_box,
        # a column in shares is counted by its first
        n_columns=len(plan.column_rho) + sum(share.lo == 0 for share in plan.shares),
        n_tables=len(set(plan.piece_owners[kept])),
        n_pieces=int(kept.sum()), failed_pieces=int((~kept).sum()),
        n_boxes=int(passed.sum()), failed_boxes=int((~passed).sum()),
        # vals holds every triple's row once (with `into`, in the pairs' order)
        above_rtol=above_rtol(vals, errs, rtol))


def above_rtol(vals, errs, rtol):
    """How many rows are finite, with finite estimates, but over rtol in some
    component (relative as for `row_errors`): FillReport.above_rtol (errs: an
    array or a `RowErrors`)."""
    return sum(int((finite & ~(largest <= rtol)).sum())
               for _, largest, finite in row_errors_in_steps(vals, errs))


class _RowsAt:
    """Rows `members` written to rows ``at[members]`` of `rows` (an array, or
    another _RowsAt): a route's results go straight into the fill's arrays
    (see `in_chunks`), and a fill's into its pairs' (`run_plan`'s `into`)."""

    def __init__(self, rows, at):
        self.rows, self.at = rows, at

    def __setitem__(self, members, values):
        self.rows[self.at[members]] = values


def _destination(vals, errs):
    """The fill's arrays by the keywords of the compiled module's entries that
    write rows in place (`fast_box_rows`, `fast_six_columns`): values and
    errors, or what a `RowErrors` keeps of the errors."""
    if isinstance(errs, RowErrors):
        return dict(values=vals, largest=errs.largest, finite=errs.finite)
    return dict(values=vals, errors=errs)


def _rows_at(at, *arrays):
    return tuple(_RowsAt(rows, at) for rows in arrays)


class _Taken:
    """``array[index]``, gathered a slice at a time as a route's chunks ask
    for it (``taken[a:b]``): no copy of a route's triples as a whole."""

    def __init__(self, array, index):
        self.array, self.index = array, index

    def __len__(self):
        return len(self.index)

    def __getitem__(self, part):
        return self.array[self.index[part]]


def _taken(index, *arrays):
    """Each array at `index` (distinct rows), a `_Taken`; or, where the index
    is a run of consecutive rows (a route that takes every triple), a view of
    that run, which no chunk copies."""
    if len(index) and index[-1] - index[0] == len(index) - 1 and (index[1:] > index[:-1]).all():
        run = slice(int(index[0]), int(index[-1]) + 1)
        return tuple(a[run] for a in arrays)
    return tuple(_Taken(a, index) for a in arrays)


def engine_pairs(k_p, k_m, rho, z, zp, rtol, progress=None, into=None, placement="across"):
    """The engine per pair, in chunks of pairs (written into `into`, if given:
    see `in_chunks`), the first of up to FIRST_PAIRS times `FIRST_CHUNK`
    pairs."""
    n = len(rho)
    # unit 0 holds pairs 0 .. first - 1, unit u > 0 pair u + first - 1
    first = min(n, FIRST_PAIRS * _work.FIRST_CHUNK)
    sizes = np.ones(n - first + 1 if n else 0, np.int64)
    if n:
        sizes[0] = first

    def start(u):
        return u + first - 1 if u else 0

    def pairs(a, b):
        lo, hi = start(a), start(b)
        return fast_six_pairs(k_p, k_m, rho[lo:hi], z[lo:hi], zp[lo:hi], rtol,
                              placement=placement)

    return in_chunks(pairs, sizes, progress, into)


def engine_columns(k_p, k_m, col_rho, offsets, z, zp, rtol, progress=None, into=None,
                   placement="across"):
    """The engine's column entry, in chunks of whole columns (each column's rows
    depend on the column alone): the rows, or with ``into = (at,
    destination)`` none, member j's row then written by the compiled module
    straight to row ``at[j]`` of the fill's arrays that `destination` names
    by `fast_six_columns`' keywords (`_destination`), with what a `RowErrors`
    keeps of its errors formed on the threads that make it."""
    def columns(a, b):
        members = slice(offsets[a], offsets[b])
        args = (k_p, k_m, col_rho[a:b], offsets[a:b + 1] - offsets[a], z[members], zp[members],
                rtol, 0)
        if into is None:
            return fast_six_columns(*args, placement=placement)
        at, destination = into
        fast_six_columns(*args, placement=placement,
                         rows=np.ascontiguousarray(at[members], np.int64), **destination)
        return ()

    return in_chunks(columns, np.diff(offsets), progress)


def _columns(rho):
    """The column route: which triples (sorted by rho) take it, each column's
    rho, and the column entry's offsets over those triples (a run longer than
    COLUMN_MAX_MEMBERS in columns of consecutive members)."""
    edges = run_edges(rho)
    sizes = np.diff(edges)
    big = sizes >= COLUMN_MIN_MEMBERS
    column, lo, hi = column_units(sizes[big], COLUMN_MAX_MEMBERS)
    return (np.repeat(big, sizes), rho[edges[:-1][big]][column],
            np.concatenate([[0], np.cumsum(hi - lo)]))


def table_nodes(k_p, k_m, rho, z, zp, rtol, progress=None, placement="across"):
    """The engine at the tables' nodes and checks (a hook for the tests)."""
    return engine_pairs(k_p, k_m, rho, z, zp, rtol, progress, placement=placement)
