"""Regenerates fast_bessel.npz: H0^(1)(x), J0(x) and J1(x) from mpmath at 40
digits, on the ranges where the fast engine evaluates them (H0^(2) is
conj(H0^(1)(conj x)), DLMF 10.11.9). H0^(1)(x) is taken as (2/(i pi))
K0(-i x) (DLMF 10.27.8, for -pi/2 < arg x <= pi; NaN at the head's points
outside, which serve J0 alone): mpmath's besselk stays fast far off the real
axis, where its hankel1 slows to minutes.

Run from anywhere with the project's interpreter:

    .venv/bin/python tests/reference/make_fast_bessel_reference.py

The points are fixed by arithmetic alone (no random generator) and the
archive is written with fixed member dates (make_bessel_reference.write_npz),
so a second run reproduces the file byte for byte.

Arrays in the archive (one entry per point, all of length n):
  x       complex128  the argument
  h1      complex128  H0^(1)(x)
  j0, j1  complex128  J0(x), J1(x)
  region  <U16        the group the point belongs to
"""

import math
import pathlib
import sys

import mpmath
import numpy as np

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE))

from make_bessel_reference import around, kronecker, on_circle, write_npz  # noqa: E402

OUT = HERE / "fast_bessel.npz"
DIGITS = 40


def polar_box(n, r_lo, r_hi, ph_lo, ph_hi):
    """n points log-uniform in |x| over [r_lo, r_hi), uniform in arg x."""
    return [r_lo * (r_hi / r_lo) ** u * complex(math.cos(p), math.sin(p))
            for u, v in kronecker(n, 2) for p in [ph_lo + (ph_hi - ph_lo) * v]]


def points():
    """(region, list of complex x) in a fixed order."""
    quarter = (-0.1, 0.5 * math.pi)  # the closed first quadrant and a margin below
    regions = [
        ("series", polar_box(80, 1e-3, 1.5, *quarter)),
        ("grid", polar_box(200, 1.5, 8.0, *quarter)),
        ("fraction_8_16", polar_box(200, 8.0, 16.0, *quarter)),
        # Im x <= 600: beyond, H0^(1) ~ e^-Im x leaves the normal range.
        ("fraction_far", [x for x in polar_box(160, 16.0, 3000.0, *quarter)
                          if x.imag <= 600.0]),
        # Im x down to -1: the conjugates of H0^(2)'s keyhole circle above k_p.
        ("below_axis", [complex(re, -im) for re, im in
                        ((0.3, 0.2), (1.2, 0.9), (1.9, 1.0), (4.1, 0.99), (7.9, 0.6),
                         (9.5, 1.0), (15.0, 0.7), (40.0, 1.0))]),
        ("imaginary", [complex(0.0, t) for t in (0.05, 0.7, 1.4999, 1.5, 2.0, 4.0, 7.99, 8.0,
                                                 9.0, 11.9, 12.0, 19.9, 20.0, 48.0, 300.0)]),
        ("real", [complex(t) for t in (0.01, 0.5, 1.4999, 1.5, 2.4048, 3.0, 5.5201, 7.999, 8.0,
                                       10.0, 12.0, 14.93, 20.0, 25.0, 100.0, 1000.5)]),
    ]
    # |x| on both sides of each switch: 1.5 (series to grid), 8 (grid to the
    # fraction) and the fraction's depth changes at 10, 12 and 20.
    switch = []
    for r2 in (2.25, 64.0, 100.0, 144.0, 400.0):
        for d in (1.0, complex(1.0, 0.7), complex(0.2, 1.0), 1j, complex(1.0, -0.05)):
            switch += on_circle(r2, d)
    regions.append(("switch", switch))
    # J0 on the head: |Im x| < 7/4, both signs of either part, the grid's edge
    # Re x = 16 on both sides and the rows' edges in Im x.
    head = [complex(-20.0 + 60.0 * u, -1.74 + 3.48 * v) for u, v in kronecker(200, 2)]
    head += [complex(t, im) for t in around(16.0) for im in (0.0, 0.3, -1.2)]
    head += [complex(5.3, im) for im in (0.25, 0.7499999, 0.75, 1.25, 1.7499999)]
    regions.append(("head", head))
    return regions


def values(x):
    z = mpmath.mpc(x.real, x.imag)
    h1 = complex("nan+nanj")
    if -math.pi / 2 < math.atan2(x.imag, x.real):
        h1 = complex(2 / (1j * mpmath.pi) * mpmath.besselk(0, -1j * z))
    return [h1, complex(mpmath.besselj(0, z)), complex(mpmath.besselj(1, z))]


def main():
    mpmath.mp.dps = DIGITS
    names, xs, vals = [], [], []
    for region, pts in points():
        for x in pts:
            names.append(region)
            xs.append(x)
            vals.append(values(x))
    v = np.array(vals, dtype=complex)
    write_npz(OUT, {"x": np.array(xs, dtype=complex), "h1": v[:, 0], "j0": v[:, 1],
                    "j1": v[:, 2], "region": np.array(names, dtype="<U16")})
    print(f"wrote {OUT.name}: {len(xs)} points")


if __name__ == "__main__":
    main()
