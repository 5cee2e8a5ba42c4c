"""The table route of the fill planner: piecewise Chebyshev tables in log
rho, one height pair (z, zp) each, for triples that share a height pair over
many rho (horizontal wires).

A height pair with at least `TABLE_MIN_PAIRS` distinct rho is cut into
pieces (`table_pieces`); each piece is interpolated from the engine at
`TABLE_NODES` Chebyshev-Lobatto nodes in log rho and checked against it at
`TABLE_CHECKS` random members (`fill_tables`). A piece that fails its check,
or holds too few members to pay for its nodes, sends its pairs to the next
route, and so does each member whose estimate exceeds rtol. A table row's
estimate is its piece's, per component: the largest of the check's
differences, the size of the interpolant's last coefficients and the nodes'
own estimates.
Lengths are in the caller's unit, wavenumbers in its inverse.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable

import numpy as np

from near_interface._planner.chebyshev import coefficients, lobatto
from near_interface._fast import fast_box_series, fast_row_scales, rtol_range
from near_interface._grouping import concat_ranges, crowded, run_edges

__all__ = ["PIECE_COST", "TABLES", "TABLE_CHECKS", "TABLE_MIN_PAIRS", "TABLE_NODES", "TABLE_SEED",
           "TableRoute", "Tables", "fill_tables", "table_pieces"]

# A table piece costs its TABLE_NODES nodes and TABLE_CHECKS checks at the
# tighter tolerance, about 45 evaluations of the engine at 1e-8; from 64
# members it is at least 1.4x cheaper than per pair, and a height pair with
# fewer distinct rho cannot fill one piece.
TABLE_MIN_PAIRS = 64
# Chebyshev-Lobatto nodes per piece (degree 32): on pieces of ratio 4 in rho
# the interpolant holds 1e-13 on wet ground and sea water, down to both points
# on the interface; it fails only where the lower medium's lateral wave
# oscillates across the piece (sea water, rho < 0.04 with z - zp <= 0.01),
# which the check catches.
TABLE_NODES = 33
# Pieces are geometric in rho: in log rho the integrals' growth like 1/R^3 as
# rho -> 0 is a smooth exponential, and the singularities at rho = +-i(z - zp)
# stay pi/2 off the real axis whatever the scale. A piece [a, 4a] stops short
# of R = 0: R >= a, a third of its width, and pairs nearer the axis fall in
# pieces of their own, which a fill rarely fills (those go per pair), as do
# pairs at rho = 0.
TABLE_RATIO = 4.0
# ... and at most this many wavelengths 2 pi / k_p of the upper medium wide,
# for the oscillation of the far field in rho. Ratio 8 or two wavelengths saved
# a piece in three on the crossing fill but failed checks on the interface
# plane and on parallel wires.
TABLE_WAVELENGTHS = 1.0
# Random members checked per piece, against the engine at the tighter tolerance.
TABLE_CHECKS = 4
# A piece's work in evaluations of the engine per pair, as the cluster's task
# packer weighs it: its nodes and checks.
PIECE_COST = float(TABLE_NODES + TABLE_CHECKS)
TABLE_SEED = 20261216
# A piece is kept when its check and its last coefficients are below this
# fraction of rtol, so that the table's rows are as good as the engine's.
TABLE_SAFETY = 0.1
# Nodes and checks are evaluated this much tighter than rtol (but not beyond
# the engine's 1e-14), so that their own error does not use up the tolerance.
TIGHTER = 1e-2
_LOBATTO = lobatto(TABLE_NODES)


def scales(v):
    """What an error of each component of v (rows along the last axis) is
    measured against: the engine's `fast_row_scales`."""
    v = np.asarray(v, complex)
    return fast_row_scales(v.reshape(-1, v.shape[-1])).reshape(v.shape)


