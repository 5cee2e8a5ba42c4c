"""Media from physical parameters: wavenumbers on the passive branch, the
Alipio-Visacro soil, and their messages."""

import math

import numpy as np
import pytest
from support.messages import raises

import near_interface as ni
from near_interface.media import C0, EPS0, MU0, alipio_visacro, interface_wavenumbers, wavenumber

TWO_PI = 2 * math.pi


@pytest.mark.parametrize("args, kwargs, want", [
    # vacuum, and a lossless dielectric of permeability mu_r: omega sqrt(eps_r mu_r) / c0
    ((1e6,), {}, TWO_PI * 1e6 / C0),
    ((3e8, 4.0, 0.0, 2.25), {}, TWO_PI * 3e8 * 3.0 / C0),
    # a pure conductor (eps_r = 0): (1 - i) / skin depth, sqrt(omega mu sigma / 2)
    ((50.0, 0.0, 5.8e7), {}, (1 - 1j) * math.sqrt(TWO_PI * 50.0 * MU0 * 5.8e7 / 2)),
    # a lossless plasma-like medium (eps_r < 0): evanescent, k = -i |k|
    ((1e9, -3.0), {}, -1j * TWO_PI * 1e9 * math.sqrt(3.0) / C0),
    # resistivity stands for 1 / sigma
    ((1e5, 10.0), {"resistivity": 100.0}, complex(wavenumber(1e5, 10.0, 0.01))),
], ids=["vacuum", "dielectric", "conductor", "plasma", "resistivity"])
def test_closed_forms(args, kwargs, want):
    k = wavenumber(*args, **kwargs)
    assert isinstance(k, complex)
    assert k == pytest.approx(want, rel=1e-15, abs=0)
    assert k.real >= 0 >= k.imag


def test_sea_water_at_1_mhz_is_the_accuracy_tables_medium():
    # eps = (k / k0)^2 = eps_r - i sigma / (omega eps0): 81 - 71,900i for 4 S/m
    eps = (wavenumber(1e6, 81.0, 4.0) / wavenumber(1e6)) ** 2
    assert eps == pytest.approx(81 - 71_900j, rel=1e-4)


def test_branch_and_square_over_a_grid():
    rng = np.random.default_rng(3)
    f = 10 ** rng.uniform(0, 10, 500)
    eps_r = rng.uniform(-50, 100, 500)
    sigma = np.where(rng.random(500) < 0.2, 0.0, 10 ** rng.uniform(-6, 8, 500))
    mu_r = 10 ** rng.uniform(0, 3, 500)
    k = wavenumber(f, eps_r, sigma, mu_r)
    assert k.shape == (500,) and k.dtype == complex
    assert np.all(k.real >= 0) and np.all(k.imag <= 0)
    omega = TWO_PI * f
    np.testing.assert_allclose(k**2, omega**2 * MU0 * mu_r * (EPS0 * eps_r - 1j * sigma / omega),
                               rtol=1e-13)


def test_arguments_broadcast():
    k = wavenumber(np.array([[1e3], [1e6]]), np.array([4.0, 9.0, 16.0]))
    assert k.shape == (2, 3)
    np.testing.assert_allclose(k[1], TWO_PI * 1e6 * np.array([2, 3, 4]) / C0, rtol=1e-15)


def test_interface_wavenumbers_feed_the_integrals():
    k_p, k_m = interface_wavenumbers(1e6, 10.0, resistivity=100.0)
    assert type(k_p) is float and type(k_m) is complex
    assert (k_p, k_m) == (wavenumber(1e6).real, wavenumber(1e6, 10.0, 0.01))
    # one medium (the lower one air too): component 0 is exp(-i k R) / R, lengths in metres
    k_p, k_m = interface_wavenumbers(1e8)
    assert k_m == k_p
    rows = ni.six_pairs(k_p, k_m, [3.0], [1.0], [-2.0])
    r = math.hypot(3.0, 3.0)
    assert rows[0, 0] == pytest.approx(np.exp(-1j * k_p * r) / r, rel=1e-8)


def test_alipio_visacro_at_the_models_reference_frequencies():
    sigma_0 = np.array([1e-4, 1e-3, 1e-2])  # 10 000, 1000 and 100 ohm m
    # at 1 MHz the increment is h(sigma_0) = 1.26 sigma_0^-0.73 (mS/m) of sigma_0
    soil = alipio_visacro(1e6, sigma_0)
    ms = sigma_0 * 1e3
    np.testing.assert_allclose(soil.sigma, sigma_0 * (1 + 1.26 * ms**-0.73), rtol=1e-14)
    assert float(alipio_visacro(1e6, 1e-3).sigma) == pytest.approx(2.26e-3, rel=1e-14)
    # at 100 Hz, where sigma_0 is measured, within 1 % from 1 mS/m up
    low = alipio_visacro(100.0, np.array([1e-3, 1e-2, 0.1]))
    assert np.all(np.abs(low.sigma / np.array([1e-3, 1e-2, 0.1]) - 1) < 1e-2)
    # the permittivity falls to its high-frequency value, 12
    assert float(alipio_visacro(1e15, 1e-3).eps_r) == pytest.approx(12.0, abs=1e-2)


