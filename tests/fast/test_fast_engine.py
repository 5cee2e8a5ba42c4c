"""The fast per-pair engine (near_interface._fast): accuracy against stored
mpmath references, honest error estimates, Cauchy's theorem across its two
routes and ray angles, agreement with the six-point path, its budget and its
argument checks."""

import mpmath
import numpy as np
import pytest
import scipy.special as sp

import _fast_probe as probe
from near_interface._fast import fast_domain, fast_six_pairs
from near_interface._near_interface_accel import near_interface_six_batch
from support.accuracy import gauss_rule, rel_error
from support.closed_forms import one_medium
from support.fills import mixed_pairs
from support.messages import BUDGET, DIMS, DOMAIN, HEIGHTS, LENGTHS, R_POS, raises
from support.references import by_media, case_values, load_cases

ARCH, CUTS = 1, 2
TWO_PI = 2 * np.pi


CASES = load_cases("six_point.json", "fast_cases.json")
CASE_IDS = [f"{c['note']}|rho={c['rho']:g}" for c in CASES]


# ------------------------------------------------------------ accuracy

@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
def test_every_component_within_ten_rtol_and_inside_its_estimate(rtol):
    for (k_p, k_m), group in by_media(CASES).items():
        rho, z, zp = (np.array([c[k] for c in group]) for k in ("rho", "z", "zp"))
        ref = np.array([case_values(c) for c in group])
        vals, errs = fast_six_pairs(k_p, k_m, rho, z, zp, rtol)
        err = rel_error(vals, ref)
        worst = np.unravel_index(err.argmax(), err.shape)
        assert err.max() <= 10 * rtol, (group[worst[0]]["note"], worst, err.max())
        # Honest estimates: the actual error never exceeds the estimate.
        actual = np.abs(vals - ref)
        assert (actual <= errs).all(), [c["note"] for c in np.array(group)[
            (actual > errs).any(axis=1)]]


def test_one_medium_closed_form():
    # With k_m = k_p = k, component 0 is int lam e^{-g s} J0(lam rho) / g dlam
    # = e^{-i k R} / R, R = sqrt(rho^2 + s^2) (the Sommerfeld identity,
    # g = i k at lam = 0). The engine needs Im k_m < 0: a loss of 1e-12
    # changes the integral by about 1e-12 k R, far below the tolerance.
    k = 2.0
    rho = np.array([0.0, 0.3, 2.0, 7.0])
    z = np.array([0.4, 0.1, 0.5, 0.2])
    zp = np.array([-0.3, -0.2, 0.0, -1.0])
    vals, _ = fast_six_pairs(k, k * (1 - 1e-12j), rho, z, zp, 1e-10)
    np.testing.assert_allclose(vals[:, 0], one_medium(k, rho, z, zp)[:, 0], rtol=1e-9)


# ------------------------------------------------------------ Cauchy's theorem

LARGE_RHO = [
    (1.0, 3 - 0.5j, 40.0, 0.1, -0.2),
    (1.0, 3 - 0.5j, 100.0, 0.0, 0.0),
    (TWO_PI, TWO_PI * (3 - 0.5j), 30.0, 0.05, -0.05),
    (1.0, 2 - 0.01j, 80.0, 0.0, -0.1),
    (1.0, 30 - 5j, 10.0, 0.02, 0.0),
    (1.0, 1.3 - 0.4j, 60.0, 1.0, -0.5),
]


@pytest.mark.parametrize("pair", LARGE_RHO, ids=str)
def test_arch_and_cut_routes_agree(pair):
    assert probe.cut_route_fits(*pair)
    arch = probe.fast_pair(*pair, 1e-11, route=ARCH)
    cuts = probe.fast_pair(*pair, 1e-11, route=CUTS)
    assert arch["converged"] and cuts["converged"]
    assert rel_error(arch["values"], cuts["values"]).max() < 1e-9


# Pairs whose final panels cover every kind of piece: the arch's head with
# J0 and the rays, the axis limit's single ray, the cut route's axis, lines,
# keyhole and k_m's cut, k_m inside the keyhole, two arches at a large
# contrast, and a surface-wave pole on the sheet.
PIECE_CASES = [
    ("arch", TWO_PI, TWO_PI * (3 - 0.5j), 0.3, 0.2, -0.1, ARCH),
    ("axis", TWO_PI, TWO_PI * (3 - 0.5j), 0.0, 0.2, -0.1, ARCH),
    ("cuts", TWO_PI, TWO_PI * (2 - 0.3j), 40.0, 0.01, -0.02, CUTS),
    ("km in keyhole", TWO_PI, TWO_PI * (1.0001 - 0.01j), 40.0, 0.01, -0.02, CUTS),
    ("contrast", TWO_PI, TWO_PI * (700 - 700j), 0.5, 0.1, -0.001, 0),
    ("pole", TWO_PI, TWO_PI * np.sqrt(-4 - 0.1j), 30.0, 0.01, 0.0, 0),
]


