"""Reference values across the media a user meets, computed with mpmath.

Writes tests/reference/media.json, which tests/front/test_media_accuracy.py and
benchmarks/choose_defaults.py read. Run from the repository root with the
project's venv (a few hours on one core):

    .venv/bin/python tests/reference/make_media_reference.py [--no-check] [--only N]

Lengths are in wavelengths of the upper medium (k_p = 2 pi) and the lower
medium's wavenumber is k_m = k_p sqrt(eps) for the relative permittivities of
MEDIA, from dry ground to metal-like. The pairs span both points on the
interface, pairs just across it, pairs well above and below it, and rho from
0 to 200 wavelengths.

Two families of contours, both independent of the compiled modules':

* axis: the real axis with J0 and a real-axis or vertical-line Hankel tail
  beyond A ~ 1.2 (max(k_p, Re k_m) + |Im k_m|), as in
  make_six_point_reference.py (imported from there). Its cost grows with
  A (rho + z - zp), so it serves pairs up to AXIS_MAX of it, and rho = 0.
* split: J0 on the real axis from 0 to a = 1.5 k_p, just past the branch
  point k_p, then J0 = (H1 + H2) / 2 (DLMF 10.4.4): the H1 half up the
  vertical line from a, the H2 half down it, where each decays like
  exp(-rho t); and, when Re k_m > a, the H2 half around the branch cut below
  k_m. The cost grows with a rho alone, so that metal-like media (|k_m| ~
  700 k_p) at 200 wavelengths stay affordable. On this sheet
      gamma(lam, k) = sqrt(i (k + lam)) sqrt(-i (lam - k)),
  whose cuts hang straight down from k and rise straight up from -k; on the
  real axis it is the branch the integral is defined on (Re gamma > 0 right
  of k, i sqrt(k^2 - lam^2) left of k_p). Around the cut below k_m, lam =
  k_m - i u, the integrand is the jump -i (F_right - F_left), with
  sqrt(-i (lam - k_m)) = -i sqrt(u) on the right side and +i sqrt(u) on the
  left.

Why the split contours cross no cut and sweep no pole:
- The H1 line (Re lam = a, Im lam >= 0) and the quarter plane it closes with
  the real axis hold no cut: the cuts from k_p and k_m run downwards, those
  from -k_p and -k_m lie at Re lam < 0.
- The H2 line (Re lam = a, Im lam <= 0) passes right of the cut below k_p
  (a > k_p) and left of the one below k_m when Re k_m > a, which the hairpin
  wraps; when Re k_m <= a both cuts lie left of the line and the real axis
  passes above both branch points. No part of any cut lies between the real
  axis right of a and the line but the one wrapped.
- The only poles of the kernel are the zeros of D = k_p^2 g_m + k_m^2 g_p at
  lam^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2). check_poles (printed for every
  medium) evaluates D there on this sheet: far from zero, the pole lies on
  another sheet and no deformation sweeps it. For metal-like media it sits
  on the sheet below, within about k_p / (2 |eps|) of k_p: the real axis
  passes over it there, and tanh-sinh, whose nodes crowd towards the branch
  point k_p, resolves it.
- The second contour of this family (the cross-check) splits at a = 1.8 k_p,
  cuts the real axis into pieces of 0.7 the length, leans the H1 line by
  0.4 rad to the right (still in the first quadrant) and integrates the
  hairpin in v = sqrt(u) with Gauss-Legendre.

The hairpin below k_m carries exp(rho Im k_m): past rho |Im k_m| = 150 (a
factor e^-150 on a piece whose other factors are at most of order one there)
it is left out on both contours.

Each row stores the values, the quadrature's error estimate (mpmath's, relative
to each component floored at 1e-12 of the row's largest) and, unless
--no-check, "xcheck": the largest relative difference from the second contour.
"""

import argparse
import json
import pathlib
import time

import mpmath as mp

import make_six_point_reference as axis_route

DPS = 25
HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "media.json"
TWO_PI = float(2 * mp.pi)

# Relative permittivities of the lower medium, from dry ground to metal-like.
MEDIA = {
    "dry ground": 4 - 0.4j,
    "wet ground": 30 - 20j,
    "fresh water": 81 - 0.5j,
    "very lossy ground": 10 - 1000j,
    "sea water, 1 MHz": 81 - 71900j,
    "metal-like": -1e6j,
}

