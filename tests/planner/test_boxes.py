"""The planner's box route (six_pairs(method="fast") on triples that share
neither rho nor a height pair): rows against the engine per pair at 1e-12 on
constructed wire fills, honest estimates, boxes that must fail, and the
tensor series of fast_box_series against NumPy's."""

import pickle

import numpy as np
import pytest
from numpy.polynomial import chebyshev

from near_interface import _planner, six_pairs
from near_interface._planner import boxes as _boxes
from near_interface._planner.chebyshev import lobatto
from near_interface._fast import (fast_box_divide, fast_box_pilots, fast_box_resolved,
                                  fast_box_rows, fast_box_series, fast_box_tables, fast_row_scales,
                                  fast_six_pairs)
from near_interface._planner import row_errors
from support.accuracy import rel_error
from support.fills import ABOVE, BELOW, FILLS, WET, points, wires
from support.messages import raises
from support.plans import run_on

TWO_PI = 2 * np.pi
# k_p = 2 pi; sea water (relative permittivity 81 - 71,900i) beside support.fills.WET
SEA = (TWO_PI, TWO_PI * np.sqrt(81 - 71900j))
RTOL = 1e-8


@pytest.mark.parametrize("media", [WET, SEA], ids=["wet", "sea"])
@pytest.mark.parametrize("kind", list(FILLS))
def test_boxes_against_the_engine(kind, media):
    # Every row within 10 rtol of the engine at 1e-12, and within its own
    # estimate plus the reference's; the box takes the fill but for triples
    # whose estimate exceeds rtol, which go per pair.
    rho, z, zp = FILLS[kind]()
    rows, errs, plan = six_pairs(*media, rho, z, zp, rtol=RTOL, return_error=True,
                                 explain=True)
    assert (plan.n_boxes, plan.failed_boxes) == (1, 0)
    assert plan.box + plan.per_pair == len(rho) and plan.box >= 0.95 * len(rho)
    ref, ref_err = fast_six_pairs(*media, rho, z, zp, 1e-12)
    err = rel_error(rows, ref)
    assert err.max() <= 10 * RTOL, np.unravel_index(err.argmax(), err.shape)
    assert (np.abs(rows - ref) <= errs + ref_err).all()
    assert rel_error(rows + errs, rows).max() == pytest.approx(plan.max_error, rel=1e-6)
    # the bound the report gives meets rtol: no row at a rounding floor here
    assert plan.max_error <= RTOL and plan.above_rtol == 0


def test_rows_do_not_depend_on_the_order_of_the_pairs():
    rho, z, zp = FILLS["galerkin"]()
    order = np.random.default_rng(7).permutation(len(rho))
    rows = six_pairs(*WET, rho, z, zp)
    np.testing.assert_array_equal(six_pairs(*WET, rho[order], z[order], zp[order]),
                                  rows[order])


def test_boxes_built_together_give_the_rows_of_each_built_alone(monkeypatch):
    """Three boxes of two pairs of inclined wires: their node columns in one
    call per stage, or a box at a time (the call's rows are each column's own)."""
    far = wires(points([0.0, 0.0, 0.5], [0.3, 0.1, 0.9], 60),
                points([1.6, 0.1, -0.4], [1.9, -0.1, -0.9], 60))
    rho, z, zp = (np.concatenate(p) for p in zip(wires(points(*ABOVE, 60), points(*BELOW, 60)),
                                                 far))
    calls = []

    def counted(k_p, k_m, grids, rtol, placement):
        calls.append(len(grids))
        return _boxes.box_nodes(k_p, k_m, grids, rtol, placement)

    columns, tables, _ = _planner.ROUTES
    routes = (columns, tables, _boxes.BoxRoute(nodes=counted))
    *together, counts = run_on(routes, *WET, rho, z, zp)
    assert (counts["n_boxes"], max(calls)) == (3, 3)
    monkeypatch.setattr(_boxes, "BOXES_TOGETHER", 1)
    calls.clear()
    *alone, _ = run_on(routes, *WET, rho, z, zp)
    assert max(calls) == 1
    assert all(a.tobytes() == b.tobytes() for a, b in zip(together, alone))
    # rows in calls of at most 700 members: the boxes' members in steps, a
    # call holding steps of several boxes; each step is summed on its own,
    # which may round otherwise
    monkeypatch.setattr(_boxes, "MAX_CHUNK_MEMBERS", 700)
    *stepped, stepped_counts = run_on(routes, *WET, rho, z, zp)
    assert stepped_counts == counts
    for a, b in zip(stepped, together):
        np.testing.assert_allclose(a, b, rtol=1e-13, atol=0)


