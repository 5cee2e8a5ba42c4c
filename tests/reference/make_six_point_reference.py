"""Reference values of the six interface integrals, computed with mpmath.

Writes tests/reference/six_point.json, which tests/module/test_six_point_accuracy.py
reads, or with --table fast the second table tests/reference/fast_cases.json
(long distances in wavelengths, high contrast, low loss, vertically distant
pairs, a very lossy ground) for the per-pair Gauss-Kronrod engine. Run from
the repository root with the project's venv:

    .venv/bin/python tests/reference/make_six_point_reference.py [--table fast] [--no-check]

For a pair (rho, z >= 0, zp <= 0) and wavenumbers k_p (real) and k_m
(Im k_m <= 0), component c is the integral over lambda from 0 to infinity of
K_c(lambda) J0(lambda rho), with g = gamma(lambda, k) the vertical wavenumber,
E = exp(g_m zp - g_p z), D = k_p^2 g_m + k_m^2 g_p and

    K0 = 2 lam E / (g_p + g_m)    K1 = 2 lam E / D     K2 = (g_p - g_m) K1
    K3 = -g_p K2                  K4 = -g_p g_m K1     K5 = g_m K2.

The path used here is independent of the compiled module's (which runs an
arch above the axis, a real stretch and +-45 degree rays from a far point):

* gamma(lam, k) = sqrt(lam - k) * sqrt(lam + k) with principal roots. It is
  continuous along the whole real axis and on every line Re lam = A > Re k, and
  equals i sqrt(k^2 - lam^2) for real k > lam >= 0 and the root with Re > 0
  for lossy k, i.e. the branch the integral is defined on.
* The real axis from 0 to A = 1.2 (max(k_p, Re k_m) + |Im k_m|), split at the
  branch points k_p and Re k_m and into pieces of at most half a period of the
  oscillation; tanh-sinh quadrature on the pieces that end at a branch point
  (it absorbs the square-root behaviour there), Gauss-Legendre on the others.
* Beyond A one of two tails:
  - when s = z - zp >= rho (this includes rho = 0): the real axis to infinity,
    where E decays like exp(-lam s);
  - otherwise: J0 = (H0^(1) + H0^(2)) / 2 and two vertical lines, A + i t with
    H0^(1)/2 and A - i t with H0^(2)/2, t >= 0, on which the Hankel functions
    decay like exp(-t rho), with Gauss-Legendre quadrature (smooth integrand).
    No singularity lies between them and the axis.

Cross-check (skipped with --no-check): a second path of the same kind with the
split point moved to A' = 1.5 A, pieces of 0.7 the length on the axis and
other tails: rays at +-60 degrees with the Hankel halves instead of the
vertical lines, or a ray at +30 degrees with J0 instead of the real axis to
infinity (E outruns the growth of J0 there because s >= rho). The largest
relative difference per case is stored as "xcheck".
A second self-check (--check-one-medium) runs the same machinery with
k_m = k_p against the closed forms of the one-medium Sommerfeld identity.
"""

import argparse
import json
import pathlib
import sys
import time

import mpmath as mp

DPS = 25
HERE = pathlib.Path(__file__).resolve().parent

