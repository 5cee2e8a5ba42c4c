"""Runs of equal keys: how pairs fall into columns (equal rho) and distinct triples.

Every grouping of the package is a run of equal keys in sorted order: the
front's columns and distinct triples (`group_columns`, `group_triples`), the
columns among the distinct triples (sorted by rho, then z, zp, as
`group_triples` leaves them), the fill planner's columns and height pairs,
and a distributed fill's tasks. Keys are compared exactly, and NaN != NaN, so
every NaN starts a run of its own (its row comes out NaN, apart from the rest).

A fill's distinct triples are found without sorting its pairs
(`distinct_triples`): a sort of millions of pairs costs many times the
gather of their rows, which is all a redundant fill needs besides the
integrals of its few distinct triples.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["Distinct", "Grouping", "concat_ranges", "crowded", "distinct_triples", "group_columns",
           "group_triples", "run_edges", "spread_rows", "steps"]

# Hash slots: 2 to 4 per pair, up to 2**MAX_SLOT_BITS (16 MiB of indices, 32
# from 2**31 pairs).
# Distinct triples sharing a slot are grouped exactly by sorting, so the table
# only needs to be large against the distinct triples of a redundant fill,
# and stays small against the result (at most 16 bytes per pair, against 96).
MAX_SLOT_BITS = 22
# With more than one distinct triple in this many pairs, sorting the pairs
# costs no more than hashing them and sorting the distinct ones (40,000
# distinct triples: 1.1 ms against 6 ms), and the hash table would be crowded.
MOSTLY_DISTINCT = 8
# Rows per step of a pass over a whole fill's rows (`steps`), and pairs per
# step of a pass over its pairs: each step's temporaries stay in cache and
# within about a MiB whatever the fill's size (4,096 rows of values are
# 384 KiB; a memory-mapped output is written in such pieces), and the steps
# are few enough for their own cost (a few us each) not to show.
STEP_ROWS = 1 << 12
STEP_PAIRS = 1 << 14


def run_edges(*keys: NDArray) -> NDArray[np.int64]:
    """Start of every run of rows equal in all `keys` (arrays of one length,
    or anything that gives arrays of its slices), and the end: shape
    (n_runs + 1,); ``[0]`` when there is no row. The keys are compared in
    `steps` of overlapping slices, so that beside a flag a row no temporary
    grows with the keys."""
    n = len(keys[0])
    if not n:
        return np.zeros(1, np.int64)
    change = np.empty(n + 1, bool)
    change[0] = change[n] = True
    for step in steps(n - 1, STEP_PAIRS):
        # rows step.start .. step.stop against the one before each
        change[step.start + 1:step.stop + 1] = _changed(
            [key[step.start:step.stop + 1] for key in keys])
    return change.nonzero()[0].astype(np.int64, copy=False)


def _changed(keys):
    """Whether each row but the first differs from the one before it in some
    key (arrays of one length, at least one row): shape (n - 1,)."""
    change = keys[0][1:] != keys[0][:-1]
    for key in keys[1:]:
        change |= key[1:] != key[:-1]
    return change


class Grouping:
    """How a list of pairs maps onto the module's calls.

    Attributes
    ----------
    order : ndarray of int64, shape (n,)
        The caller's pair indices in evaluation order.
    starts : ndarray of int64, shape (n_groups + 1,)
        Group g is ``order[starts[g]:starts[g + 1]]``.
    """

    __slots__ = ("order", "starts")

    def __init__(self, order: NDArray[np.int64], starts: NDArray[np.int64]) -> None:
        self.order = order
        self.starts = starts

    @property
    def n_groups(self) -> int:
        return len(self.starts) - 1

    def first(self) -> np.ndarray:
        """Caller's index of the first pair of every group, shape (n_groups,)."""
        return self.order[self.starts[:-1]]


def group_columns(rho: ArrayLike) -> Grouping:
    """Group pairs by exact horizontal distance; members keep the caller's order."""
    rho = np.asarray(rho, dtype=float)
    order = np.argsort(rho, kind="stable")
    return Grouping(order, run_edges(rho[order]))


