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

Media: every entry takes k_p > 0 and k_m != 0 with Re k_m >= 0 >= Im k_m (a
passive lower medium: k_m = k_p sqrt(eps) with Im eps <= 0, including the
lossless limits Im k_m = 0 and, for eps < 0, Re k_m = 0), finite, and refuses
others (`check_media`); the fast engine, Re k_m > 0 of them but for those
within 1e-5 of the surface-plasmon resonance eps = -1
(`near_interface._fast.fast_domain`).

Defaults and reach, chosen by ``benchmarks/choose_defaults.py`` across media
from dry ground to metal-like (contrast |k_m| / k_p from 2 to 1000), on and
off the interface, rho from 0 to 200 wavelengths; the README has the tables:

- six-point path: ``rtol=1e-9, lam_mult=10, depth=20, order=16``. rtol is
  norm-wise over the six components, so small components need it well below
  the aim (at 1e-7 they are off by up to 6e-7); lam_mult 10 lowers the rounding
  floor of pairs on the interface plane, which grows with the undamped
  stretch of the axis. depth 20 bounds the work of a segment whose tolerance
  cannot be met to 2**20 panels.
- column path: ``p=0, lam_mult=10, order=64``: order 32 loses digits where its
  fixed rule passes a branch point closely (5e-3 at high contrast).
- both: pairs past their reach (SIX_POINT_REACH, COLUMN_REACH) or a column
  past its memory budget (COLUMN_MAX_NODES) go to the fast engine. Within
  reach the worst errors are 1.5e-9 and 2.7e-9.
- fast method: ``rtol=1e-8``, every component relative to itself.

