"""Pairs at the limits of the path, where rounding, cancellation and
underflow can make rows non-finite, wrong or slow to come.

Every entry's rows there are finite and quick, and each case is held against
a reference of its own:

- rho -> 0+: the rho = 0 row is the limit, and the one-medium Sommerfeld
  identity gives it in closed form;
- near-coincident pairs (R far below 1/|k|), whose integrands live out to
  lam ~ 50/R where the kernel's differences cancel: mpmath at a precision that
  outlasts the cancellation (tests/reference/make_limit_reference.py, stored
  in limits.json), and on the axis the leading terms of the integrals;
- k_m^2 = -k_p^2, where the pole of 1/(k_p^2 g_m + k_m^2 g_p) has gone to
  infinity and the kernel grows along the axis: with k_p = 1, k_m = -i the
  denominator is g_m - g_p = 2/(g_p + g_m), so every component is a sum of
  one-medium terms, known in closed form on the interface plane.

Errors are relative to the row's largest reference value where a component of
the reference vanishes or is a small remainder of cancelling terms.
"""

import mpmath as mp
import numpy as np
import pytest

import _near_interface_probe as probe
from near_interface import BATCH_DEFAULTS, COLUMN_DEFAULTS, gauss_rule, six_batch, six_columns
from near_interface._fast import fast_six_columns, fast_six_pairs
from near_interface._near_interface_accel import (
    near_interface_six_batch,
    near_interface_six_columns,
)
from support.accuracy import assert_rel_close
from support.closed_forms import one_medium
from support.messages import raises
from support.references import case_values, load_cases

LIMITS = load_cases("limits.json")

# The six-point path at a tight tolerance, the column path at the front's
# defaults (the fixed rule is what callers use), the fast engine at a tight
# tolerance; the fast engine's domain excludes k_m = -i.
ENTRIES = ["batch", "columns", "fast"]
SETTINGS = {"batch": dict(rtol=1e-10, depth=24), "columns": {}, "fast": dict(rtol=1e-10)}
LAM_MULT = {"batch": BATCH_DEFAULTS["lam_mult"], "columns": COLUMN_DEFAULTS["lam_mult"]}


def six(entry, k_p, k_m, pairs, **settings):
    """Rows of the pairs (rho, z, zp) from one entry; one column per pair."""
    rho, z, zp = np.asarray(pairs, dtype=float).reshape(-1, 3).T
    settings = {**SETTINGS[entry], **settings}
    if entry == "batch":
        return six_batch(k_p, k_m, rho, z, zp, **settings)
    if entry == "fast":
        return fast_six_pairs(k_p, k_m, rho, z, zp, settings["rtol"])[0]
    return six_columns(k_p, k_m, rho, np.arange(len(rho) + 1), z, zp, **settings)


# ------------------------------------------------------------ rho -> 0+

# Below |lam rho| ~ 2e-305 the Hankel halves of the tail are NaN, and near it
# they carry log(lam rho) terms that only cancel between the two rays.
TINY_RHO = [5e-324, 1e-310, 1e-300, 1e-15]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("rho", TINY_RHO)
def test_rho_below_the_normal_range_is_the_axis_limit(entry, rho):
    pairs = [(rho, 0.5, -0.5), (rho, 0.0, -1e-3), (rho, 2.0, 0.0)]
    at_zero = six(entry, 1.0, 3 - 0.5j, [(0.0, z, zp) for _, z, zp in pairs])
    assert_rel_close(six(entry, 1.0, 3 - 0.5j, pairs), at_zero, 1e-14, inputs=pairs)
    if entry != "fast":  # one medium lies outside the fast engine's domain
        k = 2 * np.pi
        assert_rel_close(six(entry, k, k, [(rho, 0.3, -0.2)]), one_medium(k, 0.0, 0.3, -0.2),
                         1e-9)


@pytest.mark.parametrize("rho", TINY_RHO)
def test_fast_column_at_tiny_rho_is_the_axis_limit(rho):
    # Nine distinct members: the column gets a rule of its own rather than
    # going per pair.
    z, zp = np.repeat([0.1, 0.2, 0.3], 3), np.tile([-0.1, -0.2, -0.3], 3)
    rows = [fast_six_columns(1.0, 3 - 0.5j, [r], [0, 9], z, zp, 1e-10, 1)[0]
            for r in (rho, 0.0)]
    assert_rel_close(rows[0], rows[1], 1e-14)


def test_fast_engine_is_continuous_across_its_on_axis_switch():
    # The switch sits near rho = 1e-12 for a separation of 0.01.
    k_p, k_m, z, zp = 1.0, 3 - 0.5j, 0.005, -0.005
    rho = np.geomspace(1e-14, 1e-10, 17)
    rows = six("fast", k_p, k_m, [(r, z, zp) for r in rho])
    at_zero = six("fast", k_p, k_m, [(0.0, z, zp)])
    assert_rel_close(rows, np.repeat(at_zero, len(rho), axis=0), 1e-12, floor=1.0)


