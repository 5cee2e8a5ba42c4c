"""Reference values of the reflected families, both points in one medium,
computed with mpmath, and the identities that tie them to the transmitted
(across) family.

Writes tests/reference/reflected.json. Run from the repository root with the
project's venv (four worker processes; --check runs the identity checks only):

    nice .venv/bin/python tests/reference/make_reflected_reference.py [--check] [--jobs 4]

(about 4 minutes for the table, 45 s for --check, with four processes).

Lengths are in wavelengths of the upper medium (k_p = 2 pi), k_m = k_p
sqrt(epsilon); time factor e^{+i omega t}; gamma(lam, k) = sqrt(i (k + lam))
sqrt(-i (lam - k)) with principal roots, g_p = gamma(lam, k_p), g_m likewise,
D = k_p^2 g_m + k_m^2 g_p, G_k(R) = e^{-i k R} / R.

Fields from the interface conditions
------------------------------------
A dipole p in medium s at height h, seen in medium o, c = p / (4 pi eps_s).
Sommerfeld's identity, G_k(R) = int (lam / g) e^{-g |z - h|} J0(lam rho) dlam,
writes the direct wave as plane-wave amplitudes lam / g; each medium adds the
one wave that decays away from the interface, e^{-g_p z} above, e^{+g_m z}
below. Per amplitude, with r the reflected and t the transmitted factor:

Source below (s = m, h <= 0), incident e^{-g_m (z - h)} at z = 0.
 * Vertical dipole, Pi_z: k^2 Pi_z and d Pi_z / dz continuous:
   k_m^2 (1 + r) = k_p^2 t and g_m (r - 1) = -g_p t, so
   r = (k_p^2 g_m - k_m^2 g_p) / D and t = 2 k_m^2 g_m / D.
   Above: Pi_z = c k_m^2 I_1 with K_1 = 2 lam E / D, E = e^{g_m h - g_p z}.
   Below: Pi_z = c [G_m(R) + k_m^2 B1] with
   B1 = lam (k_p^2 g_m - k_m^2 g_p) / (k_m^2 g_m D) Eb, Eb = e^{g_m (z + h)}.
 * Horizontal dipole along x, Pi_x: k^2 Pi_x and k^2 d Pi_x / dz continuous:
   k_m^2 (1 + r) = k_p^2 t and k_m^2 g_m (r - 1) = -k_p^2 g_p t, so
   r = (g_m - g_p) / (g_p + g_m), t = (k_m^2 / k_p^2) 2 g_m / (g_p + g_m).
   Above: Pi_x = c (k_m^2 / k_p^2) I_0, K_0 = 2 lam E / (g_p + g_m).
   Below: Pi_x = c [G_m(R) + B0], B0 = lam (g_m - g_p) / (g_m (g_p + g_m)) Eb.
 * Its Pi_z = c d/dx of amplitudes (lam / g_m) v: k^2 Pi_z continuous gives
   k_m^2 v_m = k_p^2 v_p; div Pi continuous gives
   (1 + r) + g_m v_m = t - g_p v_p, so with k_m^2 - k_p^2 = (g_p - g_m)(g_p + g_m)
   v_p = 2 g_m k_m^2 (g_p - g_m) / (k_p^2 D), v_m = 2 g_m (g_p - g_m) / D.
   Above: Pi_z = c (k_m^2 / k_p^2) dI_2/dx, K_2 = 2 lam (g_p - g_m) E / D.
   Below: Pi_z = c dB2/dx, B2 = 2 lam (g_p - g_m) Eb / D (Pi_z along +z).
 * Height derivatives: B3 = dB2/dz = g_m B2, B5 = dB2/dh = g_m B2,
   B4 = d^2 B1 / dz dh = g_m^2 B1.
Source above (s = p, h >= 0), incident e^{-g_p (h - z)} at z = 0.
 * Vertical: k_p^2 (1 + r) = k_m^2 t, g_p (1 - r) = g_m t:
   r = (k_m^2 g_p - k_p^2 g_m) / D, t = 2 k_p^2 g_p / D.
   Above: Pi_z = c [G_p(R) + k_p^2 A1],
   A1 = lam (k_m^2 g_p - k_p^2 g_m) / (k_p^2 g_p D) Ea, Ea = e^{-g_p (z + h)}.
   Below (observer at z <= 0): Pi_z = c k_p^2 C1, C1 = 2 lam e^{g_m z - g_p h} / D.
 * Horizontal: r = (g_p - g_m) / (g_p + g_m), t = (k_p^2 / k_m^2) 2 g_p / (g_p + g_m):
   above Pi_x = c [G_p(R) + A0], A0 = lam (g_p - g_m) / (g_p (g_p + g_m)) Ea;
   below Pi_x = c (k_p^2 / k_m^2) C0, C0 = 2 lam e^{g_m z - g_p h} / (g_p + g_m).
   Its Pi_z: k_p^2 w_p = k_m^2 w_m, (1 + r) - g_p w_p = t + g_m w_m, so
   w_m = 2 g_p k_p^2 (g_p - g_m) / (k_m^2 D), w_p = 2 g_p (g_p - g_m) / D:
   above Pi_z = c dA2/dx, A2 = 2 lam (g_p - g_m) Ea / D, A3 = dA2/dz = -g_p A2,
   A5 = dA2/dh = -g_p A2, A4 = g_p^2 A1; below Pi_z = c (k_p^2 / k_m^2) dC2/dx,
   C2 = 2 lam (g_p - g_m) e^{g_m z - g_p h} / D, C3 = dC2/dz = g_m C2,
   C5 = dC2/dh = -g_p C2, C4 = d^2 C1 / dz dh = -g_p g_m C1.
So every kernel of the "above" and "below" families as the engine states them
is confirmed. The reversed block C (observer below at z, source above at h)
is the across kernel with the heights exchanged: C_q(rho, z, h) = I_q(rho, h, z)
for q = 0, 1, 2, 4, C3 = I_5(rho, h, z) and C5 = I_3(rho, h, z), and its
prefactors follow the rule with s = p, o = m (c k_p^2 for Pi_z of the
vertical dipole, c k_p^2 / k_m^2 for Pi_x and Pi_z of the horizontal one).

Identities (each follows from the amplitudes above; --check evaluates both
sides with mpmath on contour A, and tests/fast/test_reflected.py with the engine).
At the interface, for a source below at zp (R = sqrt(rho^2 + zp^2),
I_q = I_q(rho, 0, zp), B_q = B_q(rho, 0, zp), d2G = d^2 G / du^2, u = z - zp,
so that d^2 G / dz dzp = -d2G):
    I_0 = G_m + B0                   k_p^2 I_1 = G_m + k_m^2 B1
    I_2 = B2                         k_m^2 I_4 = -d2G_m + k_m^2 B4
    I_5 = B5                         (k_m^2 / k_p^2) (I_0 + I_3) = G_m + B0 + B3.
For a source above at h (I_q = I_q(rho, h, 0), the reversed block read
through the exchange; A_q = A_q(rho, 0, h); G = G_p):
    I_0 = G_p + A0                   k_m^2 I_1 = G_p + k_p^2 A1
    I_2 = A2                         k_p^2 I_4 = -d2G_p + k_p^2 A4
    I_3 = A5                         (k_p^2 / k_m^2) (I_0 + I_5) = G_p + A0 + A3.
(The last: the reversed block's own component 3 is the across row's 5.)
Algebraic: both families depend on the heights through s = z + zp only, so
with R' = sqrt(rho^2 + s^2), across rows I = I(rho, s, 0) for "above" and
I = I(rho, 0, s) for "below", and one_medium's closed forms at R':
    A0 = I_0 - G_p      A1 = (k_m^2 I_1 - G_p) / k_p^2      A2 = I_2
    A3 = I_3            A4 = I_4 + d2G_p / k_p^2            A5 = I_3
    B0 = I_0 - G_m      B1 = (k_p^2 I_1 - G_m) / k_m^2      B2 = I_2
    B3 = I_5            B4 = I_4 + d2G_m / k_m^2            B5 = I_5.
Limits: k_m = k_p makes g_p = g_m and every kernel vanish identically. A
metal-like ground (|k_m| -> oo, g_m ~ i k_m): A0 + G_p = int 2 lam Ea /
(g_p + g_m) J0 -> 0 like k_p / |k_m|, so A0 -> -G_p(R'), k_p^2 A1 -> +G_p(R'),
A4 -> d2G_p(R') / k_p^2 (images of the sign of a perfect conductor), A2, A3,
A5 -> 0. The remainder is O(k_p / |k_m|) off grazing incidence; along the
interface A1's grows with the surface wave, about (k_p / |k_m|) sqrt(k_p rho)
(for epsilon = -1e6 i: 1.1e-2 at rho = 3, 8.9e-2 at rho = 200). Quasi-static
(|k_m| R' << 1, g ~ lam), with w = (k_m^2 - k_p^2) / (k_m^2 + k_p^2):
    k_p^2 A1 -> w / R'     A3 = A5 -> -w / R'     A4 -> (w / k_p^2) (2 s^2 - rho^2) / R'^5
    k_m^2 B1 -> -w / R'    B3 = B5 -> +w / R'     B4 -> -(w / k_m^2) (2 s^2 - rho^2) / R'^5,
each with a relative remainder of order |k_m| R' (the spectrum below
lam ~ |k_m|, where g ~ lam fails). A0, A2 (B0, B2) have no such image: their
quasi-static kernels, (k_m^2 - k_p^2) / (4 lam^2) and w / lam, are not
integrable at lam = 0 and the value is set near lam ~ |k_m|.

Cuts, sheets and poles
----------------------
The contours are those of make_contrast_reference.py (its facts F1 to F5 and
its contours A and B); this script only swaps the kernel, through effective
heights: every family's height factor is exp(g_m zp_e - g_p z_e), with
(z_e, zp_e) = (z + zp, 0) above, (0, z + zp) below and (h, z) for the
reversed block, so the legs, their decay rates and the division into pieces
see the same exponent as for the across family and F2 (Re g_p, Re g_m >= 0 on
every leg) keeps |Ea|, |Eb| <= 1. What the new kernels add:
 * The factors 1 / g_p (A0, A1) and 1 / g_m (B0, B1) are integrable inverse
   square roots at the branch points k_p and k_m, nothing more. Both contours
   stay off the real branch points (A's tents over k_p and a real k_m, B's
   semicircles of radius 0.05 k, the rays from 0 of A), and a lossy k_m lies
   below the axis; no leg passes a branch point closer than its pieces
   resolve (pieces are no longer than their distance to k_p, k_m, -k_p, -k_m).
 * The only poles are the zeros of D, the same D as the across family's, so
   F4 holds unchanged: lam_p^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2); on the
   integration sheet only for epsilon = -5 - i (lam_p = k_p (1.11175 -
   0.02646 i)), on the sheet through the k_p cut for the others (for
   epsilon = 9, lam_p = 0.949 k_p on the real axis of sheet II; for epsilon =
   -i s within k_p / (2 s) of k_p). g_p + g_m has no zero (F3). Contour A
   sweeps no pole; contour B's wedge between [x_B, inf) and its H2 ray holds
   lam_p for -5 - i, and its residue is N_q(lam_p) H2(lam_p rho) / 2 / D'(lam_p),
   D' = lam (k_p^2 / g_m + k_m^2 / g_p), N_q = D K_q (the family's
   numerator; K0, A0 and B0 have none), counted with -2 pi i (the real
   axis runs clockwise round the wedge relative to the ray).
 * A lossless ground (epsilon = 9, k_m = 3 k_p real) has its branch point on
   the axis. A passive medium has Im k_m < 0, so the lossless value is the
   limit Im k_m -> 0-: the branch point approaches the axis from below, the
   cut hangs below it, and the real-axis integral is the one that passes
   above k_m, which is what the tents and semicircles over k_m give (the
   region between them and the axis is swept by no cut in that limit).
Contour A is the real axis with tents over the real branch points and J0,
then Hankel halves on vertical lines (H1 up, H2 down, stepping over a lossy
k_m to the right of it), or a ray from 0 when rho = 0 or s >= rho; contour B
is J0 up to k_p / 2, then H1 on a 60 degree ray and H2 along the axis with
semicircles and down a 30 or 60 degree ray. Neither follows the engine's arch
and steepest-descent rays nor its branch-cut route.

A case is stored when A and B agree to 1e-12 per component (relative, floored
at 1e-12 of the row's largest); the agreement is stored as "xcheck" and A's
values as "values". Families: "above" (z, zp >= 0), "below" (z, zp <= 0),
and "reversed": the observer below at z <= 0 and the source above at zp >= 0,
whose values are C_q of the kernel derived above (not the exchanged across
kernel) for the reciprocity tests.
"""

