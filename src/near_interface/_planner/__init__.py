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
   column's corner members, member sums as matrix products;
   `near_interface._planner.columns`);
2. tables: of the rest, a height pair (z, zp, exactly equal) with at least
   `TABLE_MIN_PAIRS` distinct positive rho gets a piecewise Chebyshev table in
   log rho (`near_interface._planner.tables`). Each piece is built from the engine at
   a tighter tolerance and checked against it at random members; a piece that
   fails the check, or holds too few members to pay for its nodes, sends its
   pairs to the next route, and each member whose estimate exceeds rtol goes
   per pair;
3. boxes: of the rest, regions of (rho, z, zp) holding enough triples to pay
   for their nodes, sharing their heights enough for their series to pay
   (`near_interface._planner.boxes`, BOX_MIN_PAIRS, BOX_MIN_SHARING) get a tensor
   Chebyshev interpolant each, built from the column entry and checked
   against the engine; a box that fails, and each triple whose estimate
   exceeds rtol, goes per pair;
4. per pair: everything else, on the engine per pair.

Error estimates are the engine's own on the first and last route. A table row
gets its piece's, per component: the largest of the check's differences, the
size of the interpolant's last coefficients and the nodes' own estimates; a
box row its box's (see `near_interface._planner.tables` and `near_interface._planner.boxes`).

Each route is one object of one protocol (see `ROUTES`, the routes in
order), in a file of its own with its rule and constants: `plan_fill` makes
the plan (a `FillPlan`: each route's part, with its parameters and check
members, and the triples left per pair) from the triples and k_p alone, and
`run_plan` evaluates it, route after route. The seeds of the checks are
fixed, so the rows do not depend on the thread count or on the caller's order.

The routes' units of work are independent: a triple per pair, a whole
column, a table piece (its nodes and checks on the engine per pair, then its
interpolation) and a box (its build and `near_interface._planner.boxes.box_rows`); the
members of a rejected piece or box, and a box's members over rtol, go per
pair. A unit's
rows depend on the unit alone, never on the others evaluated with it, so any
part of a plan (`FillPlan.part`) evaluated by `run_plan` on its own gives the
same rows, bit for bit, as the whole plan: this is how a cluster shares out a
fill (`near_interface._cluster.distributed`).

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
from near_interface._planner.boxes import BOXES
from near_interface._planner.columns import COLUMNS, engine_columns
from near_interface._fast import check_settings, fast_row_errors, fast_six_pairs
from near_interface._grouping import STEP_PAIRS, concat_ranges, steps
from near_interface._planner.tables import TABLES
from near_interface._work import Progress, in_chunks

__all__ = ["ROUTES", "FillPlan", "FillReport", "PlanUnits", "RowErrors", "above_rtol",
           "all_per_pair", "engine_columns", "engine_pairs", "plan_fill", "report", "row_errors",
           "row_errors_in_steps", "run_plan", "worst_error"]

# The routes, in the order they choose their triples: each plans on the
# triples still free, and the engine per pair takes the rest.
# A route (`near_interface._planner.columns.COLUMNS` for one) has
#   counts     its FillReport fields: its triples, then its units (int);
#   line       its part of `FillReport.routes`, formatted from those fields;
#   fewest     the fewest triples it takes;
#   may_take(rho)     whether it may take some of these triples, at least
#                     `fewest` of them (`all_per_pair`);
#   plan(k_p, rho, z, zp, free)   its part of the plan, over the triples
#                     where `free` holds;
# and its part of a plan has
#   member_arrays()   its index arrays of triples, its own (renumbered in place);
#   cost(), units(budget)   its work, and its units of work (``costs`` and
#                     ``shared``: whether the unit is a share of a larger one,
#                     which one part holds without the rest);
#   part(units, numbers, z, zp)   the part of some of its units (whole units
#                     first), over their triples numbered from 0 in the order
#                     of `numbers`, and those triples, an array per unit;
#   expected()        the evaluations its run tells the progress of at first;
#   run(fill)         its rows, written as the fill wants them (`_Fill`), and
#                     the triples it gives back to the engine per pair (a list
#                     of arrays) with its counts.
ROUTES = (COLUMNS, TABLES, BOXES)

