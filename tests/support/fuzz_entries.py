"""Property-based fuzzing of every entry: the table, the strategies and the worker.

Each entry is one row of ENTRIES: a hypothesis strategy of keyword arguments,
a function that makes the call, and a predicate saying when its rows must be
finite. A new entry (another module's function) is one more row.

Examples run in a worker process (spawned, one at a time) with a timeout, so
that a crash or a hang of the compiled code fails one example instead of
taking the test run down. The property checked for every call:

- it raises one of the documented errors (ValueError with one of the exact
  messages, alone or followed by its details: " (pair index 3: ...)",
  ": 0.5 (...)", ", not 2, 3 and 1"; the RuntimeError of a tail ray that did
  not go quiet or of a pair over the fast engine's panel budget, MemoryError),
  or
- it returns a fresh (n, 6) complex128 array, sharing memory with no input,
  where n is the number of pairs (broadcast by the front; the fast entries: that and a fresh (n, 6)
  float64 array of error estimates, none negative), and
- with the front's default settings, rows of finite valid inputs are finite.

The front's entries also get settings of odd types (NumPy scalars, integral
floats, text, None, complex), thread counts of any type and a complex k_p;
the command line (`cli_fill`) gets the front's examples as options, some of
them text no number reads as, and must end with status 0 and its output
alone, or status 2, one line on stderr and no file.

The work of an example is bounded by the caller's settings, not by a fault:
the six-point path may halve each segment `depth` times where its tolerance
cannot be met, and the column path lays about rho * lam_top / (2 pi) lattice
intervals of 2^p * order nodes each. Examples whose estimated work exceeds
WORK_BUDGET are skipped (``assume``), which narrows the extremes to what a
timeout can tell apart from a hang.
"""

from __future__ import annotations

import collections
import math
import multiprocessing
import traceback
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

try:  # the worker side needs no hypothesis
    from hypothesis import assume, strategies as st
except ImportError:  # pragma: no cover
    st = None

from support.messages import (ABOVE, BELOW, BUDGET, DOMAIN, HEIGHTS, LENGTHS, PLACEMENT, R_POS,
                              RESONANCE, TAIL)

# Estimated kernel evaluations (batch) or node-member products (columns) that
# one example may ask for; see the module docstring.
WORK_BUDGET = 5e6
# Nodes of one column's rule: about 180 bytes each while the rule is built.
NODE_BUDGET = 5e5
# Examples the work budget turned away, per strategy (read by fuzz_long.py).
SKIPPED: collections.Counter = collections.Counter()


def within_budget(strategy, affordable):
    """assume() that counts what it turns away."""
    if not affordable:
        SKIPPED[strategy] += 1
    assume(affordable)


# The front's paths hand pairs past their reach to the fast engine.
FRONT_RUNTIME = frozenset({TAIL} | {
    f"a pair past the {path} path's reach needs the fast engine, and it exhausted the "
    "engine's panel budget" for path in ("six-point", "column")})
BATCH_MESSAGES = {LENGTHS, "bad Gauss rule", HEIGHTS, R_POS, "depth out of range"}
COLUMN_MESSAGES = {
    "rho, offsets, z and zp must be 1-D",
    "offsets must have len(rho) + 1 entries",
    "z and zp must have the same length",
    "offsets must span 0 .. len(z)",
    "offsets must be non-decreasing",
    "bad Gauss rule",
    "column p out of range",
    HEIGHTS,
    R_POS,
    "k_p, k_m and lam_mult must be finite",
    "lam_mult * max(k_p, |k_m|) must be positive and finite",
    "rho of a column must be finite",
}
FAST_MESSAGES = {
    "rtol out of range",
    DOMAIN,
    RESONANCE,
}
SHARE_MESSAGES = {"need 0 <= lo <= hi <= len(z)", "members lo .. hi - 1 must lie in one column"}
PLACEMENT_MESSAGES = {PLACEMENT, ABOVE, BELOW}
# The side of the interface each reflected placement keeps both points on.
SIDES = {"above": 1.0, "below": -1.0}
FRONT_MESSAGES = {"rho, z and zp must have the same length", "rho, z and zp must be 1-D",
                  "order must be a positive integer", "rho must be >= 0",
                  "k_p and k_m must be finite", "need k_p > 0",
                  "need k_m != 0 with Re k_m >= 0 >= Im k_m (a passive lower medium)",
                  "a pair past the six-point path's reach needs the fast engine, which does "
                  "not take these media",
                  "a pair past the column path's reach needs the fast engine, which does not "
                  "take these media",
                  "rho, z and zp must be finite", "rho, z and zp must be real",
                  "the pair is too far from the interface: need k_p z + |k_m| |zp| <= 1e+08",
                  "the pair's integrals overflow double precision",
                  "the pair's integrals are lost to rounding: their estimate exceeds them",
                  "a pair past the six-point path's reach needs the fast engine, and rounding "
                  "takes every digit of its integrals there",
                  "a pair past the column path's reach needs the fast engine, and rounding "
                  "takes every digit of its integrals there",
                  "k_p and |k_m| out of range", "n_threads must be an integer",
                  "k_p must be real",
                  DOMAIN + "; method 'batch' or 'columns' takes these media"} | {
    f"{name} out of range" for name in ("rtol", "lam_mult", "depth", "detour", "order", "p")}
