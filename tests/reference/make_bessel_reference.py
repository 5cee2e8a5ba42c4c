"""Regenerates bessel_j0_j1.npz: J0(x) and J1(x)/x from mpmath at 40 digits.

Run from anywhere with the project's interpreter:

    .venv/bin/python tests/reference/make_bessel_reference.py

The points are fixed by arithmetic alone (no random generator), the values are
mpmath's rounded to the nearest double, and the archive is written with fixed
member dates, so a second run reproduces the file byte for byte.

Arrays in the archive (one entry per point, all of length n):
  x       complex128  the argument
  j0      complex128  J0(x)
  j1x     complex128  J1(x)/x (1/2 at x = 0)
  region  <U16        the name of the group the point belongs to
"""

import io
import math
import pathlib
import zipfile

import mpmath
import numpy as np

OUT = pathlib.Path(__file__).with_name("bessel_j0_j1.npz")
DIGITS = 40
GOLDEN = (math.sqrt(5.0) - 1.0) / 2.0
PLASTIC = 1.324717957244746  # root of p^3 = p + 1; with 1/p and 1/p^2 a 2-d Kronecker sequence


def kronecker(n, dims):
    """n points of a low-discrepancy sequence in [0, 1)^dims, from arithmetic only."""
    if dims == 1:
        alphas = [GOLDEN]
    else:
        alphas = [1.0 / PLASTIC, 1.0 / PLASTIC**2]
    return [[math.fmod(0.5 + (i + 1) * a, 1.0) for a in alphas] for i in range(n)]


def around(r):
    """Points at and just beside r: three doubles either side and r itself."""
    below = [r]
    above = [r]
    for _ in range(3):
        below.append(math.nextafter(below[-1], 0.0))
        above.append(math.nextafter(above[-1], math.inf))
    return sorted(set(below + above))


def on_circle(radius2, direction):
    """Complex points along `direction` whose |x|^2, as re*re + im*im gives it in
    double arithmetic (with or without a fused multiply-add), lies a few ulps
    below radius2, exactly at it where one exists, and a few ulps above it."""
    u = direction / abs(direction)
    r = math.sqrt(radius2)
    pts = []
    for k in range(-40, 41):
        x = complex(r * (1.0 + k * 2.0**-53) * u.real, r * (1.0 + k * 2.0**-53) * u.imag)
        plain = x.real * x.real + x.imag * x.imag
        fused = math.fma(x.real, x.real, x.imag * x.imag)
        if (plain < radius2) == (fused < radius2):
            pts.append((plain, x))
    pts = list(dict.fromkeys(pts))  # steps below one ulp repeat a point
    lower = [x for n2, x in pts if n2 < radius2][-3:]
    upper = [x for n2, x in pts if n2 >= radius2][:3]
    return lower + upper


def points():
    """(region, list of complex x) in a fixed order."""
    regions = []

    # Real axis: dense where the method changes, log-spaced up to a few thousand.
    small = [8.0 * (i + 0.5) / 40 for i in range(40)]
    mid = [8.0 + 17.0 * (i + 0.5) / 40 for i in range(40)]
    large = [25.0 * 120.0 ** ((i + 0.5) / 60) for i in range(60)]
    regions.append(("real_series", [complex(t) for t in small]))
    regions.append(("real_miller", [complex(t) for t in mid]))
    regions.append(("real_hankel", [complex(t) for t in large + [1000.5, 2999.0, 3000.0]]))
    regions.append(("real_switch", [complex(t) for r in (8.0, 25.0) for t in around(r)]))
    negative = (0.3, 5.0, 8.0, 13.0, 25.0, 60.0, 2500.0)
    regions.append(("real_negative", [complex(-t) for t in negative]))

    # Complex plane, |Im x| <= 5, right half plane, by method.
    def box(n, re_lo, re_hi, keep):
        out = []
        for u, v in kronecker(4 * n, 2):
            x = complex(re_lo + (re_hi - re_lo) * u, -5.0 + 10.0 * v)
            if keep(abs(x) ** 2) and x.imag != 0.0:
                out.append(x)
        return out[:n]

    regions.append(("complex_series", box(60, 0.0, 8.0, lambda n2: n2 < 64.0)))
    regions.append(("complex_miller", box(60, 0.0, 25.0, lambda n2: 64.0 <= n2 < 625.0)))
    regions.append(("complex_hankel", box(60, 0.0, 300.0, lambda n2: n2 >= 625.0)))
    # |x| = 8 along three directions (one of them the imaginary axis); |x| = 25
    # along two with |Im x| <= 5.
    switch = [x for d in (complex(1.0, 0.3), complex(0.6, -0.8), 1j) for x in on_circle(64.0, d)]
    switch += [x for d in (complex(1.0, 0.2), complex(1.0, -0.15)) for x in on_circle(625.0, d)]
    regions.append(("complex_switch", switch))
    regions.append(("complex_left", [-3.0 + 2.0j, -7.5 - 4.0j, -12.0 + 5.0j,
                                     -24.0 - 1.0j, -40.0 + 3.0j, -280.0 - 4.5j]))
    regions.append(("imaginary", [complex(0.0, s * t) for s in (1.0, -1.0)
                                  for t in (0.25, 1.0, 2.5, 4.0, 5.0, 6.5, 7.9)]))
    # The recurrence's range (8 <= |x| < 25) far off the real axis, beyond the
    # |Im x| <= 5 of the regions above.
    regions.append(("miller_steep",
                    [20.0j, -22.0j, 24.9j, 5.0 + 20.0j, 10.0 - 19.0j, -3.0 + 23.0j]))

    # At and next to zero: x = 0 and the two-term expansion below |x|^2 = 1e-12.
    regions.append(("near_zero", [0j, complex(1e-300), complex(3e-9, -4e-9), complex(-9e-7, 2e-7),
                                  complex(0.0, 9.9e-7), complex(math.nextafter(1e-6, 0.0)),
                                  complex(1e-6), complex(7e-7, 7e-7)]))
    return regions


def j0_j1x(x):
    z = mpmath.mpc(x.real, x.imag)
    if z == 0:
        return 1 + 0j, 0.5 + 0j
    j0 = mpmath.besselj(0, z)
    j1x = mpmath.besselj(1, z) / z
    return complex(j0), complex(j1x)


def write_npz(path, arrays):
    """np.savez without the wall-clock dates in the zip members."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for name, arr in arrays.items():
            buf = io.BytesIO()
            np.lib.format.write_array(buf, np.ascontiguousarray(arr), allow_pickle=False)
            info = zipfile.ZipInfo(name + ".npy", date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, buf.getvalue())


def main():
    mpmath.mp.dps = DIGITS
    names, xs, j0s, j1xs = [], [], [], []
    for region, pts in points():
        for x in pts:
            j0, j1x = j0_j1x(x)
            names.append(region)
            xs.append(x)
            j0s.append(j0)
            j1xs.append(j1x)
    write_npz(OUT, {
        "x": np.array(xs, dtype=np.complex128),
        "j0": np.array(j0s, dtype=np.complex128),
        "j1x": np.array(j1xs, dtype=np.complex128),
        "region": np.array(names, dtype="<U16"),
    })
    print(f"wrote {len(xs)} points to {OUT}")


if __name__ == "__main__":
    main()
