"""Tripwires: stored rows of a fill per method, placement and route mix
(tests/reference/make_tripwires.py), held to 1e-13 of each row's largest
component, and the fast method's routes held exactly, so that a change that
moves results shows here first."""

import json

import numpy as np
import pytest

from support.references import REFERENCE
from support.tripwires import FILLS, tripwire

STORED = json.loads((REFERENCE / "tripwires.json").read_text())


@pytest.mark.parametrize("name", FILLS)
def test_stored_rows_hold(name):
    at, rows, routes = tripwire(name)
    stored = STORED[name]
    ref = np.array(stored["rows"]) @ np.array([1.0, 1j])
    assert at.tolist() == stored["at"] and routes == stored["routes"]
    scale = np.abs(ref).max(axis=1, keepdims=True)
    assert (np.abs(rows - ref) <= 1e-13 * scale).all(), np.abs(rows - ref).max()
