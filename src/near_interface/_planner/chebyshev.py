"""Chebyshev interpolation on Chebyshev-Lobatto nodes, for the fill
planner's tables and boxes: the nodes, and values at the nodes of an axis
turned into coefficients by the DCT-I, as one real matrix product along that
axis (`coefficients`), summed in an order fixed by the shapes alone, so that
the result does not depend on the thread count. The DCT-I matrix is the
compiled module's, whose boxes' builds take their coefficients with it
(`fast_box_pilots`, `fast_box_resolved`, `fast_box_tables`); the series is
summed at many points there too (`fast_box_series`, `fast_box_rows`).
"""

from __future__ import annotations

import functools

import numpy as np

from near_interface._fast import fast_axis_product, fast_chebyshev_matrix

__all__ = ["coefficients", "lobatto"]


def lobatto(n):
    """The n >= 2 Chebyshev-Lobatto nodes cos(pi k / (n - 1)), from 1 down to -1."""
    return np.cos(np.pi * np.arange(n) / (n - 1))


@functools.cache
def _dct_matrix(n):
    """Chebyshev coefficients from values at n Lobatto nodes (a DCT-I), the
    compiled module's (which the boxes' builds use)."""
    return fast_chebyshev_matrix(n)


def coefficients(f, axis, last=None):
    """f's values at Lobatto nodes along axis turned into Chebyshev
    coefficients along it (only the last `last` of them if given); f is
    complex, of shape (n0, n1, n2, 6)."""
    d = _dct_matrix(f.shape[axis])
    if last is not None:
        d = d[-last:]
    # One real product on (re, im) pairs, a quarter of the complex one's
    # work, with the axis in the middle of a contiguous block (no transpose).
    # Not BLAS: a multithreaded BLAS product rounds differently from a
    # single-threaded one, and the rows must not depend on the process's BLAS
    # threads (a cluster's workers run one, a single process as many as cores).
    n0, n1, n2 = f.shape[:3]
    block = [(1, n0, -1), (n0, n1, -1), (n0 * n1, n2, -1)][axis]
    c = fast_axis_product(np.ascontiguousarray(d),
                          np.ascontiguousarray(f).view(float).reshape(block))
    shape = [n0, n1, n2, 6]
    shape[axis] = len(d)
    return c.reshape(shape[:3] + [12]).view(complex)

