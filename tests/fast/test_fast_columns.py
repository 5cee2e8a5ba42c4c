"""The fast engine's column entry (fast_six_columns): its corner-member rule
against stored mpmath references and against the engine per pair, honest
error estimates, the GEMM and direct member sums at every vector width, its
memory shortage, its argument checks and shares of a column
(fast_six_column_share)."""

import numpy as np
import pytest

import _fast_probe as probe
from near_interface._fast import fast_six_column_share, fast_six_columns, fast_six_pairs
from near_interface._planner import row_errors
from support.accuracy import rel_error
from support.children import run_child, skip_under_asan
from support.messages import BUDGET, DOMAIN, RESONANCE, raises
from support.references import by_media, case_values, load_cases

PAIRS, DIRECT, GEMM = (probe.modes.index(m) for m in ("pairs", "direct", "gemm"))
TWO_PI = 2 * np.pi
WET = (TWO_PI, TWO_PI * (3 - 0.5j))
SEA = (TWO_PI, TWO_PI * (150 - 130j))


def columns(k_p, k_m, cols, rtol, n_threads=0):
    """fast_six_columns over [(rho, z, zp)] columns; rows in member order."""
    rho = [c[0] for c in cols]
    offsets = np.cumsum([0] + [len(c[1]) for c in cols])
    z = np.concatenate([c[1] for c in cols])
    zp = np.concatenate([c[2] for c in cols])
    return fast_six_columns(k_p, k_m, rho, offsets, z, zp, rtol, n_threads)


def per_pair(k_p, k_m, cols, rtol):
    rho = np.concatenate([np.full(len(c[1]), c[0]) for c in cols])
    z = np.concatenate([c[1] for c in cols])
    zp = np.concatenate([c[2] for c in cols])
    return fast_six_pairs(k_p, k_m, rho, z, zp, rtol)


def grid(z, zp):
    """All combinations of the heights z and zp, as member arrays."""
    zz, pp = np.meshgrid(z, zp, indexing="ij")
    return zz.ravel(), pp.ravel()


def assert_against_pairs(k_p, k_m, cols, rtol):
    """Every member within 10 rtol of the engine per pair at 1e-12, and
    inside its own estimate plus the pair's."""
    vals, errs = columns(k_p, k_m, cols, rtol)
    ref, ref_err = per_pair(k_p, k_m, cols, 1e-12)
    err = rel_error(vals, ref)
    assert err.max() <= 10 * rtol, np.unravel_index(err.argmax(), err.shape)
    assert (np.abs(vals - ref) <= errs + ref_err).all()
    return vals


# ------------------------------------------------------------ accuracy

REF_CASES = load_cases("six_point.json")
STEPS = np.array([0.0, 0.1, 0.3, 0.7])


@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
def test_reference_cases_as_members_of_columns(rtol):
    # Each case's pair is the corner of a 4 x 4 column at its rho: the rule
    # comes from the column's corners, and the case is checked against its
    # mpmath value, the rest against the engine per pair.
    for (k_p, k_m), group in by_media(REF_CASES).items():
        cols = [(c["rho"], *grid(c["z"] + STEPS, c["zp"] - STEPS)) for c in group]
        vals = assert_against_pairs(k_p, k_m, cols, rtol)
        first = np.cumsum([0] + [len(c[1]) for c in cols])[:-1]
        ref = np.array([case_values(c) for c in group])
        assert rel_error(vals[first], ref).max() <= 10 * rtol


@pytest.mark.parametrize("media", [WET, SEA], ids=["wet", "sea"])
@pytest.mark.parametrize("rho", [0.0, 0.02, 0.4, 3.0])
def test_columns_far_apart_vertically(media, rho):
    # Heights over three decades: the rays take an angle between the closest
    # and the farthest member's, and the rule must serve both.
    z = np.array([0.0, 0.01, 0.1, 0.5, 1.0, 3.0])
    zp = -np.array([0.002, 0.05, 0.3, 1.0, 2.5])
    assert_against_pairs(*media, [(rho, *grid(z, zp))], 1e-8)


def test_scattered_members_take_the_direct_sums():
    # Distinct z and zp for every member: the grid would be 40 x 40 for 40
    # members, so each member is summed directly.
    rng = np.random.default_rng(8)
    z, zp = rng.uniform(0, 0.6, 40), -rng.uniform(0, 0.6, 40)
    assert probe.column_sums(*WET, 0.5, z, zp, 1e-8, 4)["mode"] == DIRECT
    assert_against_pairs(*WET, [(0.5, z, zp)], 1e-8)


