// Bessel J0, Hankel H0^(1) and H0^(2) and the vertical wavenumber of the fast
// engine, for the arguments its contours meet, at a few ulp and a fraction of
// the cost of a general-purpose routine (benchmarks/fast_special_calls.cpp,
// one core: H0 23 to 45 ns a call against xsf's 177 to 387, J0 16 to 40
// against 72 to 191 for zev_contour::bessel_j0_j1x, gamma 4.3 against 31 for
// gamma_cut).
//
// Conventions
// - Arguments x = lam rho are dimensionless; gamma_fast takes lam and k in the
//   inverse of the caller's length unit.
// - Errors are relative to the function's scale: |H0^(1)(x)| for the Hankel
//   functions, sqrt(|J0|^2 + |J1|^2) for J0 (so absolute at J0's zeros).
//   Against mpmath over the engine's ranges (tests/fast/test_fast_bessel.py) the
//   worst seen is 4.6 eps for H0 and 2.3 eps for J0.
// - Numerics never report errors: NaN in gives NaN out. Outside the ranges
//   below the callers fall back to the general routines.
//
// Methods for H0^(1)(x), Re x >= 0 and Im x >= -1 (H0^(2)(x) is
// conj(H0^(1)(conj x)), DLMF 10.11.9):
// - |x| < 1.5: the power series of J0 and Y0 (DLMF 10.8.2), 12 terms in
//   w = -x^2/4, with the real part of 1 + (2i/pi)(ln(x/2) + gamma) formed as
//   (2/pi) atan2(Re x, Im x), so that it does not cancel where x nears the
//   imaginary axis (there H0^(1) decays like e^-|x| while J0 grows).
// - 1.5 <= |x| < 8: a Taylor series about the centre of the grid cell
//   (side 1/2) that holds x. H0^(1) solves x f'' + f' + x f = 0, so its
//   Taylor coefficients follow from the value and derivative at the centre
//   (tools/make_fast_bessel_tables.py, from mpmath) by the recurrence
//   c (m+2)(m+1) b_{m+2} = -(m+1)^2 b_{m+1} - c b_m - b_{m-1}; the wanted
//   solutions dominate it, so it runs forward (at compile time). The series
//   converges within |x - c| < |c| and each cell keeps the 14 to 29 terms it
//   needs; |x - c| <= 0.36 bounds the cancellation to e^0.72.
// - |x| >= 8: Hankel's form H0^(1) = sqrt(2/(pi x)) e^{i(x - pi/4)} g(x)
//   (DLMF 10.17.5). Hankel's integral makes g a Stieltjes function of
//   tau = -i/(2x), its asymptotic series (exact to rounding only from |x|
//   ~ 25 on) the moments of a positive measure: its S-fraction converges off
//   the negative imaginary axis, and from |x| = 8 on its convergents of depth
//   24 down to 12, as |x| grows, are exact to rounding. Each convergent is
//   NUM(tau) / DEN(tau) with both polynomials' roots real and positive, so
//   they are formed as products of factors 1 - tau / root, none smaller than
//   1 in modulus for Im x >= 0 (Re tau <= 0) and than 0.7 for the Im x >= -1
//   met here: nothing cancels, and one division ends it.
// Method for J0 (even, and J0(conj x) = conj J0(x), so x is taken to the
// first quadrant): Taylor series on a grid over 0 <= Re x < 16, Im x < 7/4
// (13 or 14 terms, real centres on the real axis so that real arguments stay
// real), (H0^(1) + H0^(2)) / 2 by the fraction beyond (DLMF 10.4.4).
// The vertical wavenumber: one square root of gamma^2 = lam^2 - k^2 with the
// sign of gamma_cut's product of two (see gamma_fast).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "_bessel_inline.hpp"
#include "_branch_cut_inline.hpp"
#include "_fast_bessel_tables_inline.hpp"
#include "_fast_lanes_inline.hpp"
#include "_kernel_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;

