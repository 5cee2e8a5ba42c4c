// The fast engine's quadrature: global adaptive Gauss-Kronrod over the
// panels of a list of pieces, generic in the integrand (its component count NC
// and how it forms a panel's nodes) and in nothing else.
//
// Conventions
// - Tolerance of component c against the whole integral I:
//     tol_c = max(r max(|I_c|, ZEV_FAST_FLOOR max_c' |I_c'|), 5 ZEV_ROUNDOFF A_c),
//   with r = min(rtol, ZEV_FAST_LOOSEST), A_c the integral of |f_c| weighted
//   by the condition of its factors (see integrand): the second term is what
//   rounding alone costs in a sum of that size, and without it tight
//   tolerances run away. The reported estimate, ZEV_ERR_SAFETY times the
//   panels' sum plus ZEV_ROUNDOFF A_c, is what must meet tol_c, so that it
//   never exceeds rtol but at a rounding floor, and never claims what
//   rounding prevents.
// - Panel error (per component, with K and G the Kronrod and Gauss sums and
//   r = the integral of |f - mean| over the panel): r min(1, (|K - G| / r)^1.5).
//   It is the sharpened estimate of QUADPACK's qk21 without its factor 200,
//   which overestimates these integrands by orders of magnitude.
// - A panel's nodes are formed at once, four lanes at a time (AVX2, which the
//   module's x86-64-v3 target guarantees): see integrand and eval_panel.
// - Nothing here allocates: panels live in a caller's fixed-capacity array, and
//   a pair that would need more reports failure instead.
#pragma once
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "_fast_lanes_inline.hpp"
#include "_kronrod_rules_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;

// Gauss-Kronrod 10-21: per evaluation it measured cheaper than 7-15 at the
// tighter tolerances and as cheap at 1e-8.
using Rule = zev_kronrod::KronrodRule<10>;
inline constexpr int ZEV_NODES = Rule::size;

// A panel's nodes rounded up to whole 4-lane vectors, and the lanes of a
// two-sided panel's batch: side q of node i in lane q ZEV_NODE_LANES + i.
inline constexpr int ZEV_NODE_LANES = (ZEV_NODES + 3) / 4 * 4;
inline constexpr int ZEV_LANES = 2 * ZEV_NODE_LANES;

// Rounding of a sum whose terms have total modulus A is a few eps A; 50 eps
// keeps a safety margin for the 21-term panel sums and their total.
inline constexpr double ZEV_ROUNDOFF = 50.0 * std::numeric_limits<double>::epsilon();

// Integrals are resolved absolutely to this size at least: panel sums of
// smaller values run into subnormal numbers, which carry too few digits for
// any relative tolerance (a pair whose values are ~1e-308 never converged).
inline constexpr double ZEV_FAST_TINY = 1e-290;

// The panel estimates held with a margin of 20 or more nearly everywhere
// tried, but fell short by up to 1.4 on a very lossy ground at rtol 1e-6: the
// reported estimate carries this factor, and the stopping test holds it to
// the tolerance.
inline constexpr double ZEV_ERR_SAFETY = 4.0;

// A component is resolved when its reported estimate, ZEV_ERR_SAFETY times
// the panels' sum plus the rounding term ZEV_ROUNDOFF A_c, meets r times its
// scale: so a converged estimate never exceeds rtol (relative to the scale)
// but where rounding alone takes more than 1 / ZEV_ROUNDING_SHARE of it.
// There the tolerance is that many times the rounding term (a rounding
// floor, above rtol), so that the panels' sum need only reach the rounding
// term itself: asked for less, the panel estimates, at the rounding level
// there themselves, keep bisecting (a tilted fill at rtol 1e-10 took 7 times
// as long with half this share).
inline constexpr double ZEV_ROUNDING_SHARE = ZEV_ERR_SAFETY + 1.0;

// The loosest tolerance the panels are refined to, whatever rtol asks: above
// it the Gauss and Kronrod sums of a coarse panel can agree by chance (on a
// very lossy ground at rtol 3e-4 a pair stopped with an error of 5e-3 and an
// estimate five times smaller), and against the mpmath tables of
// tests/reference/ the estimates fell short of the error by up to 4 at 1e-6
// and 1.3 at 1e-7 (near the surface-plasmon resonance, and at a large
// contrast), where from 1e-8 down they held with a margin of 2. Panels that
// meet 1e-8 cost 25 % more evaluations than at 1e-6 over those tables.
inline constexpr double ZEV_FAST_LOOSEST = 1e-8;

// Components smaller than this fraction of the row's largest are resolved
// absolutely, to rtol times the floor: relative accuracy below it is noise
// next to the other components of the same field.
inline constexpr double ZEV_FAST_FLOOR = 1e-12;

