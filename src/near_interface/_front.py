"""The package's Python front: defaults, cached Gauss rules and pair grouping.

What is computed: for a point pair at horizontal distance rho, observation
height z >= 0 in the upper medium (wavenumber k_p, real) and source height
zp <= 0 in the lower one (k_m, Im k_m <= 0 when lossy), component q is

    I_q(rho, z, zp) = integral from 0 to infinity of K_q(lam) J0(lam rho) dlam,

with the vertical wavenumbers g_p = (lam^2 - k_p^2)^(1/2) and
g_m = (lam^2 - k_m^2)^(1/2) (Re g >= 0 on the real axis; g = i k at lam = 0),
E = exp(g_m zp - g_p z) and D = k_p^2 g_m + k_m^2 g_p:

    K_0 = 2 lam E / (g_p + g_m)       K_3 = -g_p K_2      (d/dz of K_2)
    K_1 = 2 lam E / D                 K_4 = -g_p g_m K_1  (d2/dz dzp of K_1)
    K_2 = (g_p - g_m) 2 lam E / D     K_5 = g_m K_2       (d/dzp of K_2)

The time convention is exp(+i omega t): with one medium (k_p = k_m = k),
I_0 = exp(-i k R) / R, R = sqrt(rho^2 + (z - zp)^2). Components 0, 3, 4 and 5
are in 1/length, 1 in length and 2 dimensionless. z = zp = 0 means the limit
as both points approach the interface. The README's section "What is
computed" says more.

The compiled module takes every setting explicitly and evaluates either
independent triples (the six-point path) or pre-grouped columns of equal
horizontal distance (the column path). A matrix fill has neither: it has
pairs in its own order, many of them at the same horizontal distance and
many repeated outright. `six_pairs` does the bookkeeping between the two:
it groups (columns) or de-duplicates (batch, fast), makes one call to the
module (or, for the fast method, hands the distinct triples to the fill
planner in `near_interface._planner`, which chooses a route per triple) and
hands the rows back in the caller's order.

Lengths are in the caller's unit, wavenumbers in its inverse.

Defaults, chosen by ``benchmarks/choose_defaults.py`` as the cheapest settings
whose worst component-wise relative error on the accuracy cases (the stored
mpmath values of ``tests/reference/six_point.json`` and the one-medium
closed form e^{-ikR}/R) is about 1e-8 or better; the README has the table:

- six-point path: ``rtol=1e-7, lam_mult=30, depth=20, order=16``: worst error
  1.7e-9, about 390 us per distinct pair on the demo fill (2 cores). rtol 1e-6
  gives 4.5e-8 and is barely cheaper; depth 16 to 40 changes nothing at
  rtol 1e-7, and 20 bounds the work of a segment whose tolerance cannot be met
  to 2**20 panels.
- column path: ``p=0, lam_mult=20, order=32``: worst error 7.7e-10, about
  8 us per member. Order 24 gives 1e-7; p = 1 with order 16 (the same node
  count) 2e-7; p = 3 with order 16 costs four times as much.

Known limit, reported apart: component 4 on the interface plane at
|k_m| rho >= 50 has a rounding floor that grows with lam_mult: 2.0e-9 (six-point
path) and 1.0e-8 (column path) at these defaults; at lam_mult 50, 7e-9 and
2e-8 to 2e-7.
"""

from __future__ import annotations

import functools
import operator
from collections.abc import Callable
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from near_interface._fast import check_settings, rtol_range
from near_interface._near_interface_accel import (
    near_interface_six_batch as _accel_batch,
    near_interface_six_columns as _accel_columns,
)
from near_interface._planner import (FillReport, engine_pairs, plan_fill, report as fill_report,
                                     run_plan, worst_error)
from near_interface._work import Progress, in_chunks, omp_threads

__all__ = [
    "BATCH_DEFAULTS",
    "COLUMN_DEFAULTS",
    "FAST_DEFAULTS",
    "FillReport",
    "Grouping",
    "METHOD_SETTINGS",
    "check_method",
    "check_settings_of",
    "gauss_rule",
    "group_columns",
    "group_triples",
    "six_batch",
    "six_columns",
    "six_fast",
    "six_pairs",
]