@pytest.mark.parametrize("placement", ["across", "above", "below"])
@pytest.mark.parametrize("case", PIECE_CASES, ids=lambda c: c[0])
def test_panel_batch_is_the_node_by_node_integrand(case, placement):
    # Four lanes at a time (roots, Hankel factors, height factors, kernel,
    # sides summed, padding dropped) against the scalar functions the column
    # rules use, node by node: the same values and rounding weights to
    # rounding, relative to each component's largest.
    _, k_p, k_m, rho, z, zp, route = case
    heights = {"across": (z, zp), "above": (z, -zp), "below": (-z, zp)}[placement]
    gap = probe.integrand_gap(k_p, k_m, rho, *heights, route=route, placement=placement)
    assert max(gap) <= 1e-14, gap


def test_tall_pair_far_along_a_lossy_ground_is_finite_and_inside_its_estimate():
    # Below k_m, left of k_p's cut, Re g_p < 0: at z = 7 the height factor
    # e^{-g_p z} reaches e^748 (inf) on k_m's cut, where the Hankel half has
    # underflowed to 0. That cut is dead at this rho (left out of the cut
    # route), and the growth on k_p's far side refuses the cut route anyway:
    # the arch route's values are finite and their estimates cover the
    # difference from the six-point path.
    pair = (216.13517618060052, 195.3596241303975 - 92.4609736172459j, 40.0, 7.0, -0.5)
    assert not probe.cut_route_fits(*pair)
    k_p, k_m, *rest = pair
    vals, errs = fast_six_pairs(k_p, k_m, *([x] for x in rest), 1e-10)
    gx, gw = gauss_rule(16)
    batch = near_interface_six_batch(k_p, k_m, *([x] for x in rest), 1e-10, 30.0, 20, 1.0,
                                     gx, gw)
    assert np.isfinite(vals).all()
    assert (np.abs(vals - batch) <= errs).all()


@pytest.mark.parametrize("pair", [
    (1.0, 3 - 0.5j, 1.0, 0.3, -0.4),
    (1.0, 10 - 2j, 10.0, 1.0, -8.0),
    (1.0, 2 - 0.01j, 3.0, 0.0, 0.0),
    (TWO_PI, TWO_PI * (3 - 0.5j), 0.1, 0.0, -0.5),
], ids=str)
def test_steepest_descent_and_45_degree_rays_agree(pair):
    sd = probe.fast_pair(*pair, 1e-11, route=ARCH, steepest=True)
    r45 = probe.fast_pair(*pair, 1e-11, route=ARCH, steepest=False)
    assert rel_error(sd["values"], r45["values"]).max() < 1e-9


def test_agrees_with_the_six_point_path_at_tight_tolerance():
    rho, z, zp = mixed_pairs(60, seed=3)
    gx, gw = gauss_rule(16)
    k_p, k_m = 1.0, 3 - 0.5j
    batch = near_interface_six_batch(k_p, k_m, rho, z, zp, 1e-12, 30.0, 40, 1.0, gx, gw)
    fast, _ = fast_six_pairs(k_p, k_m, rho, z, zp, 1e-12)
    # The six-point path's norm-wise control leaves small components of a row
    # less accurate; compare against the row's largest.
    assert rel_error(fast, batch, floor=1e-6).max() < 1e-8


# ------------------------------------------------------------ Hankel functions

def test_asymptotic_hankel_matches_scipy_and_mpmath():
    # H0 of a double x is known only to about eps |x| relative (the phase
    # e^{ix} amplifies the rounding of x), so the tolerance grows with |x|.
    def tol(x):
        return 2e-15 + 2e-16 * np.abs(x)

    rng = np.random.default_rng(4)
    x = 10 ** rng.uniform(np.log10(25), 4, 400) * np.exp(1j * rng.uniform(-1.5, 1.5, 400))
    for sign, ref in ((1, sp.hankel1), (-1, sp.hankel2)):
        # the decaying half of each plane, where the contours use them
        xs = x[np.sign(x.imag) != -sign]
        want = ref(0, xs)
        xs, want = xs[np.abs(want) > 1e-280], want[np.abs(want) > 1e-280]  # normal range
        got = probe.hankel0(xs, sign)
        assert (np.abs(got - want) <= tol(xs) * np.abs(want)).all()
    with mpmath.workdps(30):
        for x0 in (25.0, 25j, 40 * np.exp(0.4j), 2500.0 * np.exp(0.01j)):
            want = complex(mpmath.hankel1(0, x0))
            assert abs(probe.hankel0(np.array([x0]), 1)[0] - want) <= tol(x0) * abs(want)


# ------------------------------------------------------------ budget