def group_triples(rho: ArrayLike, z: ArrayLike, zp: ArrayLike) -> Grouping:
    """Group pairs by exact (rho, z, zp) triple, sorted by rho, then z, then zp."""
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    order = np.lexsort((zp, z, rho))
    return Grouping(order, run_edges(rho[order], z[order], zp[order]))


class Distinct(NamedTuple):
    """The distinct triples of a list of pairs.

    Attributes
    ----------
    first : ndarray of intp, shape (n_distinct,)
        The caller's index of one pair of each distinct triple, the triples
        sorted by rho, then z, then zp (as `group_triples` orders them).
    inverse : ndarray of intp, shape (n,)
        The distinct triple of each pair: pair i is triple ``first[inverse[i]]``.
    """

    first: NDArray[np.intp]
    inverse: NDArray[np.intp]


# The mixing constants of `_slots`, one per key.
_MIX = (np.uint64(0x9E3779B97F4A7C15), np.uint64(0xBF58476D1CE4E5B9),
        np.uint64(0x94D049BB133111EB))


def _slots(keys, bits):
    """A hash slot in 0 .. 2**bits - 1 of each row of up to three keys, equal
    for rows equal in every key (-0.0 is 0.0: adding 0.0 turns one into the
    other); multiply-xor mixing of the keys' bit patterns, whose high bits are
    the slot."""
    h = (keys[0] + 0.0).view(np.uint64) * _MIX[0]
    for key, mix in zip(keys[1:], _MIX[1:]):
        h ^= (key + 0.0).view(np.uint64)
        h *= mix
    h >>= np.uint64(64 - bits)
    return h.view(np.int64).astype(np.intp, copy=False)


def _slot_bits(n):
    """Hash slots for n rows: 2 to 4 per row, at most 2**MAX_SLOT_BITS."""
    return min(MAX_SLOT_BITS, max(1, n).bit_length() + 1)


def crowded(min_count: int, *keys: NDArray) -> NDArray[np.bool_]:
    """Which rows may have at least min_count rows (themselves included)
    equal to them in every key (up to three float64 arrays of one length):
    all such rows, and some that share a hash slot with others, so that an
    exact grouping of the rows marked finds every run that long."""
    n = len(keys[0])
    slot = _slots(keys, _slot_bits(n))
    return np.bincount(slot)[slot] >= min_count


