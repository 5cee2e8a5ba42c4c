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
as both points approach the interface. The documentation's page "What is
computed" says more.

That is the placement "across". The fast method also takes both points on one
side (`PLACEMENTS`): "above" (z, zp >= 0) and "below" (z, zp <= 0), the
reflected parts of the Green's function there, whose height factors are
exp(-g_p (z + zp)) and exp(g_m (z + zp)) (`near_interface._fast`'s
`fast_six_pairs` has their kernels). A reflected row depends on z + zp alone,
so the fast method plans such a fill on the pairs' height-factor heights
(`height_factor_heights`), where far fewer triples are distinct.

The compiled module takes every setting explicitly and evaluates either
independent triples (the six-point path) or pre-grouped columns of equal
horizontal distance (the column path). A matrix fill has neither: it has
pairs in its own order, many of them at the same horizontal distance and
many repeated outright. `six_pairs` does the bookkeeping between the two:
it groups (columns) or de-duplicates (batch, fast), hands the work to the
module in chunks (or, for the fast method, hands the distinct triples to the
fill planner in `near_interface._planner`, which chooses a route per triple)
and hands the rows back in the caller's order. Each method's part of it is
its fill here (`fill_fast`, `fill_columns`, `fill_batch`), which
`six_pairs` finds in the method's record (`near_interface._methods`).

Lengths are in the caller's unit, wavenumbers in its inverse.

Media: every entry takes k_p > 0 and k_m != 0 with Re k_m >= 0 >= Im k_m (a
passive lower medium: k_m = k_p sqrt(eps) with Im eps <= 0, including the
lossless limits Im k_m = 0 and, for eps < 0, Re k_m = 0), finite, and refuses
others (`check_media`); the fast engine, Re k_m > 0 of them but for those
within 1e-5 of the surface-plasmon resonance eps = -1
(`near_interface._fast.fast_domain`).

Defaults and reach, chosen by ``benchmarks/choose_defaults.py`` across media
from dry ground to metal-like (contrast |k_m| / k_p from 2 to 1000), on and
off the interface, rho from 0 to 200 wavelengths; the documentation's
accuracy page has the tables:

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
import numbers
import operator
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal, NamedTuple, TypeAlias

import numpy as np
from numpy.typing import ArrayLike, NDArray

from near_interface._fast import (check_settings, fast_domain, fast_first_broken_pair,
                                  fast_first_far_pair, fast_first_lost_row, height_phase_max,
                                  module_column_nodes, module_path_extents, rtol_range)
from near_interface._grouping import (Distinct, Grouping, distinct_triples, group_columns,
                                      group_triples, run_edges, spread_rows, steps)
from near_interface._near_interface_accel import (
    near_interface_six_batch as _accel_batch,
    near_interface_six_columns as _accel_columns,
)
from near_interface._planner import (FillReport, RowErrors, above_rtol, all_per_pair,
                                     engine_columns, engine_pairs, plan_fill,
                                     report as fill_report, run_plan,
                                     worst_error)
from near_interface._work import Progress, check_threads, column_units, in_chunks, omp_threads

__all__ = [
    "BATCH_DEFAULTS",
    "COLUMN_DEFAULTS",
    "FAST_DEFAULTS",
    "BATCH_RANGES",
    "COLUMN_RANGES",
    "FAST_RANGES",
    "FillReport",
    "PLACEMENTS",
    "batch_errors",
    "check_media",
    "column_errors",
    "column_nodes",
    "fill_batch",
    "fill_columns",
    "fill_fast",
    "gauss_rule",
    "group_columns",
    "group_triples",
    "height_factor_heights",
    "six_batch",
    "six_columns",
    "six_fast",
]

Method: TypeAlias = Literal["fast", "columns", "batch"]
Placement: TypeAlias = Literal["across", "above", "below"]
# Called as progress(done, total) after each chunk of the work.
ProgressCallback: TypeAlias = Callable[[int, int], object]
# Rows of the six components, shape (n, 6), and their absolute error estimates.
Rows: TypeAlias = NDArray[np.complex128]
Errors: TypeAlias = NDArray[np.float64]
# What `six_pairs` returns, by its flags return_error and explain.
PairsResult: TypeAlias = (Rows | tuple[Rows, Errors] | tuple[Rows, FillReport]
                          | tuple[Rows, Errors, FillReport])

# Measured defaults; see the module docstring and benchmarks/choose_defaults.py.
BATCH_DEFAULTS: dict[str, Any] = {"rtol": 1e-9, "lam_mult": 10.0, "depth": 20, "detour": 1.0,
                                  "order": 16}