INT32 = 2**31
# The command line's own refusals: argparse's, a setting of another method,
# and the file rules (the input's path shown as INPUT).
CLI_MESSAGES = {f"argument --{option}" for option in (
    "rtol", "order", "depth", "lam-mult", "detour", "p", "threads", "k-p", "k-m")} | {
    f"--{option} does not apply to --method {method}"
    for option in ("rtol", "order", "depth", "lam-mult", "detour", "p")
    for method in ("fast", "columns", "batch")} | {"INPUT"}
# The command line's options of each setting of the front.
CLI_OPTIONS = {"rtol": "--rtol", "lam_mult": "--lam-mult", "depth": "--depth",
               "detour": "--detour", "order": "--order", "p": "--p", "n_threads": "--threads"}


# ------------------------------------------------------------------ calls
# They run in the worker: arguments arrive pickled, arrays keep their dtype,
# strides and byte order because the strategies rebuild them there.

def _gauss(order):
    gx, gw = np.polynomial.legendre.leggauss(order)
    return gx, gw


def call_module_batch(a):
    from near_interface._near_interface_accel import near_interface_six_batch as f
    gx, gw = _gauss(a["order"])
    return f(a["k_p"], a["k_m"], a["rho"], a["z"], a["zp"], a["rtol"], a["lam_mult"],
             a["depth"], a["detour"], gx, gw)


def call_module_columns(a):
    from near_interface._near_interface_accel import near_interface_six_columns as f
    gx, gw = _gauss(a["order"])
    return f(a["k_p"], a["k_m"], a["rho"], a["offsets"], a["z"], a["zp"], a["lam_mult"],
             a["p"], a["detour"], a["n_threads"], gx, gw)


def call_module_fast_pairs(a):
    from near_interface._fast import fast_six_pairs as f
    return f(a["k_p"], a["k_m"], a["rho"], a["z"], a["zp"], a["rtol"])


def call_module_fast_placed(a):
    from near_interface._fast import fast_six_pairs as f
    return f(a["k_p"], a["k_m"], a["rho"], a["z"], a["zp"], a["rtol"], placement=a["placement"])


def call_module_fast_columns(a):
    from near_interface._fast import fast_six_columns as f
    return f(a["k_p"], a["k_m"], a["rho"], a["offsets"], a["z"], a["zp"], a["rtol"],
             a["n_threads"])


def call_module_fast_share(a):
    """A share of a column call, held to the whole call's rows bit for bit."""
    from near_interface._fast import fast_six_column_share, fast_six_columns
    layout = (a["k_p"], a["k_m"], a["rho"], a["offsets"], a["z"], a["zp"], a["rtol"])
    share = fast_six_column_share(*layout, a["lo"], a["hi"], a["n_threads"])
    whole = fast_six_columns(*layout, a["n_threads"])
    for part, rows in zip(share, whole):
        if not np.array_equal(part, rows[a["lo"]:a["hi"]], equal_nan=True):
            raise AssertionError("the share's rows differ from the whole call's")
    return share


def call_front_fast(a):
    import near_interface as ni
    return ni.six_fast(a["k_p"], a["k_m"], a["rho"], a["z"], a["zp"], **a["settings"])


def call_front_batch(a):
    import near_interface as ni
    return ni.six_batch(a["k_p"], a["k_m"], a["rho"], a["z"], a["zp"], **a["settings"])


def call_front_columns(a):
    import near_interface as ni
    return ni.six_columns(a["k_p"], a["k_m"], a["rho"], a["offsets"], a["z"], a["zp"],
                          **a["settings"])


def call_front_pairs(a):
    import near_interface as ni
    return ni.six_pairs(a["k_p"], a["k_m"], a["rho"], a["z"], a["zp"], method=a["method"],
                        **a["settings"])


def call_cli(a):
    """The command line on the pairs written to a .npy: the rows it wrote, or
    ValueError with its one line (exit status 2); anything else is a finding."""
    import contextlib
    import io
    import pathlib
    import tempfile

    from near_interface import _cli

    try:
        pairs = np.column_stack(np.broadcast_arrays(
            *(_f64(a[k]) for k in ("rho", "z", "zp")))).reshape(-1, 3)
    except ValueError:
        raise ValueError("rho, z and zp must have the same length") from None
    with tempfile.TemporaryDirectory() as folder:
        src, out = pathlib.Path(folder, "in.npy"), pathlib.Path(folder, "out" + a["suffix"])
        np.save(src, pairs)
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = _main(_cli, ["fill", str(src), str(out), "--k-p", str(a["k_p"]),
                                "--k-m", str(a["k_m"]), "--method", a["method"],
                                "--no-progress", *a["options"]])
        left = sorted(p.name for p in pathlib.Path(folder).iterdir())
        text = err.getvalue()
        if status == 2:
            if left != ["in.npy"] or text.count("\n") != 1 or not text.startswith(
                    "near-interface: error: "):
                raise AssertionError(f"status 2 with {left} and {text!r}")
            raise ValueError(text[len("near-interface: error: "):-1].replace(str(src), "INPUT"))
        if status != 0 or left != sorted(["in.npy", out.name]):
            raise AssertionError(f"status {status} with {left} and {text!r}")
        if a["suffix"] == ".npy":
            return np.load(out)
        with warnings.catch_warnings():  # a header without rows is no data to loadtxt
            warnings.simplefilter("ignore", UserWarning)
            flat = np.loadtxt(out, delimiter=",", skiprows=1, ndmin=2).reshape(-1, 12)
        return flat[:, 0::2] + 1j * flat[:, 1::2]