# Measured defaults; see the module docstring and benchmarks/choose_defaults.py.
BATCH_DEFAULTS: dict[str, Any] = {"rtol": 1e-7, "lam_mult": 30.0, "depth": 20, "detour": 1.0, "order": 16}
COLUMN_DEFAULTS: dict[str, Any] = {"lam_mult": 20.0, "p": 0, "detour": 1.0, "order": 32}
FAST_DEFAULTS: dict[str, Any] = {"rtol": 1e-8}
# The settings each method of `six_pairs` takes, beside n_threads.
METHOD_SETTINGS: dict[str, tuple[str, ...]] = {
    "fast": tuple(FAST_DEFAULTS),
    "columns": tuple(COLUMN_DEFAULTS),
    "batch": tuple(BATCH_DEFAULTS),
}

# A second evaluation this much tighter stands in for the error of the module's
# paths, which have no estimate of their own; on the six-point path no tighter
# than _TIGHTEST, below which rounding keeps its segments from converging and
# each bisects to the full depth (a pair that took 0.01 s at 1e-13 took 45 s
# at 1e-14).
_TIGHTER = 1e-2
_TIGHTEST = 1e-13


def _tighter_rtol(rtol):
    return max(rtol * _TIGHTER, _TIGHTEST)


def _check_fast_rtol(rtol):
    low, high = rtol_range
    if not low <= rtol <= high:
        raise ValueError(f"rtol out of range: {rtol:g} (the fast method takes {low:g} to "
                         f"{high:g})")


class PairError(ValueError):
    """A pair that breaks a rule: `rule` is the message, `index` the pair's (from 0)."""

    def __init__(self, rule: str, index: int, rho: float, z: float, zp: float) -> None:
        self.rule, self.index = rule, index
        super().__init__(f"{rule} (pair index {index}: {describe_pair(rho, z, zp)})")


def describe_pair(rho: float, z: float, zp: float) -> str:
    """A pair as the messages show it: plain numbers, "rho=0.5, z=0.3, zp=-0.2"."""
    return f"rho={rho:g}, z={z:g}, zp={zp:g}"


def check_pairs(rho: NDArray[np.float64], z: NDArray[np.float64],
                zp: NDArray[np.float64]) -> None:
    """Raise `PairError` for the first pair that breaks a rule, with its first rule.

    The rules of the compiled modules, but for a negative rho said as such. A
    NaN height breaks the first; a NaN rho none (its row is NaN).
    """
    rules = (("need z >= 0 >= zp", ~((z >= 0) & (zp <= 0))),
             ("rho must be >= 0", rho < 0),
             ("need R > 0", rho + (z - zp) <= 0))
    bad = np.logical_or.reduce([broken for _, broken in rules])
    if bad.any():
        i = int(np.argmax(bad))
        rule = next(message for message, broken in rules if broken[i])
        raise PairError(rule, i, rho[i], z[i], zp[i])


@functools.cache
def gauss_rule(order: int) -> tuple[np.ndarray, np.ndarray]:
    """Gauss-Legendre nodes and weights on [-1, 1], built once per order.

    Parameters
    ----------
    order : int
        Number of nodes (-), at least 1.

    Returns
    -------
    gx, gw : ndarray of float64, shape (order,)
        Nodes and weights, read-only (they are shared between calls).

    Raises
    ------
    ValueError
        If `order` is not a positive integer.
    """
    order = operator.index(order)
    if order < 1:
        raise ValueError("order must be a positive integer")
    gx, gw = np.polynomial.legendre.leggauss(order)
    gx.flags.writeable = False
    gw.flags.writeable = False
    return gx, gw