COLUMN_DEFAULTS: dict[str, Any] = {"lam_mult": 10.0, "p": 0, "detour": 1.0, "order": 64}
FAST_DEFAULTS: dict[str, Any] = {"rtol": 1e-8}
# Where the two points of a pair can be (their rules are the compiled
# module's: `check_pairs`), with their height-factor heights (z, zp): the
# heights the engine's contours and the planner's routes see, exp(g_m zp -
# g_p z) with z >= 0 >= zp, on which a reflected row depends alone (its zero
# height a read-only view, not an array of the fill's size).
PLACEMENTS: dict[str, Callable[..., Any]] = {
    "across": lambda z, zp: (z, zp),
    "above": lambda z, zp: (z + zp, np.broadcast_to(0.0, z.shape)),
    "below": lambda z, zp: (np.broadcast_to(0.0, z.shape), z + zp),
}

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
# The column rule resolves the height factor's phase across its head arch and
# axis up to this many periods, (k_p z + |k_m| |zp|) / (2 pi) of a member:
# wet ground, rho 2, within 5e-14 at 100 periods but 6e-2 at 300 next to a
# member on the interface (6e-5 alone at 1000). Members past it go to the
# fast engine (its column's s_min stays that of the members kept, as a
# member past it has every farther one past it too).
COLUMN_HEIGHT_PERIODS = 100.0
# A column goes to the module in parts of at most this many member-nodes
# (about 0.1 s of one core at ~3 ns each), so that Ctrl-C and the progress are
# served within a part; each part is given the column's closest member, so
# that its rule is the whole column's (see near_interface._cluster.tasks). A part
# keeps at least COLUMN_PART_MIN_MEMBERS members, beside which the rule's
# set-up (about 35 member sums per node) stays under a tenth.
COLUMN_PART_MEMBER_NODES = 3e7
COLUMN_PART_MIN_MEMBERS = 350
# The six-point path's tail rays do not go quiet for pairs closer than this,
# in max(k_p, |k_m|) R: on the interface at k rho = 6e-30 (and hold at 6e-27);
# such pairs go to the fast engine.
SIX_POINT_MIN_KR = 1e-20
# The fast engine returns zeros (with zero estimates) past about 1.6e8 rad of
# height phase k_p z + |k_m| |zp| over one medium; every entry refuses pairs
# past this (1.6e7 wavelengths from the interface): the compiled module's rule.
HEIGHT_PHASE_MAX = height_phase_max
# Wavenumbers within which the kernels' powers of k (k^2 in D, k^3 in the
# rows of component 4 at kR ~ 1) stay finite and normal: rows at scale 1e90
# and 1e-90 hold, at 1e140 and 1e-110 they are NaN.
K_RANGE = (1e-100, 1e100)


@dataclass(frozen=True)
class SettingRange:
    """The values a setting takes: low to high (above low when `above`), an
    integer when `integer`, finite always."""

    low: float
    high: float
    integer: bool = False
    above: bool = False

    def holds(self, value: Any) -> bool:
        kind = numbers.Integral if self.integer else numbers.Real
        if not isinstance(value, kind) or isinstance(value, bool):
            return False
        low_ok = value > self.low if self.above else value >= self.low
        return bool(low_ok and value <= self.high and math.isfinite(value))

    def __str__(self) -> str:
        if self.above:
            return f"finite values above {self.low:g}"
        kind = "integers " if self.integer else ""
        return f"{kind}{self.low:g} to {self.high:g}"


# The ranges of the methods' settings, each of which bounds one call's work
# or keeps a path where its rule holds; measured with benchmarks/
# choose_defaults.py's media (wet ground k_m = k sqrt(30 - 20i) among them)
# on one core:
# - rtol: the fast engine's own range; the six-point path's segments stop
#   converging below _TIGHTEST (one pair 0.01 s at 1e-13, 45 s at 1e-14 and
#   94 s at 1e-15), and above 1e-2 its rows are off by 4 % (0.5).
# - order: the six-point path's pair takes 3.8 s at order 1 (the bisection
#   makes up for the rule) and 0.04 s at 2, 0.09 s at 1024 but 0.43 s at 2048
#   and 52 s at 10,000; the column path's fixed rule is 5e-7 off at order 8
#   and 7e-10 at 12 (1e3 at order 1), and the nodes grow with order.
# - depth: a segment that cannot meet rtol costs up to 2**depth panels; at
#   rtol >= 1e-13 the slowest pair found took 0.12 s at depth 22.
# - detour: the head arch is where the rules are exact to 1e-12 from 0.1 to 5
#   times rho (3.7e-11 at 10, 4e-3 at 100; 1e-6 at 1e-3 on the column path).
# - lam_mult: the modules pull lam_top in to the branch points and pairs past
#   the reach go to the fast engine, so any finite positive value holds.
# - p: the column module's own range; past COLUMN_MAX_NODES a column goes to
#   the fast engine.
_RTOL_FAST = SettingRange(*rtol_range)
_DETOUR = SettingRange(0.1, 10.0)
_LAM_MULT = SettingRange(0.0, math.inf, above=True)
FAST_RANGES: dict[str, SettingRange] = {"rtol": _RTOL_FAST}
COLUMN_RANGES: dict[str, SettingRange] = {
    "lam_mult": _LAM_MULT, "p": SettingRange(0, 20, integer=True), "detour": _DETOUR,
    "order": SettingRange(16, 1024, integer=True)}
