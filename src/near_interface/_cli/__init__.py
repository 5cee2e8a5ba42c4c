"""The command-line tool: ``python -m near_interface`` or ``near-interface``.

``fill`` evaluates the pairs of a file and writes the (n, 6) rows; ``demo``
(also what runs without a subcommand) fills the embedded example with the
three methods. Bad input, and any other error (stdout closed or full
included), ends with one line on stderr and exit status 2; Ctrl-C stops within
about a second with status 130, and SIGTERM, SIGHUP or SIGQUIT with 128 plus
the signal's number. An output file is written completely or not at all, and
no temporary file is left by any of these. Outputs go where their path
points: through a symbolic link to its target, never into a folder that does
not exist (but the demo's default folder, which it makes), and never over a
write-protected file.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.metadata
import os
import pathlib
import signal
import sys
import threading
import time

import numpy as np

from near_interface._front import (PLACEMENTS, PairError, check_media, describe_pair,
                                   height_factor_heights)
from near_interface._grouping import distinct_triples
from near_interface._cli.io import AtomicOutput, InputError, read_pairs
from near_interface._methods import (METHOD_DEFAULTS, METHOD_RANGES, METHOD_SETTINGS, METHODS,
                                     check_settings_of, six_pairs)
from near_interface._work import thread_count
from near_interface.media import interface_wavenumbers

PROG = "near-interface"
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report it
# The signals that end the tool as SIGINT does, cleaning up first.
TERMINATING = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP", "SIGQUIT")
                    if hasattr(signal, name))
DEFAULT_PLOT = pathlib.Path("out") / "demo.png"
THREADS_HELP = "threads to use, whatever the method (default 0: OpenMP's count)"


class _Parser(argparse.ArgumentParser):
    # argparse prints the usage block before its message; one line is enough.
    def error(self, message):
        self.exit(EXIT_USAGE, f"{PROG}: error: {message}\n")


def _complex(text: str) -> complex:
    try:
        return complex(text.replace(" ", "").replace("i", "j"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a complex number: {text!r} "
                                         "(write e.g. 3-0.5j)") from None


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


def _number(kind):
    """An option type: a number of `kind`; its range is the front's to check
    (`METHOD_RANGES`), with the method's message."""
    def parse(text: str):
        try:
            return kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not {'an integer' if kind is int else 'a number'}"
                                             f": {text!r}") from None

    return parse


# The options of the methods' settings: type, metavar and meaning. Which
# methods take each, their ranges and their defaults come from the front
# (METHOD_RANGES, METHOD_DEFAULTS).
SETTING_OPTIONS = {
    "lam_mult": (_number(float), "X", "real-axis extent in units of max(k_p, |k_m|)"),
    "detour": (_number(float), "X", "head arch height times rho"),
    "order": (_number(int), "N", "Gauss-Legendre points per panel"),
    "p": (_number(int), "N", "2**p panels per interval"),
    "rtol": (_number(float), "X", "relative tolerance"),
    "depth": (_number(int), "N", "bisection budget"),
}


def _setting_help(name: str, meaning: str) -> str:
    """The help of setting `name`: the methods that take it, its meaning, and
    per method its range and default."""
    methods = [method for method, names in METHOD_SETTINGS.items() if name in names]
    each = [f"{METHOD_RANGES[method][name]}, default {METHOD_DEFAULTS[method][name]:g}"
            for method in methods]
    if len(methods) > 1:
        each = [f"{method}: {text}" for method, text in zip(methods, each)]
    return f"{' and '.join(methods)}: {meaning} ({'; '.join(each)})"