@pytest.mark.parametrize("entry", ["batch", "columns"])
def test_both_sides_of_the_on_axis_switch_agree(entry):
    # The tail leaves the Hankel split for the on-axis ray once J0(lam rho) is
    # 1 to rounding out to twice the rays' e^-60 point, at
    # rho (lam_top + 120 sqrt(2) / R) = 2^-26. A separation of 0.01 keeps the
    # tail, which starts at lam_top, from being negligible.
    k_p, k_m, z, zp = 1.0, 3 - 0.5j, 0.005, -0.005
    _, lam_top = probe.far_pair_extents(k_p, k_m, z - zp, LAM_MULT[entry])
    switch = 2.0**-26 / (lam_top + 120 * np.sqrt(2) / (z - zp))
    pairs = [(f * switch, z, zp) for f in (0.0, 0.99, 1.01, 10.0)]
    rows = six(entry, k_p, k_m, pairs)
    assert_rel_close(rows[1:], np.repeat(rows[:1], 3, axis=0), 1e-12, floor=1.0,
                     inputs=pairs[1:])


# ------------------------------------------------------------ near-coincident pairs

@pytest.mark.parametrize("entry, tol", [("batch", 1e-9), ("columns", 1e-12)])
@pytest.mark.parametrize("case", LIMITS, ids=[c["note"] for c in LIMITS])
def test_limit_pairs_match_mpmath(case, entry, tol):
    """Components 2, 3 and 5 of near-coincident pairs hold only where the
    kernel forms g_p - g_m and its denominator without cancellation: formed
    plainly, they are noise (10^7 times the value at R = 1e-12) and the last
    case's rows are not finite. The references hold to 1e-12 of a row's
    largest value, which for the pair on the plane is component 4 (1/R^3):
    the test above checks its other components."""
    ref = case_values(case)
    pair = (case["rho"], case["z"], case["zp"])
    assert_rel_close(six(entry, case["k_p"], complex(*case["k_m"]), [pair]), ref, tol,
                     inputs=[pair])


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("R", [1e-14, 1e-20])
@pytest.mark.parametrize("where", ["axis", "plane"])
def test_near_coincident_pairs_grow_like_the_direct_field(entry, R, where):
    # As R -> 0 the integrals approach their large-lam parts: with
    # D ~ (k_p^2 + k_m^2) lam and g_p - g_m ~ (k_m^2 - k_p^2) / 2 lam,
    # components 0, 1, 3 and 5 grow like 1/R, component 4 like 1/R^3 (from
    # int lam^2 exp(-lam s) = 2/s^3 on the axis, int lam^2 J0(lam rho) =
    # -1/rho^3 on the interface plane), with relative corrections of order
    # |k| R log(|k| R). Component 2 grows like log R.
    k_p, k_m = 1.0, 3 - 0.5j
    k2 = k_p**2 + k_m**2
    q = (k_m**2 - k_p**2) / k2
    pair, c4 = ((0.0, R, 0.0), -4 / k2) if where == "axis" else ((R, 0.0, 0.0), 2 / k2)
    lead = np.array([1, 2 / k2, -q, c4 / R**2, q]) / R
    got = six(entry, k_p, k_m, [pair])[0]
    np.testing.assert_allclose(got[[0, 1, 3, 4, 5]], lead, rtol=1e-12)


# ------------------------------------------------------------ deep in sea water

# Sources 50 to 300 skin depths below the interface: values of 1e-23 and
# 1e-135. The second pair's tail rays sum to numbers near the bottom of the
# subnormals, where rtol times the total is 0 and no panel is quiet by a
# relative test alone: the six-point path must still end its tail, with finite
# rows (marching on would overflow the roots and give NaN).
SEA_WATER = (2 * np.pi, 2 * np.pi * (150 - 130j))
DEEP_PAIRS = [(1.306106436736576, 0.35883278381635275, -0.05591352773486019),
              (0.6510912322014089, 0.04988983598563412, -0.37004748445476415)]


@pytest.mark.parametrize("entry, tol", [("batch", 1e-8), ("columns", 1e-8)])
def test_deep_sources_in_sea_water_match_the_fast_engine(entry, tol):
    ref = six("fast", *SEA_WATER, DEEP_PAIRS, rtol=1e-12)
    assert_rel_close(six(entry, *SEA_WATER, DEEP_PAIRS), ref, tol, inputs=DEEP_PAIRS)


# ------------------------------------------------------------ k_m^2 = -k_p^2

def one_medium_laplacians(k, rho):
    """With f = exp(-ikR)/R on the plane (R = rho): G = int lam g J0 dlam =
    f'(rho)/rho (two s-derivatives of the identity at s = 0) and
    L = int lam^3 g J0 dlam = -(G'' + G'/rho) (lam^2 J0 = -Laplacian of J0)."""
    f = lambda r: mp.exp(-1j * k * r) / r
    G = lambda r: mp.diff(f, r) / r
    return G(rho), -(mp.diff(G, rho, 2) + mp.diff(G, rho) / rho)