BATCH_RANGES: dict[str, SettingRange] = {
    "rtol": SettingRange(_TIGHTEST, rtol_range[1]), "lam_mult": _LAM_MULT,
    "depth": SettingRange(0, 24, integer=True), "detour": _DETOUR,
    "order": SettingRange(4, 1024, integer=True)}


def _shown(value: Any) -> str:
    try:
        return f"{value:g}"
    except (TypeError, ValueError):
        return repr(value)


def check_values(method: str, defaults: dict[str, Any], ranges: dict[str, SettingRange],
                 settings: dict[str, Any]) -> dict[str, Any]:
    """The settings of `method`, `defaults` filled in, as plain int and float,
    if each lies in its range of `ranges`; else ValueError ``rtol out of
    range: 0 (the batch method takes 1e-13 to 0.01)``."""
    full = dict(defaults, **settings)
    for name, allowed in ranges.items():
        if not allowed.holds(full[name]):
            raise ValueError(f"{name} out of range: {_shown(full[name])} (the {method} method "
                             f"takes {allowed})")
        full[name] = (int if allowed.integer else float)(full[name])
    return full


def _tighter_rtol(rtol):
    return max(rtol * _TIGHTER, _TIGHTEST)


class PairError(ValueError):
    """A pair that breaks a rule: `rule` is the message, `index` the pair's (from 0)."""

    def __init__(self, rule: str, index: int, rho: float, z: float, zp: float) -> None:
        self.rule, self.index = rule, index
        super().__init__(f"{rule} (pair index {index}: {describe_pair(rho, z, zp)})")


def describe_pair(rho: float, z: float, zp: float) -> str:
    """A pair as the messages show it: plain numbers, "rho=0.5, z=0.3, zp=-0.2"."""
    return f"rho={rho:g}, z={z:g}, zp={zp:g}"


def check_pairs(rho: NDArray[np.float64], z: NDArray[np.float64],
                zp: NDArray[np.float64], placement: Placement = "across") -> None:
    """Raise `PairError` for the first pair that breaks a rule of its
    placement (a name of `PLACEMENTS`), with its first rule
    (`near_interface._fast.fast_first_broken_pair`).

    The rules of the compiled modules, but for a negative rho said as such,
    after the one they leave to the numerics: no value of a non-finite pair
    is a number. R is the distance between the points, or from the source's
    mirror image for a reflected placement.
    """
    broken = fast_first_broken_pair(rho, z, zp, placement=placement)
    if broken is not None:
        i, rule = broken
        raise PairError(rule, i, rho[i], z[i], zp[i])


def check_placement_name(placement: str) -> None:
    """Raise as `six_pairs` does for a placement not in `PLACEMENTS`."""
    if not isinstance(placement, str) or placement not in PLACEMENTS:
        raise ValueError("placement must be 'across', 'above' or 'below'")


def height_factor_heights(z: NDArray[np.float64], zp: NDArray[np.float64],
                          placement: Placement) -> tuple[NDArray[np.float64],
                                                         NDArray[np.float64]]:
    """The pairs' heights as the engine's height factor takes them (see
    `PLACEMENTS`): the heights themselves across the interface, (z + zp, 0)
    above it and (0, z + zp) below it, on which a reflected row depends alone
    (bit for bit: the engine forms the same sum)."""
    return PLACEMENTS[placement](z, zp)


def check_heights(k_p: float, k_m: complex, rho: NDArray[np.float64], z: NDArray[np.float64],
                  zp: NDArray[np.float64]) -> None:
    """Raise `PairError` for the first pair too far from the interface for the
    engines to resolve: past k_p z + |k_m| |zp| = HEIGHT_PHASE_MAX (rad)."""
    i = fast_first_far_pair(k_p, k_m, z, zp)
    if i >= 0:
        raise PairError(f"the pair is too far from the interface: need k_p z + |k_m| |zp| <= "
                        f"{HEIGHT_PHASE_MAX:g}", i, rho[i], z[i], zp[i])