def distinct_triples(rho: ArrayLike, z: ArrayLike, zp: ArrayLike) -> Distinct:
    """The distinct (rho, z, zp) triples of pairs, compared exactly (NaN != NaN).

    Each pair's triple goes to a hash slot, and the pair that lands last in a
    slot stands for it; a pair whose triple differs from its slot's (another
    triple in the same slot, or a NaN) is grouped by sorting among the few
    such pairs, and so are all pairs when most of them are distinct
    (`MOSTLY_DISTINCT`). The passes over the pairs go in `steps`, so that
    beside `inverse` (8 bytes a pair) the temporaries are the table (at most
    16 MiB) and a flag a pair; sorting every pair takes 17 bytes a pair, and
    8 more for `first` unless every pair is distinct.
    """
    # any strides: a reflected fill's zero heights are a broadcast view
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    n = len(rho)
    if n <= 1:
        return Distinct(np.arange(n), np.zeros(n, np.intp))
    if n < MOSTLY_DISTINCT:  # one slot in use is already too many for the table
        return _sorted_distinct(rho, z, zp)
    bits = _slot_bits(n)
    # a slot holds a pair's index, then a label: int32 while those fit
    table = np.full(1 << bits, -1, np.int32 if n <= np.iinfo(np.int32).max else np.intp)
    # inverse: each pair's slot, then the label of its slot, then its triple
    inverse = np.empty(n, np.intp)
    for step in steps(n, STEP_PAIRS):
        inverse[step] = _slots((rho[step], z[step], zp[step]), bits)
        table[inverse[step]] = np.arange(step.start, step.stop)
    # label: a used slot, numbered; reps: the pair standing for each label
    filled = table >= 0
    if np.count_nonzero(filled) * MOSTLY_DISTINCT > n:
        del table, inverse, filled
        return _sorted_distinct(rho, z, zp)
    used = np.flatnonzero(filled)
    del filled
    reps = table[used]
    table[used] = np.arange(len(used))
    rep_rho, rep_z, rep_zp = rho[reps], z[reps], zp[reps]
    same = np.empty(n, bool)
    for step in steps(n, STEP_PAIRS):
        inverse[step] = table[inverse[step]]
        label = inverse[step]
        same[step] = ((rep_rho[label] == rho[step]) & (rep_z[label] == z[step])
                      & (rep_zp[label] == zp[step]))
    del table
    rest = np.flatnonzero(~same)
    del same
    # A NaN triple matches no pair, itself included: all its pairs are in rest.
    good = ~(np.isnan(rep_rho) | np.isnan(rep_z) | np.isnan(rep_zp))
    left = _sorted_distinct(rho[rest], z[rest], zp[rest])
    first = np.concatenate([reps[good], rest[left.first]])
    order = np.lexsort((zp[first], z[first], rho[first]))
    rank = np.empty(len(first), np.intp)
    rank[order] = np.arange(len(first))
    by_label = np.full(len(reps), -1, np.intp)
    by_label[good] = rank[:np.count_nonzero(good)]
    for step in steps(n, STEP_PAIRS):
        inverse[step] = by_label[inverse[step]]
    inverse[rest] = rank[np.count_nonzero(good) + left.inverse]
    return Distinct(first[order], inverse)


def _sorted_distinct(rho, z, zp):
    """`distinct_triples` by sorting every pair, as `group_triples` does (the
    first pair of each triple stands for it), the runs and the labels found
    in `steps`."""
    n = len(rho)
    order = np.lexsort((zp, z, rho))
    # starts[k]: sorted pair k is the first of its triple
    starts = np.empty(n, bool)
    starts[:1] = True
    for step in steps(n, STEP_PAIRS):
        at = order[max(step.start - 1, 0):step.stop]
        starts[max(step.start, 1):step.stop] = _changed([k[at] for k in (rho, z, zp)])
    # count: the triples before the step
    inverse, count = np.empty(n, np.intp), 0
    for step in steps(n, STEP_PAIRS):
        label = np.cumsum(starts[step], dtype=np.intp)
        label += count - 1
        inverse[order[step]] = label
        count += int(np.count_nonzero(starts[step]))
    # every pair distinct: the sorted order is the first pair of each
    return Distinct(order if count == n else order[starts], inverse)


def steps(n: int, size: int = STEP_ROWS) -> list[slice]:
    """Consecutive slices of `size` over n rows (one, empty, when n is 0), for
    passes whose temporaries must not grow with the fill."""
    if n <= size:  # most calls: no loop
        return [slice(0, n)]
    return [slice(a, min(a + size, n)) for a in range(0, n, size)]


def spread_rows(rows: NDArray, inverse: NDArray[np.intp], out: NDArray) -> NDArray:
    """``out[i] = rows[inverse[i]]`` for every i, in `steps` (no temporary of
    out's size); returns out."""
    for step in steps(len(inverse)):
        # mode "clip" writes out unbuffered ("raise" would copy through a
        # buffer); the indices are in range
        np.take(rows, inverse[step], axis=0, out=out[step], mode="clip")
    return out


def concat_ranges(starts, ends):
    """Concatenation of arange(s, e) over the pairs, as int64."""
    starts = np.asarray(starts, np.int64)
    lens = np.asarray(ends, np.int64) - starts
    total = int(lens.sum())
    if total == 0:
        return np.zeros(0, np.int64)
    shift = np.repeat(starts - np.concatenate([[0], np.cumsum(lens)[:-1]]), lens)
    return shift + np.arange(total, dtype=np.int64)
