"""near_interface_six_batch as a caller sees it: argument checking, conversion,
the tail failure, the depth budget and the interpreter lock (the thread
count: test_thread_count.py)."""

import re
import threading
import time

import numpy as np
import pytest

import _near_interface_probe as probe
from near_interface._near_interface_accel import near_interface_six_batch as six_batch
from support.accuracy import assert_rel_close, gauss_rule
from support.children import run_child
from support.fills import mixed_pairs
from support.messages import DIMS, HEIGHTS, LENGTHS, R_POS, TAIL

DOC = (
    "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
    "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
    "triples only."
)
NAMES = ("k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw")

# Pairs that exercise every branch of the path: rho = 0 (one ray), rho > 0
# (two Hankel rays), both points on the interface, far and near pairs.
GOOD = (
    np.array([1.0, 0.0, 2.5, 0.3, 12.0, 1e-3]),
    np.array([0.5, 0.7, 0.0, 1e-3, 2.0, 0.1]),
    np.array([-0.5, -0.2, 0.0, -1e-3, -4.0, -0.2]),
)
# A pair whose tail cannot go quiet at a normal tolerance: a vertical
# separation of 1e-300 on the axis leaves the height factor at 1 everywhere.
NO_TAIL = (0.0, 1e-300, 0.0)


def args(**over):
    gx, gw = gauss_rule(16)
    a = dict(k_p=1.0, k_m=3.0 - 0.5j, rho=GOOD[0], z=GOOD[1], zp=GOOD[2], rtol=1e-8,
             lam_mult=20.0, depth=40, detour=0.5, gx=gx, gw=gw)
    a.update(over)
    return a


# ------------------------------------------------------------ argument checks

TWO_D = np.ones((3, 2))
NAN = float("nan")
RULE = "bad Gauss rule"
DEPTH = "depth out of range"

REFUSED = [
    # the binding layer's dimension check, rho before z before zp, before all else
    (dict(rho=TWO_D), DIMS.format(2)),
    (dict(z=TWO_D), DIMS.format(2)),
    (dict(zp=TWO_D), DIMS.format(2)),
    (dict(rho=np.float64(1.0)), DIMS.format(0)),
    (dict(z=TWO_D, zp=np.ones((1, 1, 1))), DIMS.format(2)),
    (dict(zp=np.ones((1, 1, 1)), rho=[1.0], gx=[]), DIMS.format(3)),
    # lengths, before the rule and the heights
    (dict(z=[1.0]), LENGTHS),
    (dict(zp=np.zeros(7)), LENGTHS),
    (dict(rho=[1.0, 1.0], z=[1.0], zp=[2.0], gx=[]), LENGTHS),
    # the rule's shape only, before the pairs and the depth
    (dict(gx=gauss_rule(16)[0].reshape(4, 4)), RULE),
    (dict(gw=gauss_rule(16)[1].reshape(4, 4)), RULE),
    (dict(gx=[], gw=[]), RULE),
    (dict(gw=gauss_rule(8)[1]), RULE),
    (dict(gx=[], gw=[], z=-GOOD[1], depth=5000), RULE),
    (dict(gw=gauss_rule(8)[1], rho=[0.0], z=[0.0], zp=[0.0]), RULE),
    (dict(rho=[], z=[], zp=[], gx=[], gw=[]), RULE),
    # heights, NaN included
    (dict(rho=[1.0], z=[-1e-300], zp=[0.0]), HEIGHTS),
    (dict(rho=[1.0], z=[1.0], zp=[1e-300]), HEIGHTS),
    (dict(rho=[1.0], z=[NAN], zp=[0.0]), HEIGHTS),
    (dict(rho=[1.0], z=[0.0], zp=[NAN]), HEIGHTS),
    (dict(rho=[1.0], z=[-np.inf], zp=[0.0]), HEIGHTS),
    # R > 0
    (dict(rho=[0.0], z=[0.0], zp=[0.0]), R_POS),
    (dict(rho=[-1e-300], z=[1.0], zp=[0.0]), R_POS),
    (dict(rho=[-0.0], z=[0.0], zp=[-0.0]), R_POS),
    # pair by pair: the first offending pair decides, whichever its check
    (dict(rho=[-1.0, 1.0], z=[1.0, -1.0], zp=[0.0, 0.0]), R_POS),
    (dict(rho=[1.0, -1.0], z=[-1.0, 1.0], zp=[0.0, 0.0]), HEIGHTS),
    (dict(rho=[1.0, 1.0, 0.0], z=[1.0, 1.0, 0.0], zp=[0.0, NAN, 0.0]), HEIGHTS),
    # the depth budget, checked last
    (dict(depth=201), DEPTH),
    (dict(depth=2**31 - 1), DEPTH),
    (dict(depth=201, rho=[], z=[], zp=[]), DEPTH),
    (dict(depth=10**6, rho=[0.0], z=[0.0], zp=[0.0]), R_POS),
]


