// The column path of _near_interface_accel (zev899): one fixed rule per
// column of equal rho, the Bessel and Hankel factors folded into complex
// weights, members summed with vectorised exponentials; and the column
// entry's work for the column schedule (ColumnJob).
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// Core routines trust their inputs: each entry validates everything first.
#pragma once

// glibc's libmvec has four-wide AVX2 variants of these (_ZGVdN4v_exp, ...);
// declaring them callable from SIMD loops lets the member sums use them
// without -ffast-math. The declarations must precede every header, or the
// compiler silently keeps the scalar calls: a source includes this header
// first.
#pragma omp declare simd notinbranch simdlen(4)
extern "C" double exp(double) noexcept;
#pragma omp declare simd notinbranch simdlen(4)
extern "C" double cos(double) noexcept;
#pragma omp declare simd notinbranch simdlen(4)
extern "C" double sin(double) noexcept;

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include <xsf/bessel.h>

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_kernel_inline.hpp"
#include "_shared_rules_inline.hpp"
#include "_column_rule_edges_inline.hpp"
#include "_six_point_path_inline.hpp"

namespace zev899 {

using cd = std::complex<double>;
using zev680::ZEV_FAR_PAIR_KILL;
using zev680::ZEV_RAY_DIR;
using zev_rules::ZEV_EXP_ZERO;
using zev_rules::ZEV_SUM_BLOCK;

// Working storage of one column: column_rule fills the arrays below,
// column_factors the node factors.
struct Scratch : zev_rules::NodeFactors {
    std::vector<double> edges, seeded, t, wt, dt;
    std::vector<cd> lam, w;
};

// The smallest z - zp over members lo .. hi-1 (lo < hi); it sets the column's
// e^-60 extents. A NaN difference leaves the minimum unchanged.
template <class ZB, class PB>
double s_min_of(const ZB& zb, const PB& pb, std::int64_t lo, std::int64_t hi) {
    double s = zb(lo) - pb(lo);
    for (std::int64_t i = lo + 1; i < hi; ++i) {
        const double d = zb(i) - pb(i);
        if (d < s) s = d;
    }
    return s;
}

// The edges of an edge list split as each_seeded_edge splits them.
inline void sub_seed(const std::vector<double>& edges, double rho, std::vector<double>& out) {
    out.clear();
    each_seeded_edge(edges.data(), edges.size(), rho, [&out](double e) {
        out.push_back(e);
        return true;
    });
}

// The composite rule: 2^p equal panels of the Gauss rule on every interval
// of the edge list; the last panel ends exactly on the edge. Each node is
// mid + half gx[q] rounded once, and dt receives what the rounding dropped
// (exact once the node and mid lie within a factor 2 of each other, so
// everywhere but next to 0, where it does not matter).
inline void fixed_gauss(const std::vector<double>& edges, int p, const double* gx,
                        const double* gw, int ng, std::vector<double>& t,
                        std::vector<double>& wt, std::vector<double>& dt) {
    t.clear();
    wt.clear();
    dt.clear();
    if (edges.size() < 2) return;
    const int npan = 1 << p;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e0 = edges[i - 1], e1 = edges[i];
        const double d = (e1 - e0) / npan;
        for (int j = 0; j < npan; ++j) {
            const double a = e0 + j * d;
            const double b = j == npan - 1 ? e1 : e0 + (j + 1) * d;
            const double mid = (a + b) * 0.5, half = (b - a) * 0.5;
            for (int q = 0; q < ng; ++q) {
                const double tq = std::fma(half, gx[q], mid);
                t.push_back(tq);
                wt.push_back(half * gw[q]);
                dt.push_back(std::fma(half, gx[q], mid - tq));
            }
        }
    }
}

// J0(lam rho) at the exact node of a fixed rule: lam is the rounded node of
// the real parameter t, dt what that rounding dropped and dl = dlam/dt. Head
// and middle intervals are one J0 period long, so node q of every interval
// sits at the same phase and its rounding recurs from one interval to the
// next: uncorrected, the phase errors rho dt (up to eps rho lam) add up in
// step over all the periods, and at large rho lam they outgrow the integral
// itself once the kernel grows along the axis. To first order in the dropped
// phase d, which also takes in the rounding of lam rho: J0(x + d) = J0(x) -
// d J1(x) (DLMF 10.6.3).
inline cd j0_exact_node(const cd& lam, const cd& dl, double dt, double rho) {
    const cd x = lam * rho;
    const cd d = rho * dt * dl + std::fma(lam.real(), rho, -x.real());
    cd j0, j1x;
    zev_contour::bessel_j0_j1x(x, j0, j1x);
    return j0 - d * x * j1x;
}