def test_small_and_repeated_columns_go_per_pair_and_repeat_rows():
    # Few distinct members: per pair, each distinct member once and its
    # duplicates copied; rows follow the members' order.
    z = np.array([0.3, 0.1, 0.3, 0.1, 0.0])
    zp = np.array([-0.2, -0.2, -0.2, -0.2, -0.4])
    cols = [(1.0, z, zp), (0.0, z[:2], zp[:2])]
    vals, errs = columns(*WET, cols, 1e-8)
    ref, ref_err = per_pair(*WET, cols, 1e-8)
    np.testing.assert_array_equal(vals, ref)
    np.testing.assert_array_equal(errs, ref_err)
    assert probe.column_sums(*WET, 1.0, z, zp, 1e-8, 4)["mode"] == PAIRS


# ------------------------------------------------------------ member sums

@pytest.mark.parametrize("width", probe.widths)
@pytest.mark.parametrize("media, rho", [(WET, 0.3), (WET, 0.0), (SEA, 0.05), (WET, 12.0)],
                         ids=["wet", "wet-rho0", "sea", "wet-cuts"])
def test_gemm_and_direct_sums_agree_to_rounding(width, media, rho):
    rng = np.random.default_rng(int(rho * 100) + width)
    z, zp = grid(rng.uniform(0.01, 0.5, 11), -rng.uniform(0.01, 0.5, 7))
    out = probe.column_sums(*media, rho, z, zp, 1e-8, width)
    assert out["mode"] == GEMM and out["nodes"] > 0
    assert rel_error(out["gemm"], out["direct"]).max() <= 1e-13


def test_vector_widths_agree_to_rounding():
    if probe.widths != (4, 8):
        pytest.skip("the CPU has no AVX-512")
    z, zp = grid(np.linspace(0.0, 0.4, 9), -np.linspace(0.02, 0.3, 6))
    four, eight = (probe.column_sums(*WET, 0.7, z, zp, 1e-8, w) for w in (4, 8))
    assert four["nodes"] == eight["nodes"]
    assert rel_error(four["gemm"], eight["direct"]).max() <= 1e-13


# ------------------------------------------------------------ memory, budget

# A child that limits its address space to what it uses after a first call
# (thread pool and arenas in place) plus HEADROOM MiB, then fills one wet-ground
# column of two z by NZP zp (rule of about 210 nodes) and prints the outcome.
MEMORY_CHILD = """
    import resource
    import numpy as np
    from near_interface._fast import fast_six_columns as f, fast_six_pairs
    nzp, headroom = NZP, HEADROOM
    z = np.repeat([0.1, 0.2], nzp)
    zp = -np.tile(np.linspace(0.01, 1.0, nzp), 2)
    f(1.0, 3 - 0.5j, [0.5], [0, 2], [0.1, 0.2], [-0.1, -0.2], 1e-8, 2)
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (headroom << 20),) * 2)
    try:
        v = f(1.0, 3 - 0.5j, [0.5], [0, 2 * nzp], z, zp, 1e-8, 2)[0]
        i = [0, nzp - 1, nzp, 2 * nzp - 1]
        ref = fast_six_pairs(1.0, 3 - 0.5j, [0.5] * 4, z[i], zp[i], 1e-10)[0]
        print("rows", np.abs(v[i] - ref).max() / np.abs(ref).max())
    except MemoryError:
        print("MemoryError")
    print(f(1.0, 3 - 0.5j, [0.5], [0, 1], [0.5], [-0.5], 1e-8, 2)[0].shape)
"""


needs_address_space = skip_under_asan(
    "its shadow memory needs far more address space than the lowered limit")


def memory_child(nzp, headroom):
    res = run_child(MEMORY_CHILD.replace("NZP", str(nzp)).replace("HEADROOM", str(headroom)),
                    timeout=300)
    assert res.returncode == 0, res.stderr
    return res.stdout.split()


@needs_address_space
def test_running_out_of_memory_raises_memory_error():
    # The packed exponentials of 4 x 10^4 zp take ~130 MB, past the 64 MiB
    # left; the next call works.
    assert memory_child(40_000, 64) == ["MemoryError", "(1,", "6)"]


