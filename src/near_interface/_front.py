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

Media: every entry takes k_p > 0 and k_m != 0 with Re k_m >= 0 >= Im k_m (a
passive lower medium: k_m = k_p sqrt(eps) with Im eps <= 0, including the
lossless limits Im k_m = 0 and, for eps < 0, Re k_m = 0), finite, and refuses
others (`check_media`).

Defaults and reach, chosen by ``benchmarks/choose_defaults.py`` across media
from dry ground to metal-like (contrast |k_m| / k_p from 2 to 1000), on and
off the interface, rho from 0 to 200 wavelengths; the README has the tables:

- six-point path: ``rtol=1e-9, lam_mult=10, depth=20, order=16``. rtol is
  norm-wise over the six components, so small components need it well below
  the aim (at 1e-7 they were off by 6e-7); lam_mult 10 lowers the rounding
  floor of pairs on the interface plane, which grows with the undamped
  stretch of the axis. depth 20 bounds the work of a segment whose tolerance
  cannot be met to 2**20 panels.
- column path: ``p=0, lam_mult=10, order=64``: order 32 lost digits where its
  fixed rule passes a branch point closely (5e-3 at high contrast).
- both: pairs past their reach (SIX_POINT_REACH, COLUMN_REACH) or a column
  past its memory budget (COLUMN_MAX_NODES) go to the fast engine. Within
  reach the worst errors were 1.5e-9 and 2.7e-9.
- fast method: ``rtol=1e-8``, every component relative to itself.

