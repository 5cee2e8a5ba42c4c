"""Runs of equal keys: how pairs fall into columns (equal rho) and distinct triples.

Every grouping of the package is a run of equal keys in sorted order: the
front's columns and distinct triples (`group_columns`, `group_triples`), the
columns among the distinct triples (sorted by rho, then z, zp, as
`group_triples` leaves them), the fill planner's columns and height pairs,
and a distributed fill's tasks. Keys are compared exactly, and NaN != NaN, so
every NaN starts a run of its own (its row comes out NaN, apart from the rest).
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["Grouping", "group_columns", "group_triples", "run_edges"]


def run_edges(*keys: NDArray) -> NDArray[np.int64]:
    """Start of every run of rows equal in all `keys` (arrays of one length),
    and the end: shape (n_runs + 1,); ``[0]`` when there is no row."""
    n = len(keys[0])
    change = np.ones(n + 1, bool)
    if n:
        change[1:-1] = np.logical_or.reduce([k[1:] != k[:-1] for k in keys])
    return np.flatnonzero(change).astype(np.int64) if n else np.zeros(1, np.int64)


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
