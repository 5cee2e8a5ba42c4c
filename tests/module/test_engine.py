"""Gauss panels, adaptive bisection and the head arch on synthetic integrands.

The probe's synthetic integrands have component c equal to (c + 1) f(t), and
they record every parameter value they are evaluated at, in order, so the
number and the order of the evaluations can be read back.
"""

import math
from fractions import Fraction

import numpy as np
import pytest

import _near_interface_probe as probe
from support.accuracy import assert_rel_close, gauss_rule

WEIGHTS = np.arange(1.0, 7.0)  # component c of a synthetic integrand is (c + 1) f


def full_tree(ng, depth):
    """Evaluations of one top-level call that accepts nothing above depth 0."""
    return ng * (2 ** (depth + 2) - 1)


# ------------------------------------------------------------ Gauss panels


def poly_integral(coef, z0, z1):
    """Exact integral of sum coef[k] t^k over [z0, z1], in rational arithmetic."""
    z0, z1 = Fraction(z0), Fraction(z1)
    return float(sum(Fraction(c) * (z1 ** (k + 1) - z0 ** (k + 1)) / (k + 1)
                     for k, c in enumerate(coef)))


@pytest.mark.parametrize("ng", [1, 2, 5, 16])
def test_gauss_is_exact_to_degree_2ng_minus_1_and_not_beyond(ng):
    gx, gw = gauss_rule(ng)
    z0, z1 = -0.75, 1.625
    rng = np.random.default_rng(ng)
    coef = [float(c) for c in rng.integers(-4, 5, 2 * ng)]
    coef[-1] = 3.0  # degree exactly 2 ng - 1
    out, trace = probe.gauss_segment("poly", coef, z0, z1, gx, gw)
    assert len(trace) == ng
    assert_rel_close(out, WEIGHTS * poly_integral(coef, z0, z1), 1e-13)

    beyond = [0.0] * (2 * ng) + [1.0]  # t^(2 ng)
    out, _ = probe.gauss_segment("poly", beyond, z0, z1, gx, gw)
    exact = poly_integral(beyond, z0, z1)
    assert abs(out[0] - exact) > 1e3 * np.finfo(float).eps * abs(exact)


@pytest.mark.parametrize(
    ("kind", "par"),
    [pytest.param("exp", [-3.0], id="exp"), pytest.param("abs", [0.3], id="kink"),
     pytest.param("zero_left", [0.55], id="step")],
)
def test_reversed_interval_gives_the_negative(kind, par):
    gx, gw = gauss_rule(5)
    fwd, _ = probe.gauss_segment(kind, par, -0.2, 1.1, gx, gw)
    bwd, _ = probe.gauss_segment(kind, par, 1.1, -0.2, gx, gw)
    assert_rel_close(bwd, -fwd, 1e-14)
    fwd, _ = probe.adaptive_segment(kind, par, -0.2, 1.1, 1e-9, 12, gx, gw)
    bwd, _ = probe.adaptive_segment(kind, par, 1.1, -0.2, 1e-9, 12, gx, gw)
    assert_rel_close(bwd, -fwd, 1e-13)


# ------------------------------------------------------- adaptive bisection


@pytest.mark.parametrize(
    ("kind", "par", "z1", "exact", "ng", "rtol", "tol"),
    [
        pytest.param("exp", [-40.0], 1.0, (1 - math.exp(-40.0)) / 40.0, 2, 1e-10, 1e-10,
                     id="steep-exp"),
        pytest.param("abs", [0.3], 1.0, 0.29, 2, 1e-10, 1e-14, id="kink"),
        pytest.param("zero_left", [0.6], 1.0, 0.4, 4, 1e-10, 1e-12, id="step"),
        pytest.param("poly", [0.0] * 9 + [1.0], 2.0, 102.4, 2, 1e-12, 1e-12,
                     id="degree-9-on-two-point-rule"),
    ],
)
def test_adaptive_value(kind, par, z1, exact, ng, rtol, tol):
    """A kink or a step is never accepted by the local relative test, so it is
    refined to the depth budget (40 levels here) and its error vanishes."""
    gx, gw = gauss_rule(ng)
    out, _ = probe.adaptive_segment(kind, par, 0.0, z1, rtol, 40, gx, gw)
    assert_rel_close(out, WEIGHTS * exact, tol)