# The media from physical parameters: option, parameter of
# `interface_wavenumbers`, and help. Without any of them the media come from
# --k-p and --k-m.
MEDIUM_OPTIONS = {
    "--frequency": ("frequency", "frequency (Hz, > 0): the media from their parameters, "
                    "lengths in metres (instead of --k-p and --k-m)"),
    "--eps-r": ("eps_r", "relative permittivity of the lower medium (-, default 1)"),
    "--sigma": ("sigma", "conductivity of the lower medium (S/m, >= 0, default 0)"),
    "--upper-eps-r": ("upper_eps_r", "relative permittivity of the upper medium, lossless "
                      "(-, > 0, default 1: vacuum; air is 1.0006)"),
    "--mu-r": ("mu_r", "relative permeability of both media (-, > 0, default 1): the "
               "integrals hold for one permeability"),
}


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Six Sommerfeld-type spectral integrals across a "
                     "planar interface. Without a subcommand, runs `demo`.")
    parser.add_argument("--version", action="version",
                        version=f"{PROG} {importlib.metadata.version('near_interface')}")
    sub = parser.add_subparsers(dest="command", metavar="{fill,demo}")

    fill = sub.add_parser("fill", help="evaluate the pairs of a file",
                          description="Evaluate pairs (rho, z, zp) read from INPUT (.npy n x 3, "
                          "or .csv with a header naming rho, z, zp) and write the (n, 6) "
                          "complex rows to OUTPUT (.npy, or .csv with re0,im0,...,re5,im5). "
                          "Lengths in any unit, wavenumbers in its inverse; or, with "
                          "--frequency and the media's parameters, in metres.")
    fill.error = parser.error
    fill.add_argument("input", type=pathlib.Path, metavar="INPUT", help="pairs file (.npy or .csv)")
    fill.add_argument("output", type=pathlib.Path, metavar="OUTPUT",
                      help="result file (.npy or .csv)")
    fill.add_argument("--k-p", type=float,
                      help="wavenumber of the upper medium (1/length), real, > 0")
    fill.add_argument("--k-m", type=_complex,
                      help="wavenumber of the lower medium (1/length), e.g. 3-0.5j: "
                      "Re k_m >= 0 >= Im k_m")
    for option, (_, text) in MEDIUM_OPTIONS.items():
        fill.add_argument(option, type=float, metavar="X", help=text)
    fill.add_argument("--method", choices=tuple(METHOD_SETTINGS), default="fast",
                      help="fast engine, planned (the default: distinct triples by columns, "
                      "tables in rho, boxes or per pair; the summary's second line gives the "
                      "routes), column path (pairs grouped by rho) or six-point path (distinct "
                      "triples)")
    fill.add_argument("--placement", choices=tuple(PLACEMENTS), default="across",
                      help="where the points are: across the interface (the default: z >= 0 "
                      ">= zp), both above it (z, zp >= 0) or both below it (z, zp <= 0), the "
                      "reflected parts there; above and below take the fast method only")
    for name, (kind, metavar, meaning) in SETTING_OPTIONS.items():
        fill.add_argument(f"--{name.replace('_', '-')}", type=kind, metavar=metavar,
                          help=_setting_help(name, meaning))
    fill.add_argument("--threads", type=int, default=0, metavar="N", help=THREADS_HELP)
    fill.add_argument("--errors", action="store_true",
                      help="also write the absolute error estimates beside the rows: a .csv "
                      "gets the columns err0..err5, a .npy the field 'errors' (see --echo-input)")
    fill.add_argument("--echo-input", action="store_true",
                      help="also write the pairs before the rows: a .csv gets the columns rho,z,zp "
                      "first; with either option a .npy holds a structured array with the "
                      "fields rho, z, zp (float64), rows (6 complex128) and errors (6 float64), "
                      "those asked for")
    cluster = fill.add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="run on an existing dask.distributed cluster (scheduler address, "
                         "e.g. tcp://host:8786); needs near_interface[distributed]")
    cluster.add_argument("--workers", type=_positive_int, metavar="N",
                         help="run on a local dask cluster of N worker processes, the cores "
                         "shared among them; needs near_interface[distributed]")
    _progress_options(fill)

    demo = sub.add_parser("demo", help="fill the embedded example with each method (default)",
                          description="Fill the pairs of a wire antenna above a lossy ground "
                          "and two buried conductors with the three methods; print values, "
                          "agreement and timings; save a plot of the magnitude and phase of each "
                          "component against rho.")
    demo.error = parser.error
    demo.add_argument("--plot", type=pathlib.Path, default=DEFAULT_PLOT, metavar="PATH",
                      help=f"where to save the plot (default {DEFAULT_PLOT})")
    demo.add_argument("--threads", type=int, default=0, metavar="N", help=THREADS_HELP)
    return parser


