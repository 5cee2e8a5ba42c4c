"""The fills whose rows are stored as tripwires: one per method, placement and
route mix, each a fill of its own (a route depends on the whole fill), of
which a fixed sample of rows and the fast method's route counts are stored
by tests/reference/make_tripwires.py and held by tests/planner/test_tripwires.py."""

import numpy as np

from near_interface import six_pairs
from support.fills import WET, every_route, mixed_pairs

# Rows stored per fill, spread over it by a fixed seed.
SAMPLE = 48


def _on_side(sign):
    rho, z, zp = every_route()
    return rho, sign * np.abs(z), sign * np.abs(zp)


# name: (method, placement, the fill's pairs)
FILLS = {
    "fast across, every route": ("fast", "across", every_route),
    "fast above, every route": ("fast", "above", lambda: _on_side(1.0)),
    "fast below, every route": ("fast", "below", lambda: _on_side(-1.0)),
    "batch, mixed pairs": ("batch", "across", lambda: mixed_pairs(60, 11)),
    "columns, every route's pairs": ("columns", "across", every_route),
}


def tripwire(name):
    """The fill's sampled pairs (their indices) and rows, and for the fast
    method the FillReport's route counts (None otherwise)."""
    method, placement, pairs = FILLS[name]
    rho, z, zp = pairs()
    at = np.sort(np.random.default_rng(len(rho)).choice(len(rho), SAMPLE, replace=False))
    if method == "fast":
        rows, report = six_pairs(*WET, rho, z, zp, placement=placement, explain=True)
        routes = dict(columns=report.columns, table=report.table, box=report.box,
                      per_pair=report.per_pair)
    else:
        rows, routes = six_pairs(*WET, rho, z, zp, method=method), None
    return at, rows[at], routes
