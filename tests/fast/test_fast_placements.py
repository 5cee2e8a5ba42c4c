"""The fast engine's reflected placements ("above": both points in the upper
medium, "below": both in the lower one) as the engine's own entries give
them: the exact relations to the across family and its closed-form direct
terms within both rows' estimates, exact zeros with one medium, the column
entry and its shares, and the placement's argument checks. Their values
against mpmath are in test_reflected.py."""

import numpy as np
import pytest

from near_interface._fast import (check_settings, fast_box_series, fast_six_column_share,
                                  fast_six_columns, fast_six_pairs)
from support.accuracy import rel_error
from support.messages import ABOVE, BELOW, HEIGHTS, PLACEMENT, R_POS, raises

TWO_PI = 2 * np.pi
MEDIA = {"dry": 4 - 0.4j, "very lossy": 10 - 1000j, "lossless": 2.5 + 0j,
         "surface wave": -4 - 0.1j}

# Pairs on one side, as (rho, |z|, |zp|): the axis, the interface plane, both
# routes (rho up to 150 wavelengths), a near-coincident pair.
SIDE_PAIRS = np.array([(0.0, 0.2, 0.1), (0.0, 1e-3, 0.0), (0.3, 0.0, 0.0), (1.0, 0.05, 0.02),
                       (2.0, 0.3, 0.4), (8.0, 0.0, 0.01), (50.0, 0.02, 0.0),
                       (150.0, 0.01, 0.03), (1e-3, 1e-4, 2e-4)])


def image(k, rho, s):
    """e^{-i k R'} / R', R' = (rho^2 + s^2)^(1/2): the free-space term of the mirror image."""
    r = np.hypot(rho, s)
    return np.exp(-1j * k * r) / r


def on_side(placement):
    rho, a, b = SIDE_PAIRS.T
    sign = 1.0 if placement == "above" else -1.0
    return rho, sign * a, sign * b


# ------------------------------------------------------------ the across family

@pytest.mark.parametrize("medium", MEDIA, ids=str)
@pytest.mark.parametrize("placement", ["above", "below"])
def test_reflected_rows_are_the_across_rows_less_the_direct_terms(placement, medium):
    # Above, with s = z + zp: the across family at (rho, s, 0) holds the
    # direct term plus the reflected one (component 0: 2 lam / (g_p + g_m) =
    # lam / g_p (1 + R_TE); component 1: 2 lam k_m^2 / (k_p^2 D) = lam / (k_p^2
    # g_p) + the reflected part), and shares components 2 and 3; the direct
    # terms are the Sommerfeld integrals e^{-i k_p R'} / R' and that over k_p^2.
    # Below, mirrored at (rho, 0, s) with k_m, k_p swapped and component 5.
    k_p, k_m = TWO_PI, TWO_PI * np.sqrt(MEDIA[medium])
    rho, z, zp = on_side(placement)
    s = z + zp
    rtol = 1e-10
    vals, errs = fast_six_pairs(k_p, k_m, rho, z, zp, rtol, placement=placement)
    if placement == "above":
        k, ratio, same = k_p, k_m**2 / k_p**2, 3
        across, across_err = fast_six_pairs(k_p, k_m, rho, s, 0 * s, rtol)
    else:
        k, ratio, same = k_m, k_p**2 / k_m**2, 5
        across, across_err = fast_six_pairs(k_p, k_m, rho, 0 * s, s, rtol)
    expected = np.stack([across[:, 0] - image(k, rho, s),
                         ratio * across[:, 1] - image(k, rho, s) / k**2,
                         across[:, 2], across[:, same], across[:, same]], axis=1)
    got = vals[:, [0, 1, 2, 3, 5]]
    # Both rows' estimates, and the rounding of the direct term taken away.
    scaled_across_err = across_err[:, [0, 1, 2, same, same]] * [1, abs(ratio), 1, 1, 1]
    allowed = (errs[:, [0, 1, 2, 3, 5]] + scaled_across_err
               + 1e-14 * np.abs(image(k, rho, s))[:, None])
    assert (np.abs(got - expected) <= allowed).all(), np.abs(got - expected) / allowed


@pytest.mark.parametrize("placement", ["above", "below"])
def test_one_medium_reflects_nothing(placement):
    rho, z, zp = on_side(placement)
    vals, errs = fast_six_pairs(TWO_PI, TWO_PI + 0j, rho, z, zp, 1e-8, placement=placement)
    assert not vals.any() and not errs.any()