// One column's rule: nodes s.lam and complex weights s.w such that each
// integral of a member is sum_k w[k] K(lam[k]) for its heights. The contour
// is the six-point path's (head arch, real axis, rays at +-45 degrees with
// Hankel halves) with J0 or the Hankel half and the Jacobian folded into the
// weights; the tail stops where the closest member's factor is e^-60.
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng,
                        Scratch& s) {
    using zev_contour::ZEV_PI;
    double a_head, lam_top;
    zev680::far_pair_extents(k_p, k_m, s_min, lam_mult, a_head, lam_top);
    s.lam.clear();
    s.w.clear();

    // Head: the arch of the adaptive head contour, on the same edges.
    const double H = zev_rules::head_arch_height(a_head, rho, detour);
    double e[zev_contour::ZEV_HEAD_MAX_EDGES];
    const int ne = column_head_edges(a_head, k_p, k_m, e);
    s.edges.assign(e, e + ne);
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt, s.dt);
    for (std::size_t n = 0; n < s.t.size(); ++n) {
        double sn, cs;
        ::sincos(ZEV_PI * s.t[n] / a_head, &sn, &cs);
        const cd l(s.t[n], H * sn);
        const cd dl(1.0, H * (ZEV_PI / a_head) * cs);
        s.lam.push_back(l);
        s.w.push_back(s.wt[n] * dl * j0_exact_node(l, dl, s.dt[n], rho));
    }

    // Middle: the real axis from a_head to lam_top (backwards if lam_top is
    // the smaller, so the contour still ends at lam_top).
    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt, s.dt);
    for (std::size_t n = 0; n < s.t.size(); ++n) {
        const cd l(s.t[n], 0.0);
        s.lam.push_back(l);
        s.w.push_back(s.wt[n] * j0_exact_node(l, 1.0, s.dt[n], rho));
    }

    // Tail: doubling intervals up to the e^-60 point of the closest member.
    const double scale = column_tail_scale(rho, s_min);
    s.edges.clear();
    each_tail_edge(lam_top, scale, [&s](double e) {
        s.edges.push_back(e);
        return true;
    });
    fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt, s.dt);
    if (zev680::on_axis(rho, lam_top, scale)) {
        for (std::size_t n = 0; n < s.t.size(); ++n) {
            s.lam.push_back(lam_top + s.t[n] * ZEV_RAY_DIR);
            s.w.push_back(s.wt[n] * ZEV_RAY_DIR);
        }
    } else {
        for (std::size_t n = 0; n < s.t.size(); ++n) {
            const cd up = lam_top + s.t[n] * ZEV_RAY_DIR;
            s.lam.push_back(up);
            s.w.push_back(0.5 * s.wt[n] * ZEV_RAY_DIR * xsf::cyl_hankel_1(0.0, up * rho));
        }
        const cd down = std::conj(ZEV_RAY_DIR);
        for (std::size_t n = 0; n < s.t.size(); ++n) {
            const cd dn = lam_top + s.t[n] * down;
            s.lam.push_back(dn);
            s.w.push_back(0.5 * s.wt[n] * down * xsf::cyl_hankel_2(0.0, dn * rho));
        }
    }
}

// Per node: g_p, g_m and the six height-independent kernel factors times the
// node weight (zev_rules::NodeFactors). They are CoreSix's components with
// the height factor set to 1, from the same code.
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    const std::size_t K = s.lam.size();
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(6 * K);
    s.fi.resize(6 * K);
    for (std::size_t k = 0; k < K; ++k) {
        const cd l = s.lam[k], wk = s.w[k];
        const cd g_p = zev_branch::gamma_cut(l, k_p), g_m = zev_branch::gamma_cut(l, k_m);
        cd f[6];
        zev_kernel::six_from_factor(2.0 * l, g_p, g_m, kp2, km2, f);
        for (int c = 0; c < 6; ++c) {
            const cd fw = wk * f[c];
            s.fr[c * K + k] = fw.real();
            s.fi[c * K + k] = fw.imag();
        }
        s.gpr[k] = g_p.real();
        s.gpi[k] = g_p.imag();
        s.gmr[k] = g_m.real();
        s.gmi[k] = g_m.imag();
    }
}

