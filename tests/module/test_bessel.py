"""Complex Bessel J0 and J1(x)/x against mpmath and scipy.

Errors are measured against the local magnitude of the functions: J0(x) and
J1(x) grow like e^|Im x|, so the error of j0 is divided by e^|Im x| and the
error of j1x = J1(x)/x by e^|Im x| / max(1, |x|) (the error of J1 itself for
|x| >= 1). This is a relative error away from the zeros and an absolute one at
them.
"""

import numpy as np
import pytest
import scipy.special as sp

import _near_interface_probe as probe
from support.references import REFERENCE

BESSEL = REFERENCE / "bessel_j0_j1.npz"

# Largest scaled error allowed. The goal is 1e-13 on the real axis and 1e-12
# off it; off the axis the methods hold 1e-13 as well (worst seen: 8.5e-15
# against mpmath, 1.6e-14 against a dense scipy sample), so that is asserted.
TOL = {"real": 1e-13, "complex": 1e-13, "complex_goal": 1e-12}


def scaled_errors(x, j0, j1x, j0_ref, j1x_ref):
    mag = np.exp(np.abs(x.imag))
    e0 = np.abs(j0 - j0_ref) / mag
    e1 = np.abs(j1x - j1x_ref) * np.maximum(1.0, np.abs(x)) / mag
    return e0, e1


def assert_scaled_close(x, j0, j1x, j0_ref, j1x_ref, tol):
    e0, e1 = scaled_errors(x, j0, j1x, j0_ref, j1x_ref)
    for name, err, got, ref in (("j0", e0, j0, j0_ref), ("j1x", e1, j1x, j1x_ref)):
        i = int(np.argmax(err))
        assert err[i] <= tol, (
            f"{name}: scaled error {err[i]:.3e} > {tol:.1e} at x = {x[i]!r}: "
            f"got {got[i]!r}, expected {ref[i]!r}"
        )


@pytest.fixture(scope="module")
def reference():
    with np.load(BESSEL) as data:
        return {name: data[name] for name in data.files}


STEEP_REASON = (
    "the recurrence is normalised with J0 + 2 (J2 + J4 + ...) = 1, a sum whose "
    "terms reach e^|Im x|/sqrt(|x|) and cancel to 1; far off the real axis the "
    "cancellation costs about eps e^|Im x| (2e-8 scaled at x = 24.9i)"
)


@pytest.mark.parametrize(
    ("region", "tol"),
    [
        pytest.param("real_series", TOL["real"], id="real-series"),
        pytest.param("real_miller", TOL["real"], id="real-recurrence"),
        pytest.param("real_hankel", TOL["real"], id="real-hankel-to-3000"),
        pytest.param("real_switch", TOL["real"], id="real-both-sides-of-8-and-25"),
        pytest.param("real_negative", TOL["real"], id="real-negative"),
        pytest.param("complex_series", TOL["complex"], id="complex-series"),
        pytest.param("complex_miller", TOL["complex"], id="complex-recurrence"),
        pytest.param("complex_hankel", TOL["complex"], id="complex-hankel-to-300"),
        pytest.param("complex_switch", TOL["complex"], id="complex-both-sides-of-8-and-25"),
        pytest.param("complex_left", TOL["complex"], id="left-half-plane"),
        pytest.param("imaginary", TOL["complex"], id="imaginary-axis-below-8"),
        pytest.param("near_zero", TOL["real"], id="zero-and-two-term-expansion"),
        pytest.param(
            "miller_steep", TOL["complex_goal"], id="recurrence-with-im-19-to-25",
            marks=pytest.mark.xfail(strict=True, reason=STEEP_REASON),
        ),
    ],
)
def test_matches_mpmath(reference, region, tol):
    pick = reference["region"] == region
    assert pick.any()
    x = reference["x"][pick]
    j0, j1x = probe.bessel_j0_j1x(x)
    assert_scaled_close(x, j0, j1x, reference["j0"][pick], reference["j1x"][pick], tol)


@pytest.mark.parametrize(
    ("re_max", "im_max"),
    [
        pytest.param(30.0, 0.0, id="real-to-30"),
        pytest.param(3000.0, 0.0, id="real-to-3000"),
        pytest.param(30.0, 5.0, id="complex-to-30"),
        pytest.param(300.0, 5.0, id="complex-to-300"),
    ],
)
def test_agrees_with_scipy_on_a_dense_sample(re_max, im_max):
    """A second opinion between the mpmath points: 20000 points per box."""
    rng = np.random.default_rng(20240611)
    re = rng.uniform(-re_max, re_max, 20000)
    im = rng.uniform(-im_max, im_max, 20000) if im_max else np.zeros(20000)
    x = re + 1j * im
    j0, j1x = probe.bessel_j0_j1x(x)
    tol = TOL["complex"] if im_max else TOL["real"]
    assert_scaled_close(x, j0, j1x, sp.jv(0, x), sp.jv(1, x) / x, tol)


def test_zero_gives_the_limits_exactly():
    x = np.array([0.0, -0.0, complex(0.0, -0.0), complex(-0.0, 0.0)])
    j0, j1x = probe.bessel_j0_j1x(x)
    assert np.all(j0 == 1.0)
    assert np.all(j1x == 0.5)


def test_two_term_expansion_next_to_zero():
    """Below |x|^2 = 1e-12: 1 - x^2/4 and 1/2 - x^2/16, the next terms being
    below 1e-26."""
    x = np.array([1e-300, 3e-9 - 4e-9j, 7e-7j, complex(np.nextafter(1e-6, 0.0)), 7e-7 + 7e-7j])
    j0, j1x = probe.bessel_j0_j1x(x)
    np.testing.assert_allclose(j0, 1.0 - x * x / 4.0, rtol=2e-16, atol=0)
    np.testing.assert_allclose(j1x, 0.5 - x * x / 16.0, rtol=2e-16, atol=0)


@pytest.mark.parametrize(
    "x",
    [
        pytest.param(np.array([-0.3, -5.0, -8.0, -13.0, -25.0, -2500.0]), id="real"),
        pytest.param(np.array([-3.0 + 2.0j, -7.5 - 4.0j, -12.0 + 5.0j, -24.0 - 1.0j,
                               -40.0 + 3.0j, -280.0 - 4.5j]), id="left-half-plane"),
    ],
)
def test_even_in_x(x):
    """J0 and J1(x)/x are even: the left half plane gives the values of -x,
    and real arguments keep zero imaginary parts."""
    j0, j1x = probe.bessel_j0_j1x(x)
    m0, m1x = probe.bessel_j0_j1x(-x)
    np.testing.assert_array_equal(j0, m0)
    np.testing.assert_array_equal(j1x, m1x)
    if np.all(x.imag == 0):
        assert np.all(j0.imag == 0) and np.all(j1x.imag == 0)


@pytest.mark.parametrize(
    "x",
    [complex(np.nan, 0.0), complex(3.0, np.nan), complex(np.nan, np.nan), complex(np.nan, 20.0)],
    ids=["nan-real", "nan-imag", "nan-both", "nan-real-part-of-complex"],
)
def test_nan_in_gives_nan_out(x):
    j0, j1x = probe.bessel_j0_j1x(np.array([x]))
    assert np.isnan(j0[0]) and np.isnan(j1x[0])