# (k_p, k_m, rho, z, zp, what the case covers)
TWO_PI = float(2 * mp.pi)
CASES = [
    (1.0, 3 - 0.5j, 0.0, 0.5, -0.5, "rho = 0"),
    (1.0, 3 - 0.5j, 0.0, 0.0, -2.0, "rho = 0, z = 0"),
    (1.0, 3 - 0.5j, 0.5, 0.0, 0.0, "on the interface"),
    (1.0, 3 - 0.5j, 2.0, 0.0, 0.0, "on the interface"),
    (1.0, 3 - 0.5j, 30.0, 0.0, 0.0, "on the interface, k_m rho ~ 90"),
    (1.0, 3 - 0.5j, 100.0, 0.2, -0.1, "k_p rho = 100"),
    (1.0, 3 - 0.5j, 1.0, 0.3, -0.4, "near the interface"),
    (1.0, 3 - 0.5j, 1.0, 3.0, -5.0, "far pair"),
    (1.0, 3 - 0.5j, 2.0, 0.0, -10.0, "far pair"),
    (1.0, 3 - 0.5j, 1.0, 0.0, -15.0, "far pair"),
    (1.0, 3 - 0.5j, 0.5, 1.0, -20.0, "far pair"),
    (1.0, 3 - 0.5j, 5.0, 0.0, -30.0, "far pair"),
    (1.0, 10 - 2j, 0.0, 0.1, -0.2, "rho = 0"),
    (1.0, 10 - 2j, 0.3, 0.0, 0.0, "on the interface"),
    (1.0, 10 - 2j, 5.0, 0.0, 0.0, "on the interface, k_m rho = 50"),
    (1.0, 10 - 2j, 20.0, 0.5, -0.05, "k_m rho = 200"),
    (1.0, 10 - 2j, 1.0, 0.0, -5.0, "far pair"),
    (1.0, 10 - 2j, 1.0, 0.0, -15.0, "far pair (ray start below the cut)"),
    (1.0, 10 - 2j, 0.2, 0.0, -10.0, "far pair"),
    (1.0, 10 - 2j, 10.0, 1.0, -8.0, "far pair, rho ~ s"),
    (1.0, 10 - 2j, 3.0, 2.0, -30.0, "far pair"),
    (1.0, 2 - 0.01j, 0.0, 0.3, -0.3, "low loss, rho = 0"),
    (1.0, 2 - 0.01j, 1.0, 0.0, 0.0, "low loss, on the interface"),
    (1.0, 2 - 0.01j, 10.0, 0.1, -0.1, "low loss"),
    (1.0, 2 - 0.01j, 200.0, 0.0, -0.05, "low loss, k_m rho = 400"),
    (1.0, 2 - 0.01j, 3.0, 0.0, -5.0, "low loss, far pair"),
    (1.0, 30 - 5j, 0.0, 0.05, -0.05, "high contrast, rho = 0"),
    (1.0, 30 - 5j, 0.2, 0.0, 0.0, "high contrast, on the interface"),
    (1.0, 30 - 5j, 2.0, 0.1, -0.1, "high contrast, k_m rho = 60"),
    (1.0, 30 - 5j, 1.0, 0.0, -2.0, "high contrast, far pair"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 0.1, 0.0, 0.0, "k_p = 2 pi, on the interface"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 10.0, 0.2, -0.3, "k_p = 2 pi, k_p rho = 63"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 1.0, 0.5, -3.0, "k_p = 2 pi, far pair"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 0.0, 1.0, -1.0, "k_p = 2 pi, rho = 0"),
]

# The second table. With k_p = 2 pi, lengths are in wavelengths of the upper
# medium; k_m = 150 - 130i is a ground with |k_m| ~ 200 k_p and a skin depth
# of 1 / 130.
FAST_CASES = [
    (TWO_PI, TWO_PI * (3 - 0.5j), 50.0, 0.1, -0.1, "50 wavelengths"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 150.0, 0.1, -0.1, "150 wavelengths"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 300.0, 0.1, -0.1, "300 wavelengths"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 100.0, 0.0, 0.0, "100 wavelengths, on the interface"),
    (TWO_PI, TWO_PI * (3 - 0.5j), 150.0, 0.0, -0.5, "150 wavelengths, z = 0"),
    (TWO_PI, TWO_PI * (30 - 5j), 1.0, 0.05, -0.05, "high contrast"),
    (TWO_PI, TWO_PI * (30 - 5j), 10.0, 0.1, -0.02, "high contrast, k_m rho ~ 1900"),
    (TWO_PI, TWO_PI * (30 - 5j), 10.0, 0.0, 0.0, "high contrast, on the interface"),
    (1.0, 2 - 0.01j, 0.0, 0.05, -0.05, "low loss, rho = 0"),
    (1.0, 2 - 0.01j, 0.3, 0.02, -0.02, "low loss"),
    (1.0, 2 - 0.01j, 5.0, 0.1, 0.0, "low loss, zp = 0"),
    (1.0, 2 - 0.01j, 50.0, 0.0, -0.1, "low loss, z = 0"),
    (1.0, 2 - 0.01j, 50.0, 0.0, 0.0, "low loss, on the interface"),
    (1.0, 2 - 0.01j, 400.0, 0.05, -0.05, "low loss, k_m rho = 800"),
    (1.0, 3 - 0.5j, 1.0, 10.0, -10.0, "vertically distant, s = 20"),
    (1.0, 3 - 0.5j, 40.0, 5.0, -15.0, "vertically distant, s = 20 < rho"),
    (1.0, 3 - 0.5j, 1.0, 45.0, -5.0, "vertically distant, s = 50"),
    (1.0, 3 - 0.5j, 40.0, 20.0, -30.0, "vertically distant, s = 50 > rho"),
    (1.0, 150 - 130j, 0.01, 0.02, -0.01, "very lossy ground"),
    (1.0, 150 - 130j, 0.5, 0.02, -0.01, "very lossy ground"),
    (1.0, 150 - 130j, 5.0, 0.02, -0.01, "very lossy ground"),
    (1.0, 150 - 130j, 0.5, 1.0, -0.05, "very lossy ground, zp ~ 6 skin depths"),
    (1.0, 150 - 130j, 0.05, 0.0, 0.0, "very lossy ground, on the interface"),
]
TABLES = {"six_point": (CASES, HERE / "six_point.json"),
          "fast": (FAST_CASES, HERE / "fast_cases.json")}