@pytest.mark.parametrize("bad, rule, heights", [
    (dict(z=-0.1), "need z >= 0 >= zp", "z=-0.1, zp=-0.2025"),
    (dict(zp=np.nan), "rho, z and zp must be finite", "z=0.1875, zp=nan"),
], ids=["wrong side", "nan"])
def test_a_bad_pair_among_a_box_is_refused(bad, rule, heights):
    rho, z, zp = (a.copy() for a in FILLS["inclined"]())
    for name, value in bad.items():
        dict(z=z, zp=zp)[name][700] = value
    with raises(ValueError, f"{rule} (pair index 700: rho=0.811251, {heights})"):
        six_pairs(*WET, rho, z, zp)


def test_a_fill_of_a_few_hundred_pairs_goes_per_pair():
    rho, z, zp = wires(points(*ABOVE, 20), points(*BELOW, 20))
    rows, plan = six_pairs(*WET, rho, z, zp, explain=True)
    assert (plan.box, plan.n_boxes, plan.per_pair) == (0, 0, 400)
    np.testing.assert_array_equal(rows, fast_six_pairs(*WET, rho, z, zp, RTOL)[0])


@pytest.mark.parametrize("shared, boxes", [(40, 1), (8, 1), (5, 0)])
def test_triples_that_share_too_few_heights_go_per_pair(shared, boxes):
    # The Galerkin fill's 1,600 triples (i, j), z of point i of one wire and
    # zp of point j of the other, make one box; nudged apart by 1e-9 times
    # i j-blocks, each z and each zp is kept by `shared` triples alone: from
    # BOX_MIN_SHARING = 8 a box is built, below it they go per pair.
    rho, z, zp = FILLS["galerkin"]()
    i, j = np.divmod(np.arange(len(rho)), 40)
    z, zp = z + 1e-9 * ((40 * i + j) // shared), zp - 1e-9 * (i // shared)
    plan = six_pairs(*WET, rho, z, zp, explain=True)[1]
    assert (plan.n_boxes, plan.box + plan.per_pair) == (boxes, len(rho))
    assert plan.per_pair == len(rho) if not boxes else plan.box > 0.9 * len(rho)


def scaled(factor, rho_nodes, top):
    """Smooth but wrong: only the check against the engine sees it."""
    factor *= 1 + 1e-6


def one_bad_node(factor, rho_nodes, top):
    """The box's corner at the largest rho and heights 1e-4 off, wherever it
    is evaluated: its last coefficients see it."""
    factor[np.isclose(rho_nodes, top, rtol=1e-12, atol=0), 0, 0] = 1 + 1e-4


@pytest.mark.parametrize("corrupt", [scaled, one_bad_node])
def test_a_bad_box_fails_and_goes_per_pair(corrupt):
    rho, z, zp = FILLS["inclined"]()

    def bad(k_p, k_m, grids, rtol, placement):
        answers = []
        for (rho_nodes, _, _), (vals, errs) in zip(
                grids, _boxes.box_nodes(k_p, k_m, grids, rtol, placement)):
            factor = np.ones(vals.shape[:3])
            corrupt(factor, rho_nodes, rho.max())
            answers.append((vals * factor[..., None], errs))
        return answers

    columns, tables, _ = _planner.ROUTES
    rows, _, counts = run_on((columns, tables, _boxes.BoxRoute(nodes=bad)), *WET, rho, z, zp)
    assert [counts[k] for k in ("box", "n_boxes", "failed_boxes", "per_pair")] == [
        0, 0, 1, len(rho)]
    np.testing.assert_array_equal(rows, fast_six_pairs(*WET, rho, z, zp, RTOL)[0])


@pytest.mark.parametrize("shape", [(7, 5, 4), (1, 6, 1), (3, 1, 9)])
def test_box_series_against_numpy(shape):
    # Points share t[:, 1] in groups of five and t[:, 2] in none (and the
    # other way round), so both contractions run; flat axes take T_0 only.
    rng = np.random.default_rng(3)
    coeffs = rng.normal(size=shape + (6,)) + 1j * rng.normal(size=shape + (6,))
    t = rng.uniform(-1, 1, (60, 3))
    for shared in (1, 2):
        t[:, shared] = np.repeat(rng.uniform(-1, 1, 12), 5)
        got = fast_box_series(coeffs, t)
        ref = np.stack([chebyshev.chebval3d(*t.T, coeffs[..., c]) for c in range(6)], axis=1)
        assert got.shape == (60, 6)
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-13 * np.abs(coeffs).sum())