def _main(cli, argv):
    """The tool's exit status for `argv`, argparse's exit included."""
    try:
        return cli.main(argv)
    except SystemExit as e:
        return e.code


def _f64(x):
    return np.asarray(x, dtype=float).ravel()


def _valid_finite_pairs(rho, z, zp):
    # Valid pairs inside the ranges the defaults were chosen for: rho up to
    # 1e6 (subnormal ones included: they are the axis limit), heights up to
    # 1e3. R down to 1e-30: the integrals grow like 1/R^3, or 1/R^5 where
    # k_m^2 = -k_p^2, and would overflow only far below that; the six-point
    # path may refuse such pairs with its tail error instead.
    rho, z, zp = _f64(rho), _f64(z), _f64(zp)
    if not len(rho) == len(z) == len(zp):
        return False
    with np.errstate(invalid="ignore"):
        return bool(np.isfinite(rho).all() and np.isfinite(z).all() and np.isfinite(zp).all()
                    and (z >= 0).all() and (zp <= 0).all() and (rho >= 0).all()
                    and (rho <= 1e6).all() and (z <= 1e3).all() and (zp >= -1e3).all()
                    and (np.hypot(rho, z - zp) >= 1e-30).all())


def _finite_valid(a):
    """Finite valid pairs and wavenumbers inside the ranges the defaults were chosen for."""
    k_p = a["k_p"]
    if isinstance(k_p, complex) and k_p.imag == 0:
        k_p = k_p.real
    if not (isinstance(k_p, float) and 1e-3 <= k_p <= 1e4 and 1e-3 <= abs(a["k_m"]) <= 1e4):
        return False
    if "offsets" in a:
        off = np.asarray(a["offsets"], dtype=np.int64)
        rho = np.repeat(_f64(a["rho"]), np.diff(off))
    else:
        rho = a["rho"]
    return _valid_finite_pairs(rho, a["z"], a["zp"])


def defaults_finite(a):
    """Front calls at default settings with finite valid pairs must give finite rows."""
    return not a.get("settings") and _finite_valid(a)


def fast_finite(a):
    """The fast engine has one setting, rtol: any rtol it accepts must give
    finite rows for finite valid pairs."""
    return _finite_valid(a)


def placed_finite(a):
    """A reflected placement's pairs on their side, with height-factor heights
    (|z + zp|, 0) valid and in range, must give finite rows for any rtol."""
    side = SIDES.get(a["placement"])
    z, zp = _f64(a["z"]), _f64(a["zp"])
    if side is None or len(z) != len(zp):
        return False
    with np.errstate(invalid="ignore"):
        if not ((side * z >= 0).all() and (side * zp >= 0).all()):
            return False
    return _finite_valid(dict(a, z=np.abs(z + zp), zp=np.zeros_like(z)))


def never(a):
    return False


def n_rows(a):
    if "offsets" in a:
        return len(_f64(a["z"]))
    return len(_f64(a["rho"]))


def n_share(a):
    return a["hi"] - a["lo"]


def n_broadcast(a):
    # the front broadcasts its three arrays (a length-1 one against 0 gives 0)
    return np.broadcast_shapes(*(_f64(a[k]).shape for k in ("rho", "z", "zp")))[0]


@dataclass(frozen=True)
class Entry:
    call: Callable[[dict], Any]
    messages: set                      # ValueError messages it may raise, without details
    must_be_finite: Callable[[dict], bool] = never
    strategy: str = ""                 # name of the strategy builder below
    rows: Callable[[dict], int] = n_rows
    runtime_messages: frozenset = frozenset({TAIL})
    with_errors: bool = False          # returns (values, error estimates)


ENTRIES: dict[str, Entry] = {
    "module_batch": Entry(call_module_batch, BATCH_MESSAGES, strategy="module_batch"),
    "module_columns": Entry(call_module_columns, COLUMN_MESSAGES, strategy="module_columns"),
    "front_batch": Entry(call_front_batch, BATCH_MESSAGES | FRONT_MESSAGES, defaults_finite,
                         strategy="front_batch", rows=n_broadcast,
                         runtime_messages=FRONT_RUNTIME),
    "front_columns": Entry(call_front_columns, COLUMN_MESSAGES | FRONT_MESSAGES,
                           defaults_finite, strategy="front_columns",
                           runtime_messages=FRONT_RUNTIME),
    "front_pairs": Entry(call_front_pairs,
                         BATCH_MESSAGES | COLUMN_MESSAGES | FAST_MESSAGES | FRONT_MESSAGES,
                         defaults_finite, strategy="front_pairs", rows=n_broadcast,
                         runtime_messages=FRONT_RUNTIME | {BUDGET}),
    "module_fast_pairs": Entry(call_module_fast_pairs, BATCH_MESSAGES | FAST_MESSAGES,
                               fast_finite, strategy="module_fast_pairs",
                               runtime_messages=frozenset({BUDGET}), with_errors=True),
    "module_fast_placed": Entry(call_module_fast_placed,
                                BATCH_MESSAGES | FAST_MESSAGES | PLACEMENT_MESSAGES,
                                placed_finite, strategy="module_fast_placed",
                                runtime_messages=frozenset({BUDGET}), with_errors=True),
    "module_fast_columns": Entry(call_module_fast_columns, COLUMN_MESSAGES | FAST_MESSAGES,
                                 fast_finite, strategy="module_fast_columns",
                                 runtime_messages=frozenset({BUDGET}),
                                 with_errors=True),
    "module_fast_share": Entry(call_module_fast_share,
                               COLUMN_MESSAGES | FAST_MESSAGES | SHARE_MESSAGES, fast_finite,
                               strategy="module_fast_share", rows=n_share,
                               runtime_messages=frozenset({BUDGET}), with_errors=True),
    # the tool says a RuntimeError as its one line too
    "cli_fill": Entry(call_cli, BATCH_MESSAGES | COLUMN_MESSAGES | FAST_MESSAGES | FRONT_MESSAGES
                      | CLI_MESSAGES | FRONT_RUNTIME | {BUDGET}, defaults_finite,
                      strategy="cli_fill", rows=n_broadcast),
    "front_fast": Entry(call_front_fast, BATCH_MESSAGES | FAST_MESSAGES | FRONT_MESSAGES,
                        defaults_finite, strategy="front_fast", rows=n_broadcast,
                        runtime_messages=frozenset({BUDGET}), with_errors=True),
}


