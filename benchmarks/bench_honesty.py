"""How honest and how pessimistic the reported error bounds are, for this build.

Two parts, each a table:

1. fills: the fast method (`six_pairs(method="fast", explain=True)`) on the
   project's wire fills (`bench_fast_columns.wires`: vertical, parallel,
   crossing and tilted wires of N segments each; `bench_boxes.fill`: two
   inclined wires, the box route) over wet ground and sea water at rtol 1e-6,
   1e-8 and 1e-10. Per fill: the reported bound (the FillReport's largest
   estimated relative error) against rtol, the rows it reports above rtol (a
   rounding floor), the worst actual error on a sample of distinct triples
   (against the fast engine at 1e-13 where its own estimate is below 1e-11)
   and the ratio bound / worst error: how pessimistic the bound is.
2. pairs: every stored mpmath table of tests/reference/ (six_point, fast_cases,
   media, contrast, corners): per method (the fast engine at the three rtol,
   the batch and columns methods at their defaults with return_error), the
   largest estimate and the largest error (relative, floored at 1e-12 of the
   row's largest, as everywhere), the share of components whose estimate
   exceeds rtol (the aim of the module's paths for them: 1e-9 for batch,
   1e-8 for columns), the worst error / estimate (below 1: every estimate
   covers its error) and the median estimate / error (how pessimistic a
   typical estimate is).

Run (at most 4 threads on a shared machine):

    OMP_NUM_THREADS=4 .venv/bin/python benchmarks/bench_honesty.py [--segments N] [--sample N]
"""

import argparse
import pathlib
import sys
import time

import numpy as np

import near_interface as ni
from near_interface._fast import fast_domain, fast_six_pairs
from bench_boxes import fill as inclined
from bench_fast_columns import wires

HERE = pathlib.Path(__file__).resolve().parent
REFERENCE = HERE.parent / "tests" / "reference"
TWO_PI = 2 * np.pi
MEDIA = {"wet ground": TWO_PI * (3 - 0.5j), "sea water": TWO_PI * (150 - 130j)}
RTOLS = (1e-6, 1e-8, 1e-10)
TABLES = ("six_point.json", "fast_cases.json", "media.json", "contrast.json", "corners.json")
AIM = {"batch": 1e-9, "columns": 1e-8}


def relative(values, reference):
    """|values| / the reference's scales: max(|ref_c|, 1e-12 of the row's largest)."""
    ref = np.abs(reference)
    scale = np.maximum(ref, 1e-12 * ref.max(axis=-1, keepdims=True))
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(scale > 0, values / scale, 0.0)


def fills(n):
    out = {kind: wires(kind, n) for kind in ("vertical", "parallel", "crossing", "tilted")}
    out["inclined"] = inclined(n // 2, 1)
    return out


def fill_table(n, sample):
    rng = np.random.default_rng(7)
    print(f"fills of 2 x {n} segments (inclined: 2 x {n // 2}), the fast method")
    print("| fill | medium | rtol | routes | reported bound | bound / rtol | rows above rtol "
          "| worst error (sample) | bound / worst error | s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, (rho, z, zp) in fills(n).items():
        triples = np.unique(np.column_stack([rho, z, zp]), axis=0)
        pick = triples[rng.choice(len(triples), min(sample, len(triples)), replace=False)]
        for medium, k_m in MEDIA.items():
            ref, ref_err = fast_six_pairs(TWO_PI, k_m, *pick.T, 1e-13)
            trusted = (relative(ref_err, ref) <= 1e-11).all(axis=1)
            for rtol in RTOLS:
                t0 = time.perf_counter()
                rows, report = ni.six_pairs(TWO_PI, k_m, rho, z, zp, rtol=rtol, explain=True)
                seconds = time.perf_counter() - t0
                got = ni.six_pairs(TWO_PI, k_m, *pick.T, rtol=rtol)
                worst = relative(np.abs(got - ref), ref)[trusted].max()
                routes = ", ".join(f"{getattr(report, k)} {k.replace('_', ' ')}"
                                   for k in ("columns", "table", "box", "per_pair")
                                   if getattr(report, k))
                print(f"| {name} | {medium} | {rtol:.0e} | {routes} | {report.max_error:.1e} | "
                      f"{report.max_error / rtol:.2f} | {report.above_rtol} | {worst:.1e} | "
                      f"{report.max_error / worst:.0f} | {seconds:.2f} |", flush=True)


def pair_table():
    sys.path.insert(0, str(HERE.parent / "tests"))
    from support.references import case_args, case_values, load_cases

    cases = [c for name in TABLES for c in load_cases(name)]
    print(f"\nthe stored mpmath tables ({', '.join(TABLES)}): {len(cases)} pairs")
    print("| method | pairs | largest estimate | largest error | components with estimate "
          "above the aim | worst error / estimate | median estimate / error |")
    print("|---|---|---|---|---|---|---|")
    runs = [(f"fast, rtol {rtol:.0e}", rtol, "fast", dict(rtol=rtol)) for rtol in RTOLS]
    runs += [(f"{m}, defaults", AIM[m], m, {}) for m in ("batch", "columns")]
    for label, aim, method, settings in runs:
        est, err, n = [], [], 0
        for c in cases:
            k_p, k_m, rho, z, zp = case_args(c)
            if method == "fast" and not fast_domain(k_p, k_m):
                continue
            try:
                rows, errs = ni.six_pairs(k_p, k_m, [rho], [z], [zp], method=method,
                                          return_error=True, **settings)
            except ValueError:  # inside the refusal gap, a pair no path vouches for
                continue
            ref = case_values(c)[None]
            est.append(relative(errs, ref)[0])
            err.append(relative(np.abs(rows - ref), ref)[0])
            n += 1
        est, err = np.concatenate(est), np.concatenate(err)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.where(est > 0, err / est, np.where(err > 0, np.inf, 0.0))
            pessimism = np.median(est[err > 0] / err[err > 0])
        print(f"| {label} | {n} | {est.max():.1e} | {err.max():.1e} | "
              f"{(est > aim).sum()} of {len(est)} | {ratio.max():.3f} | {pessimism:.0f} |",
              flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--segments", type=int, default=100)
    ap.add_argument("--sample", type=int, default=200)
    args = ap.parse_args()
    fill_table(args.segments, args.sample)
    pair_table()


if __name__ == "__main__":
    main()