def six_batch(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              rtol: float = BATCH_DEFAULTS["rtol"], lam_mult: float = BATCH_DEFAULTS["lam_mult"],
              depth: int = BATCH_DEFAULTS["depth"], detour: float = BATCH_DEFAULTS["detour"],
              order: int = BATCH_DEFAULTS["order"], n_threads: int = 0) -> NDArray[np.complex128]:
    """The six integrals of independent pairs, each adaptively to `rtol`.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length); ``Im k_m <= 0`` for a lossy
        ground.
    rho, z, zp : array_like of float, shape (n,)
        Horizontal distances (length, ``>= 0``), observation heights (length,
        ``>= 0``) and source heights (length, ``<= 0``); scalars broadcast.
    rtol : float, optional
        Relative tolerance of each adaptive segment (-); the error control is
        norm-wise over the six components.
    lam_mult : float, optional
        Where the path leaves the real axis, in units of max(k_p, |k_m|) (-).
    depth : int, optional
        Bisection budget per segment (-), at most 200. The work can grow like
        2**depth where `rtol` cannot be met, so keep it modest.
    detour : float, optional
        Height of the head arch times rho (-).
    order : int, optional
        Points of the Gauss-Legendre rule per panel (-).
    n_threads : int, optional
        Threads to use (-); 0 or less takes OpenMP's count, and more than
        that count is never used.

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six components of pair i (units of the kernel times
        1/length).

    Raises
    ------
    ValueError
        On bad arguments (for example ``need z >= 0 >= zp (pair index 3:
        ...)``, or the module's ``depth out of range``).
    RuntimeError
        If a tail ray did not go quiet inside its panel budget.
    """
    rho, z, zp = _pairs(rho, z, zp)
    with omp_threads(n_threads):
        return _batch(float(k_p), complex(k_m), rho, z, zp, rtol=rtol, lam_mult=lam_mult,
                      depth=depth, detour=detour, order=order)


def _batch(k_p, k_m, rho, z, zp, *, rtol, lam_mult, depth, detour, order, progress=None):
    """The six-point path over checked pairs, in chunks (see near_interface._work)."""
    gx, gw = gauss_rule(order)
    (rows,) = in_chunks(lambda a, b: (_accel_batch(k_p, k_m, rho[a:b], z[a:b], zp[a:b], rtol,
                                                   lam_mult, depth, detour, gx, gw),),
                        np.ones(len(rho), np.int64), progress)
    return rows


def six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike, z: ArrayLike,
                zp: ArrayLike, *, lam_mult: float = COLUMN_DEFAULTS["lam_mult"],
                p: int = COLUMN_DEFAULTS["p"], detour: float = COLUMN_DEFAULTS["detour"],
                n_threads: int = 0,
                order: int = COLUMN_DEFAULTS["order"]) -> NDArray[np.complex128]:
    """The six integrals of members grouped in columns of equal `rho`.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length); ``Im k_m <= 0`` for a lossy
        ground.
    rho : array_like of float, shape (n_columns,)
        Horizontal distance of each column (length), ``>= 0``.
    offsets : array_like of int, shape (n_columns + 1,)
        Column c owns members ``offsets[c]:offsets[c + 1]``; non-decreasing,
        from 0 to n.
    z : array_like of float, shape (n,)
        Observation heights of the members (length), ``>= 0``.
    zp : array_like of float, shape (n,)
        Source heights of the members (length), ``<= 0``.
    lam_mult : float, optional
        Where the path leaves the real axis, in units of max(k_p, |k_m|) (-).
    p : int, optional
        Each interval of the column's rule is split into 2**p Gauss panels
        (-), 0 to 20.
    detour : float, optional
        Height of the head arch times rho (-).
    n_threads : int, optional
        Threads to use (-); 0 or less takes OpenMP's count, and more than
        that count is never used.
    order : int, optional
        Points of the Gauss-Legendre rule per panel (-).

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six components of member i.

    Raises
    ------
    ValueError
        On bad arguments, with the module's message (for example
        ``offsets must span 0 .. len(z)``, ``need z >= 0 >= zp``).
    MemoryError
        If a column's rule could not be allocated.
    """
    rho = np.asarray(rho, dtype=float)
    if np.any(rho < 0):
        c = int(np.argmax(rho < 0))
        raise ValueError(f"rho must be >= 0 (column index {c}: rho={rho[c]:g})")
    gx, gw = gauss_rule(order)
    return _accel_columns(float(k_p), complex(k_m), rho, offsets, z, zp, lam_mult, p, detour,
                          n_threads, gx, gw)