import argparse
import cmath
import functools
import math
import multiprocessing
import pathlib
import time

import mpmath as mp

import make_contrast_reference as contrast
from make_six_point_reference import rel_diff

DPS = 32
HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "reflected.json"
TWO_PI = 2 * math.pi

# name: (epsilon, what it stands for, a source depth of the "below" cases:
# a few skin depths 1 / |Im k_m| at most)
MEDIA = {
    "dry ground": (4 - 0.4j, "dry ground, epsilon = 4 - 0.4 i", 0.5),
    "wet ground": (30 - 20j, "wet ground, epsilon = 30 - 20 i", 0.3),
    "fresh water": (81 - 0.5j, "fresh water, epsilon = 81 - 0.5 i", 0.5),
    "very lossy ground": (10 - 1000j, "very lossy ground, epsilon = 10 - 1000 i", 0.03),
    "sea water": (81 - 71900j, "sea water at 1 MHz, epsilon = 81 - 71900 i", 3e-3),
    "metal-like": (-1e6j, "metal-like, epsilon = -1e6 i, |k_m| / k_p = 1e3", 1e-3),
    "lossless": (9 + 0j, "lossless ground, epsilon = 9, k_m = 3 k_p real", 0.5),
    "negative": (-5 - 1j, "negative permittivity, epsilon = -5 - i, a surface-wave pole", 0.3),
    "quasi-static": (-1e5j, "epsilon = -1e5 i, |k_m| = 1987: quasi-static where |k_m| R <~ 1",
                     1e-3),
}

