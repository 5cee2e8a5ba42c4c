"""Long fuzzing profile: the property of tests/support/fuzz_entries.py over many examples.

    .venv/bin/python scripts/fuzz_long.py [--examples N] [--entries a,b] [--seed S]
        [--timeout SECONDS]

N examples per entry (default 20,000, so 160,000 over the eight entries), each
in a worker process with a timeout. Failures do not stop the run: the first
five of each entry are printed with their reproducers, and the summary gives
per entry the examples run, the outcomes (rows or which exception), failures,
the examples the work budget skipped, and the wall time; a last line totals
them. Exit status 1 if any example failed.
"""

import argparse
import collections
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import seed as hyp_seed  # noqa: E402

from support import fuzz_entries as fz  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--examples", type=int, default=20_000)
    ap.add_argument("--entries", default=",".join(sorted(fz.ENTRIES)))
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--timeout", type=float, default=60.0)
    opts = ap.parse_args()
    print(f"seed {opts.seed}, {opts.examples} examples per entry, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(all)')}", flush=True)
    worker = fz.Worker(timeout=opts.timeout)
    failed = False
    total_ran, total_failures, t_all = 0, 0, time.perf_counter()
    try:
        for name in opts.entries.split(","):
            outcomes = collections.Counter()
            failures = []
            t0 = time.perf_counter()

            @hyp_seed(opts.seed)
            @settings(max_examples=opts.examples, deadline=None, database=None,
                      suppress_health_check=list(HealthCheck))
            @given(fz.STRATEGIES[name]())
            def prop(a):
                problem = worker.run(name, a)
                outcomes[worker.outcome] += 1
                if problem is not None:
                    failures.append((problem, a))
                    if len(failures) <= 5:
                        print(f"FAIL {problem}\n  reproducer: {fz.describe(name, a)}",
                              flush=True)

            prop()
            ran = sum(outcomes.values())
            # hypothesis stops short of max_examples only when the work
            # budget turns away nine draws in ten
            print(f"{name}: {ran} examples of {opts.examples}, outcomes {dict(outcomes)}, "
                  f"{len(failures)} failures, {fz.SKIPPED[name]} skipped by the work budget, "
                  f"{time.perf_counter() - t0:.0f} s", flush=True)
            failed |= bool(failures)
            total_ran += ran
            total_failures += len(failures)
    finally:
        worker.stop()
    print(f"total: {total_ran} examples, {total_failures} failures, "
          f"{time.perf_counter() - t_all:.0f} s", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