# The engine per pair's first chunk, in `FIRST_CHUNK`s (`in_chunks` starts
# at one, a fraction of a second on the slowest module's routes): a pair
# takes 10 to 25 us at 1e-8 (about 0.1 ms at the tightest tolerance), so the
# first chunk is still a fraction of a second, and a few hundred pairs (a
# box's members over rtol) go in one call on the threads their work keeps
# busy rather than in three.
FIRST_PAIRS = 16


class _ReportLine:
    """The text of a `FillReport`."""

    def routes(self) -> str:
        """The routes and the estimated error, on one line."""
        bound = (f"{self.non_finite} rows not finite, no error bound" if self.non_finite
                 else f"estimated error <= {self.max_error:.1e}")
        if self.above_rtol:
            bound += f" ({self.above_rtol} rows above rtol: rounding floor)"
        counts = dataclasses.asdict(self)
        return ", ".join([f"{self.duplicates} duplicates",
                          *(route.line.format(**counts) for route in ROUTES),
                          f"{self.per_pair} per pair"]) + f"; {bound}"

    def __str__(self) -> str:
        return f"{self.pairs} pairs: {self.routes()}"


# Each route's triples, then each route's units, by FillReport's field names.
_ROUTE_TRIPLES = tuple(route.counts[0] for route in ROUTES)
_ROUTE_UNITS = tuple(name for route in ROUTES for name in route.counts[1:])
# the fields of a report, with the routes' counts
FillReport = dataclasses.make_dataclass(
    "FillReport",
    [("pairs", int), ("duplicates", int), *((name, int) for name in _ROUTE_TRIPLES),
     ("per_pair", int), *((name, int) for name in _ROUTE_UNITS), ("max_error", float),
     ("non_finite", int, dataclasses.field(default=0)),
     ("above_rtol", int, dataclasses.field(default=0))],
    bases=(_ReportLine,), frozen=True, module=__name__)
FillReport.__doc__ = """How the pairs of a fill were evaluated (``six_pairs(..., explain=True)``).

    Attributes
    ----------
    pairs : int
        Pairs in the fill.
    duplicates : int
        Pairs whose (rho, z, zp) repeats an earlier pair's; they get a copy of
        its row. Every other pair is counted on exactly one route below.
    """ + "".join(route.report_doc for route in ROUTES) + """per_pair : int
        Distinct triples evaluated by the engine per pair.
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
    counts = dict.fromkeys((*_ROUTE_TRIPLES, "per_pair", *_ROUTE_UNITS, "above_rtol"), 0)
    counts.update(routes)
    # a row that is not finite has no bound to claim
    return FillReport(pairs=n_pairs, duplicates=n_pairs - n_distinct,
                      max_error=float("nan") if non_finite else max_error,
                      non_finite=non_finite, **counts)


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
        Whether the unit is a share of a larger one (a column's, whose rule
        each share makes again).
    route : ndarray of int64
        Each unit's route (its position in `ROUTES`; ``len(ROUTES)`` for a
        run of the engine per pair).
    number : ndarray of int64
        Each unit's number among its route's units.
    of_routes : tuple
        Each route's units (its part's `units`).
    each_edges : ndarray of int64
        Run r of the engine per pair holds triples each_edges[r] ..
        each_edges[r + 1] - 1 of the plan's `per_pair`.
    """

    costs: np.ndarray
    shared: np.ndarray
    route: np.ndarray
    number: np.ndarray
    of_routes: tuple
    each_edges: np.ndarray


