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
import os
import pathlib
import signal
import sys
import threading
import time

from near_interface._front import (
    METHOD_DEFAULTS,
    METHOD_SETTINGS,
    PairError,
    check_settings_of,
    describe_pair,
    six_pairs,
)
from near_interface._grouping import group_columns, group_triples
from near_interface._io import AtomicOutput, InputError, read_pairs
from near_interface._work import thread_count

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


# The options of the methods' settings: type, metavar and meaning. Which
# methods take each, and their defaults, come from METHOD_DEFAULTS.
SETTING_OPTIONS = {
    "lam_mult": (float, "X", "real-axis extent in units of max(k_p, |k_m|)"),
    "detour": (float, "X", "head arch height times rho"),
    "order": (_positive_int, "N", "Gauss-Legendre points per panel"),
    "p": (int, "N", "2**p panels per interval"),
    "rtol": (float, "X", "relative tolerance"),
    "depth": (int, "N", "bisection budget"),
}


def _setting_help(name: str, meaning: str) -> str:
    """The help of setting `name`: the methods that take it, its meaning and their defaults."""
    methods = [method for method, names in METHOD_SETTINGS.items() if name in names]
    defaults = [f"{METHOD_DEFAULTS[method][name]:g}" for method in methods]
    if len(methods) > 1:
        defaults = [f"{value} {method}" for value, method in zip(defaults, methods)]
    return f"{' and '.join(methods)}: {meaning} (default {', '.join(defaults)})"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Six Sommerfeld-type spectral integrals across a "
                     "planar interface. Without a subcommand, runs `demo`.")
    sub = parser.add_subparsers(dest="command", metavar="{fill,demo}")

    fill = sub.add_parser("fill", help="evaluate the pairs of a file",
                          description="Evaluate pairs (rho, z, zp) read from INPUT (.npy n x 3, "
                          "or .csv with a header naming rho, z, zp) and write the (n, 6) "
                          "complex rows to OUTPUT (.npy, or .csv with re0,im0,...,re5,im5). "
                          "Lengths in any unit, wavenumbers in its inverse.")
    fill.error = parser.error
    fill.add_argument("input", type=pathlib.Path, metavar="INPUT", help="pairs file (.npy or .csv)")
    fill.add_argument("output", type=pathlib.Path, metavar="OUTPUT", help="result file (.npy or .csv)")
    fill.add_argument("--k-p", type=float, required=True,
                      help="wavenumber of the upper medium (1/length), real")
    fill.add_argument("--k-m", type=_complex, required=True,
                      help="wavenumber of the lower medium (1/length), e.g. 3-0.5j")
    fill.add_argument("--method", choices=tuple(METHOD_SETTINGS), default="fast",
                      help="fast engine, planned (the default: distinct triples by columns, "
                      "tables in rho, boxes or per pair; the summary's second line gives the "
                      "routes), column path (pairs grouped by rho) or six-point path (distinct "
                      "triples)")
    for name, (kind, metavar, meaning) in SETTING_OPTIONS.items():
        fill.add_argument(f"--{name.replace('_', '-')}", type=kind, metavar=metavar,
                          help=_setting_help(name, meaning))
    fill.add_argument("--threads", type=int, default=0, metavar="N", help=THREADS_HELP)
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
                          "agreement and timings; save a plot of |component| against rho.")
    demo.error = parser.error
    demo.add_argument("--plot", type=pathlib.Path, default=DEFAULT_PLOT, metavar="PATH",
                      help=f"where to save the plot (default {DEFAULT_PLOT})")
    demo.add_argument("--threads", type=int, default=0, metavar="N", help=THREADS_HELP)
    return parser


def _progress_options(p):
    g = p.add_mutually_exclusive_group()
    g.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="show a progress bar on stderr (default: when stderr is a terminal)")
    g.add_argument("--no-progress", dest="progress", action="store_false")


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
    check_settings_of(args.method, args.k_p, args.k_m, settings)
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
                rows, plan = _fill_on_cluster(args, rho, z, zp, settings, bar)
            elif args.method == "fast":
                rows, plan = six_pairs(args.k_p, args.k_m, rho, z, zp, explain=True,
                                       n_threads=args.threads, progress=bar.update, **settings)
            else:
                rows = six_pairs(args.k_p, args.k_m, rho, z, zp, method=args.method,
                                 n_threads=args.threads, progress=bar.update, **settings)
        except PairError as e:
            raise InputError(f"{e.rule} ({pairs.where(e.index)}: "
                             f"{describe_pair(rho[e.index], z[e.index], zp[e.index])})") from None
        finally:
            bar.close()
        wall = time.perf_counter() - t0
        out.commit(rows)
    threads = thread_count(args.threads)
    if args.method == "columns":
        groups = f"{group_columns(rho).n_groups} distinct columns"
    else:
        groups = (f"{group_columns(rho).n_groups} distinct columns, "
                  f"{group_triples(rho, z, zp).n_groups} distinct triples")
    rate = f"{n / wall:.0f}" if wall > 0 else "inf"
    say(f"{n} pairs, {groups}, method {args.method}, {threads} "
        f"thread{'s' if threads != 1 else ''}, "
        f"{wall:.3f} s, {rate} pairs/s -> {args.output}")
    if plan is not None:
        say(f"routes: {plan.routes()}")
    return 0


def _fill_on_cluster(args, rho, z, zp, settings, bar):
    """The rows of the fill on a dask cluster, and the fast method's report
    (else None); the bar moves as the tasks come back."""
    try:
        from near_interface._distributed import cluster_client, six_pairs_distributed

        with cluster_client(args.scheduler, args.workers) as client:
            fast = args.method == "fast"
            result = six_pairs_distributed(args.k_p, args.k_m, rho, z, zp, method=args.method,
                                           client=client, progress=bar.update, explain=fast,
                                           n_threads=args.threads, **settings)
            return result if fast else (result, None)
    except ImportError as e:
        raise InputError(f"--scheduler and --workers need dask and distributed ({e.name} is "
                         "missing): pip install 'near_interface[distributed]'") from None
    except OSError as e:
        raise InputError(f"cannot reach the scheduler {args.scheduler}: "
                         f"{e.strerror or e}") from None


def cmd_demo(args) -> int:
    from near_interface import _demo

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