def test_alipio_visacro_is_causal():
    # The increment of the complex conductivity sigma + i omega eps0 (eps_r -
    # eps_inf) over sigma_0 is C (i f)^gamma with one real C: the permittivity
    # is the conductivity's Kramers-Kronig partner for exp(+i omega t).
    f = np.logspace(2, 7, 11)
    for sigma_0 in (2e-4, 5e-3):
        soil = alipio_visacro(f, sigma_0)
        increment = soil.sigma - sigma_0 + 1j * TWO_PI * f * EPS0 * (soil.eps_r - 12.0)
        c = increment / (1j * f) ** 0.54
        np.testing.assert_allclose(c, c[0].real, rtol=1e-12)


def test_a_soil_gives_a_passive_lower_medium():
    f = np.logspace(2, 6.6, 20)
    k = wavenumber(f, *alipio_visacro(f, 1e-3))
    assert np.all(k.real > 0) and np.all(k.imag < 0)
    # more conductive and more polarisable than its 100 Hz self at every frequency
    assert np.all(np.abs(k) > np.abs(wavenumber(f, 12.0, 1e-3)))


@pytest.mark.parametrize("call, message", [
    (lambda: wavenumber(0.0), "frequency must be > 0 (Hz)"),
    (lambda: wavenumber(-1e6), "frequency must be > 0 (Hz)"),
    (lambda: wavenumber(math.inf), "frequency must be finite real numbers"),
    (lambda: wavenumber(1e6, 4 - 1j), "eps_r must be finite real numbers"),
    (lambda: wavenumber(1e6, math.nan), "eps_r must be finite real numbers"),
    (lambda: wavenumber(1e6, 4.0, -0.1), "sigma must be >= 0 (S/m)"),
    (lambda: wavenumber(1e6, 4.0, [0.1, -0.1]), "sigma must be >= 0 (S/m)"),
    (lambda: wavenumber(1e6, 4.0, "0.1"), "sigma must be finite real numbers"),
    (lambda: wavenumber(1e6, 4.0, 0.0, 0.0), "mu_r must be > 0"),
    (lambda: wavenumber(1e6, 4.0, 0.1, resistivity=10.0), "give sigma or resistivity, not both"),
    (lambda: wavenumber(1e6, 4.0, resistivity=0.0), "resistivity must be > 0 (ohm m)"),
    (lambda: wavenumber(1e6, 0.0), "eps_r = 0 with sigma = 0 gives k = 0"),
    (lambda: interface_wavenumbers(1e6, upper_eps_r=-1.0),
     "upper_eps_r must be > 0 (a lossless upper medium)"),
    (lambda: interface_wavenumbers([1e6, 2e6]), "frequency must be one number"),
    (lambda: alipio_visacro(1e6, 0.0), "sigma_0 must be > 0 (S/m)"),
    (lambda: alipio_visacro(-5.0, 1e-3), "frequency must be > 0 (Hz)"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_bad_input(call, message):
    with raises(ValueError, message):
        call()


@pytest.mark.parametrize("frequency", [10.0, 1e3, 1e5])
def test_buried_vertical_dipole_tends_to_its_quasi_static_image(frequency):
    # Seen above the ground, Pi_z = p k_m^2 I_1 / (4 pi eps_m) tends to the
    # electrostatic 2 p / (4 pi (eps_p + eps_m) R) as |k_m| R -> 0, that is
    # I_1 (k_p^2 + k_m^2) R / 2 -> 1, the first correction of order
    # (|k_m| R)^2; a contrast |k_m| / k_p of 40 to 4000.
    k_p, k_m = interface_wavenumbers(frequency, 10.0, 0.01)
    rho, z, zp = 3.0, 1.0, -2.0
    rows = ni.six_pairs(k_p, k_m, rho, z, zp)
    r = math.hypot(rho, z - zp)
    ratio = rows[0, 1] * (k_p**2 + k_m**2) * r / 2
    assert abs(ratio - 1) < 2 * (abs(k_m) * r) ** 2
    assert abs(ratio - 1) > 0.5 * (abs(k_m) * r) ** 2  # the correction is there, not rounding