// Panels one pair may hold. The dearest validated pairs end with a few dozen;
// this many (21 evaluations each) bounds the work of a pair that will not
// converge to about 80,000 evaluations.
inline constexpr int ZEV_FAST_MAX_PANELS = 4096;

// The NC values of an integrand at a panel's nodes and their rounding
// weights (see integrand), node i in lane i, the padding lanes zero.
template <int NC>
struct NodeValues {
    alignas(32) double re[NC][ZEV_NODE_LANES];
    alignas(32) double im[NC][ZEV_NODE_LANES];
    alignas(32) double mag[NC][ZEV_NODE_LANES];
};

// One Gauss-Kronrod panel [a, b] of a piece and the integrals of its NC
// components.
template <int NC>
struct Panel {
    static_assert(NC > 0, "a panel integrates at least one component");
    double a, b;
    cd value[NC];
    double err[NC];
    double abs_int[NC];  // integral of the rounding weight mag, for the round-off floor
    int piece;
};

// The weights of Rule on its nodes padded to ZEV_NODE_LANES with zeros.
struct PaddedWeights {
    alignas(32) double wk[ZEV_NODE_LANES] = {};
    alignas(32) double wg[ZEV_NODE_LANES] = {};
};

constexpr PaddedWeights zev_padded_weights() {
    PaddedWeights w{};
    for (int i = 0; i < ZEV_NODES; ++i) {
        w.wk[i] = Rule::wk[i];
        w.wg[i] = Rule::wg[i];
    }
    return w;
}

inline constexpr PaddedWeights ZEV_WEIGHTS = zev_padded_weights();

