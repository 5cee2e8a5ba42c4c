"""The Python front: pair grouping and de-duplication, defaults, wrappers."""

import textwrap

import numpy as np
import pytest

import near_interface
from near_interface import (_front, _grouping, _planner, _work, six_batch, six_columns, six_fast,
                            six_pairs)
from near_interface._planner import columns as _columns
from near_interface._fast import fast_six_pairs
from support.accuracy import assert_rel_close
from support.children import run_child, skip_under_asan
from support.closed_forms import one_medium
from support.fills import FILLS, WET
from support.messages import BUDGET, raises
from support.references import by_media, case_values, load_cases

K_P, K_M = 2 * np.pi, 2 * np.pi * (3 - 1j)
REFERENCE_CASES = load_cases("six_point.json")


def _by_media(cases):
    """{(k_p, k_m): (pairs (n, 3), mpmath values (n, 6))} of reference cases."""
    return {media: (np.array([(c["rho"], c["z"], c["zp"]) for c in cs]),
                    np.array([case_values(c) for c in cs]))
            for media, cs in by_media(cases).items()}


@pytest.fixture
def shuffled_pairs():
    """40 pairs over 5 distances and 3 height pairs, shuffled, with repeated triples."""
    rng = np.random.default_rng(3)
    rho = rng.choice([0.0, 0.37, 1.25, 2.5, 4.0], 40)
    heights = np.array([(0.25, -0.25), (0.5, -0.25), (1.0, -0.5)])
    h = heights[rng.integers(0, 3, 40)]
    return rho, h[:, 0].copy(), h[:, 1].copy()