@needs_address_space
def test_a_column_past_the_table_cap_takes_the_direct_sum():
    # 3 x 10^5 zp would need a GEMM table of ~1 GB; the direct sum needs
    # none and fits in 512 MiB.
    outcome, err, *_ = memory_child(300_000, 512)
    assert outcome == "rows" and float(err) < 1e-7


def test_a_pair_beyond_the_budget_raises():
    # as in the engine's own test: a point as high as it is far, rho = 1e6
    with raises(RuntimeError, BUDGET):
        fast_six_columns(1.0, 3.0 - 0.5j, [1.0, 1e6], [0, 1, 2], [0.0, 1e6], [-0.1, 0.0],
                         1e-8, 0)


# ------------------------------------------------------------ arguments

GOOD = dict(k_p=1.0, k_m=3 - 0.5j, rho=[0.5, 2.0], offsets=[0, 2, 3], z=[0.1, 0.2, 0.0],
            zp=[-0.1, 0.0, -0.3], rtol=1e-8, n_threads=0)
ONE_D = "rho, offsets, z and zp must be 1-D"

BAD = [
    (dict(rho=[[0.5, 2.0]]), ONE_D),
    (dict(offsets=[[0, 2, 3]]), ONE_D),
    (dict(zp=np.zeros((3, 1))), ONE_D),
    (dict(offsets=[0, 3]), "offsets must have len(rho) + 1 entries"),
    (dict(zp=[-0.1, 0.0]), "z and zp must have the same length"),
    (dict(offsets=[1, 2, 3]), "offsets must span 0 .. len(z)"),
    (dict(offsets=[0, 5, 3]), "offsets must be non-decreasing"),
    (dict(z=[0.1, np.nan, 0.0]), "need z >= 0 >= zp"),
    (dict(zp=[-0.1, 0.0, 0.3]), "need z >= 0 >= zp"),
    (dict(rho=[0.0, 2.0], z=[0.0, 0.2, 0.0], zp=[0.0, 0.0, -0.3]), "need R > 0"),
    (dict(rho=[-1.0, 2.0]), "need R > 0"),
    (dict(rho=[np.inf, 2.0]), "rho of a column must be finite"),
    # the pairs come before rtol and the media
    (dict(rtol=0.5, k_m=3 + 0.5j, z=[-1.0, 0.2, 0.0]), "need z >= 0 >= zp"),
    (dict(rtol=1e-15), "rtol out of range"),
    (dict(rtol=np.nan, k_m=3 + 0.5j), "rtol out of range"),
    (dict(k_m=3 + 0.5j), DOMAIN),
    (dict(k_p=0.0), DOMAIN),
    (dict(k_p=3.0, k_m=1e-6 - 3j), RESONANCE),
]


@pytest.mark.parametrize("change, message", BAD, ids=[m[:24] for _, m in BAD])
def test_bad_arguments_raise_the_first_failed_check(change, message):
    with pytest.raises(ValueError) as err:
        fast_six_columns(**{**GOOD, **change})
    assert str(err.value) == message


def test_empty_columns_are_skipped_and_order_is_kept():
    vals, errs = fast_six_columns(**GOOD)
    with_empty = fast_six_columns(**{**GOOD, "rho": [7.0, 0.5, -3.0, 2.0, np.inf],
                                     "offsets": [0, 0, 2, 2, 3, 3]})
    np.testing.assert_array_equal(with_empty[0], vals)
    np.testing.assert_array_equal(with_empty[1], errs)
    empty = fast_six_columns(**{**GOOD, "rho": [], "offsets": [0], "z": [], "zp": []})
    assert empty[0].shape == (0, 6) and empty[0].dtype == complex
    assert empty[1].shape == (0, 6) and empty[1].dtype == float


# ------------------------------------------------------------ rows in place

def _three_modes():
    """Columns of each mode: GEMM, direct sums and per pair (with repeats)."""
    return [(0.3, *grid(np.linspace(0.0, 1.0, 40), -np.linspace(0.01, 0.5, 30))),
            (0.6, np.linspace(0.0, 0.6, 300), -np.linspace(0.0, 0.6, 300)[::-1]),
            (1.0, np.array([0.3, 0.1, 0.3, 0.1, 0.0]), np.array([-0.2, -0.2, -0.2, -0.2, -0.4]))]


