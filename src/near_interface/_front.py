"""The package's Python front: defaults, cached Gauss rules and pair grouping.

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
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from near_interface._fast import fast_domain, fast_six_pairs as _fast_pairs
from near_interface._near_interface_accel import (
    near_interface_six_batch as _accel_batch,
    near_interface_six_columns as _accel_columns,
)
from near_interface._planner import FillReport, plan_fill, report as fill_report, run_plan

__all__ = [
    "BATCH_DEFAULTS",
    "COLUMN_DEFAULTS",
    "FAST_DEFAULTS",
    "FillReport",
    "Grouping",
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
# The fast engine's range of rtol, checked by its fallback too, so that a call
# outside it fails alike whichever path the media send it down: on the
# six-point path an unreachable rtol would bisect every segment to its full
# depth.
FAST_RTOL_RANGE = (1e-14, 1e-2)

# A second evaluation this much tighter stands in for the error of the module's
# paths, which have no estimate of their own; on the six-point path no tighter
# than _TIGHTEST, below which rounding keeps its segments from converging and
# each bisects to the full depth (a pair that took 0.01 s at 1e-13 took 45 s
# at 1e-14).
_TIGHTER = 1e-2
_TIGHTEST = 1e-13


def _tighter_rtol(rtol):
    return max(rtol * _TIGHTER, _TIGHTEST)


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
              order: int = BATCH_DEFAULTS["order"]) -> NDArray[np.complex128]:
    """The six integrals of independent pairs, each adaptively to `rtol`.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length); ``Im k_m <= 0`` for a lossy
        ground.
    rho : array_like of float, shape (n,)
        Horizontal distances (length), ``>= 0``.
    z : array_like of float, shape (n,)
        Observation heights (length), ``>= 0``.
    zp : array_like of float, shape (n,)
        Source heights (length), ``<= 0``.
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

    Returns
    -------
    ndarray of complex128, shape (n, 6)
        Row i holds the six components of pair i (units of the kernel times
        1/length).

    Raises
    ------
    ValueError
        On bad arguments, with the module's message (for example
        ``need z >= 0 >= zp``, ``depth out of range``).
    RuntimeError
        If a tail ray did not go quiet inside its panel budget.
    """
    gx, gw = gauss_rule(order)
    return _accel_batch(float(k_p), complex(k_m), rho, z, zp, rtol, lam_mult, depth, detour,
                        gx, gw)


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
    gx, gw = gauss_rule(order)
    return _accel_columns(float(k_p), complex(k_m), rho, offsets, z, zp, lam_mult, p, detour,
                          n_threads, gx, gw)


def six_fast(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
             rtol: float = FAST_DEFAULTS["rtol"]
             ) -> tuple[NDArray[np.complex128], NDArray[np.float64]]:
    """The six integrals of independent pairs on the fast engine, with error estimates.

    Each pair is one global adaptive Gauss-Kronrod integration along
    steepest-descent contours (branch cuts for large `rho`), every component
    to `rtol` relative to itself (components below 1e-12 of a row's largest
    to rtol times that floor). Media outside the engine's domain (see
    `near_interface._fast.fast_domain`: ``k_p > 0``, ``Re k_m > 0 > Im k_m``,
    no pole on the integration sheet), and calls in which a pair exhausts the
    engine's panel budget, are evaluated on the six-point path instead at the
    same `rtol` (its other settings from `BATCH_DEFAULTS`), with the error
    estimated from a second evaluation at ``rtol / 100`` (1e-13 at least).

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

    Returns
    -------
    values : ndarray of complex128, shape (n, 6)
        Row i holds the six components of pair i.
    errors : ndarray of float64, shape (n, 6)
        Absolute error estimates of the values.

    Raises
    ------
    ValueError
        On bad arguments, with the module's message (for example
        ``need z >= 0 >= zp``, ``rtol out of range``).
    """
    if fast_domain(float(k_p), complex(k_m)):
        try:
            return _fast_pairs(float(k_p), complex(k_m), rho, z, zp, rtol)
        except RuntimeError:
            pass  # the panel budget ran out: the six-point path has none to exhaust
    return _six_point(k_p, k_m, rho, z, zp, rtol)


def _six_point(k_p, k_m, rho, z, zp, rtol):
    """The fast method's fallback: the six-point path at `rtol`, with a second opinion."""
    if not FAST_RTOL_RANGE[0] <= rtol <= FAST_RTOL_RANGE[1]:
        raise ValueError("rtol out of range")
    settings = dict(BATCH_DEFAULTS, rtol=rtol)
    rows = six_batch(k_p, k_m, rho, z, zp, **settings)
    return rows, _second_opinion(rows, six_batch, (k_p, k_m, rho, z, zp),
                                 dict(settings, rtol=_tighter_rtol(rtol)))


