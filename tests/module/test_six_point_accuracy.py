"""Accuracy of the six-point path against independent references.

References: the one-medium Sommerfeld identity in closed form, mpmath values
along a path of its own (tests/reference/make_six_point_reference.py, stored in
tests/reference/six_point.json), and Cauchy's theorem (the detour of the arch
and the split point lam_mult must not change the integrals).

Error measure: support.accuracy.rel_error, per component, floored at 1e-12 of the
row's largest value. Goal: 10 * rtol everywhere.
"""

import numpy as np
import pytest

from near_interface._near_interface_accel import near_interface_six_batch
from support.accuracy import assert_rel_close, gauss_rule
from support.closed_forms import one_medium
from support.references import by_media, case_values, load_cases

RTOLS = [1e-6, 1e-8, 1e-10]
DEPTH = 40
REFERENCE = load_cases("six_point.json")


def six(k_p, k_m, pairs, rtol, lam_mult=50.0, detour=1.0):
    gx, gw = gauss_rule(16)
    p = np.asarray(pairs, dtype=float).reshape(-1, 3)
    return near_interface_six_batch(
        k_p, complex(k_m), p[:, 0].copy(), p[:, 1].copy(), p[:, 2].copy(),
        rtol, lam_mult, DEPTH, detour, gx, gw,
    )


# ---------------------------------------------------------------- one medium

# (rho, z, zp): the axis, the interface plane, near pairs, vertically distant pairs.
ONE_MEDIUM_PAIRS = [
    (0.0, 0.5, 0.0), (0.0, 0.0, -0.5), (0.0, 1.0, -2.0), (0.0, 5.0, -25.0),
    (0.3, 0.0, 0.0), (1.0, 0.0, 0.0), (5.0, 0.0, 0.0),
    (1.0, 0.1, -0.2), (20.0, 0.5, -0.5), (300.0, 1.0, -1.0), (50.0, 0.2, 0.0),
    (1.0, 10.0, -20.0), (0.5, 0.0, -30.0), (3.0, 0.0, -15.0), (100.0, 3.0, -40.0),
]


@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("k", [1.0, 2 * np.pi])
def test_one_medium_sommerfeld_identity(k, rtol):
    got = six(k, k, ONE_MEDIUM_PAIRS, rtol)
    want = one_medium(k, *np.transpose(ONE_MEDIUM_PAIRS))
    assert_rel_close(got, want, 10 * rtol, inputs=ONE_MEDIUM_PAIRS)


# ------------------------------------------------------------- two media

def _check_against_reference(cases, rtol, lam_mult=50.0):
    for (k_p, k_m), rows in by_media(cases).items():  # one batch call per medium
        pairs = [(c["rho"], c["z"], c["zp"]) for c in rows]
        ref = np.array([case_values(c) for c in rows])
        got = six(k_p, k_m, pairs, rtol, lam_mult=lam_mult)
        inputs = [(k_p, k_m) + p for p in pairs]
        assert_rel_close(got, ref, 10 * rtol, inputs=inputs)


def test_reference_file_is_self_consistent():
    """The stored values agree with a second path of the generator's own."""
    assert 20 <= len(REFERENCE) <= 40
    assert max(c["xcheck"] for c in REFERENCE) < 1e-13


def _on_plane_large_k_rho(c):
    """Known limit 1 below: on (or within 0.1 of) the interface plane, |k_m| rho >= 50."""
    return c["z"] - c["zp"] < 0.1 and abs(complex(*c["k_m"])) * c["rho"] >= 50


ON_PLANE = [c for c in REFERENCE if _on_plane_large_k_rho(c)]


@pytest.mark.parametrize("rtol", RTOLS)
def test_two_media_against_mpmath(rtol):
    cases = REFERENCE if rtol > 1e-10 else [c for c in REFERENCE if c not in ON_PLANE]
    _check_against_reference(cases, rtol)


def test_two_media_on_plane_large_k_rho_but_component_4():
    assert len(ON_PLANE) == 3
    ref = np.array([case_values(c) for c in ON_PLANE])
    got = np.array([six(c["k_p"], complex(*c["k_m"]), [(c["rho"], c["z"], c["zp"])], 1e-10)[0]
                    for c in ON_PLANE])
    others = [0, 1, 2, 3, 5]
    assert_rel_close(got[:, others], ref[:, others], 1e-9)


@pytest.mark.xfail(reason="component 4 on the interface plane at |k_m| rho >= 50: "
                          "rounding floor 2e-9 to 7e-9")
def test_two_media_on_plane_large_k_rho_component_4():
    _check_against_reference(ON_PLANE, 1e-10)


FAR = [c for c in REFERENCE if "far pair" in c["note"]]


@pytest.mark.parametrize("lam_mult", [30.0, 50.0, 100.0])
@pytest.mark.parametrize("rtol", RTOLS)
def test_far_pairs_against_mpmath(rtol, lam_mult):
    """Vertically distant pairs, where the extents are cut and the rays start
    close to the branch point of k_m, for every lam_mult."""
    assert {c["k_m"][0] for c in FAR} >= {3.0, 10.0}
    _check_against_reference(FAR, rtol, lam_mult)


