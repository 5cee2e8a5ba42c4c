"""Reference values of the six interface integrals in media of high contrast,
a lossless lower medium and a negative-permittivity one, computed with mpmath.

Writes tests/reference/contrast.json. Run from the repository root with the
project's venv (two worker processes; --check runs the self-checks only):

    nice .venv/bin/python tests/reference/make_contrast_reference.py [--check] [--jobs 2]

Integrals and branch
--------------------
For a pair (rho >= 0, z >= 0, zp <= 0) component c is the integral over the
real lambda axis from 0 to infinity of K_c(lambda) J0(lambda rho) with
g = gamma(lambda, k), E = exp(g_m zp - g_p z), D = k_p^2 g_m + k_m^2 g_p and

    K0 = 2 lam E / (g_p + g_m)    K1 = 2 lam E / D     K2 = (g_p - g_m) K1
    K3 = -g_p K2                  K4 = -g_p g_m K1     K5 = g_m K2,

gamma(lam, k) = sqrt(i (k + lam)) sqrt(-i (lam - k)) with principal roots.
For a lossless k_m (Im k_m = 0) the value is the limit Im k_m -> 0-, where
the real axis passes above the branch point k_m; with z = zp = 0 (rho > 0) it
is the limit of points approaching the interface, which every contour below
gives because its legs decay without help from E. Lengths are in wavelengths
of the upper medium (k_p = 2 pi); k_m = k_p sqrt(epsilon).

Facts about the integrand that every contour relies on (k_p > 0 real,
Re k_m > 0 >= Im k_m in all media here):

F1 Cuts. gamma(., k) is analytic off the half-lines k - i u and -k + i u
   (u >= 0). The cuts from -k_p and -k_m run upwards in Re lam < 0; every
   contour stays in Re lam > 0 (apart from the start at lam = 0, where the
   kernel is analytic), so only the cuts straight down from k_p and k_m
   matter, and no contour crosses them: each passes above k_p (and above a
   real k_m) and, below the axis, keeps to the right of a cut or above the
   point it starts from.
F2 Sign of Re g. Re gamma(lam, k) = 0 only where lam^2 - k^2 is real and <= 0.
   For real k that is [-k, k] and the imaginary axis; for Im k < 0 the part
   in Re lam > 0 lies in {Re lam <= Re k, Im lam <= Im k} (on it
   Re lam Im lam = Re k Im k, and |Im lam| < |Im k| would give
   Re(lam^2) > Re(k^2)). As gamma ~ lam far right, Re g_p >= 0 and
   Re g_m >= 0, hence |E| <= 1, in: the closed first quadrant; the strip
   {Im k_m <= Im lam <= 0, Re lam > k_p}; and {Re lam > max(k_p, Re k_m)}.
   Every leg below lies in these regions, so E never grows on a contour.
   (Left of the k_p cut below the axis Re g_p < 0: no leg goes there.)
F3 No zero of g_p + g_m: (g_p + g_m)(g_p - g_m) = k_m^2 - k_p^2 != 0.
F4 Zeros of D on any sheet satisfy lam^2 = lam_p^2 = k_p^2 k_m^2 / (k_p^2 +
   k_m^2); in Re lam > 0 only lam_p. Whether D(lam_p) = 0 with the roots of
   gamma itself (the integration sheet, "sheet I") or only after g_p -> -g_p
   (the sheet reached through the k_p cut, "sheet II") is decided by
   evaluating D at lam_p at the working precision (pole_sheets; printed by
   --check). Results, k_p = 2 pi:
   * epsilon = -i s (contrast sqrt(s)) and sea water: lam_p ~ k_p (1 - i/(2s))
     (sea water: k_p (1 - 7.9e-9 - 7.0e-6 i)), a hair left of the k_p cut
     line, on sheet II. Sheet I is analytic there; the pole is felt only
     from the right of the cut, through the cut, i.e. it sits at the branch
     point k_p to within k_p/(2s). A leg at distance d from k_p is at
     distance ~d from it; the smallest d below is 0.05 k_p (arc radius).
   * epsilon = 4: lam_p = 0.894 k_p on the real axis, sheet II (on sheet I
     D = i (k_p^2 |g_m| + k_m^2 |g_p|) there). Sheet I is analytic on the
     real axis there; from the right of the cut the pole is at >= 0.106 k_p
     beyond k_p.
   * epsilon = -5 - i: lam_p = k_p (1.11175 - 0.02646 i) on sheet I, 0.166
     below the real axis, right of k_p. The real-axis integral passes
     above it.
F5 J0 is entire; H0^(1,2) have their branch point at 0 (principal log, cut
   along the negative axis): Hankel legs start at lam >= 0.5 k_p and stay in
   Re lam > 0. |J0(x)| ~ e^{|Im x|}, |H0^(1)(x)| ~ e^{-Im x},
   |H0^(2)(x)| ~ e^{Im x}, each over sqrt|x|.

The two contours (neither is the engine's arch-and-steepest-rays path nor its
split-at-a-small-point path with integrals of the jumps across the cuts;
no cut is wrapped here at all)
-----------------------------------------------------------------------
Contour A.
 * rho = 0, or z - zp >= rho: J0 along the ray lam = t e^{i theta} from 0,
   theta = min(30 deg, atan2(z - zp, rho) / 2). The sector between it and the
   real axis lies in the open first quadrant: no cut, no pole (F1, F4), and
   |E| <= 1 (F2). On the arc at infinity |J0 E| ~ exp(-R ((z - zp) cos psi -
   rho sin psi)) decays for psi <= theta since tan theta < (z - zp) / rho.
   For epsilon = -i s and sea water the ray keeps Re g_m >= |k_m| cos 45 deg
   = Re g_m(0) (the argument of lam^2 - k_m^2 stays in [2 theta, 90 deg]), so
   the integrand is nowhere larger than the value's own exponential factor
   e^{-|Im k_m| |zp|}: no cancellation even where that factor is e^{-444}.
 * otherwise (rho > z - zp: on or near the interface, long rho): J0 along
   the real axis from 0 to a = 1.25 k_p (1.25 max(k_p, k_m) for a real k_m)
   with a tent over each real branch point k: k - w -> k + i h -> k + w,
   w = 0.2 k, h = min(0.2 k, 3 / rho) (J0 grows by at most e^3 on it). The
   region between tent and axis is in the upper half plane: nothing swept;
   above a real k_m this is the lossless limit. The tent keeps
   w h / sqrt(w^2 + h^2) >= 0.29 from k: passing through k on the axis
   would put the sheet-II pole of epsilon = -i s (within k_p / (2s) of k_p)
   next to the path in the local variable sqrt(lam - k_p). Then J0 =
   (H1 + H2)/2 (DLMF 10.4.4) from a: H1/2 up the vertical line a + i t; H2/2
   down a - i t. If Re k_m > a (the
   lossy high-contrast media) the H2 leg passes above k_m by a step: down to
   y_m = Im k_m / 2, right to X_m = Re k_m + |Im k_m| / 2, then down
   X_m - i t. The region swept between [a, inf) and the H2 legs is
   {Re lam > a, Im lam < 0} minus the quadrant below (X_m, y_m): it holds
   neither cut (k_p < a; k_m and its cut lie below y_m, or left of a for
   epsilon = -5 - i) nor lam_p (Re lam_p = 1.112 k_p < a for -5 - i; sheet II
   elsewhere), so no residue. Distances: >= 0.29 from k_p (the tent) and
   0.25 k_p (the vertical lines), |Im k_m| / 2 from k_m, 0.166 from the
   -5 - i pole (the real axis from 1.2 k_p above it) and 0.138 k_p from it
   (the vertical line).
Contour B.
 * rho = 0: the real axis with semicircles of radius 0.05 k above each real
   branch point (k_p; k_m if lossless), Gauss-Legendre everywhere. Sheet I
   (F1), no pole crossed: the -5 - i pole stays 0.166 below the axis, the
   sheet-II poles are reached only through the cut.
 * rho > 0: J0 along the real axis from 0 to b = 0.5 k_p; H1/2 along the ray
   b + t e^{i 60 deg} (first quadrant: nothing to sweep); H2/2 along the real
   axis from b with semicircles over the real branch points (radius
   min(0.05 k, 10 / rho): H2 grows by at most e^10 on them) up to x_B, then
   down the ray x_B + t e^{-i theta_B}. x_B = 1.05 k_p, or, when that ray
   would pass within |k_m|/4 above k_m or below it (small loss angle), the
   point Re k_m + |Im k_m| beyond a lossy k_m (1.05 k_m beyond a real one).
   theta_B = 30 deg (clear of k_m at -45 deg for epsilon = -i s and sea
   water), 60 deg where a sheet-I pole exists (epsilon = -5 - i, whose k_m
   lies left of x_B). The wedge between [x_B, inf) and the ray holds no cut;
   for -5 - i it holds lam_p (at -20 deg from x_B = 1.05 k_p): the real
   axis runs clockwise around the wedge relative to the ray, so
   integral(real axis) = integral(ray) - 2 pi i Res(K_c H2/2, lam_p),
   added with Res = N_c(lam_p) H2(lam_p rho)/2 / D'(lam_p),
   D' = lam (k_p^2 / g_m + k_m^2 / g_p). The ray passes 0.25 from lam_p, the
   arc 0.40; --check compares the residue with a numerical circle integral.
   For the other media the ray passes above k_m by > |k_m|/4 and right of
   the k_p cut at >= 0.05 k_p.

Quadrature
----------
Each leg is cut into pieces no longer than their distance to the nearest
singular point (k_p, k_m, -k_p, -k_m, a sheet-I pole, and 0 on Hankel legs)
and short enough that the exponent and the Bessel factor change by at most 6
over a piece (|d/dlam log| <= rho + |lam| (|zp|/|g_m| + z/|g_p|)); mp.quad
(Gauss-Legendre) integrates each piece at DPS digits. This puts
pieces on every scale the integrand lives on: 1/|k_m|, 1/rho, 1/z, 1/|zp| and
the distances to the singular points. The kernel itself is evaluated with
2 log2(|lam| / min|k|) extra bits, the cancellation of g_p - g_m at large lam.
The extent of each leg is found by sampling it at ratio sqrt 2 from 1e-3 of
its scale to 8 max(|k_p|, |k_m|) plus 200 / (its decay rate): a leg (or its
remainder) is dropped where the sampled integrand times its abscissa stays
below 10^-(DPS+6) of the largest sample; beyond the sampled range each leg's
envelope decays exponentially (e^{-rho Im} for the Hankel halves, e^{-lam
(z - zp)} times e^{rho |Im lam|} for the J0 ray). mp.quad's tolerance is
absolute, so the integrand is divided by that largest sample; a case whose
estimate exceeds 1e-20 relative is recomputed with 12 more digits.

A case is stored only if contours A and B agree per component to 1e-12
relative (floored at 1e-12 of the row's largest component); the agreement is
stored as "xcheck", A's values as "values". Sanity checks (--check): the
Hankel functions against mpmath's, k_m = k_p against the one-medium closed
forms, rows of six_point.json and fast_cases.json (contrast <= 30) on these
contours, the pole sheets, and the residue against a circle integral.
"""