def _columns(k_p, k_m, rho, offsets, z, zp, *, lam_mult, p, detour, order, n_threads,
             progress):
    """The column path over well-formed columns, in chunks of whole columns (see
    near_interface._work): a column's rows depend on the column alone."""
    gx, gw = gauss_rule(order)

    def columns(a, b):
        members = slice(offsets[a], offsets[b])
        return (_accel_columns(k_p, k_m, rho[a:b], offsets[a:b + 1] - offsets[a], z[members],
                               zp[members], lam_mult, p, detour, n_threads, gx, gw),)

    (rows,) = in_chunks(columns, np.diff(offsets), progress)
    return rows


def six_fast(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
             rtol: float = FAST_DEFAULTS["rtol"], n_threads: int = 0
             ) -> tuple[NDArray[np.complex128], NDArray[np.float64]]:
    """The six integrals of independent pairs on the fast engine, with error estimates.

    Each pair is one global adaptive Gauss-Kronrod integration along
    steepest-descent contours (branch cuts for large `rho`), every component
    to `rtol` relative to itself (components below 1e-12 of a row's largest
    to rtol times that floor). The engine takes every passive lower medium,
    ``k_p > 0`` and ``Re k_m > 0 >= Im k_m`` (`near_interface._fast.fast_domain`;
    a lossless ``k_m`` is the limit of vanishing loss), at a cost that does not
    grow with the contrast ``|k_m| / k_p``.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length).
    rho, z, zp : array_like of float, shape (n,)
        Horizontal distances (length, ``>= 0``), observation heights (length,
        ``>= 0``) and source heights (length, ``<= 0``).
    rtol : float, optional
        Relative tolerance per component (-), 1e-14 to 1e-2.
    n_threads : int, optional
        Threads to use (-); 0 or less takes OpenMP's count, and more than
        that count is never used.

    Returns
    -------
    values : ndarray of complex128, shape (n, 6)
        Row i holds the six components of pair i.
    errors : ndarray of float64, shape (n, 6)
        Absolute error estimates of the values.

    Raises
    ------
    ValueError
        On bad arguments (for example ``need z >= 0 >= zp (pair index 3:
        ...)``, ``rtol out of range: ...``, media outside the engine's domain).
    RuntimeError
        If a pair does not converge within the engine's panel budget.
    """
    rho, z, zp = _pairs(rho, z, zp)
    with omp_threads(n_threads):
        return _fast(float(k_p), complex(k_m), rho, z, zp, rtol)


def _fast(k_p, k_m, rho, z, zp, rtol, progress=None):
    """`six_fast` over checked pairs, in chunks (see near_interface._work)."""
    _check_fast_rtol(rtol)
    check_settings(rtol, k_p, k_m)
    progress = progress or Progress()
    progress.expect(len(rho))
    return engine_pairs(k_p, k_m, rho, z, zp, rtol, progress)


def _planned(k_p, k_m, rho, z, zp, *, rtol=FAST_DEFAULTS["rtol"], progress):
    """The fast method on distinct triples: rows, errors and routes (see `plan_fill`)."""
    _check_fast_rtol(rtol)
    check_settings(rtol, k_p, k_m)  # before the plan, which takes k_p > 0
    return run_plan(plan_fill(k_p, rho, z, zp), k_p, k_m, rho, z, zp, rtol, progress)


def _second_opinion(rows, path, args, tighter):
    """|rows - the same pairs at tighter settings|: an error estimate for paths without one."""
    return np.abs(rows - path(*args, **tighter))


class Grouping:
    """How a list of pairs maps onto the module's calls.

    Attributes
    ----------
    order : ndarray of int64, shape (n,)
        The caller's pair indices in evaluation order.
    starts : ndarray of int64, shape (n_groups + 1,)
        Group g is ``order[starts[g]:starts[g + 1]]``.
    """

    __slots__ = ("order", "starts")

    def __init__(self, order: NDArray[np.int64], starts: NDArray[np.int64]) -> None:
        self.order = order
        self.starts = starts

    @property
    def n_groups(self) -> int:
        return len(self.starts) - 1

    def first(self) -> np.ndarray:
        """Caller's index of the first pair of every group, shape (n_groups,)."""
        return self.order[self.starts[:-1]]