Error estimates (``return_error=True``) never rest on one path alone: the
module's paths are checked by the fast engine (`batch_errors`,
`column_errors`), or for media outside its domain (Re k_m = 0) by the same
path on another contour.
"""

from __future__ import annotations

import cmath
import functools
import math
import operator
from collections.abc import Callable
from typing import Any, Literal, TypeAlias, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from near_interface._fast import check_settings, fast_domain, rtol_range
from near_interface._grouping import group_columns, group_triples, run_edges
from near_interface._near_interface_accel import (
    near_interface_six_batch as _accel_batch,
    near_interface_six_columns as _accel_columns,
)
from near_interface._planner import (FillReport, engine_columns, engine_pairs, plan_fill,
                                     report as fill_report, run_plan, worst_error)
from near_interface._work import Progress, in_chunks, omp_threads

__all__ = [
    "BATCH_DEFAULTS",
    "COLUMN_DEFAULTS",
    "FAST_DEFAULTS",
    "FillReport",
    "METHOD_DEFAULTS",
    "METHOD_SETTINGS",
    "batch_errors",
    "check_media",
    "check_method",
    "check_settings_of",
    "column_errors",
    "column_nodes",
    "gauss_rule",
    "group_columns",
    "group_triples",
    "six_batch",
    "six_columns",
    "six_fast",
    "six_pairs",
]

Method: TypeAlias = Literal["fast", "columns", "batch"]
# Called as progress(done, total) after each chunk of the work.
ProgressCallback: TypeAlias = Callable[[int, int], object]
# Rows of the six components, shape (n, 6), and their absolute error estimates.
Rows: TypeAlias = NDArray[np.complex128]
Errors: TypeAlias = NDArray[np.float64]
# What `six_pairs` returns, by its flags return_error and explain.
PairsResult: TypeAlias = (Rows | tuple[Rows, Errors] | tuple[Rows, FillReport]
                          | tuple[Rows, Errors, FillReport])

# Measured defaults; see the module docstring and benchmarks/choose_defaults.py.
BATCH_DEFAULTS: dict[str, Any] = {"rtol": 1e-9, "lam_mult": 10.0, "depth": 20, "detour": 1.0, "order": 16}
COLUMN_DEFAULTS: dict[str, Any] = {"lam_mult": 10.0, "p": 0, "detour": 1.0, "order": 64}
FAST_DEFAULTS: dict[str, Any] = {"rtol": 1e-8}
# The settings each method of `six_pairs` takes, beside n_threads, with their defaults.
METHOD_DEFAULTS: dict[str, dict[str, Any]] = {
    "fast": FAST_DEFAULTS,
    "columns": COLUMN_DEFAULTS,
    "batch": BATCH_DEFAULTS,
}
METHOD_SETTINGS: dict[str, tuple[str, ...]] = {
    method: tuple(defaults) for method, defaults in METHOD_DEFAULTS.items()}

# A second opinion this much tighter stands in for the error of the module's
# paths, which have no estimate of their own; on the six-point path no tighter
# than _TIGHTEST, below which rounding keeps its segments from converging and
# each bisects to the full depth (a pair that takes 0.01 s at 1e-13 takes 45 s
# at 1e-14).
_TIGHTER = 1e-2
_TIGHTEST = 1e-13
# See _on_another_contour_bound. The floor is relative to the row's largest
# modulus: rounding leaves up to 40 eps of it in components on which the two
# evaluations agree to the last digit.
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
# costs the same at any rho. At the defaults the pairs within reach are
# within 1.5e-9 (six-point path) and 2.7e-9 (column path) of the reference.
SIX_POINT_REACH = {"max_periods": 3000.0, "max_contrast_periods": 3000.0}
# The column's fixed rule passes a lower medium's branch point closely where
# lam_top sits on its floor; past 300 periods it loses digits there (3e-8 at
# 1000 periods, 5e-5 at 3000).
COLUMN_REACH = {"max_periods": 300.0, "max_contrast_periods": 3000.0}
# Nodes of one column's rule: about 240 bytes each while it is built and used
# (complex node and weight, six complex factors, two roots, the parameter
# arrays), 0.5 GB here per column in flight. The rule grows with p, order and
# the periods; a column past this budget goes to the fast engine too.
COLUMN_MAX_NODES = 2.0**21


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


def surface_wave_pole(k_p: float, k_m: complex) -> complex | None:
    """The kernel's pole lam_p = k_p k_m / (k_p^2 + k_m^2)^(1/2) (Re >= 0,
    1/length) where it lies on the integration sheet, else None: there D =
    k_p^2 g_m + k_m^2 g_p vanishes rather than k_p^2 g_m - k_m^2 g_p, the
    engine's test (its sheet_pole). k_p^2 + k_m^2 is formed as (k_p + i k_m)
    (k_p - i k_m), which keeps its digits near the resonance k_m^2 = -k_p^2."""
    ks2 = (k_p + 1j * k_m) * (k_p - 1j * k_m)
    if ks2 == 0:
        return None
    lam = k_p * k_m / cmath.sqrt(ks2)
    lam = -lam if lam.real < 0 else lam

    def gamma(k):
        return cmath.sqrt(1j * (k + lam)) * cmath.sqrt(-1j * (lam - k))

    a, b = k_p * k_p * gamma(k_m), k_m * k_m * gamma(k_p)
    return lam if abs(a + b) <= abs(a - b) else None


def pole_swept(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike,
               lam_top: ArrayLike) -> NDArray[np.bool_]:
    """Whether the module's paths would miss a live surface-wave pole: their
    rays leave the real axis at lam_top at +-45 degrees and add no residue,
    so a pole on the sheet within 45 degrees of the axis seen from lam_top is
    swept, and its term, of modulus e^(rho Im lam_p) |E(lam_p)| times its
    residue, is lost unless that exponent is below -_HEIGHT_KILL (a medium
    near the surface-plasmon resonance, whose pole runs out to |lam_p| ~ k_p
    / |1 + eps|^(1/2) near the axis: 100 % off at |1 + eps| = 3e-5)."""
    lam = surface_wave_pole(k_p, k_m)
    rho, z, zp, lam_top = np.broadcast_arrays(*(np.asarray(a, dtype=float)
                                                for a in (rho, z, zp, lam_top)))
    if lam is None:
        return np.zeros(rho.shape, bool)
    with np.errstate(invalid="ignore"):
        offset = lam - lam_top
        inside = (offset.real > 0) & (np.abs(offset.imag) < offset.real)
        g_p = cmath.sqrt(1j * (k_p + lam)) * cmath.sqrt(-1j * (lam - k_p))
        g_m = cmath.sqrt(1j * (k_m + lam)) * cmath.sqrt(-1j * (lam - k_m))
        decay = rho * abs(lam.imag) + z * g_p.real - zp * g_m.real
        return inside & ~(decay > _HEIGHT_KILL)


def column_nodes(rho, s_min, k_p, k_m, *, lam_mult=COLUMN_DEFAULTS["lam_mult"],
                 p=COLUMN_DEFAULTS["p"], order=COLUMN_DEFAULTS["order"]):
    """Estimated node count K of the column rule, per column.

    The rule puts ``2**p * order`` nodes on every interval of three pieces:
    the head arch on [0, a_head] (about 16 edges, then cut to the J0 period
    2 pi / rho), the real axis from a_head to lam_top (cut to the period, and
    near 0 into doubling steps) and the tail rays (about 9 doubling intervals,
    two rays unless rho = 0). a_head and lam_top follow `path_extents` for
    ``s_min``. Within about 1.0 to 1.35 of the module's count.

    The estimate restates the module's rule here because the compiled module
    exports its two entries only, neither its extents nor its node count;
    the tests hold this copy against the count of the module's own rule
    (built by the test probe).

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
              order: int = BATCH_DEFAULTS["order"], n_threads: int = 0) -> NDArray[np.complex128]:
    """The six integrals of independent pairs, each adaptively to `rtol`.

    Pairs past the six-point path's reach (`within_reach` with
    SIX_POINT_REACH, and at most 2**depth J0 periods) go to the fast engine
    at the same `rtol` (within its range 1e-14 to 1e-2), whose branch-cut
    route holds at any rho.

    Parameters
    ----------
    k_p, k_m, rho, z, zp
        The media and the pairs, as for `six_pairs`.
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
        ...)``, or the module's ``depth out of range``), for media that are
        not passive (see `check_media`), or when a pair past the reach needs
        the fast engine and the media lie outside its domain.
    RuntimeError
        If a tail ray did not go quiet inside its panel budget, or a pair
        past the reach exhausted the fast engine's.
    """
    k_p, k_m = check_media(k_p, k_m)
    rho, z, zp = _pairs(rho, z, zp)
    with omp_threads(n_threads):
        return _batch(k_p, k_m, rho, z, zp, rtol=rtol, lam_mult=lam_mult, depth=depth,
                      detour=detour, order=order)