import argparse
import cmath
import json
import math
import multiprocessing
import pathlib
import sys
import time

import mpmath as mp

from make_six_point_reference import one_medium, rel_diff, vquad, write_table

DPS = 32
HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "contrast.json"
TWO_PI = 2 * math.pi

# name: (epsilon, what the medium stands for)
MEDIA = {
    "contrast 1e2": (-1e4j, "epsilon = -i 1e4, |k_m| / k_p = 1e2"),
    "contrast 1e3": (-1e6j, "epsilon = -i 1e6, |k_m| / k_p = 1e3"),
    "contrast 1e4": (-1e8j, "epsilon = -i 1e8, |k_m| / k_p = 1e4"),
    "contrast 1e5": (-1e10j, "epsilon = -i 1e10, |k_m| / k_p = 1e5"),
    "contrast 1e6": (-1e12j, "epsilon = -i 1e12, |k_m| / k_p = 1e6"),
    "sea water": (81 - 71900j, "sea water at 1 MHz, epsilon = 81 - 71900 i"),
    "lossless": (4 + 0j, "lossless lower medium, epsilon = 4, k_m = 2 k_p real"),
    "negative": (-5 - 1j, "negative permittivity, epsilon = -5 - i, surface-wave pole on the "
                 "real axis's sheet"),
}

