"""The fill methods as records: one table that every entry looks a method up in.

A method of `six_pairs` ("fast", "columns", "batch") is a `FillMethod`: its
settings with their defaults and ranges, the placements it computes, whether
it reports a `FillReport`, its fill (how `six_pairs` groups the pairs and
evaluates them, with their error estimates: `near_interface._front`'s
`fill_fast`, `fill_columns`, `fill_batch`) and its tasks (their cost unit and
least cost, how they are planned and run: `near_interface._cluster.tasks`). The entries
`six_pairs`, `plan_tasks`, `run_task` and the checks the command-line tool and
the cluster fill make before any work (`check_method`, `check_placement`,
`check_settings_of`) find everything a method does in `METHODS`; no entry
compares a method's name. Adding a method is adding its record here, beside
its own functions.

This module imports the front and the task planners, which import neither it
nor each other's entries; their names of the entries here stay importable
from them (`near_interface._front.six_pairs`, `near_interface._cluster.tasks.plan_tasks`).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Literal, overload

from numpy.typing import ArrayLike

from near_interface._front import (
    BATCH_DEFAULTS,
    BATCH_RANGES,
    COLUMN_DEFAULTS,
    COLUMN_RANGES,
    FAST_DEFAULTS,
    FAST_RANGES,
    PLACEMENTS,
    Errors,
    Fill,
    FillReport,
    Method,
    PairsResult,
    Placement,
    ProgressCallback,
    Rows,
    SettingRange,
    _pairs,
    check_fast_media,
    check_heights,
    check_media,
    check_out,
    check_placement_name,
    check_values,
    fill_batch,
    fill_columns,
    fill_fast,
    height_factor_heights,
    in_caller_order,
)
from near_interface._cluster.tasks import (Task, batch_tasks, column_tasks, fast_tasks,
                                           run_batch_task, run_column_task, run_fast_task)
from near_interface._work import Progress, check_threads, omp_threads

__all__ = [
    "METHODS",
    "METHOD_DEFAULTS",
    "METHOD_RANGES",
    "METHOD_SETTINGS",
    "MIN_TASK_COST",
    "FillMethod",
    "check_method",
    "check_placement",
    "check_settings_of",
    "plan_tasks",
    "run_task",
    "six_pairs",
]


@dataclass(frozen=True)
class FillMethod:
    """What a method of `six_pairs` is, and how each entry runs it.

    Attributes
    ----------
    name : str
        The method's name, as `six_pairs` takes it.
    defaults : dict
        Its settings (beside n_threads) with their defaults.
    ranges : dict of SettingRange
        The values each setting takes.
    placements : tuple of str
        The placements it computes (names of `PLACEMENTS`).
    reports : bool
        Whether it gives a `FillReport` (``explain=True``).
    distinct : bool
        Whether it evaluates each distinct triple once (else each pair of
        its columns).
    fill : callable
        Its part of `six_pairs`, returning a `Fill` (see
        `near_interface._front.fill_fast`).
    check : callable or None
        Raises for media or a placement its engine refuses at the full
        settings, as ``check(settings, k_p, k_m, placement)``.
    task_unit : str
        What its tasks' cost counts.
    min_task_cost : float
        The least cost of a task (`task_unit`) that `plan_tasks` plans.
    plan_tasks : callable
        Its task planner (see `near_interface._cluster.tasks.fast_tasks`).
    run_task : callable
        Evaluates one of its tasks: rows, estimates (None unless asked) and
        its share of the `FillReport` (None unless `reports`).
    """

    name: str
    defaults: dict[str, Any]
    ranges: dict[str, SettingRange]
    placements: tuple[str, ...]
    reports: bool
    distinct: bool
    fill: Callable[..., Fill]
    check: Callable[[dict[str, Any], float, complex, str], None] | None
    task_unit: str
    min_task_cost: float
    plan_tasks: Callable[..., list[Task]]
    run_task: Callable[..., tuple[Any, Any, Any]]

    def values(self, settings: dict[str, Any]) -> dict[str, Any]:
        """The settings, defaults filled in, each checked in its range."""
        return check_values(self.name, self.defaults, self.ranges, settings)


# The methods, the default first. No task cheaper than about 0.1 s of one
# core, so that a scheduler's per-task overhead (a few ms) stays a few
# percent: evaluations of the fast engine per pair take ~0.12 ms each, column
# member-nodes ~3 ns and distinct triples of the six-point path ~1.7 ms.
METHODS: MappingProxyType[str, FillMethod] = MappingProxyType({m.name: m for m in (
    FillMethod("fast", FAST_DEFAULTS, FAST_RANGES, tuple(PLACEMENTS), reports=True,
               distinct=True, fill=fill_fast, check=check_fast_media,
               task_unit="evaluations of the engine per pair", min_task_cost=800.0,
               plan_tasks=fast_tasks, run_task=run_fast_task),
    FillMethod("columns", COLUMN_DEFAULTS, COLUMN_RANGES, ("across",), reports=False,
               distinct=False, fill=fill_columns, check=None, task_unit="member-nodes",
               min_task_cost=3e7, plan_tasks=column_tasks, run_task=run_column_task),
    FillMethod("batch", BATCH_DEFAULTS, BATCH_RANGES, ("across",), reports=False,
               distinct=True, fill=fill_batch, check=None, task_unit="distinct triples",
               min_task_cost=60.0, plan_tasks=batch_tasks, run_task=run_batch_task),
)})
# The methods' settings with their defaults, their names and their ranges,
# and their tasks' least cost, by method.
METHOD_DEFAULTS: dict[str, dict[str, Any]] = {m.name: m.defaults for m in METHODS.values()}
METHOD_SETTINGS: dict[str, tuple[str, ...]] = {m.name: tuple(m.defaults)
                                               for m in METHODS.values()}
METHOD_RANGES: dict[str, dict[str, SettingRange]] = {m.name: m.ranges for m in METHODS.values()}
MIN_TASK_COST: dict[str, float] = {m.name: m.min_task_cost for m in METHODS.values()}


def _either(words: list[str]) -> str:
    """The words as a message lists them: a, a or b, a, b or c."""
    return " or ".join(filter(None, (", ".join(words[:-1]), words[-1])))


def check_method(method: str, settings: dict[str, Any], explain: bool = False) -> None:
    """Raise as `six_pairs` does for an unknown method, a setting the method
    does not take, or `explain` asked of a method that gives no report."""
    if method not in METHODS:
        raise ValueError(f"method must be {_either([repr(m) for m in METHODS])}, "
                         f"not {method!r}")
    names = METHOD_SETTINGS[method]
    unknown = [name for name in settings if name not in names]
    if unknown:
        raise TypeError(f"six_pairs() got an unexpected keyword argument {unknown[0]!r} "
                        f"(method {method!r} takes {', '.join(names)})")
    if explain and not METHODS[method].reports:
        reporting = [repr(m.name) for m in METHODS.values() if m.reports]
        raise TypeError(f"explain applies to method {_either(reporting)} only, not {method!r}")


def check_placement(method: str, placement: str) -> None:
    """Raise as `six_pairs` does for an unknown placement, or one the method
    (known to `check_method`) does not compute."""
    check_placement_name(placement)
    if placement not in METHODS[method].placements:
        computing = [m.name for m in METHODS.values() if placement in m.placements]
        raise ValueError(f"placement {placement!r} is computed by the {_either(computing)} "
                         "method only")


def check_settings_of(method: str, k_p: float, k_m: complex, settings: dict[str, Any],
                      placement: Placement = "across"
                      ) -> tuple[float, complex, dict[str, Any]]:
    """Raise as `six_pairs` would for the placement, the media and the values
    of the settings (the method and the settings' names checked by
    `check_method`); returns the media as `check_media` does and the
    settings with the method's defaults filled in (`FillMethod.values`)."""
    record = METHODS[method]
    check_placement(method, placement)
    k_p, k_m = check_media(k_p, k_m)
    full = record.values(settings)
    if record.check is not None:
        record.check(full, k_p, k_m, placement)
    return k_p, k_m, full