// sqrt(v) on the principal branch exactly as std::sqrt takes it (the cut along
// the negative real axis, the side chosen by the sign of Im v, signed zero
// included), for n2 = |v|^2 between 1e-300 and 1e300, where the square
// neither overflows nor loses digits to underflow: sqrt(n2) stands in for
// hypot, within about an ulp.
inline cd zev_sqrt_in_range(const cd& v, double n2) {
    const double re = v.real(), im = v.imag(), r = std::sqrt(n2);
    if (re >= 0.0) {
        const double t = std::sqrt(0.5 * (r + re));
        return {t, 0.5 * im / t};
    }
    const double t = std::sqrt(0.5 * (r - re));
    return {0.5 * std::fabs(im) / t, std::copysign(t, im)};
}

inline bool zev_in_range(double n2) { return n2 > 1e-300 && n2 < 1e300; }

// sqrt(v) as std::sqrt takes it; without hypot where |v|^2 is in range.
inline cd zev_sqrt(const cd& v) {
    const double n2 = v.real() * v.real() + v.imag() * v.imag();
    return zev_in_range(n2) ? zev_sqrt_in_range(v, n2) : std::sqrt(v);
}

// gamma(lam, k) of zev_branch::gamma_cut, sqrt(a) sqrt(b) with a = i (k +
// lam) and b = -i (lam - k) formed as there, from one root: sqrt(a) sqrt(b)
// = sigma sqrt(ab), sigma = -1 exactly where arg a + arg b leaves (-pi, pi],
// that is where a and b lie on one side of the real axis and ab on the same
// side (the sides read from the sign bits, as std::sqrt reads them, so that
// on either cut the sheet is gamma_cut's). Where sqrt(ab) changes sign across
// the negative real axis, sigma changes with it, on the same computed Im ab:
// gamma stays continuous there. Where |ab|^2 is out of range, the two roots.
// Within rounding of gamma_cut.
inline cd gamma_fast(const cd& lam, const cd& k) {
    const cd a = (k + lam) * zev_branch::ZEV_BRANCH_J;
    const cd b = (lam - k) * (-zev_branch::ZEV_BRANCH_J);
    const cd ab = a * b;
    const double n2 = ab.real() * ab.real() + ab.imag() * ab.imag();
    if (!zev_in_range(n2)) return zev_sqrt(a) * zev_sqrt(b);
    const cd g = zev_sqrt_in_range(ab, n2);
    const bool upper = !std::signbit(a.imag());
    return upper == !std::signbit(b.imag()) && std::signbit(ab.imag()) == upper ? -g : g;
}

// gamma_fast on four lanes, lam = (lr[l], li[l]) for l < 4, into (gr[l],
// gi[l]): the same operations in the same order, so that every lane is
// gamma_fast's value to the last bit (signed zeros included) where |ab|^2 is
// in range; gamma_fast itself takes the other lanes.
inline void gamma_fast4(const double* lr, const double* li, const cd& k, double* gr,
                        double* gi) {
    const __m256d x = _mm256_loadu_pd(lr), y = _mm256_loadu_pd(li);
    const __m256d kr = _mm256_set1_pd(k.real()), ki = _mm256_set1_pd(k.imag());
    const __m256d zero = _mm256_setzero_pd(), neg_zero = _mm256_set1_pd(-0.0);
    const __m256d half = _mm256_set1_pd(0.5);
    // a = (k + lam) i and b = (lam - k) (-i) as the complex products form
    // them: (sr 0 - si 1, sr 1 + si 0) and (dr (-0) - di (-1), dr (-1) + di (-0)).
    const __m256d sr = _mm256_add_pd(kr, x), si = _mm256_add_pd(ki, y);
    const __m256d ar = _mm256_sub_pd(_mm256_mul_pd(sr, zero), si);
    const __m256d ai = _mm256_add_pd(sr, _mm256_mul_pd(si, zero));
    const __m256d dr = _mm256_sub_pd(x, kr), di = _mm256_sub_pd(y, ki);
    const __m256d br = _mm256_add_pd(_mm256_mul_pd(dr, neg_zero), di);
    const __m256d bi = _mm256_add_pd(_mm256_xor_pd(dr, neg_zero), _mm256_mul_pd(di, neg_zero));
    const __m256d pr = _mm256_fmsub_pd(ar, br, _mm256_mul_pd(ai, bi));
    const __m256d pi = _mm256_fmadd_pd(ar, bi, _mm256_mul_pd(ai, br));
    const __m256d n2 = _mm256_fmadd_pd(pr, pr, _mm256_mul_pd(pi, pi));
    // zev_sqrt_in_range(ab, n2): t from r + |Re ab| and, for the other
    // component, Im ab / (2 t), the two placed by the sign of Re ab.
    const __m256d r = _mm256_sqrt_pd(n2);
    const __m256d abs_pr = _mm256_andnot_pd(neg_zero, pr);
    const __m256d t = _mm256_sqrt_pd(_mm256_mul_pd(half, _mm256_add_pd(r, abs_pr)));
    const __m256d v = _mm256_div_pd(_mm256_mul_pd(half, pi), t);
    const __m256d right = _mm256_cmp_pd(pr, zero, _CMP_GE_OQ);
    const __m256d im_sign = _mm256_and_pd(pi, neg_zero);
    const __m256d g_re = _mm256_blendv_pd(_mm256_andnot_pd(neg_zero, v), t, right);
    const __m256d g_im = _mm256_blendv_pd(_mm256_or_pd(t, im_sign), v, right);
    // -g where a and b lie on one side of the real axis and ab on the other
    // (the sign bits of their imaginary parts).
    const __m256d sa = _mm256_and_pd(ai, neg_zero), sb = _mm256_and_pd(bi, neg_zero);
    const __m256d flip = _mm256_andnot_pd(_mm256_xor_pd(sa, sb), _mm256_xor_pd(im_sign, sa));
    _mm256_storeu_pd(gr, _mm256_xor_pd(g_re, flip));
    _mm256_storeu_pd(gi, _mm256_xor_pd(g_im, flip));
    alignas(32) double n2s[4];
    _mm256_store_pd(n2s, n2);
    for (int l = 0; l < 4; ++l)
        if (!zev_in_range(n2s[l])) {
            const cd g = gamma_fast(cd(lr[l], li[l]), k);
            gr[l] = g.real();
            gi[l] = g.imag();
        }
}