def gamma(lam, k):
    return mp.sqrt(lam - k) * mp.sqrt(lam + k)


def kernel(lam, kp, km, z, zp):
    """The six K_c times exp(Im(k_m) zp) (their size at lam = 0 is 1): mp.quad
    stops on an absolute error, so the integrals must be of order one."""
    gp, gm = gamma(lam, kp), gamma(lam, km)
    e = 2 * lam * mp.exp(gm * zp - gp * z + km.imag * zp)
    k0 = e / (gp + gm)
    k1 = e / (kp * kp * gm + km * km * gp)
    k2 = (gp - gm) * k1
    return [k0, k1, k2, -gp * k2, -gp * gm * k1, gm * k2]


def vquad(f, pts, method="tanh-sinh"):
    """Six integrals of the six-vector f(t) over the piecewise path pts, and
    mpmath's estimates of their absolute errors.

    mp.quad integrates one scalar at a time; the six calls visit the same
    nodes, so the six-vector is evaluated once per node.
    """
    cache = {}

    def comp(c):
        def g(t):
            v = cache.get(t)
            if v is None:
                v = cache[t] = f(t)
            return v[c]
        return g

    vals, errs = [], []
    for c in range(6):
        v, e = mp.quad(comp(c), pts, error=True, maxdegree=10, method=method)
        vals.append(v)
        errs.append(e)
    return vals, errs


def split(a, b, h):
    n = max(1, int(mp.ceil((b - a) / h)))
    return [a + (b - a) * i / n for i in range(n + 1)]


def six_integrals(kp, km, rho, z, zp, alt=False):
    kp, km, rho, z, zp = mp.mpf(kp), mp.mpc(km), mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    s = z - zp
    A = mp.mpf("1.2") * (max(kp, km.real) + abs(km.imag))
    if alt:
        A *= mp.mpf("1.5")
    # Head: real axis, split at the branch points, pieces of half a period
    # (0.7 of that on the second path, so that its nodes differ).
    h = min(A / 4, mp.pi / (rho + s)) * (mp.mpf("0.7") if alt else 1)
    branch = {kp, km.real}
    marks = sorted({mp.mpf(0), A} | {b for b in branch if 0 < b < A})
    j0k = lambda lam: [v * mp.besselj(0, lam * rho) for v in kernel(lam, kp, km, z, zp)]
    total, err = [mp.mpc(0)] * 6, [mp.mpf(0)] * 6
    for a, b in zip(marks[:-1], marks[1:]):
        pts = split(a, b, h)
        for lo, hi in zip(pts[:-1], pts[1:]):
            # tanh-sinh where a piece ends at a branch point, Gauss-Legendre
            # on the smooth pieces.
            near = lo in branch or hi in branch
            v, e = vquad(j0k, [lo, hi], "tanh-sinh" if near else "gauss-legendre")
            total = [x + y for x, y in zip(total, v)]
            err = [x + y for x, y in zip(err, e)]
    if s >= rho:
        if not alt:
            # Real axis to infinity: E ~ exp(-lam s) with s > 0.
            tpts = [A + x / s for x in (0, 1, 3, 8, 20, 45)] + [mp.inf]
            hs = min(mp.pi / max(rho, s), 2 / s)
            fine = [tpts[0]]
            for a, b in zip(tpts[:-2], tpts[1:-1]):
                fine += split(a, b, hs)[1:]
            tail, e2 = vquad(j0k, fine + [mp.inf])
        else:
            # Ray at +30 degrees with J0 itself.
            d = mp.expjpi(mp.mpf(1) / 6)
            rate = s * mp.cos(mp.pi / 6) - rho * mp.sin(mp.pi / 6)
            f = lambda t: [v * d for v in j0k(A + t * d)]
            tpts = [x / rate for x in (0, 1, 3, 8, 20, 45)]
            fine = [tpts[0]]
            for a, b in zip(tpts[:-1], tpts[1:]):
                fine += split(a, b, mp.pi / (rho + s))[1:]
            tail, e2 = vquad(f, fine + [mp.inf])
    else:
        # Hankel halves: vertical lines (or rays at +-60 degrees for alt).
        d = mp.mpc(0, 1) if not alt else mp.expjpi(mp.mpf(1) / 3)
        dc = mp.conj(d)

        def f(t):
            lu, ld = A + t * d, A + t * dc
            hu = mp.hankel1(0, lu * rho) * d / 2
            hd = mp.hankel2(0, ld * rho) * dc / 2
            ku, kd = kernel(lu, kp, km, z, zp), kernel(ld, kp, km, z, zp)
            return [a * hu + b * hd for a, b in zip(ku, kd)]

        rate = rho * d.imag
        tpts = [x / rate for x in (0, 0.5, 1.5, 3.5, 7.5, 15, 25, 45)]
        fine = [tpts[0]]
        for a, b in zip(tpts[:-1], tpts[1:]):
            fine += split(a, b, min(mp.pi / s if s > 0 else mp.inf, 10 / rate))[1:]
        tail, e2 = vquad(f, fine, method="gauss-legendre")
    vals = [(a + b) * mp.exp(-km.imag * zp) for a, b in zip(total, tail)]
    big = max(abs(a + b) for a, b in zip(total, tail))
    est = max((ea + eb) / max(abs(a + b), 1e-12 * big)
              for ea, eb, a, b in zip(err, e2, total, tail))
    return vals, est