def _at_lobatto(coeffs):
    """The tensor series of coeffs (n0, n1, n2, 6) at its Lobatto nodes, by NumPy."""
    x = [lobatto(n) if n > 1 else np.zeros(1) for n in coeffs.shape[:3]]
    return np.stack([chebyshev.chebgrid3d(*x, coeffs[..., c]) for c in range(6)], axis=-1)


def test_box_table_recovers_a_series_and_cuts_what_the_target_allows():
    # A series of degrees (8, 4, 6) whose last slice along z and last two
    # along zp are below the target: the table finds the coefficients from
    # the values at the nodes and cuts those back, the one to the largest
    # block whose dropped coefficients stay within the target; its estimate
    # is the last two coefficients along each axis, the dropped ones and the
    # nodes' own, per component.
    rng = np.random.default_rng(8)
    coeffs = rng.normal(size=(9, 5, 7, 12)).view(complex)
    coeffs[:, -1] *= 1e-12
    coeffs[:, :, -2:] *= 1e-12
    target = np.full(6, 1e-9 * np.abs(coeffs[:, :, :5]).sum())
    node_err = np.arange(6) * 1e-3
    (got, estimate), (whole, _), (one, one_err) = fast_box_tables(
        [(_at_lobatto(coeffs), target, node_err), (_at_lobatto(coeffs), np.zeros(6), node_err),
         (coeffs[:1, :1, :1], target, node_err)])
    assert got.shape == (9, 4, 5, 6)
    np.testing.assert_allclose(got, coeffs[:, :4, :5], rtol=0, atol=1e-13 * np.abs(coeffs).max())
    mags = np.abs(coeffs)
    tail = sum(np.moveaxis(mags, a, 0)[-2:].reshape(-1, 6).max(axis=0) for a in range(3))
    dropped = mags.sum(axis=(0, 1, 2)) - mags[:, :4, :5].sum(axis=(0, 1, 2))
    np.testing.assert_allclose(estimate - node_err, tail + dropped, rtol=1e-6, atol=1e-12)
    # nothing may go, and a flat box keeps its one coefficient
    assert whole.shape == (9, 5, 7, 6)
    np.testing.assert_array_equal(one, coeffs[:1, :1, :1])
    np.testing.assert_array_equal(one_err, node_err)
    assert fast_box_tables([]) == []


@pytest.mark.parametrize("shape, degrees, counts", [
    ((2, 17, 17), (1, 4, 9), (7, 12)),     # the fewest nodes past the last large coefficient
    ((2, 17, 1), (1, 0, 0), (3, 1)),       # at least three; one along a flat axis
    ((2, 5, 17), (1, 3, 2), (None, 5)),    # the pilots' own last two are too large
])
def test_box_pilots_set_the_target_and_the_fewest_nodes_that_resolve_the_heights(
        shape, degrees, counts):
    # the target: a fraction of NumPy's quantile of the pilots' scales
    rng = np.random.default_rng(9)
    coeffs = np.zeros(shape + (6,), complex)
    block = tuple(d + 1 for d in degrees) + (6,)
    coeffs[:degrees[0] + 1, :degrees[1] + 1, :degrees[2] + 1] = 1 + rng.uniform(size=block)
    pilots = _at_lobatto(coeffs)
    target, got = fast_box_pilots(pilots, 1e-9, 0.5)
    assert got == counts
    scales = fast_row_scales(pilots.reshape(-1, 6))
    np.testing.assert_allclose(target, 1e-9 * np.quantile(scales, 0.5, axis=0), rtol=1e-15)
    np.testing.assert_allclose(fast_box_pilots(pilots, 1.0, 0.05)[0],
                               np.quantile(scales, 0.05, axis=0), rtol=1e-15)
    np.testing.assert_array_equal(fast_box_pilots(pilots, 2.0, 1.0)[0], 2 * scales.max(axis=0))
    with raises(ValueError, "quantile must lie in 0 .. 1"):
        fast_box_pilots(pilots, 1.0, 1.5)