# -------------------------------------------------------------- Cauchy

CAUCHY = [
    (1.0, 3 - 0.5j, [(0.0, 0.5, -0.5), (2.0, 0.0, 0.0), (1.0, 0.3, -0.4), (30.0, 0.1, -0.1)]),
    (1.0, 10 - 2j, [(0.5, 0.0, 0.0), (3.0, 0.2, -0.3), (1.0, 0.0, -15.0), (20.0, 0.5, -0.05)]),
    (1.0, 2 - 0.01j, [(1.0, 0.0, 0.0), (10.0, 0.1, -0.1)]),
    (1.0, 30 - 5j, [(0.2, 0.0, 0.0), (2.0, 0.1, -0.1)]),
]


@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("k_p, k_m, pairs", CAUCHY)
def test_path_does_not_change_the_integrals(k_p, k_m, pairs, rtol):
    base = six(k_p, k_m, pairs, rtol)
    inputs = [(k_p, k_m) + p for p in pairs]
    for detour in (0.5, 2.0):
        assert_rel_close(six(k_p, k_m, pairs, rtol, detour=detour), base, 10 * rtol, inputs=inputs)
    assert_rel_close(six(k_p, k_m, pairs, rtol, lam_mult=30.0), base, 10 * rtol, inputs=inputs)
    # lam_mult = 100 on the interface plane at rtol 1e-10: known limit 1 below.
    keep = [i for i, p in enumerate(pairs) if rtol > 1e-10 or p[1] > p[2]]
    sub = [pairs[i] for i in keep]
    assert_rel_close(six(k_p, k_m, sub, rtol, lam_mult=100.0), base[keep], 10 * rtol,
                     inputs=[inputs[i] for i in keep])


@pytest.mark.xfail(reason="component 4 on the interface plane, lam_mult 100: floor ~2e-9")
def test_lam_mult_on_plane_at_1e_10():
    for k_p, k_m, pairs in CAUCHY:
        on = [p for p in pairs if p[1] == p[2]]
        assert_rel_close(six(k_p, k_m, on, 1e-10, lam_mult=100.0), six(k_p, k_m, on, 1e-10),
                         1e-9, inputs=on)


# ----------------------------------------------------------- known limits
#
# Two ways the path misses 10 * rtol, both on the interface plane z = zp = 0,
# where E = 1 and nothing shortens the real stretch: it runs to
# lam_top = lam_mult * max(k_p, |k_m|) and the rays start there.
#
# 1. Component 4 at large lam_top * rho. K4 grows like lam^2, so the real
#    stretch and the rays each carry up to ~1e4 times the result (k = 2 pi,
#    rho = 300: stretch 0.0153 against a result of 1.8e-6). Summing
#    J0(lam rho) over lam rho up to ~1e5 in doubles leaves ~1e-12 absolute in
#    the stretch (the same sum in numpy against mpmath differs by that much),
#    i.e. ~1e-6 relative in the result, whatever rtol and depth. The floor
#    grows with lam_mult (lam_mult 5: ~1e-10; 100: ~5e-5) and shows from about
#    |k_m| rho = 50 at lam_mult 50, or k_m = 10 - 2i, rho = 0.5 at lam_mult 100.
# 2. The error control is norm-wise: a segment is accepted when the largest
#    change of any component is below rtol times the largest component. Where
#    K4 ~ lam^2 dominates the stretch (k rho small), the much smaller
#    components 0 and 1 inherit rtol * |piece of component 4|: k = 1,
#    rho = 0.01 gives 7.5e-5 in component 0 at rtol = 1e-6 (exact to 1e-13
#    from rtol = 1e-7 on, where one more bisection level is taken).

LIMIT_1 = "component 4 on the interface plane at k rho ~ 2000: rounding floor ~7e-7"
LIMIT_2 = "norm-wise error control: component 0 at k rho = 0.01 gets ~75 rtol"


@pytest.mark.parametrize("rtol", [
    1e-6,
    pytest.param(1e-8, marks=pytest.mark.xfail(reason=LIMIT_1)),
    pytest.param(1e-10, marks=pytest.mark.xfail(reason=LIMIT_1)),
])
def test_interface_plane_large_k_rho(rtol):
    k, pairs = 2 * np.pi, [(300.0, 0.0, 0.0)]
    got, want = six(k, k, pairs, rtol), one_medium(k, *np.transpose(pairs))
    others = [0, 1, 2, 3, 5]
    assert_rel_close(got[:, others], want[:, others], 10 * rtol)
    assert_rel_close(got, want, 10 * rtol, inputs=pairs)


@pytest.mark.parametrize("rtol", [
    pytest.param(1e-6, marks=pytest.mark.xfail(reason=LIMIT_2)),
    1e-8,
    1e-10,
])
def test_interface_plane_small_k_rho(rtol):
    k, pairs = 1.0, [(0.01, 0.0, 0.0)]
    assert_rel_close(six(k, k, pairs, rtol), one_medium(k, *np.transpose(pairs)), 10 * rtol,
                     inputs=pairs)