def _planned(k_p, k_m, rho, z, zp, *, rtol=FAST_DEFAULTS["rtol"]):
    """The fast method on distinct triples: rows, errors and routes (see `plan_fill`)."""
    if fast_domain(float(k_p), complex(k_m)):
        try:
            return run_plan(plan_fill(float(k_p), rho, z, zp), float(k_p), complex(k_m), rho, z,
                            zp, rtol)
        except RuntimeError:
            pass  # as in six_fast
    rows, errs = _six_point(k_p, k_m, rho, z, zp, rtol)
    return rows, errs, {"six_point": len(rows)}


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
    """Pairs as three contiguous float64 arrays of one length, scalars broadcast."""
    try:
        rho, z, zp = np.broadcast_arrays(*(np.asarray(a, dtype=float) for a in (rho, z, zp)))
    except ValueError:
        raise ValueError("rho, z and zp must have the same length") from None
    if rho.ndim > 1:
        raise ValueError("rho, z and zp must be 1-D")
    return tuple(np.ascontiguousarray(np.atleast_1d(a)) for a in (rho, z, zp))


def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Literal["fast", "columns", "batch"] = "fast", return_error: bool = False,
              explain: bool = False, **settings: Any):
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
    **settings
        Passed on to the fast method (``rtol``), `six_columns` (``lam_mult,
        p, detour, n_threads, order``) or `six_batch` (``rtol, lam_mult,
        depth, detour, order``).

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
        If `method` is unknown, the arrays do not match, or the module refuses
        the arguments (its own message).
    TypeError
        If a setting does not belong to the chosen method, or `explain` is
        asked of a method other than "fast".
    """
    rho, z, zp = _pairs(rho, z, zp)
    n = len(rho)
    if explain and method in ("columns", "batch"):
        raise TypeError(f"explain applies to method 'fast' only, not {method!r}")
    if method == "columns":
        g = group_columns(rho)
        args = (k_p, k_m, rho[g.first()], g.starts, z[g.order], zp[g.order])
        rows = six_columns(*args, **settings)
        if return_error:
            p = settings.get("p", COLUMN_DEFAULTS["p"])
            errs = _second_opinion(rows, six_columns, args, dict(settings, p=p + 1))
    elif method in ("fast", "batch"):
        g = group_triples(rho, z, zp)
        first = g.first()
        args = (k_p, k_m, rho[first], z[first], zp[first])
        if method == "fast":
            rows, errs, routes = _planned(*args, **settings)
            if explain:
                plan = fill_report(n, rows, errs, **routes)
        else:
            rows = six_batch(*args, **settings)
            if return_error:
                rtol = settings.get("rtol", BATCH_DEFAULTS["rtol"])
                errs = _second_opinion(rows, six_batch, args,
                                       dict(settings, rtol=_tighter_rtol(rtol)))
        if len(first) < n:
            # Rows of repeated triples are copies of the first one's.
            counts = np.diff(g.starts)
            rows = np.repeat(rows, counts, axis=0)
            if return_error:
                errs = np.repeat(errs, counts, axis=0)
    else:
        raise ValueError(f"method must be 'fast', 'columns' or 'batch', not {method!r}")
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