# The wide grid of both families: (rho, s_above) and (rho, z, zp as
# fractions of the medium's depth) pairs; rho = 200 (200 wavelengths) on the
# media where it costs least.
FAR = {"dry ground", "sea water", "metal-like", "lossless", "negative"}


def grid(medium):
    """(family, rho, z, zp, note) of one medium."""
    if medium == "quasi-static":
        # |k_m| R' = 1 and 0.05, R' = sqrt(rho^2 + (z + zp)^2); one ordinary pair
        r1, r2 = 1 / 1987.0, 0.05 / 1987.0
        out = []
        for fam, sign in (("above", 1), ("below", -1)):
            out += [
                (fam, 0.6 * r1, sign * 0.5 * r1, sign * 0.3 * r1, "|k_m| R' = 1"),
                (fam, 0.6 * r2, sign * 0.5 * r2, sign * 0.3 * r2, "|k_m| R' = 0.05"),
                (fam, 0.0, sign * r2, 0.0, "rho = 0, |k_m| R' = 0.05"),
                (fam, 0.8 * r1, 0.0, 0.0, "both on the interface, |k_m| rho = 0.8"),
            ]
        return out + [("above", 1.0, 0.05, 0.05, "rho = 1, s = 0.1")]
    d = MEDIA[medium][2]
    depth = lambda f: float(f"{f * d:.12g}")  # fractions of d without rounding residue
    out = [
        ("above", 0.0, 0.3, 0.2, "rho = 0, s = 0.5"),
        ("above", 0.01, 0.0, 0.0, "both on the interface, rho = 0.01"),
        ("above", 1.0, 0.05, 0.05, "rho = 1, s = 0.1"),
        ("above", 5.0, 0.0, 0.02, "source near the interface, rho = 5"),
        ("above", 20.0, 1.2, 0.8, "rho = 20, s = 2"),
        ("below", 0.0, depth(-0.6), depth(-0.4), "rho = 0, s = -d"),
        ("below", 0.01, 0.0, 0.0, "both on the interface, rho = 0.01"),
        ("below", 1.0, 0.0, depth(-0.25), "rho = 1, observer on the interface"),
        ("below", 5.0, depth(-0.1), depth(-0.1), "rho = 5, s = -d / 5"),
    ]
    if medium in FAR:
        out += [("above", 200.0, 0.0, 0.0, "both on the interface, rho = 200"),
                ("below", 200.0, 0.0, 0.0, "both on the interface, rho = 200")]
    return out


