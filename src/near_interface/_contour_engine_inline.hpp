// Contour quadrature engine: complex Bessel J0 and J1, Gauss panels with
// adaptive bisection, and the head contour over the real spectral axis.
//
// Conventions
// - Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// - An integrand is a small function object whose const call operator
//   overwrites NC complex values. A parameter integrand takes a real t, a
//   spectral integrand a complex lambda; HeadWrap and TailWrap turn the second
//   into the first. Integrands are shared read-only between threads.
// - Gauss rule: gx, gw hold ng nodes and weights on [-1, 1]; an interval
//   [z0, z1] uses nodes mid + half gx[i] and weights half gw[i].
// - Numerics never report errors: NaN in gives NaN out. Running maxima are
//   replaced only when a new value is strictly greater, so a NaN never raises
//   them (and never fails a convergence test that has already passed).
// - Nothing here allocates; every loop has a fixed bound.
//
// References: DLMF 10.2.2 (Hankel functions), 10.8.1 (power series),
// 10.17.1-10.17.4 (Hankel's asymptotic expansion), 10.23.3 with 10.6.1
// (Miller's backward recurrence normalised by J0 + 2 sum J_2k = 1).
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "_shared_rules_inline.hpp"

namespace zev_contour {

using cd = std::complex<double>;

inline constexpr double ZEV_PI = 3.141592653589793;

// Terms k = 1 .. ZEV_TAIL_KEEP - 1 of the asymptotic P/Q series at most.
inline constexpr int ZEV_TAIL_KEEP = 41;

// Deepest bisection budget the entries accept. 200 halvings take any
// interval not touching 0 far below the spacing of doubles, so this is far
// above any useful depth, while 200 nested frames of adaptive_segment (about
// 1.3 KiB each) fit in the smallest worker stacks in use (512 KiB). A larger
// budget only matters when the tolerance cannot be met, and then recursion,
// left branch first, exhausts the stack long before the 2^depth work is done.
inline constexpr int ZEV_MAX_DEPTH = 200;

// Most edges of the head contour: eight fixed ones and five per mark, so at
// most four marks fit.
inline constexpr int ZEV_HEAD_MAX_EDGES = 28;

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

// ---------------------------------------------------------------- Bessel J0, J1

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

// Hankel's expansion of H0^(1) (sign = +1) or H0^(2) (sign = -1) for
// |z| >= 25 and |arg z| <= pi/2 (DLMF 10.17.5-10.17.6):
// H0^(1,2)(z) = sqrt(2/(pi z)) e^{+-i(z - pi/4)} (P +- i Q), with P and Q of
// zev_bessel_pq; at |z| >= 25 the series is exact to rounding.
inline cd hankel0_asymptotic(const cd& z, double sign) {
    cd P, Q;
    zev_bessel_pq(z, 0.0, P, Q);
    const cd phase = std::exp(cd(0.0, sign) * (z - 0.25 * ZEV_PI));
    return std::sqrt(2.0 / (ZEV_PI * z)) * phase * (P + cd(0.0, sign) * Q);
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

// ------------------------------------------------- Gauss panels and bisection

// One Gauss rule mapped onto [z0, z1]; z1 < z0 integrates backwards.
template <int NC, class G>
inline void gauss_segment(const G& g, double z0, double z1, const double* gx,
                          const double* gw, int ng, cd* out) {
    static_assert(NC > 0, "an integrand has at least one component");
    const double mid = 0.5 * (z0 + z1), half = 0.5 * (z1 - z0);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    for (int i = 0; i < ng; ++i) {
        cd fv[NC];
        g(mid + half * gx[i], fv);
        const double w = half * gw[i];
        for (int c = 0; c < NC; ++c) out[c] += w * fv[c];
    }
}

// The one place where NC complex components combine into one error: the
// largest component-wise modulus of the change (err) against the largest
// component modulus of the new estimate (scale), relative, with a floor that
// only keeps an all-zero segment acceptable.
inline bool zev_converged(double err, double scale, double rtol) {
    return err <= rtol * (scale < 1e-300 ? 1e-300 : scale);
}

// Bisects [z0, z1] until the two half-interval values agree with the whole to
// rtol, or depth levels are used up. The accepted value is always the sum of
// the halves. The left half is refined completely before the right one.
// whole: the caller's Gauss value over [z0, z1], or null to compute it here.
// ref: a floor for the scale of the relative test; every caller passes 0.
template <int NC, class G>
void adaptive_segment(const G& g, double z0, double z1, double rtol, int depth,
                      const double* gx, const double* gw, int ng, const cd* whole,
                      double ref, cd* out) {
    cd wh[NC];
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, wh);
        whole = wh;
    }
    const double mid = 0.5 * (z0 + z1);
    cd left[NC], right[NC], better[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);

