"""What a small call of `six_pairs` and `six_fast` costs beside the engine it calls.

Calls of 1, 5 and 20 pairs (random distinct triples of bench_threads.py's
random fill: rho 0.01 to 3, heights to 1, wet ground, k_p = 2 pi, rtol 1e-8)
through `six_pairs(..., n_threads=1)` and `six_fast(..., n_threads=1)`
against `near_interface._fast.fast_six_pairs` on the same pairs, all on one
thread (a call of less than a millisecond of work runs on one thread whatever
the count: `near_interface._work.MIN_THREAD_SECONDS`); best of `--tries`
wall times. Distinct triples that the planner would send per pair, every one
of them (too few for a table or a box, no rho shared by a column's worth:
`near_interface._planner.all_per_pair`), go straight to the engine.

The first table gives the best of `--rounds` rounds; with `--base` (a commit
whose Python files take this build's compiled modules) it puts that front
beside this one, in a child process, measured in turns. Then the front's
steps on one pair, each timed on its own.

Run:  OMP_NUM_THREADS=4 .venv/bin/python benchmarks/bench_small_calls.py [--tries 300]
      [--base COMMIT] [--rounds 2]
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from bench_threads import TWO_PI, WET, best, random_triples
from near_interface import _fast, _front, _grouping, _methods, _planner, six_fast, six_pairs
from near_interface._fast import fast_six_pairs
from near_interface._work import Progress, omp_threads

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIZES = (1, 5, 20)
CALLS = ("engine", "six_pairs", "six_fast", "six_pairs with return_error and explain")
# The child imports the base commit's Python files, not this tree's: the
# editable install's finder, which would send `near_interface` to this tree,
# is dropped.
CHILD = """
import runpy, sys
sys.meta_path[:] = [f for f in sys.meta_path if "skbc" not in type(f).__module__]
sys.path.insert(0, {src!r})
sys.argv = [{script!r}, "--tries", {tries!r}, "--times"]
runpy.run_path({script!r}, run_name="__main__")
"""


def call_times(tries):
    """{calls: [seconds per size]} of this process's package."""
    _, (rho, z, zp) = random_triples()
    times = {call: [] for call in CALLS}
    for n in SIZES:
        pairs = (rho[:n].copy(), z[:n].copy(), zp[:n].copy())
        calls = (
            lambda: fast_six_pairs(TWO_PI, WET, *pairs, 1e-8),
            lambda: six_pairs(TWO_PI, WET, *pairs, n_threads=1),
            lambda: six_fast(TWO_PI, WET, *pairs, n_threads=1),
            lambda: six_pairs(TWO_PI, WET, *pairs, n_threads=1, return_error=True, explain=True))
        with omp_threads(1):
            for call, fn in zip(CALLS, calls):
                times[call].append(best(fn, tries))
    return times


def base_times(base, src, tries):
    """`call_times` of the commit `base`'s Python files (unpacked in `src`)."""
    script = str(pathlib.Path(__file__).resolve())
    code = CHILD.format(src=str(src), script=script, tries=str(tries))
    out = subprocess.run([sys.executable, "-c", code], check=True, stdout=subprocess.PIPE,
                         text=True, cwd=pathlib.Path(script).parent).stdout
    return json.loads(out)


def compare(base, tries, rounds):
    with tempfile.TemporaryDirectory() as tmp:
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", base, "src/near_interface"],
                                 check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", tmp, "--strip-components=1", "--exclude=*.cpp",
                        "--exclude=*.hpp"], input=archive, check=True)
        # this build's compiled modules under the base's Python files
        for module in pathlib.Path(_fast.__file__).parent.glob("*.so"):
            (pathlib.Path(tmp) / "near_interface" / module.name).symlink_to(module)
        runs = {"base": [], "this": []}
        for _ in range(rounds):
            runs["base"].append(base_times(base, tmp, tries))
            runs["this"].append(call_times(tries))
    return {build: {call: np.min([r[call] for r in results], axis=0)
                    for call in CALLS} for build, results in runs.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tries", type=int, default=300)
    parser.add_argument("--base", default=None,
                        help="an older commit whose Python files take this build's compiled "
                             "modules, to run beside this one")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--times", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.times:  # the child of `compare`
        print(json.dumps(call_times(args.tries)))
        return
    if args.base:
        t = compare(args.base, args.tries, args.rounds)
    else:
        rounds = [call_times(args.tries) for _ in range(args.rounds)]
        t = {"this": {call: np.min([r[call] for r in rounds], axis=0) for call in CALLS}}
    builds = ("base", "this") if args.base else ("this",)
    print(f"best of {args.tries} in each of {args.rounds} rounds, one thread; "
          + (f"base = {args.base}, " if args.base else "") + "this = the working tree\n")
    print("| pairs | engine | call | " + " | ".join(builds) + " | "
          + " | ".join(f"{b} / engine" for b in builds) + " |")
    print("|---|---|---|" + "---|" * 2 * len(builds))
    for i, n in enumerate(SIZES):
        # one compiled engine under both fronts: its best time stands for both
        engine = min(t[b]["engine"][i] for b in builds)
        for call in CALLS[1:]:
            times = [t[b][call][i] for b in builds]
            print(f"| {n} | {1e6 * engine:.1f} us | {call} | "
                  + " | ".join(f"{1e6 * x:.1f} us" for x in times) + " | "
                  + " | ".join(f"{x / engine:.2f}" for x in times) + " |")

    _, (rho, z, zp) = random_triples()
    one = (rho[:1].copy(), z[:1].copy(), zp[:1].copy())
    d = _grouping.distinct_triples(*one)
    with omp_threads(1):
        rows, errs = fast_six_pairs(TWO_PI, WET, *one, 1e-8)
        steps = {
            "_pairs (conversion and rules)": lambda: _front._pairs(*one),
            "check_settings_of": lambda: _methods.check_settings_of("fast", TWO_PI, WET, {}),
            "check_heights": lambda: _front.check_heights(TWO_PI, WET, *one),
            "omp_threads": lambda: omp_threads(1).__enter__(),
            "distinct_triples": lambda: _grouping.distinct_triples(*one),
            "engine_pairs (chunks)": lambda: _planner.engine_pairs(TWO_PI, WET, *one, 1e-8,
                                                                   Progress()),
            "the engine alone": lambda: fast_six_pairs(TWO_PI, WET, *one, 1e-8),
            "check_resolved": lambda: _front.check_resolved(rows, errs, None, *one),
            "check_rows": lambda: _front.check_rows(rows, *one, d),
            "spread_rows": lambda: _grouping.spread_rows(rows, d.inverse,
                                                         np.empty((1, 6), complex)),
            "six_pairs": lambda: six_pairs(TWO_PI, WET, *one, n_threads=1),
        }
        print("\n| step of a one-pair call (this build) | us |\n|---|---|")
        for name, fn in steps.items():
            print(f"| {name} | {1e6 * best(fn, args.tries):.1f} |")


if __name__ == "__main__":
    main()