// Taylor coefficients of the grid cells, built from the tables' centres by
// the recurrence of the opening block: re[k][n], im[k][n] of cell k, terms
// 0 .. TERMS-1 (past the cell's own count they are unused).
template <int CELLS, int TERMS>
struct TaylorGrid {
    double re[CELLS][TERMS] = {};
    double im[CELLS][TERMS] = {};
};

template <int CELLS, int TERMS>
constexpr TaylorGrid<CELLS, TERMS> zev_taylor_grid(const double (&centres)[CELLS][4],
                                                   const int (&terms)[CELLS], int columns,
                                                   double im0) {
    TaylorGrid<CELLS, TERMS> g{};
    for (int k = 0; k < CELLS; ++k) {
        const double cr = (k % columns + 0.5) * ZEV_GRID_STEP;
        const double ci = im0 + (k / columns + 0.5) * ZEV_GRID_STEP;
        const double d = cr * cr + ci * ci, ir = cr / d, ii = -ci / d;  // 1 / c
        double* br = g.re[k];
        double* bi = g.im[k];
        br[0] = centres[k][0];
        bi[0] = centres[k][1];
        br[1] = centres[k][2];
        bi[1] = centres[k][3];
        for (int m = 0; m + 2 < terms[k]; ++m) {
            // -((m+1)^2 b_{m+1} + c b_m + b_{m-1}) / (c (m+2)(m+1))
            const double q = (m + 1.0) * (m + 1.0);
            double nr = q * br[m + 1] + (cr * br[m] - ci * bi[m]);
            double ni = q * bi[m + 1] + (cr * bi[m] + ci * br[m]);
            if (m >= 1) {
                nr += br[m - 1];
                ni += bi[m - 1];
            }
            const double s = -1.0 / ((m + 2.0) * (m + 1.0));
            br[m + 2] = s * (nr * ir - ni * ii);
            bi[m + 2] = s * (nr * ii + ni * ir);
        }
    }
    return g;
}

inline constexpr int ZEV_H_CELLS = ZEV_H_COLUMNS * ZEV_H_ROWS;
inline constexpr int ZEV_J_CELLS = ZEV_J_COLUMNS * ZEV_J_ROWS;
inline constexpr TaylorGrid<ZEV_H_CELLS, 32> ZEV_H_GRID =
    zev_taylor_grid<ZEV_H_CELLS, 32>(ZEV_H_CENTRES, ZEV_H_TERMS, ZEV_H_COLUMNS, ZEV_H_IM0);
