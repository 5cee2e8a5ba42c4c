// The head contour over the real spectral axis: an arch from 0 to a that
// keeps clear of the branch points on the axis, cut into segments at fixed
// edges and at marks (the branch points), each integrated adaptively.
//
// Conventions
// - A spectral integrand takes a complex lambda and overwrites NC complex
//   values; HeadWrap and TailWrap turn it into an integrand of a real
//   parameter for the Gauss panels.
// - Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
#pragma once

#include <cmath>
#include <complex>

#include "_gauss_bisection_inline.hpp"
#include "_shared_rules_inline.hpp"

namespace zev_contour {

using cd = std::complex<double>;
using zev_rules::ZEV_PI;

// Most edges of the head contour: eight fixed ones and five per mark, so at
// most four marks fit.
inline constexpr int ZEV_HEAD_MAX_EDGES = 28;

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
