"""Benchmark of the package against the peers a user would pick instead.

Run from the repository root (installs the `bench` extra into .venv first):

    bash benchmarks/peers/run.sh [--quick] [--refresh-references]

Writes the peers section of BENCHMARKS.md and benchmarks/peers/pareto.png.
"""

import os

# One thread for every timing in this process, set before NumPy or the
# package load OpenMP or BLAS; the package's two-thread figures come from a
# child process.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

from . import bench, report  # noqa: E402
from .reference import ROOT  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(prog="benchmarks/peers/run.sh", description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="reduced sweeps and sets, about a minute (cached references)")
    ap.add_argument("--refresh-references", action="store_true",
                    help="recompute every mpmath reference (about 20 minutes)")
    ap.add_argument("--markdown", default=str(ROOT / "BENCHMARKS.md"))
    ap.add_argument("--plot", default=str(ROOT / "benchmarks" / "peers" / "pareto.png"))
    args = ap.parse_args(argv)

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    t0 = time.perf_counter()
    sets, checks = bench.build_sets(args.quick, args.refresh_references, log)
    results = bench.run_all(sets, args.quick, log)
    bench.two_threads(sets, results, log)
    report.plot(results, sets, args.plot)
    text = report.section(results, sets, checks, args.quick, time.perf_counter() - t0)
    report.write_markdown(__import__("pathlib").Path(args.markdown), text)
    print(text)


if __name__ == "__main__":
    main()
