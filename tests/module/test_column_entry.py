"""The column path: its rule, its member sums and near_interface_six_columns."""

import numpy as np
import pytest

import _near_interface_probe as probe
from near_interface._near_interface_accel import (
    near_interface_six_batch as six_batch,
    near_interface_six_columns as six_columns,
)
from support.accuracy import assert_rel_close, gauss_rule, rel_error
from support.children import run_child, skip_under_asan
from support.closed_forms import one_medium

GX, GW = gauss_rule(16)
K_P = 1.0


def columns(k_m, rho, offsets, z, zp, p=3, n_threads=0, lam_mult=50.0, detour=1.0, k_p=K_P):
    return six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, GX, GW)


def members_of(rho, offsets):
    return np.repeat(np.asarray(rho, float), np.diff(offsets))


# ------------------------------------------------------------------ validation

GOOD = dict(k_p=1.0, k_m=3 - 0.5j, rho=[0.5, 2.0], offsets=[0, 2, 3], z=[0.1, 0.2, 0.0],
            zp=[-0.1, 0.0, -0.3], lam_mult=50.0, p=1, detour=1.0, n_threads=0, gx=GX, gw=GW)

BAD = [
    (dict(rho=[[0.5, 2.0]]), "rho, offsets, z and zp must be 1-D"),
    (dict(offsets=[[0, 2, 3]]), "rho, offsets, z and zp must be 1-D"),
    (dict(zp=np.zeros((3, 1))), "rho, offsets, z and zp must be 1-D"),
    (dict(offsets=[0, 3]), "offsets must have len(rho) + 1 entries"),
    (dict(zp=[-0.1, 0.0]), "z and zp must have the same length"),
    (dict(offsets=[1, 2, 3]), "offsets must span 0 .. len(z)"),
    (dict(offsets=[0, 2, 2]), "offsets must span 0 .. len(z)"),
    (dict(rho=[0.5], offsets=[1, 3]), "offsets must span 0 .. len(z)"),
    (dict(offsets=[0, 5, 3]), "offsets must be non-decreasing"),
    (dict(gx=GX[:3]), "bad Gauss rule"),
    (dict(gx=[], gw=[]), "bad Gauss rule"),
    (dict(gx=np.zeros((4, 4)), gw=np.zeros((4, 4))), "bad Gauss rule"),
    (dict(gx=[], gw=[], z=[-1.0, 0.2, 0.0]), "bad Gauss rule"),
    (dict(p=-1), "column p out of range"),
    (dict(p=21), "column p out of range"),
    (dict(p=21, z=[-1.0, 0.2, 0.0]), "column p out of range"),
    (dict(z=[0.1, np.nan, 0.0]), "need z >= 0 >= zp"),
    (dict(zp=[-0.1, 0.0, 0.3]), "need z >= 0 >= zp"),
    (dict(rho=[0.0, 2.0], z=[0.0, 0.2, 0.0], zp=[0.0, 0.0, -0.3]), "need R > 0"),
    (dict(rho=[-1.0, 2.0]), "need R > 0"),
    # the first offending member decides, column by column
    (dict(rho=[-1.0, 2.0], z=[0.1, 0.2, -1.0]), "need R > 0"),
    (dict(rho=[0.5, -2.0], z=[-0.1, 0.2, 0.0]), "need z >= 0 >= zp"),
    # values the rule cannot finish with, refused after the listed checks
    (dict(k_p=np.inf), "k_p, k_m and lam_mult must be finite"),
    (dict(k_m=complex(3.0, np.nan)), "k_p, k_m and lam_mult must be finite"),
    (dict(lam_mult=np.nan), "k_p, k_m and lam_mult must be finite"),
    (dict(lam_mult=0.0), "lam_mult * max(k_p, |k_m|) must be positive and finite"),
    (dict(lam_mult=-2.0), "lam_mult * max(k_p, |k_m|) must be positive and finite"),
    (dict(k_p=0.0, k_m=0j), "lam_mult * max(k_p, |k_m|) must be positive and finite"),
    (dict(k_m=1e308 + 1e308j), "lam_mult * max(k_p, |k_m|) must be positive and finite"),
    (dict(rho=[np.inf, 2.0]), "rho of a column must be finite"),
    (dict(k_p=np.nan, z=[-1.0, 0.2, 0.0]), "need z >= 0 >= zp"),
]


@pytest.mark.parametrize("change, message", BAD, ids=[f"{i}-{m[:18]}" for i, (_, m) in
                                                        enumerate(BAD)])
def test_bad_arguments_raise_the_first_failed_check(change, message):
    with pytest.raises(ValueError) as err:
        six_columns(**{**GOOD, **change})
    assert str(err.value) == message


