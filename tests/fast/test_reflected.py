"""The reflected families, both points in one medium (``placement="above"``:
z, zp >= 0 in the upper medium; ``"below"``: z, zp <= 0 in the lower one),
held to references that need no formula of the engine:

- mpmath on two contours of its own (tests/reference/reflected.json, from
  tests/reference/make_reflected_reference.py, which derives the kernels from
  the interface conditions), at three tolerances, every estimate covering its
  error;
- the interface conditions: at z = 0 the across rows and the reflected rows
  of the same source meet as the fields of a vertical and a horizontal dipole
  must (k^2 Pi_z, dPi_z/dz, k^2 Pi_x and div Pi continuous), with the direct
  wave in closed form;
- the algebraic identity: a reflected row is an across row at heights
  (z + zp, 0) or (0, z + zp) less a closed form;
- the limits: one medium (nothing reflected), a metal-like ground (images of a
  perfect conductor) and the quasi-static range (images weighted by
  (k_m^2 - k_p^2) / (k_m^2 + k_p^2));
- reciprocity: the reversed block (source above, observer below) is the across
  row with the heights exchanged and components 3 and 5 traded, against its
  own mpmath values.

Identities compare both sides relative to the largest modulus among their
terms, so that a side that is a small difference of large terms is held to
what the terms allow.
"""

import math

import numpy as np
import pytest

from near_interface import six_pairs
from support.accuracy import assert_rel_close, rel_error
from support.closed_forms import one_medium
from support.references import (by_media, case_args, case_values, generator, load_family,
                                load_table)

K_P = 2 * np.pi
# epsilon of the media of the random identity pairs
MEDIA = {"wet ground": 30 - 20j, "sea water": 81 - 71900j, "lossless": 9 + 0j,
         "negative": -5 - 1j}
# The components of the reversed block in the across row's order.
SWAP = [0, 1, 2, 5, 4, 3]
# Engine tolerance of the identity tests, and what the identities are held to.
IDENTITY_RTOL, IDENTITY_TOL = 1e-12, 1e-9


def k_medium(eps):
    return complex(K_P * np.sqrt(complex(eps)))


def rows_of(k_m, pairs, placement, rtol=IDENTITY_RTOL):
    """Rows of the pairs (rho, z, zp) from the fast method, k_p = 2 pi."""
    rho, z, zp = np.asarray(pairs, dtype=float).reshape(-1, 3).T
    return six_pairs(K_P, k_m, rho, z, zp, method="fast", rtol=rtol, placement=placement)


def assert_identity(lhs, rhs, terms, tol, inputs):
    """|lhs - rhs| <= tol times the largest modulus of lhs, rhs and the
    terms they are formed from, element-wise; (n,) arrays."""
    scale = np.max(np.abs(np.array([lhs, rhs, *terms])), axis=0)
    err = np.abs(lhs - rhs) / scale
    worst = int(np.argmax(err))
    assert err[worst] <= tol, (
        f"identity off by {err[worst]:.2e} > {tol:.0e} at {inputs[worst]}: "
        f"{lhs[worst]!r} against {rhs[worst]!r}")


# ------------------------------------------------------------ the stored table


def test_table_holds_the_generators_cases_cross_checked():
    gen = generator("make_reflected_reference.py")
    table = load_table("reflected.json")
    assert table["disagreements"] == []
    assert [(c["medium"], c["family"], c["rho"], c["z"], c["zp"]) for c in table["cases"]] == [
        c[:5] for c in gen.CASES]
    for c in table["cases"]:
        assert (c["k_p"], complex(*c["k_m"])) == gen.wavenumbers(c["medium"])
        values = [complex(*v) for v in c["values"]]
        assert all(math.isfinite(abs(v)) for v in values) and max(map(abs, values)) > 1e-290
        assert c["xcheck"] <= 1e-12 and c["quad_error_estimate"] <= 1e-12, c["note"]


# ------------------------------------------------------------ against mpmath


@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
@pytest.mark.parametrize("placement", ["above", "below"])
def test_family_matches_mpmath_and_its_estimates_cover_the_error(placement, rtol):
    for (k_p, k_m), cases in by_media(load_family("reflected.json", placement)).items():
        pairs = np.array([case_args(c)[2:] for c in cases])
        ref = np.array([case_values(c) for c in cases])
        rows, err = six_pairs(k_p, k_m, *pairs.T, method="fast", rtol=rtol,
                              placement=placement, return_error=True)
        inputs = [(k_m, *p) for p in pairs.tolist()]
        assert_rel_close(rows, ref, 10 * rtol, inputs=inputs)
        short = np.abs(rows - ref) > err
        assert not short.any(), (pairs[short.any(axis=1)], (np.abs(rows - ref) / err)[short])


