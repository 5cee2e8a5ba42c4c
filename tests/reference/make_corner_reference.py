"""Reference values of the six interface integrals in the corners where an
estimate is easiest to get wrong, computed with mpmath.

Writes tests/reference/corners.json, which tests/fast/test_corners.py and
benchmarks/bench_honesty.py read. Run from the repository root with the
project's venv (about 20 minutes with four processes):

    nice .venv/bin/python tests/reference/make_corner_reference.py [--jobs 4] [--only TEXT]

The corners (lengths in wavelengths of the upper medium, k_p = 2 pi):

* quasi-static: a grounding electrode in a highly conducting ground at power
  frequency, eps = -1e8 i to -1e12 i (|k_m| / k_p = 1e4 to 1e6), rho and the
  depths 1e-6 to 2e-4, on and just below the interface. Components 1, 2 and
  5 are there some 1e-11 of the row's largest, so an estimate floored
  relative to the row says nothing about them;
* the surface-plasmon resonance: eps = -1 + d e^(i phi) with d = |1 + eps|
  from 1e-5 (the fast engine's refusal gap ends there) to 1e-3 and phases on
  both sides of Re eps = -1 (phi near -pi: a bound surface wave, Re eps < -1;
  phi near 0: -1 < Re eps < 0) and between, plus points inside the gap,
  d <= 1e-5, for the module's paths;
* far pairs: both points on the interface over dry ground at 1e2 to 1e4
  wavelengths.

The contours are those of make_contrast_reference.py (its contours A and B,
neither of them the engine's, and each other's cross-check to 1e-12), and its
rows are stored the same way. Far pairs are cross-checked on another one:
contour B's semicircle over k_p lets the H2 half grow like e^(rho k_p / 20),
which at 1e3 wavelengths cancels every digit, so there the second contour is
contour A moved (contour_far): split at 1.6 k_p rather than 1.25 k_p, its
tent over k_p 0.3 k_p wide rather than 0.2 k_p and 2 / rho high rather than
3 / rho, so that no leg and no quadrature node is shared. Near the resonance the kernel's pole
lam_p = k_p (eps / (1 + eps))^(1/2) lies on the integration sheet, far out
(|lam_p| ~ k_p / d^(1/2)) and next to the real axis or in the first
quadrant: each contour adds its residue where a Hankel leg sweeps it
(contour_a, contour_b), and for some phases one contour does and the other
does not, which the cross-check then tests.
"""

import argparse
import cmath
import math
import pathlib
import time

import mpmath as mp

import make_contrast_reference as contrast
from make_six_point_reference import rel_diff

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "corners.json"
TWO_PI = 2 * math.pi


def near_resonance(d, phi):
    """eps = -1 + d e^(i phi), Im eps <= 0 for phi in [-pi, 0]."""
    return -1 + d * cmath.exp(1j * phi)


# name: epsilon of the lower medium
MEDIA = {
    "contrast 1e4": -1e8j,
    "contrast 1e5": -1e10j,
    "contrast 1e6": -1e12j,
    "dry ground": 4 - 0.4j,
}
# the resonance's neighbourhood: d = |1 + eps| and the phase of 1 + eps
RESONANCE = [(d, phi) for d in (1.5e-5, 3e-5, 1e-4, 1e-3)
             for phi in (-math.pi + 1 / 30, -math.pi / 2, -1 / 30)]
GAP = [(5e-6, -math.pi + 1 / 30), (5e-6, -math.pi / 2), (2e-6, -1 / 30)]
for d, phi in RESONANCE + GAP:
    MEDIA[f"|1+eps| {d:.1e} at {phi:+.3f}"] = near_resonance(d, phi)

# (medium, rho, z, zp, family)
CASES = [
    ("contrast 1e5", 1e-6, 0.0, -2e-6, "quasi-static"),
    ("contrast 1e5", 1e-5, 0.0, -2e-6, "quasi-static"),
    ("contrast 1e5", 1e-6, 1e-6, -1e-6, "quasi-static"),
    ("contrast 1e5", 1e-5, 0.0, 0.0, "quasi-static"),
    ("contrast 1e4", 2e-5, 0.0, 0.0, "quasi-static"),
    ("contrast 1e4", 2e-4, 0.0, 0.0, "quasi-static"),
    ("contrast 1e4", 1e-6, 0.0, -2e-6, "quasi-static"),
    ("contrast 1e6", 1e-6, 0.0, -1e-7, "quasi-static"),
] + [
    (name, rho, z, zp, "resonance" if (d, phi) in RESONANCE else "gap")
    for name, (d, phi) in ((n, p) for n, p in zip(list(MEDIA)[4:], RESONANCE + GAP))
    for rho, z, zp in ((0.1, 0.0, -0.01),) + (((1.0, 0.05, -0.01),) if phi == -math.pi / 2 else ())
] + [
    ("dry ground", rho, 0.0, 0.0, "far") for rho in (1e2, 1e3, 1e4)
]


def wavenumbers(medium):
    """k_p and k_m as the doubles a caller passes (the table stores them)."""
    return TWO_PI, complex(TWO_PI * cmath.sqrt(MEDIA[medium]))


def contour_far(kp, km, rho, z, zp):
    """Contour A moved (see the module docstring)."""
    return contrast.contour_a(kp, km, rho, z, zp, split="1.6", tent="0.3", lift=2)


def far(kp, km, rho, z, zp):
    """As contrast.compute, with contour_far as the cross-check."""
    mp.mp.dps = contrast.DPS
    va, ea, used_a = contrast.six_on(contrast.contour_a, kp, km, rho, z, zp)
    dps = mp.mp.dps
    mp.mp.dps = contrast.DPS
    vb, eb, used_b = contrast.six_on(contour_far, kp, km, rho, z, zp)
    return va, max(ea, eb), float(rel_diff(vb, va)), max(dps, mp.mp.dps), used_a, used_b


def case_row(case):
    medium, rho, z, zp, family = case
    kp, km = wavenumbers(medium)
    t0 = time.time()
    va, est, xcheck, dps, used_a, used_b = (far if family == "far" else contrast.compute)(
        kp, km, rho, z, zp)
    eps = MEDIA[medium]
    return {
        "medium": medium, "epsilon": [eps.real, eps.imag], "family": family,
        "k_p": kp, "k_m": [km.real, km.imag], "rho": rho, "z": z, "zp": zp,
        "values": [[float(x.real), float(x.imag)] for x in map(complex, va)],
        "quad_error_estimate": float(est), "xcheck": xcheck, "dps": dps,
        "contour_a": used_a, "contour_b": used_b, "seconds": round(time.time() - t0, 1),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=4, help="worker processes")
    ap.add_argument("--only", help="only the cases whose medium or family contains this text "
                                   "(printed, no file written)")
    args = ap.parse_args()
    cases = [c for c in CASES if args.only is None or args.only in c[0] or args.only in c[4]]
    # the slowest first, so that the pool ends together
    order = sorted(range(len(cases)), key=lambda i: -cases[i][1])
    t_all = time.time()
    rows, bad = contrast.run_cases(case_row, cases, args.jobs, first=order)
    if args.only is not None:
        return
    contrast.write_rows(OUT, "six interface integrals by mpmath in the quasi-static, "
                        "surface-plasmon and far corners, on the two contours of "
                        "make_contrast_reference.py (values from contour A; xcheck: agreement "
                        "with contour B); see make_corner_reference.py", rows, bad, t_all)

if __name__ == "__main__":
    main()