def _spy(monkeypatch, name, module=_front):
    calls = []
    real = getattr(module, name)

    def spy(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(module, name, spy)
    return calls


def test_batch_evaluates_each_triple_once_and_scatters(shuffled_pairs, monkeypatch):
    rho, z, zp = shuffled_pairs
    calls = _spy(monkeypatch, "_accel_batch")
    got = six_pairs(K_P, K_M, rho, z, zp, method="batch")
    (args,) = calls
    sent = np.column_stack(args[2:5])
    assert len(sent) == len(np.unique(np.column_stack([rho, z, zp]), axis=0)) < len(rho)
    assert len(np.unique(sent, axis=0)) == len(sent)
    # Same triple, same computation: per-pair rows are bit-equal.
    per_pair = np.vstack([six_batch(K_P, K_M, [r], [a], [b]) for r, a, b in zip(rho, z, zp)])
    np.testing.assert_array_equal(got, per_pair)


def test_columns_make_one_call_grouped_by_rho(shuffled_pairs, monkeypatch):
    rho, z, zp = shuffled_pairs
    calls = _spy(monkeypatch, "_accel_columns")
    got = six_pairs(K_P, K_M, rho, z, zp, method="columns")
    (args,) = calls
    col_rho, offsets, cz, czp = args[2:6]
    assert sorted(col_rho) == sorted(set(rho))
    # Every member sits in the column of its own rho.
    members_rho = np.repeat(col_rho, np.diff(offsets))
    assert sorted(zip(members_rho, cz, czp)) == sorted(zip(rho, z, zp))
    # Rows come back in the caller's order: against per-pair six-point values
    # (a different path, so to its accuracy, not bitwise).
    ref = six_batch(K_P, K_M, rho, z, zp, rtol=1e-10)
    assert_rel_close(got, ref, 1e-8, inputs=list(zip(rho, z, zp)))


@pytest.mark.parametrize("method", ["fast", "columns", "batch"])
def test_shapes_broadcasting_and_empty(method):
    rows = six_pairs(K_P, K_M, [0.5, 1.0, 0.5], 0.3, -0.2, method=method)
    assert rows.shape == (3, 6) and rows.dtype == np.complex128
    np.testing.assert_array_equal(rows[0], rows[2])
    assert six_pairs(K_P, K_M, [], [], [], method=method).shape == (0, 6)


def test_fast_is_the_default_and_evaluates_each_triple_once(shuffled_pairs, monkeypatch):
    # columns of at most 3 members, height pairs of at most 5 rho: all per pair
    rho, z, zp = shuffled_pairs
    calls = _spy(monkeypatch, "fast_six_pairs", _planner)
    got, err = six_pairs(K_P, K_M, rho, z, zp, return_error=True)
    (args,) = calls
    assert len(args[2]) == len(np.unique(np.column_stack([rho, z, zp]), axis=0))
    per_pair = [six_fast(K_P, K_M, [r], [a], [b]) for r, a, b in zip(rho, z, zp)]
    np.testing.assert_array_equal(got, np.vstack([v for v, _ in per_pair]))
    np.testing.assert_array_equal(err, np.vstack([e for _, e in per_pair]))


ON_PLANE = [c for c in REFERENCE_CASES if c["z"] == c["zp"] == 0.0]


@pytest.mark.parametrize("call, message", [
    (six_fast, BUDGET),
    (six_pairs, BUDGET),
    (six_batch, "a pair past the six-point path's reach needs the fast engine, and it "
     "exhausted the engine's panel budget"),
])
def test_a_pair_no_path_can_vouch_for_is_an_error(call, message):
    # Past the engine's panel budget (as high as it is far, rho = 1e6) and
    # past the six-point path's reach: an error of the whole call, on every
    # entry.
    with raises(RuntimeError, message):
        call(1.0, 3.0 - 0.5j, [1.0, 1e6], [0.0, 1e6], [-0.1, 0.0])


@pytest.mark.parametrize("method", ["batch", "columns"])
def test_estimates_of_the_module_paths_cover_the_error_on_the_plane(method):
    """Both points on the interface, where a second evaluation on the same
    path shares the first one's rounding floor: the estimate is the fast
    engine's second opinion, at or above the actual error against mpmath."""
    for (k_p, k_m), (p, ref) in _by_media(ON_PLANE).items():
        rows, err = six_pairs(k_p, k_m, *p.T, method=method, return_error=True)
        np.testing.assert_array_equal(rows, six_pairs(k_p, k_m, *p.T, method=method))
        actual = np.abs(rows - ref)
        assert (err >= actual).all(), (k_m, (actual / err).max())


@pytest.mark.parametrize("rtol", [1e-6, 1e-10])
def test_fast_estimate_counts_rounding_for_one_medium_at_50_wavelengths(rtol):
    """k_p = k_m = 1, rho = 50, z = zp = 0: component 4 (4e-4) carries a
    rounding floor of relative 1e-9 that a comparison of two evaluations on
    one contour misses (2.6e-16 reported against an error of 4.9e-13). The
    closed form is the reference."""
    rows, err = six_pairs(1.0, 1.0, [50.0], [0.0], [0.0], rtol=rtol, return_error=True)
    actual = np.abs(rows - one_medium(1.0, 50.0, 0.0, 0.0))
    assert (err >= actual).all(), (actual, err)


def test_estimate_on_another_contour_where_the_engine_does_not_take_the_media():
    # k_m = -i (eps = -1, lossless): Re k_m = 0 is outside the engine's domain
    rho, z, zp = [0.5, 2.0], [0.1, 0.2], [-0.1, -0.1]
    vals, errs = six_pairs(1.0, -1j, rho, z, zp, method="batch", rtol=1e-7, return_error=True)
    again = six_batch(1.0, -1j, rho, z, zp, rtol=1e-9,
                      lam_mult=_front.BATCH_DEFAULTS["lam_mult"] / 2)
    floor = 1e-13 * np.abs(vals).max(axis=1, keepdims=True)
    np.testing.assert_array_equal(errs, 2 * np.abs(vals - again) + floor)


def test_the_second_opinion_goes_no_tighter_than_1e_13():
    # The second opinion runs at rtol / 100 but no tighter than 1e-13: at 1e-14
    # rounding keeps the six-point path's segments of these pairs from
    # converging (30 and 45 s, against 0.01 s at 1e-13).
    k_p, k_m = 0.0335674343336668, 1.0
    rho, z, zp = [7.0, 22.0], [800.0, 946.5593772902791], [-800.0, -946.0]
    vals, errs = six_pairs(k_p, k_m, rho, z, zp, method="batch", rtol=1.08e-12,
                           return_error=True)
    engine, engine_errs = six_fast(k_p, k_m, rho, z, zp, rtol=1e-13)
    np.testing.assert_array_equal(errs, np.abs(vals - engine) + engine_errs)


@pytest.mark.parametrize("call, error, message", [
    (lambda: six_pairs(K_P, K_M, [1.0], [0.1], [-0.1], method="direct"), ValueError,
     "method must be 'fast', 'columns' or 'batch', not 'direct'"),
    (lambda: six_pairs(K_P, K_M, [1.0, 2.0], [0.1, 0.2, 0.3], -0.1), ValueError,
     "rho, z and zp must have the same length, not 2, 3 and a scalar"),
    (lambda: six_pairs(K_P, K_M, [[1.0]], [[0.1]], [[-0.1]]), ValueError,
     "rho, z and zp must be 1-D"),
    (lambda: six_pairs(K_P, K_M, [1.0], [-0.1], [-0.2], method="batch"), ValueError,
     "need z >= 0 >= zp (pair index 0: rho=1, z=-0.1, zp=-0.2)"),
    (lambda: six_pairs(K_P, K_M, [1.0, 2.0], [0.1, 0.1], [-0.1, 0.2], method="columns"),
     ValueError, "need z >= 0 >= zp (pair index 1: rho=2, z=0.1, zp=0.2)"),
    # the first pair that breaks a rule, and its first rule
    (lambda: six_fast(K_P, K_M, [1.0, -2.0, 0.0], [0.1, 0.1, -1.0], -0.1), ValueError,
     "rho must be >= 0 (pair index 1: rho=-2, z=0.1, zp=-0.1)"),
    (lambda: six_batch(K_P, K_M, [1.0, 0.0], 0.0, 0.0), ValueError,
     "need R > 0 (pair index 1: rho=0, z=0, zp=0)"),
    (lambda: six_columns(K_P, K_M, [1.0, -1.0], [0, 1, 2], [0.1, 0.1], [-0.1, -0.1]),
     ValueError, "rho must be >= 0 (column index 1: rho=-1)"),
    # unknown settings are named against the public function
    (lambda: six_pairs(K_P, K_M, [1.0], [0.1], [-0.1], method="columns", rtol=1e-6),
     TypeError, "six_pairs() got an unexpected keyword argument 'rtol' (method 'columns' "
     "takes lam_mult, p, detour, order)"),
    (lambda: six_pairs(K_P, K_M, [1.0], [0.1], [-0.1], depth=10), TypeError,
     "six_pairs() got an unexpected keyword argument 'depth' (method 'fast' takes rtol)"),
    (lambda: six_pairs(K_P, K_M, [1.0], [0.1], [-0.1], rtol=0.1), ValueError,
     "rtol out of range: 0.1 (the fast method takes 1e-14 to 0.01)"),
    # The fast method's rtol range holds for media outside the fast engine's
    # domain too: at such an rtol the six-point path would bisect every
    # segment to full depth (minutes per pair).
    (lambda: six_fast(K_P, 1.0, [1.0], [0.1], [-0.1], rtol=1e-300), ValueError,
     "rtol out of range: 1e-300 (the fast method takes 1e-14 to 0.01)"),
    (lambda: six_pairs(K_P, K_M, [1.0], [0.1], [-0.1], rtol=float("nan")), ValueError,
     "rtol out of range: nan (the fast method takes 1e-14 to 0.01)"),
    (lambda: six_batch(K_P, K_M, [1.0], [0.1], [-0.1], depth=201), ValueError,
     "depth out of range: 201 (the batch method takes integers 0 to 24)"),
    (lambda: six_columns(K_P, K_M, [1.0], [0, 1], [0.1], [-0.1], order=0), ValueError,
     "order out of range: 0 (the columns method takes integers 16 to 1024)"),
])
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("method, options", [
    ("fast", {"explain": True}),        # a column, a table, pairs per pair
    ("columns", {"return_error": True}),
    ("batch", {}),
])
def test_chunks_change_nothing_and_report_progress(method, options, monkeypatch):
    rho = np.concatenate([np.full(12, 0.75), np.linspace(0.1, 0.4, 64), [2.0, 3.0]])
    z = np.concatenate([np.linspace(0, 1, 12), np.full(64, 0.25), [0.5, 0.5]])
    zp = np.full(len(rho), -0.25)
    whole = six_pairs(K_P, K_M, rho, z, zp, method=method, **options)
    if method == "fast":
        assert (whole[1].columns, whole[1].table, whole[1].per_pair) == (12, 64, 2)
    # every compiled call takes one unit: a pair, or a whole column
    monkeypatch.setattr(_work, "FIRST_CHUNK", 1)
    monkeypatch.setattr(_work, "CHUNK_SECONDS", 0.0)
    calls = _spy(monkeypatch, "_accel_columns" if method == "columns" else "_accel_batch")
    seen = []
    chunked = six_pairs(K_P, K_M, rho, z, zp, method=method,
                        progress=lambda done, total: seen.append((done, total)), **options)
    for a, b in zip(whole, chunked) if isinstance(whole, tuple) else [(whole, chunked)]:
        assert np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b
    dones = [done for done, _ in seen]
    assert dones == sorted(dones) and seen[-1][0] == seen[-1][1] and len(seen) > 10
    if method != "fast":
        # the second opinion's calls of the engine advance as many
        assert len(calls) * (2 if options.get("return_error") else 1) == len(seen)


def test_columns_without_members_give_no_rows():
    # a column without members is never evaluated, whatever its rho
    rows = six_columns(K_P, K_M, [np.nan, 1e-6, np.inf], [0, 0, 0, 0], [], [])
    assert rows.shape == (0, 6)


def test_a_large_column_goes_in_parts_and_its_progress_moves(monkeypatch):
    # parts of 350 members, each with the column's closest member, give the
    # whole column's rows bit for bit
    rng = np.random.default_rng(3)
    z, zp = rng.uniform(0, 1, 2000), -rng.uniform(0, 1, 2000)
    z[1234], zp[1234] = 0.0, 0.0
    rho = np.full(2000, 0.75)
    monkeypatch.setattr(_front, "COLUMN_PART_MEMBER_NODES", 1e18)
    whole = six_pairs(K_P, K_M, rho, z, zp, method="columns")
    monkeypatch.setattr(_front, "COLUMN_PART_MEMBER_NODES", 1.0)
    monkeypatch.setattr(_work, "CHUNK_SECONDS", 0.0)
    seen = []
    parts = six_pairs(K_P, K_M, rho, z, zp, method="columns",
                      progress=lambda done, total: seen.append(done))
    assert np.array_equal(parts, whole)
    assert seen == [334, 668, 1002, 1336, 1670, 2000]


def test_a_long_run_of_one_rho_makes_several_fast_columns(monkeypatch):
    monkeypatch.setattr(_columns, "COLUMN_MAX_MEMBERS", 100)
    monkeypatch.setattr(_work, "CHUNK_SECONDS", 0.0)
    rho, z = np.full(250, 0.75), np.linspace(0, 1, 250)
    seen = []
    rows, plan = six_pairs(K_P, K_M, rho, z, -0.25, explain=True,
                           progress=lambda done, total: seen.append((done, total)))
    assert (plan.columns, plan.n_columns) == (250, 3)
    assert len(seen) == 3 and seen[-1] == (250, 250)
    values, errors = six_fast(K_P, K_M, rho, z, -0.25, rtol=1e-10)
    assert (np.abs(rows - values) <= 1e-8 * np.abs(values) + errors + 1e-20).all()


def test_progress_counts_the_boxes():
    rho, z, zp = FILLS["inclined"]()
    seen = []
    _, plan = six_pairs(*WET, rho, z, zp, explain=True,
                        progress=lambda done, total: seen.append((done, total)))
    # the box's step counts its 1600 members; then those it gave back go per pair
    back = plan.per_pair
    assert (plan.n_boxes, plan.box + back) == (1, 1600) and back > 0
    assert seen == [(1600, 1600), (1600 + back, 1600 + back)]


def test_threads_apply_to_every_method():
    """n_threads=1 starts no OpenMP thread whatever the method; 0 takes OpenMP's count."""
    script = """
import os, numpy as np, near_interface as ni
threads = lambda: len(os.listdir('/proc/self/task'))
pairs = (2 * np.pi, 2 * np.pi * (3 - 1j), np.linspace(0.1, 3, 400), 0.3, -0.2)
before = threads()
for method in ("fast", "columns", "batch"):
    ni.six_pairs(*pairs, method=method, n_threads=1)
ni.six_fast(*pairs, n_threads=1)
ni.six_batch(*pairs, n_threads=1)
one = threads()
ni.six_pairs(*pairs, method="batch")
print(before, one, threads())
"""
    res = run_child(script, {"OMP_NUM_THREADS": "3"})
    assert res.returncode == 0, res.stderr
    before, one, full = map(int, res.stdout.split())
    assert (one, full) == (before, before + 2)


def test_an_explicit_thread_count_is_honoured_under_omp_num_threads_1():
    """Job scripts and dask set OMP_NUM_THREADS=1; n_threads=3 still starts
    two OpenMP threads beside the caller, on the front and on the column
    entry; a count past 4 per processor is held to that."""
    script = """
import os, numpy as np, near_interface as ni
from near_interface._fast import fast_six_columns
from near_interface._work import thread_count
threads = lambda: len(os.listdir('/proc/self/task'))
before = threads()
# 64 pairs per pair: one chunk, whose work before any pace is known keeps three
# threads busy (a later chunk's threads follow the engine's pace, and a smaller
# team retires the rest of the pool)
ni.six_pairs(2 * np.pi, 2 * np.pi * (3 - 1j), np.linspace(0.1, 3, 64), np.linspace(0.1, 0.5, 64),
             -0.2, n_threads=3)
front = threads()
fast_six_columns(1.0, 3 - 0.5j, [0.5], [0, 400], np.linspace(0, 1, 400), np.full(400, -0.1),
                 1e-8, 5)
print(thread_count(0), thread_count(3), thread_count(10**30) // len(os.sched_getaffinity(0)),
      before, front, threads())
"""
    res = run_child(script, {"OMP_NUM_THREADS": "1"})
    assert res.returncode == 0, res.stderr
    default, three, per_core, before, front, column = map(int, res.stdout.split())
    assert (default, three, per_core, front, column) == (1, 3, 4, before + 2, before + 4)


def test_a_thread_count_holds_for_its_block_and_the_one_before_comes_back():
    """0, the count in force, another and one past 4 per processor, nested in
    a block of another count: each holds inside its block, the outer one after."""
    per_proc = _work.THREADS_PER_PROC * _work._openmp().omp_get_num_procs()
    outer = _work.thread_count(0) + 1
    with _work.omp_threads(outer):
        for asked, inside in [(0, outer), (outer, outer), (outer + 1, outer + 1),
                              (10**30, per_proc)]:
            with _work.omp_threads(asked) as count:
                assert count == inside == _work.thread_count(0)
            assert _work.thread_count(0) == outer


PASSIVE = "need k_m != 0 with Re k_m >= 0 >= Im k_m (a passive lower medium)"


@pytest.mark.parametrize("k_p, k_m, message", [
    (K_P, complex("nan"), "k_p and k_m must be finite"),
    (K_P, complex(3, float("nan")), "k_p and k_m must be finite"),
    (float("inf"), K_M, "k_p and k_m must be finite"),
    (-K_P, K_M, "need k_p > 0"),
    (0.0, K_M, "need k_p > 0"),
    (K_P, 3 + 0.5j, PASSIVE),       # an active medium
    (K_P, -3 - 0.5j, PASSIVE),
    (K_P, 0j, PASSIVE),
])
@pytest.mark.parametrize("entry", [
    lambda k_p, k_m: six_pairs(k_p, k_m, [1.0], [0.1], [-0.1]),
    lambda k_p, k_m: six_pairs(k_p, k_m, [1.0], [0.1], [-0.1], method="columns"),
    lambda k_p, k_m: six_pairs(k_p, k_m, [1.0], [0.1], [-0.1], method="batch"),
    lambda k_p, k_m: six_fast(k_p, k_m, [1.0], [0.1], [-0.1]),
    lambda k_p, k_m: six_batch(k_p, k_m, [1.0], [0.1], [-0.1]),
    lambda k_p, k_m: six_columns(k_p, k_m, [1.0], [0, 1], [0.1], [-0.1]),
])
def test_media_that_are_not_media_are_refused(entry, k_p, k_m, message):
    # Every entry refuses them with the front's message: the module would give
    # NaN rows for NaN media (and the fill report a bound of 0 for them), and
    # rows without meaning for the others.
    with pytest.raises(ValueError) as e:
        entry(k_p, k_m)
    assert str(e.value) == message


def test_grouping_is_exact_and_stable():
    g = _front.group_columns([1.0, 0.0, 1.0 + 1e-15, -0.0, 1.0])
    assert [list(g.order[a:b]) for a, b in zip(g.starts[:-1], g.starts[1:])] == \
        [[1, 3], [0, 4], [2]]
    t = _front.group_triples([1.0, 1.0, 1.0], [0.5, 0.5, 0.5], [-0.1, -0.2, -0.1])
    assert t.n_groups == 2


@pytest.mark.parametrize("slot_bits", [1, 22])  # 1: nearly every triple shares a slot
# rho of 30 values: found by hashing; of 30,000: most pairs distinct, found by sorting
@pytest.mark.parametrize("n_rho", [30, 30000], ids=["redundant", "mostly distinct"])
def test_distinct_triples_are_those_of_the_sorted_grouping(slot_bits, n_rho, monkeypatch):
    monkeypatch.setattr(_grouping, "MAX_SLOT_BITS", slot_bits)
    rng = np.random.default_rng(8)
    size = 40000  # the passes over the pairs in three steps
    rho = rng.integers(0, n_rho, size) * 0.25
    z = rng.integers(0, 3, size) * 0.5
    zp = -rng.integers(0, 4, size) * 0.5
    rho[::97], z[5], zp[7] = np.nan, -0.0, np.nan   # NaN: a triple of its own; -0.0 is 0.0
    triples = np.column_stack([rho, z, zp])
    for n in (0, 1, 5000, size):
        d, g = _grouping.distinct_triples(rho[:n], z[:n], zp[:n]), _front.group_triples(
            rho[:n], z[:n], zp[:n])
        assert len(d.first) == g.n_groups
        np.testing.assert_array_equal(triples[d.first], triples[g.first()])
        np.testing.assert_array_equal(triples[d.first][d.inverse], triples[:n])
        # sorted, and no two alike (a NaN differs from everything)
        assert (np.lexsort(triples[d.first].T[::-1]) == np.arange(len(d.first))).all()
        assert (np.diff(triples[d.first], axis=0) != 0).any(axis=1).all()


@pytest.mark.parametrize("method, distinct", [
    ("fast", False), ("fast", True), ("columns", False), ("batch", False)])
def test_rows_written_into_out_are_those_returned(method, distinct, shuffled_pairs, tmp_path):
    # distinct: no triple repeats, and the fast method writes its rows in place
    pairs = tuple(a + np.arange(40) * 1e-3 for a in shuffled_pairs[:2]) + shuffled_pairs[2:] \
        if distinct else shuffled_pairs
    rows, errs = six_pairs(K_P, K_M, *pairs, method=method, return_error=True)
    turned = np.random.default_rng(1).permutation(40)
    assert six_pairs(K_P, K_M, *(a[turned] for a in pairs), method=method).tobytes() == \
        rows[turned].tobytes()
    mapped = np.lib.format.open_memmap(tmp_path / "rows.npy", "w+", complex, (40, 6))
    for out in (np.full((40, 6), np.nan, complex), mapped):
        got = six_pairs(K_P, K_M, *pairs, method=method, return_error=True, out=out)
        assert got[0] is out
        assert out.tobytes() == rows.tobytes() and got[1].tobytes() == errs.tobytes()


@pytest.mark.parametrize("out, message", [
    ([[0j] * 6] * 3, "out must be a NumPy array, not list"),
    (np.zeros((3, 5), complex), "out must have shape (3, 6), not (3, 5)"),
    (np.zeros(18, complex), "out must have shape (3, 6), not (18,)"),
    (np.zeros((3, 6), np.complex64), "out must have dtype complex128, not complex64"),
    (np.zeros((6, 3), complex).T, "out must be C-contiguous"),
    (np.zeros((3, 6), complex)[::1].view(), "out must be writeable"),
])
def test_out_that_cannot_take_the_rows_is_refused_before_any_work(out, message, monkeypatch):
    if message.endswith("writeable"):
        out.flags.writeable = False
    monkeypatch.setattr(_front, "_planned", None)   # any work would fail otherwise
    with raises(ValueError, message):
        six_pairs(K_P, K_M, [1.0, 2.0, 3.0], 0.1, -0.1, out=out)


DISTINCT = """
    rng = np.random.default_rng(1)
    rho = np.repeat(rng.uniform(0.05, 2.0, 1000), 1000)
    z, zp = rng.uniform(0.0, 0.5, len(rho)), -rng.uniform(0.0, 0.5, len(rho))
    turned = rng.permutation(len(rho))
    rho, z, zp = rho[turned], z[turned], zp[turned]
    some = np.isin(rho, np.unique(rho)[:20])  # whole columns: their own rows
"""


@skip_under_asan("its shadow memory needs far more address space than the lowered limit")
@pytest.mark.parametrize("pairs, return_error, limit", [
    # a grid of 40 x 40 points over one of 40 x 40 at two depths: 2,560,000
    # pairs of 1,306 distinct triples, their 246 MB of rows
    ("""
        x, y = (a.ravel() * 0.25 for a in np.meshgrid(np.arange(40), np.arange(40)))
        rho = np.hypot(np.subtract.outer(x, x), np.subtract.outer(y, y)).ravel()
        z, zp = np.zeros(len(rho)), np.resize([-0.5, -0.25], len(rho))
        some = slice(0, 20000)
     """, False, 1.3),
    # 1,000 columns of 1,000 distinct members, shuffled: 1,000,000 distinct
    # triples, their 96 MB of rows and 48 MB of estimates; the fill holds
    # besides them the columns' members (8 bytes a pair), a chunk of the
    # column entry and, without the estimates, each row's worst error (9
    # bytes): 1.27 times the rows alone
    (DISTINCT, True, 1.3),
    (DISTINCT, False, 1.35),
], ids=["redundant", "distinct", "distinct values"])
def test_a_fill_needs_little_more_memory_than_its_result(pairs, return_error, limit):
    """The rows (and the estimates, when asked for) fit in an address space
    of `limit` times their size beyond what the child holds after a fill of
    some of the pairs, whose rows they repeat."""
    res = run_child("import numpy as np\n" + textwrap.dedent(pairs) + textwrap.dedent(f"""
        import resource
        import near_interface as ni
        k_p, k_m = 2 * np.pi, 2 * np.pi * (3 - 1j)
        small = ni.six_pairs(k_p, k_m, rho[some], z[some], zp[some], n_threads=2,
                             return_error={return_error})
        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        result = (96 + 48 * {return_error}) * len(rho)
        resource.setrlimit(resource.RLIMIT_AS, (in_use + int({limit} * result),) * 2)
        rows = ni.six_pairs(k_p, k_m, rho, z, zp, n_threads=2, return_error={return_error})
        values = (lambda r: r[0]) if {return_error} else (lambda r: r)
        assert values(rows)[some].tobytes() == values(small).tobytes()
    """), timeout=300)
    assert res.returncode == 0, res.stderr


def test_gauss_rule_is_built_once_and_read_only():
    gx, gw = near_interface.gauss_rule(16)
    assert near_interface.gauss_rule(16)[0] is gx
    assert not gx.flags.writeable and not gw.flags.writeable
    assert gw.sum() == pytest.approx(2.0)


# --------------------------------------------------------------- defaults

@pytest.mark.parametrize("method", ["fast", "columns", "batch"])
def test_defaults_reach_1e_8_on_the_reference_values(method):
    """The measured defaults, through six_pairs, against the stored mpmath
    values (component 4 on the interface plane at |k_m| rho >= 50 has a
    rounding floor near 1e-8 and gets 5e-8)."""
    for (k_p, k_m), (p, ref) in _by_media(REFERENCE_CASES).items():
        got = six_pairs(k_p, k_m, p[:, 0], p[:, 1], p[:, 2], method=method)
        on_plane = (p[:, 1] - p[:, 2] < 0.1) & (abs(k_m) * p[:, 0] >= 50)
        others = [0, 1, 2, 3, 5]
        assert_rel_close(got[:, others], ref[:, others], 1e-8, inputs=p.tolist())
        assert_rel_close(got[~on_plane], ref[~on_plane], 1e-8, inputs=p[~on_plane].tolist())
        assert_rel_close(got[on_plane], ref[on_plane], 5e-8, inputs=p[on_plane].tolist())


# ---------------------------------------------------------- reach of the paths

def _fast_reference(k_p, k_m, rho, z, zp):
    return fast_six_pairs(k_p, k_m, *(np.broadcast_to(np.asarray(a, float), np.shape(rho))
                                          for a in (rho, z, zp)), 1e-12)


def test_six_point_path_hands_far_pairs_to_the_fast_engine():
    """Pairs past the six-point path's reach take the fast engine at the same
    rtol: within 1e-8 of it at 1e-12 and inside their estimates. (Evaluated on
    that path, the pairs at 1e5, 1e6 and 1e8 wavelengths come out silently
    wrong: a relative error of 3.4e-6, a value five orders of magnitude off,
    NaN.)"""
    rho = np.array([1.0, 1e5, 1e6, 1e8])
    rows, err = six_pairs(K_P, K_M, rho, 0.3, -0.2, method="batch", return_error=True)
    ref, _ = _fast_reference(K_P, K_M, rho, 0.3, -0.2)
    assert_rel_close(rows, ref, 1e-8, inputs=rho.tolist())
    assert (err >= np.abs(rows - ref)).all()
    far, _ = fast_six_pairs(K_P, K_M, rho[1:], np.full(3, 0.3), np.full(3, -0.2),
                                _front.BATCH_DEFAULTS["rtol"])
    np.testing.assert_array_equal(rows[1:], far)


def test_reach_follows_periods_and_contrast():
    # On the plane (no decay) J0 has rho lam_top / 2 pi periods up to lam_top =
    # 10 max(k_p, |k_m|): within reach up to max_contrast_periods / contrast.
    k_p, k_m = 1.0, 30 - 5j
    lam_top = 10 * abs(k_m)
    reach = _front.SIX_POINT_REACH
    at = np.array([0.99, 1.01]) * 2 * np.pi / lam_top
    contrast = abs(k_m) / k_p
    rho = at * reach["max_contrast_periods"] / contrast
    np.testing.assert_array_equal(_front.within_reach(k_p, k_m, rho, 0.0, 10.0, **reach),
                                  [True, False])
    # a pair whose height factor dies on the axis (lam_top = 60 / s) may have
    # max_periods whatever the contrast
    s = 1.0
    rho = at * reach["max_periods"] * lam_top * s / 60
    np.testing.assert_array_equal(_front.within_reach(k_p, k_m, rho, s, 10.0, **reach),
                                  [True, False])


def test_columns_past_reach_or_budget_go_to_the_fast_engine(monkeypatch):
    calls = _spy(monkeypatch, "_accel_columns")
    rho = [0.5, 2.0, 1e4]                      # the last one past the reach
    offsets = [0, 2, 4, 6]
    z, zp = [0.1, 0.3, 0.1, 0.3, 0.1, 0.3], [-0.1, -0.2, -0.1, -0.2, -0.1, -0.2]
    rows = six_columns(K_P, K_M, rho, offsets, z, zp)
    (args,) = calls
    np.testing.assert_array_equal(args[2], rho[:2])
    fast, _ = fast_six_pairs(K_P, K_M, np.full(2, 1e4), np.array(z[4:]), np.array(zp[4:]),
                                 1e-10)
    np.testing.assert_array_equal(rows[4:], fast)
    ref, _ = _fast_reference(K_P, K_M, np.repeat(rho, 2), z, zp)
    assert_rel_close(rows, ref, 1e-8)
    # p = 12: 4096 panels of 64 nodes on every interval, past the budget of 2**21
    rows = six_columns(K_P, K_M, [0.5], [0, 1], [0.1], [-0.1], p=12)
    np.testing.assert_array_equal(rows, fast_six_pairs(K_P, K_M, [0.5], [0.1], [-0.1],
                                                           1e-10)[0])


@skip_under_asan("its shadow memory needs far more address space than the lowered limit")
def test_a_column_fill_far_out_stays_within_memory():
    """The column path's rule grows with rho (1.1 GB for a fill at 1e4
    wavelengths, more than the machine has at 1e6): fills far out stay within
    256 MiB of address space beyond what the child holds after a first call,
    and their rows within 1e-8 of the fast engine at 1e-12."""
    res = run_child("""
        import resource
        import numpy as np
        import near_interface as ni
        k_p, k_m = 2 * np.pi, 2 * np.pi * (3 - 1j)
        z, zp = np.linspace(0.01, 0.5, 20), -np.linspace(0.01, 0.5, 20)
        ni.six_pairs(k_p, k_m, np.full(20, 1.0), z, zp, method="columns")
        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + (256 << 20),) * 2)
        for rho in (1e4, 1e5, 1e6):
            rows = ni.six_pairs(k_p, k_m, np.full(20, rho), z, zp, method="columns")
            ref = ni.six_fast(k_p, k_m, np.full(20, rho), z, zp, rtol=1e-12)[0]
            print(np.abs(rows - ref).max() / np.abs(ref).max())
    """, timeout=300)
    assert res.returncode == 0, res.stderr
    assert all(float(e) < 1e-8 for e in res.stdout.split())


@pytest.mark.parametrize("method", ["fast", "batch", "columns"])
@pytest.mark.parametrize("pair, message", [
    (([0.5], [3e7], [-0.2]), "the pair is too far from the interface: need k_p z + |k_m| |zp| "
     "<= 1e+08 (pair index 0: rho=0.5, z=3e+07, zp=-0.2)"),
    (([np.nan], [0.3], [-0.2]), "rho, z and zp must be finite (pair index 0: rho=nan, z=0.3, "
     "zp=-0.2)"),
    (([0.5, np.inf], [0.3, 0.3], [-0.2, -0.2]), "rho, z and zp must be finite (pair index 1: "
     "rho=inf, z=0.3, zp=-0.2)"),
    (([1e-110], [0.0], [0.0]), "the pair's integrals overflow double precision (pair index 0: "
     "rho=1e-110, z=0, zp=0)"),
    # repeated: the rows are checked once per distinct triple, the first pair named
    ((np.resize([0.5, 1e-110], 20), 0.0, 0.0), "the pair's integrals overflow double "
     "precision (pair index 1: rho=1e-110, z=0, zp=0)"),
    ((np.array([0.5 + 1j]), [0.3], [-0.2]), "rho, z and zp must be real (pair index 0: "
     "rho=0.5+1j, z=0.3, zp=-0.2)"),
], ids=["far above", "nan rho", "inf rho", "overflow", "overflow repeated", "complex rho"])
def test_a_pair_no_path_resolves_is_an_error_naming_it(method, pair, message):
    with raises(ValueError, message):
        six_pairs(*WET, *pair, method=method)


LOST = "rounding takes every digit of its integrals there (rho=1e+10, z=0, zp=0)"


@pytest.mark.parametrize("method, message", [
    ("fast", "the pair's integrals are lost to rounding: their estimate exceeds them (pair "
     "index 1: rho=1e+10, z=0, zp=0)"),
    ("batch", f"a pair past the six-point path's reach needs the fast engine, and {LOST}"),
    ("columns", f"a pair past the column path's reach needs the fast engine, and {LOST}"),
])
def test_a_pair_whose_digits_rounding_takes_is_an_error(method, message):
    # both points on the interface 1e10 wavelengths apart: the phase of the
    # Hankel factor keeps no digit, and the engine's estimate says so
    with raises(ValueError, message):
        six_pairs(*WET, [0.5, 1e10], [0.0, 0.0], [0.0, 0.0], method=method)


OVERFLOW = "the pair's integrals overflow double precision"
ROUNDING = "the pair's integrals are lost to rounding: their estimate exceeds them"
MANY_ROWS = _grouping.STEP_ROWS + 5  # the checks' passes take two steps
REVERSED = np.arange(MANY_ROWS)[::-1]


@pytest.mark.parametrize("bad", [[7], [MANY_ROWS - 2], [MANY_ROWS - 2, 7]],
                         ids=["first step", "second step", "both"])
@pytest.mark.parametrize("check, message, named", [
    (lambda rows, errs, pairs: _front.check_rows(rows, *pairs), OVERFLOW, min),
    # rows of distinct triples, pair i's the row MANY_ROWS - 1 - i: the first
    # pair with a bad row is named
    (lambda rows, errs, pairs: _front.check_rows(
        rows, *pairs, _grouping.Distinct(np.arange(MANY_ROWS), REVERSED)), OVERFLOW,
     lambda bad: MANY_ROWS - 1 - max(bad)),
    (lambda rows, errs, pairs: _front.check_resolved(rows, errs, None, *pairs), ROUNDING, min),
    (lambda rows, errs, pairs: _front.check_resolved(rows, _kept(rows, errs), None, *pairs),
     ROUNDING, min),
    # row k the pair REVERSED[k]: the pair of the first bad row is named
    (lambda rows, errs, pairs: _front.check_resolved(rows, errs, REVERSED, *pairs), ROUNDING,
     lambda bad: MANY_ROWS - 1 - min(bad)),
], ids=["rows", "rows of distinct triples", "estimates", "what a fill keeps of them",
        "estimates of distinct triples"])
def test_the_row_checks_name_their_pair_in_any_step(check, message, named, bad):
    pairs = (np.linspace(0.5, 1.5, MANY_ROWS), np.full(MANY_ROWS, 0.25), np.full(MANY_ROWS, -0.5))
    rows, errs = np.ones((MANY_ROWS, 6), complex), np.full((MANY_ROWS, 6), 1e-12)
    check(rows, errs, pairs)  # all finite and resolved: no error
    if message == OVERFLOW:
        rows[bad, 3] = np.inf
    else:
        errs[bad, 3] = 2.0  # an estimate twice its component
    i = named(bad)
    with raises(_front.PairError, f"{message} (pair index {i}: "
                f"{_front.describe_pair(*(a[i] for a in pairs))})"):
        check(rows, errs, pairs)


def _kept(rows, errs):
    """What a fill keeps of the estimates of rows (a RowErrors)."""
    kept = _planner.RowErrors(rows)
    kept[np.arange(len(rows))] = errs
    return kept