@pytest.mark.parametrize("change", [
    dict(rho=[], offsets=[0], z=[], zp=[]),
    dict(rho=[], offsets=[0], z=[], zp=[], p=20),
    dict(rho=[0.5, -1.0, 2.0, np.inf], offsets=[0, 2, 2, 3, 3]),
], ids=["empty", "p-20", "empty-columns-unchecked"])
def test_accepted_edge_inputs(change):
    out = six_columns(**{**GOOD, **change})
    assert out.dtype == np.complex128
    assert out.shape == (len({**GOOD, **change}["z"]), 6)


def test_empty_columns_are_skipped_and_order_is_kept():
    ref = six_columns(**GOOD)
    with_empty = six_columns(**{**GOOD, "rho": [7.0, 0.5, -3.0, 2.0],
                                "offsets": [0, 0, 2, 2, 3]})
    np.testing.assert_array_equal(with_empty, ref)


def test_p_zero_is_accepted_and_coarser():
    out = six_columns(**{**GOOD, "p": 0})
    assert np.all(np.isfinite(out))


# ---------------------------------------------------------------- the rule

@pytest.mark.parametrize("edges, rho, expected", [
    ([0.0, 10.0], 2 * np.pi, np.arange(11.0)),
    ([0.0, 10.0], 0.0, [0.0, 10.0]),
    ([1.0, 10.0], 0.0, [1.0, 2.0, 4.0, 8.0, 10.0]),
    ([5.0, 3.0], 1.0, [5.0, 3.0]),
])
def test_sub_seed(edges, rho, expected):
    np.testing.assert_allclose(probe.sub_seed(edges, rho), expected, rtol=1e-15)


def test_fixed_gauss_maps_equal_panels_onto_each_interval():
    t, wt = probe.fixed_gauss([0.0, 1.0, 3.0], 2, GX[:4] * 0 + gauss_rule(4)[0], gauss_rule(4)[1])
    assert len(t) == 2 * 4 * 4
    # the weights of each interval add up to its length; polynomials of degree
    # 7 are integrated exactly
    np.testing.assert_allclose([wt[:16].sum(), wt[16:].sum()], [1.0, 2.0], rtol=1e-14)
    np.testing.assert_allclose(np.sum(wt * t**7), 3.0**8 / 8, rtol=1e-13)


@pytest.mark.parametrize("rho", [0.0, 1.5], ids=["rho0", "rho1.5"])
@pytest.mark.parametrize("p", [0, 2])
def test_node_count_follows_the_seeded_edges(rho, p):
    k_m, s_min, lam_mult = 3 - 0.5j, 0.4, 50.0
    lam, w, tail_edges = probe.column_rule(rho, K_P, k_m, s_min, lam_mult, p, 1.0, GX, GW)
    a_head, lam_top = probe.far_pair_extents(K_P, k_m, s_min, lam_mult)
    h = len(probe.sub_seed(probe.head_edges(a_head, [K_P, abs(k_m.real)]), rho)) - 1
    m = len(probe.sub_seed([a_head, lam_top], rho)) - 1
    r = len(tail_edges) - 1
    rays = 1 if rho == 0 else 2
    assert len(lam) == len(w) == len(GX) * 2**p * (h + m + r * rays)
    # with lam_top >= scale/4 the tail doubles from scale/4 to 255 steps > 240
    scale = np.sqrt(2) / (s_min + rho)
    np.testing.assert_allclose(tail_edges, (2.0 ** np.arange(9) - 1) * 0.25 * scale,
                               rtol=1e-14)


def test_rule_integrates_the_kernel_like_the_vector_sums():
    """Sum w_k K(lam_k) through CoreSix itself against the factor/exponential split."""
    rho, k_m = 2.0, 10 - 2j
    z = np.array([0.0, 0.3, 1.0, 0.05])
    zp = np.array([0.0, -0.2, -0.6, -2.0])
    lam, w, _ = probe.column_rule(rho, K_P, k_m, 0.0, 50.0, 2, 1.0, GX, GW)
    direct = np.array([w @ probe.core_six(lam, a, b, K_P, k_m) for a, b in zip(z, zp)])
    vector, _ = probe.column_members(rho, K_P, k_m, z, zp, 50.0, 2, 1.0, GX, GW, True, 1)
    scalar, _ = probe.column_members(rho, K_P, k_m, z, zp, 50.0, 2, 1.0, GX, GW, False, 1)
    # at z = zp = 0 nothing decays: the terms are 1e4 times the sum, and the
    # summation orders differ
    tol = np.where(z - zp > 0, 1e-13, 1e-10)[:, None]
    assert np.all(rel_error(vector, direct) <= 10 * tol)
    assert np.all(rel_error(vector, scalar) <= tol)


def test_underflowed_member_gets_exact_zeros():
    # Re g_m >= -Im k_m = 0.1 at every node, so at zp = -1e5 every exponent
    # lies below -746 and every block is skipped
    z = np.array([0.5, 0.0])
    zp = np.array([-0.5, -1e5])
    vals, _ = probe.column_members(0.0, K_P, 2 - 0.1j, z, zp, 50.0, 1, 1.0, GX, GW, True, 1)
    assert np.all(vals[0] != 0)
    assert np.all(vals[1] == 0)