def test_box_resolved_reads_the_last_two_coefficients_along_rho():
    coeffs = np.zeros((9, 3, 3, 6), complex)
    coeffs[:7] = 1.0
    f = _at_lobatto(coeffs)
    assert fast_box_resolved(f, np.full(6, 1e-9))
    coeffs[7, 1, 2, 3] = 1e-6
    f = _at_lobatto(coeffs)
    assert not fast_box_resolved(f, np.full(6, 1e-9))
    assert fast_box_resolved(f, np.array([1.0, 1, 1, 2e-6, 1, 1]))
    f[4, 0, 0, 0] = np.nan
    assert not fast_box_resolved(f, np.full(6, np.inf))
    with raises(ValueError, "f must have shape (n0, n1, n2, 6)"):
        fast_box_resolved(f[:1], np.full(6, 1.0))


COEFFS = "coeffs must have shape (n0, n1, n2, 6), each n >= 1"
POINTS = "t must have shape (n, 3)"


@pytest.mark.parametrize("coeffs, t, message", [
    (np.ones((2, 2, 6)), np.zeros((1, 3)), COEFFS),
    (np.ones((2, 2, 2, 5)), np.zeros((1, 3)), COEFFS),
    (np.ones((0, 2, 2, 6)), np.zeros((1, 3)), COEFFS),
    (np.ones((2, 2, 2, 6)), np.zeros((3, 2)), POINTS),
    (np.ones((2, 2, 2, 6)), np.zeros(3), POINTS),
])
def test_box_series_refuses_bad_shapes(coeffs, t, message):
    with raises(ValueError, message):
        fast_box_series(coeffs, t)


def _box_call():
    """A series and points for fast_box_rows: a box of inclined wires' extent."""
    rng = np.random.default_rng(5)
    coeffs = (rng.normal(size=(4, 3, 5, 6)) + 1j * rng.normal(size=(4, 3, 5, 6))) / 10
    estimate = np.array([1e-9, 1e-8, 0.0, 1e-3, 1e-9, 1e-9])
    rho, z, zp = rng.uniform(0.7, 0.9, 40), rng.uniform(0.1, 0.3, 40), -rng.uniform(0.1, 0.3, 40)
    frame = (0.2, (2.0, 0.1, -0.3), (2.3, 0.3, -0.1), -0.1, 0.72)
    return (coeffs, estimate, *WET, rho, z, zp, RTOL), dict(frame=frame)


def _one_box_rows(coeffs, estimate, k_p, k_m, rho, z, zp, rtol, *, frame, **destination):
    """fast_box_rows of one box at every point."""
    return fast_box_rows([(coeffs, estimate, frame, len(rho))], k_p, k_m, rho, z, zp, rtol,
                         **destination)