def _group(keys_sorted, order):
    # A new group starts wherever any key differs from the previous row's;
    # NaN != NaN, so every NaN pair is a group of its own (and NaN comes out).
    n = len(order)
    if n == 0:
        return Grouping(order, np.zeros(1, np.int64))
    change = np.zeros(n, bool)
    change[0] = True
    for k in keys_sorted:
        change[1:] |= k[1:] != k[:-1]
    starts = np.append(np.flatnonzero(change), n).astype(np.int64)
    return Grouping(order, starts)


def group_columns(rho: ArrayLike) -> Grouping:
    """Group pairs by exact horizontal distance; members keep the caller's order."""
    rho = np.asarray(rho, dtype=float)
    order = np.argsort(rho, kind="stable")
    return _group([rho[order]], order)


def group_triples(rho: ArrayLike, z: ArrayLike, zp: ArrayLike) -> Grouping:
    """Group pairs by exact (rho, z, zp) triple."""
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    order = np.lexsort((zp, z, rho))
    return _group([rho[order], z[order], zp[order]], order)


def _pairs(rho, z, zp):
    """Pairs as three contiguous float64 arrays of one length, scalars broadcast,
    checked by `check_pairs`."""
    arrays = [np.asarray(a, dtype=float) for a in (rho, z, zp)]
    try:
        rho, z, zp = np.broadcast_arrays(*arrays)
    except ValueError:
        lengths = [str(len(a)) if a.ndim else "a scalar" for a in arrays]
        raise ValueError(f"rho, z and zp must have the same length, not "
                         f"{', '.join(lengths[:2])} and {lengths[2]}") from None
    if rho.ndim > 1:
        raise ValueError("rho, z and zp must be 1-D")
    rho, z, zp = (np.ascontiguousarray(np.atleast_1d(a)) for a in (rho, z, zp))
    check_pairs(rho, z, zp)
    return rho, z, zp


def check_method(method: str, settings: dict[str, Any], explain: bool = False) -> None:
    """Raise as `six_pairs` does for an unknown method, a setting the method
    does not take, or `explain` asked of a method other than "fast"."""
    if method not in METHOD_SETTINGS:
        raise ValueError(f"method must be 'fast', 'columns' or 'batch', not {method!r}")
    unknown = [name for name in settings if name not in METHOD_SETTINGS[method]]
    if unknown:
        raise TypeError(f"six_pairs() got an unexpected keyword argument {unknown[0]!r} "
                        f"(method {method!r} takes {', '.join(METHOD_SETTINGS[method])})")
    if explain and method != "fast":
        raise TypeError(f"explain applies to method 'fast' only, not {method!r}")


def check_settings_of(method: str, k_p: float, k_m: complex, settings: dict[str, Any]) -> None:
    """Raise as `six_pairs` would for the media and the values of the settings
    (the method and the settings' names checked by `check_method`)."""
    if method == "fast":
        rtol = settings.get("rtol", FAST_DEFAULTS["rtol"])
        _check_fast_rtol(rtol)
        check_settings(rtol, float(k_p), complex(k_m))
    elif method == "columns":
        six_columns(k_p, k_m, [], [0], [], [], **settings)  # the module checks an empty call's
    else:
        six_batch(k_p, k_m, [], [], [], **settings)