    // Strict comparisons: a NaN component raises neither running maximum.
    double err = 0.0, bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        better[c] = left[c] + right[c];
        const double e = std::abs(better[c] - whole[c]);
        if (e > err) err = e;
        const double b = std::abs(better[c]);
        if (b > bmax) bmax = b;
    }
    const double scale = ref > bmax ? ref : bmax;
    if (depth <= 0 || zev_converged(err, scale, rtol)) {
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        return;
    }
    cd la[NC], rb[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, la);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rb);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}

// ------------------------------------------------------------- head contour

// The arch lambda(t) = t + i H sin(pi t / a), 0 <= t <= a, as a parameter
// integrand: it leaves the real axis at 0, returns at a, and passes a/2 at
// height H, clear of the branch points on the axis.
template <int NC, class F>
struct HeadWrap {
    const F& f;
    double a;
    double H;

    HeadWrap(const F& f_, double a_, double H_) : f(f_), a(a_), H(H_) {}

    void operator()(double t, cd* out) const {
        double s, c;
        ::sincos(ZEV_PI * t / a, &s, &c);
        const cd lam(t, H * s);
        const cd dl(1.0, (ZEV_PI / a) * H * c);
        f(lam, out);
        for (int k = 0; k < NC; ++k) out[k] *= dl;
    }
};

// A spectral integrand on the real axis itself (the Jacobian is 1).
template <int NC, class F>
struct TailWrap {
    const F& f;

    explicit TailWrap(const F& f_) : f(f_) {}

    void operator()(double z, cd* out) const { f(cd(z, 0.0), out); }
};

// Sorts e[0..n-1] ascending and merges exactly equal neighbours; returns the
// new count. Insertion sort stays in bounds even when a NaN breaks the order.
inline int zev_sort_unique(double* e, int n) {
    for (int i = 1; i < n; ++i) {
        const double v = e[i];
        int j = i;
        for (; j > 0 && v < e[j - 1]; --j) e[j] = e[j - 1];
        e[j] = v;
    }
    int m = n > 0 ? 1 : 0;
    for (int i = 1; i < n; ++i)
        if (e[i] != e[m - 1]) e[m++] = e[i];
    return m;
}

// The head's edges in e[0..ZEV_HEAD_MAX_EDGES-1]: 0, a and the sevenths of
// [0, a], then each mark m at 100 %, 85 %, 115 %, 60 % and 140 % where that
// lies strictly inside (0, a); sorted, exact duplicates merged. Returns the
// count. At most four marks fit.
inline int zev_head_edges(double a, const double* marks, int nmarks, double* e) {
    static constexpr double ws[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int i = 1; i <= 6; ++i) e[ne++] = a * i / 7.0;
    for (int k = 0; k < nmarks; ++k) {
        for (double w : ws) {
            const double v = marks[k] * w;
            if (v > 0.0 && v < a) e[ne++] = v;
        }
    }
    return zev_sort_unique(e, ne);
}

// Integrates the spectral integrand f from lambda = 0 to a along the arch,
// segment by segment between the edges, each segment adaptively with the full
// depth budget, at the height of zev_rules::head_arch_height. Returns the
// number of distinct edges.
template <int NC, class F>
int head_contour(const F& f, double a, double rho, const double* marks, int nmarks,
                 double rtol, int depth, double detour, const double* gx,
                 const double* gw, int ng, cd* out) {
    const double H = zev_rules::head_arch_height(a, rho, detour);
    const HeadWrap<NC, F> g(f, a, H);
    double e[ZEV_HEAD_MAX_EDGES];
    const int ne = zev_head_edges(a, marks, nmarks, e);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    for (int i = 0; i + 1 < ne; ++i) {
        cd part[NC];
        adaptive_segment<NC>(g, e[i], e[i + 1], rtol, depth, gx, gw, ng, nullptr, 0.0, part);
        for (int c = 0; c < NC; ++c) out[c] = i == 0 ? part[c] : out[c] + part[c];
    }
    return ne;
}

}  // namespace zev_contour