def check_rows(rows: Rows, rho: NDArray[np.float64], z: NDArray[np.float64],
               zp: NDArray[np.float64], grouping: Grouping | Distinct | None = None) -> Rows:
    """`rows`, if every one is finite; else `PairError` for the first pair whose
    row is not (a component past double precision's range). Row k is pair k's,
    or with `grouping` that of pair ``order[k]`` (a `Grouping`) or of every
    pair whose ``inverse`` is k (a `Distinct`): a redundant fill's rows are
    checked before they are spread."""
    for step in steps(len(rows)):
        if not np.isfinite(rows[step]).all():
            break
    else:
        return rows
    bad = np.concatenate([~np.isfinite(rows[step]).all(axis=1) for step in steps(len(rows))])
    if isinstance(grouping, Grouping):
        i = int(grouping.order[bad].min())
    else:
        i = int(np.argmax(bad if grouping is None else bad[grouping.inverse]))
    raise PairError("the pair's integrals overflow double precision", i, rho[i], z[i], zp[i])


def check_resolved(rows: Rows, errs: Errors | RowErrors, pairs: NDArray[np.intp] | None,
                   rho: NDArray[np.float64], z: NDArray[np.float64],
                   zp: NDArray[np.float64]) -> None:
    """`PairError` for the first row whose estimate is as large as a component
    of it (relative to the component, with the engine's floor relative to the
    row's largest): rounding has taken every digit of it, which happens to
    pairs far past the range of double precision's phases (both points on the
    interface 1e10 wavelengths apart). Row i is pair ``pairs[i]`` (None: pair
    i) of rho, z and zp; errs are the estimates, or what a fill keeps of them
    (`RowErrors`). An exact zero with a zero estimate is resolved."""
    kept = isinstance(errs, RowErrors)
    for step in steps(len(rows)):
        # each row's largest relative error, as `row_errors` has it
        if kept:
            lost = errs.largest[step] >= 1.0  # NaN (0 / 0) compares False
            i = int(np.argmax(lost)) if lost.any() else -1
        else:
            i = fast_first_lost_row(rows[step], errs[step])
        if i >= 0:
            i += step.start
            i = i if pairs is None else int(pairs[i])
            raise PairError("the pair's integrals are lost to rounding: their estimate "
                            "exceeds them", i, rho[i], z[i], zp[i])


def check_media(k_p: float, k_m: complex) -> tuple[float, complex]:
    """The wavenumbers as float and complex, if they describe two passive media.

    A complex k_p with a zero imaginary part is taken as real.

    Raises
    ------
    ValueError
        ``k_p must be real``, ``k_p and k_m must be finite``, ``need k_p >
        0``, ``need k_m != 0 with Re k_m >= 0 >= Im k_m (a passive lower
        medium)`` or ``k_p and |k_m| out of range: ...`` (see `K_RANGE`).
    """
    k_p, k_m = complex(k_p), complex(k_m)
    if k_p.imag != 0:
        raise ValueError(f"k_p must be real, not {k_p}")
    k_p = k_p.real
    if not (math.isfinite(k_p) and cmath.isfinite(k_m)):
        raise ValueError("k_p and k_m must be finite")
    if not k_p > 0:
        raise ValueError("need k_p > 0")
    if not (k_m != 0 and k_m.real >= 0 >= k_m.imag):
        raise ValueError(
            "need k_m != 0 with Re k_m >= 0 >= Im k_m (a passive lower medium)")
    low, high = K_RANGE
    if not (low <= k_p <= high and low <= abs(k_m) <= high):
        raise ValueError(f"k_p and |k_m| out of range: need {low:g} to {high:g} (the kernels' "
                         "powers of k must stay within double precision)")
    return k_p, k_m


def _check_fast(rtol: Any, k_p: float, k_m: complex, placement: Placement = "across") -> None:
    """Raise as the fast engine does for `rtol` (`FAST_RANGES`) and media
    that `check_media` took; for those of them the engine leaves to the
    module's paths (Re k_m = 0), the message says so."""
    check_values("fast", FAST_DEFAULTS, FAST_RANGES, {"rtol": rtol})
    try:
        check_settings(rtol, k_p, k_m, placement=placement)
    except ValueError as e:
        if k_m.real != 0:
            raise
        raise ValueError(f"{e}; method 'batch' or 'columns' takes these media") from None


