"""Wavenumbers of media from their physical parameters, and a frequency-dependent soil.

The package's convention: time factor ``exp(+i omega t)``, so a medium of
relative permittivity ``eps_r``, conductivity ``sigma`` (S/m) and relative
permeability ``mu_r`` at frequency ``f`` (Hz, ``omega = 2 pi f``) has the
complex permittivity ``eps_c = eps0 eps_r - i sigma / omega`` and the
wavenumber::

    k = omega sqrt(mu0 mu_r eps_c)    (1/m)

on the passive branch ``Im k <= 0`` (``Re k >= 0``): waves go as
``exp(-i k R)`` and decay with distance in a lossy medium. The six integrals
take k_p (the upper medium, lossless, so real) and k_m (the lower one) in the
inverse of the caller's length unit; these functions give them in 1/m, so
lengths are then in metres.

One permeability for both media: the integrals' kernels take the TE
transmission as ``2 gamma_p / (gamma_p + gamma_m)`` and the TM denominator as
``k_p^2 gamma_m + k_m^2 gamma_p``, both of which hold for equal
permeabilities only (the TM one with ``k^2`` standing in for ``eps``), so
`interface_wavenumbers` takes one ``mu_r``.

Constants: SI values (CODATA 2018): c0 exact, mu0 measured, eps0 = 1 / (mu0 c0^2).

Soil: `alipio_visacro` is the frequency-dependent soil model that CIGRE WG
C4.33 recommends for grounding and lightning studies (Technical Brochure 781,
2019): R. Alipio and S. Visacro, "Modeling the frequency dependence of
electrical parameters of soil", IEEE Trans. Electromagn. Compat. 56(5),
1163-1171, 2014.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike

__all__ = [
    "C0",
    "EPS0",
    "MU0",
    "Soil",
    "alipio_visacro",
    "interface_wavenumbers",
    "wavenumber",
]

C0 = 299_792_458.0  # speed of light in vacuum (m/s), exact
MU0 = 1.25663706212e-6  # vacuum permeability (H/m), CODATA 2018
EPS0 = 1.0 / (MU0 * C0**2)  # vacuum permittivity (F/m), 8.8541878128e-12

# Alipio and Visacro (2014) with their mean parameters, the set CIGRE TB 781
# recommends; the model's own units: sigma_0 in mS/m, frequencies in Hz.
AV_H_SCALE = 1.26  # h(sigma_0) = 1.26 sigma_0^-0.73 (-), the increment at 1 MHz
AV_H_POWER = -0.73
AV_GAMMA = 0.54  # the power of frequency in the conductivity's increment (-)
AV_EPS_INF = 12.0  # the high-frequency relative permittivity (-)
AV_F_REF = 1e6  # the model's reference frequency (Hz)


def _real(name: str, value: ArrayLike) -> np.ndarray:
    """`value` as a float64 array, if every entry is a finite real number."""
    array = np.asarray(value)
    if array.dtype.kind not in "biuf" or not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite real numbers")
    return array.astype(float)


def _check(name: str, value: np.ndarray, ok: np.ndarray, rule: str) -> None:
    if not np.all(ok):
        raise ValueError(f"{name} must be {rule}")


def _result(array: np.ndarray):
    """A 0-d array as a Python number, any other as it is."""
    return array[()] if array.ndim == 0 else array


def wavenumber(frequency: ArrayLike, eps_r: ArrayLike = 1.0, sigma: ArrayLike = 0.0,
               mu_r: ArrayLike = 1.0, *, resistivity: ArrayLike | None = None):
    """The wavenumber of one medium, ``k = omega sqrt(mu0 mu_r (eps0 eps_r - i sigma/omega))``.

    Parameters
    ----------
    frequency : array_like of float
        Frequency (Hz), ``> 0``.
    eps_r : array_like of float, optional
        Relative permittivity (-), finite and real (negative for a plasma-like
        medium); 1 by default.
    sigma : array_like of float, optional
        Conductivity (S/m), ``>= 0``; 0 by default.
    mu_r : array_like of float, optional
        Relative permeability (-), ``> 0``; 1 by default.
    resistivity : array_like of float, optional
        Resistivity (ohm m), ``> 0``, instead of `sigma` (``sigma = 1 /
        resistivity``).

    All arguments broadcast against each other.

    Returns
    -------
    complex or ndarray of complex128
        k (1/m) on the passive branch: ``Re k >= 0 >= Im k``. A lossless
        medium of positive eps_r has ``k = omega sqrt(mu_r eps_r) / c0``, real.

    Raises
    ------
    ValueError
        ``frequency must be finite real numbers`` (likewise for the others),
        ``frequency must be > 0 (Hz)``, ``sigma must be >= 0 (S/m)``,
        ``resistivity must be > 0 (ohm m)``, ``mu_r must be > 0``, ``give
        sigma or resistivity, not both``, or ``eps_r = 0 with sigma = 0 gives
        k = 0``.
    """
    f = _real("frequency", frequency)
    _check("frequency", f, f > 0, "> 0 (Hz)")
    eps_r = _real("eps_r", eps_r)
    if resistivity is not None:
        if np.any(np.asarray(sigma) != 0):
            raise ValueError("give sigma or resistivity, not both")
        resistivity = _real("resistivity", resistivity)
        _check("resistivity", resistivity, resistivity > 0, "> 0 (ohm m)")
        sigma = 1.0 / resistivity
    sigma = _real("sigma", sigma)
    _check("sigma", sigma, sigma >= 0, ">= 0 (S/m)")
    mu_r = _real("mu_r", mu_r)
    _check("mu_r", mu_r, mu_r > 0, "> 0")
    if np.any((eps_r == 0) & (sigma == 0)):
        raise ValueError("eps_r = 0 with sigma = 0 gives k = 0")
    omega = 2 * math.pi * f
    mu_eps = MU0 * mu_r * (EPS0 * eps_r - 1j * sigma / omega)
    # mu_eps lies in the closed lower half plane, where the principal root has
    # Re >= 0 >= Im but on the negative real axis (a lossless plasma): there
    # the sign of a zero imaginary part picks +i |k| or -i |k|, and the
    # passive one is -i |k|. Adding 0.0 turns the real part -0.0 into 0.0.
    k = np.sqrt(mu_eps)
    return _result(omega * np.where(k.imag > 0, -k, k) + 0.0)


def interface_wavenumbers(frequency: float, eps_r: float = 1.0, sigma: float = 0.0, *,
                          upper_eps_r: float = 1.0, mu_r: float = 1.0,
                          resistivity: float | None = None) -> tuple[float, complex]:
    """``(k_p, k_m)`` of the package's two media, in 1/m, at one frequency.

    The lower medium (k_m) has `eps_r` and `sigma` (or `resistivity`); the
    upper one (k_p) is lossless with `upper_eps_r` (air or vacuum by default,
    whose difference of 3e-4 in eps_r is left to the caller). Both have the
    permeability `mu_r`: the integrals hold for equal permeabilities only.

    Parameters
    ----------
    frequency : float
        Frequency (Hz), ``> 0``.
    eps_r, sigma, resistivity : float, optional
        The lower medium's relative permittivity (-), conductivity (S/m) or
        resistivity (ohm m), as `wavenumber` takes them.
    upper_eps_r : float, optional
        The upper medium's relative permittivity (-), ``> 0``.
    mu_r : float, optional
        Both media's relative permeability (-), ``> 0``.

    Returns
    -------
    (float, complex)
        k_p (real, ``> 0``) and k_m (``Re k_m >= 0 >= Im k_m``), in 1/m: the
        pairs' lengths are then in metres.

    Raises
    ------
    ValueError
        As `wavenumber` does, and ``upper_eps_r must be > 0 (a lossless upper
        medium)``.
    """
    for name, value in (("frequency", frequency), ("upper_eps_r", upper_eps_r)):
        if np.ndim(value) != 0:
            raise ValueError(f"{name} must be one number")
    upper = _real("upper_eps_r", upper_eps_r)
    _check("upper_eps_r", upper, upper > 0, "> 0 (a lossless upper medium)")
    k_m = wavenumber(frequency, eps_r, sigma, mu_r, resistivity=resistivity)
    k_p = wavenumber(frequency, upper, 0.0, mu_r)
    return float(k_p.real), complex(k_m)


class Soil(NamedTuple):
    """A soil's relative permittivity (-) and conductivity (S/m), in the order
    `wavenumber` takes them: ``wavenumber(f, *alipio_visacro(f, sigma_0))``."""

    eps_r: np.ndarray | float
    sigma: np.ndarray | float


def alipio_visacro(frequency: ArrayLike, sigma_0: ArrayLike) -> Soil:
    """Alipio and Visacro's frequency-dependent soil, with its mean parameters.

    R. Alipio and S. Visacro, "Modeling the frequency dependence of electrical
    parameters of soil", IEEE Trans. Electromagn. Compat. 56(5), 1163-1171
    (2014), with the mean parameters of the paper, which
    CIGRE WG C4.33, Technical Brochure 781 (2019), recommends for grounding
    and lightning studies. With sigma_0 and sigma in mS/m and f in Hz::

        sigma(f) = sigma_0 + sigma_0 h(sigma_0) (f / 1 MHz)^gamma
        eps_r(f) = eps_inf + tan(pi gamma / 2) 1e-3 / (2 pi eps0 (1 MHz)^gamma)
                             sigma_0 h(sigma_0) f^(gamma - 1)

    where h(sigma_0) = 1.26 sigma_0^-0.73, gamma = 0.54 and eps_inf = 12. So
    at 1 MHz the conductivity is ``sigma_0 (1 + h(sigma_0))``, and at 100 Hz,
    where sigma_0 is measured, within 1 % of sigma_0 for sigma_0 >= 1 mS/m.
    The permittivity follows from the conductivity by causality: the
    increment of the complex conductivity ``sigma + i omega eps0 (eps_r -
    eps_inf)`` is a constant times ``(i f)^gamma`` (the package's time factor
    exp(+i omega t)). The paper fits measurements from 100 Hz to 4 MHz; the
    formulas hold outside that band too, the fit there is unknown.

    Parameters
    ----------
    frequency : array_like of float
        Frequency (Hz), ``> 0``.
    sigma_0 : array_like of float
        The low-frequency (100 Hz) conductivity (S/m), ``> 0``.

    Returns
    -------
    Soil
        ``(eps_r, sigma)``: relative permittivity (-) and conductivity (S/m),
        broadcast from the arguments (floats for scalar arguments).

    Raises
    ------
    ValueError
        ``frequency must be finite real numbers``, ``frequency must be > 0
        (Hz)``, ``sigma_0 must be finite real numbers`` or ``sigma_0 must be >
        0 (S/m)``.
    """
    f = _real("frequency", frequency)
    _check("frequency", f, f > 0, "> 0 (Hz)")
    s0 = _real("sigma_0", sigma_0) * 1e3  # the paper's mS/m
    _check("sigma_0", s0, s0 > 0, "> 0 (S/m)")
    increment = s0 * AV_H_SCALE * s0**AV_H_POWER  # sigma_0 h(sigma_0), mS/m at 1 MHz
    sigma = s0 + increment * (f / AV_F_REF) ** AV_GAMMA
    eps_r = AV_EPS_INF + (math.tan(math.pi * AV_GAMMA / 2) * 1e-3
                          / (2 * math.pi * EPS0 * AV_F_REF**AV_GAMMA)
                          * increment * f ** (AV_GAMMA - 1))
    return Soil(_result(eps_r), _result(sigma * 1e-3))