def _inputs(a):
    for v in a.values():
        if isinstance(v, np.ndarray):
            yield v


def check_example(name: str, a: dict) -> tuple[str | None, str]:
    """Run one example of entry `name`: (None if the property holds, else why
    not; the outcome, "rows" or the exception's name)."""
    entry = ENTRIES[name]
    try:
        out = entry.call(a)
    except ValueError as e:
        return (None if _documented(str(e), entry.messages) else f"ValueError {str(e)!r}"), \
            "ValueError"
    except RuntimeError as e:
        return (None if str(e) in entry.runtime_messages else f"RuntimeError {str(e)!r}"), \
            "RuntimeError"
    except MemoryError:
        return None, "MemoryError"
    except TypeError as e:
        # the binding layer refuses integers that do not fit a C int
        if a.get("_int_overflow"):
            return None, "TypeError"
        return "TypeError " + "".join(traceback.format_exception_only(e)).strip(), "TypeError"
    except BaseException as e:  # noqa: BLE001 - anything else is a finding
        return "".join(traceback.format_exception(e)).strip(), type(e).__name__
    n = entry.rows(a)
    if entry.with_errors:
        if not (isinstance(out, tuple) and len(out) == 2):
            return f"returned {type(out).__name__}, want (values, errors)", "rows"
        out, err = out
        problem = _fresh_array(err, n, np.float64, a)
        if problem:
            return "errors: " + problem, "rows"
        if (err < 0).any():
            return "negative error estimates", "rows"
    problem = _fresh_array(out, n, np.complex128, a)
    if problem:
        return problem, "rows"
    if entry.must_be_finite(a) and not np.isfinite(out).all():
        bad = np.argwhere(~np.isfinite(out).all(axis=1)).ravel()
        return f"non-finite rows {bad[:5].tolist()} at default settings", "rows"
    return None, "rows"


def _documented(message, messages):
    """Whether `message` is one of `messages`, alone or followed by its details."""
    return any(message == m or message.startswith((f"{m} (", f"{m}: ", f"{m}, not "))
               for m in messages)


def _fresh_array(out, n, dtype, a):
    """Why `out` is not a fresh (n, 6) array of `dtype`, or None."""
    if not isinstance(out, np.ndarray):
        return f"returned {type(out).__name__}"
    if out.shape != (n, 6) or out.dtype != dtype:
        return f"returned shape {out.shape} dtype {out.dtype}, want ({n}, 6) {np.dtype(dtype)}"
    if any(np.shares_memory(out, x) for x in _inputs(a)):
        return "result shares memory with an input"
    return None


# ------------------------------------------------------------------ worker

def _serve(conn):
    while True:
        try:
            job = conn.recv()
        except EOFError:
            return
        name, a = job
        conn.send(check_example(name, rebuild(a)))


class Worker:
    """One spawned process that runs examples one at a time with a timeout.

    A hang is killed (this process started it) and reported; a crash is
    reported with its exit code; either way the next example gets a fresh
    process.
    """

    def __init__(self, timeout: float = 60.0):
        self.timeout = timeout
        self.ctx = multiprocessing.get_context("spawn")
        self.proc = None
        self.conn = None
        self.outcome = None  # of the last example: "rows", an exception name, "hang", "crash"

    def _start(self):
        self.conn, child = self.ctx.Pipe()
        self.proc = self.ctx.Process(target=_serve, args=(child,), daemon=True)
        self.proc.start()
        child.close()
        # the first import may rebuild the editable install: not an example's time
        self.conn.send(("module_batch", warm_up()))
        if not self.conn.poll(600):
            raise RuntimeError("worker did not start")
        self.conn.recv()

    def run(self, name: str, a: dict) -> str | None:
        if self.proc is None or not self.proc.is_alive():
            self._start()
        self.conn.send((name, a))
        if self.conn.poll(self.timeout):
            try:
                problem, self.outcome = self.conn.recv()
                return problem
            except EOFError:
                pass
        else:
            self.stop()
            self.outcome = "hang"
            return f"no answer within {self.timeout} s (hang or runaway work)"
        self.proc.join(5)
        code = self.proc.exitcode
        self.proc = None
        self.outcome = "crash"
        return f"worker died with exit code {code}"

    def stop(self):
        if self.proc is not None:
            if self.proc.is_alive():
                self.proc.kill()
            self.proc.join()
            self.proc = None
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def warm_up():
    return {"k_p": 1.0, "k_m": 3 - 0.5j, "rho": _spec([1.0], "list"), "z": _spec([0.5], "list"),
            "zp": _spec([-0.5], "list"), "rtol": 1e-6, "lam_mult": 20.0, "depth": 20,
            "detour": 1.0, "order": 8}