// One member's six integrals: sum over the K nodes of factor times
// exp(-g_p z + g_m zp), in blocks of ZEV_SUM_BLOCK nodes. A block whose
// exponents all lie below ZEV_EXP_ZERO adds exact zeros and is skipped. Never
// inlined, for the same reason as prepare_column (below).
[[gnu::noinline]] inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out) {
    double accr[6] = {}, acci[6] = {};
    alignas(32) double ar[ZEV_SUM_BLOCK], ai[ZEV_SUM_BLOCK];
    alignas(32) double er[ZEV_SUM_BLOCK], ei[ZEV_SUM_BLOCK];
    const double *gpr = s.gpr.data(), *gpi = s.gpi.data();
    const double *gmr = s.gmr.data(), *gmi = s.gmi.data();
    for (std::size_t k0 = 0; k0 < K; k0 += ZEV_SUM_BLOCK) {
        const int nb = static_cast<int>(std::min<std::size_t>(ZEV_SUM_BLOCK, K - k0));
        double amax = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < nb; ++j) {
            ar[j] = zp * gmr[k0 + j] - z * gpr[k0 + j];
            if (ar[j] > amax) amax = ar[j];  // strict: a NaN exponent never raises it
        }
        if (amax < ZEV_EXP_ZERO) continue;

        // Four-wide libmvec exp/cos/sin over whole groups of four, scalar
        // exp and sincos for the rest. cos and sin run in loops of their own:
        // side by side the compiler fuses them into one complex cexpi, which
        // has no vector form, and the loop stays scalar.
        const int nv = nb - nb % 4;
#pragma omp simd aligned(ar, ai, er, ei : 32)
        for (int j = 0; j < nv; ++j) {
            ai[j] = zp * gmi[k0 + j] - z * gpi[k0 + j];
            er[j] = ei[j] = exp(ar[j]);
        }
#pragma omp simd aligned(ai, er : 32)
        for (int j = 0; j < nv; ++j) er[j] *= cos(ai[j]);
#pragma omp simd aligned(ai, ei : 32)
        for (int j = 0; j < nv; ++j) ei[j] *= sin(ai[j]);
        for (int j = nv; j < nb; ++j) {
            ai[j] = zp * gmi[k0 + j] - z * gpi[k0 + j];
            const double ex = std::exp(ar[j]);
            double sn, cs;
            ::sincos(ai[j], &sn, &cs);
            er[j] = ex * cs;
            ei[j] = ex * sn;
        }

        for (int c = 0; c < 6; ++c) {
            const double* fr = s.fr.data() + c * K + k0;
            const double* fi = s.fi.data() + c * K + k0;
            double sr = 0.0, si = 0.0;
#pragma omp simd reduction(+ : sr, si)
            for (int j = 0; j < nb; ++j) {
                sr += fr[j] * er[j] - fi[j] * ei[j];
                si += fr[j] * ei[j] + fi[j] * er[j];
            }
            accr[c] += sr;
            acci[c] += si;
        }
    }
    for (int c = 0; c < 6; ++c) out[c] = cd(accr[c], acci[c]);
}

// Steps of one column that come before its members: the rule over the
// column's closest member and the per-node factors. Never inlined: the column
// loop and the member loop call it, and two inlined copies may fuse different
// multiply-adds (an -O1 build did), so that a column's rows would depend on
// which loop ran it, that is on the thread count.
template <class RB, class ZB, class PB>
[[gnu::noinline]] std::size_t prepare_column(std::int64_t c, std::int64_t lo, std::int64_t hi, double k_p,
                           const cd& km, const RB& rb, const ZB& zb, const PB& pb,
                           double lam_mult, int p, double detour, const double* gx,
                           const double* gw, int ng, Scratch& s) {
    const double s_min = s_min_of(zb, pb, lo, hi);
    column_rule(rb(c), k_p, km, s_min, lam_mult, p, detour, gx, gw, ng, s);
    column_factors(cd(k_p, 0.0), km, s);
    return s.lam.size();
}

// near_interface_six_columns' work for the column schedule
// (_column_schedule_inline.hpp): column c at rb(c) owns members ob(c) ..
// ob(c+1)-1 of zb and pb, each member one unit, and its rows go to vals (6
// per member, indexed like zb).
template <class FB, class IB>
struct ColumnJob {
    double k_p;
    cd k_m;
    FB rb;
    IB ob;
    FB zb, pb;
    double lam_mult;
    int p;
    double detour;
    const double *gx, *gw;
    int ng;
    cd* vals;

    struct Column {
        Scratch s;
        std::size_t K = 0;
    };
    struct Worker {};
    static constexpr int unit_chunk = 32;

    void prepare(std::int64_t c, Column& col, Worker&) const {
        col.K = prepare_column(c, ob(c), ob(c + 1), k_p, k_m, rb, zb, pb, lam_mult, p, detour,
                               gx, gw, ng, col.s);
    }

    std::int64_t units(std::int64_t c, const Column&) const { return ob(c + 1) - ob(c); }

    bool unit(std::int64_t c, const Column& col, std::int64_t u, Worker&) const {
        const std::int64_t i = ob(c) + u;
        column_member(col.s, col.K, zb(i), pb(i), vals + 6 * i);
        return true;
    }
};

}  // namespace zev899