Error estimates (``return_error=True``) never rest on one path alone: the
module's paths are checked by the fast engine (`_estimate`), and the fast
method's fallback by its own path on another contour.
"""

from __future__ import annotations

import cmath
import functools
import math
import operator
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from near_interface._fast import (
    fast_domain,
    fast_six_columns as _fast_columns,
    fast_six_pairs as _fast_pairs,
)
from near_interface._near_interface_accel import (
    near_interface_six_batch as _accel_batch,
    near_interface_six_columns as _accel_columns,
)
from near_interface._planner import FillReport, plan_fill, report as fill_report

__all__ = [
    "BATCH_DEFAULTS",
    "COLUMN_DEFAULTS",
    "FAST_DEFAULTS",
    "FillReport",
    "Grouping",
    "check_media",
    "column_nodes",
    "gauss_rule",
    "group_columns",
    "group_triples",
    "six_batch",
    "six_columns",
    "six_fast",
    "six_pairs",
]

# Measured defaults; see the module docstring and benchmarks/choose_defaults.py.
BATCH_DEFAULTS: dict[str, Any] = {"rtol": 1e-9, "lam_mult": 10.0, "depth": 20, "detour": 1.0, "order": 16}
COLUMN_DEFAULTS: dict[str, Any] = {"lam_mult": 10.0, "p": 0, "detour": 1.0, "order": 64}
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
# See _on_another_contour_bound. The floor is relative to the row's largest
# modulus: rounding left 40 eps of it in components the two evaluations
# agreed on to the last digit.
_AGAIN_MARGIN = 2.0
_AGAIN_FLOOR = 1e-13
# The column path has no rtol; its defaults aim at this relative error, which
# sets the tolerance of the fast engine wherever it stands in for that path.
COLUMN_AIM = 1e-8

# The module's e^-60 point of the height factor (its ZEV_FAR_PAIR_KILL).
_HEIGHT_KILL = 60.0

# Reach of the module's paths, measured by benchmarks/choose_defaults.py on
# random pairs over ten media (contrast |k_m| / k_p from 2 to 1000) against
# the fast engine at 1e-12. Both paths integrate J0(lam rho) along the real
# axis out to lam_top (see `path_extents`), and both lose digits with the
# number P of J0 periods there: rounding accumulates over the periods, and
# the six-point path cannot bisect its real-axis segment finer than 2**depth
# leaves (wrong by orders of magnitude at 10^6 wavelengths). Where the pair's
# height factor has not died by lam_top (both points on or next to the
# interface) the integrand runs undamped to the end, and the loss grows with
# the contrast too. A pair (or column) is within reach when P <= max_periods
# and, unless its height factor dies on the axis, P |k_m| / k_p <=
# max_contrast_periods; the rest go to the fast engine, whose branch-cut route
# costs the same at any rho. At the defaults the pairs within reach were
# within 1.5e-9 (six-point path) and 2.7e-9 (column path) of the reference.
SIX_POINT_REACH = {"max_periods": 3000.0, "max_contrast_periods": 3000.0}
# The column's fixed rule passes a lower medium's branch point closely where
# lam_top sits on its floor; past 300 periods it lost digits there (3e-8 at
# 1000 periods, 5e-5 at 3000).
COLUMN_REACH = {"max_periods": 300.0, "max_contrast_periods": 3000.0}
# Nodes of one column's rule: about 240 bytes each while it is built and used
# (complex node and weight, six complex factors, two roots, the parameter
# arrays), 0.5 GB here per column in flight. The rule grows with p, order and
# the periods; a column past this budget goes to the fast engine too.
COLUMN_MAX_NODES = 2.0**21


def _tighter_rtol(rtol):
    return max(rtol * _TIGHTER, _TIGHTEST)


def check_media(k_p: float, k_m: complex) -> tuple[float, complex]:
    """The wavenumbers as float and complex, if they describe two passive media.

    Raises
    ------
    ValueError
        ``k_p and k_m must be finite``, ``need k_p > 0`` or ``need k_m != 0
        with Re k_m >= 0 >= Im k_m (a passive lower medium)``.
    """
    k_p, k_m = float(k_p), complex(k_m)
    if not (math.isfinite(k_p) and cmath.isfinite(k_m)):
        raise ValueError("k_p and k_m must be finite")
    if not k_p > 0:
        raise ValueError("need k_p > 0")
    if not (k_m != 0 and k_m.real >= 0 >= k_m.imag):
        raise ValueError(
            "need k_m != 0 with Re k_m >= 0 >= Im k_m (a passive lower medium)")
    return k_p, k_m


def path_extents(k_p: float, k_m: complex, s: ArrayLike, lam_mult: float):
    """Where the module's paths end their head arch (a_head) and leave the real
    axis (lam_top), for vertical separations s = z - zp (length); both
    (1/length), arrays shaped like s.

    The module's rule: a_head = 1.1 max(k_p, |k_m|), lam_top = lam_mult times
    that, both pulled in to the e^-60 point 60 / s of vertically distant pairs
    (a_head not below 2.2 k_p, lam_top not below 1.5 a_head), and lam_top never
    below max(k_p, Re k_m) + |Im k_m|.
    """
    s = np.asarray(s, dtype=float)
    kk = max(k_p, abs(k_m))
    a = np.full(s.shape, 1.1 * kk)
    top = np.full(s.shape, lam_mult * kk)
    with np.errstate(divide="ignore", invalid="ignore"):
        kill = _HEIGHT_KILL / s
        cut = (s > 0) & (top > kill)
        a = np.where(cut, np.maximum(np.minimum(a, kill), 2.2 * k_p), a)
        top = np.where(cut, np.maximum(kill, 1.5 * a), top)
    return a, np.maximum(top, max(k_p, k_m.real) + abs(k_m.imag))


def within_reach(k_p: float, k_m: complex, rho: ArrayLike, s: ArrayLike, lam_mult: float, *,
                 max_periods: float, max_contrast_periods: float) -> NDArray[np.bool_]:
    """Whether the module's paths vouch for pairs (or columns) of distance rho
    and separation s (the column's smallest), by the rule of SIX_POINT_REACH
    (see there); False for non-finite rho or s."""
    rho = np.asarray(rho, dtype=float)
    a, top = path_extents(k_p, k_m, s, lam_mult)
    with np.errstate(invalid="ignore", over="ignore"):
        periods = rho * np.maximum(a, top) / (2 * np.pi)
        dies = np.asarray(s) * top >= _HEIGHT_KILL
        contrast = max(k_p, abs(k_m)) / k_p
        return (periods <= max_periods) & (dies | (periods * contrast <= max_contrast_periods))


def column_nodes(rho, s_min, k_p, k_m, *, lam_mult=COLUMN_DEFAULTS["lam_mult"],
                 p=COLUMN_DEFAULTS["p"], order=COLUMN_DEFAULTS["order"]):
    """Estimated node count K of the column rule, per column.

    The rule puts ``2**p * order`` nodes on every interval of three pieces:
    the head arch on [0, a_head] (about 16 edges, then cut to the J0 period
    2 pi / rho), the real axis from a_head to lam_top (cut to the period, and
    near 0 into doubling steps) and the tail rays (about 9 doubling intervals,
    two rays unless rho = 0). a_head and lam_top follow `path_extents` for
    ``s_min``. Within about 1.0 to 1.35 of the module's count.

    Parameters
    ----------
    rho, s_min : array_like of float, shape (n_columns,)
        Horizontal distance of each column and its smallest ``z - zp`` (length).
    k_p, k_m : float, complex
        Wavenumbers (1/length).
    lam_mult, p, order
        The column path's settings.

    Returns
    -------
    ndarray of float64, shape (n_columns,)
        Estimated nodes (-); NaN columns count as one interval per piece.
    """
    rho = np.asarray(rho, dtype=float)
    k_p, k_m = float(k_p), complex(k_m)
    a, top = path_extents(k_p, k_m, s_min, lam_mult)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        per_period = rho / (2 * np.pi)
        period = np.where(rho > 0, 2 * np.pi / rho, np.inf)
        head = 16 + np.ceil(a * per_period)
        mid = 1 + np.ceil(np.abs(top - a) * per_period) + np.log2(
            np.maximum(1.0, np.minimum(period, top) / a))
        tail = np.where(rho == 0, 9, 18)
        # p outside 0 .. 20 is refused by the module; clipped here only so
        # that the estimate stays a number
        panels = 2.0 ** min(max(p, 0), 64) * order
        k = (head + mid + tail) * panels
    return np.where(np.isfinite(k), k, 35.0 * panels)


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

    Pairs past the six-point path's reach (`within_reach` with
    SIX_POINT_REACH, and at most 2**depth J0 periods) go to the fast engine
    at the same `rtol` (within its range 1e-14 to 1e-2), whose branch-cut
    route holds at any rho.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length), passive: ``k_m != 0``,
        ``Re k_m >= 0 >= Im k_m``.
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
        ``need z >= 0 >= zp``, ``depth out of range``), for media that are
        not passive (see `check_media`), or when a pair past the reach needs
        the fast engine and the media lie outside its domain.
    RuntimeError
        If a tail ray did not go quiet inside its panel budget, or a pair
        past the reach exhausted the fast engine's.
    """
    k_p, k_m = check_media(k_p, k_m)
    gx, gw = gauss_rule(order)
    pairs = _as_pairs(rho, z, zp)
    if pairs is None:  # the module says what is wrong
        return _accel_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)
    rho, z, zp = pairs
    # Within 2**depth leaves a segment can follow about as many periods.
    reach = dict(SIX_POINT_REACH, max_periods=min(SIX_POINT_REACH["max_periods"],
                                                  2.0 ** min(max(depth, 0), 64)))
    far = np.isfinite(rho) & ~within_reach(k_p, k_m, rho, z - zp, lam_mult, **reach)
    near = ~far
    rows = np.empty((len(rho), 6), complex)
    # The module first, even with no pair: it checks every setting.
    rows[near] = _accel_batch(k_p, k_m, rho[near], z[near], zp[near], rtol, lam_mult, depth,
                              detour, gx, gw)
    if far.any():
        fast_rtol = min(max(rtol, FAST_RTOL_RANGE[0]), FAST_RTOL_RANGE[1])
        rows[far] = _past_reach(k_p, k_m, rho[far], z[far], zp[far], fast_rtol, "six-point")
    return rows