def _relative(errors, values):
    """errors / scales(values), component-wise; NaN where the values are NaN,
    or zero with zero error."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return errors / scales(values)


@dataclasses.dataclass(frozen=True)
class Tables:
    """The table route's part of a plan: its pieces (triples of the plan, of
    one height pair, rho ascending), the height pair (a label) of each, the
    members each piece is checked at (positions in the piece), and the
    engine at the pieces' nodes and checks, ``nodes(rho, z, zp, rtol)``
    (values and errors; None: the fill's engine per pair)."""

    pieces: tuple[np.ndarray, ...]
    owners: np.ndarray
    checks: tuple[np.ndarray, ...]
    nodes: Callable | None = None

    def member_arrays(self):
        return self.pieces

    def cost(self):
        return PIECE_COST * len(self.pieces)

    def units(self, budget):
        """The pieces of each height pair (they come height pair after height
        pair), together, so that each part counts its tables."""
        edges = run_edges(self.owners)
        return _TableUnits(costs=PIECE_COST * np.diff(edges), shared=np.zeros(len(edges) - 1, bool),
                           edges=edges)

    def part(self, units, numbers, z, zp):
        """The height pairs numbered (in `units`), over their members numbered
        from 0 in order."""
        numbers = np.asarray(numbers, np.int64)
        held = concat_ranges(units.edges[numbers], units.edges[numbers + 1])
        starts = np.cumsum([0] + [len(self.pieces[i]) for i in held])
        return Tables(tuple(np.arange(a, b) for a, b in zip(starts[:-1], starts[1:])),
                      self.owners[held], tuple(self.checks[i] for i in held), self.nodes), [
            np.concatenate(self.pieces[units.edges[u]:units.edges[u + 1]]) for u in numbers]

    def expected(self):
        return len(self.pieces) * (TABLE_NODES + TABLE_CHECKS)

    def run(self, fill):
        kept, in_table = fill_tables(fill.rho, fill.z, fill.zp, fill.rtol, self.pieces,
                                     self.checks, fill.put_vals, fill.put_errs,
                                     nodes=self.nodes or fill.engine)
        back = [p[~ok] for p, ok in zip(self.pieces, in_table)]
        return back, dict(table=sum(int(ok.sum()) for ok in in_table),
                          n_tables=len(set(self.owners[kept])), n_pieces=int(kept.sum()),
                          failed_pieces=int((~kept).sum()))


@dataclasses.dataclass(frozen=True, eq=False)
class _TableUnits:
    costs: np.ndarray
    shared: np.ndarray
    edges: np.ndarray


class TableRoute:
    """Pieces of the free triples of a height pair with at least
    TABLE_MIN_PAIRS distinct positive rho (`table_pieces`), each checked at
    TABLE_CHECKS members drawn in piece order from one seed: part of the
    plan, so that any part of it checks each piece where the whole plan
    does."""

    counts = ("table", "n_tables", "n_pieces", "failed_pieces")
    line = "{table} in {n_tables} tables ({n_pieces} pieces, {failed_pieces} rejected)"
    report_doc = """table : int
        Distinct triples evaluated by a table in rho.
    n_tables : int
        Height pairs with at least one table piece in use.
    n_pieces, failed_pieces : int
        Table pieces in use, and pieces built but rejected by their check (their
        pairs went per pair).
    """
    fewest = TABLE_MIN_PAIRS

    def __init__(self, nodes=None):
        self.nodes = nodes  # as for `Tables`

    def may_take(self, rho):
        return True

    def plan(self, k_p, rho, z, zp, free):
        pieces, owners = table_pieces(k_p, rho, z, zp, free)
        rng = np.random.default_rng(TABLE_SEED)
        return Tables(tuple(pieces), owners,
                      tuple(rng.choice(len(p), TABLE_CHECKS, replace=False) for p in pieces),
                      self.nodes)


TABLES = TableRoute()


def table_pieces(k_p, rho, z, zp, free):
    """Table pieces among the `free` triples: index arrays (rho ascending), and
    the height pair each belongs to.

    A piece starts at the smallest rho not yet covered and takes the members up
    to TABLE_RATIO times that rho or TABLE_WAVELENGTHS wavelengths beyond it,
    whichever comes first; it is kept when it has TABLE_MIN_PAIRS members.
    The triples are read only at the free ones (rho, z and zp: arrays, or
    anything that gathers from an index array).
    """
    cand = np.flatnonzero(free)
    r = rho[cand]
    cand = cand[(r > 0) & np.isfinite(r)]
    # Only height pairs that may fill a piece are sorted (most fills have
    # none). The triples come in rho order and the sort is stable, so each
    # height pair's members stay rho ascending.
    cand = cand[crowded(TABLE_MIN_PAIRS, z[cand], zp[cand])]
    cand = cand[np.lexsort((zp[cand], z[cand]))]
    edges = run_edges(z[cand], zp[cand])
    r = rho[cand]
    reach = np.minimum(r * TABLE_RATIO, r + TABLE_WAVELENGTHS * 2 * np.pi / k_p)
    # A piece can start at a member only if the member TABLE_MIN_PAIRS - 1
    # places on is of its height pair and within its reach.
    pair = np.repeat(np.arange(len(edges) - 1), np.diff(edges))
    first, last = np.arange(len(r) - TABLE_MIN_PAIRS + 1), np.arange(TABLE_MIN_PAIRS - 1, len(r))
    can_start = (pair[first] == pair[last]) & (r[last] <= reach[first])
    pieces, owners = [], []
    for h in np.unique(pair[first[can_start]]):
        lo, hi = edges[h], edges[h + 1]
        start = lo
        while start < hi:
            stop = lo + np.searchsorted(r[lo:hi], reach[start], "right")
            if stop - start >= TABLE_MIN_PAIRS:
                pieces.append(cand[start:stop])
                owners.append(h)
            start = stop
    return pieces, np.array(owners, np.int64)


def fill_tables(rho, z, zp, rtol, pieces, checks, vals, errs, nodes):
    """Build and check every piece, fill the rows of those that pass; returns
    which passed and, per piece, the mask of its members kept: those of a
    piece that passed whose estimate meets rtol of their own values (the
    piece's error is one absolute figure, and a member near a zero of a
    component goes per pair, as a box's does). The nodes and checks of all
    pieces go to the engine per pair in one call, ``nodes(rho, z, zp,
    rtol)`` (values and errors), and each piece is interpolated on its
    own."""
    kept = np.zeros(len(pieces), bool)
    in_table = [np.zeros(len(p), bool) for p in pieces]
    if not pieces:
        return kept, in_table
    checks = [p[c] for p, c in zip(pieces, checks)]
    ends = [np.log(rho[[p[0], p[-1]]]) for p in pieces]
    node_rho = [np.exp(a + (b - a) * (_LOBATTO + 1) / 2) for a, b in ends]
    # one call for every node and check of every piece
    at = np.concatenate([np.concatenate([r, rho[c]]) for r, c in zip(node_rho, checks)])
    owner = np.repeat([p[0] for p in pieces], TABLE_NODES + TABLE_CHECKS)
    v, e = nodes(at, z[owner], zp[owner], max(rtol * TIGHTER, rtol_range[0]))
    v = v.reshape(len(pieces), -1, 6)
    e = e.reshape(len(pieces), -1, 6)
    for i, (piece, check, (a, b)) in enumerate(zip(pieces, checks, ends)):
        at_nodes, at_checks = v[i, :TABLE_NODES], v[i, TABLE_NODES:]
        coeffs = coefficients(at_nodes[:, None, None], 0)[:, 0, 0]
        miss = np.abs(_interpolate(coeffs, _unit(rho[check], a, b)) - at_checks)
        tail = np.abs(coeffs[-2:]).max(axis=0)
        worst = max(_relative(miss, at_checks).max(), _relative(tail[None], at_nodes).max())
        if worst <= TABLE_SAFETY * rtol:  # NaN fails
            kept[i] = True
            piece_vals = _interpolate(coeffs, _unit(rho[piece], a, b))
            piece_errs = np.max([miss.max(axis=0), tail, e[i].max(axis=0)], axis=0)
            vals[piece], errs[piece] = piece_vals, piece_errs
            in_table[i] = (_relative(piece_errs, piece_vals) <= rtol).all(axis=1)
    return kept, in_table


def _unit(r, a, b):
    """log r from [a, b] onto [-1, 1]; clipped, so rounding never extrapolates."""
    return np.clip(2 * (np.log(r) - a) / (b - a) - 1, -1.0, 1.0)


def _interpolate(coeffs, t):
    """The interpolant of coefficients (TABLE_NODES, 6) at t in [-1, 1]."""
    points = np.zeros((len(t), 3))
    points[:, 0] = t
    return fast_box_series(coeffs[:, None, None], points)