def _batch(k_p, k_m, rho, z, zp, *, rtol, lam_mult, depth, detour, order, progress=None):
    """The six-point path over checked pairs, in chunks (see near_interface._work),
    and the pairs past its reach on the fast engine."""
    gx, gw = gauss_rule(order)
    # Within 2**depth leaves a segment can follow about as many periods.
    reach = dict(SIX_POINT_REACH, max_periods=min(SIX_POINT_REACH["max_periods"],
                                                  2.0 ** min(max(depth, 0), 64)))
    far = np.isfinite(rho) & ~within_reach(k_p, k_m, rho, z - zp, lam_mult, **reach)
    swept = np.isfinite(rho) & ~far & pole_swept(k_p, k_m, rho, z, zp,
                                                 path_extents(k_p, k_m, z - zp, lam_mult)[1])
    far |= swept
    near = ~far
    rho_n, z_n, zp_n = rho[near], z[near], zp[near]
    rows = np.empty((len(rho), 6), complex)
    # The module first, even with no pair: it checks every setting.
    (rows[near],) = in_chunks(lambda a, b: (_accel_batch(k_p, k_m, rho_n[a:b], z_n[a:b],
                                                         zp_n[a:b], rtol, lam_mult, depth,
                                                         detour, gx, gw),),
                              np.ones(len(rho_n), np.int64), progress)
    if far.any():
        low, high = rtol_range
        rows[far] = _past_reach(k_p, k_m, rho[far], z[far], zp[far], min(max(rtol, low), high),
                                "six-point", progress, swept.any())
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
    k_p, k_m
        The media, as for `six_pairs`.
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
    rho = np.asarray(rho, dtype=float)
    if np.any(rho < 0):
        c = int(np.argmax(rho < 0))
        raise ValueError(f"rho must be >= 0 (column index {c}: rho={rho[c]:g})")
    layout = _as_columns(rho, offsets, z, zp)
    if layout is None:  # the module says what is wrong
        return _accel_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads,
                              *gauss_rule(order))
    with omp_threads(n_threads):
        return _columns(k_p, k_m, *layout, lam_mult=lam_mult, p=p, detour=detour, order=order,
                        n_threads=n_threads)


