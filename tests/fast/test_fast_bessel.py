"""The fast engine's own Bessel J0, Hankel H0^(1) and H0^(2) and vertical
wavenumber.

References: mpmath at 40 digits on the ranges the engine evaluates them over
(tests/reference/fast_bessel.npz, from make_fast_bessel_reference.py), the
symmetry H0^(2)(x) = conj(H0^(1)(conj x)) (DLMF 10.11.9), xsf (through scipy)
where the engine falls back to it, and zev_branch::gamma_cut for the sheet of
the roots. Errors are relative to the function's scale: |H0^(1)(x)| for the
Hankel functions, sqrt(|J0|^2 + |J1|^2) for J0 (absolute at its zeros).
"""

import runpy

import numpy as np
import pytest
import scipy.special as sp

import _fast_probe as probe
from support import ROOT
from support.references import REFERENCE

DATA = dict(np.load(REFERENCE / "fast_bessel.npz"))
EPS = np.finfo(float).eps
# Largest scaled error allowed: a few ulp (worst seen against the stored
# values: H0 4.6 eps, on Hankel's fraction from |x| = 16 on; J0 2.3 eps).
TOL = {"hankel": 8 * EPS, "j0": 5 * EPS}

HANKEL_REGIONS = ["series", "grid", "fraction_8_16", "fraction_far", "below_axis",
                  "imaginary", "real", "switch"]


def region(*names):
    keep = np.isin(DATA["region"], names)
    return {k: v[keep] for k, v in DATA.items()}


def hankel_lanes(x, sign):
    """H0 as a panel's batch forms it, over the points in two orders: a
    group of four lanes takes the fraction of its smallest |x|, so each
    point also meets neighbours of other sizes."""
    order = np.random.default_rng(3).permutation(len(x))
    shuffled = np.empty_like(x)
    shuffled[order] = probe.hankel0_lanes(x[order], sign)
    return probe.hankel0_lanes(x, sign), shuffled


@pytest.mark.parametrize("name", HANKEL_REGIONS)
def test_hankel_functions_match_mpmath(name):
    d = region(name)
    scale = np.abs(d["h1"])
    for sign, x, want in ((1, d["x"], d["h1"]), (-1, np.conj(d["x"]), np.conj(d["h1"]))):
        for got in (probe.hankel0(x, sign), *hankel_lanes(x, sign)):
            err = np.abs(got - want) / scale
            worst = np.argmax(err)
            assert err[worst] <= TOL["hankel"], (sign, x[worst], err[worst] / EPS)


def test_j0_on_the_head_matches_mpmath():
    d = region("head", "real", "series", "switch")
    d = {k: v[np.abs(d["x"].imag) < 1.75] for k, v in d.items()}
    x = np.concatenate([d["x"], -d["x"], np.conj(d["x"])])
    want = np.concatenate([d["j0"], d["j0"], np.conj(d["j0"])])
    scale = np.tile(np.hypot(np.abs(d["j0"]), np.abs(d["j1"])), 3)
    err = np.abs(probe.bessel_j0(x) - want) / scale
    worst = np.argmax(err)
    assert err[worst] <= TOL["j0"], (x[worst], err[worst] / EPS)


def test_j0_of_a_real_argument_is_real():
    x = np.concatenate([np.linspace(-40.0, 40.0, 801), [15.999999999999998, 16.0]])
    assert (probe.bessel_j0(x.astype(complex)).imag == 0.0).all()


@pytest.mark.parametrize("sign, x", [
    (1, np.array([-0.5 + 0.2j, -3.0 + 1.0j, -30.0 + 2.0j, 2.0 - 1.5j, 40.0 - 3.0j])),
    (-1, np.array([-0.5 - 0.2j, -3.0 - 1.0j, -30.0 - 2.0j, 2.0 + 1.5j, 40.0 + 3.0j])),
], ids=["H1", "H2"])
def test_hankel_outside_the_engines_ranges_is_xsfs(sign, x):
    # Left of the imaginary axis, or more than 1 across the real axis into
    # the growing half plane: xsf's values (scipy wraps the same routine).
    want = (sp.hankel1 if sign > 0 else sp.hankel2)(0, x)
    np.testing.assert_allclose(probe.hankel0(x, sign), want, rtol=1e-15)


def test_j0_far_off_the_head_falls_back():
    x = np.array([1.0 + 1.75j, 10.0 - 2.0j, -25.0 + 6.0j, 3.0j])
    np.testing.assert_allclose(probe.bessel_j0(x), sp.jv(0, x), rtol=1e-13)


def test_nan_in_gives_nan_out():
    nan = np.array([complex(np.nan, 0.0), complex(1.0, np.nan)])
    for sign in (1, -1):
        assert np.isnan(probe.hankel0(nan, sign)).all()
    assert np.isnan(probe.bessel_j0(nan)).all()
    assert np.isnan(probe.gamma(nan, 2.0 - 0.1j, True)).all()


def lam_cases(k):
    """lam around the branch points +-k of gamma, on both cuts (with either
    sign of a zero imaginary part), at the branch points, and very small and
    very large (where the roots fall back to std::sqrt)."""
    rng = np.random.default_rng(5)
    box = 3 * abs(k) * (rng.uniform(-1, 1, 2000) + 1j * rng.uniform(-1, 1, 2000))
    s = np.geomspace(1e-9, 1e3, 25) * abs(k)
    on_cuts = np.concatenate([k - 1j * s, -k + 1j * s, k - 1j * s + 1e-300, -k + 1j * s - 1e-300])
    zeros = [complex(k.real, 0.0) * side for side in (1, -1)]
    signed = [complex(x, z) for x in (-5.0, -0.3, 0.0, 0.7, 9.0) for z in (0.0, -0.0)]
    extreme = [1e-170 + 1e-170j, 1e160 - 3e160j, k + 1e-160, k * (1 + 1e-17j)]
    return np.concatenate([box, on_cuts, zeros, signed, extreme, [k, -k]]).astype(complex)


@pytest.mark.parametrize("k", [2.0 + 0j, 2.0 - 0.1j, 6.0 - 900.0j, 1e-3 - 1e-3j], ids=str)
def test_the_engines_roots_are_gamma_cuts_to_rounding(k):
    # The other sheet is -gamma, 2 |gamma| away: agreement to a few eps means
    # the same sheet at every point, on the cuts themselves included.
    lam = lam_cases(k)
    fast, cut = probe.gamma(lam, k, True), probe.gamma(lam, k, False)
    err = np.abs(fast - cut)
    worst = np.argmax(err / np.maximum(np.abs(cut), 1e-300))
    assert (err <= 4 * EPS * np.abs(cut)).all(), (lam[worst], fast[worst], cut[worst])
    # Four lanes at a time: the same bits, signed zeros included.
    lanes = probe.gamma_lanes(lam, k)
    for part in (np.real, np.imag):
        np.testing.assert_array_equal(part(lanes), part(fast))
        np.testing.assert_array_equal(np.signbit(part(lanes)), np.signbit(part(fast)))


@pytest.mark.slow
def test_tables_are_the_generators_output():
    header = ROOT / "src" / "near_interface" / "_fast_bessel_tables_inline.hpp"
    text = runpy.run_path(str(ROOT / "tools" / "make_fast_bessel_tables.py"))["header_text"]()
    assert header.read_text() == text
