// Complex Bessel functions J0 and J1 of the contour engine, for real and
// complex arguments: the power series for |z| < 8, Miller's backward
// recurrence for 8 <= |z| < 25 and Hankel's asymptotic expansion beyond.
//
// Conventions
// - Numerics never report errors: NaN in gives NaN out. Running maxima are
//   replaced only when a new value is strictly greater, so a NaN never raises
//   them.
// - Nothing here allocates; every loop has a fixed bound.
//
// References: DLMF 10.8.1 (power series), 10.17.1-10.17.4 (Hankel's
// asymptotic expansion), 10.23.3 with 10.6.1 (Miller's backward recurrence
// normalised by J0 + 2 sum J_2k = 1).
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "_shared_rules_inline.hpp"

namespace zev_contour {

using cd = std::complex<double>;
using zev_rules::ZEV_PI;

// Terms k = 1 .. ZEV_TAIL_KEEP - 1 of the asymptotic P/Q series at most.
inline constexpr int ZEV_TAIL_KEEP = 41;

// ZEV_INV[i] = 1/i, correctly rounded; the series multiply by these instead
// of dividing by term indices.
inline constexpr std::array<double, 82> zev_make_inv() {
    std::array<double, 82> inv{};
    for (int i = 1; i < 82; ++i) inv[i] = 1.0 / i;
    return inv;
}
inline constexpr std::array<double, 82> ZEV_INV = zev_make_inv();

inline double zev_norm2(double v) { return v * v; }
inline double zev_norm2(const cd& v) { return v.real() * v.real() + v.imag() * v.imag(); }

// Magnitude for overflow checks only: cheaper than the modulus.
inline double zev_mag(double v) { return std::fabs(v); }
inline double zev_mag(const cd& v) {
    const double re = std::fabs(v.real()), im = std::fabs(v.imag());
    return re > im ? re : im;
}

// Power series (DLMF 10.8.1) for |z| < 8. t0 is the term w^k/(k!)^2 of J0,
// t1 the term (1/2) w^k/(k!(k+1)!) of J1(z)/z, with w = -z^2/4. Both series
// stop together once the squared modulus of their latest term is at most
// 1e-38 of the largest seen; p0, p1 start with the first terms squared.
template <class T>
inline void zev_bessel_series(const T& z, T& j0, T& j1) {
    const T w = -(z * z) * 0.25;
    T t0 = 1.0, s0 = 1.0, t1 = 0.5, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25;
    for (int k = 1; k <= 79; ++k) {
        t0 = t0 * w * (ZEV_INV[k] * ZEV_INV[k]);
        t1 = t1 * w * (ZEV_INV[k] * ZEV_INV[k + 1]);
        s0 += t0;
        s1 += t1;
        const double a0 = zev_norm2(t0), a1 = zev_norm2(t1);
        if (a0 > p0) p0 = a0;
        if (a1 > p1) p1 = a1;
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1) break;
    }
    j0 = s0;
    j1 = z * s1;
}

// Miller's backward recurrence f(n-1) = (2n/z) f(n) - f(n+1) for 8 <= |z| < 25,
// started at an even order M (44 to 68 here) and normalised with
// J0 + 2 (J2 + J4 + ...) = 1. Rescaling keeps the unnormalised values finite
// and leaves their ratios, hence the results, unchanged.
template <class T>
inline void zev_bessel_miller(const T& z, double az, T& j0, T& j1) {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = T(2.0) / z;
    T fp1 = 0.0, fn = 1e-280, s = 0.0, j0v = 0.0, j1v = 0.0;
    for (int n = M; n >= 1; --n) {
        if (n % 2 == 0) s += 2.0 * fn;
        const T fm1 = static_cast<double>(n) * inv2z * fn - fp1;
        fp1 = fn;
        fn = fm1;
        if (n == 2) j1v = fm1;
        if (n == 1) j0v = fm1;
        if (zev_mag(fm1) > 1e250) {
            const double sc = 1e-250;
            fn *= sc;
            fp1 *= sc;
            s *= sc;
            j1v *= sc;
            j0v *= sc;
        }
    }
    s += j0v;
    const T inv_s = T(1.0) / s;
    j0 = j0v * inv_s;
    j1 = j1v * inv_s;
}

// Auxiliary series of Hankel's expansion (DLMF 10.17.2-10.17.3) for the order
// with mu = 4 nu^2. c is the k-th term a_k(nu)/z^k; odd terms build Q, even
// terms P, with alternating signs. The series is asymptotic: it stops before
// the first term that does not shrink, or after a term below 1e-40.
template <class T>
inline void zev_bessel_pq(const T& z, double mu, T& P, T& Q) {
    P = 1.0;
    Q = 0.0;
    T c = 1.0;
    const T iz = T(1.0) / z;
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k < ZEV_TAIL_KEEP; ++k) {
        const double kk = 2.0 * k - 1.0;
        c = c * ((mu - kk * kk) * 0.125 * ZEV_INV[k]) * iz;
        const double m = zev_norm2(c);
        if (!(m < prev)) break;
        switch (k % 4) {
            case 1: Q += c; break;
            case 3: Q -= c; break;
            case 0: P += c; break;
            default: P -= c; break;
        }
        if (m < 1e-40) break;
        prev = m;
    }
}

// Hankel's expansion for |z| >= 25 (DLMF 10.17.3):
// J_nu = sqrt(2/(pi z)) (P cos(z - phi) - Q sin(z - phi)), phi = (2 nu + 1) pi/4,
// with the shifted cosine and sine expanded into cos z and sin z.
template <class T>
inline void zev_bessel_asymptotic(const T& z, T& j0, T& j1) {
    using std::cos;
    using std::sin;
    using std::sqrt;
    T P0, Q0, P1, Q1;
    zev_bessel_pq(z, 0.0, P0, Q0);
    zev_bessel_pq(z, 4.0, P1, Q1);
    const T cz = cos(z), sz = sin(z);
    const T pref = sqrt(T(1.0) / (ZEV_PI * z));
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    j1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
}

// Chooses the method by nz = |z|^2; a NaN nz falls through to the expansion,
// which then yields NaN.
template <class T>
inline void zev_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) {
    if (nz < 64.0) {
        zev_bessel_series(z, b0, b1);
    } else if (nz < 625.0) {
        zev_bessel_miller(z, std::sqrt(nz), b0, b1);
    } else {
        zev_bessel_asymptotic(z, b0, b1);
    }
}

// j0 = J0(x) and j1x = J1(x)/x. Both are even in x, so the complex methods
// run in the right half plane only; real arguments never touch complex
// arithmetic. Next to zero the two-term expansion is exact to rounding and
// avoids dividing by x.
inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) {
    const double nx = zev_norm2(x);
    if (nx < 1e-12) {
        const cd xx = x * x;
        j0 = 1.0 - xx * 0.25;
        j1x = 0.5 - xx * 0.0625;
        return;
    }
    if (x.imag() == 0.0) {
        const double ax = std::fabs(x.real());
        double b0, b1;
        zev_bessel_j0_j1<double>(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    const cd z = x.real() < 0.0 ? -x : x;
    cd b0, b1;
    zev_bessel_j0_j1<cd>(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

}  // namespace zev_contour
