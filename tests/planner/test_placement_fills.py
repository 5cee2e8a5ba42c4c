"""The reflected placements through the front: `six_pairs` (its planner on
the height-factor heights, every route), `six_fast`, the command line and the
checks of the placement; the distributed fill is in test_distributed_fill.py."""

import numpy as np
import pytest

from near_interface import six_fast, six_pairs
from near_interface._fast import fast_six_pairs
from support.fills import every_route
from support.messages import raises
from support.tool import ARGS, K_M, K_P, run

RTOL = 1e-8


def mirrored(placement, rho, z, zp):
    """An across fill's pairs with both points on one side: the heights'
    moduli, signed for the placement."""
    sign = 1.0 if placement == "above" else -1.0
    return rho, sign * np.abs(z), sign * np.abs(zp)


@pytest.mark.parametrize("placement", ["above", "below"])
def test_a_planned_fill_holds_the_engines_rows_to_their_estimates(placement):
    rho, z, zp = mirrored(placement, *every_route())
    seen = []
    rows, errs, plan = six_pairs(K_P, K_M, rho, z, zp, placement=placement, return_error=True,
                                 explain=True, progress=lambda done, total: seen.append(
                                     (done, total)))
    ref, ref_errs = fast_six_pairs(K_P, K_M, rho, z, zp, RTOL, placement=placement)
    assert (np.abs(rows - ref) <= errs + ref_errs).all()
    # every route but the boxes, whose inclined wires meet their mirror
    # images in few enough distinct z + zp to go by columns and tables
    assert plan.columns and plan.table and plan.per_pair and plan.duplicates
    assert seen[-1][0] == seen[-1][1]
    # pairs of equal z + zp are one triple to the planner
    assert plan.pairs - plan.duplicates == len(np.unique(np.column_stack([rho, z + zp]), axis=0))


@pytest.mark.parametrize("placement", ["above", "below"])
def test_six_fast_is_the_engine(placement):
    rho, z, zp = mirrored(placement, *every_route())
    got = six_fast(K_P, K_M, rho[:200], z[:200], zp[:200], placement=placement)
    want = fast_six_pairs(K_P, K_M, rho[:200], z[:200], zp[:200], RTOL, placement=placement)
    assert all(np.array_equal(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("call, message", [
    (lambda: six_pairs(K_P, K_M, 1.0, 0.1, 0.2, placement="side"),
     "placement must be 'across', 'above' or 'below'"),
    (lambda: six_fast(K_P, K_M, 1.0, 0.1, 0.2, placement=None),
     "placement must be 'across', 'above' or 'below'"),
    (lambda: six_pairs(K_P, K_M, 1.0, 0.1, 0.2, method="batch", placement="above"),
     "placement 'above' is computed by the fast method only"),
    (lambda: six_pairs(K_P, K_M, 1.0, -0.1, -0.2, method="columns", placement="below"),
     "placement 'below' is computed by the fast method only"),
    (lambda: six_pairs(K_P, K_M, [1.0, 2.0], [0.1, 0.2], [0.2, -0.1], placement="above"),
     "need z >= 0 and zp >= 0 (pair index 1: rho=2, z=0.2, zp=-0.1)"),
    (lambda: six_fast(K_P, K_M, 1.0, 0.1, -0.2, placement="below"),
     "need z <= 0 and zp <= 0 (pair index 0: rho=1, z=0.1, zp=-0.2)"),
    (lambda: six_pairs(K_P, K_M, 0.0, 0.0, 0.0, placement="above"),
     "need R > 0 (pair index 0: rho=0, z=0, zp=0)"),
    (lambda: six_pairs(K_P, K_M, -1.0, -0.1, 0.0, placement="below"),
     "rho must be >= 0 (pair index 0: rho=-1, z=-0.1, zp=0)"),
], ids=["unknown", "not a name", "batch", "columns", "above", "below", "R = 0", "rho < 0"])
def test_placement_errors(call, message):
    with raises(ValueError, message):
        call()


@pytest.mark.parametrize("placement", ["above", "below"])
def test_command_line_fill_of_a_placement(tmp_path, placement):
    pairs = np.array([[0.5, 0.3, 0.2], [1.5, 0.0, 0.5], [0.5, 0.3, 0.2], [0.0, 1.0, 0.0],
                      [1.5, 0.25, 0.25]])
    pairs[:, 1:] *= 1.0 if placement == "above" else -1.0
    src, out = tmp_path / "pairs.npy", tmp_path / "rows.npy"
    np.save(src, pairs)
    r = run("fill", src, out, *ARGS, "--placement", placement)
    assert r.returncode == 0, r.stderr
    # the last pair has the second's z + zp: one triple
    assert r.stdout.startswith("5 pairs, 3 distinct rho, 3 distinct triples")
    np.testing.assert_array_equal(
        np.load(out), six_pairs(K_P, K_M, *pairs.T.copy(), placement=placement))


def test_command_line_refuses_a_reflected_placement_of_the_module_paths(tmp_path):
    src = tmp_path / "pairs.npy"
    np.save(src, np.array([[0.5, 0.3, 0.2]]))
    r = run("fill", src, tmp_path / "rows.npy", *ARGS, "--placement", "above", "--method",
            "batch")
    assert r.returncode == 2
    assert r.stderr == ("near-interface: error: placement 'above' is computed by the fast "
                        "method only\n")
