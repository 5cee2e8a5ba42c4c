"""Reference values of the reflected placements ("above", "below"), computed
with mpmath along the real axis.

Writes tests/reference/reflected.json, which tests/test_fast_placements.py
reads. Run from the repository root with the project's venv:

    .venv/bin/python tests/reference/make_reflected_reference.py

Each component is int_0^top K(lam) J0(lam rho) dlam on the real axis, with
the kernels written plainly (30 digits leave the cancellations of the
nearly equal roots far below the stored precision) and the branch of the
package's README. Every case has a lossy lower medium, so that only k_p lies
on the axis: its 1 / g_p (above) or its square-root kink is an endpoint of
the pieces, where tanh-sinh quadrature takes it in its stride, and so is the
point nearest the surface-wave pole where there is one. The pieces are a few
J0 periods long, up to `top`, past which the height factor is below e^-60.
"""

import pathlib
import sys
import time

import mpmath as mp

from make_six_point_reference import write_table

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "reflected.json"
DPS = 30
TWO_PI = 2 * mp.pi

# (placement, eps of the lower medium, rho, z, zp, what the case covers), k_p = 2 pi
CASES = [
    ("above", 4 - 0.4j, 1.3, 0.05, 0.1, "dry ground, both points low"),
    ("above", 4 - 0.4j, 0.0, 0.2, 0.1, "dry ground, on the axis"),
    ("above", 30 - 20j, 3.0, 0.1, 0.0, "wet ground, source on the interface"),
    ("above", 10 - 1000j, 0.7, 0.2, 0.3, "very lossy ground"),
    ("above", -4 - 0.1j, 2.0, 0.1, 0.2, "surface-wave pole on the sheet"),
    ("below", 4 - 0.4j, 1.3, -0.05, -0.1, "dry ground, both points low"),
    ("below", 4 - 0.4j, 0.0, -0.1, -0.2, "dry ground, on the axis"),
    ("below", 30 - 20j, 0.5, -0.02, -0.03, "wet ground"),
    ("below", 10 - 1000j, 0.3, -0.01, -0.01, "very lossy ground, within two skin depths"),
]


def gamma(lam, k):
    return mp.sqrt(1j * (k + lam)) * mp.sqrt(-1j * (lam - k))


def kernels(placement, lam, kp, km, s):
    gp, gm = gamma(lam, kp), gamma(lam, km)
    kp2, km2 = kp**2, km**2
    d = kp2 * gm + km2 * gp
    if placement == "above":
        e = mp.exp(-gp * s)
        k1 = lam * (km2 * gp - kp2 * gm) / (kp2 * gp * d) * e
        k2 = 2 * lam * (gp - gm) / d * e
        return [lam * (gp - gm) / (gp * (gp + gm)) * e, k1, k2, -gp * k2, gp**2 * k1, -gp * k2]
    e = mp.exp(gm * s)
    k1 = lam * (kp2 * gm - km2 * gp) / (km2 * gm * d) * e
    k2 = 2 * lam * (gp - gm) / d * e
    return [lam * (gm - gp) / (gm * (gp + gm)) * e, k1, k2, gm * k2, gm**2 * k1, gm * k2]


def decay_rate(placement, lam, kp, km):
    """Re of the root in the height factor's exponent per unit of |z + zp|."""
    return mp.re(gamma(lam, kp if placement == "above" else km))


def pieces(placement, kp, km, rho, s):
    """Break points: 0, k_p, the pole's real part, then J0 periods up to top."""
    top = 2 * kp
    while decay_rate(placement, top, kp, km) * abs(s) < 60:
        top *= 1.5
    points = [mp.mpf(0), kp, 2 * kp]
    pole = kp * km / mp.sqrt(kp**2 + km**2)
    if 0 < mp.re(pole) < 2 * kp and abs(mp.re(pole) - kp) > 1e-3:
        points.append(abs(mp.re(pole)))
    step = 4 * TWO_PI / rho if rho > 0 else top
    x = 2 * kp
    while x < top:
        x = min(x + step, top)
        points.append(x)
    return sorted(set(points))


def case_row(placement, eps, rho, z, zp, note):
    kp = TWO_PI
    km = kp * mp.sqrt(mp.mpc(eps))
    s = mp.mpf(z) + mp.mpf(zp)
    pts = pieces(placement, kp, km, rho, s)
    values, errors = [], []
    for c in range(6):
        def f(lam, c=c):
            return kernels(placement, lam, kp, km, s)[c] * mp.besselj(0, lam * rho)

        v, e = mp.quad(f, pts, error=True, maxdegree=10)
        values.append([float(mp.re(v)), float(mp.im(v))])
        errors.append(float(e / max(abs(v), mp.mpf(10) ** -300)))
    return {"placement": placement, "k_p": float(kp), "k_m": [float(mp.re(km)), float(mp.im(km))],
            "rho": rho, "z": z, "zp": zp, "note": note, "values": values,
            "quad_error_estimate": max(errors)}


def main():
    mp.mp.dps = DPS
    rows = []
    t_all = time.time()
    for case in CASES:
        t0 = time.time()
        rows.append(case_row(*case))
        print(f"{case[0]:6s} {case[-1]:45s} est {rows[-1]['quad_error_estimate']:.1e}  "
              f"{time.time() - t0:.0f}s", file=sys.stderr, flush=True)
    write_table(OUT, "reflected parts above and below the interface by mpmath on the real "
                     "axis; see make_reflected_reference.py", rows, t_all)


if __name__ == "__main__":
    main()
