"""Benchmark of the package against the peers a user would pick instead.

Run from the repository root (installs the `bench` extra into .venv first):

    bash benchmarks/peers/run.sh [--quick] [--refresh-references]

Writes the peers section of BENCHMARKS.md and benchmarks/peers/pareto.png;
--quick writes out/peers-quick.md and out/peers-quick.png instead, so that a
trial run leaves the committed figures alone.
"""

import os

# One thread for every timing in this process, set before NumPy or the
# package load OpenMP or BLAS; the package's two-thread figures come from a
# child process.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

from . import bench, report  # noqa: E402
from .reference import ROOT  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(prog="benchmarks/peers/run.sh", description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="reduced sweeps and sets, about two minutes (cached references)")
    ap.add_argument("--refresh-references", action="store_true",
                    help="recompute every mpmath reference (about half an hour)")
    ap.add_argument("--markdown", help="default: BENCHMARKS.md (--quick: out/peers-quick.md)")
    ap.add_argument("--plot", help="default: benchmarks/peers/pareto.png (--quick: "
                                   "out/peers-quick.png)")
    args = ap.parse_args(argv)
    quick_out = ROOT / "out"
    if args.quick:
        quick_out.mkdir(exist_ok=True)
    markdown = pathlib.Path(args.markdown or (quick_out / "peers-quick.md" if args.quick
                                              else ROOT / "BENCHMARKS.md"))
    plot = pathlib.Path(args.plot or (quick_out / "peers-quick.png" if args.quick
                                      else ROOT / "benchmarks" / "peers" / "pareto.png"))

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    t0 = time.perf_counter()
    sets, checks = bench.build_sets(args.quick, args.refresh_references, log)
    results = bench.run_all(sets, args.quick, log)
    bench.two_threads(sets, results, log)
    report.plot(results, sets, plot)
    text = report.section(results, sets, checks, args.quick, time.perf_counter() - t0)
    report.write_markdown(markdown, text)
    print(text)
    log(f"wrote {markdown} and {plot}")


if __name__ == "__main__":
    main()