def six_columns(k_p: float, k_m: complex, rho: ArrayLike, offsets: ArrayLike, z: ArrayLike,
                zp: ArrayLike, *, lam_mult: float = COLUMN_DEFAULTS["lam_mult"],
                p: int = COLUMN_DEFAULTS["p"], detour: float = COLUMN_DEFAULTS["detour"],
                n_threads: int = 0,
                order: int = COLUMN_DEFAULTS["order"]) -> NDArray[np.complex128]:
    """The six integrals of members grouped in columns of equal `rho`.

    The members of a column past the column path's reach (`within_reach` with
    COLUMN_REACH) or memory budget (a rule of COLUMN_MAX_NODES nodes, see
    `column_nodes`) go to the fast engine per pair at ``COLUMN_AIM / 100``.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (1/length), real.
    k_m : complex
        Wavenumber of the lower medium (1/length), passive: ``k_m != 0``,
        ``Re k_m >= 0 >= Im k_m``.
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
        ``offsets must span 0 .. len(z)``, ``need z >= 0 >= zp``), for media
        that are not passive (see `check_media`), or when a column past the
        reach or the budget needs the fast engine and the media lie outside
        its domain.
    RuntimeError
        If a pair of such a column exhausted the fast engine's panel budget.
    MemoryError
        If a column's rule could not be allocated.
    """
    k_p, k_m = check_media(k_p, k_m)
    gx, gw = gauss_rule(order)
    layout = _as_columns(rho, offsets, z, zp)
    if layout is None:  # the module says what is wrong
        return _accel_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads,
                              gx, gw)
    rho, offsets, z, zp = layout
    sizes = np.diff(offsets)
    s_min = np.full(len(rho), np.inf)
    filled = sizes > 0
    s_min[filled] = np.minimum.reduceat(z - zp, offsets[:-1][filled])
    with np.errstate(invalid="ignore"):
        far = filled & np.isfinite(rho) & (
            ~within_reach(k_p, k_m, rho, s_min, lam_mult, **COLUMN_REACH) |
            (column_nodes(rho, s_min, k_p, k_m, lam_mult=lam_mult, p=p, order=order)
             > COLUMN_MAX_NODES))
    members_far = np.repeat(far, sizes)
    near = ~members_far
    rows = np.empty((len(z), 6), complex)
    # The module first, even with no column: it checks every setting.
    rows[near] = _accel_columns(k_p, k_m, rho[~far],
                                np.concatenate([[0], np.cumsum(sizes[~far])]), z[near],
                                zp[near], lam_mult, p, detour, n_threads, gx, gw)
    if far.any():
        rows[members_far] = _past_reach(k_p, k_m, np.repeat(rho, sizes)[members_far],
                                        z[members_far], zp[members_far],
                                        _tighter_rtol(COLUMN_AIM), "column")
    return rows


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
    estimated from a second evaluation at ``rtol / 100`` (1e-13 at least) on
    another contour (half the lam_mult): twice their difference plus 1e-13 of
    the row's largest modulus.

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
        ``need z >= 0 >= zp``, ``rtol out of range``), or for media that are
        not passive (see `check_media`).
    RuntimeError
        If the six-point path stands in and a pair past its reach exhausted
        the fast engine's panel budget.
    """
    k_p, k_m = check_media(k_p, k_m)
    if fast_domain(k_p, k_m):
        try:
            return _fast_pairs(k_p, k_m, rho, z, zp, rtol)
        except RuntimeError:
            pass  # the panel budget ran out: the six-point path has none to exhaust
    return _six_point(k_p, k_m, rho, z, zp, rtol)


def _six_point(k_p, k_m, rho, z, zp, rtol):
    """The fast method's fallback: the six-point path at `rtol`, with a second
    opinion on another contour."""
    if not FAST_RTOL_RANGE[0] <= rtol <= FAST_RTOL_RANGE[1]:
        raise ValueError("rtol out of range")
    settings = dict(BATCH_DEFAULTS, rtol=rtol)
    rows = six_batch(k_p, k_m, rho, z, zp, **settings)
    again = six_batch(k_p, k_m, rho, z, zp,
                      **_on_another_contour(settings, BATCH_DEFAULTS, rtol=_tighter_rtol(rtol)))
    return rows, _on_another_contour_bound(rows, again)


def _planned(k_p, k_m, rho, z, zp, *, rtol=FAST_DEFAULTS["rtol"]):
    """The fast method on distinct triples: rows, errors and routes (see `plan_fill`)."""
    if fast_domain(k_p, k_m):
        try:
            return plan_fill(k_p, k_m, rho, z, zp, rtol)
        except RuntimeError:
            pass  # as in six_fast
    rows, errs = _six_point(k_p, k_m, rho, z, zp, rtol)
    return rows, errs, {"six_point": len(rows)}


def _estimate(rows, k_p, k_m, fast, same_path, rtol):
    """Absolute error estimates of rows of the module's paths.

    The module's paths have no estimate of their own. The fast engine at the
    tighter `rtol` (its `fast(rtol)` gives values and estimates) shares none
    of their rounding, and |rows - its values| + its estimates bounds their
    error wherever its own estimate holds. Where the engine does not take the
    media, or a pair exhausts its panel budget, the path is asked again by
    `same_path(rtol)`, tighter and on another contour: a second evaluation on
    the same contour shares its rounding floor, and on the interface plane
    fell short of the error by up to 700 times.
    """
    rtol = min(rtol, FAST_RTOL_RANGE[1])
    if fast_domain(k_p, k_m):
        try:
            values, errors = fast(rtol)
            return np.abs(rows - values) + errors
        except RuntimeError:
            pass  # a pair over the engine's panel budget
    return _on_another_contour_bound(rows, same_path(rtol))


def _on_another_contour_bound(rows, again):
    """An error estimate of rows from `again`, the same pairs tighter and on
    another contour of the same path: |rows - again| is the error of rows up
    to that of again, which the factor leaves room for (found 1e-4 short
    without it, on one medium at 50 wavelengths), and neither sees the
    rounding both share, which the floor stands for."""
    big = np.abs(rows).max(axis=1, initial=0.0, keepdims=True)
    return _AGAIN_MARGIN * np.abs(rows - again) + _AGAIN_FLOOR * big


def _on_another_contour(settings, defaults, **changes):
    """`settings` with the real-axis stretch halved (lam_mult / 2), which moves
    the rays and every panel of the module's paths, and the `changes`."""
    return dict(settings, lam_mult=settings.get("lam_mult", defaults["lam_mult"]) / 2, **changes)


