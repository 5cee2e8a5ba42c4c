"""How the front hands work to the compiled modules: in chunks, on the caller's threads.

A compiled call holds the interpreter until it returns, so Ctrl-C waits for
it, and a progress bar cannot move during it. The front therefore splits a
large call into chunks of whole independent units (pairs, or whole columns),
whose rows do not depend on the split, and runs them one after the other,
each sized from the last one's pace to take about `CHUNK_SECONDS`: an
interrupt is served between two chunks, and the progress callback moves after
each. A chunk runs on as many of the caller's threads as its work keeps busy
for at least `MIN_THREAD_SECONDS` each (`threads_for`): waking, scheduling
and joining a thread for less costs more than it saves, and on a busy machine
every thread of a short call is one more to wait for at its end.

The thread count of the modules' entries without an ``n_threads`` argument is
OpenMP's, which `omp_threads` sets for the calling thread through the OpenMP
runtime the modules are linked with (an ICV of the calling thread, so other
threads of the process keep theirs). An explicit count replaces the one
``OMP_NUM_THREADS`` gave the runtime, above it as well as below: a job script
or a dask worker sets that variable to 1 for the libraries that do not say,
and a caller who names a count means it.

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

__all__ = ["CHUNK_SECONDS", "MIN_THREAD_SECONDS", "Progress", "check_threads", "column_units",
           "fork_on_one_thread", "in_chunks", "omp_threads", "thread_count", "threads_for"]

# A chunk lasts about this long, so that Ctrl-C is served within about a second.
CHUNK_SECONDS = 0.25
# The first chunk's members, before any pace is known: a fraction of a second
# on every route of every module.
FIRST_CHUNK = 64
# A chunk grows at most this much over the last, so that a stretch of cheap
# pairs does not make the next call long.
MAX_GROWTH = 4
# ... and to at most this many members (unless one unit holds more), so that
# the arrays a compiled call returns (values and estimates, 144 bytes a
# member) stay within 9 MiB however cheap the members: a fill's memory is
# its result, not its result again in one chunk. At the cheapest members
# (the column entry, about 0.3 us) such a chunk is still 20 ms of work.
MAX_CHUNK_MEMBERS = 1 << 16
# Threads per processor an explicit count may ask for: past a few, threads
# add only their stacks and their scheduling (the column entries keep the
# same bound, ZEV_THREADS_PER_PROC).
THREADS_PER_PROC = 4
# The least work (seconds of one thread) worth a thread of its own: an OpenMP
# region's start and end take 5 to 50 us per thread on an idle machine, and a
# descheduled thread holds up the end of the region by a time slice (1 to
# 4 ms) on a busy one.
MIN_THREAD_SECONDS = 1e-3
# A unit's cost (seconds of one thread) before any pace is known: a pair on
# the fast engine at 1e-8 takes 30 to 100 us on wet ground.
FIRST_UNIT_SECONDS = 5e-5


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


def omp_threads(n_threads: int) -> contextlib.AbstractContextManager[int]:
    """Run the block with `n_threads` OpenMP threads on the calling thread
    (0 or less: OpenMP's own count; at most THREADS_PER_PROC per processor);
    yields the count in force. A count already in force is left alone: the
    block then costs one call of the runtime, not five."""
    n_threads = check_threads(n_threads)
    omp = _openmp()
    before = omp.omp_get_max_threads()
    if n_threads <= 0:
        return contextlib.nullcontext(before)
    # a count within THREADS_PER_PROC holds on any number of processors
    procs = omp.omp_get_num_procs() if n_threads > THREADS_PER_PROC else 1
    count = min(n_threads, THREADS_PER_PROC * procs)
    return contextlib.nullcontext(before) if count == before else _threads_set(omp, count, before)


@contextlib.contextmanager
def _threads_set(omp: ctypes.CDLL, count: int, before: int) -> Iterator[int]:
    """The block with `count` threads, then `before` again; yields the count
    the runtime gives."""
    omp.omp_set_num_threads(count)
    try:
        yield omp.omp_get_max_threads()
    finally:
        omp.omp_set_num_threads(before)


def threads_for(work_seconds: float, threads: int) -> int:
    """Threads (1 to `threads`) for a call of `work_seconds` of one thread's
    work: none gets less than MIN_THREAD_SECONDS of it."""
    return max(1, min(threads, int(work_seconds / MIN_THREAD_SECONDS)))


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
              progress: Progress | None = None,
              into: Sequence[np.ndarray] | None = None) -> tuple[np.ndarray, ...]:
    """`evaluate(a, b)` over consecutive runs of units, concatenated (or
    written into the arrays `into`, and those returned).

    Unit u has ``sizes[u]`` members; `evaluate(a, b)` returns arrays whose
    first axis runs over the members of units a .. b-1. Each run is whole
    units, as many as the pace of the last run says fill `CHUNK_SECONDS`, on
    the OpenMP threads in force (`omp_threads`) or as many as its work keeps
    busy (`threads_for`, from the last run's work per member). With `into`
    (arrays, or anything that takes slice assignment), a run's arrays go to
    ``into[k][first:last]`` of its members as it ends, so that no run
    outlives its copy.
    """
    progress = progress or Progress()
    threads = _openmp().omp_get_max_threads()
    if len(sizes) == 1:  # one run, whatever its pace: none to measure
        return _one_run(evaluate, int(sizes[0]), threads, progress, into)
    ends = np.cumsum(sizes, dtype=np.int64)
    if not len(ends):
        empty = evaluate(0, 0)  # the module still checks its other arguments
        return empty if into is None else tuple(into)
    # parts: the results of units 0 .. a-1; members: the next run's target
    # size, and cost: one thread's seconds per member, from the last run's
    # pace. Ends when every unit is evaluated (there is at least one).
    parts, a, members, cost, last = [], 0, FIRST_CHUNK, FIRST_UNIT_SECONDS, int(ends[-1])
    while True:
        before = int(ends[a - 1]) if a else 0
        # the rest needs no search when it fits this run
        b = len(ends) if last <= before + members else max(
            a + 1, int(np.searchsorted(ends, before + members, side="right")))
        done = int(ends[b - 1]) - before
        used = threads_for(cost * done, threads)
        t0 = time.perf_counter()
        # the count in force already needs no call of the runtime (a few us)
        with omp_threads(used) if used != threads else contextlib.nullcontext():
            part = evaluate(a, b)
        seconds = time.perf_counter() - t0
        if into is None:
            parts.append(part)
        else:
            for target, rows in zip(into, part):
                target[before:before + done] = rows
            part = rows = None  # not held through the next run
        progress.advance(done)
        a = b
        if a == len(ends):
            break
        members = min(MAX_GROWTH * done, int(done * CHUNK_SECONDS / max(seconds, 1e-6)),
                      MAX_CHUNK_MEMBERS) or 1
        cost = seconds * used / max(done, 1)
    if into is not None:
        return tuple(into)
    if len(parts) == 1:
        return parts[0]
    return tuple(np.concatenate(column) for column in zip(*parts))


def _one_run(evaluate, members, threads, progress, into):
    """`in_chunks` of a single unit of `members`: one call, on the threads its
    work keeps busy at the first pace."""
    used = threads_for(FIRST_UNIT_SECONDS * members, threads)
    with omp_threads(used) if used != threads else contextlib.nullcontext():
        part = evaluate(0, 1)
    if into is not None:
        for target, rows in zip(into, part):
            target[:members] = rows
        part = tuple(into)
    progress.advance(members)
    return part