def _columns(k_p, k_m, rho, offsets, z, zp, *, lam_mult, p, detour, order, n_threads,
             progress=None):
    """The column path over well-formed columns, in chunks of whole columns (see
    near_interface._work): a column's rows depend on the column alone. The
    members of columns past its reach or memory budget go to the fast engine."""
    gx, gw = gauss_rule(order)
    sizes = np.diff(offsets)
    s_min = np.full(len(rho), np.inf)
    filled = sizes > 0
    s_min[filled] = np.minimum.reduceat(z - zp, offsets[:-1][filled])
    with np.errstate(invalid="ignore"):
        far = filled & np.isfinite(rho) & (
            ~within_reach(k_p, k_m, rho, s_min, lam_mult, **COLUMN_REACH) |
            (column_nodes(rho, s_min, k_p, k_m, lam_mult=lam_mult, p=p, order=order)
             > COLUMN_MAX_NODES))
    # a column whose rule sweeps a pole that one of its members sees
    member_rho = np.repeat(rho, sizes)
    swept = np.zeros(len(rho), bool)
    swept[filled] = np.logical_or.reduceat(
        pole_swept(k_p, k_m, member_rho, z, zp,
                   np.repeat(path_extents(k_p, k_m, s_min, lam_mult)[1], sizes)),
        offsets[:-1][filled])
    swept &= np.isfinite(rho) & ~far
    far |= swept
    members_far = np.repeat(far, sizes)
    near = ~members_far
    rho_n, sizes_n, z_n, zp_n = rho[~far], sizes[~far], z[near], zp[near]
    offsets_n = np.concatenate([[0], np.cumsum(sizes_n)]).astype(np.int64)

    def columns(a, b):
        members = slice(offsets_n[a], offsets_n[b])
        return (_accel_columns(k_p, k_m, rho_n[a:b], offsets_n[a:b + 1] - offsets_n[a],
                               z_n[members], zp_n[members], lam_mult, p, detour, n_threads,
                               gx, gw),)

    rows = np.empty((len(z), 6), complex)
    # The module first, even with no column: it checks every setting.
    (rows[near],) = in_chunks(columns, sizes_n, progress)
    if far.any():
        rows[members_far] = _past_reach(k_p, k_m, member_rho[members_far],
                                        z[members_far], zp[members_far],
                                        _tighter_rtol(COLUMN_AIM), "column", progress,
                                        swept.any())
    return rows