// The sum of a vector's four lanes, ((0 + 1) + (2 + 3)).
inline double zev_lane_sum(__m256d v) {
    const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
    const __m128d s = _mm_add_pd(_mm_unpacklo_pd(lo, hi), _mm_unpackhi_pd(lo, hi));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Panel [a, b] of a piece of the integrand fn: fn(piece, t, out) writes the
// NC values at the ZEV_NODES parameters t[i] of that piece and what rounding
// may cost them (their rounding weight, at least their moduli) to out
// (NodeValues). The sums run over four lanes at once.
template <class F, int NC>
inline void eval_panel(const F& fn, int piece, double a, double b, Panel<NC>& p) {
    const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
    double t[ZEV_NODES];
    for (int i = 0; i < ZEV_NODES; ++i) t[i] = mid + half * Rule::x[i];
    NodeValues<NC> f;
    fn(piece, t, f);
    p.a = a;
    p.b = b;
    p.piece = piece;
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (int c = 0; c < NC; ++c) {
        __m256d kr = _mm256_setzero_pd(), ki = kr, gr = kr, gi = kr, ab = kr;
        for (int l = 0; l < ZEV_NODE_LANES; l += 4) {
            const __m256d wk = _mm256_load_pd(ZEV_WEIGHTS.wk + l);
            const __m256d wg = _mm256_load_pd(ZEV_WEIGHTS.wg + l);
            const __m256d re = _mm256_load_pd(f.re[c] + l), im = _mm256_load_pd(f.im[c] + l);
            kr = _mm256_fmadd_pd(wk, re, kr);
            ki = _mm256_fmadd_pd(wk, im, ki);
            gr = _mm256_fmadd_pd(wg, re, gr);
            gi = _mm256_fmadd_pd(wg, im, gi);
            ab = _mm256_fmadd_pd(wk, _mm256_load_pd(f.mag[c] + l), ab);
        }
        const cd kron(zev_lane_sum(kr), zev_lane_sum(ki));
        const cd gauss(zev_lane_sum(gr), zev_lane_sum(gi));
        // The weights sum to 2 on [-1, 1], so the panel mean of f is kron / 2.
        const __m256d mr = _mm256_set1_pd(0.5 * kron.real());
        const __m256d mi = _mm256_set1_pd(0.5 * kron.imag());
        __m256d asc = _mm256_setzero_pd();
        for (int l = 0; l < ZEV_NODE_LANES; l += 4) {
            const __m256d dr = _mm256_sub_pd(_mm256_load_pd(f.re[c] + l), mr);
            const __m256d di = _mm256_sub_pd(_mm256_load_pd(f.im[c] + l), mi);
            const __m256d l1 =
                _mm256_add_pd(_mm256_andnot_pd(sign, dr), _mm256_andnot_pd(sign, di));
            asc = _mm256_fmadd_pd(_mm256_load_pd(ZEV_WEIGHTS.wk + l), l1, asc);
        }
        const double resasc = zev_lane_sum(asc) * half;
        const double diff = zev_l1(kron - gauss) * half;
        p.value[c] = kron * half;
        p.abs_int[c] = zev_lane_sum(ab) * half;
        // (diff / resasc)^1.5 as q sqrt(q): a tenth of pow's cost.
        const double q = resasc > 0.0 ? std::min(1.0, diff / resasc) : 0.0;
        p.err[c] = resasc > 0.0 ? resasc * (q * std::sqrt(q)) : diff;
    }
}

// Global adaptive Gauss-Kronrod over the initial panels[0 .. n-1] of the
// integrand fn (as eval_panel takes it), each integral plus the exact term
// fixed[c] (a swept pole's). The tolerance and the reported estimate are
// those of the opening block. Writes the integrals to value and the
// estimates to err_out, leaves the final panels in panels[0 .. n-1], adds the
// bisections' evaluations to evals and returns false when the panel budget
// cap ran out first.
template <class F, int NC>
inline bool global_adaptive(const F& fn, const cd* fixed, double rtol, Panel<NC>* panels,
                            int& n, int cap, long& evals, cd* value, double* err_out) {
    cd total[NC];
    double err[NC] = {}, abs_int[NC];
    for (int c = 0; c < NC; ++c) {
        total[c] = fixed[c];
        abs_int[c] = zev_l1(fixed[c]);
    }
    auto add = [&](const Panel<NC>& p, double sign) {
        for (int c = 0; c < NC; ++c) {
            total[c] += sign * p.value[c];
            err[c] += sign * p.err[c];
            abs_int[c] += sign * p.abs_int[c];
        }
    };
    for (int i = 0; i < n; ++i) add(panels[i], 1.0);

    // Invariant: total, err and abs_int are the sums over panels[0 .. n-1]
    // (up to the rounding of the running updates; err is clamped at 0). The
    // loop bisects the panel with the largest err_c / tol_c until every
    // summed error meets its tolerance, the sums are not finite, or the
    // budget is spent.
    double tol[NC];
    const double resolved = std::min(rtol, ZEV_FAST_LOOSEST);
    bool converged = false;
    for (;;) {
        double mag[NC], big = 0.0;
        for (int c = 0; c < NC; ++c) big = std::max(big, mag[c] = std::abs(total[c]));
        bool done = true, finite = true;
        for (int c = 0; c < NC; ++c) {
            tol[c] = std::max({resolved * std::max(mag[c], ZEV_FAST_FLOOR * big),
                               ZEV_ROUNDING_SHARE * ZEV_ROUNDOFF * abs_int[c], ZEV_FAST_TINY});
            // The estimate reported at the end, not the panels' sum alone.
            if (!(ZEV_ERR_SAFETY * err[c] + ZEV_ROUNDOFF * abs_int[c] <= tol[c])) done = false;
            if (!std::isfinite(err[c]) || !std::isfinite(total[c].real()) ||
                !std::isfinite(total[c].imag()))
                finite = false;
        }
        // Non-finite sums come from non-finite input; refining cannot help.
        if (done || !finite) {
            converged = true;
            break;
        }
        if (n == cap) break;
        int worst = 0;
        double worst_ratio = -1.0;
        for (int i = 0; i < n; ++i) {
            double r = 0.0;
            for (int c = 0; c < NC; ++c)
                r = std::max(r, panels[i].err[c] / std::max(tol[c], 1e-300));
            if (r > worst_ratio) {
                worst_ratio = r;
                worst = i;
            }
        }
        const Panel<NC> old = panels[worst];
        const double mid = 0.5 * (old.a + old.b);
        add(old, -1.0);
        eval_panel(fn, old.piece, old.a, mid, panels[worst]);
        eval_panel(fn, old.piece, mid, old.b, panels[n]);
        add(panels[worst], 1.0);
        add(panels[n], 1.0);
        ++n;
        evals += 2 * ZEV_NODES;
        for (int c = 0; c < NC; ++c) err[c] = std::max(err[c], 0.0);
    }

    // Fresh sums: the running ones carry the rounding of every update.
    for (int c = 0; c < NC; ++c) {
        value[c] = fixed[c];
        err_out[c] = 0.0;
        abs_int[c] = zev_l1(fixed[c]);
    }
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < NC; ++c) {
            value[c] += panels[i].value[c];
            err_out[c] += panels[i].err[c];
            abs_int[c] += panels[i].abs_int[c];
        }
    for (int c = 0; c < NC; ++c)
        err_out[c] = ZEV_ERR_SAFETY * err_out[c] + ZEV_ROUNDOFF * abs_int[c];
    return converged;
}

}  // namespace zev_fast
