"""Every method at its defaults against mpmath across media, from dry ground
to metal-like (tests/reference/media.json, computed by
tests/reference/make_media_reference.py on contours of its own): the values
within 1e-8, and every error estimate at or above the actual error."""

import numpy as np
import pytest

from near_interface import six_pairs
from support.accuracy import assert_rel_close
from support.references import case_values, load_cases

CASES = load_cases("media.json")
MEDIA = sorted({c["medium"] for c in CASES})


def _medium(name):
    cases = [c for c in CASES if c["medium"] == name]
    k_p, k_m = cases[0]["k_p"], complex(*cases[0]["k_m"])
    pairs = np.array([(c["rho"], c["z"], c["zp"]) for c in cases])
    ref = np.array([case_values(c) for c in cases])
    return k_p, k_m, pairs, ref


@pytest.mark.parametrize("method", ["fast", "batch", "columns"])
@pytest.mark.parametrize("medium", MEDIA)
def test_defaults_hold_on_every_medium(medium, method):
    k_p, k_m, pairs, ref = _medium(medium)
    rows, err = six_pairs(k_p, k_m, *pairs.T, method=method, return_error=True)
    assert_rel_close(rows, ref, 1e-8, inputs=pairs.tolist())
    actual = np.abs(rows - ref)
    short = actual > err
    assert not short.any(), (pairs[short.any(axis=1)], (actual / err)[short])