# (medium, rho, z, zp, family, what the case covers). Families: "close"
# (source within 3e-3 below the interface), "deep" (1e-2 to 0.3 below),
# "interface" (both points on it). For epsilon = -i s every value carries
# about exp(-|k_m| |zp| / sqrt 2): sources are only as deep as keeps it
# above 1e-290.
CASES = [
    ("contrast 1e2", 0.0, 0.1, -1e-3, "close", "rho = 0"),
    ("contrast 1e2", 0.01, 0.0, -1e-4, "close", "small rho, z = 0"),
    ("contrast 1e2", 3.0, 0.05, -2e-3, "close", "large rho"),
    ("contrast 1e2", 0.0, 0.5, -0.3, "deep", "rho = 0, value ~ e^-133"),
    ("contrast 1e2", 0.01, 0.1, -0.2, "deep", "small rho, |k_m| rho ~ 6"),
    ("contrast 1e2", 1.0, 0.2, -0.1, "deep", "rho = 1"),
    ("contrast 1e2", 10.0, 0.0, -0.3, "deep", "rho = 10, z = 0"),
    ("contrast 1e2", 0.01, 0.0, 0.0, "interface", "small rho"),
    ("contrast 1e2", 10.0, 0.0, 0.0, "interface", "rho = 10"),
    ("contrast 1e3", 0.0, 0.1, -1e-3, "close", "rho = 0"),
    ("contrast 1e3", 0.01, 0.0, -1e-4, "close", "small rho, z = 0"),
    ("contrast 1e3", 5.0, 0.2, -3e-3, "close", "large rho"),
    ("contrast 1e3", 0.0, 0.02, -0.1, "deep", "rho = 0, value ~ e^-444"),
    ("contrast 1e3", 2.0, 0.0, -0.03, "deep", "z = 0, value ~ e^-133"),
    ("contrast 1e3", 0.01, 0.0, 0.0, "interface", "small rho"),
    ("contrast 1e3", 1.0, 0.0, 0.0, "interface", "rho = 1"),
    ("contrast 1e4", 0.0, 0.1, -1e-4, "close", "rho = 0"),
    ("contrast 1e4", 0.01, 0.0, -1e-3, "close", "small rho, z = 0, value ~ e^-44"),
    ("contrast 1e4", 3.0, 0.3, -3e-3, "close", "large rho, value ~ e^-133"),
    ("contrast 1e4", 0.0, 0.0, -0.01, "deep", "rho = 0, z = 0, value ~ e^-444"),
    ("contrast 1e4", 1.0, 0.1, -0.012, "deep", "value ~ e^-533"),
    ("contrast 1e4", 0.5, 0.0, 0.0, "interface", "rho = 0.5"),
    ("contrast 1e4", 10.0, 0.0, 0.0, "interface", "rho = 10"),
    ("contrast 1e5", 0.0, 0.1, -1e-3, "close", "rho = 0, value ~ e^-444"),
    ("contrast 1e5", 10.0, 0.0, -1e-4, "close", "rho = 10, z = 0, value ~ e^-44"),
    ("contrast 1e5", 0.01, 0.05, -1e-3, "close", "small rho, value ~ e^-444"),
    ("contrast 1e5", 0.01, 0.0, 0.0, "interface", "small rho"),
    ("contrast 1e5", 0.5, 0.0, 0.0, "interface", "rho = 0.5"),
    ("contrast 1e6", 0.0, 0.1, -1e-4, "close", "rho = 0, value ~ e^-444"),
    ("contrast 1e6", 0.01, 0.0, -1e-4, "close", "small rho, z = 0, value ~ e^-444"),
    ("contrast 1e6", 3.0, 0.2, -1e-4, "close", "large rho, value ~ e^-444"),
    ("contrast 1e6", 0.01, 0.0, 0.0, "interface", "small rho"),
    ("contrast 1e6", 1.0, 0.0, 0.0, "interface", "rho = 1"),
    ("contrast 1e6", 10.0, 0.0, 0.0, "interface", "rho = 10"),
    ("sea water", 0.0, 0.05, -1e-4, "close", "rho = 0"),
    ("sea water", 0.01, 0.0, -1e-3, "close", "small rho, z = 0"),
    ("sea water", 5.0, 0.1, -3e-3, "close", "large rho"),
    ("sea water", 0.0, 0.5, -0.3, "deep", "rho = 0, value ~ e^-357"),
    ("sea water", 1.0, 0.0, -0.1, "deep", "z = 0, value ~ e^-119"),
    ("sea water", 10.0, 0.2, -0.05, "deep", "rho = 10"),
    ("sea water", 0.01, 0.0, 0.0, "interface", "small rho"),
    ("sea water", 1.0, 0.0, 0.0, "interface", "rho = 1"),
    ("sea water", 10.0, 0.0, 0.0, "interface", "rho = 10"),
    ("lossless", 0.0, 0.1, -1e-4, "close", "rho = 0"),
    ("lossless", 0.01, 0.0, -1e-3, "close", "small rho, z = 0"),
    ("lossless", 3.0, 0.05, -2e-3, "close", "large rho"),
    ("lossless", 0.0, 0.5, -0.3, "deep", "rho = 0"),
    ("lossless", 1.0, 0.2, -0.1, "deep", "rho = 1"),
    ("lossless", 10.0, 0.0, -0.3, "deep", "rho = 10, z = 0"),
    ("lossless", 0.01, 0.0, 0.0, "interface", "small rho"),
    ("lossless", 0.5, 0.0, 0.0, "interface", "rho = 0.5"),
    ("lossless", 10.0, 0.0, 0.0, "interface", "rho = 10"),
    ("negative", 0.0, 0.1, -1e-4, "close", "rho = 0"),
    ("negative", 0.01, 0.0, -1e-3, "close", "small rho, z = 0"),
    ("negative", 3.0, 0.05, -2e-3, "close", "large rho, surface wave"),
    ("negative", 0.0, 0.5, -0.3, "deep", "rho = 0"),
    ("negative", 1.0, 0.2, -0.1, "deep", "rho = 1"),
    ("negative", 10.0, 0.0, -0.3, "deep", "rho = 10, z = 0, surface wave"),
    ("negative", 0.01, 0.0, 0.0, "interface", "small rho"),
    ("negative", 0.5, 0.0, 0.0, "interface", "rho = 0.5"),
    ("negative", 10.0, 0.0, 0.0, "interface", "rho = 10, surface wave"),
]