def test_rows_of_several_boxes_are_those_of_each_alone():
    # the second box shares its heights with none of the first, and the
    # third is flat along zp: each picks its own axis to contract
    (coeffs, estimate, *media, rho, z, zp, _), frame = _box_call()
    flat = (0.3, (1.0, 0.0, -0.2), (1.5, 0.4, -0.2), -0.2, 0.5)
    other = (coeffs[:2, :, :1] * 3, estimate * 2, flat)
    boxes = [(coeffs, estimate, frame["frame"], 25), (coeffs[::-1], estimate, frame["frame"], 0),
             (*other, 15)]
    together = fast_box_rows(boxes, *media, rho, z, zp, RTOL)
    alone = [_one_box_rows(c, e, *media, rho[a:b], z[a:b], zp[a:b], RTOL, frame=f)
             for (c, e, f, _), a, b in zip(boxes, [0, 25, 25], [25, 25, 40])]
    for got, parts in zip(together, zip(*alone)):
        np.testing.assert_array_equal(got, np.concatenate(parts))
    # members: the points read in place, in the members' order
    members = np.random.default_rng(10).permutation(40)
    read = fast_box_rows(boxes, *media, rho, z, zp, RTOL, members=members)
    gathered = fast_box_rows(boxes, *media, rho[members], z[members], zp[members], RTOL)
    for a, b in zip(read, gathered):
        np.testing.assert_array_equal(a, b)
    # arrays whose dtype is an equal object, not numpy's own (a worker's, unpickled)
    unpickled, values, largest, finite = pickle.loads(pickle.dumps(
        (members, np.zeros((40, 6), complex), np.zeros(40), np.zeros(40, bool))))
    assert unpickled.dtype is not np.dtype(np.int64)
    fast_box_rows(boxes, *media, rho, z, zp, RTOL, members=unpickled, rows=unpickled,
                  values=values, largest=largest, finite=finite)
    np.testing.assert_array_equal(values[members], read[0])
    with raises(ValueError, "members must lie in 0 .. len(rho) - 1"):
        fast_box_rows(boxes, *media, rho, z, zp, RTOL, members=np.arange(1, 41))
    with raises(ValueError, "members must be a C-contiguous int64 array of shape (n,)"):
        fast_box_rows(boxes, *media, rho, z, zp, RTOL, members=members.astype(np.int32))
    with raises(ValueError, "the boxes' counts must add up to the points"):
        fast_box_rows(boxes[:1], *media, rho, z, zp, RTOL)
    with raises(ValueError, "the boxes' counts must add up to the points"):
        fast_box_rows([(coeffs, estimate, frame["frame"], 41)], *media, rho, z, zp, RTOL)


def test_box_rows_written_in_place_are_the_returned_rows():
    # Rows go to the fill's rows `at`, with their errors or what a fill
    # without them keeps (each row's largest relative error, finite or not);
    # the other rows stay untouched. A point far above the box, whose phase
    # overflows, makes a row that is not finite.
    args, frame = _box_call()
    args[6][3] = 1e3
    vals, errs, kept = _one_box_rows(*args, **frame)
    at = np.random.default_rng(6).permutation(100)[:40]
    values, errors = np.full((100, 6), 7 + 0j), np.full((100, 6), 7.0)
    largest, finite = np.full(100, 7.0), np.ones(100, bool)
    assert np.array_equal(_one_box_rows(*args, **frame, rows=at, values=values, errors=errors),
                          kept)
    assert np.array_equal(_one_box_rows(*args, **frame, rows=at, values=values,
                                        largest=largest, finite=finite), kept)
    others = np.setdiff1d(np.arange(100), at)
    np.testing.assert_array_equal(values[at], vals)
    np.testing.assert_array_equal(errors[at], errs)
    worst, ok = row_errors(vals, errs)
    np.testing.assert_array_equal(largest[at], worst)
    assert np.array_equal(finite[at], ok) and not ok.all() and ok.any()
    assert (values[others] == 7).all() and (errors[others] == 7).all()
    assert (largest[others] == 7).all() and finite[others].all()


DESTINATION = "need rows and values, and errors or largest and finite"
VALUES = "values must be a writeable C-contiguous complex128 array of shape (m, 6)"
ROWS = "rows must lie in 0 .. len(values) - 1"
_AT = np.arange(40)
_VALUES, _ERRORS = np.zeros((40, 6), complex), np.zeros((40, 6))
_LARGEST, _FINITE = np.zeros(40), np.zeros(40, bool)