def test_reversed_block_is_the_across_row_with_heights_exchanged():
    for (k_p, k_m), cases in by_media(load_family("reflected.json", "reversed")).items():
        pairs = np.array([case_args(c)[2:] for c in cases])
        ref = np.array([case_values(c) for c in cases])
        rho, z_below, h_above = pairs.T
        rows = six_pairs(k_p, k_m, rho, h_above, z_below, method="fast", rtol=1e-10)
        assert_rel_close(rows[:, SWAP], ref, 1e-9, inputs=[(k_m, *p) for p in pairs.tolist()])


# ------------------------------------------------------------ identities


def random_pairs(depth, n, seed):
    """n (rho, h) pairs: heights h from 0 to depth, the first pair with both
    points on the interface, rho from 0.01 to 20 wavelengths but for two
    pairs within depth (where the direct wave of a lossy medium still counts)."""
    rng = np.random.default_rng(seed)
    rho = 10 ** rng.uniform(-2, 1.3, n)
    rho[1:3] = depth * rng.uniform(0.1, 1, 2)
    h = depth * rng.uniform(0, 1, n)
    h[0] = 0.0
    return rho, h


@pytest.mark.parametrize("name", MEDIA)
def test_source_below_meets_the_across_rows_at_the_interface(name):
    k_m = k_medium(MEDIA[name])
    # sources within a few skin depths, where the values stay well above underflow
    depth = min(0.5, 3 / abs(k_m.imag)) if k_m.imag else 0.5
    rho, h = random_pairs(depth, 6, seed=11 + list(MEDIA).index(name))
    pairs = np.column_stack([rho, 0 * rho, -h])
    i, b = rows_of(k_m, pairs, "across").T, rows_of(k_m, pairs, "below").T
    om = one_medium(k_m, rho, 0.0, -h).T
    g, d2g = om[0], -k_m**2 * om[4]
    kp2, km2 = K_P**2, k_m**2
    inputs = [(name, *p) for p in pairs.tolist()]
    for lhs, rhs, terms in [
        (i[0], g + b[0], [g, b[0]]),                            # k^2 Pi_x
        (kp2 * i[1], g + km2 * b[1], [g, km2 * b[1]]),          # k^2 Pi_z, vertical dipole
        (km2 * i[4], -d2g + km2 * b[4], [d2g, km2 * b[4]]),     # dPi_z/dz, d/dzp of it
        (i[2], b[2], []),                                       # k^2 Pi_z, horizontal dipole
        (i[5], b[5], []),                                       # its d/dzp
        (km2 / kp2 * (i[0] + i[3]), g + b[0] + b[3], [km2 / kp2 * i[0], km2 / kp2 * i[3],
                                                      g, b[0], b[3]]),  # div Pi
    ]:
        assert_identity(lhs, rhs, terms, IDENTITY_TOL, inputs)


@pytest.mark.parametrize("name", MEDIA)
def test_source_above_meets_the_reversed_rows_at_the_interface(name):
    k_m = k_medium(MEDIA[name])
    rho, h = random_pairs(0.5, 6, seed=21 + list(MEDIA).index(name))
    # The reversed block at (rho, z = 0, h) is the across row at (rho, h, 0)
    # with 3 and 5 traded; its component 3 is the across row's 5.
    c = rows_of(k_m, np.column_stack([rho, h, 0 * rho]), "across")[:, SWAP].T
    a = rows_of(k_m, np.column_stack([rho, 0 * rho, h]), "above").T
    om = one_medium(K_P, rho, h, 0.0).T
    g, d2g = om[0], -K_P**2 * om[4]
    kp2, km2 = K_P**2, k_m**2
    inputs = [(name, r, 0.0, x) for r, x in zip(rho, h)]
    for lhs, rhs, terms in [
        (c[0], g + a[0], [g, a[0]]),
        (km2 * c[1], g + kp2 * a[1], [g, kp2 * a[1]]),
        (kp2 * c[4], -d2g + kp2 * a[4], [d2g, kp2 * a[4]]),
        (c[2], a[2], []),
        (c[5], a[5], []),
        (kp2 / km2 * (c[0] + c[3]), g + a[0] + a[3], [kp2 / km2 * c[0], kp2 / km2 * c[3],
                                                      g, a[0], a[3]]),
    ]:
        assert_identity(lhs, rhs, terms, IDENTITY_TOL, inputs)


# (placement, eps, (rho, z, zp) pairs off the interface)
ALGEBRAIC = [
    ("above", 30 - 20j, [(0.0, 0.3, 0.2), (1.0, 0.05, 0.15), (7.0, 1.0, 0.5)]),
    ("above", -5 - 1j, [(3.0, 0.1, 0.05), (0.2, 0.4, 0.4)]),
    ("below", 30 - 20j, [(0.0, -0.2, -0.1), (1.0, -0.05, -0.15), (7.0, -0.1, -0.05)]),
    ("below", 81 - 71900j, [(0.01, -5e-4, -5e-4), (2.0, -1e-3, -2e-3)]),
]