inline constexpr TaylorGrid<ZEV_J_CELLS, 16> ZEV_J_GRID =
    zev_taylor_grid<ZEV_J_CELLS, 16>(ZEV_J_CENTRES, ZEV_J_TERMS, ZEV_J_COLUMNS, ZEV_J_IM0);

// sum_{n < terms} b_n u^n by Horner's rule.
inline cd zev_taylor_sum(const double* re, const double* im, int terms, const cd& u) {
    const double ur = u.real(), ui = u.imag();
    double sr = re[terms - 1], si = im[terms - 1];
    for (int n = terms - 2; n >= 0; --n) {
        const double t = std::fma(sr, ur, std::fma(-si, ui, re[n]));
        si = std::fma(sr, ui, std::fma(si, ur, im[n]));
        sr = t;
    }
    return {sr, si};
}

// The Taylor series of the grid cell that holds x (columns from Re x = 0,
// rows from Im x = im0; the caller keeps x inside the grid). Re x times
// 1/step is exact; Im x - im0 may round up onto the grid's top edge, whose
// points the top row serves.
template <int CELLS, int TERMS>
inline cd zev_grid_value(const TaylorGrid<CELLS, TERMS>& g, const int* terms, int columns,
                         double im0, const cd& x) {
    const int i = static_cast<int>(x.real() * (1.0 / ZEV_GRID_STEP));
    const int j = std::min(static_cast<int>((x.imag() - im0) * (1.0 / ZEV_GRID_STEP)),
                           CELLS / columns - 1);
    const int k = j * columns + i;
    const cd c((i + 0.5) * ZEV_GRID_STEP, im0 + (j + 0.5) * ZEV_GRID_STEP);
    return zev_taylor_sum(g.re[k], g.im[k], terms[k], x - c);
}

inline constexpr double ZEV_TWO_OVER_PI = 0.6366197723675814;
inline constexpr double ZEV_EULER_GAMMA = 0.5772156649015329;
inline constexpr double ZEV_LN2 = 0.6931471805599453;
inline constexpr double ZEV_INV_SQRT_PI = 0.5641895835477563;

// H0^(1)(x) by the power series, |x| < 1.5, Re x >= 0 (DLMF 10.8.2):
// H0^(1) = J0 (1 + (2i/pi)(ln(x/2) + gamma)) - (2i/pi) sum_k H_k w^k/(k!)^2.
inline cd zev_hankel1_series(const cd& x, double n2) {
    const cd w = -0.25 * (x * x);
    cd j0 = ZEV_J0_SERIES[ZEV_SERIES_TERMS - 1], s = ZEV_Y0_SERIES[ZEV_SERIES_TERMS - 1];
    for (int k = ZEV_SERIES_TERMS - 2; k >= 0; --k) {
        j0 = j0 * w + ZEV_J0_SERIES[k];
        s = s * w + ZEV_Y0_SERIES[k];
    }
    // 1 - (2/pi) arg x = (2/pi) (pi/2 - arg x) = (2/pi) atan2(Re x, Im x).
    const cd bracket(ZEV_TWO_OVER_PI * std::atan2(std::fabs(x.real()), x.imag()),
                     ZEV_TWO_OVER_PI * (0.5 * std::log(n2) - ZEV_LN2 + ZEV_EULER_GAMMA));
    return j0 * bracket - cd(-ZEV_TWO_OVER_PI * s.imag(), ZEV_TWO_OVER_PI * s.real());
}

// prod_i (1 - num_w[i] tau) and prod_i (1 - den_w[i] tau): one convergent of
// Hankel's factor, g ~ num / den. Where Re tau <= 0 (Im x >= 0) no factor is
// smaller than 1 in modulus; with Re tau <= 1/128 (|x| >= 8, Im x >= -1) and
// every w_i <= 37.2, none is smaller than 0.7: nothing cancels.
template <int N>
inline void zev_convergent(const double (&num_w)[N], const double (&den_w)[N], const cd& tau,
                           cd& num, cd& den) {
    const double tr = tau.real(), ti = tau.imag();
    double nr = 1.0, ni = 0.0, dr = 1.0, di = 0.0;
    for (int i = 0; i < N; ++i) {
        const double fr = 1.0 - num_w[i] * tr, fi = -num_w[i] * ti;
        const double gr = 1.0 - den_w[i] * tr, gi = -den_w[i] * ti;
        const double n_re = nr * fr - ni * fi, d_re = dr * gr - di * gi;
        ni = nr * fi + ni * fr;
        di = dr * gi + di * gr;
        nr = n_re;
        dr = d_re;
    }
    num = {nr, ni};
    den = {dr, di};
}