@dataclasses.dataclass(frozen=True)
class FillPlan:
    """Which distinct triples take which route, with the routes' parameters:
    indices into the distinct triples the plan was made for, every triple on
    exactly one route.

    Attributes
    ----------
    routes : tuple
        Each route's part of the plan, in the order of `ROUTES` (its
        `plan`).
    per_pair : ndarray of int64
        Triples for the engine per pair.
    """

    routes: tuple
    per_pair: np.ndarray

    def of(self, route):
        """The part of the plan of `route` (one of `ROUTES`)."""
        return self.routes[ROUTES.index(route)]

    def cost(self) -> float:
        """The plan's work, in evaluations of the engine per pair (see `units`)."""
        return float(sum(part.cost() for part in self.routes) + len(self.per_pair))

    def units(self, budget: float) -> PlanUnits:
        """The plan's units of work for parts of about `budget` each (see
        `PlanUnits`), in a fixed order: the whole units of each route, route
        after route, runs of per-pair triples (a quarter of the budget each),
        then the shares of each route."""
        of_routes = tuple(part.units(budget) for part in self.routes)
        n_each = len(self.per_pair)
        n_runs = math.ceil(4 * n_each / budget) if n_each else 0
        each_edges = np.linspace(0, n_each, n_runs + 1).round().astype(np.int64)
        # (route, its units' numbers) in the order of the units
        blocks = [(k, np.flatnonzero(~units.shared)) for k, units in enumerate(of_routes)]
        blocks.append((len(of_routes), np.arange(n_runs)))
        blocks += [(k, np.flatnonzero(units.shared)) for k, units in enumerate(of_routes)]
        costs = [of_routes[k].costs[numbers] if k < len(of_routes) else np.diff(each_edges)
                 for k, numbers in blocks]
        return PlanUnits(
            costs=np.concatenate(costs).astype(float),
            shared=np.concatenate([np.zeros(n_runs, bool) if k == len(of_routes)
                                   else of_routes[k].shared[numbers]
                                   for k, numbers in blocks]),
            route=np.repeat([k for k, _ in blocks], [len(n) for _, n in blocks]),
            number=np.concatenate([n for _, n in blocks]).astype(np.int64),
            of_routes=of_routes, each_edges=each_edges)

    def part(self, units: PlanUnits, chosen, z, zp):
        """The plan of the units `chosen` (positions in `units`, this plan's
        `units`) only; z and zp are the heights of this plan's triples, from
        which a share's rule is made.

        Returns the part's plan over its own triples, and those triples
        (indices into the triples of this plan): per pair, then the members of
        the routes' whole units, route after route, then of their shares.
        """
        chosen = np.asarray(chosen, np.int64)
        route = units.route[chosen]
        runs = units.number[chosen[route == len(self.routes)]]
        each = self.per_pair[concat_ranges(units.each_edges[runs], units.each_edges[runs + 1])]
        parts, units_held = [], []  # (shared, route, triples) of each unit held
        for k, route_part in enumerate(self.routes):
            mine = chosen[route == k]
            mine = mine[np.argsort(units.shared[mine], kind="stable")]
            sub, members = route_part.part(units.of_routes[k], units.number[mine], z, zp)
            parts.append(sub)
            units_held += [(bool(shared), k, m) for shared, m in zip(units.shared[mine], members)]
        # the part's triples after its per-pair ones: whole units, route after
        # route, then shares
        placed = sorted(range(len(units_held)), key=lambda u: units_held[u][:2])
        starts = dict(zip(placed, len(each) + np.cumsum(
            [0] + [len(units_held[u][2]) for u in placed[:-1]])))
        for k, sub in enumerate(parts):
            # the route's triples are its units', in order: their numbers in the part
            number = [np.arange(starts[u], starts[u] + len(m))
                      for u, (_, owner, m) in enumerate(units_held) if owner == k]
            _renumber(sub.member_arrays(), np.concatenate([np.zeros(0, np.int64), *number]))
        triples = np.concatenate([each, *(units_held[u][2] for u in placed)])
        return FillPlan(tuple(parts), np.arange(len(each))), triples.astype(np.int64)


def all_per_pair(rho, order=None) -> bool:
    """Whether `plan_fill` sends every one of these distinct triples (their
    rho, sorted, or sorted by `order` as for `plan_fill`) per pair: too few
    of them for every route, or none a route may take. A fill of them goes
    straight to the engine, with the same rows (the plan takes them in their
    order)."""
    if order is not None:
        rho = _Taken(rho, order)
    # the routes that need the most triples first: theirs is the cheaper test
    able = sorted((route for route in ROUTES if len(rho) >= route.fewest),
                  key=lambda route: -route.fewest)
    return not any(route.may_take(rho) for route in able)


