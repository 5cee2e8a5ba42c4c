"""Write the fast engine's Bessel and Hankel constants as a C++ header.

Generates src/near_interface/_fast_bessel_tables_inline.hpp. Run from the
repository root with any Python that has mpmath 1.4 or later:

    .venv/bin/python tools/make_fast_bessel_tables.py

The output is deterministic: a second run rewrites the header byte for byte,
and tests/fast/test_fast_bessel.py fails when the committed header differs from
what this script writes. Everything runs at DPS decimal digits; each constant
is then rounded once to the nearest double.

What it holds (the methods are described in _fast_bessel_inline.hpp):
- the power series of J0 and of the rest of H0^(1) = J0 + i Y0 (DLMF 10.8.2):
  1/(k!)^2 and H_k/(k!)^2, H_k = 1 + 1/2 + ... + 1/k;
- the S-fraction of Hankel's factor g(z) = sqrt(pi z / 2) e^{-i(z - pi/4)}
  H0^(1)(z) in tau = -i / (2 z): the asymptotic series of g (DLMF 10.17.5) is
  sum_k c_k tau^k with c_k = ((1/2)_k)^2 / k!, the moments of a positive
  measure (Hankel's integral of H0^(1) as a Laplace transform, Watson,
  A Treatise on the Theory of Bessel Functions, 7.2, written as a Stieltjes
  transform), so g = 1 / (1 - a_1 tau / (1 - a_2 tau / ...)) with
  every a_k > 0, from the quotient-difference algorithm (Henrici, Applied and
  Computational Complex Analysis II, 12.6); its convergents of depth DEPTHS
  as the inverses of their numerators' and denominators' roots, all real and
  positive, so that the C++ side forms them as products;
- two grids of Taylor centres: H0^(1) and its derivative at the centres of
  the cells of side GRID_STEP over [0, 8) x [-1, 8), J0 and its derivative at
  the centres over [0, 16) x [-1/4, 7/4) (real centres on the first row, so
  that real arguments stay real), with the number of Taylor terms each cell
  needs: the fewest whose remainder is at most TAIL of the function's scale
  (|H0^(1)|, or the modulus of (J0, J1)) on a dense sample of the part of the
  cell that is used (for H0^(1) the part with 1.5 <= |x| < 8).
"""

import pathlib

import mpmath as mp

DPS = 40
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "src" / "near_interface" / "_fast_bessel_tables_inline.hpp"

SERIES_TERMS = 12  # |x| < 1.5: |x / 2|^24 / (12!)^2 < 1e-20
# Depths of the S-fraction's convergents: 24 from |x| >= 8 on, 20 from 10, 16
# from 12, 12 from 20 (each 6e-16 or better against mpmath from there on).
DEPTHS = (24, 20, 16, 12)
GRID_STEP = 0.5
H_COLUMNS, H_ROWS, H_IM0 = 16, 18, -1.0  # cells over [0, 8) x [-1, 8)
H_INNER, H_OUTER = 1.5, 8.0  # the grid serves 1.5 <= |x| < 8
J_COLUMNS, J_ROWS, J_IM0 = 32, 4, -0.25  # cells over [0, 16) x [-1/4, 7/4)
TAIL = mp.mpf("1e-17")
MAX_TERMS = 48


def harmonic(k):
    return mp.fsum(mp.mpf(1) / j for j in range(1, k + 1))


def series_coefficients():
    """(1/(k!)^2, H_k/(k!)^2) for k < SERIES_TERMS."""
    inv = [1 / mp.factorial(k) ** 2 for k in range(SERIES_TERMS)]
    return inv, [harmonic(k) * v for k, v in enumerate(inv)]


def _quotient_difference(n):
    c = [mp.rf(mp.mpf(1) / 2, k) ** 2 / mp.factorial(k) for k in range(n + 1)]
    # Quotient-difference table: q[k][m], e[k][m]; a_{2k-1} = q_k^(0), a_{2k} = e_k^(0).
    e_prev = [mp.mpf(0)] * (n + 1)
    q = [c[m + 1] / c[m] for m in range(n)]
    a = []
    while len(a) < max(DEPTHS):
        e = [q[m + 1] - q[m] + e_prev[m + 1] for m in range(len(q) - 1)]
        a += [q[0], e[0]]
        q = [q[m + 1] * e[m + 1] / e[m] for m in range(len(e) - 1)]
        e_prev = e
    return a[:max(DEPTHS)]


def fraction_coefficients():
    """a_1 .. a_24 of the S-fraction of sum_k c_k tau^k."""
    n = 2 * max(DEPTHS) + 2
    # The table loses about a digit per column to cancellation: it runs at
    # ten times DPS.
    with mp.workdps(10 * DPS):
        return [+x for x in _quotient_difference(n)]