def rel_diff(a, b):
    big = max(abs(x) for x in b)
    return max(abs(x - y) / max(abs(y), 1e-12 * big) for x, y in zip(a, b))


def one_medium(k, rho, z, zp):
    """Closed forms for k_m = k_p = k (Sommerfeld identity)."""
    k, rho, u = mp.mpf(k), mp.mpf(rho), mp.mpf(z) - mp.mpf(zp)
    R = mp.sqrt(rho**2 + u**2)
    G = mp.exp(-1j * k * R) / R
    d2 = G * ((-k * k + 2j * k / R + 2 / R**2) * u**2 / R**2 - (1j * k + 1 / R) * rho**2 / R**3)
    return [G, G / k**2, 0, 0, -d2 / k**2, 0]


def case_row(kp, km, rho, z, zp, note, check=True):
    """One case of a reference table: its values at the working precision, the
    quadrature's error estimate and, with check, the relative difference from
    the second path."""
    v, e = six_integrals(kp, km, rho, z, zp)
    row = {
        "k_p": kp, "k_m": [km.real, km.imag], "rho": rho, "z": z, "zp": zp, "note": note,
        "values": [[float(x.real), float(x.imag)] for x in map(mp.mpc, v)],
        "quad_error_estimate": float(e),
    }
    if check:
        w, _ = six_integrals(kp, km, rho, z, zp, alt=True)
        row["xcheck"] = float(rel_diff(w, v))
    return row


def write_table(path, about, cases, started, **extra):
    """Write a reference table (JSON: its `about`, its `cases`, and any
    `extra` lists) and say so, with the seconds since `started`."""
    path.write_text(json.dumps({"about": about, "cases": cases, **extra}, indent=1) + "\n")
    print(f"wrote {path} ({len(cases)} cases, {time.time() - started:.0f}s)", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", choices=TABLES, default="six_point",
                    help="the case table to compute (fast: fast_cases.json)")
    ap.add_argument("--no-check", action="store_true", help="skip the second contour")
    ap.add_argument("--check-one-medium", action="store_true",
                    help="only compare the machinery with the one-medium closed forms")
    args = ap.parse_args()
    mp.mp.dps = DPS
    if args.check_one_medium:
        for k, rho, z, zp in [(1.0, 0.0, 0.5, -0.5), (1.0, 0.7, 0.0, 0.0), (1.0, 30.0, 0.1, -0.2),
                              (1.0, 1.0, 0.0, -10.0), (TWO_PI, 2.0, 0.3, 0.0)]:
            v, e = six_integrals(k, k, rho, z, zp)
            diff = rel_diff(v, one_medium(k, rho, z, zp))
            print(f"one medium k={k:.3f} rho={rho} z={z} zp={zp}: "
                  f"rel diff {float(diff):.2e}, est {float(e):.1e}")
        return
    cases, out = TABLES[args.table]
    rows = []
    t_all = time.time()
    for kp, km, rho, z, zp, note in cases:
        t0 = time.time()
        row = case_row(kp, km, rho, z, zp, note, check=not args.no_check)
        rows.append(row)
        print(f"{note:45s} rho={rho:<6} z={z:<5} zp={zp:<6} "
              f"est {row['quad_error_estimate']:.1e} "
              f"xcheck {row.get('xcheck', float('nan')):.1e}  {time.time() - t0:.1f}s",
              flush=True)
    write_table(out, "six interface integrals by mpmath (dps %d) along the real axis with "
                     "tanh-sinh and a vertical-line Hankel or real-axis tail; see "
                     "make_six_point_reference.py" % DPS, rows, t_all)


if __name__ == "__main__":
    main()