def path_extents(k_p: float, k_m: complex, s: ArrayLike, lam_mult: float):
    """Where the module's paths end their head arch (a_head) and leave the real
    axis (lam_top), for vertical separations s = z - zp (length); both
    (1/length), arrays shaped like s: the paths' own rule, read from
    `near_interface._fast.module_path_extents`."""
    return module_path_extents(float(k_p), complex(k_m), np.asarray(s, dtype=float),
                               float(lam_mult))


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
    """Node count K of the column rule, per column.

    The rule puts ``2**p * order`` nodes on every interval of three pieces:
    the head arch on [0, a_head], the real axis from a_head to lam_top (both
    cut to the J0 period 2 pi / rho, and near 0 into doubling steps) and the
    tail rays (two unless rho = 0), which end at the e^-60 point of the
    column's closest member. The count is the module's own rule
    (`near_interface._fast.module_column_nodes`), exact up to
    COLUMN_MAX_NODES and past it a count above that.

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
        Nodes (-); a column of non-finite rho or s_min, which the module
        refuses or gives no tail, counts as 35 intervals.
    """
    rho, s_min = np.broadcast_arrays(np.asarray(rho, dtype=float),
                                     np.asarray(s_min, dtype=float))
    k = module_column_nodes(float(k_p), complex(k_m), np.ravel(rho), np.ravel(s_min),
                            lam_mult=float(lam_mult), p=int(p), order=int(order),
                            max_nodes=COLUMN_MAX_NODES)
    return np.where(np.isfinite(k), k, np.ldexp(35.0 * order, int(p)))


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
        Where the path leaves the real axis, in units of ``max(k_p, |k_m|)`` (-).
    depth : int, optional
        Bisection budget per segment (-), at most 200. The work can grow like
        2**depth where `rtol` cannot be met, so keep it modest.
    detour : float, optional
        Height of the head arch times rho (-).
    order : int, optional
        Points of the Gauss-Legendre rule per panel (-).
    n_threads : int, optional
        Threads to use (-), whatever ``OMP_NUM_THREADS`` says; 0 or less
        takes OpenMP's count.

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
    settings = check_values("batch", BATCH_DEFAULTS, BATCH_RANGES,
                            dict(rtol=rtol, lam_mult=lam_mult, depth=depth, detour=detour,
                                 order=order))
    rho, z, zp = _pairs(rho, z, zp)
    check_heights(k_p, k_m, rho, z, zp)
    with omp_threads(n_threads):
        return check_rows(_batch(k_p, k_m, rho, z, zp, **settings), rho, z, zp)


def _batch(k_p, k_m, rho, z, zp, *, rtol, lam_mult, depth, detour, order, progress=None):
    """The six-point path over checked pairs, in chunks (see near_interface._work),
    and the pairs past its reach on the fast engine."""
    gx, gw = gauss_rule(order)
    # Within 2**depth leaves a segment can follow about as many periods.
    reach = dict(SIX_POINT_REACH, max_periods=min(SIX_POINT_REACH["max_periods"],
                                                  2.0 ** min(max(depth, 0), 64)))
    with np.errstate(over="ignore"):
        far = np.isfinite(rho) & (~within_reach(k_p, k_m, rho, z - zp, lam_mult, **reach) | (
            np.hypot(rho, z - zp) * max(k_p, abs(k_m)) < SIX_POINT_MIN_KR))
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
        Where the path leaves the real axis, in units of ``max(k_p, |k_m|)`` (-).
    p : int, optional
        Each interval of the column's rule is split into 2**p Gauss panels
        (-), 0 to 20.
    detour : float, optional
        Height of the head arch times rho (-).
    n_threads : int, optional
        Threads to use (-), whatever ``OMP_NUM_THREADS`` says; 0 or less
        takes OpenMP's count.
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
    settings = check_values("columns", COLUMN_DEFAULTS, COLUMN_RANGES,
                            dict(lam_mult=lam_mult, p=p, detour=detour, order=order))
    n_threads = check_threads(n_threads)
    rho, z, zp = (_real(a) for a in (rho, z, zp))
    if any(a.dtype.kind == "c" and (a.imag != 0).any() for a in (rho, z, zp)):
        raise ValueError("rho, z and zp must be real")
    rho, z, zp = (np.real(a) for a in (rho, z, zp))
    if np.any(rho < 0):
        c = int(np.argmax(rho < 0))
        raise ValueError(f"rho must be >= 0 (column index {c}: rho={rho[c]:g})")
    layout = _as_columns(rho, offsets, z, zp)
    if layout is None:  # the module says what is wrong
        return _accel_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads,
                              *gauss_rule(order))
    member_rho = np.repeat(layout[0], np.diff(layout[1]))
    check_pairs(member_rho, *layout[2:])
    check_heights(k_p, k_m, member_rho, *layout[2:])
    with omp_threads(n_threads):
        rows = _columns(k_p, k_m, *layout, **settings)
    return check_rows(rows, member_rho, *layout[2:])