def _progress_options(p):
    g = p.add_mutually_exclusive_group()
    g.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="show a progress bar on stderr (default: when stderr is a terminal)")
    g.add_argument("--no-progress", dest="progress", action="store_false",
                   help="show no progress bar, even on a terminal")


def _settings(args) -> dict:
    names = METHOD_SETTINGS[args.method]
    every = dict.fromkeys(n for opts in METHOD_SETTINGS.values() for n in opts)
    wrong = [n for n in every if n not in names and getattr(args, n) is not None]
    if wrong:
        raise InputError(f"--{wrong[0].replace('_', '-')} does not apply to --method "
                         f"{args.method}")
    return {n: getattr(args, n) for n in names if getattr(args, n) is not None}


class _Bar:
    """A progress bar on stderr, moved by ``update(done, total)``."""

    def __init__(self, enabled, width=30):
        self.enabled, self.width = enabled, width
        self.t0 = time.perf_counter()

    def update(self, done, total):
        if not self.enabled:
            return
        frac = done / total if total else 1.0
        fill = int(round(frac * self.width))
        sys.stderr.write(f"\r[{'#' * fill}{'.' * (self.width - fill)}] {frac:4.0%}  "
                         f"{time.perf_counter() - self.t0:6.1f} s")
        sys.stderr.flush()

    def close(self):
        if self.enabled:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _same_file(a: pathlib.Path, b: pathlib.Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return a.resolve() == b.resolve()


def _media(args) -> tuple[float, complex]:
    """(k_p, k_m) from --k-p and --k-m, or from --frequency and the media's parameters."""
    given = [option for option, (name, _) in MEDIUM_OPTIONS.items()
             if getattr(args, name) is not None]
    if args.k_p is not None or args.k_m is not None:
        if given:
            raise InputError(f"{given[0]} and --k-p/--k-m are two ways to give the media: "
                             "use one")
        if args.k_p is None or args.k_m is None:
            raise InputError("--k-p and --k-m go together: give both")
        return check_media(args.k_p, args.k_m)
    if not given:
        raise InputError("give the media: --k-p and --k-m, or --frequency (with --eps-r, "
                         "--sigma, --upper-eps-r, --mu-r)")
    if args.frequency is None:
        raise InputError(f"{given[0]} needs --frequency")
    parameters = {name: getattr(args, name) for name, _ in MEDIUM_OPTIONS.values()
                  if getattr(args, name) is not None}
    try:
        return interface_wavenumbers(**parameters)
    except ValueError as e:
        # the parameter's message, said of its option
        name = str(e).split()[0]
        option = next((o for o, (n, _) in MEDIUM_OPTIONS.items() if n == name), name)
        raise InputError(option + str(e)[len(name):]) from None


class Terminated(BaseException):
    """A terminating signal, raised where the interpreter serves it (between
    two chunks of work at most), so that every cleanup runs; not an Exception,
    so that nothing on the way takes it for an error."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _terminate(signum, frame):
    raise Terminated(signum)


@contextlib.contextmanager
def _terminating_signals():
    """The block with TERMINATING raising `Terminated` (from the main thread
    only, where Python serves signals)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = {s: signal.signal(s, _terminate) for s in TERMINATING}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


class StdoutError(Exception):
    """Standard output refused a line (closed pipe, full device)."""


def say(text: str) -> None:
    """Print a line of the tool's output on stdout, at once."""
    try:
        print(text, flush=True)
    except OSError as e:
        raise StdoutError(f"cannot write to stdout: {e.strerror or e}") from None


def _quiet_stdout():
    # What the failed line left in the buffer would fail again at exit.
    with contextlib.suppress(OSError, ValueError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def cmd_fill(args) -> int:
    settings = _settings(args)
    args.k_p, args.k_m = _media(args)
    check_settings_of(args.method, args.k_p, args.k_m, settings, args.placement)
    if _same_file(args.input, args.output):
        raise InputError(f"the output {args.output} is the input file: write elsewhere")
    pairs = read_pairs(args.input)
    rho, z, zp = pairs.rho, pairs.z, pairs.zp
    n = len(rho)
    with AtomicOutput(args.output) as out:
        show = args.progress if args.progress is not None else sys.stderr.isatty()
        bar = _Bar(show)
        plan = None
        t0 = time.perf_counter()
        bar.update(0, n)
        try:
            if args.scheduler is not None or args.workers is not None:
                result = _fill_on_cluster(args, rho, z, zp, settings, bar)
            else:
                # plain .npy rows go straight into the memory map of the output
                plain = not (args.errors or args.echo_input)
                result = six_pairs(args.k_p, args.k_m, rho, z, zp, method=args.method,
                                   placement=args.placement, return_error=args.errors,
                                   explain=METHODS[args.method].reports,
                                   n_threads=args.threads,
                                   progress=bar.update, out=out.rows(n) if plain else None,
                                   **settings)
            rows, errors, plan = _unpack(result, args)
        except PairError as e:
            raise InputError(f"{e.rule} ({pairs.where(e.index)}: "
                             f"{describe_pair(rho[e.index], z[e.index], zp[e.index])})") from None
        finally:
            bar.close()
        wall = time.perf_counter() - t0
        out.commit(rows, errors=errors, pairs=pairs if args.echo_input else None)
    threads = thread_count(args.threads)
    # as the fill counts them: a reflected row depends on z + zp alone
    first = distinct_triples(rho, *height_factor_heights(z, zp, args.placement)).first
    groups = f"{len(np.unique(rho[first]))} distinct rho"
    if METHODS[args.method].distinct:
        groups += f", {len(first)} distinct triples"
    rate = f"{n / wall:.0f}" if wall > 0 else "inf"
    say(f"{n} pairs, {groups}, method {args.method}, {threads} "
        f"thread{'s' if threads != 1 else ''}, "
        f"{wall:.3f} s, {rate} pairs/s -> {args.output}")
    if plan is not None:
        say(f"routes: {plan.routes()}")
    return 0


def _unpack(result, args):
    """(rows, errors or None, report or None) of a fill's result, by what it was asked."""
    result = list(result) if isinstance(result, tuple) else [result]
    rows = result.pop(0)
    errors = result.pop(0) if args.errors else None
    return rows, errors, result.pop(0) if METHODS[args.method].reports else None


def _fill_on_cluster(args, rho, z, zp, settings, bar):
    """The result of the fill on a dask cluster, as six_pairs gives it (with
    its report, for a method that gives one); the bar moves as the tasks come
    back."""
    try:
        from near_interface._cluster.distributed import cluster_client, six_pairs_distributed

        with cluster_client(args.scheduler, args.workers) as client:
            return six_pairs_distributed(args.k_p, args.k_m, rho, z, zp, method=args.method,
                                         placement=args.placement, client=client,
                                         progress=bar.update, return_error=args.errors,
                                         explain=METHODS[args.method].reports,
                                         n_threads=args.threads, **settings)
    except ImportError as e:
        raise InputError(f"--scheduler and --workers need dask and distributed ({e.name} is "
                         "missing): pip install 'near_interface[distributed]'") from None
    except OSError as e:
        raise InputError(f"cannot reach the scheduler {args.scheduler}: "
                         f"{e.strerror or e}") from None


def cmd_demo(args) -> int:
    from near_interface._cli import demo as _demo

    _demo.run(args.plot, n_threads=args.threads, out=say, make_folder=args.plot == DEFAULT_PLOT)
    return 0


def main(argv=None) -> int:
    """Run the tool; returns the exit status (0, or 2 for bad input)."""
    try:
        with _terminating_signals():
            parser = build_parser()
            args = parser.parse_args(argv)
            if args.command is None:
                args = parser.parse_args(["demo"])
            return cmd_fill(args) if args.command == "fill" else cmd_demo(args)
    except (InputError, ValueError, RuntimeError, MemoryError, StdoutError) as e:
        if isinstance(e, StdoutError):
            _quiet_stdout()
        msg = str(e) or type(e).__name__
        print(f"{PROG}: error: {msg}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Terminated as t:
        print(f"{PROG}: stopped by {signal.Signals(t.signum).name}", file=sys.stderr)
        return 128 + t.signum