# ------------------------------------------------------------------ arrays
# Arrays travel as (values, form) and are rebuilt in the worker, so that a
# view stays a view and a byte order survives pickling.

FORMS = ["list", "tuple", "f8", "f4", "f2", ">f8", "i8", "i4", "u1", "i1", "bool", "object",
         "strided", "reversed", "readonly"]


def _spec(values, form):
    return ("__array__", list(values), form)


def build_array(values, form):
    v = np.array(values, dtype=float)
    if form == "list":
        return list(values)
    if form == "tuple":
        return tuple(values)
    if form in ("f8", "f4", "f2", ">f8"):
        with np.errstate(over="ignore", invalid="ignore"):
            return v.astype(form)
    if form in ("i8", "i4", "u1", "i1", "bool"):
        info = np.iinfo(form) if form != "bool" else None
        w = np.nan_to_num(v, nan=0.0, posinf=1.0, neginf=-1.0)
        if info is not None:
            w = np.clip(np.round(w), info.min, info.max)
        with np.errstate(invalid="ignore"):
            return w.astype(form)
    if form == "object":
        return v.astype(object)
    if form == "strided":
        big = np.full(2 * len(v), -7.0)
        big[::2] = v
        return big[::2]
    if form == "reversed":
        return v[::-1].copy()[::-1]
    if form == "readonly":
        v.flags.writeable = False
        return v
    raise ValueError(form)


def rebuild(a):
    return {k: (build_array(v[1], v[2]) if isinstance(v, tuple) and len(v) == 3
                and v[0] == "__array__" else v) for k, v in a.items()}


# ------------------------------------------------------------------ work estimates

def _lam_top(k_p, k_m, s, lam_mult):
    # The six-point path's extents, approximately: the e^-60 cut of vertically
    # distant pairs and the floor that keeps the rays off the branch cut.
    kk = max(k_p, abs(k_m))
    a_head, lam_top = 1.1 * kk, lam_mult * kk
    if s > 0 and lam_top > 60.0 / s:
        a_head = max(min(a_head, 60.0 / s), 2.2 * k_p)
        lam_top = max(60.0 / s, 1.5 * a_head)
    floor = max(k_p, k_m.real) + abs(k_m.imag)
    return lam_top if not lam_top < floor else floor


def _finite(x, default=0.0):
    return x if math.isfinite(x) else default


def batch_work(k_p, k_m, rho, z, zp, lam_mult, depth, order, rtol, detour):
    """Kernel evaluations the six-point path may need, by pair, summed.

    The path lays about one segment per J0 period of the real axis. An
    `order`-point Gauss rule, exact to degree 2 order - 1, meets rtol on about
    rtol^(-1 / (2 order)) leaves of a segment (a few, for the usual orders).
    Where rtol cannot be met at all (below 1e-12, not a number, or a head arch
    detour outside the sane range, whose integrand overflows), every segment
    bisects to its full `depth`.
    """
    k_p, k_m, lam_mult = _finite(k_p), complex(_finite(k_m.real), _finite(k_m.imag)), \
        _finite(abs(lam_mult), 1.0)
    total = 0.0
    per_segment = 2.0 ** min(max(depth, 0), 60)
    if rtol >= 1e-12 and 0 <= detour <= 10:
        per_segment = min(per_segment, max(4.0, rtol ** (-0.5 / max(order, 1))))
    for r, a, b in zip(rho, z, zp):
        r, s = _finite(r), _finite(a - b)
        lt = _lam_top(k_p, k_m, s, lam_mult)
        periods = r * lt / (2 * math.pi) if math.isfinite(r * lt) else 1e300
        total += order * 8 * (16 + periods) * per_segment * 12
    return total


def column_work(k_p, k_m, rho, offsets, z, zp, lam_mult, p, order):
    """(largest rule's nodes, node-member products) of the column path."""
    k_p, k_m = _finite(k_p), complex(_finite(k_m.real), _finite(k_m.imag))
    lam_mult = _finite(abs(lam_mult), 1.0)
    nodes_max, total = 0.0, 0.0
    for c, r in enumerate(rho):
        lo, hi = offsets[c], offsets[c + 1]
        if hi <= lo:
            continue
        s = min(_finite(z[i] - zp[i]) for i in range(lo, hi))
        lt = _lam_top(k_p, k_m, s, lam_mult)
        periods = _finite(r) * lt / (2 * math.pi)
        nodes = (periods + 40 + 2 * 1100) * 2 ** max(0, min(p, 20)) * order
        nodes = nodes if math.isfinite(nodes) else 1e300
        nodes_max = max(nodes_max, nodes)
        total += nodes * (hi - lo + 1)
    return nodes_max, total


# ------------------------------------------------------------------ strategies

