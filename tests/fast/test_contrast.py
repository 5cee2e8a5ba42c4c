"""The fast engine over every passive lower medium: lossless grounds as the
limit of vanishing loss, surface-wave poles on the integration sheet, and
contrasts |k_m| / k_p up to 10^6, at a cost that does not grow with the
contrast; columns and the planner's routes on the same media."""

import numpy as np
import pytest

import _fast_probe as probe
from near_interface import six_batch, six_pairs
from near_interface._fast import fast_six_columns, fast_six_pairs
from support.accuracy import rel_error
from support.messages import RESONANCE, raises
from support.references import load_cases

K_P = 2 * np.pi
ARCH, CUTS = 1, 2


def k_m_of(eps):
    return K_P * np.sqrt(complex(eps))


# Pairs of every kind: on the axis, near and far along the interface, close
# and deep sources, both points on the interface.
PAIRS = np.array([(0.0, 0.3, -0.2), (0.05, 0.0, -1e-4), (0.7, 0.1, -0.01), (3.0, 0.0, 0.0),
                  (12.0, 0.2, -0.05), (40.0, 0.0, -1e-3)])


def test_lossless_ground_is_the_limit_of_vanishing_loss():
    # eps = 4: k_m real, its branch point on the real axis, which passes
    # above it. A loss of 1e-12 relative moves the integrals by about that
    # much times |k_m| R (5e-10 at rho = 40); the six-point path takes the
    # lossless medium directly.
    rho, z, zp = PAIRS.T
    k_m = k_m_of(4.0)
    vals, errs = fast_six_pairs(K_P, k_m, rho, z, zp, 1e-10)
    lossy, _ = fast_six_pairs(K_P, k_m * (1 - 1e-12j), rho, z, zp, 1e-10)
    assert rel_error(vals, lossy).max() < 1e-8
    batch = six_batch(K_P, k_m, rho, z, zp, rtol=1e-11)
    assert rel_error(vals, batch).max() < 1e-8
    assert (np.abs(vals - batch) <= errs + 1e-8 * np.abs(batch)).all()


@pytest.mark.parametrize("eps", [-5 - 1j, -1 - 0.05j, -3 - 1e-3j], ids=str)
@pytest.mark.parametrize("pair", [(3.0, 0.01, -0.001), (10.0, 0.1, -0.05), (1.0, 0.0, 0.0)],
                         ids=str)
def test_pole_on_the_sheet_routes_agree(eps, pair):
    # The arch passes above the pole; the cut route's deformation sweeps it
    # and adds its residue. Cauchy's theorem: both give the real-axis integral.
    k_m = k_m_of(eps)
    arch = probe.fast_pair(K_P, k_m, *pair, 1e-11, route=ARCH)
    cuts = probe.fast_pair(K_P, k_m, *pair, 1e-11, route=CUTS)
    assert arch["converged"] and cuts["converged"]
    assert rel_error(arch["values"], cuts["values"]).max() < 1e-9
    assert (np.abs(arch["values"] - cuts["values"]) <= arch["errors"] + cuts["errors"]).all()


def test_underflowing_pairs_cost_nothing_and_do_not_hold_up_others():
    # Contrast 5.5e4: the first value underflows to zero; with it in the call
    # a pair near the interface still gets its own value, and both are cheap.
    k_m = 246273.31 - 246273.31j
    rho, z, zp = [87.6, 130.2], [0.01, 1e-4], [-0.1, -1e-5]
    vals, errs = fast_six_pairs(K_P, k_m, rho, z, zp, 1e-8)
    assert (vals[0] == 0).all() and (errs[0] == 0).all()
    assert np.isfinite(vals[1]).all() and np.abs(vals[1]).max() > 0
    for args in zip(rho, z, zp):
        o = probe.fast_pair(K_P, k_m, *args, 1e-8)
        assert o["converged"] and o["evaluations"] <= 21 * 20


FAMILIES = {
    "close": lambda rng, n: (10 ** rng.uniform(-3, 2, n), rng.uniform(0, 1, n),
                             -(10 ** rng.uniform(-5, -2.5, n))),
    "deep": lambda rng, n: (10 ** rng.uniform(-3, 2, n), rng.uniform(0, 1, n),
                            -(10 ** rng.uniform(-2.5, 0, n))),
    "interface": lambda rng, n: (10 ** rng.uniform(-3, 2, n), np.zeros(n), np.zeros(n)),
}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_evaluations_do_not_grow_with_the_contrast(family):
    # Kernel evaluations per pair (a count, not a time) within twice dry
    # ground's on the same pairs, for contrasts up to 10^6, sea water, a
    # lossless and a negative-permittivity ground; no pair over the budget.
    rho, z, zp = FAMILIES[family](np.random.default_rng(16), 40)

    def evaluations(eps):
        runs = [probe.fast_pair(K_P, k_m_of(eps), *p, 1e-8) for p in zip(rho, z, zp)]
        assert all(o["converged"] for o in runs), eps
        return np.mean([o["evaluations"] for o in runs])

    dry = evaluations(4 - 0.4j)
    for eps in (-1j, -1e2j, -1e4j, -1e6j, -1e8j, -1e10j, -1e12j, 81 - 71900j, 4.0, -5 - 1j):
        assert evaluations(eps) <= 2 * dry, eps


