"""Honest numbers in the corners, against tests/reference/corners.json (mpmath
on two contours of make_corner_reference.py): the quasi-static range at a
contrast of 1e4 to 1e6, the neighbourhood of the surface-plasmon resonance
(|1 + eps| from 1.5e-5 to 1e-3, both sides of Re eps = -1) and points inside
the fast engine's refusal gap, and far pairs on the interface.

Every estimate covers its error, at every rtol; the module's paths at their
defaults are within 1e-7 wherever the fast engine takes the medium (the pairs
whose surface-wave pole their rays would sweep go to it); inside the gap such
a pair is an error, and the others keep an honest second opinion.
"""

import math
import runpy
import sys
import types

import numpy as np
import pytest

from support.accuracy import gauss_rule, rel_error
from support.messages import raises
from support.references import REFERENCE, case_args, case_values, load_table
from near_interface import _front, six_pairs
from near_interface._fast import fast_domain, fast_six_pairs
from near_interface._near_interface_accel import near_interface_six_batch

TABLE = load_table("corners.json")
CASES = TABLE["cases"]
IN_DOMAIN = [c for c in CASES if fast_domain(*case_args(c)[:2])]
IN_GAP = [c for c in CASES if not fast_domain(*case_args(c)[:2])]
# Stored values are used down to 1e-12 relative.
AGREEMENT = 1e-12


def case_id(c):
    return f"{c['medium']} rho={c['rho']} z={c['z']} zp={c['zp']}"


def test_table_holds_the_generators_cases_cross_checked():
    sys.path.insert(0, str(REFERENCE))
    try:
        gen = types.SimpleNamespace(**runpy.run_path(str(REFERENCE / "make_corner_reference.py")))
    finally:
        sys.path.remove(str(REFERENCE))
    assert TABLE["disagreements"] == []
    assert [(c["medium"], c["rho"], c["z"], c["zp"], c["family"]) for c in CASES] == gen.CASES
    for c in CASES:
        assert (c["k_p"], complex(*c["k_m"])) == gen.wavenumbers(c["medium"])
        values = case_values(c)
        assert all(math.isfinite(abs(v)) for v in values) and abs(values).max() > 1e-290
        assert c["xcheck"] <= AGREEMENT and c["quad_error_estimate"] <= AGREEMENT, case_id(c)
    # every corner is there, the gap and both sides of the resonance included
    assert {c["family"] for c in CASES} == {"quasi-static", "resonance", "gap", "far"}
    eps = [complex(*c["epsilon"]) for c in CASES if c["family"] == "resonance"]
    assert min(e.real for e in eps) < -1 < max(e.real for e in eps)


@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
def test_every_fast_estimate_covers_its_error(rtol):
    # Components 1, 2 and 5 of the quasi-static pairs are 1e-12 to 1e-6 of
    # their row's largest; near the resonance the pole's residue carries the
    # row: each is held to itself, and within 10 rtol of its scale unless the
    # estimate says that rounding keeps it from that.
    for c in IN_DOMAIN:
        k_p, k_m, rho, z, zp = case_args(c)
        vals, errs = fast_six_pairs(k_p, k_m, [rho], [z], [zp], rtol)
        ref = case_values(c)[None]
        actual = np.abs(vals - ref)
        assert (actual <= errs).all(), (case_id(c), actual / errs)
        scale = np.maximum(np.abs(ref), 1e-12 * np.abs(ref).max())
        assert ((actual <= 10 * rtol * scale) | (errs > 10 * rtol * scale)).all(), case_id(c)


@pytest.mark.parametrize("method", ["batch", "columns"])
def test_module_paths_at_their_defaults(method):
    # Pairs whose surface-wave pole the paths' rays would sweep without its
    # residue (100 % off at |1 + eps| = 3e-5) go to the fast engine.
    for c in IN_DOMAIN:
        k_p, k_m, rho, z, zp = case_args(c)
        rows, errs = six_pairs(k_p, k_m, [rho], [z], [zp], method=method, return_error=True)
        ref = case_values(c)[None]
        assert rel_error(rows, ref).max() <= 1e-7, case_id(c)
        assert (np.abs(rows - ref) <= errs).all(), case_id(c)


@pytest.mark.parametrize("method, path", [("batch", "six-point"), ("columns", "column")])
def test_inside_the_refusal_gap(method, path):
    # A pair whose pole the path would miss is an error there: the fast engine
    # does not take the media. The others (their pole's term below e^-60, or
    # off the rays' wedge) keep the second opinion on another contour.
    swept = 0
    for c in IN_GAP:
        k_p, k_m, rho, z, zp = case_args(c)
        eps = complex(*c["epsilon"])
        if abs(np.angle(1 + eps)) > 3:  # the bound surface wave, next to the axis
            swept += 1
            with raises(ValueError, f"a pair whose surface-wave pole the {path} path would "
                                    "miss needs the fast engine, which does not take these "
                                    "media"):
                six_pairs(k_p, k_m, [rho], [z], [zp], method=method)
            continue
        rows, errs = six_pairs(k_p, k_m, [rho], [z], [zp], method=method, return_error=True)
        ref = case_values(c)[None]
        assert rel_error(rows, ref).max() <= 1e-7, case_id(c)
        assert (np.abs(rows - ref) <= errs).all(), case_id(c)
    assert swept and swept < len(IN_GAP)


def test_only_a_live_swept_pole_leaves_the_module_path():
    # |1 + eps| = 1.5e-5 at 135 degrees: the pole, 1500 - 618i, lies in the
    # wedge the -45 degree ray sweeps from lam_top = 10 k_p. At rho = 0.1 its
    # term is below e^-60 (e^(-0.1 * 618 - 0.01 * 1500)) and the pair stays on
    # the six-point path; at rho = 0.01 it is alive and the pair takes the fast
    # engine at the batch rtol. Dry ground has no pole on the sheet.
    k_p = 2 * np.pi
    k_m = k_p * np.sqrt(-1 + 1.5e-5 * np.exp(-2.36j))
    lam = _front.surface_wave_pole(k_p, k_m)
    assert lam.real > 1000 and -np.pi / 4 < np.angle(lam - 10 * k_p) < 0
    assert _front.surface_wave_pole(k_p, k_p * np.sqrt(4 - 0.4j)) is None
    rho, z, zp = np.array([0.1, 0.01]), np.zeros(2), np.full(2, -0.01)
    rows = six_pairs(k_p, k_m, rho, z, zp, method="batch")
    gx, gw = gauss_rule(_front.BATCH_DEFAULTS["order"])
    settings = {k: _front.BATCH_DEFAULTS[k] for k in ("rtol", "lam_mult", "depth", "detour")}
    np.testing.assert_array_equal(
        rows[0], near_interface_six_batch(k_p, k_m, rho[:1], z[:1], zp[:1], **settings,
                                          gx=gx, gw=gw)[0])
    np.testing.assert_array_equal(
        rows[1], fast_six_pairs(k_p, k_m, rho[1:], z[1:], zp[1:], settings["rtol"])[0][0])
