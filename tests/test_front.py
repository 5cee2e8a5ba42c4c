"""The Python front: pair grouping and de-duplication, defaults, wrappers."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from conftest import assert_rel_close, sanitizer_env

import near_interface
from near_interface import _front, _planner, _work, six_batch, six_columns, six_fast, six_pairs

K_P, K_M = 2 * np.pi, 2 * np.pi * (3 - 1j)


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

    def spy(*args):
        calls.append(args)
        return real(*args)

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


@pytest.mark.parametrize("method, tighter", [("batch", {"rtol": 1e-9}), ("columns", {"p": 1})])
def test_error_of_the_module_paths_is_a_second_opinion(shuffled_pairs, method, tighter):
    rho, z, zp = shuffled_pairs
    rows, err = six_pairs(K_P, K_M, rho, z, zp, method=method, return_error=True)
    np.testing.assert_array_equal(rows, six_pairs(K_P, K_M, rho, z, zp, method=method))
    again = six_pairs(K_P, K_M, rho, z, zp, method=method, **tighter)
    np.testing.assert_array_equal(err, np.abs(rows - again))


def test_fast_method_has_no_fallback():
    # A pair past the engine's panel budget (as high as it is far, rho = 1e6)
    # is an error of the whole call, on either entry.
    for call in (six_fast, six_pairs):
        with pytest.raises(RuntimeError, match="panel budget"):
            call(1.0, 3.0 - 0.5j, [1.0, 1e6], [0.0, 1e6], [-0.1, 0.0])


def test_the_second_opinion_goes_no_tighter_than_1e_13():
    # Found by fuzzing: at rtol / 100 = 1e-14 rounding kept the six-point
    # path's segments from converging, and these pairs took 30 and 45 s
    # (0.01 s at 1e-13).
    k_p, k_m = 0.0335674343336668, 1.0
    rho, z, zp = [7.0, 22.0], [800.0, 946.5593772902791], [-800.0, -946.0]
    vals, errs = six_pairs(k_p, k_m, rho, z, zp, method="batch", rtol=1.08e-12,
                           return_error=True)
    np.testing.assert_array_equal(errs, np.abs(vals - six_batch(k_p, k_m, rho, z, zp,
                                                                 rtol=1e-13)))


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
    # Media outside the fast engine's domain: the six-point path would have
    # bisected every segment to full depth for these (minutes per pair).
    (lambda: six_fast(K_P, 1.0, [1.0], [0.1], [-0.1], rtol=1e-300), ValueError,
     "rtol out of range: 1e-300 (the fast method takes 1e-14 to 0.01)"),
    (lambda: six_pairs(0.0, K_M, [1.0], [0.1], [-0.1], rtol=float("nan")), ValueError,
     "rtol out of range: nan (the fast method takes 1e-14 to 0.01)"),
    (lambda: six_batch(K_P, K_M, [1.0], [0.1], [-0.1], depth=201), ValueError,
     "depth out of range"),
    (lambda: six_columns(K_P, K_M, [1.0], [0, 1], [0.1], [-0.1], order=0), ValueError,
     "order must be a positive integer"),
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
        assert len(calls) == len(seen)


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
    env = sanitizer_env({**os.environ, "OMP_NUM_THREADS": "3"})
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, check=True, timeout=120).stdout.split()
    before, one, full = map(int, out)
    assert (one, full) == (before, before + 2)


def test_grouping_is_exact_and_stable():
    g = _front.group_columns([1.0, 0.0, 1.0 + 1e-15, -0.0, 1.0])
    assert [list(g.order[a:b]) for a, b in zip(g.starts[:-1], g.starts[1:])] == \
        [[1, 3], [0, 4], [2]]
    t = _front.group_triples([1.0, 1.0, 1.0], [0.5, 0.5, 0.5], [-0.1, -0.2, -0.1])
    assert t.n_groups == 2


def test_gauss_rule_is_built_once_and_read_only():
    gx, gw = near_interface.gauss_rule(16)
    assert near_interface.gauss_rule(16)[0] is gx
    assert not gx.flags.writeable and not gw.flags.writeable
    assert gw.sum() == pytest.approx(2.0)


# --------------------------------------------------------------- defaults

REFERENCE = json.loads(
    (pathlib.Path(__file__).parent / "reference" / "six_point.json").read_text()
)["cases"]


@pytest.mark.parametrize("method", ["fast", "columns", "batch"])
def test_defaults_reach_1e_8_on_the_reference_values(method):
    """The measured defaults, through six_pairs, against the stored mpmath
    values (component 4 on the interface plane at |k_m| rho >= 50 has a
    rounding floor near 1e-8 and gets 5e-8)."""
    groups = {}
    for c in REFERENCE:
        groups.setdefault((c["k_p"], complex(*c["k_m"])), []).append(c)
    for (k_p, k_m), cases in groups.items():
        p = np.array([(c["rho"], c["z"], c["zp"]) for c in cases])
        ref = np.array([[complex(*v) for v in c["values"]] for c in cases])
        got = six_pairs(k_p, k_m, p[:, 0], p[:, 1], p[:, 2], method=method)
        on_plane = (p[:, 1] - p[:, 2] < 0.1) & (abs(k_m) * p[:, 0] >= 50)
        others = [0, 1, 2, 3, 5]
        assert_rel_close(got[:, others], ref[:, others], 1e-8, inputs=p.tolist())
        assert_rel_close(got[~on_plane], ref[~on_plane], 1e-8, inputs=p[~on_plane].tolist())
        assert_rel_close(got[on_plane], ref[on_plane], 5e-8, inputs=p[on_plane].tolist())