@pytest.mark.parametrize("eps", [81 - 71900j, -1e8j, -5 - 1j, 4.0], ids=str)
def test_columns_agree_with_the_engine_per_pair(eps):
    # A vertical wire against a buried one, heights over three decades: the
    # column's rule must serve members whose values span hundreds of orders.
    k_m = k_m_of(eps)
    z = np.array([0.0, 0.01, 0.1, 0.5, 1.0])
    zp = -np.array([1e-4, 0.002, 0.05, 0.3, 1.0])
    zz, pp = (a.ravel() for a in np.meshgrid(z, zp, indexing="ij"))
    for rho in (0.0, 0.05, 2.0):
        vals, errs = fast_six_columns(K_P, k_m, [rho], [0, len(zz)], zz, pp, 1e-8, 0)
        ref, ref_err = fast_six_pairs(K_P, k_m, np.full(len(zz), rho), zz, pp, 1e-12)
        assert rel_error(vals, ref).max() <= 1e-7, rho
        assert (np.abs(vals - ref) <= errs + ref_err).all(), rho


@pytest.mark.parametrize("eps", [81 - 71900j, -1e6j], ids=str)
def test_planned_fills_agree_with_the_engine_per_pair(eps):
    # A column (one rho, many heights) and a table (one height pair, many rho)
    # in a high-contrast ground.
    k_m = k_m_of(eps)
    z, zp = np.repeat(np.linspace(0, 0.4, 5), 5), np.tile(-np.geomspace(1e-4, 0.2, 5), 5)
    rho = np.concatenate([np.full(25, 0.3), np.linspace(1.0, 4.0, 300)])
    z = np.concatenate([z, np.full(300, 0.05)])
    zp = np.concatenate([zp, np.full(300, -0.002)])
    rows, errs, plan = six_pairs(K_P, k_m, rho, z, zp, return_error=True, explain=True)
    assert plan.columns == 25 and plan.table > 0
    ref, ref_err = fast_six_pairs(K_P, k_m, rho, z, zp, 1e-12)
    assert rel_error(rows, ref).max() <= 1e-7
    assert (np.abs(rows - ref) <= errs + ref_err).all()


@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
def test_against_the_contrast_references(rtol):
    # mpmath on two contours of their own (tests/reference/contrast.json):
    # contrasts 1e2 to 1e6, sea water, a lossless and a negative-permittivity
    # ground. Every estimate covers the actual error; every component is within
    # 10 rtol of its scale (its modulus, floored at 1e-12 of the row's
    # largest) unless rounding keeps it from that and its estimate says so:
    # components at the 1e-12 floor of rows in contrasts of 1e5 and more, whose
    # absolute error is about 1e-20 of the row's largest.
    for c in load_cases("contrast.json"):
        ref = np.array([[complex(*v) for v in c["values"]]])
        vals, errs = fast_six_pairs(c["k_p"], complex(*c["k_m"]), [c["rho"]], [c["z"]],
                                    [c["zp"]], rtol)
        actual = np.abs(vals - ref)
        assert (actual <= errs).all(), c["note"]
        scale = np.maximum(np.abs(ref), 1e-12 * np.abs(ref).max())
        within = actual <= 10 * rtol * scale
        assert (within | (errs > 10 * rtol * scale)).all(), c["note"]
        assert within.all() or abs(complex(*c["k_m"])) >= 0.99e5 * c["k_p"], c["note"]


def _component_0_by_mpmath(k_p, k_m, rho, z, zp):
    """Component 0 along the real axis (a lossless upper medium: g_p = i
    sqrt(k_p^2 - lam^2) below k_p), out to where the height factor is e^-100."""
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 20
    k_p, k_m = mp.mpf(k_p), mp.mpc(k_m.real, k_m.imag)

    def g_m(lam):
        g = mp.sqrt(lam**2 - k_m**2)
        return g if mp.re(g) >= 0 else -g

    def g_p(lam):
        return 1j * mp.sqrt(k_p**2 - lam**2) if lam < k_p else mp.sqrt(lam**2 - k_p**2)

    def f(lam):
        return (2 * lam * mp.exp(g_m(lam) * zp - g_p(lam) * z) / (g_p(lam) + g_m(lam))
                * mp.besselj(0, lam * rho))

    end = 100 / (z - zp)
    edges = [0, k_p / 2, k_p, 2 * k_p] + [2 * k_p * 2**i for i in range(1, 20)
                                          if 2 * k_p * 2**i < end] + [end]
    return complex(mp.quad(f, edges))


def test_media_near_the_plasmon_resonance_are_refused_and_those_outside_hold():
    # eps = -1 - i gap: the pole of D runs off to infinity as gap -> 0. Within
    # 1e-5 (eps = -1 itself as a polar form rounds it) the engine refuses;
    # just outside, a deep and a shallow pair hold against mpmath.
    for k_m in (10 * np.sqrt(complex(-1, -0.9e-5)), 10 * np.exp(-0.5j * np.pi)):
        with raises(ValueError, RESONANCE):
            fast_six_pairs(10.0, k_m, [1.0], [0.0], [-1.0], 1e-8)
        with raises(ValueError, RESONANCE):
            six_pairs(10.0, k_m, [1.0], [0.0], [-1.0])
    k_m = 10 * np.sqrt(complex(-1, -2e-5))
    for rho, z, zp in [(0.3, 0.2, -0.5), (0.05, 0.0, -0.02)]:
        values, errors = fast_six_pairs(10.0, k_m, [rho], [z], [zp], 1e-10)
        ref = _component_0_by_mpmath(10.0, k_m, rho, z, zp)
        assert abs(values[0, 0] - ref) <= 10 * 1e-10 * abs(ref)
        assert abs(values[0, 0] - ref) <= errors[0, 0]
