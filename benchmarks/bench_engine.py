"""Time per call of the engine's innermost routines: Bessel J0/J1 and CoreSix.

Run with the project's interpreter after a build with the test-only probe
(scripts/setup.sh builds it):

    .venv/bin/python benchmarks/bench_engine.py [--n 1000000] [--repeat 7]

Each figure is the best of `repeat` runs of one probe call over n arguments,
divided by n, so the loop runs in C++ (one thread). The probe's own overhead
(argument conversion, the result arrays, and for CoreSix a copy of the rows)
is included; it is a few nanoseconds per element.
"""

import argparse
import time

import numpy as np

import _near_interface_probe as probe

SEED = 20240611
K_P = 1.0
K_M = 2.0 - 0.5j
Z, ZP = 0.3, -0.2


def best_ns_per_call(fn, n, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter_ns()
        fn()
        best = min(best, time.perf_counter_ns() - t0)
    return best / n


def bessel_cases(rng, n):
    """Arguments by method: |x| < 8 series, 8 <= |x| < 25 recurrence, beyond Hankel."""
    def real(lo, hi):
        return rng.uniform(lo, hi, n) + 0j

    def cplx(lo, hi):
        r = rng.uniform(lo, hi, n)
        im = rng.uniform(-1.0, 1.0, n) * np.minimum(5.0, 0.7 * r)
        return np.sqrt(r * r - im * im) + 1j * im

    return [
        ("bessel_j0_j1x real    |x| < 8", real(0.0, 8.0)),
        ("bessel_j0_j1x real    8 <= |x| < 25", real(8.0, 25.0)),
        ("bessel_j0_j1x real    25 <= |x| < 300", real(25.0, 300.0)),
        ("bessel_j0_j1x real    mixed 0..300", real(0.0, 300.0)),
        ("bessel_j0_j1x complex |x| < 8", cplx(0.5, 8.0)),
        ("bessel_j0_j1x complex 8 <= |x| < 25", cplx(8.0, 25.0)),
        ("bessel_j0_j1x complex 25 <= |x| < 300", cplx(25.0, 300.0)),
        ("bessel_j0_j1x complex mixed 0..300", cplx(0.5, 300.0)),
    ]


def core_cases(rng, n):
    lam_real = rng.uniform(0.0, 10.0, n) + 0j
    t = rng.uniform(0.0, 2.2, n)
    lam_arch = t + 0.3j * np.sin(np.pi * t / 2.2)  # a head arch of height 0.3
    return [
        ("CoreSix real lambda 0..10", lam_real),
        ("CoreSix complex lambda on an arch", lam_arch),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="arguments per call")
    parser.add_argument("--repeat", type=int, default=7, help="runs; the best counts")
    args = parser.parse_args()
    rng = np.random.default_rng(SEED)

    rows = []
    for name, x in bessel_cases(rng, args.n):
        rows.append((name, best_ns_per_call(lambda: probe.bessel_j0_j1x(x), args.n, args.repeat)))
    for name, lam in core_cases(rng, args.n):
        rows.append((name, best_ns_per_call(lambda: probe.core_six(lam, Z, ZP, K_P, K_M),
                                            args.n, args.repeat)))

    width = max(len(name) for name, _ in rows)
    print(f"{'routine and arguments':<{width}}  ns/call   (n = {args.n}, best of {args.repeat})")
    for name, ns in rows:
        print(f"{name:<{width}}  {ns:7.1f}")


if __name__ == "__main__":
    main()