# The reversed block: observer below at z <= 0, source above at zp >= 0.
RECIPROCAL = [
    ("dry ground", 0.5, -0.1, 0.2, "rho = 0.5"),
    ("dry ground", 0.0, -0.2, 0.3, "rho = 0"),
    ("wet ground", 2.0, -0.05, 0.1, "rho = 2"),
    ("wet ground", 0.01, 0.0, 0.0, "both on the interface"),
    ("sea water", 1.0, -1e-3, 0.2, "rho = 1"),
    ("metal-like", 0.3, -2e-4, 0.05, "rho = 0.3"),
    ("lossless", 3.0, -0.2, 0.1, "rho = 3"),
    ("lossless", 0.0, -0.3, 0.4, "rho = 0"),
    ("negative", 3.0, -0.05, 0.05, "rho = 3, surface wave"),
    ("negative", 10.0, 0.0, 0.0, "both on the interface, rho = 10"),
]

CASES = [(m, *g) for m in MEDIA for g in grid(m)] + [(m, "reversed", *c) for m, *c in RECIPROCAL]


def wavenumbers(medium):
    return TWO_PI, complex(TWO_PI * cmath.sqrt(MEDIA[medium][0]))


# ---------------------------------------------------------------- kernels


def above_parts(lam, gp, gm, kp, km, e):
    """A0 and the numerators N_q = D A_q of A1..A5 (e = Ea)."""
    n = gp - gm
    a1 = lam * (km * km * gp - kp * kp * gm) / (kp * kp * gp) * e
    a2 = 2 * lam * n * e
    return lam * n / (gp * (gp + gm)) * e, [a1, a2, -gp * a2, gp * gp * a1, -gp * a2]