@pytest.mark.parametrize(("over", "message"), REFUSED)
def test_refused_arguments(over, message):
    with pytest.raises(ValueError) as info:
        six_batch(**args(**over))
    assert str(info.value) == message


@pytest.mark.parametrize("over", [
    dict(k_p="1.0"),
    dict(k_m="3"),
    dict(depth=40.0),
    dict(depth=2**31),
    dict(depth=-2**31 - 1),
    dict(rho=["a", "b"]),
], ids=["str-k_p", "str-k_m", "float-depth", "depth-over-int32", "depth-under-int32",
        "str-rho"])
def test_unconvertible_arguments_raise_type_error(over):
    # refused by the binding layer: no wrap-around of depth, no string parsing
    with pytest.raises(TypeError):
        six_batch(**args(**over))


def test_missing_or_unknown_argument_is_type_error():
    full = args()
    for name in NAMES:
        partial = {k: v for k, v in full.items() if k != name}
        with pytest.raises(TypeError):
            six_batch(**partial)
    with pytest.raises(TypeError):
        six_batch(**full, rtol2=1e-8)
    with pytest.raises(TypeError):
        six_batch(*full.values(), 0)


# ------------------------------------------------------------ accepted input

def test_accepted_edges_of_the_checks():
    # rho = 0 above the interface, both points on it at rho > 0, the deepest
    # depth, a negative depth: all accepted, all rows finite.
    for over in (dict(rho=[0.0], z=[1e-3], zp=[0.0]),
                 dict(rho=[0.0], z=[0.0], zp=[-1e-3]),
                 dict(rho=[1e-3], z=[0.0], zp=[0.0]),
                 dict(depth=200),
                 dict(depth=-1)):
        out = six_batch(**args(**over))
        assert out.shape == (len(np.atleast_1d(args(**over)["rho"])), 6)
        assert np.isfinite(out).all(), over


def test_nan_rho_is_not_rejected_and_stays_in_its_row():
    rho = GOOD[0].copy()
    rho[2] = NAN
    out = six_batch(**args(rho=rho))
    ref = six_batch(**args())
    assert np.isnan(out[2]).all()
    np.testing.assert_array_equal(np.delete(out, 2, axis=0), np.delete(ref, 2, axis=0))


def test_empty_input():
    for empty in ([], np.empty(0), np.empty(0, dtype=np.int32)):
        out = six_batch(**args(rho=empty, z=empty, zp=empty))
        assert out.shape == (0, 6)
        assert out.dtype == np.complex128


def test_conversions_give_the_float64_result():
    ref = six_batch(**args())
    assert ref.dtype == np.complex128 and ref.shape == (6, 6) and ref.flags.c_contiguous
    gx, gw = gauss_rule(16)
    ints = dict(rho=[3, 0, 1], z=[1, 2, 0], zp=[-1, 0, 0])
    int_ref = six_batch(**args(**{k: np.array(v, dtype=float) for k, v in ints.items()}))
    for over, expect in [
        (dict(rho=list(GOOD[0]), z=tuple(GOOD[1]), zp=list(GOOD[2])), ref),
        ({k: np.array(v, dtype=np.int32) for k, v in ints.items()}, int_ref),
        (ints, int_ref),
        # strided and reversed views, a big-endian array
        (dict(rho=np.repeat(GOOD[0], 2)[::2], z=GOOD[1][::-1][::-1],
              zp=GOOD[2].astype(">f8"), gx=np.repeat(gx, 3)[1::3], gw=list(gw)), ref),
        (dict(k_p=1, k_m=3.0 - 0.5j), ref),
        (dict(k_p=np.float32(1.0), k_m=np.complex128(3.0 - 0.5j), depth=np.int64(40)), ref),
        (dict(rtol=1, lam_mult=20, detour=np.float64(1)),
         six_batch(**args(rtol=1.0, lam_mult=20.0, detour=1.0))),
    ]:
        np.testing.assert_array_equal(six_batch(**args(**over)), expect, err_msg=str(over))
    # a real k_m is the complex number with zero imaginary part
    np.testing.assert_array_equal(six_batch(**args(k_m=3.0)), six_batch(**args(k_m=3.0 + 0j)))
    np.testing.assert_array_equal(six_batch(**args(k_m=3)), six_batch(**args(k_m=3.0 + 0j)))