def test_depth_zero_is_three_panels_and_their_halves_sum():
    ng = 4
    gx, gw = gauss_rule(ng)
    out, trace = probe.adaptive_segment("abs", [0.3], 0.0, 1.0, 1e-15, 0, gx, gw)
    assert len(trace) == 3 * ng
    left, _ = probe.gauss_segment("abs", [0.3], 0.0, 0.5, gx, gw)
    right, _ = probe.gauss_segment("abs", [0.3], 0.5, 1.0, gx, gw)
    np.testing.assert_array_equal(out, left + right)


@pytest.mark.parametrize(
    ("kind", "par", "rtol", "ng", "depth"),
    [
        pytest.param("exp", [3.0], 0.0, 2, 4, id="rtol-zero"),
        pytest.param("poly", [1.0], -1e-3, 3, 3, id="negative-rtol-even-when-exact"),
        pytest.param("poly", [0.0], -1e-3, 3, 3, id="negative-rtol-even-when-zero"),
        pytest.param("poly", [1.0], math.nan, 2, 5, id="nan-rtol"),
    ],
)
def test_unmeetable_tolerance_refines_everywhere_to_depth_zero(kind, par, rtol, ng, depth):
    gx, gw = gauss_rule(ng)
    _, trace = probe.adaptive_segment(kind, par, 0.0, 1.0, rtol, depth, gx, gw)
    assert len(trace) == full_tree(ng, depth)


@pytest.mark.parametrize(
    ("kind", "z0", "z1", "expected"),
    [
        pytest.param("poly", 0.0, 1.0, 0.0, id="all-zero"),
        pytest.param("nan", 0.0, 1.0, math.nan, id="all-nan"),
        pytest.param("exp", 0.7, 0.7, 0.0, id="empty-interval"),
    ],
)
@pytest.mark.parametrize("rtol", [0.0, 1e-10])
def test_accepted_at_the_first_test(kind, z0, z1, expected, rtol):
    ng = 4
    gx, gw = gauss_rule(ng)
    par = [0.0] if kind == "poly" else [2.0]
    out, trace = probe.adaptive_segment(kind, par, z0, z1, rtol, 20, gx, gw)
    assert len(trace) == 3 * ng
    if math.isnan(expected):
        assert np.all(np.isnan(out))
    else:
        assert np.all(out == 0)


def test_zero_stretch_stops_refining_at_its_first_test():
    """Zero left of 0.6: the half [0, 0.5] is accepted when its own halves are
    first compared, while the right half keeps refining around the step."""
    ng = 4
    gx, gw = gauss_rule(ng)
    _, trace = probe.adaptive_segment("zero_left", [0.6], 0.0, 1.0, 1e-10, 20, gx, gw)
    in_left = np.count_nonzero(trace < 0.5)
    # top whole (half its nodes), top left panel, and the left child's halves
    assert in_left == ng // 2 + ng + 2 * ng
    assert len(trace) > full_tree(ng, 1)


def expected_trace(z0, z1, depth, gx):
    """Node order of a call that accepts nothing above depth 0: the whole
    panel once, then at every invocation its left and right panels, and the
    left subtree completely before the right one."""
    def panel(a, b):
        mid, half = 0.5 * (a + b), 0.5 * (b - a)
        return [mid + half * x for x in gx]

    def visit(a, b, d):
        m = 0.5 * (a + b)
        nodes = panel(a, m) + panel(m, b)
        if d > 0:
            nodes += visit(a, m, d - 1) + visit(m, b, d - 1)
        return nodes

    return panel(z0, z1) + visit(z0, z1, depth)