def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Literal["fast", "columns", "batch"] = "fast", return_error: bool = False,
              explain: bool = False, n_threads: int = 0,
              progress: Callable[[int, int], object] | None = None, **settings: Any):
    """The six integrals of arbitrary pairs, in the caller's order.

    ``method="fast"`` (the default) plans the fill on the fast engine: every
    distinct (rho, z, zp) triple is evaluated once, by the cheapest route that
    holds `rtol` (see `near_interface._planner`):

    - columns: triples of one `rho`, at least 12 of them, in one call of the
      engine's column entry (a rule from the column's corners);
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

    Media outside the engine's domain, and fills in which a pair exhausts its
    panel budget, go to the six-point path as in `six_fast`.
    ``method="batch"`` evaluates each distinct triple once on the module's
    six-point path; ``method="columns"`` groups the pairs by exact `rho` into
    columns and makes one column-path call. Either way row i belongs to pair
    i, and repeated triples get identical rows.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length); ``Im k_m <= 0`` for a lossy
        ground.
    rho, z, zp : array_like of float, shape (n,)
        Horizontal distances (length, ``>= 0``), observation heights (length,
        ``>= 0``) and source heights (length, ``<= 0``); scalars broadcast.
    method : {"fast", "columns", "batch"}, optional
        The engine to use.
    return_error : bool, optional
        Also return absolute error estimates, shape (n, 6): the fast method's
        own (the engine's; a table piece's: the largest of its check's
        differences, its last Chebyshev coefficients and its nodes' estimates;
        a box's: its last and dropped coefficients and its nodes' estimates),
        or for the module's paths the difference from a second evaluation at
        tighter settings (``rtol / 100`` but 1e-13 at least, or ``p + 1``),
        which doubles their cost at least.
    explain : bool, optional
        Also return a `FillReport` of the fast method: pairs per route
        (duplicates, columns, table, box, per pair, six-point), columns,
        tables and boxes used, and the largest estimated relative error. ``str(report)`` is
        one line.
    n_threads : int, optional
        Threads to use (-), whatever the method; 0 or less takes OpenMP's
        count, and more than that count is never used.
    progress : callable, optional
        Called as ``progress(done, total)`` after each chunk of the work
        (units of work, not pairs: only their ratio means something). The
        work goes to the compiled modules in chunks of about a quarter of a
        second, so that Ctrl-C (KeyboardInterrupt) stops it within about a
        second whether or not this is given.
    **settings
        The method's settings (`METHOD_SETTINGS`): ``rtol`` for the fast
        method, those of `six_columns` (``lam_mult, p, detour, order``) or of
        `six_batch` (``rtol, lam_mult, depth, detour, order``).

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six components of pair i; with `return_error` and/or
        `explain`, a tuple of it, the float64 error estimates of the same
        shape (with `return_error`) and the `FillReport` (with `explain`), in
        that order.

    Raises
    ------
    ValueError
        If `method` is unknown, the arrays do not match, a pair breaks a rule
        (``need z >= 0 >= zp (pair index 3: ...)``) or the module refuses
        the arguments (its own message).
    TypeError
        If a setting does not belong to the chosen method, or `explain` is
        asked of a method other than "fast".
    """
    check_method(method, settings, explain)
    rho, z, zp = _pairs(rho, z, zp)
    k_p, k_m = float(k_p), complex(k_m)
    n = len(rho)
    tracker = Progress(progress)
    with omp_threads(n_threads):
        if method == "columns":
            g = group_columns(rho)
            args = (k_p, k_m, rho[g.first()], g.starts, z[g.order], zp[g.order])
            full = dict(COLUMN_DEFAULTS, **settings, n_threads=n_threads, progress=tracker)
            tracker.expect(n * (2 if return_error else 1))
            rows = _columns(*args, **full)
            if return_error:
                errs = _second_opinion(rows, _columns, args, dict(full, p=full["p"] + 1))
        else:
            g = group_triples(rho, z, zp)
            first = g.first()
            args = (k_p, k_m, rho[first], z[first], zp[first])
            if method == "fast":
                rows, errs, routes = _planned(*args, **settings, progress=tracker)
                if explain:
                    plan = fill_report(n, len(rows), worst_error(rows, errs), **routes)
            else:
                full = dict(BATCH_DEFAULTS, **settings, progress=tracker)
                tracker.expect(len(first) * (2 if return_error else 1))
                rows = _batch(*args, **full)
                if return_error:
                    errs = _second_opinion(rows, _batch, args,
                                           dict(full, rtol=_tighter_rtol(full["rtol"])))
            if len(first) < n:
                # Rows of repeated triples are copies of the first one's.
                counts = np.diff(g.starts)
                rows = np.repeat(rows, counts, axis=0)
                if return_error:
                    errs = np.repeat(errs, counts, axis=0)
    out = np.empty((n, 6), dtype=complex)
    out[g.order] = rows
    result = (out,)
    if return_error:
        err = np.empty((n, 6), dtype=float)
        err[g.order] = errs
        result += (err,)
    if explain:
        result += (plan,)
    return result if len(result) > 1 else out