def wavenumbers(medium):
    """k_p and k_m as the doubles a caller passes (the table stores them)."""
    return TWO_PI, complex(TWO_PI * cmath.sqrt(MEDIA[medium][0]))


# ---------------------------------------------------------------- integrand


def gamma(lam, k):
    """The vertical wavenumber on the integration sheet (cuts straight down
    from k, straight up from -k)."""
    return mp.sqrt(mp.j * (k + lam)) * mp.sqrt(-mp.j * (lam - k))


def kernel(lam, kp, km, z, zp):
    """The six K_c at lam, from the plain formulas with the bits that
    g_p - g_m loses at |lam| >> |k| added."""
    big = abs(lam) / min(abs(kp), abs(km))
    extra = 10 + (2 * int(mp.log(big, 2)) if big > 1 else 0)
    with mp.extraprec(extra):
        gp, gm = gamma(lam, kp), gamma(lam, km)
        e = 2 * lam * mp.exp(gm * zp - gp * z)
        k1 = e / (kp * kp * gm + km * km * gp)
        k2 = (gp - gm) * k1
        out = [e / (gp + gm), k1, k2, -gp * k2, -gp * gm * k1, gm * k2]
    return [+v for v in out]


def hankel0(x, kind):
    """H0^(1) (kind 1) or H0^(2) (kind 2) at x with Re x > 0, to the working
    precision. mpmath's own forms J0 +- i Y0 are exact but cost ~ms-s at
    large |Im x|; these are checked against them by --check.

    Large |x|: Hankel's expansion (DLMF 10.17.5-6), whose smallest term,
    ~ e^{-2|x|}, lies below 10^-(dps+5) for |x| > 1.15 (dps + 5). Otherwise
    the power series of J0 and Y0 (DLMF 10.2.2, 10.8.2) with the digits they
    lose to cancellation, (|x| + |Im x|) / ln 10, added.
    """
    dps = mp.mp.dps
    sign = 1 if kind == 1 else -1
    if abs(x) > 1.2 * (dps + 5) * math.log(10) / 2:
        tiny = mp.mpf(10) ** (-dps - 5)
        w = -sign * mp.j / (8 * x)
        term = total = mp.mpc(1)
        k = 0
        while abs(term) > tiny:
            k += 1
            term *= w * (2 * k - 1) ** 2 / k
            total += term
        return mp.sqrt(2 / (mp.pi * x)) * mp.exp(sign * mp.j * (x - mp.pi / 4)) * total
    extra = int((abs(x) + abs(x.imag)) / 2.3) + 10
    with mp.extradps(extra):
        q = -(x / 2) ** 2
        term = j0 = mp.mpc(1)
        harmonic = mp.mpf(0)
        series = mp.mpc(0)
        k = 0
        eps = mp.mpf(10) ** (-dps - extra)
        while True:
            k += 1
            term *= q / (k * k)
            harmonic += mp.mpf(1) / k
            j0 += term
            series -= harmonic * term
            if abs(term) * harmonic < eps:
                break
        y0 = 2 / mp.pi * ((mp.log(x / 2) + mp.euler) * j0 + series)
        out = j0 + sign * mp.j * y0
    return +out


