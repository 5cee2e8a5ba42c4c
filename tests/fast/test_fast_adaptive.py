"""The fast engine's global adaptive Gauss-Kronrod routine on synthetic
integrands with closed-form integrals: it converges to the tolerance it is
given, its error estimates hold the actual errors, and it reports failure
when the panel budget runs out."""

import cmath
import math

import numpy as np
import pytest

import _fast_probe as probe

EPS = np.finfo(float).eps
# The engine's constants (_fast_engine_inline.hpp): panels are refined to at
# most this tolerance, a sum of terms of total modulus A is resolved to
# ROUNDOFF A, and the reported estimate is ERR_SAFETY times the panels' plus
# ROUNDOFF A.
LOOSEST = 1e-6
ROUNDOFF = 50 * EPS
ERR_SAFETY = 4
NODES = 21


def exp_integral(lam, a, b):
    """The integral of e^{lam t} over [a, b]."""
    return (cmath.exp(lam * b) - cmath.exp(lam * a)) / lam if lam else b - a


def exp_case(re, im, a, b):
    lam = complex(re, im)
    return ("exp", [re, im], [a, b], exp_integral(lam, a, b), exp_integral(re, a, b).real)


def power_case(t0, power, edges):
    """|t - t0|^power over [edges[0], edges[-1]], t0 inside or at an end."""
    a, b = edges[0], edges[-1]
    value = ((t0 - a) ** (power + 1) + (b - t0) ** (power + 1)) / (power + 1)
    return ("sqrt", [t0, power], edges, value, value)


def peak_case(t0, width, edges):
    """1 / ((t - t0)^2 + width^2), a Lorentzian peak of height width^-2."""
    a, b = edges[0], edges[-1]
    value = (math.atan((b - t0) / width) - math.atan((a - t0) / width)) / width
    return ("peak", [t0, width], edges, value, value)


# (kind, par, edges, integral, integral of |f|)
CASES = {
    "smooth": exp_case(1.0, 0.0, 0.0, 1.0),
    "oscillatory": exp_case(0.0, 200.0, 0.0, 1.0),
    "damped-oscillation": exp_case(-3.0, 40.0, 0.0, 2.0),
    "sqrt-endpoint": power_case(0.0, 0.5, [0.0, 1.0]),
    "inverse-sqrt-endpoint": power_case(0.0, -0.5, [0.0, 1.0]),
    # As the engine places its edges at the branch points, so that no panel
    # holds a kink inside it.
    "cusp-at-an-edge": power_case(0.3, 0.5, [0.0, 0.3, 1.0]),
    "peak": peak_case(0.37, 1e-4, [0.0, 1.0]),
    "peak-two-panels": peak_case(0.37, 1e-4, [0.0, 0.5, 1.0]),
}


@pytest.mark.parametrize("rtol", [1e-4, 1e-8, 1e-12])
@pytest.mark.parametrize("name", CASES)
def test_converges_with_honest_estimates(name, rtol):
    kind, par, edges, exact, abs_integral = CASES[name]
    d = probe.global_adaptive(kind, par, edges, rtol)
    assert d["converged"]
    assert d["evaluations"] == NODES * (2 * d["panels"] - (len(edges) - 1))
    resolved = min(rtol, LOOSEST)
    # What the stopping test allows, times the reported estimate's margin;
    # the rounding weight |re f| + |im f| is at most sqrt(2) |f|.
    rounding = ROUNDOFF * math.sqrt(2) * abs_integral
    allowed = (ERR_SAFETY + 1) * max(resolved * abs(exact), rounding)
    for value, err in zip(d["values"], d["errors"]):
        miss = value - exact
        # The estimates are |re| + |im| sums, and so is the miss held to them.
        assert abs(miss.real) + abs(miss.imag) <= err, (value, exact, err)
        assert err <= allowed, (err, allowed)


def test_smooth_integrand_takes_one_panel():
    kind, par, edges, exact, _ = CASES["smooth"]
    d = probe.global_adaptive(kind, par, edges, 1e-12)
    assert (d["panels"], d["evaluations"]) == (1, NODES)
    np.testing.assert_allclose(d["values"], exact, rtol=4 * EPS)


@pytest.mark.parametrize(
    "kind, par, cap",
    [
        ("sqrt", [0.0, -1.0], 64),  # 1/t: every panel at 0 keeps its error
        ("exp", [0.0, 4000.0], 8),  # 640 periods for 8 panels
    ],
    ids=["divergent", "budget-too-small"],
)
def test_budget_runs_out(kind, par, cap):
    d = probe.global_adaptive(kind, par, [0.0, 1.0], 1e-8, cap)
    assert not d["converged"]
    assert d["panels"] == cap
    assert d["evaluations"] == NODES * (2 * cap - 1)


def test_non_finite_integrand_stops_at_once():
    # Refining cannot mend a NaN: the routine stops after the first panels.
    d = probe.global_adaptive("nan", [], [0.0, 0.5, 1.0], 1e-8)
    assert d["converged"]
    assert (d["panels"], d["evaluations"]) == (2, 2 * NODES)
    assert np.isnan(d["values"]).all()
