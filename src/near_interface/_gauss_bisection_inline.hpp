// Gauss panels with adaptive bisection: one Gauss rule mapped onto an
// interval, and the recursive bisection of the contour engine.
//
// Conventions
// - An integrand is a small function object of a real parameter t whose
//   const call operator overwrites NC complex values; integrands are shared
//   read-only between threads.
// - Gauss rule: gx, gw hold ng nodes and weights on [-1, 1]; an interval
//   [z0, z1] uses nodes mid + half gx[i] and weights half gw[i].
// - Numerics never report errors: NaN in gives NaN out. Running maxima are
//   replaced only when a new value is strictly greater, so a NaN never raises
//   them (and never fails a convergence test that has already passed).
// - Nothing here allocates; the recursion is bounded by the depth budget.
#pragma once

#include <cmath>
#include <complex>

namespace zev_contour {

using cd = std::complex<double>;

// Deepest bisection budget the entries accept. 200 halvings take any
// interval not touching 0 far below the spacing of doubles, so this is far
// above any useful depth, while 200 nested frames of adaptive_segment (about
// 1.3 KiB each) fit in the smallest worker stacks in use (512 KiB). A larger
// budget only matters when the tolerance cannot be met, and then recursion,
// left branch first, exhausts the stack long before the 2^depth work is done.
inline constexpr int ZEV_MAX_DEPTH = 200;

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

}  // namespace zev_contour