def convergent(a, depth):
    """Numerator and denominator of the depth-th convergent of 1 / (1 - a_1 tau
    / (1 - a_2 tau / ...)), ascending powers of tau: A_k = A_{k-1} - a_k tau
    A_{k-2}, likewise B_k, from A_0 = 1, A_{-1} = 0, B_0 = B_{-1} = 1."""
    def step(cur, prev, ak):
        out = cur + [mp.mpf(0)] * (len(prev) + 1 - len(cur))
        for i, v in enumerate(prev):
            out[i + 1] -= ak * v
        return out

    num, num_prev, den, den_prev = [mp.mpf(1)], [mp.mpf(0)], [mp.mpf(1)], [mp.mpf(1)]
    for ak in a[:depth]:
        num, num_prev = step(num, num_prev, ak), num
        den, den_prev = step(den, den_prev, ak), den
    while num[-1] == 0:
        num.pop()
    return num, den


def taylor(f0, f1, c, n):
    """Taylor coefficients about c of the solution of z f'' + f' + z f = 0
    with f(c) = f0, f'(c) = f1: c (m+2)(m+1) b_{m+2} = -(m+1)^2 b_{m+1} - c b_m
    - b_{m-1}, the recurrence the C++ side runs too."""
    b = [f0, f1]
    for m in range(n - 2):
        prev = b[m - 1] if m >= 1 else 0
        b.append(-((m + 1) ** 2 * b[m + 1] + c * b[m] + prev) / (c * (m + 2) * (m + 1)))
    return b


def terms_needed(b, points):
    """Fewest terms, at least 2, whose remainder, sum_{n >= N} b_n u^n summed
    to the end of b, is at most TAIL s at every (u, s) given; 0 when none is
    given (an unused cell)."""
    worst = 0
    for u, s in points:
        terms, p = [], mp.mpc(1)
        for bn in b:
            terms.append(bn * p)
            p *= u
        tail, need = mp.mpc(0), 2
        for n in range(len(b) - 1, -1, -1):
            tail += terms[n]
            if abs(tail) > TAIL * s:
                need = n + 1
                break
        worst = max(worst, need)
    return worst


def cell_samples(c, used):
    """Points of the cell of centre c that `used` keeps: a 5 x 5 lattice with
    its edges (the remainder, analytic, is largest on the boundary of the
    part used) and, where the cell meets the circle |x| = H_INNER, 16 points
    of that circle."""
    h = mp.mpf(GRID_STEP) / 2
    pts = [c + mp.mpc(-h + i * h / 2, -h + j * h / 2) for i in range(5) for j in range(5)]
    for k in range(-8, 9):
        p = mp.mpf(H_INNER) * mp.expj(k * mp.pi / 16)
        if abs(p.real - c.real) <= h and abs(p.imag - c.imag) <= h:
            pts.append(p)
    return [p for p in pts if used(p)]


def in_hankel_annulus(p):
    return mp.mpf(H_INNER) ** 2 <= abs(p) ** 2 < mp.mpf(H_OUTER) ** 2


def hankel_grid():
    """Per cell, row-major from the lowest row: (H0^(1)(c), H0^(1)'(c), terms)."""
    cells = []
    for j in range(H_ROWS):
        for i in range(H_COLUMNS):
            c = mp.mpc((i + 0.5) * GRID_STEP, H_IM0 + (j + 0.5) * GRID_STEP)
            f0, f1 = mp.hankel1(0, c), -mp.hankel1(1, c)
            pts = cell_samples(c, in_hankel_annulus)
            b = taylor(f0, f1, c, MAX_TERMS)
            n = terms_needed(b, [(p - c, abs(mp.hankel1(0, p))) for p in pts])
            cells.append((f0, f1, n))
    return cells


def bessel_grid():
    """Per cell, row-major from the real row: (J0(c), J0'(c), terms)."""
    cells = []
    for j in range(J_ROWS):
        for i in range(J_COLUMNS):
            c = mp.mpc((i + 0.5) * GRID_STEP, J_IM0 + (j + 0.5) * GRID_STEP)
            f0, f1 = mp.besselj(0, c), -mp.besselj(1, c)
            b = taylor(f0, f1, c, MAX_TERMS)
            pts = [(p - c, mp.sqrt(abs(mp.besselj(0, p)) ** 2 + abs(mp.besselj(1, p)) ** 2))
                   for p in cell_samples(c, lambda p: True)]
            cells.append((f0, f1, terms_needed(b, pts)))
    return cells