@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., placement: Placement = ...,
              return_error: Literal[False] = ..., explain: Literal[False] = ...,
              n_threads: int = ..., progress: ProgressCallback | None = ...,
              out: Rows | None = ..., **settings: Any) -> Rows: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., placement: Placement = ...,
              return_error: Literal[True], explain: Literal[False] = ..., n_threads: int = ...,
              progress: ProgressCallback | None = ..., out: Rows | None = ...,
              **settings: Any) -> tuple[Rows, Errors]: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., placement: Placement = ...,
              return_error: Literal[False] = ..., explain: Literal[True],
              n_threads: int = ..., progress: ProgressCallback | None = ...,
              out: Rows | None = ..., **settings: Any) -> tuple[Rows, FillReport]: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., placement: Placement = ...,
              return_error: Literal[True], explain: Literal[True],
              n_threads: int = ..., progress: ProgressCallback | None = ...,
              out: Rows | None = ..., **settings: Any) -> tuple[Rows, Errors, FillReport]: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., placement: Placement = ..., return_error: bool = ...,
              explain: bool = ..., n_threads: int = ...,
              progress: ProgressCallback | None = ..., out: Rows | None = ...,
              **settings: Any) -> PairsResult: ...
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = "fast", placement: Placement = "across",
              return_error: bool = False, explain: bool = False, n_threads: int = 0,
              progress: ProgressCallback | None = None, out: Rows | None = None,
              **settings: Any) -> PairsResult:
    """The six integrals of arbitrary pairs, in the caller's order.

    ``method="fast"`` (the default) plans the fill on the fast engine: every
    distinct (rho, z, zp) triple is evaluated once, by the cheapest route that
    holds `rtol` (see `near_interface._planner`):

    - columns: triples of one `rho`, at least 12 of them, to the engine's
      column entry, whole columns per call (a rule from the column's corners);
    - tables: of the rest, a height pair (z, zp) with at least 64 distinct
      positive `rho` gets a piecewise Chebyshev table in log rho, built from
      the engine at ``rtol / 100`` and checked at random members; a piece that
      fails its check goes per pair;
    - boxes: of the rest, regions of (rho, z, zp) with at least 1,000 triples
      (inclined wires, several points per segment) get a tensor Chebyshev
      interpolant each, from the column entry at ``rtol / 1000``, checked at
      random members; a box that fails, and each triple whose estimate
      exceeds `rtol`, goes per pair;
    - per pair: everything else, on the engine per pair.

    The fast method takes the media of the engine's domain (``Re k_m > 0``,
    ``|1 + eps| > 1e-5``).
    ``method="batch"`` evaluates each distinct triple once on the module's
    six-point path; ``method="columns"`` groups the pairs by exact `rho` into
    columns and makes one column-path call. Either way row i belongs to pair
    i, and repeated triples get identical rows.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length), passive: ``k_m != 0``,
        ``Re k_m >= 0 >= Im k_m``.
    rho, z, zp : array_like of float, shape (n,)
        Horizontal distances (length, ``>= 0``), observation heights (length)
        and source heights (length), as the placement wants them; scalars
        broadcast.
    method : {"fast", "columns", "batch"}, optional
        The engine to use.
    placement : {"across", "above", "below"}, optional
        Where the points are: ``"across"`` (default) the observation point
        above the interface and the source below, ``z >= 0 >= zp``, the
        components of the table above; ``"above"`` both in the upper medium
        (``z >= 0`` and ``zp >= 0``) or ``"below"`` both in the lower one
        (``z <= 0`` and ``zp <= 0``), the reflected parts of the Green's
        function there (see `near_interface._fast.fast_six_pairs`), which
        depend on ``z + zp`` alone. R is then the distance from the source's
        mirror image. The reflected placements are the fast method's only.
    return_error : bool, optional
        Also return absolute error estimates, shape (n, 6): the fast method's
        own (the engine's; a table piece's: the largest of its check's
        differences, its last Chebyshev coefficients and its nodes' estimates;
        a box's: its last and dropped coefficients and its nodes' estimates),
        or for the module's paths the difference from the fast engine at
        ``rtol / 100`` (batch; 1e-13 at least) or 1e-10 (columns) plus the
        engine's own estimate (for media outside the engine's domain: from the
        same path tighter and on another contour). Either doubles the cost at
        least.
    explain : bool, optional
        Also return a `FillReport` of the fast method: pairs per route
        (duplicates, columns, table, box, per pair), columns,
        tables and boxes used, and the largest estimated relative error. ``str(report)`` is
        one line.
    n_threads : int, optional
        Threads to use (-), whatever the method and whatever
        ``OMP_NUM_THREADS`` says (up to 4 per processor); 0 or less takes
        OpenMP's count. A stage of the work too short to keep them all busy
        runs on fewer.
    progress : callable, optional
        Called as ``progress(done, total)`` after each chunk of the work
        (units of work, not pairs: only their ratio means something). The
        work goes to the compiled modules in chunks of about a quarter of a
        second, so that Ctrl-C (KeyboardInterrupt) stops it within about a
        second whether or not this is given.
    out : ndarray of complex128, shape (n, 6), optional
        Where to write the rows (a NumPy array or `np.memmap`, C-contiguous
        and writeable), returned in their place: a fill larger than memory
        goes to a memory-mapped file. Rows are the same either way.
    **settings
        The method's settings (`METHOD_SETTINGS`): ``rtol`` for the fast
        method, those of `six_columns` (``lam_mult, p, detour, order``) or of
        `six_batch` (``rtol, lam_mult, depth, detour, order``).

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six components of pair i (`out` if given); with `return_error` and/or
        `explain`, a tuple of it, the float64 error estimates of the same
        shape (with `return_error`) and the `FillReport` (with `explain`), in
        that order.

    Raises
    ------
    ValueError
        If `method` or `placement` is unknown (``placement must be 'across',
        'above' or 'below'``), a reflected placement is asked of another
        method (``placement 'above' is computed by the fast method only``),
        the arrays do not match, a pair breaks a rule of its placement
        (``need z >= 0 >= zp (pair index 3: ...)``, ``need z >= 0 and zp >=
        0 (...)``, ``need z <= 0 and zp <= 0 (...)``), the media are not
        passive (see `check_media`), `out` cannot take the rows (see
        `check_out`) or the module refuses the arguments (its own message).
    TypeError
        If a setting does not belong to the chosen method, or `explain` is
        asked of a method other than "fast".

    Notes
    -----
    What the components mean (the documentation's "What is computed" has
    every placement): a point dipole of moment p (C m) in the lower medium
    (k_m, complex permittivity eps_m), with c = p / (4 pi eps_m) (V m^2),
    has above the interface the electric Hertz potential (V m)

    - vertical dipole: ``Pi_z = c k_m^2 I_1``;
    - horizontal dipole along x: ``Pi_x = c (k_m^2 / k_p^2) I_0`` and
      ``Pi_z = c (k_m^2 / k_p^2) dI_2/dx``, with ``d/dx = (x - x_s) / rho
      d/drho``;

    I_3, I_4, I_5 are dI_2/dz, d2I_1/dz dzp and dI_2/dzp, which the fields'
    grad div term and a moment method's integrations by parts call for. The
    fields above follow as ``E = k_p^2 Pi + grad(div Pi)`` and ``H = i omega
    eps_p curl Pi``. Time factor exp(+i omega t): waves go as exp(-i k R), a
    lossy medium has Im k < 0 (`near_interface.wavenumber` gives k from
    frequency, permittivity and conductivity). Units: lengths in the
    caller's unit and wavenumbers in its inverse; I_0, I_3, I_4, I_5 in
    1/length, I_1 in length, I_2 dimensionless. Reciprocity: a source at
    height h > 0 above and an observer at z_o < 0 below have components 0,
    1, 2 and 4 at ``(rho, z=h, zp=z_o)``, with 3 and 5 trading places, and
    the same prefactors with the media exchanged (c = p / (4 pi eps_p),
    k_m and k_p swapped in them). With one medium, I_0 = exp(-i k R) / R
    and I_1 = exp(-i k R) / (k^2 R).
    """
    check_method(method, settings, explain)
    check_placement(method, placement)
    record = METHODS[method]
    rho, z, zp = _pairs(rho, z, zp, placement)
    k_p, k_m, full = check_settings_of(method, k_p, k_m, settings, placement)
    # pairs of equal height-factor heights share their rows
    hz, hzp = height_factor_heights(z, zp, placement)
    check_heights(k_p, k_m, rho, hz, hzp)
    n_threads = check_threads(n_threads)
    check_out(out, len(rho))
    with omp_threads(n_threads):
        fill = record.fill(k_p, k_m, rho, z, zp, hz, hzp, full,
                           placement=placement, return_error=return_error, explain=explain,
                           progress=Progress(progress), out=out)
    result = in_caller_order(fill, rho, z, zp, out, return_error)
    if explain:
        result += (fill.report,)
    return result if len(result) > 1 else result[0]