def bessel_j0(x):
    if abs(x) > 1.2 * (mp.mp.dps + 5) * math.log(10) / 2:
        return (hankel0(x, 1) + hankel0(x, 2)) / 2
    return mp.besselj(0, x)


def weight(kind, x):
    """The Bessel factor of a leg at x = lam rho."""
    if kind == "one":
        return mp.mpf(1)
    if kind == "J0":
        return bessel_j0(x)
    return hankel0(x, 1 if kind == "H1" else 2) / 2


# ---------------------------------------------------------------- media


def pole_sheets(kp, km):
    """lam_p (Re > 0) and |D| / (|k_p^2 g_m| + |k_m^2 g_p|) at it on sheet I
    (the roots of gamma) and on sheet II (g_p -> -g_p)."""
    lp = mp.sqrt(kp * kp * km * km / (kp * kp + km * km))
    if lp.real < 0:
        lp = -lp
    gp, gm = gamma(lp, kp), gamma(lp, km)
    scale = abs(kp * kp * gm) + abs(km * km * gp)
    return lp, abs(kp * kp * gm + km * km * gp) / scale, abs(kp * kp * gm - km * km * gp) / scale


def sheet_one_pole(kp, km):
    lp, d1, _ = pole_sheets(kp, km)
    return lp if d1 < mp.mpf(10) ** (-mp.mp.dps // 2) else None


def residue(lam, kp, km, z, zp):
    """Residues of the six K_c at a zero lam of D on sheet I (K0 has none)."""
    gp, gm = gamma(lam, kp), gamma(lam, km)
    e = 2 * lam * mp.exp(gm * zp - gp * z)
    dd = lam * (kp * kp / gm + km * km / gp)
    k1 = e / dd
    k2 = (gp - gm) * k1
    return [mp.mpc(0), k1, k2, -gp * k2, -gp * gm * k1, gm * k2]


# ---------------------------------------------------------------- contours


class Leg:
    """lam(t) = start + t u (a line, t in [0, length], length may be inf) or
    centre + r e^{i (pi - t)} (an arc over centre, t in [0, pi])."""

    def __init__(self, weight, start=0, u=1, length=mp.inf, centre=None, radius=None):
        self.weight, self.start, self.u, self.length = weight, mp.mpc(start), mp.mpc(u), length
        self.centre, self.radius = centre, radius
        if centre is not None:
            self.length = mp.pi

    def lam(self, t):
        if self.centre is None:
            return self.start + t * self.u
        return self.centre + self.radius * mp.expj(mp.pi - t)

    def dlam(self, t):
        if self.centre is None:
            return self.u
        return -mp.j * self.radius * mp.expj(mp.pi - t)

    def describe(self):
        if self.centre is not None:
            return (f"{self.weight} semicircle r={float(self.radius):.3g} "
                    f"over {complex(self.centre):.4g}")
        direction = math.degrees(cmath.phase(complex(self.u)))
        return (f"{self.weight} from {complex(self.start):.4g} dir {direction:.0f} deg"
                f" len {float(self.length):.4g}")


def contour_a(kp, km, rho, z, zp, split="1.25", tent="0.2", lift=3):
    """Legs of contour A and the residue terms it needs (none unless a
    sheet-I pole lies right of the split point). split, tent and lift set a,
    w / k and h rho (at most w) of the route along the axis, so that another
    script can move it."""
    s = z - zp
    if rho == 0 or s >= rho:
        theta = min(mp.pi / 6, mp.atan2(s, rho) / 2)
        return [Leg("one" if rho == 0 else "J0", 0, mp.expj(theta))], []
    real_bp = sorted({kp} | ({km.real} if km.imag == 0 else set()))
    a = mp.mpf(split) * real_bp[-1]
    legs, x = [], mp.mpc(0)
    for k in real_bp:
        w = k * mp.mpf(tent)
        h = min(w, lift / rho)
        for corner in (k - w, k + mp.j * h, k + w):
            legs.append(segment("J0", x, corner))
            x = corner
    legs += [segment("J0", x, a), Leg("H1", a, mp.j)]
    if km.real > a and km.imag < 0:
        ym, xm = km.imag / 2, km.real - km.imag / 2
        legs += [Leg("H2", a, -mp.j, -ym), Leg("H2", a + mp.j * ym, 1, xm - a),
                 Leg("H2", xm + mp.j * ym, -mp.j)]
    else:
        legs.append(Leg("H2", a, -mp.j))
    lp = sheet_one_pole(kp, km)
    if lp is None or lp.real < a:
        return legs, []
    # A sheet-I pole right of a (a medium near the surface-plasmon resonance,
    # whose pole runs out to |lam| ~ k_p / |1 + eps|^(1/2)) lies in the quadrant
    # a Hankel leg sweeps: counter-clockwise between [a, inf) and the H1 line,
    # clockwise between it and the H2 line.
    assert km.real <= a, "contour A's step above k_m must not meet the pole"
    if lp.imag > 0:
        return legs, [(lp, 2 * mp.pi * mp.j, "H1")]
    return legs, [(lp, -2 * mp.pi * mp.j, "H2")]


def segment(weight, p, q):
    return Leg(weight, p, (q - p) / abs(q - p), abs(q - p))


def along_axis(weight, x0, x1, kp, km, rho=0):
    """The real axis from x0 to x1 with semicircles of radius 0.05 k over the
    real branch points between, at most 10 / rho for a Hankel half."""
    legs, x = [], x0
    for k in sorted({kp} | ({km.real} if km.imag == 0 else set())):
        r = min(k / 20, 10 / rho) if rho else k / 20
        if x0 < k < x1:
            legs += [Leg(weight, x, 1, k - r - x), Leg(weight, centre=k, radius=r)]
            x = k + r
    if x1 == mp.inf:
        return legs + [Leg(weight, x, 1)]
    return legs + ([Leg(weight, x, 1, x1 - x)] if x1 - x > x1 * 1e-20 else [])


def contour_b(kp, km, rho, z, zp):
    """Legs of contour B and its residue terms (point, factor, weight)."""
    if rho == 0:
        return along_axis("one", mp.mpf(0), mp.inf, kp, km), []
    b = kp / 2
    lp = sheet_one_pole(kp, km)
    theta = mp.pi / 3 if lp is not None else mp.pi / 6
    xb = kp * mp.mpf("1.05")
    if km.imag == 0:
        xb = max(xb, km.real * mp.mpf("1.05"))
    elif km.real > xb:
        # the ray's height at Re k_m above k_m
        clear = (km.real - xb) * -mp.tan(theta) - km.imag
        if clear < abs(km) / 4:
            xb = km.real - km.imag
    ray = mp.expj(-theta)
    legs = [Leg("J0", 0, 1, b), Leg("H1", b, mp.expj(mp.pi / 3))]
    legs += along_axis("H2", b, xb, kp, km, rho) + [Leg("H2", xb, ray)]
    terms = []
    if lp is not None:
        rel = lp - xb
        if rel.real > 0 and -theta < mp.arg(rel) < 0:
            # the real axis runs clockwise round the wedge relative to the ray
            terms.append((lp, -2 * mp.pi * mp.j, "H2"))
        if 0 < mp.arg(lp - b) < mp.pi / 3:
            # and counter-clockwise round the H1 ray's wedge (a pole far out
            # in the first quadrant, near the surface-plasmon resonance)
            terms.append((lp, 2 * mp.pi * mp.j, "H1"))
    return legs, terms


# ---------------------------------------------------------------- quadrature


def singular_points(kp, km, hankel):
    pts = [kp, km, -kp, -km]
    lp = sheet_one_pole(kp, km)
    if lp is not None:
        pts.append(lp)
    if hankel:
        pts.append(mp.mpc(0))
    return [complex(p) for p in pts]


def seg_distance(a, b, p):
    d = b - a
    if d == 0:
        return abs(p - a)
    t = min(1.0, max(0.0, ((p - a) * d.conjugate()).real / abs(d) ** 2))
    return abs(a + t * d - p)


class Pair:
    # The kernel and its residues at a sheet-I pole, as functions of (lam,
    # k_p, k_m, z, zp); a subclass integrates another family on the same legs.
    kernel = staticmethod(kernel)
    residue = staticmethod(residue)

    def __init__(self, kp, km, rho, z, zp):
        self.kp, self.km = mp.mpf(kp), mp.mpc(km)
        self.rho, self.z, self.zp = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
        self.fkp, self.fkm = complex(kp), complex(km)

    def f(self, leg, t):
        lam = leg.lam(t)
        w = weight(leg.weight, lam * self.rho) * leg.dlam(t)
        return [v * w for v in self.kernel(lam, self.kp, self.km, self.z, self.zp)]

    def rate(self, lam):
        """|d/dlam| of the log of exponent and Bessel factor at lam (double)."""
        gp = cmath.sqrt(1j * (self.fkp + lam)) * cmath.sqrt(-1j * (lam - self.fkp))
        gm = cmath.sqrt(1j * (self.fkm + lam)) * cmath.sqrt(-1j * (lam - self.fkm))
        return float(self.rho) + abs(lam) * (abs(float(self.zp)) / max(abs(gm), 1e-300)
                                             + float(self.z) / max(abs(gp), 1e-300))

    def decay(self, leg):
        """A lower bound of the envelope's exponential rate far out on an
        infinite line leg (see the module docstring)."""
        u, s = complex(leg.u), float(self.z - self.zp)
        rate = s * u.real
        if leg.weight == "H1":
            rate += float(self.rho) * u.imag
        elif leg.weight == "H2":
            rate -= float(self.rho) * u.imag
        elif leg.weight == "J0":
            rate -= float(self.rho) * abs(u.imag)
        return rate

    def extent(self, leg):
        """Samples of |f| t along a line leg: the last abscissa with a
        significant sample, and the largest sample."""
        kmax = max(abs(self.fkp), abs(self.fkm))
        if leg.length == mp.inf:
            top = 8 * kmax + 200 / self.decay(leg)
        else:
            top = float(leg.length)
        t0 = 1e-3 * min(abs(self.fkp), 1 / float(self.rho) if self.rho else math.inf,
                        top)
        ts, t = [], t0
        while t < top:
            ts.append(t)
            t *= math.sqrt(2)
        ts.append(top)
        mags = []
        for t in ts:
            v = self.f(leg, mp.mpf(t))
            mags.append(float(max(abs(c) for c in v)) * t)
        return ts, mags

    def pieces(self, leg, top):
        """[a, b] pieces of a line leg over [0, top]. The decisions are taken
        in doubles; the leg's ends stay exact, so that consecutive legs join
        without a gap."""
        sing = singular_points(self.kp, self.km, leg.weight in ("H1", "H2"))
        start, u = complex(leg.start), complex(leg.u)
        out = []
        stack = [(0.0, float(top))]
        while stack:
            a, b = stack.pop()
            la, lb = start + a * u, start + b * u
            d = min(seg_distance(la, lb, p) for p in sing)
            mid = start + 0.5 * (a + b) * u
            if (b - a > d or (b - a) * self.rate(mid) > 6) and b - a > 1e-9 * float(top):
                m = 0.5 * (a + b)
                stack += [(m, b), (a, m)]
            else:
                out.append((mp.mpf(a), top if b == float(top) else mp.mpf(b)))
        return out

    def integrate(self, legs, terms):
        """The six integrals over the legs plus residue terms, with the
        summed absolute error estimates."""
        plan, scale = [], 0.0
        for leg in legs:
            if leg.centre is not None:
                plan.append((leg, [(mp.pi * i / 4, mp.pi * (i + 1) / 4) for i in range(4)]))
                v = self.f(leg, mp.pi / 2)
                scale = max(scale, float(max(abs(c) for c in v)) * float(leg.radius))
                continue
            ts, mags = self.extent(leg)
            scale = max(scale, max(mags))
            plan.append((leg, ts, mags))
        tiny = scale * 10.0 ** (-mp.mp.dps - 6)
        total, err, used = [mp.mpc(0)] * 6, [mp.mpf(0)] * 6, []
        for entry in plan:
            leg = entry[0]
            if leg.centre is not None:
                parts = entry[1]
            else:
                ts, mags = entry[1], entry[2]
                live = [t for t, m in zip(ts, mags) if m > tiny]
                if not live:
                    continue
                if leg.length != mp.inf and 2 * live[-1] >= ts[-1]:
                    top = leg.length
                else:
                    top = mp.mpf(min(2 * live[-1], ts[-1]))
                parts = self.pieces(leg, top)
            used.append(leg.describe())
            f = lambda t, leg=leg: [c / scale for c in self.f(leg, t)]
            for a, b in parts:
                v, e = vquad(f, [a, b], "gauss-legendre")
                total = [x + y for x, y in zip(total, v)]
                err = [x + y for x, y in zip(err, e)]
        vals = [x * scale for x in total]
        err = [x * scale for x in err]
        for point, factor, kind in terms:
            w = weight(kind, point * self.rho)
            res = self.residue(point, self.kp, self.km, self.z, self.zp)
            vals = [v + factor * r * w for v, r in zip(vals, res)]
            used.append(f"residue at {complex(point):.6g} times {complex(factor):.4g}")
        return vals, err, used


def estimate(vals, err):
    big = max(abs(v) for v in vals)
    return max(e / max(abs(v), 1e-12 * big) for v, e in zip(vals, err))


def six_on(contour, kp, km, rho, z, zp, pair_type=Pair):
    """The six integrals on contour A or B, recomputed with more digits while
    the relative error estimate exceeds 1e-20."""
    pair = pair_type(kp, km, rho, z, zp)
    while True:
        legs, terms = contour(pair.kp, pair.km, pair.rho, pair.z, pair.zp)
        vals, err, used = pair.integrate(legs, terms)
        est = estimate(vals, err)
        if est < 1e-20 or mp.mp.dps > DPS + 36:
            return vals, est, used
        mp.mp.dps += 12


def compute(kp, km, rho, z, zp):
    """Values on contour A, their estimate, the agreement with B, the
    digits used and the two contours' legs."""
    mp.mp.dps = DPS
    va, ea, used_a = six_on(contour_a, kp, km, rho, z, zp)
    dps = mp.mp.dps
    mp.mp.dps = DPS
    vb, eb, used_b = six_on(contour_b, kp, km, rho, z, zp)
    dps = max(dps, mp.mp.dps)
    return va, max(ea, eb), float(rel_diff(vb, va)), dps, used_a, used_b


def table_row(media, medium, family, note, kp, km, rho, z, zp, computed, t0):
    """A stored table's row of a case: its medium (an entry of `media`,
    (epsilon, description)), family and pair, and what `compute` gives of it
    (values, estimate, cross-check, digits, both contours), timed from t0."""
    va, est, xcheck, dps, used_a, used_b = computed
    eps, about = media[medium][:2]
    return {
        "medium": medium, "epsilon": [eps.real, eps.imag], "family": family,
        "k_p": kp, "k_m": [km.real, km.imag], "rho": rho, "z": z, "zp": zp,
        "note": f"{about}; {family}: {note}",
        "values": [[float(x.real), float(x.imag)] for x in map(mp.mpc, va)],
        "quad_error_estimate": float(est), "xcheck": xcheck, "dps": dps,
        "contour_a": used_a, "contour_b": used_b, "seconds": round(time.time() - t0, 1),
    }


def case_row(case):
    medium, rho, z, zp, family, note = case
    kp, km = wavenumbers(medium)
    t0 = time.time()
    return table_row(MEDIA, medium, family, note, kp, km, rho, z, zp,
                     compute(kp, km, rho, z, zp), t0)


# ---------------------------------------------------------------- checks


def check():
    mp.mp.dps = DPS
    print("Hankel functions against mpmath's (relative difference):")
    for x in [mp.mpc("0.03", "0.01"), mp.mpc(3, 10), mp.mpc(20, -20), mp.mpc(44, 2),
              mp.mpc(50, -30), mp.mpc(300, 40), mp.mpc("1e5", -30)]:
        for kind in (1, 2):
            with mp.workdps(60):
                ref = mp.hankel1(0, x) if kind == 1 else mp.hankel2(0, x)
            print(f"  H{kind}({complex(x)}): {float(abs(hankel0(x, kind) - ref) / abs(ref)):.1e}")
    print("Poles: |D| / scale at lam_p on sheet I and on sheet II:")
    for medium in MEDIA:
        kp, km = wavenumbers(medium)
        lp, d1, d2 = pole_sheets(mp.mpf(kp), mp.mpc(km))
        print(f"  {medium:14s} lam_p / k_p = {complex(lp / kp):.12g}: I {float(d1):.1e}, "
              f"II {float(d2):.1e}")
    kp, km = wavenumbers("negative")
    kp, km = mp.mpf(kp), mp.mpc(km)
    lp = sheet_one_pole(kp, km)
    r = mp.mpf("0.05")
    for z, zp in [(0.0, -0.3), (0.2, -0.1)]:
        z, zp = mp.mpf(z), mp.mpf(zp)
        circle = [mp.quad(lambda t, c=c: kernel(lp + r * mp.expj(t), kp, km, z, zp)[c]
                          * r * mp.expj(t), [0, mp.pi, 2 * mp.pi]) / (2 * mp.pi)
                  for c in range(6)]
        print(f"  residue of the -5 - i pole (z={float(z)}, zp={float(zp)}) against a circle "
              f"integral: {float(rel_diff(residue(lp, kp, km, z, zp), circle)):.1e}")
    print("One medium (k_m = k_p) against the closed forms, contours A and B:")
    for rho, z, zp in [(0.0, 0.3, -0.2), (2.0, 0.0, 0.0), (0.5, 0.1, -0.05), (5.0, 0.0, -0.3)]:
        ref = one_medium(TWO_PI, rho, z, zp)
        for contour in (contour_a, contour_b):
            mp.mp.dps = DPS
            v, e, _ = six_on(contour, TWO_PI, complex(TWO_PI), rho, z, zp)
            print(f"  rho={rho} z={z} zp={zp} {contour.__name__}: "
                  f"{float(rel_diff(v, ref)):.1e} (est {e:.0e})")
    print("Rows of the contrast <= 30 tables on these contours (A, B):")
    for table, rows in [("six_point.json", [2, 12, 14, 27, 28]),
                        ("fast_cases.json", [5, 6, 7, 19, 22])]:
        cases = json.loads((HERE / table).read_text())["cases"]
        for i in rows:
            c = cases[i]
            ref = [mp.mpc(*v) for v in c["values"]]
            km = complex(*c["k_m"])
            out = []
            for contour in (contour_a, contour_b):
                mp.mp.dps = DPS
                v, e, _ = six_on(contour, c["k_p"], km, c["rho"], c["z"], c["zp"])
                out.append(f"{float(rel_diff(v, ref)):.1e}")
            print(f"  {table} #{i} k_m={km} rho={c['rho']} z={c['z']} zp={c['zp']}: "
                  f"{', '.join(out)}", flush=True)


class _Numbered:
    """case_row of a numbered case, the number kept (a picklable task of the pool)."""

    def __init__(self, case_row):
        self.case_row = case_row

    def __call__(self, item):
        i, case = item
        return i, self.case_row(case)


def run_cases(case_row, cases, jobs, first=None):
    """case_row of every case on `jobs` processes, started in the order of the
    indices `first` (by default the cases'), each row printed as it comes.
    Returns the rows in the cases' order and those whose two contours
    disagree past 1e-12, which are also printed on stderr."""
    start = range(len(cases)) if first is None else first
    rows = [None] * len(cases)
    with multiprocessing.Pool(jobs) as pool:
        numbered = pool.imap_unordered(_Numbered(case_row), [(i, cases[i]) for i in start])
        for done, (i, row) in enumerate(numbered, 1):
            rows[i] = row
            print(f"{done:3d}/{len(cases)} {row['medium']:17s} {row['family']:9s} "
                  f"rho={row['rho']:<9.3g} z={row['z']:<9.3g} zp={row['zp']:<9.3g} "
                  f"|v|max {max(math.hypot(*v) for v in row['values']):.2e} "
                  f"est {row['quad_error_estimate']:.0e} xcheck {row['xcheck']:.1e} "
                  f"dps {row['dps']} {row['seconds']:.0f}s", flush=True)
    bad = [r for r in rows if not r["xcheck"] <= 1e-12]
    for r in bad:
        print(f"DISAGREE: {r['medium']} {r['family']} rho={r['rho']} z={r['z']} zp={r['zp']} "
              f"xcheck {r['xcheck']:.1e}", file=sys.stderr)
    return rows, bad


def write_rows(path, about, rows, bad, started):
    """The table of the rows that agree, those that do not listed apart."""
    write_table(path, about, [r for r in rows if r not in bad], started,
                disagreements=[{k: r[k] for k in ("medium", "family", "rho", "z", "zp", "xcheck")}
                               for r in bad])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true", help="only run the self-checks")
    ap.add_argument("--jobs", type=int, default=2, help="worker processes (at most 2)")
    ap.add_argument("--only",
                    help="only the cases whose medium contains this text (no file written)")
    args = ap.parse_args()
    if args.check:
        check()
        return
    cases = [c for c in CASES if args.only is None or args.only in c[0]]
    t_all = time.time()
    rows, bad = run_cases(case_row, cases, min(args.jobs, 2))
    if args.only is not None:
        return
    write_rows(OUT, "six interface integrals by mpmath in high-contrast, lossless and "
                    "negative-permittivity lower media, on two contours of "
                    "make_contrast_reference.py (values from contour A; xcheck: agreement "
                    "with contour B)", rows, bad, t_all)

if __name__ == "__main__":
    main()