CXX_HEAD = """\
// Constants of the fast engine's Bessel and Hankel functions
// (_fast_bessel_inline.hpp describes the methods that read them).
//
// Generated by tools/make_fast_bessel_tables.py; do not edit by hand. Change
// the script and run it again (tests/fast/test_fast_bessel.py checks that this
// file is the script's output). Each constant is the double nearest to its
// value computed at {dps} digits, printed so that it reads back exactly.
#pragma once

namespace zev_fast {{

// Power series of J0 and of the rest of H0^(1) (DLMF 10.8.2), in w = -x^2/4:
// J0 = sum_k ZEV_J0_SERIES[k] w^k, sum_k ZEV_Y0_SERIES[k] w^k with
// ZEV_J0_SERIES[k] = 1/(k!)^2 and ZEV_Y0_SERIES[k] = H_k/(k!)^2.
inline constexpr int ZEV_SERIES_TERMS = {series_terms};
{j0_series}
{y0_series}

// Convergents of depth 24, 20, 16 and 12 of the S-fraction of Hankel's
// factor g = sqrt(pi x / 2) e^{{-i(x - pi/4)}} H0^(1)(x) in tau = -i / (2 x),
// g = 1 / (1 - a_1 tau / (1 - a_2 tau / ...)) with every a_k > 0: each as
// NUM(tau) / DEN(tau) with NUM = prod_i (1 - w_i tau) over ZEV_FRACTIONd_NUM
// and DEN likewise, w_i the inverses of the polynomials' real positive roots.
{fraction}

// Taylor centres: cell (i, j) of a grid of side ZEV_GRID_STEP has its centre
// at ((i + 1/2) step, im0 + (j + 1/2) step) and is entry j columns + i. Per
// cell the function and its derivative there (re, im, re, im) and the number
// of Taylor terms that meet 1e-17 of the function's scale on the part of the
// cell that is used (0: unused).
inline constexpr double ZEV_GRID_STEP = {step};
inline constexpr int ZEV_H_COLUMNS = {h_columns}, ZEV_H_ROWS = {h_rows};
inline constexpr double ZEV_H_IM0 = {h_im0};
inline constexpr int ZEV_J_COLUMNS = {j_columns}, ZEV_J_ROWS = {j_rows};
inline constexpr double ZEV_J_IM0 = {j_im0};
"""


def cxx_doubles(decl, values, per_row=3):
    items = [repr(float(v)) for v in values]
    rows = [", ".join(items[i:i + per_row]) for i in range(0, len(items), per_row)]
    return f"inline constexpr {decl} = {{\n" + ",\n".join("    " + r for r in rows) + ",\n};"


def cxx_grid(name, what, cells):
    """The centres' values and the term counts of one grid."""
    rows = ["    {" + ", ".join(repr(float(v)) for v in (f0.real, f0.imag, f1.real, f1.imag))
            + "}," for f0, f1, _ in cells]
    terms = [str(n) for _, _, n in cells]
    term_rows = [", ".join(terms[i:i + 16]) for i in range(0, len(terms), 16)]
    return (f"// {what}\n"
            f"inline constexpr double {name}_CENTRES[{len(cells)}][4] = {{\n"
            + "\n".join(rows) + "\n};\n"
            f"inline constexpr int {name}_TERMS[{len(cells)}] = {{\n"
            + ",\n".join("    " + r for r in term_rows) + ",\n};\n")


def inverse_roots(poly):
    """1/r for the roots r of a polynomial (ascending coefficients, constant
    term 1), which for these convergents are real and positive (the zeros and
    poles of the Pade approximants of a Stieltjes series lie on its cut),
    ascending; the polynomial is then prod (1 - tau / r)."""
    with mp.workdps(2 * DPS):
        roots = mp.polyroots(poly, maxsteps=500, extraprec=10 * mp.mp.prec, asc=True)
    for r in roots:
        if not (mp.im(r) == 0 and mp.re(r) > 0):
            raise ArithmeticError(f"root {r} is not real and positive")
    return sorted(1 / mp.re(r) for r in roots)


def fraction_text():
    a = fraction_coefficients()
    out = []
    for depth in DEPTHS:
        num, den = convergent(a, depth)
        for part, poly in (("NUM", num), ("DEN", den)):
            w = inverse_roots(poly)
            out.append(cxx_doubles(f"double ZEV_FRACTION{depth}_{part}[{len(w)}]", w))
    return "\n".join(out)


def header_text():
    """The header's full text."""
    with mp.workdps(DPS):
        inv, harm = series_coefficients()
        text = CXX_HEAD.format(
            dps=DPS, series_terms=SERIES_TERMS,
            j0_series=cxx_doubles(f"double ZEV_J0_SERIES[{SERIES_TERMS}]", inv),
            y0_series=cxx_doubles(f"double ZEV_Y0_SERIES[{SERIES_TERMS}]", harm),
            fraction=fraction_text(),
            step=repr(GRID_STEP), h_columns=H_COLUMNS, h_rows=H_ROWS, h_im0=repr(H_IM0),
            j_columns=J_COLUMNS, j_rows=J_ROWS, j_im0=repr(J_IM0))
        text += "\n" + cxx_grid("ZEV_H", "H0^(1) and its derivative, for 1.5 <= |x| < 8.",
                                 hankel_grid())
        text += "\n" + cxx_grid("ZEV_J", "J0 and its derivative, for 0 <= Re x < 16 and "
                                 "-1/4 <= Im x < 7/4.", bessel_grid())
    return text + "\n}  // namespace zev_fast\n"


def main():
    OUT.write_text(header_text())
    print(f"wrote {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
