"""The fast engine's cost against the contrast |k_m| / k_p of the lower medium.

Media (k_p = 2 pi, lengths in wavelengths, k_m = k_p sqrt(eps)): eps = -i c^2
for the contrasts c = 1 .. 10^6, sea water at 1 MHz (81 - 71,900i), a lossless
ground (4) and a negative permittivity (-5 - i, a surface-wave pole on the
integration sheet). Dry ground (4 - 0.4i) is the yardstick. Three families of
random pairs (the same pairs for every medium):
- close: sources 1e-5 to 3e-3 below the interface, z 0 to 1, rho 0 and 1e-3
  to 100;
- deep: sources 3e-3 to 1 below, z 0 to 1, rho 0 and 1e-3 to 100;
- interface: both points on it, rho 1e-3 to 100.

Per medium and family: CPU microseconds per pair of fast_six_pairs at rtol
1e-8 on one thread, kernel evaluations per pair (the test-only probe) and
pairs that did not converge within the panel budget, each as a ratio to dry
ground's in the same run. With --before PYTHON (the interpreter of an older
build's venv, with its probe) the same figures of that build follow, in a
child process of the same run; pairs it did not converge, and media outside its
domain, are marked.

Run:  OMP_NUM_THREADS=1 .venv/bin/python benchmarks/bench_contrast.py [--pairs N] [--before PYTHON]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

K_P = 2 * np.pi
MEDIA = {"dry ground": 4 - 0.4j, **{f"contrast {c:g}": -1j * c * c for c in
         (1, 2, 6, 10, 30, 100, 300, 1e3, 1e4, 1e5, 1e6)},
         "sea water": 81 - 71900j, "lossless (4)": 4 + 0j, "negative (-5 - i)": -5 - 1j}
FAMILIES = ("close", "deep", "interface")


def family(name, n, seed=20261216):
    """(rho, z, zp) of n random pairs of one family."""
    rng = np.random.default_rng([seed, FAMILIES.index(name)])
    rho = np.where(rng.random(n) < 0.1, 0.0, 10 ** rng.uniform(-3, 2, n))
    if name == "interface":
        return 10 ** rng.uniform(-3, 2, n), np.zeros(n), np.zeros(n)
    lo, hi = (-5, np.log10(3e-3)) if name == "close" else (np.log10(3e-3), 0)
    return rho, rng.uniform(0, 1, n), -(10 ** rng.uniform(lo, hi, n))


def measure(n):
    """{medium: {family: (us per pair, evaluations per pair, not converged, in domain)}}."""
    import _fast_probe as probe
    from near_interface._fast import fast_domain, fast_six_pairs

    out = {}
    for name, eps in MEDIA.items():
        k_m = K_P * np.sqrt(complex(eps))
        out[name] = {}
        for fam in FAMILIES:
            rho, z, zp = family(fam, n)
            evals, failed = 0, 0
            for r, a, b in zip(rho, z, zp):
                o = probe.fast_pair(K_P, k_m, r, a, b, 1e-8)
                evals += o["evaluations"]
                failed += not o["converged"]
            inside = bool(fast_domain(K_P, k_m))
            seconds = float("nan")
            if inside and not failed:
                best = np.inf
                for _ in range(3):
                    t0 = time.process_time()
                    fast_six_pairs(K_P, k_m, rho, z, zp, 1e-8)
                    best = min(best, time.process_time() - t0)
                seconds = best
            out[name][fam] = (1e6 * seconds / n, evals / n, failed, inside)
        print(f"  {name}", file=sys.stderr, flush=True)
    return out


def table(results, title):
    print(f"\n### {title}\n")
    head = " | ".join(f"{f}: us (ratio), evals (ratio), failed" for f in FAMILIES)
    print(f"| medium | {head} |")
    print("|---|" + "---|" * len(FAMILIES))
    ref = results["dry ground"]
    for name, fams in results.items():
        cells = []
        for f in FAMILIES:
            us, ev, failed, inside = fams[f]
            mark = "" if inside else " (outside the domain)"
            time_cell = "-" if np.isnan(us) else f"{us:.0f} ({us / ref[f][0]:.2f})"
            cells.append(f"{time_cell}, {ev:.0f} ({ev / ref[f][1]:.2f}), {failed}{mark}")
        print(f"| {name} | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=100, help="pairs per family (default 100)")
    ap.add_argument("--before", help="interpreter of an older build's venv to measure beside")
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    results = measure(args.pairs)
    if args.json:
        json.dump(results, sys.stdout)
        return
    print(f"{args.pairs} pairs per family, rtol 1e-8, one thread "
          f"(OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')})")
    table(results, "this build")
    if args.before:
        child = subprocess.run([args.before, __file__, "--pairs", str(args.pairs), "--json"],
                               capture_output=True, text=True, check=True)
        table(json.loads(child.stdout), f"before ({args.before})")


if __name__ == "__main__":
    main()