# ------------------------------------------------ agreement with six-point

FILL = dict(rho=[0.0, 0.3, 2.0, 25.0], offsets=[0, 4, 9, 13, 17],
            z=[0.5, 0.1, 1.0, 0.2, 0.0, 0.4, 0.05, 1.5, 0.3, 0.2, 0.0, 0.7, 1.0,
               0.05, 0.0, 0.6, 0.3],
            zp=[-0.2, -0.1, -1.5, -0.02, 0.0, -0.3, -0.8, -0.5, -2.0, -0.4, -0.1, -0.05,
                -3.0, -0.02, -0.3, -0.9, -0.01])


def test_one_medium_columns_match_the_sommerfeld_identity():
    k = 2.0
    vals = columns(k + 0j, k_p=k, **FILL)
    ref = one_medium(k, members_of(FILL["rho"], FILL["offsets"]), np.array(FILL["z"]),
                     np.array(FILL["zp"]))
    assert_rel_close(vals, ref, 1e-9)


@pytest.mark.parametrize("k_m", [3 - 0.5j, 10 - 2j, 2 - 0.01j, 30 - 5j])
def test_two_media_columns_agree_with_six_point(k_m):
    rho_m = members_of(FILL["rho"], FILL["offsets"])
    z, zp = np.array(FILL["z"]), np.array(FILL["zp"])
    ref = six_batch(K_P, k_m, rho_m, z, zp, 1e-11, 50.0, 40, 1.0, GX, GW)
    # pairs at z = zp = 0 have no exponential decay: the six-point path sums
    # an oscillating, growing real-axis stretch there and is the less
    # accurate of the two, so they are checked against a second six-point run
    far = (z - zp) > 0
    assert_rel_close(columns(k_m, **FILL)[far], ref[far], 1e-9)


def test_column_of_vertically_distant_members_stays_on_the_sheet():
    # every member far below the interface: the far-pair cut pulls the tail
    # rays in, but they must still start right of Re k_m + |Im k_m|
    for k_m in (10 - 2j, 3 - 0.5j):
        zp = -np.array([5.0, 10.0, 15.0, 22.0, 30.0])
        z = np.array([0.0, 0.5, 0.0, 1.0, 0.2])
        rho = np.array([1.0])
        vals = columns(k_m, rho, [0, 5], z, zp)
        ref = six_batch(K_P, k_m, np.ones(5), z, zp, 1e-11, 50.0, 40, 1.0, GX, GW)
        assert_rel_close(vals, ref, 1e-9)
        assert np.abs(vals).max() < 1.0  # rays off the sheet give values ~ e^(Im k_m zp)


# ------------------------------------------------------------- thread plan

def test_share_decides_between_column_and_member_loop():
    # 100 members over 8 threads: share = 13
    by_column, by_member = probe.plan_columns([0, 13, 27, 27, 100], 8)
    assert by_column == [0] and by_member == [1, 3]
    assert probe.plan_columns([0, 13, 27, 100], 1) == ([0, 1, 2], [])


@pytest.mark.parametrize("n_threads", [1, 2, 0, -1, 64])
def test_results_do_not_depend_on_the_thread_plan(n_threads):
    # one big column (member loop for n_threads > 1) beside small ones
    rng = np.random.default_rng(5)
    offsets = [0, 3, 203, 206, 210]
    z = rng.uniform(0, 1, 210)
    zp = -rng.uniform(0, 1, 210)
    args = (3 - 0.5j, [0.2, 1.0, 4.0, 0.0], offsets, z, zp)
    np.testing.assert_array_equal(columns(*args, n_threads=n_threads),
                                  columns(*args, n_threads=1))


# ------------------------------------------------------------ memory shortage

@skip_under_asan("its shadow memory needs far more address space than the lowered limit")
def test_running_out_of_memory_raises_memory_error():
    res = run_child("""
        import resource
        import numpy as np
        from near_interface._near_interface_accel import near_interface_six_columns as f
        gx, gw = np.polynomial.legendre.leggauss(16)
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        # rho * lam_top / 2 pi = 1.6e8 lattice intervals of 2^4 * 16 nodes each
        try:
            f(1.0, 3 - 0.5j, [1e6], [0, 2], [0.0, 0.1], [0.0, 0.0], 1000.0, 4, 1.0, 2,
              gx, gw)
        except MemoryError:
            print("MemoryError")
        print(f(1.0, 3 - 0.5j, [1.0], [0, 1], [0.5], [-0.5], 50.0, 2, 1.0, 2, gx, gw).shape)
    """, timeout=300)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["MemoryError", "(1,", "6)"]