def _past_reach(k_p, k_m, rho, z, zp, rtol, path):
    """Rows of pairs past the reach of the module's `path` ("six-point" or
    "column"), on the fast engine at `rtol`."""
    needs = f"a pair past the {path} path's reach needs the fast engine"
    if not fast_domain(k_p, k_m):
        raise ValueError(f"{needs}, which does not take these media")
    try:
        return _fast_pairs(k_p, k_m, rho, z, zp, rtol)[0]
    except RuntimeError:
        raise RuntimeError(f"{needs}, and it exhausted the engine's panel budget") from None


def _as_pairs(rho, z, zp):
    """rho, z and zp as float64 arrays when they are three 1-D arrays of one
    length, else None (the module then refuses them with its own message)."""
    try:
        arrays = tuple(np.asarray(a, dtype=float) for a in (rho, z, zp))
    except (TypeError, ValueError):
        return None
    if any(a.ndim != 1 or a.shape != arrays[0].shape for a in arrays):
        return None
    return arrays


def _as_columns(rho, offsets, z, zp):
    """The column layout as float64 and int64 arrays when it is well formed
    (offsets integers from 0 to len(z), non-decreasing), else None (the
    module then refuses it with its own message)."""
    try:
        rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
        offsets = np.asarray(offsets)
    except (TypeError, ValueError):
        return None
    if offsets.dtype.kind not in "iu" or rho.ndim != 1 or offsets.shape != (len(rho) + 1,):
        return None
    if z.ndim != 1 or zp.shape != z.shape or offsets[0] != 0 or offsets[-1] != len(z):
        return None
    offsets = offsets.astype(np.int64)
    if (np.diff(offsets) < 0).any():
        return None
    return rho, offsets, z, zp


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
        Wavenumber of the lower medium (1/length), passive: ``k_m != 0``,
        ``Re k_m >= 0 >= Im k_m``.
    rho, z, zp : array_like of float, shape (n,)
        Horizontal distances (length, ``>= 0``), observation heights (length,
        ``>= 0``) and source heights (length, ``<= 0``); scalars broadcast.
    method : {"fast", "columns", "batch"}, optional
        The engine to use.
    return_error : bool, optional
        Also return absolute error estimates, shape (n, 6): the fast method's
        own (the engine's, or a table piece's: the largest of its check's
        differences, its last Chebyshev coefficients and its nodes' estimates),
        or for the module's paths the difference from the fast engine at
        ``rtol / 100`` (batch; 1e-13 at least) or 1e-10 (columns) plus the
        engine's own estimate (where the engine does not take the media: from
        the same path on another contour, as for `six_fast`'s fallback).
    explain : bool, optional
        Also return a `FillReport` of the fast method: pairs per route
        (duplicates, columns, table, per pair, six-point), columns and tables
        used, and the largest estimated relative error. ``str(report)`` is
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
        If `method` is unknown, the arrays do not match, the media are not
        passive (see `check_media`), or the module refuses the arguments (its
        own message).
    TypeError
        If a setting does not belong to the chosen method, or `explain` is
        asked of a method other than "fast".
    """
    rho, z, zp = _pairs(rho, z, zp)
    k_p, k_m = check_media(k_p, k_m)
    n = len(rho)
    if explain and method in ("columns", "batch"):
        raise TypeError(f"explain applies to method 'fast' only, not {method!r}")
    if method == "columns":
        g = group_columns(rho)
        args = (k_p, k_m, rho[g.first()], g.starts, z[g.order], zp[g.order])
        rows = six_columns(*args, **settings)
        if return_error:
            p = settings.get("p", COLUMN_DEFAULTS["p"])
            errs = _estimate(
                rows, k_p, k_m, lambda r: _fast_columns(*args, r, settings.get("n_threads", 0)),
                lambda r: six_columns(*args, **_on_another_contour(settings, COLUMN_DEFAULTS,
                                                                   p=p + 1)),
                _tighter_rtol(COLUMN_AIM))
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
                errs = _estimate(
                    rows, k_p, k_m, lambda r: _fast_pairs(*args, r),
                    lambda r: six_batch(*args, **_on_another_contour(settings, BATCH_DEFAULTS,
                                                                     rtol=r)),
                    _tighter_rtol(settings.get("rtol", BATCH_DEFAULTS["rtol"])))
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
