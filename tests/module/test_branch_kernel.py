"""The vertical wavenumber gamma_cut and the six-component kernel CoreSix."""

import numpy as np
import pytest

import _near_interface_probe as probe
from support.accuracy import assert_rel_close

EPS = np.finfo(float).eps


# ------------------------------------------------------------------ gamma_cut


def test_gamma_squared_is_lambda_squared_minus_k_squared():
    """Random moduli from 1e-3 to 1e3 and random phases, for lam and for k."""
    rng = np.random.default_rng(31)

    def draw(n):
        return 10.0 ** rng.uniform(-3, 3, n) * np.exp(2j * np.pi * rng.uniform(size=n))

    lam = draw(2000)
    for kk in draw(50):
        g = probe.gamma_cut(lam, kk)
        err = np.abs(g * g - (lam * lam - kk * kk)) / (np.abs(lam) ** 2 + abs(kk) ** 2)
        assert err.max() <= 8 * EPS, f"k = {kk!r}, lam = {lam[np.argmax(err)]!r}"


@pytest.mark.parametrize(
    ("lam", "k", "expected"),
    [
        pytest.param(0.0, 2.0 - 1.0j, 1.0 + 2.0j, id="origin-is-i-k"),
        pytest.param(2.0, 1.0, np.sqrt(3.0), id="outside-positive-real"),
        pytest.param(0.5, 1.0, 1j * np.sqrt(0.75), id="inside-positive-imaginary"),
        pytest.param(1.0, 1.0, 0.0, id="branch-point-zero"),
        pytest.param(-2.0, 1.0, np.sqrt(3.0), id="negative-outside-positive-real"),
    ],
)
def test_gamma_values(lam, k, expected):
    got = probe.gamma_cut(np.array([lam], dtype=complex), k)[0]
    assert abs(got - expected) <= 2 * EPS * abs(expected), f"got {got!r}, expected {expected!r}"


@pytest.mark.parametrize(
    ("k", "inside_sign"),
    [pytest.param(1.0 - 0.1j, 1.0, id="lossy-no-cut-on-axis"),
     pytest.param(1.0 + 0.1j, -1.0, id="active-cuts-cross-axis")],
)
def test_sign_of_real_part_on_the_real_axis(k, inside_sign):
    lam = np.linspace(-3.0, 3.0, 601)
    lam = lam[np.abs(np.abs(lam) - 1.0) > 1e-9]
    re = probe.gamma_cut(lam, k).real
    inside = np.abs(lam) < 1.0
    assert np.all(np.sign(re[inside]) == inside_sign)
    assert np.all(re[~inside] > 0.0)


def test_gamma_is_even_off_the_cuts():
    rng = np.random.default_rng(32)
    lam = rng.normal(scale=3.0, size=500) + 1j * rng.normal(scale=3.0, size=500)
    for k in (1.0, 2.0 - 0.7j, 0.3 + 1.1j):
        np.testing.assert_allclose(probe.gamma_cut(-lam, k), probe.gamma_cut(lam, k),
                                   rtol=4 * EPS, atol=0)


@pytest.mark.parametrize("k", [1.0, 1.5 - 0.4j], ids=["real-k", "lossy-k"])
@pytest.mark.parametrize(
    ("where", "jumps"),
    [
        pytest.param(lambda k: k - 1j, True, id="below-k-cut"),
        pytest.param(lambda k: k + 1j, False, id="above-k-smooth"),
        pytest.param(lambda k: -k + 1j, True, id="above-minus-k-cut"),
        pytest.param(lambda k: -k - 1j, False, id="below-minus-k-smooth"),
    ],
)
def test_cuts_are_vertical_half_lines(k, where, jumps):
    """Stepping horizontally across Re lam = +-Re k: gamma changes sign on the
    half-line straight down from k and straight up from -k, nowhere else."""
    centre = where(k)
    delta = 1e-9
    left, right = probe.gamma_cut(np.array([centre - delta, centre + delta]), k)
    if jumps:
        assert abs(left + right) <= 1e-6 * abs(left)
    else:
        assert abs(left - right) <= 1e-6 * abs(left)


# ------------------------------------------------------------------ CoreSix

K_P = 1.0
K_M = 2.0 - 0.5j


def test_kernel_vanishes_at_the_origin():
    out = probe.core_six(np.array([0j]), 0.4, -0.3, K_P, K_M)
    assert np.all(out == 0)


def test_kernel_underflows_to_exact_zeros_far_out():
    lam = np.array([2e3, 5e3 + 10j, 1e5])
    out = probe.core_six(lam, 1.0, -1.0, K_P, K_M)
    assert np.all(out == 0)


@pytest.mark.parametrize(
    ("k", "z", "zp"),
    [
        pytest.param(1.3, 0.4, -0.25, id="lossless"),
        pytest.param(1.3 - 0.4j, 0.4, -0.25, id="lossy"),
        pytest.param(1.3 - 0.4j, 0.0, 0.0, id="both-heights-zero"),
        pytest.param(0.7, 2.0, 0.0, id="source-on-interface"),
    ],
)
def test_one_medium_reduction(k, z, zp):
    """k_m = k_p: no transmission terms; components 0 and 1 become the free
    term lam e^(g (zp - z))/g and that over k^2, with g the principal root of
    lam^2 - k^2 (the branch gamma_cut gives on the real axis here)."""
    lam = np.array([0.05, 0.6, 1.2, 1.29, 1.31, 2.0, 7.5])
    out = probe.core_six(lam + 0j, z, zp, k, k)
    assert np.all(out[:, [2, 3, 5]] == 0)
    g = np.sqrt(lam * lam - k * k + 0j)
    free = lam * np.exp(g * (zp - z)) / g
    assert_rel_close(out[:, :2], np.column_stack([free, free / k**2]), 1e-14, inputs=lam)


LAM_FD = np.array([0.3, 1.5, 2.5, 4.0, 0.5 + 0.1j, 1.2 + 0.3j, 2.1 + 0.2j])


@pytest.mark.parametrize(
    ("z", "zp"),
    [pytest.param(0.3, -0.2, id="both-inside"), pytest.param(0.0, 0.0, id="both-on-interface")],
)
def test_derivative_components_by_finite_differences(z, zp):
    """Component 3 = d(2)/dz, 5 = d(2)/dzp, 4 = d^2(1)/dz dzp, by central
    differences extrapolated once (Richardson): about 3e-10 at h = 1e-3."""
    h = 1e-3

    def at(dz, dzp):
        return probe.core_six(LAM_FD, z + dz, zp + dzp, K_P, K_M)

    def d_dz(h):
        return (at(h, 0)[:, 2] - at(-h, 0)[:, 2]) / (2 * h)

    def d_dzp(h):
        return (at(0, h)[:, 2] - at(0, -h)[:, 2]) / (2 * h)

    def d2(h):
        return (at(h, h)[:, 1] - at(h, -h)[:, 1] - at(-h, h)[:, 1] + at(-h, -h)[:, 1]) / (4 * h * h)

    fd = np.column_stack([(4 * d(h / 2) - d(h)) / 3 for d in (d_dz, d2, d_dzp)])
    out = at(0, 0)
    assert_rel_close(out[:, 3:6], fd, 1e-8, inputs=LAM_FD)
