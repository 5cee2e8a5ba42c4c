"""Benchmark of the package against the peers a user would pick instead.

Run from the repository root (installs the `bench` extra into .venv first):

    bash benchmarks/peers/run.sh [--quick] [--refresh-references]

Writes the peers section of BENCHMARKS.md and benchmarks/peers/pareto.png;
--quick writes out/peers-quick.md and out/peers-quick.png instead, so that a
trial run leaves the committed figures alone. The results are kept in out/
for --report-only, which redraws both without measuring again.
"""

import os

# One thread for every timing in this process, set before NumPy or the
# package load OpenMP or BLAS; the package's two-thread figures come from a
# child process.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import datetime  # noqa: E402
import pathlib  # noqa: E402
import pickle  # noqa: E402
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
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite the markdown and the plot from the last run's saved results")
    ap.add_argument("--markdown", help="default: BENCHMARKS.md (--quick: out/peers-quick.md)")
    ap.add_argument("--plot", help="default: benchmarks/peers/pareto.png (--quick: "
                                   "out/peers-quick.png)")
    args = ap.parse_args(argv)
    out_dir = ROOT / "out"
    out_dir.mkdir(exist_ok=True)
    markdown = pathlib.Path(args.markdown or (out_dir / "peers-quick.md" if args.quick
                                              else ROOT / "BENCHMARKS.md"))
    plot = pathlib.Path(args.plot or (out_dir / "peers-quick.png" if args.quick
                                      else ROOT / "benchmarks" / "peers" / "pareto.png"))

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    saved = out_dir / ("peers-quick.pickle" if args.quick else "peers-results.pickle")
    if args.report_only:
        run = pickle.loads(saved.read_bytes())
    else:
        t0 = time.perf_counter()
        sets, checks = bench.build_sets(args.quick, args.refresh_references, log)
        results = bench.run_all(sets, args.quick, log)
        bench.two_threads(sets, results, log)
        run = {"results": results, "sets": sets, "checks": checks,
               "seconds": time.perf_counter() - t0, "date": datetime.date.today()}
        saved.write_bytes(pickle.dumps(run))
    results, sets = run["results"], run["sets"]
    report.plot(results, sets, plot)
    text = report.section(results, sets, run["checks"], args.quick, run["seconds"], run["date"])
    report.write_markdown(markdown, text)
    print(text)
    log(f"wrote {markdown} and {plot}")


if __name__ == "__main__":
    main()