def _columns(k_p, k_m, rho, offsets, z, zp, *, lam_mult, p, detour, order, progress=None):
    """The column path over well-formed columns, in chunks of whole columns (see
    near_interface._work), on the OpenMP threads in force: a column's rows
    depend on the column alone. The members of columns past its reach or
    memory budget, and members past its height reach (COLUMN_HEIGHT_PERIODS),
    go to the fast engine."""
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
        height_periods = (k_p * z - abs(k_m) * zp) / (2 * np.pi)
    # a column whose rule sweeps a pole that one of its members sees
    member_rho = np.repeat(rho, sizes)
    swept = np.zeros(len(rho), bool)
    swept[filled] = np.logical_or.reduceat(
        pole_swept(k_p, k_m, member_rho, z, zp,
                   np.repeat(path_extents(k_p, k_m, s_min, lam_mult)[1], sizes)),
        offsets[:-1][filled])
    swept &= np.isfinite(rho) & ~far
    far |= swept
    members_far = np.repeat(far, sizes) | (height_periods > COLUMN_HEIGHT_PERIODS)
    near = ~members_far
    sizes_n = (np.add.reduceat(near.astype(np.int64), offsets[:-1][filled]) if filled.any()
               else np.zeros(0, np.int64))
    kept = np.zeros(len(rho), bool)
    kept[filled] = sizes_n > 0
    sizes_n = sizes_n[sizes_n > 0]
    rho_n, z_n, zp_n = rho[kept], z[near], zp[near]
    offsets_n = np.concatenate([[0], np.cumsum(sizes_n)]).astype(np.int64)
    with np.errstate(divide="ignore"):
        limits = np.maximum(COLUMN_PART_MIN_MEMBERS, COLUMN_PART_MEMBER_NODES // column_nodes(
            rho_n, s_min[kept], k_p, k_m, lam_mult=lam_mult, p=p, order=order))
    column, lo, hi = column_units(sizes_n, limits)
    split = sizes_n[column] > limits[column]

    def call(c_rho, c_offsets, members):
        return _accel_columns(k_p, k_m, c_rho, c_offsets, z_n[members], zp_n[members], lam_mult,
                              p, detour, 0, gx, gw)

    def whole(ca, cb):
        return call(rho_n[ca:cb], offsets_n[ca:cb + 1] - offsets_n[ca],
                    slice(offsets_n[ca], offsets_n[cb]))

    def part(u):
        c = column[u]
        first, members = offsets_n[c], np.arange(offsets_n[c] + lo[u], offsets_n[c] + hi[u])
        closest = first + int(np.argmin((z_n - zp_n)[first:offsets_n[c + 1]]))
        if not lo[u] <= closest - first < hi[u]:
            members = np.append(members, closest)  # its row is dropped
        return call(rho_n[c:c + 1], [0, len(members)], members)[:hi[u] - lo[u]]

    def units(a, b):
        # runs of whole columns in one call each, every part in its own
        if a == b:
            return (whole(0, 0),)  # the module still checks every setting
        parts, u = [], a
        while u < b:
            v = u + 1
            if split[u]:
                parts.append(part(u))
            else:
                while v < b and not split[v]:
                    v += 1
                parts.append(whole(column[u], column[v - 1] + 1))
            u = v
        return (np.concatenate(parts),)

    rows = np.empty((len(z), 6), complex)
    (rows[near],) = in_chunks(units, hi - lo, progress)
    if members_far.any():
        rows[members_far] = _past_reach(k_p, k_m, member_rho[members_far],
                                        z[members_far], zp[members_far],
                                        _tighter_rtol(COLUMN_AIM), "column", progress,
                                        swept.any())
    return rows


def six_fast(k_p: float, k_m: complex, rho: ArrayLike, z: ArrayLike, zp: ArrayLike, *,
             rtol: float = FAST_DEFAULTS["rtol"], n_threads: int = 0,
             placement: Placement = "across"
             ) -> tuple[NDArray[np.complex128], NDArray[np.float64]]:
    """The six integrals of independent pairs on the fast engine, with error estimates.

    Each pair is one global adaptive Gauss-Kronrod integration along
    steepest-descent contours (branch cuts for large `rho`), every component
    to `rtol` relative to itself (components below 1e-12 of a row's largest
    to rtol times that floor): its estimate meets that, but where rounding
    alone costs more, which the estimate then carries (a rounding floor). The
    engine takes every passive lower medium,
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
        Threads to use (-), whatever ``OMP_NUM_THREADS`` says; 0 or less
        takes OpenMP's count.
    placement : {"across", "above", "below"}, optional
        Where the points are, as for `six_pairs`.

    Returns
    -------
    values : ndarray of complex128, shape (n, 6)
        Row i holds the six components of pair i.
    errors : ndarray of float64, shape (n, 6)
        Absolute error estimates of the values.

    Raises
    ------
    ValueError
        On bad arguments (for example ``placement must be 'across', 'above'
        or 'below'``, ``need z >= 0 >= zp (pair index 3: ...)``, ``rtol out
        of range: ...``, media outside the engine's domain).
    RuntimeError
        If a pair does not converge within the engine's panel budget.
    """
    check_placement_name(placement)
    k_p, k_m = check_media(k_p, k_m)
    _check_fast(rtol, k_p, k_m, placement)
    rho, z, zp = _pairs(rho, z, zp, placement)
    check_heights(k_p, k_m, rho, *height_factor_heights(z, zp, placement))
    with omp_threads(n_threads):
        values, errors = _fast(k_p, k_m, rho, z, zp, rtol, placement=placement)
        check_rows(values, rho, z, zp)
        check_resolved(values, errors, None, rho, z, zp)
    return values, errors