// The convergent's weights for |x|^2 = n2 >= 64, handed to f(num_w, den_w):
// depth 24 to 12 as |x| grows, each 6e-16 or better against mpmath over the
// quarter planes it serves.
template <class F>
inline void with_hankel_fraction(double n2, const F& f) {
    if (n2 < 100.0)
        f(ZEV_FRACTION24_NUM, ZEV_FRACTION24_DEN);
    else if (n2 < 144.0)
        f(ZEV_FRACTION20_NUM, ZEV_FRACTION20_DEN);
    else if (n2 < 400.0)
        f(ZEV_FRACTION16_NUM, ZEV_FRACTION16_DEN);
    else
        f(ZEV_FRACTION12_NUM, ZEV_FRACTION12_DEN);
}

inline void zev_hankel_factor(double n2, const cd& tau, cd& num, cd& den) {
    with_hankel_fraction(n2, [&](const auto& num_w, const auto& den_w) {
        zev_convergent(num_w, den_w, tau, num, den);
    });
}

// tau = -i / (2x) = -i conj(x) / (2 |x|^2).
inline cd zev_hankel_tau(const cd& x, double n2) {
    const double s = 0.5 / n2;
    return {-x.imag() * s, -x.real() * s};
}

// H0^(1)(x) by Hankel's form, |x|^2 = n2 >= 64, arg x > -pi/2.
inline cd zev_hankel1_fraction(const cd& x, double n2) {
    cd num, den;
    zev_hankel_factor(n2, zev_hankel_tau(x, n2), num, den);
    double sn, cs;
    ::sincos(x.real(), &sn, &cs);
    // sqrt(2/pi) e^{-i pi/4} = (1 - i) / sqrt(pi).
    const cd phase = (std::exp(-x.imag()) * ZEV_INV_SQRT_PI) * cd(cs + sn, sn - cs);
    return phase * num * zev_kernel::zev_reciprocal(den * zev_sqrt(x));
}

// zev_convergent on four lanes.
template <int N>
inline void zev_convergent4(const double (&num_w)[N], const double (&den_w)[N], const C4& tau,
                            C4& num, C4& den) {
    const __m256d one = _mm256_set1_pd(1.0), neg = _mm256_set1_pd(-0.0);
    num = den = C4(one, _mm256_setzero_pd());
    for (int i = 0; i < N; ++i) {
        const __m256d wn = _mm256_set1_pd(num_w[i]), wd = _mm256_set1_pd(den_w[i]);
        num = num * C4(_mm256_fnmadd_pd(wn, tau.re, one),
                       _mm256_xor_pd(_mm256_mul_pd(wn, tau.im), neg));
        den = den * C4(_mm256_fnmadd_pd(wd, tau.re, one),
                       _mm256_xor_pd(_mm256_mul_pd(wd, tau.im), neg));
    }
}

// zev_hankel1_fraction on four lanes, each with |x|^2 >= 64 and arg x >
// -pi/2: every lane takes the convergent of the smallest |x| among them,
// which is exact to rounding for the larger ones too (the S-fraction's
// convergents improve with depth).
inline C4 hankel1_fraction4(const C4& x) {
    const R4 n2{_mm256_fmadd_pd(x.re, x.re, _mm256_mul_pd(x.im, x.im))};
    alignas(32) double n2s[4];
    _mm256_store_pd(n2s, n2.v);
    const double least = std::min(std::min(n2s[0], n2s[1]), std::min(n2s[2], n2s[3]));
    // tau = -i conj(x) / (2 |x|^2).
    const __m256d s = _mm256_div_pd(_mm256_set1_pd(0.5), n2.v), neg = _mm256_set1_pd(-0.0);
    const C4 tau(_mm256_xor_pd(_mm256_mul_pd(x.im, s), neg),
                 _mm256_xor_pd(_mm256_mul_pd(x.re, s), neg));
    C4 num, den;
    with_hankel_fraction(least, [&](const auto& num_w, const auto& den_w) {
        zev_convergent4(num_w, den_w, tau, num, den);
    });
    const __m256d sn = _ZGVdN4v_sin(x.re), cs = _ZGVdN4v_cos(x.re);
    const __m256d e = _mm256_mul_pd(_ZGVdN4v_exp(_mm256_xor_pd(x.im, neg)),
                                    _mm256_set1_pd(ZEV_INV_SQRT_PI));
    // sqrt(2/pi) e^{-i pi/4} = (1 - i) / sqrt(pi).
    const C4 phase(_mm256_mul_pd(e, _mm256_add_pd(cs, sn)),
                   _mm256_mul_pd(e, _mm256_sub_pd(sn, cs)));
    return phase * num * zev_reciprocal(den * zev_sqrt_right(x, n2));
}

