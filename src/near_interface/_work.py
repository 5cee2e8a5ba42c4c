"""How the front hands work to the compiled modules: in chunks, on the caller's threads.

A compiled call holds the interpreter until it returns, so Ctrl-C waits for
it, and a progress bar cannot move during it. The front therefore splits a
large call into chunks of whole independent units (pairs, or whole columns),
whose rows do not depend on the split, and runs them one after the other,
each sized from the last one's pace to take about `CHUNK_SECONDS`: an
interrupt is served between two chunks, and the progress callback moves after
each.

The thread count of the modules' entries without an ``n_threads`` argument is
OpenMP's, which `omp_threads` sets for the calling thread through the OpenMP
runtime the modules are linked with (an ICV of the calling thread, so other
threads of the process keep theirs).

A forked child computes on one thread (`fork_on_one_thread`): the GNU OpenMP
runtime keeps its pool of threads across calls, and a child of a fork
inherits the pool's bookkeeping but not its threads, so its first parallel
region would wait for them forever. A region of one thread needs no pool.
Children that should compute on many threads are started by "spawn" or
"forkserver" (multiprocessing's start methods).
"""

from __future__ import annotations

import contextlib
import ctypes
import functools
import numbers
import os
import time
from collections.abc import Callable, Iterator, Sequence

import numpy as np

from near_interface import _fast

__all__ = ["CHUNK_SECONDS", "Progress", "check_threads", "column_units", "fork_on_one_thread",
           "in_chunks", "omp_threads", "thread_count"]

# A chunk lasts about this long, so that Ctrl-C is served within about a second.
CHUNK_SECONDS = 0.25
# The first chunk's members, before any pace is known: a fraction of a second
# on every route of every module.
FIRST_CHUNK = 64
# A chunk grows at most this much over the last, so that a stretch of cheap
# pairs does not make the next call long.
MAX_GROWTH = 4


@functools.cache
def _openmp():
    """The OpenMP runtime the modules use: dlsym on a module's own handle finds
    it among the module's dependencies, whichever copy was loaded (a wheel
    repaired by auditwheel carries its own)."""
    return ctypes.CDLL(_fast.__file__)


def fork_on_one_thread() -> None:
    """Give the child of every later fork one OpenMP thread (see the module
    docstring); called once, when the package is imported."""
    os.register_at_fork(after_in_child=lambda: _openmp().omp_set_num_threads(1))


# More threads than an OpenMP count can hold mean as many as there are.
_MAX_THREADS = 2**31 - 1


def check_threads(n_threads: object) -> int:
    """`n_threads` of any integer type as an int from 0 (OpenMP's own count,
    which negative values mean too) to the largest count OpenMP takes;
    ValueError for anything else (2.0 included: a count is not rounded)."""
    if isinstance(n_threads, bool) or not isinstance(n_threads, numbers.Integral):
        raise ValueError(f"n_threads must be an integer, not {type(n_threads).__name__} "
                         f"{n_threads}")
    return min(max(int(n_threads), 0), _MAX_THREADS)


@contextlib.contextmanager
def omp_threads(n_threads: int) -> Iterator[int]:
    """Run the block with at most `n_threads` OpenMP threads on the calling
    thread (0 or less: OpenMP's own count); yields the count in force."""
    n_threads = check_threads(n_threads)
    omp = _openmp()
    before = omp.omp_get_max_threads()
    if 0 < n_threads < before:
        omp.omp_set_num_threads(n_threads)
    try:
        yield omp.omp_get_max_threads()
    finally:
        omp.omp_set_num_threads(before)


def thread_count(n_threads: int) -> int:
    """The OpenMP threads a call with `n_threads` runs on (0 or less: OpenMP's
    own count), as the runtime gives them."""
    with omp_threads(n_threads) as count:
        return count


class Progress:
    """Units of work done and expected, reported to ``callback(done, total)`` at each step."""

    def __init__(self, callback: Callable[[int, int], object] | None = None) -> None:
        self.callback = callback
        self.done = self.total = 0

    def expect(self, units: int) -> None:
        self.total += units

    def restart(self, total: int) -> None:
        """Start over, expecting `total` units (a route gave up and another takes over)."""
        self.done, self.total = 0, total

    def advance(self, units: int) -> None:
        self.done += units
        if self.callback is not None:
            self.callback(self.done, self.total)


def column_units(sizes: np.ndarray, limits: np.ndarray | int
                 ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Units of work over columns of `sizes` members: each column whole, or
    where it has more than ``limits[c]`` members, in parts of about equal
    size no larger. Returns per unit its column and its members lo .. hi - 1
    within the column (int64 arrays); a column's units are consecutive."""
    sizes = np.asarray(sizes, np.int64)
    parts = np.maximum(1, -(-sizes // np.asarray(limits, np.int64)))
    column = np.repeat(np.arange(len(sizes)), parts)
    k = np.arange(len(column)) - np.repeat(np.cumsum(parts) - parts, parts)
    per = -(-sizes // parts)[column]
    lo = np.minimum(k * per, sizes[column])
    return column, lo, np.minimum(lo + per, sizes[column])


def in_chunks(evaluate: Callable[[int, int], tuple[np.ndarray, ...]], sizes: Sequence[int],
              progress: Progress | None = None) -> tuple[np.ndarray, ...]:
    """`evaluate(a, b)` over consecutive runs of units, concatenated.

    Unit u has ``sizes[u]`` members; `evaluate(a, b)` returns arrays whose
    first axis runs over the members of units a .. b-1. Each run is whole
    units, as many as the pace of the last run says fill `CHUNK_SECONDS`.
    """
    progress = progress or Progress()
    ends = np.cumsum(sizes, dtype=np.int64)
    if not len(ends):
        return evaluate(0, 0)  # the module still checks its other arguments
    # parts: the results of units 0 .. a-1; members: the next run's target
    # size, from the last run's pace. Ends when every unit is evaluated.
    parts, a, members = [], 0, FIRST_CHUNK
    while a < len(ends):
        before = ends[a - 1] if a else 0
        b = max(a + 1, int(np.searchsorted(ends, before + members, side="right")))
        t0 = time.perf_counter()
        parts.append(evaluate(a, b))
        seconds = time.perf_counter() - t0
        done = int(ends[b - 1] - before)
        progress.advance(done)
        members = min(MAX_GROWTH * done, int(done * CHUNK_SECONDS / max(seconds, 1e-6))) or 1
        a = b
    if len(parts) == 1:
        return parts[0]
    return tuple(np.concatenate(column) for column in zip(*parts))