def six_fast(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
             rtol: float = FAST_DEFAULTS["rtol"], n_threads: int = 0
             ) -> tuple[NDArray[np.complex128], NDArray[np.float64]]:
    """The six integrals of independent pairs on the fast engine, with error estimates.

    Each pair is one global adaptive Gauss-Kronrod integration along
    steepest-descent contours (branch cuts for large `rho`), every component
    to `rtol` relative to itself (components below 1e-12 of a row's largest
    to rtol times that floor): its estimate meets that, but where rounding
    alone costs more, which the estimate then carries (a rounding floor). The engine takes every passive lower medium,
    ``k_p > 0`` and ``Re k_m > 0 >= Im k_m`` (`near_interface._fast.fast_domain`;
    a lossless ``k_m`` is the limit of vanishing loss) but those within 1e-5
    of the surface-plasmon resonance ``|1 + eps| <= 1e-5``, at a cost that
    does not grow with the contrast ``|k_m| / k_p``.

    Parameters
    ----------
    k_p, k_m, rho, z, zp
        The media (in the engine's domain) and the pairs, as for `six_pairs`.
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
    k_p, k_m = check_media(k_p, k_m)
    rho, z, zp = _pairs(rho, z, zp)
    with omp_threads(n_threads):
        return _fast(k_p, k_m, rho, z, zp, rtol)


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


def batch_errors(rows, k_p, k_m, rho, z, zp, settings, progress=None):
    """Absolute error estimates of the six-point path's `rows` of checked pairs
    at `settings` (all of them, as `BATCH_DEFAULTS` names them): see
    `_second_opinion`."""
    rtol = _tighter_rtol(settings["rtol"])
    return _second_opinion(
        rows, k_p, k_m, lambda r: engine_pairs(k_p, k_m, rho, z, zp, r, progress),
        lambda r: _batch(k_p, k_m, rho, z, zp, **_on_another_contour(settings, rtol=r),
                         progress=progress), rtol)


def column_errors(rows, k_p, k_m, rho, offsets, z, zp, settings, progress=None,
                  distinct=None):
    """Absolute error estimates of the column path's `rows` of well-formed
    columns at `settings` (all of them, as `COLUMN_DEFAULTS` names them; the
    calling thread's OpenMP count): see `_second_opinion`.

    The second opinion is taken on each column's distinct members in (z, zp)
    order, as the engine's column entry picks its checks by position and
    count: so a column's estimates depend on its set of members alone, not on
    their order or repeats (a distributed fill holds each column's distinct
    members only). `distinct` is the members' `group_triples`, if the caller
    has it."""
    member_rho = np.repeat(rho, np.diff(offsets))
    g = group_triples(member_rho, z, zp) if distinct is None else distinct
    first = g.first()
    t_rho, t_z, t_zp = member_rho[first], z[first], zp[first]
    c_offsets = run_edges(t_rho)
    c_rho = t_rho[c_offsets[:-1]]
    distinct = _second_opinion(
        rows[first], k_p, k_m,
        lambda r: engine_columns(k_p, k_m, c_rho, c_offsets, t_z, t_zp, r, progress),
        lambda r: _columns(k_p, k_m, c_rho, c_offsets, t_z, t_zp,
                           **_on_another_contour(settings, p=settings["p"] + 1), n_threads=0,
                           progress=progress), _tighter_rtol(COLUMN_AIM))
    errs = np.empty((len(z), 6))
    errs[g.order] = np.repeat(distinct, np.diff(g.starts), axis=0)
    return errs


def _second_opinion(rows, k_p, k_m, fast, same_path, rtol):
    """Absolute error estimates of rows of the module's paths.

    The module's paths have no estimate of their own. The fast engine at the
    tighter `rtol` (its `fast(rtol)` gives values and estimates) shares none
    of their rounding, and |rows - its values| + its estimates bounds their
    error wherever its own estimate holds. Where the engine does not take the
    media (Re k_m = 0, or within 1e-5 of the surface-plasmon resonance), the
    path is asked again by `same_path(rtol)`, tighter and on another contour:
    a second evaluation on the same contour shares its rounding floor, and on
    the interface plane fell short of the error by up to 700 times. The one
    fault both contours would share, a surface-wave pole their rays sweep
    without its residue, never reaches a row: such pairs raise (`pole_swept`).
    """
    if fast_domain(k_p, k_m):
        values, errors = fast(min(rtol, rtol_range[1]))
        return np.abs(rows - values) + errors
    return _on_another_contour_bound(rows, same_path(rtol))


def _on_another_contour_bound(rows, again):
    """An error estimate of rows from `again`, the same pairs tighter and on
    another contour of the same path: |rows - again| is the error of rows up
    to that of again, which the factor leaves room for (found 1e-4 short
    without it, on one medium at 50 wavelengths), and neither sees the
    rounding both share, which the floor stands for."""
    big = np.abs(rows).max(axis=1, initial=0.0, keepdims=True)
    return _AGAIN_MARGIN * np.abs(rows - again) + _AGAIN_FLOOR * big


def _on_another_contour(settings, **changes):
    """`settings` with the real-axis stretch halved (lam_mult / 2), which moves
    the rays and every panel of the module's paths, and the `changes`."""
    return dict(settings, lam_mult=settings["lam_mult"] / 2, **changes)


def _past_reach(k_p, k_m, rho, z, zp, rtol, path, progress=None, swept=False):
    """Rows of pairs past the reach of the module's `path` ("six-point" or
    "column"), or whose pole it would sweep (`swept`: some of them; see
    `pole_swept`), on the fast engine at `rtol`."""
    needs = f"a pair past the {path} path's reach needs the fast engine"
    if swept:
        needs = f"a pair whose surface-wave pole the {path} path would miss needs the fast engine"
    if not fast_domain(k_p, k_m):
        raise ValueError(f"{needs}, which does not take these media")
    try:
        return engine_pairs(k_p, k_m, rho, z, zp, rtol, progress)[0]
    except RuntimeError:
        raise RuntimeError(f"{needs}, and it exhausted the engine's panel budget") from None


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
        return
    k_p, k_m = check_media(k_p, k_m)
    full = dict(METHOD_DEFAULTS[method], **settings)
    gx, gw = gauss_rule(full["order"])
    # The compiled module is the one authority on the ranges of its paths'
    # settings, and an entry checks all of them even when it has no pair: a
    # call without pairs raises what a fill at these settings would, and
    # evaluates nothing.
    none = np.zeros(0)
    if method == "columns":
        _accel_columns(k_p, k_m, none, np.zeros(1, np.int64), none, none, full["lam_mult"],
                       full["p"], full["detour"], 0, gx, gw)
    else:
        _accel_batch(k_p, k_m, none, none, none, full["rtol"], full["lam_mult"], full["depth"],
                     full["detour"], gx, gw)


@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., return_error: Literal[False] = ...,
              explain: Literal[False] = ..., n_threads: int = ...,
              progress: ProgressCallback | None = ..., **settings: Any) -> Rows: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., return_error: Literal[True],
              explain: Literal[False] = ..., n_threads: int = ...,
              progress: ProgressCallback | None = ...,
              **settings: Any) -> tuple[Rows, Errors]: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., return_error: Literal[False] = ..., explain: Literal[True],
              n_threads: int = ..., progress: ProgressCallback | None = ...,
              **settings: Any) -> tuple[Rows, FillReport]: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., return_error: Literal[True], explain: Literal[True],
              n_threads: int = ..., progress: ProgressCallback | None = ...,
              **settings: Any) -> tuple[Rows, Errors, FillReport]: ...
