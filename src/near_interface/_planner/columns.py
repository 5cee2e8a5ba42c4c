"""The column route of the fill planner: triples of one rho, whole columns
per call of the engine's column entry (vertical wires).

A run of one rho with at least `COLUMN_MIN_MEMBERS` free triples is a column
(or several of consecutive members, past `COLUMN_MAX_MEMBERS`); the column
entry makes a fixed rule from the column's corner members and sums its
members as matrix products. A column's rows depend on all its members, so a
column over a part's budget goes in shares (`ColumnShare`), each of which
carries the heights of the whole column and makes its rule again.
Lengths are in the caller's unit, wavenumbers in its inverse.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from near_interface._fast import fast_six_column_share, fast_six_columns
from near_interface._grouping import run_edges
from near_interface._work import column_units, in_chunks

__all__ = ["COLUMNS", "COLUMN_MAX_MEMBERS", "COLUMN_MIN_MEMBERS", "ColumnShare", "Columns",
           "engine_columns"]

# A column pays for its rule (the engine on its four corners) from about 12
# members: against the engine per pair at 1e-8, one thread, the column entry
# measured 0.9x to 1.6x as fast at 9 members, 1.7x to 3.1x at 16 and 6x to
# 10x at 64 (grids and lines of heights, wet ground and sea water); it goes
# per pair itself at 8 members or fewer.
COLUMN_MIN_MEMBERS = 12
# A run of one rho longer than this makes several columns of consecutive
# members: the engine's column entry makes its rule from all the members of a
# column (a share of one repeats that work, 0.86 s of the 1.3 s of a column of
# 2e6 members on 4 threads), so a column is the smallest unit of work, and
# this bounds it to about a tenth of a second, for Ctrl-C and the progress.
COLUMN_MAX_MEMBERS = 2**17
# The column route's units of work in evaluations of the engine per pair: a
# column costs its corners and checks plus its member sums (6x to 10x
# cheaper than per pair at 64 members).
COLUMN_SETUP_COST = 6.0
COLUMN_MEMBER_COST = 1 / 16


def _column_cost(members):
    return COLUMN_SETUP_COST + COLUMN_MEMBER_COST * members


@dataclasses.dataclass(frozen=True)
class ColumnShare:
    """Some members of one column of the column route, in a part of a plan
    (see `Columns.part`): the column's rule is made from all its members, so
    their heights travel with the share, and the share's rows are the whole
    column's.

    Attributes
    ----------
    members : ndarray of int64
        The share's triples: the column's members lo .. hi-1.
    rho : float
        The column's rho.
    z, zp : ndarray of float64
        The heights of all the column's members, in the column's order.
    lo, hi : int
        The share's members among them.
    """

    members: np.ndarray
    rho: float
    z: np.ndarray
    zp: np.ndarray
    lo: int
    hi: int


@dataclasses.dataclass(frozen=True)
class Columns:
    """The column route's part of a plan: column c holds
    ``members[offsets[c]:offsets[c + 1]]`` (triples of the plan, column after
    column), of rho ``rho[c]``; `shares` are shares of columns (a part of a
    plan only)."""

    members: np.ndarray
    rho: np.ndarray
    offsets: np.ndarray
    shares: tuple[ColumnShare, ...] = ()

    def member_arrays(self):
        return (self.members, *(share.members for share in self.shares))

    def cost(self):
        return float(_column_cost(np.diff(self.offsets)).sum())

    def units(self, budget):
        """Whole columns, then the shares of those over the budget: equal
        members each, each making the column's rule again."""
        sizes = np.diff(self.offsets)
        cost = _column_cost(sizes)
        n_shares = np.where(cost > budget, np.ceil(cost / budget), 1).astype(np.int64)
        whole = np.flatnonzero(n_shares == 1)
        shares = [(c, sizes[c] * k // n_shares[c], sizes[c] * (k + 1) // n_shares[c])
                  for c in np.flatnonzero(n_shares > 1) for k in range(n_shares[c])]
        return _ColumnUnits(
            costs=np.concatenate([cost[whole], [_column_cost(hi - lo) for _, lo, hi in shares]]),
            shared=np.repeat([False, True], [len(whole), len(shares)]), whole=whole,
            shares=shares)

    def part(self, units, numbers, z, zp):
        """The columns and shares numbered (in `units`), over their members
        numbered from 0 in order; z and zp are the plan's heights, from which a
        share's rule is made."""
        columns = [units.whole[u] for u in numbers if u < len(units.whole)]
        shares = [units.shares[u - len(units.whole)] for u in numbers
                  if u >= len(units.whole)]
        in_column = [self.members[self.offsets[c]:self.offsets[c + 1]] for c, _, _ in shares]
        members = [*(self.members[self.offsets[c]:self.offsets[c + 1]] for c in columns),
                   *(column[lo:hi] for column, (_, lo, hi) in zip(in_column, shares))]
        sizes = np.diff(self.offsets)[np.asarray(columns, np.int64)]
        offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        starts = offsets[-1] + np.cumsum([0] + [hi - lo for _, lo, hi in shares])
        return Columns(
            members=np.arange(offsets[-1]), rho=self.rho[np.asarray(columns, np.int64)],
            offsets=offsets,
            shares=tuple(ColumnShare(np.arange(a, a + hi - lo), float(self.rho[c]), z[column],
                                     zp[column], lo, hi)
                         for a, column, (c, lo, hi) in zip(starts, in_column, shares)),
        ), members

    def expected(self):
        return len(self.members)

    def run(self, fill):
        if len(self.members):
            engine_columns(fill.k_p, fill.k_m, self.rho, self.offsets,
                           *fill.taken(self.members, fill.z, fill.zp), fill.rtol, fill.progress,
                           into=(fill.rows_of(self.members), fill.destination),
                           placement=fill.placement)
        for share in self.shares:
            fill.progress.expect(len(share.members))
            fill.put_vals[share.members], fill.put_errs[share.members] = fast_six_column_share(
                fill.k_p, fill.k_m, [share.rho], [0, len(share.z)], share.z, share.zp,
                fill.rtol, share.lo, share.hi, placement=fill.placement)
            fill.progress.advance(len(share.members))
        return [], dict(
            columns=len(self.members) + sum(len(share.members) for share in self.shares),
            # a column in shares is counted by its first
            n_columns=len(self.rho) + sum(share.lo == 0 for share in self.shares))


@dataclasses.dataclass(frozen=True, eq=False)
class _ColumnUnits:
    costs: np.ndarray
    shared: np.ndarray
    whole: np.ndarray
    shares: list


class _ColumnRoute:
    """Runs of one rho of at least COLUMN_MIN_MEMBERS free triples (the
    triples sorted by rho), in columns of at most COLUMN_MAX_MEMBERS
    consecutive members."""

    counts = ("columns", "n_columns")
    line = "{columns} in {n_columns} columns"
    report_doc = """columns, n_columns : int
        Distinct triples evaluated by the column entry, and the columns sent
        to it.
    """
    fewest = COLUMN_MIN_MEMBERS

    def may_take(self, rho):
        return np.diff(run_edges(rho)).max() >= COLUMN_MIN_MEMBERS

    def plan(self, k_p, rho, z, zp, free):
        edges = run_edges(rho)
        sizes = np.diff(edges)
        free_sizes = np.add.reduceat(free, edges[:-1], dtype=np.int64) if len(rho) else sizes
        big = free_sizes >= COLUMN_MIN_MEMBERS
        column, lo, hi = column_units(free_sizes[big], COLUMN_MAX_MEMBERS)
        return Columns(np.flatnonzero(np.repeat(big, sizes) & free),
                       rho[edges[:-1][big]][column],
                       np.concatenate([[0], np.cumsum(hi - lo)]))


COLUMNS = _ColumnRoute()


def engine_columns(k_p, k_m, col_rho, offsets, z, zp, rtol, progress=None, into=None,
                   placement="across"):
    """The engine's column entry, in chunks of whole columns (each column's rows
    depend on the column alone): the rows, or with ``into = (at,
    destination)`` none, member j's row then written by the compiled module
    straight to row ``at[j]`` of the fill's arrays that `destination` names
    by `fast_six_columns`' keywords, with what a `RowErrors` keeps of its
    errors formed on the threads that make it."""
    def columns(a, b):
        members = slice(offsets[a], offsets[b])
        args = (k_p, k_m, col_rho[a:b], offsets[a:b + 1] - offsets[a], z[members], zp[members],
                rtol, 0)
        if into is None:
            return fast_six_columns(*args, placement=placement)
        at, destination = into
        fast_six_columns(*args, placement=placement,
                         rows=np.ascontiguousarray(at[members], np.int64), **destination)
        return ()

    return in_chunks(columns, np.diff(offsets), progress)