def plan_tasks(k_p, k_m, rho, z, zp, *, method="fast", task_cost=None, n_tasks=None,
               whole_columns=False, placement="across", **settings) -> list[Task]:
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
    a factor of 5/3. The fast method's units (see `_fast_tasks`) are packed
    the same way, runs of per-pair triples cut to a quarter of the budget.

    Parameters
    ----------
    k_p, k_m, rho, z, zp, method, placement, **settings
        As for `six_pairs`; only ``lam_mult``, ``p`` and ``order`` enter the
        column estimate. The fast method's tasks hold the pairs'
        height-factor heights, as `six_pairs` plans them.
    task_cost : float, optional
        The budget per task (member-nodes, distinct triples for batch, or
        evaluations of the engine per pair for fast).
        Default: the total over `n_tasks`, but at least the method's
        ``min_task_cost`` (`MIN_TASK_COST`).
    n_tasks : int, optional
        Tasks to aim at when `task_cost` is not given (default 1).
    whole_columns : bool, optional
        Keep every column of the column path whole, however costly: the
        error estimates of a column (`near_interface._front.column_errors`)
        depend on all its members.

    Returns
    -------
    list of Task
        Every caller index appears in exactly one task's `index`.
    """
    check_method(method, settings)
    check_placement(method, placement)
    rho, z, zp = _pairs(rho, z, zp, placement)
    if len(rho) == 0:
        return []
    z, zp = height_factor_heights(z, zp, placement)
    return METHODS[method].plan_tasks(k_p, k_m, rho, z, zp, settings, task_cost, n_tasks,
                                      whole_columns)


def run_task(task: Task, k_p, k_m, method, settings, return_error=False, n_threads=0,
             placement="across"):
    """Evaluate one task (on a worker), on at most `n_threads` OpenMP threads
    (0: the worker's count), of the fill's `placement`.

    Returns the caller's indices, their rows, their error estimates (None
    unless `return_error`; as `six_pairs` makes them) and, for a method
    that reports, the task's share of the `FillReport`: (distinct triples, largest
    estimated relative error, routes), else None.
    """
    record = METHODS[method]
    with omp_threads(n_threads):
        rows, errs, summary = record.run_task(task, k_p, k_m, record.values(settings),
                                              return_error, placement)
    return (task.index, rows[task.take], errs[task.take] if return_error else None, summary)