def plan_fill(k_p: float, rho, z, zp, order=None, routes=ROUTES) -> FillPlan:
    """The plan of a fill of distinct triples sorted by rho (as
    `group_triples` leaves them), with k_p the upper medium's wavenumber
    (1/length) and rho, z, zp float64 arrays of shape (n,) (length): the
    parts of the `routes` in order (`ROUTES`, or routes of the same kinds
    built with other engines at their nodes), each on the triples still
    free, and the rest per pair.

    Given `order` (int64, shape (n,)), the triples are in any order and
    ``rho[order]``, ``z[order]``, ``zp[order]`` sorted: the plan is that of
    the sorted triples with each index i replaced by ``order[i]``, an index
    into the triples as given. They are read through the order a step or a
    route's candidates at a time, never copied sorted as a whole: a fill of
    distinct pairs plans on its pairs in place.
    """
    if order is not None:
        plan = plan_fill(k_p, *_taken(order, rho, z, zp), routes=routes)
        _renumber([*(a for part in plan.routes for a in part.member_arrays()), plan.per_pair],
                  order)
        return plan
    free = np.ones(len(rho), bool)
    parts = []
    for route in routes:
        parts.append(route.plan(k_p, rho, z, zp, free))
        for members in parts[-1].member_arrays():
            free[members] = False
    return FillPlan(tuple(parts), np.flatnonzero(free))


def _renumber(arrays, order):
    """Each triple i of `arrays` numbered ``order[i]``, in place and in
    `steps` (no copy of the indices): they are a plan's own, and each
    triple's is in one of them only (a piece may be a slice of another
    array, never of one that is renumbered too)."""
    for members in arrays:
        for step in steps(len(members), STEP_PAIRS):
            members[step] = order[members[step]]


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
    fill = _Fill(k_p, k_m, rho, z, zp, rtol, placement, progress, vals, errs, at)
    progress.expect(len(plan.per_pair) + sum(part.expected() for part in plan.routes))
    fill.pairs(plan.per_pair)
    back, counts = [], {}
    for part in plan.routes:
        given_back, route_counts = part.run(fill)
        back += given_back
        counts.update(route_counts)
    back = np.concatenate(back) if back else np.zeros(0, np.int64)
    progress.expect(len(back))
    fill.pairs(back)
    return vals, errs, dict(
        counts, per_pair=n - sum(counts[name] for name in _ROUTE_TRIPLES),
        # vals holds every triple's row once (with `into`, in the pairs' order)
        above_rtol=above_rtol(vals, errs, rtol))


def above_rtol(vals, errs, rtol):
    """How many rows are finite, with finite estimates, but over rtol in some
    component (relative as for `row_errors`): FillReport.above_rtol (errs: an
    array or a `RowErrors`)."""
    return sum(int((finite & ~(largest <= rtol)).sum())
               for _, largest, finite in row_errors_in_steps(vals, errs))


class _Fill:
    """A run of a plan as the routes' `run` takes it: the media (k_p, k_m),
    the triples (rho, z, zp), rtol, the placement and the progress; triple
    i's rows go to row ``at[i]`` (row i if at is None) of vals and errs,
    through `put_vals` and `put_errs` (``put_vals[members] = rows``), or
    from the compiled module straight to the arrays `destination` names by
    its keywords."""

    def __init__(self, k_p, k_m, rho, z, zp, rtol, placement, progress, vals, errs, at):
        self.k_p, self.k_m, self.rho, self.z, self.zp = k_p, k_m, rho, z, zp
        self.rtol, self.placement, self.progress, self.at = rtol, placement, progress, at
        self.put_vals, self.put_errs = (vals, errs) if at is None else _rows_at(at, vals, errs)
        self.destination = _destination(vals, errs)

    @staticmethod
    def taken(index, *arrays):
        return _taken(index, *arrays)

    def rows_of(self, members):
        """The rows of the fill's arrays where these triples' go."""
        return members if self.at is None else _taken(members, self.at)[0]

    def engine(self, rho, z, zp, rtol):
        """The engine per pair at these triples: values and errors."""
        return engine_pairs(self.k_p, self.k_m, rho, z, zp, rtol, self.progress,
                            placement=self.placement)

    def pairs(self, members):
        """The engine per pair at these triples of the fill, into their rows."""
        if len(members):
            engine_pairs(self.k_p, self.k_m, *_taken(members, self.rho, self.z, self.zp),
                         self.rtol, self.progress,
                         into=_rows_at(members, self.put_vals, self.put_errs),
                         placement=self.placement)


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