@overload
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = ..., return_error: bool = ..., explain: bool = ...,
              n_threads: int = ..., progress: ProgressCallback | None = ...,
              **settings: Any) -> PairsResult: ...
def six_pairs(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
              method: Method = "fast", return_error: bool = False, explain: bool = False,
              n_threads: int = 0, progress: ProgressCallback | None = None,
              **settings: Any) -> PairsResult:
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
        Horizontal distances (length, ``>= 0``), observation heights (length,
        ``>= 0``) and source heights (length, ``<= 0``); scalars broadcast.
    method : {"fast", "columns", "batch"}, optional
        The engine to use.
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
        (``need z >= 0 >= zp (pair index 3: ...)``), the media are not passive
        (see `check_media`) or the module refuses the arguments (its own
        message).
    TypeError
        If a setting does not belong to the chosen method, or `explain` is
        asked of a method other than "fast".
    """
    check_method(method, settings, explain)
    rho, z, zp = _pairs(rho, z, zp)
    k_p, k_m = check_media(k_p, k_m)
    n = len(rho)
    tracker = Progress(progress)
    with omp_threads(n_threads):
        if method == "columns":
            g = group_columns(rho)
            args = (k_p, k_m, rho[g.first()], g.starts, z[g.order], zp[g.order])
            full = dict(COLUMN_DEFAULTS, **settings)
            # the second opinion takes each column's distinct members
            distinct = group_triples(*(a[g.order] for a in (rho, z, zp))) if return_error \
                else None
            tracker.expect(n + (distinct.n_groups if return_error else 0))
            rows = _columns(*args, **full, n_threads=n_threads, progress=tracker)
            if return_error:
                errs = column_errors(rows, *args, full, tracker, distinct)
        else:
            g = group_triples(rho, z, zp)
            first = g.first()
            args = (k_p, k_m, rho[first], z[first], zp[first])
            if method == "fast":
                rows, errs, routes = _planned(*args, **settings, progress=tracker)
                if explain:
                    plan = fill_report(n, len(rows), *worst_error(rows, errs), **routes)
            else:
                full = dict(BATCH_DEFAULTS, **settings)
                tracker.expect(len(first) * (2 if return_error else 1))
                rows = _batch(*args, **full, progress=tracker)
                if return_error:
                    errs = batch_errors(rows, *args, full, tracker)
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