def below_parts(lam, gp, gm, kp, km, e):
    """B0 and the numerators D B_q of B1..B5 (e = Eb)."""
    b1 = lam * (kp * kp * gm - km * km * gp) / (km * km * gm) * e
    b2 = 2 * lam * (gp - gm) * e
    return lam * (gm - gp) / (gm * (gp + gm)) * e, [b1, b2, gm * b2, gm * gm * b1, gm * b2]


def reversed_parts(lam, gp, gm, kp, km, e):
    """C0 and D C_q of C1..C5, observer below at z, source above at h
    (e = exp(g_m z - g_p h)); C3 = d/dz, C5 = d/dh."""
    c1 = 2 * lam * e
    c2 = (gp - gm) * c1
    return c1 / (gp + gm), [c1, c2, gm * c2, -gp * gm * c1, -gp * c2]


def across_parts(lam, gp, gm, kp, km, e):
    """The across family (the package's I_q), for the identities."""
    c1 = 2 * lam * e
    c2 = (gp - gm) * c1
    return c1 / (gp + gm), [c1, c2, -gp * c2, -gp * gm * c1, gm * c2]


def family_kernel(parts, lam, kp, km, z, zp):
    """The six kernel values at lam, heights effective (E = exp(g_m zp - g_p
    z)), with the bits that g_p - g_m loses at |lam| >> |k| added."""
    big = abs(lam) / min(abs(kp), abs(km))
    with mp.extraprec(10 + (2 * int(mp.log(big, 2)) if big > 1 else 0)):
        gp, gm = contrast.gamma(lam, kp), contrast.gamma(lam, km)
        first, nums = parts(lam, gp, gm, kp, km, mp.exp(gm * zp - gp * z))
        d = kp * kp * gm + km * km * gp
        out = [first] + [v / d for v in nums]
    return [+v for v in out]


def family_residue(parts, lam, kp, km, z, zp):
    """Residues of the six kernels at a zero lam of D on the integration sheet."""
    gp, gm = contrast.gamma(lam, kp), contrast.gamma(lam, km)
    _, nums = parts(lam, gp, gm, kp, km, mp.exp(gm * zp - gp * z))
    dd = lam * (kp * kp / gm + km * km / gp)
    return [mp.mpc(0)] + [v / dd for v in nums]