def _fast(k_p, k_m, rho, z, zp, rtol, progress=None, placement="across"):
    """`six_fast` over checked pairs and settings, in chunks (see near_interface._work)."""
    progress = progress or Progress()
    progress.expect(len(rho))
    return engine_pairs(k_p, k_m, rho, z, zp, rtol, progress, placement=placement)


def _planned(k_p, k_m, rho, z, zp, *, rtol, progress, placement="across"):
    """The fast method on distinct triples (height-factor heights, sorted):
    rows, errors and routes (see `plan_fill`)."""
    return run_plan(plan_fill(k_p, rho, z, zp), k_p, k_m, rho, z, zp, rtol, progress,
                    placement=placement)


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
                           **_on_another_contour(settings, p=settings["p"] + 1),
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
        rows, errs = engine_pairs(k_p, k_m, rho, z, zp, rtol, progress)
    except RuntimeError:
        raise RuntimeError(f"{needs}, and it exhausted the engine's panel budget") from None
    try:
        check_resolved(rows, errs, None, rho, z, zp)
    except PairError as e:
        i = e.index
        raise ValueError(f"{needs}, and rounding takes every digit of its integrals there "
                         f"({describe_pair(rho[i], z[i], zp[i])})") from None
    return rows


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


def _real(a):
    """`a` as an array of numbers (None a NaN), complex ones kept for `_pairs`."""
    a = np.asarray(a)
    return a if a.dtype.kind == "c" else np.asarray(a, dtype=float)


def _pairs(rho, z, zp, placement="across"):
    """Pairs as three contiguous float64 arrays of one length, scalars broadcast,
    checked by `check_pairs` for their placement; complex values with a zero
    imaginary part are taken as real and others refused, naming the pair."""
    arrays = [_real(a) for a in (rho, z, zp)]
    if not arrays[0].shape == arrays[1].shape == arrays[2].shape:
        try:
            arrays = np.broadcast_arrays(*arrays)
        except ValueError:
            lengths = [str(len(a)) if a.ndim else "a scalar" for a in arrays]
            raise ValueError(f"rho, z and zp must have the same length, not "
                             f"{', '.join(lengths[:2])} and {lengths[2]}") from None
    if arrays[0].ndim > 1:
        raise ValueError("rho, z and zp must be 1-D")
    if "c" in (arrays[0].dtype.kind, arrays[1].dtype.kind, arrays[2].dtype.kind):
        rho, z, zp = (np.atleast_1d(a) for a in arrays)
        imaginary = np.logical_or.reduce([np.imag(a) != 0 for a in (rho, z, zp)])
        if imaginary.any():
            i = int(np.argmax(imaginary))
            raise PairError("rho, z and zp must be real", i, rho[i], z[i], zp[i])
        arrays = [np.real(a) for a in (rho, z, zp)]
    # a scalar comes out of ascontiguousarray as an array of one
    rho, z, zp = [np.ascontiguousarray(a, dtype=float) for a in arrays]
    check_pairs(rho, z, zp, placement)
    return rho, z, zp


def check_fast_media(settings: dict[str, Any], k_p: float, k_m: complex,
                     placement: Placement) -> None:
    """Raise as the fast engine does for the media (checked by `check_media`)
    and the placement at the full `settings`."""
    _check_fast(settings["rtol"], k_p, k_m, placement)


class Fill(NamedTuple):
    """What a method's fill hands `six_pairs`: its rows, their error estimates
    (None unless asked), how row k maps to the pairs (a column `Grouping`, a
    `Distinct` of the triples, or None: row k is pair k's, written into the
    caller's `out` when given) and its `FillReport` (None unless asked)."""

    rows: Rows
    errors: Errors | None
    grouping: Grouping | Distinct | None
    report: FillReport | None


# A method's fill takes the media, the pairs (rho, z, zp as given), their
# height-factor heights (hz, hzp), the full settings and six_pairs' flags,
# on the OpenMP threads in force; see `near_interface._methods`.