@pytest.mark.parametrize("placement", ["above", "below"])
def test_a_reflected_row_depends_on_z_plus_zp_alone(placement):
    k_p, k_m = TWO_PI, TWO_PI * np.sqrt(MEDIA["dry"])
    rho, z, zp = on_side(placement)
    vals, errs = fast_six_pairs(k_p, k_m, rho, z, zp, 1e-8, placement=placement)
    canon = (z + zp, 0 * z) if placement == "above" else (0 * z, z + zp)
    same_vals, same_errs = fast_six_pairs(k_p, k_m, rho, *canon, 1e-8, placement=placement)
    assert np.array_equal(vals, same_vals) and np.array_equal(errs, same_errs)


# ------------------------------------------------------------ columns

@pytest.mark.parametrize("medium", ["dry", "very lossy"])
@pytest.mark.parametrize("placement", ["above", "below"])
def test_columns_agree_with_the_pairs_and_shares_with_the_whole(placement, medium):
    k_p, k_m = TWO_PI, TWO_PI * np.sqrt(MEDIA[medium])
    sign = 1.0 if placement == "above" else -1.0
    a, b = np.meshgrid(np.linspace(0.0, 0.05, 7), np.linspace(0.0, 0.04, 5), indexing="ij")
    z, zp = sign * np.tile(a.ravel(), 2), sign * np.tile(b.ravel(), 2)
    rho = np.array([0.7, 30.0])
    offsets = np.array([0, a.size, 2 * a.size])
    vals, errs = fast_six_columns(k_p, k_m, rho, offsets, z, zp, 1e-8, 2, placement=placement)
    ref, ref_errs = fast_six_pairs(k_p, k_m, np.repeat(rho, a.size), z, zp, 1e-8,
                                   placement=placement)
    assert (np.abs(vals - ref) <= errs + ref_errs).all()
    assert rel_error(vals, ref).max() <= 1e-7
    one = fast_six_columns(k_p, k_m, rho, offsets, z, zp, 1e-8, 1, placement=placement)
    assert np.array_equal(one[0], vals) and np.array_equal(one[1], errs)
    share = fast_six_column_share(k_p, k_m, rho, offsets, z, zp, 1e-8, a.size + 3, 2 * a.size - 2,
                                  placement=placement)
    assert all(np.array_equal(s, w[a.size + 3:2 * a.size - 2]) for s, w in zip(share, (vals, errs)))


# ------------------------------------------------------------ argument checks

K = (TWO_PI, TWO_PI * (4 - 0.4j))


def pairs_call(placement, rho, z, zp):
    return lambda: fast_six_pairs(*K, [rho], [z], [zp], 1e-8, placement=placement)


def columns_call(placement, rho, z, zp):
    return lambda: fast_six_columns(*K, [rho], [0, 1], [z], [zp], 1e-8, 1, placement=placement)


@pytest.mark.parametrize("entry", [pairs_call, columns_call], ids=["pairs", "columns"])
@pytest.mark.parametrize("placement, rho, z, zp, message", [
    ("across", 1.0, 0.1, 0.1, HEIGHTS),
    ("above", 1.0, 0.1, -1e-300, ABOVE),
    ("above", 1.0, -0.1, 0.2, ABOVE),
    ("above", 1.0, np.nan, 0.0, ABOVE),
    ("above", 0.0, 0.0, 0.0, R_POS),
    ("above", -1.0, 0.1, 0.1, R_POS),
    ("below", 1.0, 0.0, 1e-300, BELOW),
    ("below", 1.0, 0.1, -0.2, BELOW),
    ("below", 1.0, -0.1, np.nan, BELOW),
    ("below", 0.0, -0.0, 0.0, R_POS),
    ("below", -1.0, -0.1, -0.1, R_POS),
])
def test_each_placement_checks_its_own_pair_rule(entry, placement, rho, z, zp, message):
    with raises(ValueError, message):
        entry(placement, rho, z, zp)()


@pytest.mark.parametrize("call", [
    lambda p: fast_six_pairs(*K, [1.0], [0.1], [0.1], 1e-8, placement=p),
    lambda p: fast_six_columns(*K, [1.0], [0, 1], [0.1], [0.1], 1e-8, 1, placement=p),
    lambda p: fast_six_column_share(*K, [1.0], [0, 1], [0.1], [0.1], 1e-8, 0, 1, placement=p),
    lambda p: fast_box_series(np.zeros((1, 1, 1, 6), complex), np.zeros((1, 3)), placement=p),
    lambda p: check_settings(1e-8, *K, placement=p),
], ids=["pairs", "columns", "share", "box", "settings"])
@pytest.mark.parametrize("placement", ["ABOVE", "inside", ""])
def test_an_unknown_placement_is_named_first(call, placement):
    with raises(ValueError, PLACEMENT):
        call(placement)