if st is not None:
    # zero rarely: a pair with rho = z = zp = 0 is refused, and refusals are
    # not what most examples should be about
    finite_heights = st.one_of(st.floats(1e-300, 1e-6), st.floats(0.0, 1.0),
                               st.floats(0.0, 1.0), st.floats(0.0, 1e3),
                               st.floats(0.0, 1e3), st.floats(0.0, 1e3), st.just(0.0))
    specials = st.sampled_from([math.nan, math.inf, -math.inf, -1.0, -1e-300, 5e-324, 1e300])
    forms = st.sampled_from(FORMS)

    @st.composite
    def values(draw, base, n):
        # valid values; in one array of four a few of them replaced by special ones
        v = draw(st.lists(base, min_size=n, max_size=n))
        if n and draw(st.integers(0, 7)) == 0:
            for _ in range(draw(st.integers(1, 3))):
                v[draw(st.integers(0, n - 1))] = draw(specials)
        return v

    rho_base = st.one_of(st.floats(1e-6, 1.0), st.floats(0.0, 30.0), st.floats(0.0, 30.0),
                         st.floats(0.0, 1e6), st.just(0.0))
    wavenumber = st.builds(lambda m: 10.0 ** m, st.floats(-3.0, 4.0))

    @st.composite
    def k_m_strategy(draw):
        mag = draw(wavenumber)
        angle = draw(st.one_of(st.just(0.0), st.just(-math.pi / 2), st.floats(-math.pi / 2, 0)))
        return complex(mag * math.cos(angle), mag * math.sin(angle))

    k_p_strategy = st.one_of(wavenumber, st.sampled_from([0.0, 1.0, 2 * math.pi]))

    @st.composite
    def triples(draw):
        n = draw(st.integers(0, 50))
        rho = draw(values(rho_base, n))
        z = draw(values(finite_heights, n))
        zp = [-x for x in draw(values(finite_heights, n))]
        if draw(st.integers(0, 30)) == 0:  # a length mismatch, rarely
            zp = zp[: max(0, n - 1)] if n else [-1.0]
        fr, fz, fp = draw(forms), draw(forms), draw(forms)
        return rho, z, zp, fr, fz, fp

    @st.composite
    def tolerance_and_depth(draw):
        # rtol that can be met pairs with any depth up to 40 (and the refused
        # 10^6); rtol that cannot be met with depth up to 8 only: its work is
        # 2^depth per segment by design.
        if draw(st.booleans()):
            rtol = draw(st.one_of(st.builds(lambda e: 10.0 ** e, st.floats(-12.0, 0.0)),
                                  st.just(1.0)))
            depth = draw(st.one_of(st.integers(0, 40), st.just(10**6)))
        else:
            rtol = draw(st.sampled_from([1e-13, 1e-300, 0.0, -1e-8, -1.0, math.nan]))
            depth = draw(st.integers(0, 8))
        return rtol, depth

    lam_mult_strategy = st.one_of(st.floats(1.0, 100.0), st.sampled_from(
        [1e-300, 1e-8, 0.5, 1e8, 1e300, math.nan]))
    detour_strategy = st.one_of(st.floats(0.0, 10.0), st.sampled_from([0.0, 1e300, math.nan]))
    order_strategy = st.integers(1, 64)

    def _batch_args(draw, with_settings=True):
        rho, z, zp, fr, fz, fp = draw(triples())
        k_p, k_m = draw(k_p_strategy), draw(k_m_strategy())
        a = {"k_p": k_p, "k_m": k_m, "rho": _spec(rho, fr), "z": _spec(z, fz),
             "zp": _spec(zp, fp)}
        return a, (rho, z, zp)

    def _as_called(a, broadcast):
        """rho, z and zp as the entry sees them: converted by their form (an
        integer form rounds the heights, which changes the work), and
        broadcast for the front."""
        arrays = [_f64(build_array(*a[k][1:])) for k in ("rho", "z", "zp")]
        if broadcast:
            try:
                arrays = np.broadcast_arrays(*arrays)
            except ValueError:
                pass
        return [x.tolist() for x in arrays]  # Python floats: inf, not warnings

    @st.composite
    def module_batch(draw):
        a, _ = _batch_args(draw)
        rtol, depth = draw(tolerance_and_depth())
        a.update(rtol=rtol, depth=depth, lam_mult=draw(lam_mult_strategy),
                 detour=draw(detour_strategy), order=draw(order_strategy))
        within_budget("module_batch", batch_work(a["k_p"], a["k_m"], *_as_called(a, False),
                                                 a["lam_mult"], depth, a["order"], rtol,
                                                 a["detour"])
                      <= WORK_BUDGET or depth > 200)
        return a

    @st.composite
    def column_layout(draw):
        n_cols = draw(st.integers(0, 8))
        sizes = draw(st.lists(st.integers(0, 12), min_size=n_cols, max_size=n_cols))
        n = sum(sizes)
        rho = draw(values(rho_base, n_cols))
        z = draw(values(finite_heights, n))
        zp = [-x for x in draw(values(finite_heights, n))]
        offsets = [0, *np.cumsum(sizes).tolist()]
        if draw(st.integers(0, 30)) == 0:  # broken offsets, rarely
            offsets = draw(st.lists(st.integers(-2, n + 2), min_size=0, max_size=n_cols + 2))
        off_form = draw(st.sampled_from(["list", "i8", "i4", "f8", "strided", "reversed"]))
        return rho, offsets, z, zp, off_form

    def _column_args(draw):
        rho, offsets, z, zp, off_form = draw(column_layout())
        a = {"k_p": draw(k_p_strategy), "k_m": draw(k_m_strategy()),
             "rho": _spec(rho, draw(forms)), "offsets": _spec(offsets, off_form),
             "z": _spec(z, draw(forms)), "zp": _spec(zp, draw(forms))}
        return a, (rho, offsets, z, zp)

    def _columns_affordable(a, layout, lam_mult, p, order):
        rho, offsets, z, zp = layout
        if (len(offsets) != len(rho) + 1 or len(z) != len(zp) or not offsets
                or any(b < c for c, b in zip(offsets, offsets[1:]))
                or offsets[0] != 0 or offsets[-1] != len(z)):
            return True  # refused before any work
        nodes, total = column_work(a["k_p"], a["k_m"], rho, offsets, z, zp, lam_mult, p,
                                   order)
        return nodes <= NODE_BUDGET and total <= WORK_BUDGET

    @st.composite
    def module_columns(draw):
        a, layout = _column_args(draw)
        p = draw(st.one_of(st.integers(0, 20), st.sampled_from([-1, 21])))
        n_threads = draw(n_threads_strategy)
        a.update(lam_mult=draw(lam_mult_strategy), p=p, detour=draw(detour_strategy),
                 n_threads=n_threads, order=draw(order_strategy),
                 _int_overflow=not -INT32 <= n_threads < INT32)
        within_budget("module_columns",
                      _columns_affordable(a, layout, a["lam_mult"], p, a["order"]))
        return a

    # The fast engine's one setting: inside its range [1e-14, 1e-2] mostly.
    fast_rtol = st.one_of(st.builds(lambda e: 10.0 ** e, st.floats(-14.0, -2.0)),
                          st.sampled_from([1e-16, 1e-300, 0.0, -1e-8, 0.1, 1.0, math.nan,
                                           math.inf]))
    n_threads_strategy = st.one_of(st.integers(-4, 4), st.integers(-4, 4),
                                   st.integers(-INT32, INT32 - 1), st.integers(-4, 4),
                                   st.integers(-4, 4), st.integers(-4, 4), st.integers(-4, 4),
                                   st.sampled_from([INT32, -INT32 - 1, 10**30]))

    @st.composite
    def ground(draw):
        """Media of a ground below air: k_m = k_p sqrt(eps_r - i eps_i), with
        eps_r 1.1 to 100 and eps_i 0.01 to 1000, inside the fast engine's
        domain but for a pole on its sheet: the arbitrary media of the other
        entries fall outside it nine times in ten, and would leave the
        engine's own work mostly untried."""
        k_p = draw(wavenumber)
        eps = complex(draw(st.floats(1.1, 100.0)), -(10.0 ** draw(st.floats(-2.0, 3.0))))
        return k_p, complex(k_p * np.sqrt(eps))

    def _fast_media(draw, a):
        if draw(st.booleans()):
            a["k_p"], a["k_m"] = draw(ground())

    @st.composite
    def module_fast_pairs(draw):
        # The engine's work per pair is capped by its panel budget: no
        # estimate needed.
        a, _ = _batch_args(draw)
        _fast_media(draw, a)
        a["rtol"] = draw(fast_rtol)
        return a

    @st.composite
    def module_fast_placed(draw):
        # Mostly both heights moved to the placement's side, so that its
        # kernels are tried and not only its rule.
        a = draw(module_fast_pairs())
        placement = draw(st.sampled_from(["above", "below", "above", "below", "across", "side"]))
        side = SIDES.get(placement)
        if side is not None and draw(st.integers(0, 4)):
            for k in ("z", "zp"):
                tag, v, form = a[k]
                a[k] = (tag, [side * abs(x) for x in v], form)
        a["placement"] = placement
        return a

    @st.composite
    def module_fast_columns(draw):
        a, _ = _column_args(draw)
        _fast_media(draw, a)
        n_threads = draw(n_threads_strategy)
        a.update(rtol=draw(fast_rtol), n_threads=n_threads,
                 _int_overflow=not -INT32 <= n_threads < INT32)
        return a

    @st.composite
    def module_fast_share(draw):
        a = draw(module_fast_columns())
        try:
            n = len(_f64(a["z"]))
            offsets = np.asarray(a["offsets"], dtype=np.int64).ravel()
        except (TypeError, ValueError, OverflowError):  # not a layout: any range
            n, offsets = 0, np.zeros(0, np.int64)
        # mostly a range inside one column, else any
        sizes = np.diff(offsets)
        if draw(st.booleans()) and len(sizes) and (sizes > 0).any() and offsets[-1] == n:
            c = draw(st.sampled_from(np.flatnonzero(sizes > 0).tolist()))
            lo = draw(st.integers(int(offsets[c]), int(offsets[c + 1])))
            a.update(lo=lo, hi=draw(st.integers(lo, int(offsets[c + 1]))))
        else:
            a.update(lo=draw(st.integers(-1, n + 1)), hi=draw(st.integers(-1, n + 1)))
        return a

    # A setting as a caller may pass it: NumPy scalars, an integral float,
    # text, None; the front takes every integer and real type, refuses the
    # rest with the setting's range, and refuses a float n_threads.
    def odd_type(value):
        integral = float(value).is_integer() and abs(value) < 2**62
        return st.sampled_from([np.int64(value) if integral else value,
                                np.float64(value), float(value), str(value), None,
                                complex(value)])

    def _odd_settings(draw, a):
        """With some chance, one setting of a["settings"] as another type, a
        thread count of any type and k_p as a complex number."""
        settings = a["settings"]
        if settings and draw(st.integers(0, 3)) == 0:
            name = draw(st.sampled_from(sorted(settings)))
            if isinstance(settings[name], (int, float)) and math.isfinite(settings[name]):
                settings[name] = draw(odd_type(settings[name]))
        if draw(st.integers(0, 3)) == 0:
            settings["n_threads"] = draw(st.sampled_from([np.int64(2), 1, 2.0, -1, "2"]))
        if draw(st.integers(0, 5)) == 0:
            a["k_p"] = complex(a["k_p"], draw(st.sampled_from([0.0, 1.0])))

    @st.composite
    def front_fast(draw, name="front_fast"):
        # The fast engine takes every passive medium and refuses the rest;
        # its work per pair is capped by its panel budget: no estimate needed.
        a, _ = _batch_args(draw)
        a["settings"] = {"rtol": draw(fast_rtol)} if draw(st.booleans()) else {}
        _odd_settings(draw, a)
        return a

    @st.composite
    def front_batch(draw, name="front_batch"):
        a, _ = _batch_args(draw)
        settings = {}
        if draw(st.booleans()):
            rtol, depth = draw(tolerance_and_depth())
            settings = dict(rtol=rtol, depth=depth, lam_mult=draw(lam_mult_strategy),
                            detour=draw(detour_strategy), order=draw(order_strategy))
        a["settings"] = settings
        s = {"rtol": 1e-7, "lam_mult": 30.0, "depth": 20, "order": 16, "detour": 1.0,
             **settings}
        within_budget(name, batch_work(a["k_p"], a["k_m"], *_as_called(a, True),
                                       s["lam_mult"], s["depth"], s["order"], s["rtol"],
                                       s["detour"])
                      <= WORK_BUDGET or s["depth"] > 200)
        _odd_settings(draw, a)
        return a

    @st.composite
    def front_columns(draw):
        a, layout = _column_args(draw)
        settings = {}
        if draw(st.booleans()):
            settings = dict(lam_mult=draw(lam_mult_strategy), p=draw(st.integers(0, 20)),
                            detour=draw(detour_strategy), n_threads=draw(st.integers(-3, 3)),
                            order=draw(order_strategy))
        a["settings"] = settings
        s = {"lam_mult": 20.0, "p": 0, "order": 32, **settings}
        within_budget("front_columns",
                      _columns_affordable(a, layout, s["lam_mult"], s["p"], s["order"]))
        return a

    @st.composite
    def front_pairs(draw):
        method = draw(st.sampled_from(["fast", "columns", "batch"]))
        if method == "fast":
            a = draw(front_fast("front_pairs"))
        elif method == "batch":
            a = draw(front_batch("front_pairs"))
        else:
            a, (rho, z, zp) = _batch_args(draw)
            settings = {}
            if draw(st.booleans()):
                settings = dict(lam_mult=draw(lam_mult_strategy), p=draw(st.integers(0, 20)),
                                detour=draw(detour_strategy), order=draw(order_strategy))
            a["settings"] = settings
            s = {"lam_mult": 20.0, "p": 0, "order": 32, **settings}
            try:  # six_pairs broadcasts the three first
                rho, z, zp = (x.tolist() for x in np.broadcast_arrays(
                    np.array(rho, float), np.array(z, float), np.array(zp, float)))
            except ValueError:
                pass
            if len(rho) == len(z) == len(zp):
                groups = {}
                for i, r in enumerate(rho):
                    groups.setdefault(r if r == r else ("nan", i), []).append(i)
                cols = list(groups.items())
                offsets = [0, *np.cumsum([len(m) for _, m in cols]).tolist()]
                order = [i for _, m in cols for i in m]
                col_rho = [r if not isinstance(r, tuple) else math.nan for r, _ in cols]
                layout = (col_rho, offsets, [z[i] for i in order], [zp[i] for i in order])
                within_budget("front_pairs", _columns_affordable(a, layout, s["lam_mult"],
                                                                 s["p"], s["order"]))
        a["method"] = method
        return a

    @st.composite
    def cli_fill(draw):
        # the front's examples, their settings as options, some of them text
        # no number reads as
        a = draw(front_pairs())
        a["k_p"] = a["k_p"].real if isinstance(a["k_p"], complex) else a["k_p"]
        options = []
        for name, value in a.pop("settings").items():
            text = draw(st.sampled_from([str(value), "x", "", "1e400"])) if draw(
                st.integers(0, 5)) == 0 else str(value)
            options += [CLI_OPTIONS[name], text]
        for name in ("rho", "z", "zp"):
            a[name] = _f64(build_array(*a[name][1:])).tolist()
        a.update(options=options, suffix=draw(st.sampled_from([".npy", ".csv"])), settings={})
        return a

    STRATEGIES = {"module_batch": module_batch, "module_columns": module_columns,
                  "front_batch": front_batch, "front_columns": front_columns,
                  "front_pairs": front_pairs, "module_fast_pairs": module_fast_pairs,
                  "module_fast_placed": module_fast_placed,
                  "module_fast_columns": module_fast_columns,
                  "module_fast_share": module_fast_share, "front_fast": front_fast,
                  "cli_fill": cli_fill}


def describe(name, a):
    """A reproducer line for a failing example."""
    return f"{name}: {a!r}"