def test_left_half_is_refined_completely_before_the_right():
    gx, gw = gauss_rule(2)
    _, trace = probe.adaptive_segment("abs", [0.3], 0.0, 1.0, -1.0, 3, gx, gw)
    np.testing.assert_allclose(trace, expected_trace(0.0, 1.0, 3, gx), rtol=0, atol=1e-15)


# ------------------------------------------------------------- head contour

SEVENTHS = [3.0 * i / 7.0 for i in range(8)]


@pytest.mark.parametrize(
    ("a", "marks", "count"),
    [
        pytest.param(3.0, [], 8, id="no-marks-sevenths"),
        pytest.param(3.0, [-1.0, 0.0, 6.0], 8, id="marks-outside-add-nothing"),
        pytest.param(3.0, [5.0], 8, id="mark-with-0.6m-equal-to-a"),
        pytest.param(3.0, [SEVENTHS[3]], 12, id="mark-on-fixed-edge"),
        pytest.param(3.0, [2.7], 11, id="mark-near-the-end-adds-three"),
        pytest.param(10.0, [2.0, 5.0], 18, id="two-distinct-marks"),
        pytest.param(10.0, [2.0, 2.0], 13, id="equal-marks-same-as-one"),
        pytest.param(10.0, [2.0, 5.0, 0.3, 8.1], 27, id="four-marks"),
    ],
)
def test_head_edges(a, marks, count):
    edges = probe.head_edges(a, marks)
    fixed = {0.0, a} | {a * i / 7.0 for i in range(1, 7)}
    placed = {m * w for m in marks for w in (1.0, 0.85, 1.15, 0.6, 1.4) if 0.0 < m * w < a}
    np.testing.assert_array_equal(edges, sorted(fixed | placed))
    assert len(edges) == count


def test_head_of_zero_length_is_zero():
    gx, gw = gauss_rule(8)
    out, ne = probe.head_contour_lam_exp(2.0 - 1.0j, 0.0, 1.0, [0.5, 1.0], 1e-10, 20, 1.0, gx, gw)
    assert ne == 1
    assert np.all(out == 0)


def lam_exp_integral(alpha, a):
    """Integral of lam e^(-alpha lam) from 0 to a, on any path (the integrand is entire)."""
    return (1.0 - np.exp(-alpha * a) * (1.0 + alpha * a)) / alpha**2


@pytest.mark.parametrize(
    "alpha",
    [1.0, 2.0 - 3.0j, -0.5 + 1.5j, 0.3 - 20.0j],
    ids=["real", "lossy", "growing-on-axis", "oscillating"],
)
@pytest.mark.parametrize(
    ("a", "rho", "detour", "marks"),
    [
        pytest.param(1.0, 1.0, 0.0, [0.8, 2.5], id="detour-0-arch-on-axis"),
        pytest.param(3.0, 0.0, 1.0, [0.8, 2.5], id="rho-0-height-capped"),
        pytest.param(3.0, 1e-3, 50.0, [0.8, 2.5], id="large-detour-over-rho-capped"),
        pytest.param(5.0, 2.0, 0.5, [0.8, 2.5], id="unclamped-height"),
        pytest.param(40.0, 0.5, 1.0, [], id="long-head-no-marks"),
    ],
)
def test_head_integral_follows_cauchy(alpha, a, rho, detour, marks):
    """lam e^(-alpha lam) is entire, so the arch gives the straight-line value."""
    gx, gw = gauss_rule(16)
    out, ne = probe.head_contour_lam_exp(alpha, a, rho, marks, 1e-12, 30, detour, gx, gw)
    assert ne == len(probe.head_edges(a, marks))
    assert_rel_close(out, WEIGHTS * lam_exp_integral(alpha, a), 1e-12)