# (medium, rho, z, zp) in wavelengths.
PAIRS = [
    (m, rho, z, zp)
    for m in MEDIA
    for rho, z, zp in [
        (0.0, 0.3, -0.2 if m in ("dry ground", "wet ground", "fresh water") else -1e-3),
        (0.01, 0.0, 0.0),
        (0.3, 0.0, 0.0),
        (5.0, 0.0, 0.0),
        (0.05, 0.01, -1e-3),
        (1.0, 0.3, -1e-3),
        (20.0, 0.01, -1e-3),
        (200.0, 0.0, 0.0),
        (200.0, 0.5, -1e-3),
    ]
]
# A (rho + z - zp) up to which the axis family is used.
AXIS_MAX = 1500.0
# Past this rho |Im k_m| the cut below k_m is left out (see above).
KM_CUT_DEAD = 150.0
# |x| from which Hankel's expansion serves H0: its smallest term, about
# e^(-2|x|), is then below 1e-17, far below what the references are for.
HANKEL_ASYMPTOTIC = 20.0


def k_medium(eps):
    return TWO_PI * complex(mp.sqrt(mp.mpc(eps)))


def gamma(lam, k):
    """The vertical wavenumber on the sheet whose cuts hang straight down from
    k (and rise straight up from -k)."""
    return mp.sqrt(1j * (k + lam)) * mp.sqrt(-1j * (lam - k))


def six(lam, gp, gm, kp, km, z, zp):
    e = 2 * lam * mp.exp(gm * zp - gp * z)
    k0 = e / (gp + gm)
    k1 = e / (kp * kp * gm + km * km * gp)
    k2 = (gp - gm) * k1
    return [k0, k1, k2, -gp * k2, -gp * gm * k1, gm * k2]


def check_poles(kp, km):
    """D on this sheet at both roots of lam^2 = kp^2 km^2 / (kp^2 + km^2),
    relative to its terms: far from zero means no pole on the sheet."""
    kp, km = mp.mpf(kp), mp.mpc(km)
    lam = kp * km / mp.sqrt(kp * kp + km * km)
    worst = mp.inf
    for l in (lam, -lam):
        a, b = kp * kp * gamma(l, km), km * km * gamma(l, kp)
        worst = min(worst, abs(a + b) / (abs(a) + abs(b)))
    return worst


def hankel0(kind, x):
    """H0^(1) (kind 1) or H0^(2) (kind 2) of x: Hankel's expansion (DLMF
    10.17.5-10.17.6) from |x| = HANKEL_ASYMPTOTIC, summed down to its smallest
    term or the working precision, mpmath's H0 below (tens of times slower,
    and slower still deep in the half plane where H0 decays, as it cancels
    exponentially large J0 and Y0)."""
    if abs(x) < HANKEL_ASYMPTOTIC:
        return (mp.hankel1 if kind == 1 else mp.hankel2)(0, x)
    sign = 1j if kind == 1 else -1j
    term, total, k = mp.mpc(1), mp.mpc(1), 0
    while abs(term) > mp.eps * abs(total):
        k += 1
        step = -sign * (2 * k - 1) ** 2 / (8 * k * x)
        if abs(step) >= 1:  # past the smallest term the series diverges
            break
        term *= step
        total += term
    return mp.sqrt(2 / (mp.pi * x)) * mp.exp(sign * (x - mp.pi / 4)) * total


def pieces(rate):
    """Breakpoints in t for a factor exp(-rate t): where it falls to e^-70 the
    integrand is below the working precision against its size at t = 0."""
    return [mp.mpf(x) / rate for x in (0, 0.5, 1.5, 4, 10, 25, 45, 70)]