def pair_type(parts):
    return type(parts.__name__, (contrast.Pair,), {
        "kernel": staticmethod(functools.partial(family_kernel, parts)),
        "residue": staticmethod(functools.partial(family_residue, parts))})


# family: (kernel parts, effective heights (z_e, zp_e) of the pair's (z, zp))
FAMILIES = {
    "above": (pair_type(above_parts), lambda z, zp: (z + zp, 0)),
    "below": (pair_type(below_parts), lambda z, zp: (0, z + zp)),
    "reversed": (pair_type(reversed_parts), lambda z, zp: (zp, z)),
    "across": (pair_type(across_parts), lambda z, zp: (z, zp)),
}


def six(family, contour, kp, km, rho, z, zp):
    """Values, estimate and legs of one family's six integrals on contour A
    or B, starting at DPS digits."""
    kind, heights = FAMILIES[family]
    mp.mp.dps = DPS
    ze, zpe = heights(mp.mpf(z), mp.mpf(zp))
    return contrast.six_on(contour, kp, km, rho, ze, zpe, pair_type=kind)


def case_row(case):
    medium, family, rho, z, zp, note = case
    kp, km = wavenumbers(medium)
    t0 = time.time()
    va, ea, used_a = six(family, contrast.contour_a, kp, km, rho, z, zp)
    dps = mp.mp.dps
    vb, eb, used_b = six(family, contrast.contour_b, kp, km, rho, z, zp)
    computed = (va, max(ea, eb), float(rel_diff(vb, va)), max(dps, mp.mp.dps), used_a, used_b)
    return contrast.table_row(MEDIA, medium, family, note, kp, km, rho, z, zp, computed, t0)


# ---------------------------------------------------------------- identities


def closed(k, rho, s):
    """G_k(R') and d2G = d^2 G / du^2 at u = s, R' = sqrt(rho^2 + s^2)."""
    k, rho, s = mp.mpc(k), mp.mpf(rho), mp.mpf(s)
    R = mp.sqrt(rho**2 + s**2)
    g = mp.exp(-1j * k * R) / R
    d2 = g * ((-k * k + 2j * k / R + 2 / R**2) * s**2 / R**2 - (1j * k + 1 / R) * rho**2 / R**3)
    return g, d2


def relations(kind, kp, km, rho, s, i, f):
    """(name, lhs, rhs, the terms they are formed from) of the identities
    between across row i and family row f (see the module docstring); s the
    height that is not 0."""
    kp2, km2 = mp.mpf(kp) ** 2, mp.mpc(km) ** 2
    if kind == "below":
        g, d2 = closed(km, rho, s)
        return [("I0 = G + B0", i[0], g + f[0], [g, f[0]]),
                ("kp2 I1 = G + km2 B1", kp2 * i[1], g + km2 * f[1], [g, km2 * f[1]]),
                ("I2 = B2", i[2], f[2], []),
                ("km2 I4 = -d2G + km2 B4", km2 * i[4], -d2 + km2 * f[4], [d2, km2 * f[4]]),
                ("I5 = B5", i[5], f[5], []), ("I5 = B3", i[5], f[3], []),
                ("km2/kp2 (I0 + I3) = G + B0 + B3", km2 / kp2 * (i[0] + i[3]), g + f[0] + f[3],
                 [km2 / kp2 * i[0], km2 / kp2 * i[3], g, f[0], f[3]])]
    g, d2 = closed(kp, rho, s)
    return [("I0 = G + A0", i[0], g + f[0], [g, f[0]]),
            ("km2 I1 = G + kp2 A1", km2 * i[1], g + kp2 * f[1], [g, kp2 * f[1]]),
            ("I2 = A2", i[2], f[2], []),
            ("kp2 I4 = -d2G + kp2 A4", kp2 * i[4], -d2 + kp2 * f[4], [d2, kp2 * f[4]]),
            ("I3 = A5", i[3], f[5], []), ("I3 = A3", i[3], f[3], []),
            ("kp2/km2 (I0 + I5) = G + A0 + A3", kp2 / km2 * (i[0] + i[5]), g + f[0] + f[3],
             [kp2 / km2 * i[0], kp2 / km2 * i[5], g, f[0], f[3]])]