def test_a_pair_beyond_the_budget_raises_without_partial_result():
    # A point as high above the interface as it is far along it keeps the
    # cut route out (its height factor would grow by e^{k_p z^2 / 4 rho} on
    # the far side of k_p's cut), and at rho = 1e6 the arch route's head
    # would need ~10^5 panels of one J0 period.
    with raises(RuntimeError, BUDGET):
        fast_six_pairs(1.0, 3.0 - 0.5j, [1.0, 1e6], [0.0, 1e6], [-0.1, 0.0], 1e-8)
    o = probe.fast_pair(1.0, 3.0 - 0.5j, 1e6, 1e6, 0.0, 1e-8)
    assert not o["converged"] and o["evaluations"] == 0


def test_pairs_whose_values_underflow_converge():
    # Sea water 0.87 wavelengths down: the integrals are ~1e-308, where panel
    # sums turn subnormal and no relative tolerance can be met; they are
    # resolved absolutely instead of running into the budget.
    k_p = TWO_PI
    zp = np.array([-0.85, -0.87, -0.9, -2.0])
    vals, errs = fast_six_pairs(k_p, k_p * (150 - 130j), np.full(4, 0.5), np.zeros(4), zp, 1e-8)
    assert np.isfinite(vals).all() and (np.abs(vals[1:]) < 1e-300).all()
    assert 1e-304 < np.abs(vals[0]).max() < 1e-299


# ------------------------------------------------------------ arguments

GOOD = (1.0, 3 - 0.5j, [1.0], [0.1], [-0.1], 1e-8)


def call_with(**change):
    names = ("k_p", "k_m", "rho", "z", "zp", "rtol")
    args = dict(zip(names, GOOD), **change)
    return lambda: fast_six_pairs(*(args[n] for n in names))


@pytest.mark.parametrize("call, message", [
    (call_with(rho=np.ones((3, 2))), DIMS.format(2)),
    (call_with(z=[0.1, 0.2]), LENGTHS),
    (call_with(z=[-0.1]), HEIGHTS),
    (call_with(z=[np.nan]), HEIGHTS),
    (call_with(rho=[0.0], z=[0.0], zp=[0.0]), R_POS),
    (call_with(rho=[-1.0]), R_POS),
    (call_with(rtol=1e-15), "rtol out of range"),
    (call_with(rtol=0.02), "rtol out of range"),
    (call_with(rtol=np.nan), "rtol out of range"),
    (call_with(k_m=3 + 0.5j), DOMAIN),
    (call_with(k_m=-3 - 0.5j), DOMAIN),
    (call_with(k_p=0.0), DOMAIN),
    (call_with(k_m=complex(3, -np.inf)), DOMAIN),
], ids=lambda v: v if isinstance(v, str) else "")
def test_argument_errors(call, message):
    with raises(ValueError, message):
        call()


def test_pairs_are_checked_before_rtol_and_media():
    with raises(ValueError, HEIGHTS):
        fast_six_pairs(1.0, 3 + 0.5j, [1.0], [-1.0], [0.0], 0.5)


def test_domain_is_every_passive_medium():
    # Lossless (Im k_m = 0) and surface-wave media (a pole on the sheet)
    # included; active, non-finite and Re k_m <= 0 media refused.
    for k_m in (3 - 0.5j, 2.0, 0.2224 - 2.2472j, 1e6 - 1e6j, 1e-3 - 1e-3j):
        assert fast_domain(1.0, k_m)
    for k_p, k_m in ((1.0, 3 + 1e-9j), (1.0, -1j), (0.0, 2.0), (1.0, complex(np.nan, -1))):
        assert not fast_domain(k_p, k_m)


def test_empty_input_gives_empty_rows():
    vals, errs = fast_six_pairs(1.0, 3 - 0.5j, [], [], [], 1e-8)
    assert vals.shape == (0, 6) and vals.dtype == complex
    assert errs.shape == (0, 6) and errs.dtype == float


def test_loose_tolerances_resolve_panels_to_1e_6():
    # Above 1e-6 the Gauss and Kronrod sums of a coarse panel can agree by
    # chance; on a very lossy ground every pair is resolved to 1e-6 at least
    # and its estimate covers the error, whatever rtol allows.
    k_p = TWO_PI
    k_m = k_p * np.sqrt(10 - 1000j)
    rng = np.random.default_rng(1)
    rho, z, zp = 10 ** rng.uniform(-2, 1.5, 60), rng.uniform(0, 0.5, 60), -rng.uniform(0, 0.5, 60)
    ref, ref_err = fast_six_pairs(k_p, k_m, rho, z, zp, 1e-12)
    for rtol in (1e-2, 3e-4):
        vals, errs = fast_six_pairs(k_p, k_m, rho, z, zp, rtol)
        assert rel_error(vals, ref).max() <= 1e-5
        assert (np.abs(vals - ref) <= errs + ref_err).all()