def fill_columns(k_p, k_m, rho, z, zp, hz, hzp, settings, *, placement, return_error, explain,
                 progress, out) -> Fill:
    """The pairs grouped by exact rho into columns, one column-path fill."""
    g = group_columns(rho)
    args = (k_p, k_m, rho[g.first()], g.starts, hz[g.order], hzp[g.order])
    # the second opinion takes each column's distinct members
    distinct = group_triples(*(a[g.order] for a in (rho, hz, hzp))) if return_error else None
    progress.expect(len(rho) + (distinct.n_groups if return_error else 0))
    rows = _columns(*args, **settings, progress=progress)
    errs = column_errors(rows, *args, settings, progress, distinct) if return_error else None
    return Fill(rows, errs, g, None)


def fill_batch(k_p, k_m, rho, z, zp, hz, hzp, settings, *, placement, return_error, explain,
               progress, out) -> Fill:
    """Each distinct triple once on the six-point path."""
    d = distinct_triples(rho, hz, hzp)
    args = (k_p, k_m, rho[d.first], hz[d.first], hzp[d.first])
    progress.expect(len(d.first) * (2 if return_error else 1))
    rows = _batch(*args, **settings, progress=progress)
    errs = batch_errors(rows, *args, settings, progress) if return_error else None
    return Fill(rows, errs, d, None)


def fill_fast(k_p, k_m, rho, z, zp, hz, hzp, settings, *, placement, return_error, explain,
              progress, out) -> Fill:
    """The distinct triples planned on the fast engine (see `plan_fill`), or
    straight to the engine when there is nothing to plan; the pairs, media
    and settings as `six_pairs` has checked them (`check_fast_media`)."""
    n = len(rho)
    rtol = settings["rtol"]
    d = distinct_triples(rho, hz, hzp)
    first = d.first
    if all_per_pair(rho, first):  # no plan needed
        args = (k_p, k_m, rho[first], hz[first], hzp[first])
        rows, errs = _fast(*args, rtol, progress, placement)
        routes = {"per_pair": len(rows)}
        if explain:
            routes["above_rtol"] = above_rtol(rows, errs, rtol)
    elif len(first) == n:
        # Without repeated triples the planner takes the pairs in place, and
        # writes each row straight where its pair wants it; the plan holds the
        # pairs' numbers in place of d (whose inverse, a permutation, is not
        # needed), and the rows are allocated once it is made.
        fill_plan = plan_fill(k_p, rho, hz, hzp, first)
        d = first = None
        out = np.empty((n, 6), dtype=complex) if out is None else out
        into = (out, np.empty((n, 6)) if return_error else RowErrors(out), None)
        rows, errs, routes = run_plan(fill_plan, k_p, k_m, rho, hz, hzp, rtol, progress, into,
                                      placement)
        del fill_plan
    else:
        rows, errs, routes = _planned(k_p, k_m, rho[first], hz[first], hzp[first], rtol=rtol,
                                      progress=progress, placement=placement)
    check_resolved(rows, errs, first, rho, z, zp)
    plan = fill_report(n, len(rows), *worst_error(rows, errs), **routes) if explain else None
    # the estimates let go before the result is allocated, unless asked
    return Fill(rows, errs if return_error else None, d, plan)


def in_caller_order(fill: Fill, rho: NDArray[np.float64], z: NDArray[np.float64],
                    zp: NDArray[np.float64], out: Rows | None,
                    return_error: bool) -> tuple[Rows, ...]:
    """The rows of a `Fill` of the pairs rho, z, zp (and their estimates, with
    `return_error`) in the caller's order, the rows in `out` when given, once
    every row is checked finite (`check_rows`)."""
    rows, errs, grouping = fill.rows, fill.errors, fill.grouping
    if grouping is None:
        check_rows(rows, rho, z, zp)
        return (rows, errs) if return_error else (rows,)
    check_rows(rows, rho, z, zp, grouping)
    n = len(rho)
    if out is None:
        out = np.empty((n, 6), dtype=complex)
    result = (_in_caller_order(rows, grouping, out),)
    if return_error:
        result += (_in_caller_order(errs, grouping, np.empty((n, 6), dtype=float)),)
    return result


def _in_caller_order(rows, grouping, out):
    """`out` holding the rows of the pairs in the caller's order: rows in the
    order of a column grouping (one per pair), or one per distinct triple of
    a `Distinct`, gathered once into every pair that has it."""
    if isinstance(grouping, Grouping):
        out[grouping.order] = rows
        return out
    return spread_rows(rows, grouping.inverse, out)


def check_out(out: np.ndarray | None, n: int) -> None:
    """Raise ValueError unless `out` is None or can take the rows of n pairs:
    an ndarray (np.memmap too) of shape (n, 6), complex128, C-contiguous and
    writeable."""
    if out is None:
        return
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out must be a NumPy array, not {type(out).__name__}")
    if out.shape != (n, 6):
        raise ValueError(f"out must have shape ({n}, 6), not {out.shape}")
    if out.dtype != np.complex128:
        raise ValueError(f"out must have dtype complex128, not {out.dtype}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