@pytest.mark.parametrize("n_threads", [1, 4])
def test_rows_written_in_place_are_the_returned_rows(n_threads):
    # Member i's row goes to row at[i] of the fill's arrays, with its errors
    # or what a fill without them keeps (row_errors); the other rows stay
    # untouched.
    cols = _three_modes()
    vals, errs = columns(*WET, cols, 1e-8, n_threads)
    n = len(vals)
    rho = [c[0] for c in cols]
    offsets = np.cumsum([0] + [len(c[1]) for c in cols])
    z, zp = (np.concatenate([c[k] for c in cols]) for k in (1, 2))
    at = np.random.default_rng(7).permutation(n + 50)[:n]
    values, errors = np.full((n + 50, 6), 7 + 0j), np.full((n + 50, 6), 7.0)
    largest, finite = np.full(n + 50, 7.0), np.zeros(n + 50, bool)
    call = (*WET, rho, offsets, z, zp, 1e-8, n_threads)
    assert fast_six_columns(*call, rows=at, values=values, errors=errors) is None
    np.testing.assert_array_equal(values[at], vals)
    np.testing.assert_array_equal(errors[at], errs)
    values[:] = 7
    assert fast_six_columns(*call, rows=at, values=values, largest=largest,
                            finite=finite) is None
    np.testing.assert_array_equal(values[at], vals)
    worst, ok = row_errors(vals, errs)
    np.testing.assert_array_equal(largest[at], worst)
    np.testing.assert_array_equal(finite[at], ok)
    others = np.setdiff1d(np.arange(n + 50), at)
    assert (values[others] == 7).all() and (errors[others] == 7).all()
    assert (largest[others] == 7).all() and not finite[others].any()


def test_rows_in_place_refuse_a_destination_they_cannot_write():
    # the checks are those of fast_box_rows, made before any work
    values = np.zeros((3, 6), complex)
    with raises(ValueError, "need rows and values, and errors or largest and finite"):
        fast_six_columns(**GOOD, rows=np.arange(3), values=values)
    values.flags.writeable = False
    with raises(ValueError,
                "values must be a writeable C-contiguous complex128 array of shape (m, 6)"):
        fast_six_columns(**GOOD, rows=np.arange(3), values=values, errors=np.zeros((3, 6)))


# ------------------------------------------------------------ shares

@pytest.mark.parametrize("mode, heights", [
    ("gemm", grid(np.linspace(0.0, 1.0, 40), -np.linspace(0.01, 0.5, 30))),
    ("direct", (np.linspace(0.0, 0.6, 300), -np.linspace(0.0, 0.6, 300)[::-1])),
    ("pairs", (np.array([0.3, 0.1, 0.3, 0.1, 0.0]), np.array([-0.2, -0.2, -0.2, -0.2, -0.4]))),
])
def test_a_share_of_a_column_is_the_whole_columns_rows(mode, heights):
    z, zp = heights
    args = dict(k_p=WET[0], k_m=WET[1], rho=[0.2, 0.75], offsets=[0, 3, 3 + len(z)],
                z=np.r_[[0.1, 0.2, 0.3], z], zp=np.r_[[-0.1, -0.1, -0.1], zp], rtol=1e-8)
    assert probe.column_sums(*WET, 0.75, z, zp, 1e-8, 4)["mode"] == probe.modes.index(mode)
    vals, errs = fast_six_columns(**args, n_threads=0)
    n = len(args["z"])
    for lo, hi in [(3, n), (4, 6), (3 + len(z) // 3, n - 1), (n - 1, n), (1, 2), (5, 5)]:
        share = fast_six_column_share(**args, lo=lo, hi=hi)
        np.testing.assert_array_equal(share[0], vals[lo:hi])
        np.testing.assert_array_equal(share[1], errs[lo:hi])


@pytest.mark.parametrize("lo, hi, message", [
    (1, 3, "members lo .. hi - 1 must lie in one column"),
    (-1, 2, "need 0 <= lo <= hi <= len(z)"),
    (2, 1, "need 0 <= lo <= hi <= len(z)"),
    (0, 4, "need 0 <= lo <= hi <= len(z)"),
])
def test_a_share_lies_in_one_column(lo, hi, message):
    with pytest.raises(ValueError) as err:
        fast_six_column_share(**{k: v for k, v in GOOD.items() if k != "n_threads"},
                              lo=lo, hi=hi)
    assert str(err.value) == message