def split_route(kp, km, rho, z, zp, alt=False):
    """The six integrals on the split family of contours; returns values and
    the summed error estimates."""
    kp, km, rho, z, zp = mp.mpf(kp), mp.mpc(km), mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    a = (mp.mpf("1.8") if alt else mp.mpf("1.5")) * kp
    if abs(km.real - a) < kp / 4:  # keep the lines clear of k_m
        a = km.real + kp / 2
    lean = mp.mpf("0.4") if alt else mp.mpf(0)

    def k6(lam, gm=None):
        gm = gamma(lam, km) if gm is None else gm
        return six(lam, gamma(lam, kp), gm, kp, km, z, zp)

    total, err = [mp.mpc(0)] * 6, [mp.mpf(0)] * 6

    def add(v, e):
        for c in range(6):
            total[c] += v[c]
            err[c] += e[c]

    # J0 on [0, a]: pieces of half a period (0.7 of that on the second
    # contour), tanh-sinh on those that end at a branch point.
    h = mp.pi / rho * (mp.mpf("0.7") if alt else 1)
    branch = {kp} | ({km.real} if km.real < a else set())
    marks = sorted({mp.mpf(0), a} | branch)
    j0k = lambda t: [v * mp.besselj(0, t * rho) for v in k6(t)]
    for lo, hi in zip(marks[:-1], marks[1:]):
        pts = axis_route.split(lo, hi, h)
        for p0, p1 in zip(pts[:-1], pts[1:]):
            near = p0 in branch or p1 in branch
            add(*axis_route.vquad(j0k, [p0, p1], "tanh-sinh" if near else "gauss-legendre"))
    # H1 up (leaning right by `lean` on the second contour) and H2 straight down.
    for d, kind in ((mp.expj(mp.pi / 2 - lean), 1), (mp.mpc(0, -1), 2)):
        add(*axis_route.vquad(lambda t: [v * hankel0(kind, (a + t * d) * rho) * d / 2
                                         for v in k6(a + t * d)],
                              pieces(rho * abs(d.imag)), "gauss-legendre"))
    if km.real <= a or rho * abs(km.imag) > KM_CUT_DEAD:
        return total, err
    # The hairpin around the cut below k_m: lam = k_m - i u, the jump right -
    # left, -i (F_right - F_left) du; in u with tanh-sinh next to the branch
    # point, where it goes like sqrt(u), or in v = sqrt(u) with Gauss-Legendre
    # on the second contour.
    def jump(u):
        lam = km - 1j * u
        g_cut = mp.sqrt(1j * (km + lam)) * (-1j) * mp.sqrt(u)
        h2 = hankel0(2, lam * rho) * (-1j) / 2
        return [(r - l) * h2 for r, l in zip(k6(lam, g_cut), k6(lam, -g_cut))]

    t = pieces(rho)
    if alt:
        add(*axis_route.vquad(lambda v: [2 * v * f for f in jump(v * v)],
                              [mp.sqrt(x) for x in t], "gauss-legendre"))
    else:
        add(*axis_route.vquad(jump, t[:2]))
        add(*axis_route.vquad(jump, t[1:], "gauss-legendre"))
    return total, err


def relative_estimate(vals, errs):
    big = max(abs(v) for v in vals)
    return max(e / max(abs(v), 1e-12 * big) for v, e in zip(vals, errs))


def integrals(kp, km, rho, z, zp, alt=False):
    """Values and relative error estimate, on the family that suits the pair."""
    reach = 1.2 * (max(kp, km.real) + abs(km.imag)) * (rho + z - zp)
    if reach <= AXIS_MAX or rho == 0:
        # axis_route scales its kernel by exp(Im(k_m) zp) and undoes it.
        return axis_route.six_integrals(kp, km, rho, z, zp, alt=alt) + ("axis",)
    v, e = split_route(kp, km, rho, z, zp, alt=alt)
    return v, relative_estimate(v, e), "split"


def case_row(medium, rho, z, zp, check=True):
    kp, km = TWO_PI, k_medium(MEDIA[medium])
    v, est, family = integrals(kp, km, rho, z, zp)
    row = {"medium": medium, "eps": [MEDIA[medium].real, MEDIA[medium].imag],
           "k_p": kp, "k_m": [km.real, km.imag], "rho": rho, "z": z, "zp": zp,
           "contour": family,
           "values": [[float(x.real), float(x.imag)] for x in map(mp.mpc, v)],
           "quad_error_estimate": float(est)}
    if check:
        w, _, _ = integrals(kp, km, rho, z, zp, alt=True)
        row["xcheck"] = float(axis_route.rel_diff(w, v))
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-check", action="store_true", help="skip the second contour")
    ap.add_argument("--only", type=int, help="compute only pair N of PAIRS and print it")
    args = ap.parse_args()
    mp.mp.dps = DPS
    for name, eps in MEDIA.items():
        print(f"{name}: eps = {eps}, |D| / (|terms|) at the pole's place "
              f"{float(check_poles(TWO_PI, k_medium(eps))):.2e}")
    todo = PAIRS if args.only is None else [PAIRS[args.only]]
    rows = []
    t_all = time.time()
    for medium, rho, z, zp in todo:
        t0 = time.time()
        row = case_row(medium, rho, z, zp, check=not args.no_check)
        rows.append(row)
        print(f"{medium:18s} rho={rho:<6} z={z:<5} zp={zp:<7} {row['contour']:4s} "
              f"est {row['quad_error_estimate']:.1e} "
              f"xcheck {row.get('xcheck', float('nan')):.1e}  {time.time() - t0:.0f}s",
              flush=True)
    if args.only is not None:
        print(json.dumps(rows[0]))
        return
    axis_route.write_table(OUT, "six interface integrals by mpmath (dps %d) across media from "
                                "dry ground to metal-like, on the real axis or around the "
                                "branch cuts; see make_media_reference.py" % DPS, rows, t_all)


if __name__ == "__main__":
    main()