def residual(lhs, rhs, terms=()):
    """|lhs - rhs| relative to the largest of the moduli involved."""
    scale = max(abs(t) for t in (lhs, rhs, *terms))
    return float(abs(lhs - rhs) / scale) if scale else 0.0


# (kind, medium, rho, z, zp): the family's pair; the across row is taken at
# (rho, 0, z + zp) for "below" and (rho, z + zp, 0) for "above".
IDENTITY_PAIRS = [
    ("below", "wet ground", 0.7, 0.0, -0.1),
    ("below", "negative", 3.0, 0.0, -0.02),
    ("below", "sea water", 0.3, 0.0, -1e-3),
    ("below", "lossless", 2.0, 0.0, 0.0),
    ("below", "wet ground", 1.0, -0.05, -0.1),
    ("below", "negative", 2.0, -0.1, -0.2),
    ("above", "wet ground", 0.7, 0.0, 0.3),
    ("above", "negative", 3.0, 0.0, 0.1),
    ("above", "sea water", 0.3, 0.0, 0.05),
    ("above", "lossless", 2.0, 0.0, 0.0),
    ("above", "wet ground", 1.0, 0.2, 0.3),
    ("above", "sea water", 0.5, 0.1, 0.05),
]

# The reversed block's components in the across row's order (3 and 5 trade).
SWAP = [0, 1, 2, 5, 4, 3]

# (medium, rho, z <= 0, h >= 0): the reversed block against the across row at
# (rho, h, z) with components 3 and 5 exchanged.
RECIPROCITY_PAIRS = [("wet ground", 0.5, -0.1, 0.2), ("negative", 3.0, -0.05, 0.1),
                     ("lossless", 1.0, 0.0, 0.3)]


def identity_task(task):
    kind, medium, rho, z, zp = task
    kp, km = wavenumbers(medium)
    mp.mp.dps = DPS
    s = mp.mpf(z) + mp.mpf(zp)  # exact: both sides at the same height
    f, _, _ = six(kind, contrast.contour_a, kp, km, rho, z, zp)
    at = (rho, 0, s) if kind == "below" else (rho, s, 0)
    i, _, _ = six("across", contrast.contour_a, kp, km, *at)
    rows = relations(kind, kp, km, rho, s, i, f)
    if kind == "above" and z == 0:
        # the reversed block at (rho, 0, h), by its own kernel
        c, _, _ = six("reversed", contrast.contour_a, kp, km, rho, 0.0, s)
        rows += [(f"C{q} = I{SWAP[q]}(h, 0)", c[q], i[SWAP[q]], []) for q in range(6)]
    return task, [(name, residual(a, b, t)) for name, a, b, t in rows]


def reciprocity_task(task):
    medium, rho, z, h = task
    kp, km = wavenumbers(medium)
    c, _, _ = six("reversed", contrast.contour_a, kp, km, rho, z, h)
    i, _, _ = six("across", contrast.contour_a, kp, km, rho, h, z)
    return task, [("C = I(h, z) with 3 <-> 5", float(rel_diff(c, [i[q] for q in SWAP])))]


def images(kind, medium, rho, z, zp):
    """The family's row (mpmath, contour A) against its metal-like or
    quasi-static images: (component, value, image) triples."""
    kp, km = wavenumbers(medium)
    s = z + zp
    f, _, _ = six(kind, contrast.contour_a, kp, km, rho, z, zp)
    kp2, km2 = mp.mpf(kp) ** 2, mp.mpc(km) ** 2
    R = mp.sqrt(mp.mpf(rho) ** 2 + mp.mpf(s) ** 2)
    if medium == "metal-like":
        g, d2 = closed(kp, rho, s)
        return [("A0", f[0], -g), ("kp2 A1", kp2 * f[1], g), ("kp2 A4", kp2 * f[4], d2)]
    w = (km2 - kp2) / (km2 + kp2)
    dd = (2 * mp.mpf(s) ** 2 - mp.mpf(rho) ** 2) / R**5
    if kind == "above":
        return [("kp2 A1", kp2 * f[1], w / R), ("A3", f[3], -w / R), ("A5", f[5], -w / R),
                ("kp2 A4", kp2 * f[4], w * dd)]
    return [("km2 B1", km2 * f[1], -w / R), ("B3", f[3], w / R), ("B5", f[5], w / R),
            ("km2 B4", km2 * f[4], -w * dd)]