@pytest.mark.parametrize("placement, eps, pairs", ALGEBRAIC,
                         ids=[f"{p}-{e}" for p, e, _ in ALGEBRAIC])
def test_reflected_row_is_an_across_row_at_the_summed_height_less_a_closed_form(
        placement, eps, pairs):
    k_m = k_medium(eps)
    rho, z, zp = np.array(pairs).T
    s = z + zp
    if placement == "above":
        at, om = np.column_stack([rho, s, 0 * s]), one_medium(K_P, rho, s, 0.0)
        cols, ratio = [0, 1, 2, 3, 4, 3], k_m**2 / K_P**2
    else:
        at, om = np.column_stack([rho, 0 * s, s]), one_medium(k_m, rho, 0.0, s)
        cols, ratio = [0, 1, 2, 5, 4, 5], K_P**2 / k_m**2
    across = rows_of(k_m, at, "across")[:, cols] * [1, ratio, 1, 1, 1, 1]
    family = rows_of(k_m, pairs, placement)
    for q in range(6):
        assert_identity(family[:, q], across[:, q] - om[:, q], [across[:, q], om[:, q]],
                        IDENTITY_TOL, pairs)


# ------------------------------------------------------------ limits


@pytest.mark.parametrize("placement, pairs", [
    ("above", [(0.0, 0.3, 0.2), (0.01, 0.0, 0.0), (2.0, 0.1, 0.0), (30.0, 0.5, 1.0)]),
    ("below", [(0.0, -0.3, -0.2), (0.01, 0.0, 0.0), (2.0, -0.1, 0.0), (30.0, -0.5, -1.0)]),
])
def test_one_medium_reflects_nothing(placement, pairs):
    rows = rows_of(complex(K_P), pairs, placement, rtol=1e-10)
    direct = one_medium(K_P, *np.array(pairs).T)
    assert (np.abs(rows).max(axis=1) <= 1e-10 * np.abs(direct).max(axis=1)).all(), rows


# Off grazing incidence the metal-like ground's images hold to O(k_p / |k_m|)
# (1e-3 here; up to 4.5e-3 on these pairs). Along the interface its surface
# wave adds about 2.5e-3 sqrt(k_p rho) to component 1 (1e-2 at rho = 3), so
# no pair grazes it.
METAL_PAIRS = [(0.0, 0.1, 0.2), (0.5, 0.1, 0.2), (2.0, 0.5, 1.0), (20.0, 5.0, 5.0)]


def test_metal_like_ground_gives_the_images_of_a_perfect_conductor():
    rows = rows_of(k_medium(-1e6j), METAL_PAIRS, "above")
    rho, z, zp = np.array(METAL_PAIRS).T
    om = one_medium(K_P, rho, z + zp, 0.0)
    assert_rel_close(rows[:, [0, 1, 4]], np.column_stack([-om[:, 0], om[:, 1], -om[:, 4]]),
                     1e-2, inputs=METAL_PAIRS)


# |k_m| R' from 2e-3 to 2e-2 at epsilon = -1e5 i: the images hold to within
# |k_m| R' (the spectrum below lam ~ |k_m|, where gamma ~ lam fails).
QUASI_STATIC = [
    ("above", [(6e-7, 5e-7, 3e-7), (6e-6, 5e-6, 3e-6), (0.0, 1e-5, 0.0), (1e-5, 0.0, 0.0)]),
    ("below", [(6e-7, -5e-7, -3e-7), (6e-6, -5e-6, -3e-6), (0.0, -1e-5, 0.0), (1e-5, 0.0, 0.0)]),
]


@pytest.mark.parametrize("placement, pairs", QUASI_STATIC)
def test_quasi_static_range_gives_weighted_images(placement, pairs):
    k_m = k_medium(-1e5j)
    rows = rows_of(k_m, pairs, placement)
    rho, z, zp = np.array(pairs).T
    s = z + zp
    r = np.hypot(rho, s)
    w = (k_m**2 - K_P**2) / (k_m**2 + K_P**2)
    dd = (2 * s**2 - rho**2) / r**5
    if placement == "above":
        got = rows[:, [1, 3, 5, 4]] * [K_P**2, 1, 1, K_P**2]
        images = np.column_stack([w / r, -w / r, -w / r, w * dd])
    else:
        got = rows[:, [1, 3, 5, 4]] * [k_m**2, 1, 1, k_m**2]
        images = np.column_stack([-w / r, w / r, w / r, -w * dd])
    err = rel_error(got, images)
    assert (err <= 2 * abs(k_m) * r[:, None]).all(), (pairs, err)