// H0^(1)(x) for Re x >= 0 and Im x >= -1.
inline cd hankel1_fast(const cd& x) {
    const double n2 = zev_contour::zev_norm2(x);
    if (n2 < 2.25) return zev_hankel1_series(x, n2);
    if (n2 < 64.0) return zev_grid_value(ZEV_H_GRID, ZEV_H_TERMS, ZEV_H_COLUMNS, ZEV_H_IM0, x);
    return zev_hankel1_fraction(x, n2);
}

// Whether hankel1_fast serves x; false for NaN.
inline bool hankel1_fast_serves(const cd& x) { return x.real() >= 0.0 && x.imag() >= -1.0; }

// J0(z) for z in the first quadrant, Re z >= 16 and Im z < 7/4:
// (H0^(1) + H0^(2)) / 2 with H0^(2)(z) = sqrt(2/(pi z)) e^{-i(z - pi/4)} g(-tau).
inline cd zev_bessel_j0_fraction(const cd& z, double n2) {
    const cd tau = zev_hankel_tau(z, n2);
    cd num1, den1, num2, den2;
    zev_hankel_factor(n2, tau, num1, den1);
    zev_hankel_factor(n2, -tau, num2, den2);
    double sn, cs;
    ::sincos(z.real(), &sn, &cs);
    const double up = std::exp(-z.imag()), down = 1.0 / up;
    // e^{+-i(z - pi/4)} sqrt(2/pi) / 2 = e^{+-iz} (1 -+ i) / (2 sqrt(pi)).
    const cd h1 = up * cd(cs + sn, sn - cs) * num1 * den2,
             h2 = down * cd(cs + sn, cs - sn) * num2 * den1;
    const cd j0 = (0.5 * ZEV_INV_SQRT_PI) * (h1 + h2) *
                  zev_kernel::zev_reciprocal(den1 * den2 * zev_sqrt(z));
    // On the real axis H0^(2) = conj(H0^(1)) and J0 is real: the rounding
    // residue of its imaginary part is dropped.
    return z.imag() == 0.0 ? cd(j0.real(), 0.0) : j0;
}

// J0(x) for |Im x| < 7/4, where the head pieces run; NaN for NaN.
inline bool bessel_j0_fast_serves(const cd& x) { return std::fabs(x.imag()) < 1.75; }

inline cd bessel_j0_fast(const cd& x) {
    // J0(-x) = J0(x) and J0(conj x) = conj J0(x): z = (|Re x|, |Im x|), and
    // the result is conjugated back where x lies in the second or fourth quadrant.
    const cd z(std::fabs(x.real()), std::fabs(x.imag()));
    const bool flip = (x.real() < 0.0) != (x.imag() < 0.0);
    const cd v = z.real() < 16.0
                     ? zev_grid_value(ZEV_J_GRID, ZEV_J_TERMS, ZEV_J_COLUMNS, ZEV_J_IM0, z)
                     : zev_bessel_j0_fraction(z, zev_contour::zev_norm2(z));
    return flip ? std::conj(v) : v;
}

// J0(x): the engine's own where the head pieces run, zev_contour's elsewhere.
inline cd bessel_j0(const cd& x) {
    if (bessel_j0_fast_serves(x)) return bessel_j0_fast(x);
    cd j0, j1x;
    zev_contour::bessel_j0_j1x(x, j0, j1x);
    return j0;
}

}  // namespace zev_fast