def plasmon_row(rho):
    """The six components for k_p = 1, k_m = -i on the interface plane. With
    v = 2 lam / (g_m - g_p) = lam (g_p + g_m) and w = v (g_p - g_m) = -2 lam,
    the components are sums of one-medium terms; int lam J0 vanishes."""
    with mp.workdps(30):
        rho = mp.mpf(rho)
        Gp, Lp = one_medium_laplacians(mp.mpf(1), rho)
        Gm, Lm = one_medium_laplacians(mp.mpc(0, -1), rho)
        return np.array([complex(x) for x in
                         [Gm - Gp, Gp + Gm, 0, 2 * Gp, -(Lm - Gm + Lp + Gp), -2 * Gm]])


# rho, then the tolerances of components (0, 1, 2, 3, 5) and of component 4,
# relative to the row's largest value. Component 4 grows like lam^4 along the
# axis: at rho = 3.6e5 its real-axis stretch sums terms 10^13 times the result,
# and rounding alone leaves 1e-2 of it. The column rule must evaluate J0 at its
# exact nodes: otherwise component 1 there is off by 0.7 and component 4 by 150.
PLASMON = [(1e-6, 1e-12, 1e-12), (2.0, 1e-10, 1e-10), (3.6e5, 1e-4, 5e-2)]


@pytest.mark.parametrize("rho, tol, tol4", PLASMON)
def test_plasmon_condition_on_the_interface_plane_columns(rho, tol, tol4):
    # The module's column rule at the front's defaults: at 3.6e5 the pair is
    # past the front's reach, which refuses it (below).
    ref = plasmon_row(rho)
    d = COLUMN_DEFAULTS
    gx, gw = gauss_rule(d["order"])
    got = near_interface_six_columns(1.0, -1j, [rho], [0, 1], [0.0], [0.0], d["lam_mult"],
                                     d["p"], d["detour"], 0, gx, gw)[0]
    scale = np.abs(ref).max()
    err = np.abs(got - ref) / scale
    assert np.delete(err, 4).max() < tol, (got, ref)
    assert err[4] < tol4, (got, ref)


def test_plasmon_condition_batch_is_within_its_norm_wise_tolerance():
    # At rho = 3.6e5 the six-point path gets component 1 right to 1e-2 (4e-3
    # at the defaults). Its error control is relative to each
    # segment's largest component, here component 4 with terms 10^13 times
    # the result; a tighter rtol brings it closer (4e-3 at 1e-7, 8e-4 at 1e-9).
    assert_rel_close(six("batch", 1.0, -1j, [(2.0, 0.0, 0.0)]), plasmon_row(2.0), 1e-9,
                     floor=1.0)
    ref = plasmon_row(3.6e5)
    d = BATCH_DEFAULTS
    gx, gw = gauss_rule(d["order"])
    got = near_interface_six_batch(1.0, -1j, [3.6e5], [0.0], [0.0], d["rtol"], d["lam_mult"],
                                   d["depth"], d["detour"], gx, gw)[0]
    assert abs(got[1] - ref[1]) < 1e-2 * abs(ref[1])


@pytest.mark.parametrize("entry", ["batch", "columns"])
def test_front_refuses_the_plasmon_far_out(entry):
    # Past the reach of both module paths, whose rows there are off by up to
    # 5e-2; the fast engine, which would stand in, does not take k_m = -i.
    path = {"batch": "six-point", "columns": "column"}[entry]
    with raises(ValueError, f"a pair past the {path} path's reach needs the fast engine, "
                "which does not take these media"):
        six(entry, 1.0, -1j, [(3.6e5, 0.0, 0.0)])


@pytest.mark.parametrize("entry", ["batch", "columns"])
def test_plasmon_condition_near_coincident_on_the_axis(entry):
    # With g_p + g_m = 2 lam + O(lam^-3) and w = -2 lam, the leading terms are
    # 1/s, 4/s^3, -2/s^2, 4/s^3, -48/s^5 and -4/s^3, exact to O(s^2). The
    # denominator must be formed without cancellation: formed plainly it
    # cancels to noise, and every tail panel spends its whole bisection budget
    # on it (over a minute per pair).
    s = 1e-16
    lead = np.array([1 / s, 4 / s**3, -2 / s**2, 4 / s**3, -48 / s**5, -4 / s**3])
    got = six(entry, 1.0, -1j, [(0.0, s, 0.0)])[0]
    np.testing.assert_allclose(got, lead, rtol=1e-12)


def test_unreachable_tail_fails_at_once():
    """A tail whose e^-60 point lies beyond the 90 doubling panels from lam_top
    fails with the documented error after fewer than 20,000 kernel
    evaluations, as for any separation that small (evaluations are counted,
    not timed: a tail that marches on takes minutes)."""
    s = 1.556e-248
    d = BATCH_DEFAULTS
    gx, gw = gauss_rule(d["order"])
    ok, _, calls = probe.six_point_one(1.0, -1j, 0.0, s, -s, d["rtol"], d["lam_mult"],
                                       d["depth"], d["detour"], gx, gw)
    assert not ok
    assert calls < 20_000
    # the front hands a pair this close to the fast engine, which does not
    # take these media
    with raises(ValueError, "a pair past the six-point path's reach needs the fast engine, "
                "which does not take these media"):
        six_batch(1.0, -1j, [0.0], [s], [-s])