def test_keywords_in_any_order_match_positions():
    a = args()
    positional = six_batch(*(a[name] for name in NAMES))
    for order in (NAMES[::-1], NAMES[5:] + NAMES[:5]):
        np.testing.assert_array_equal(six_batch(**{n: a[n] for n in order}), positional)
    # the first few by position, the rest by keyword
    np.testing.assert_array_equal(
        six_batch(a["k_p"], a["k_m"], a["rho"], **{n: a[n] for n in NAMES[3:][::-1]}),
        positional)


def test_documentation():
    doc = six_batch.__doc__
    assert doc.rstrip("\n").endswith(DOC)
    signature = doc.splitlines()[0]
    assert signature.startswith("near_interface_six_batch(")
    assert tuple(re.findall(r"(?:\(|, )(\w+): ", signature)) == NAMES


def test_rows_follow_the_pairs():
    # Each row is its own pair's evaluation, whatever the order and company.
    rho, z, zp = mixed_pairs(60, seed=3)
    gx, gw = gauss_rule(16)
    single = np.array([
        probe.six_point_one(1.0, 3.0 - 0.5j, r, a, b, 1e-8, 20.0, 40, 0.5, gx, gw)[1]
        for r, a, b in zip(rho, z, zp)])
    out = six_batch(**args(rho=rho, z=z, zp=zp))
    assert_rel_close(out, single, 1e-12)
    perm = np.random.default_rng(4).permutation(60)
    perm = np.concatenate([perm, perm[:5]])  # repeated triples too
    np.testing.assert_array_equal(six_batch(**args(rho=rho[perm], z=z[perm], zp=zp[perm])),
                                  out[perm])


# ------------------------------------------------------------ tail failure

def test_the_failing_pair_fails_in_the_evaluator():
    gx, gw = gauss_rule(16)
    ok, _, _ = probe.six_point_one(1.0, 3.0 - 0.5j, *NO_TAIL, 1e-8, 20.0, 40, 0.5, gx, gw)
    assert not ok
    # and its neighbours in the tests below succeed on their own
    assert np.isfinite(six_batch(**args())).all()


@pytest.mark.parametrize("where", [[0], [3], [6], [1, 4, 6]], ids=str)
def test_tail_failure_raises_once_for_the_call(where):
    rho, z, zp = (list(a) for a in GOOD)
    for i in where:
        for arr, v in zip((rho, z, zp), NO_TAIL):
            arr.insert(i, v)
    with pytest.raises(RuntimeError) as info:
        six_batch(**args(rho=rho, z=z, zp=zp))
    assert str(info.value) == TAIL
    # the module is fine afterwards
    assert np.isfinite(six_batch(**args())).all()


# ------------------------------------------------------------ depth budget

def test_depth_budget_in_a_child_process():
    # A depth past the budget is refused before any recursion (a million levels
    # would overflow the stack and kill the interpreter); the deepest accepted
    # depth gives the rows of depth 40.
    code = """
        import numpy as np
        from near_interface._near_interface_accel import near_interface_six_batch as f
        gx, gw = np.polynomial.legendre.leggauss(16)
        rho = np.array([1.0, 0.0, 2.5, 0.3]); z = np.array([0.5, 0.7, 0.0, 1e-3])
        zp = np.array([-0.5, -0.2, 0.0, -1e-3])
        try:
            f(1.0, 3 - 0.5j, rho, z, zp, -1.0, 20.0, 10**6, 0.5, gx, gw)
        except ValueError as e:
            print("refused:", e)
        a = f(1.0, 3 - 0.5j, rho, z, zp, 1e-8, 20.0, 200, 0.5, gx, gw)
        b = f(1.0, 3 - 0.5j, rho, z, zp, 1e-8, 20.0, 40, 0.5, gx, gw)
        print("same:", np.array_equal(a, b))
    """
    res = run_child(code, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["refused: depth out of range", "same: True"]


# ------------------------------------------------------------ interpreter lock

def test_lock_is_released_during_the_call():
    rho, z, zp = mixed_pairs(1500, seed=5)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.002)

    th = threading.Thread(target=tick)
    th.start()
    try:
        while not ticks:
            time.sleep(0.001)
        t0 = time.perf_counter()
        six_batch(**args(rho=rho, z=z, zp=zp, rtol=1e-10))
        t1 = time.perf_counter()
    finally:
        stop.set()
        th.join()
    inside = [t for t in ticks if t0 < t < t1]
    # With the lock held for the whole call the ticker could tick at most once
    # or twice before the call began; released, it ticks every few ms.
    assert len(inside) >= 10, (len(inside), t1 - t0)