@pytest.mark.parametrize("destination, message", [
    (dict(rows=_AT, values=_VALUES), DESTINATION),
    (dict(values=_VALUES, errors=_ERRORS), DESTINATION),
    (dict(rows=_AT, values=_VALUES, errors=_ERRORS, largest=_LARGEST, finite=_FINITE),
     DESTINATION),
    (dict(rows=_AT, values=_VALUES, largest=_LARGEST), DESTINATION),
    (dict(rows=_AT, values=_VALUES.real.copy(), errors=_ERRORS), VALUES),
    (dict(rows=_AT, values=_VALUES[:, :3].copy(), errors=_ERRORS), VALUES),
    (dict(rows=_AT, values=_VALUES.T.copy().T, errors=_ERRORS), VALUES),
    (dict(rows=_AT, values=np.zeros((50, 6), complex), errors=_ERRORS),
     "errors must be a writeable C-contiguous float64 array of the shape of values"),
    (dict(rows=_AT, values=_VALUES, largest=_LARGEST, finite=_LARGEST),
     "finite must be a writeable bool array of shape (m,)"),
    (dict(rows=_AT.astype(np.int32), values=_VALUES, errors=_ERRORS),
     "rows must be a C-contiguous int64 array of shape (n,)"),
    (dict(rows=_AT[:39], values=_VALUES, errors=_ERRORS),
     "rows must be a C-contiguous int64 array of shape (n,)"),
    (dict(rows=_AT + 1, values=_VALUES, errors=_ERRORS), ROWS),
    (dict(rows=_AT - 1, values=_VALUES, errors=_ERRORS), ROWS),
], ids=["no errors", "no rows", "both kinds", "largest alone", "float values",
        "three columns", "not contiguous", "errors of another length", "finite of floats",
        "int32 rows", "rows short", "row past the end", "negative row"])
def test_box_rows_refuse_a_destination_they_cannot_write(destination, message):
    args, frame = _box_call()
    with raises(ValueError, message):
        _one_box_rows(*args, **frame, **destination)


def test_box_rows_refuse_a_read_only_destination():
    args, frame = _box_call()
    values = np.zeros((40, 6), complex)
    values.flags.writeable = False
    with raises(ValueError, VALUES):
        _one_box_rows(*args, **frame, rows=_AT, values=values, errors=_ERRORS)


def test_box_divide_takes_out_the_phase_of_the_rows_on_a_grid():
    # node (r, i, j) of the grid is divided by the phase the box's rows put
    # back at that point (rows of a series of ones are the phase itself), and
    # its errors by the phase's modulus, the largest per rho node kept
    (_, _, *media, rho, z, zp, _), frame = _box_call()
    r, h, hp = (a.ravel() for a in np.meshgrid(rho[:3], z[:4], zp[:5], indexing="ij"))
    ones = np.ones((1, 1, 1, 6), complex)
    phase = _one_box_rows(ones, np.zeros(6), *media, r, h, hp, RTOL, **frame)[0]
    rng = np.random.default_rng(7)
    values = (rng.normal(size=(60, 6)) + 1j * rng.normal(size=(60, 6))).reshape(3, 4, 5, 6)
    errors = rng.uniform(size=(3, 4, 5, 6))
    errors[1, 2, 3, 4] = np.nan
    grid = (rho[:3], z[:4], zp[:5], values, errors, frame["frame"])
    (f, col_err), (f_again, _) = fast_box_divide(*media, [grid, grid])
    np.testing.assert_allclose(f, values / phase.reshape(3, 4, 5, 6), rtol=1e-15)
    np.testing.assert_array_equal(f_again, f)
    expected = (errors / np.abs(phase).reshape(3, 4, 5, 6)).reshape(3, 20, 6).max(axis=1)
    np.testing.assert_allclose(col_err, expected, rtol=1e-15)
    assert np.isnan(col_err[1, 4]) and np.isfinite(np.delete(col_err, 4, axis=1)).all()
    assert fast_box_divide(*media, []) == []
    with raises(ValueError, "rho, z and zp must be 1-D"):
        fast_box_divide(*media, [(rho[:4].reshape(2, 2), *grid[1:])])
    with raises(ValueError, "values must have shape (len(rho), len(z), len(zp), 6)"):
        fast_box_divide(*media, [(rho[:2], *grid[1:])])
    with raises(ValueError, "errors must have the shape of values"):
        fast_box_divide(*media, [(*grid[:4], errors[:, :3], grid[5])])