# (kind, medium, rho, z, zp, bound on the relative distance from the images):
# k_p / |k_m| = 1e-3 off grazing incidence for the metal-like ground (along
# the interface its surface wave adds about 2.5e-3 sqrt(k_p rho)), twice
# |k_m| R' in the quasi-static range.
LIMIT_PAIRS = [
    ("above", "metal-like", 0.5, 0.1, 0.2, 1e-2),
    ("above", "metal-like", 2.0, 0.5, 1.0, 1e-2),
    ("above", "quasi-static", 6e-6, 5e-6, 3e-6, 4e-2),
    ("below", "quasi-static", 6e-6, -5e-6, -3e-6, 4e-2),
    ("above", "quasi-static", 6e-5, 5e-5, 3e-5, 4e-1),
    ("below", "quasi-static", 6e-5, -5e-5, -3e-5, 4e-1),
]


def limit_task(task):
    kind, medium, rho, z, zp, bound = task
    return task, [(name, residual(v, img)) for name, v, img in images(kind, medium, rho, z, zp)]


def one_medium_task(task):
    """With k_m = k_p every kernel vanishes identically: its largest modulus
    at points on and off the axis, relative to the direct wave's lam / g."""
    kind, rho, z, zp = task
    mp.mp.dps = DPS
    family, heights = FAMILIES[kind]
    ze, zpe = heights(mp.mpf(z), mp.mpf(zp))
    k = mp.mpf(TWO_PI)
    out = []
    for lam in (mp.mpf("0.3"), k * mp.mpc("1.5", "0.2"), k * mp.mpc("0.9", "-0.1"), 10 * k):
        direct = abs(lam / contrast.gamma(lam, k))
        out.append(max(abs(v) for v in family.kernel(lam, k, mp.mpc(k), ze, zpe)) / direct)
    return task, [("k_m = k_p: max |kernel| / |lam / g|", float(max(out)))]


# Identities that hold exactly: far above the values' own 1e-20 estimates,
# far below any wrong sign or factor.
EXACT = 1e-15


def check(jobs):
    """Every identity on its pairs with mpmath; fails on the first one that
    does not hold."""
    tasks = ([(identity_task, t) for t in IDENTITY_PAIRS]
             + [(reciprocity_task, t) for t in RECIPROCITY_PAIRS]
             + [(limit_task, t) for t in LIMIT_PAIRS]
             + [(one_medium_task, t)
                for t in [("above", 1.0, 0.1, 0.2), ("below", 0.5, 0.0, -0.1)]])
    bad = []
    with multiprocessing.Pool(jobs) as pool:
        for (fn, _), (task, rows) in zip(tasks, pool.imap(run_task, tasks)):
            bound = task[-1] if fn is limit_task else EXACT
            print(f"{fn.__name__[:-5]:12s} {task}", flush=True)
            for name, r in rows:
                flag = "" if r <= bound else "  FAILS"
                print(f"    {name:40s} {r:.1e}{flag}", flush=True)
                if r > bound:
                    bad.append((task, name, r))
    assert not bad, bad


def run_task(item):
    fn, task = item
    return fn(task)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true", help="only run the identity checks")
    ap.add_argument("--jobs", type=int, default=4, help="worker processes (at most 4)")
    ap.add_argument("--only", help="only the cases whose medium or family contains this text "
                    "(no file written)")
    args = ap.parse_args()
    jobs = min(args.jobs, 4)
    if args.check:
        check(jobs)
        return
    cases = [c for c in CASES if args.only is None or args.only in c[0] or args.only == c[1]]
    t_all = time.time()
    rows, bad = contrast.run_cases(case_row, cases, jobs)
    if args.only is not None:
        return
    contrast.write_rows(OUT, "the reflected families (above: both points in the upper medium; "
                        "below: both in the lower one) and the reversed block (observer below, "
                        "source above) by mpmath, on the two contours of "
                        "make_contrast_reference.py (values from contour A; xcheck: agreement "
                        "with contour B); see make_reflected_reference.py", rows, bad, t_all)

if __name__ == "__main__":
    main()
