// _near_interface_accel: the six Sommerfeld-type spectral integrals that couple
// a source below a planar interface (zp <= 0, complex wavenumber k_m) to an
// observation point above it (z >= 0, real wavenumber k_p).
//
// Component q of a pair (rho, z, zp) is the integral over lambda from 0 to
// infinity of K_q(lambda) J0(lambda rho), the kernel K of CoreSix, along a
// path deformed into the complex lambda plane. Two routes:
// - the six-point path (zev680): each pair adaptively to a relative tolerance,
//   a head arch, a real-axis stretch and rotated rays with Hankel halves;
// - the column path (zev899): one fixed rule per column of equal rho, the
//   Bessel and Hankel factors folded into complex weights, members summed
//   with vectorised exponentials.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// Core routines trust their inputs: each entry validates everything first.

// glibc's libmvec has four-wide AVX2 variants of these (_ZGVdN4v_exp, ...);
// declaring them callable from SIMD loops lets the member sums use them
// without -ffast-math. The declarations must precede every header, or the
// compiler silently keeps the scalar calls.
#pragma omp declare simd notinbranch simdlen(4)
extern "C" double exp(double) noexcept;
#pragma omp declare simd notinbranch simdlen(4)
extern "C" double cos(double) noexcept;
#pragma omp declare simd notinbranch simdlen(4)
extern "C" double sin(double) noexcept;

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <omp.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <xsf/bessel.h>

#include "_branch_cut_inline.hpp"
#include "_column_schedule_inline.hpp"
#include "_columns_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_kernel_inline.hpp"
#include "_pair_checks_inline.hpp"

namespace py = pybind11;

namespace zev680 {

using cd = std::complex<double>;
using zev_branch::gamma_cut;

// Beyond lambda = ZEV_FAR_PAIR_KILL / s the height factor exp(-lambda s) of a
// pair with vertical separation s is below e^-60: that part of the path is dead.
inline constexpr double ZEV_FAR_PAIR_KILL = 60.0;

// Panels of doubling length one tail ray may use; 90 panels reach 1.2e27
// times the first panel, so a ray that has not gone quiet by then never will.
inline constexpr int ZEV_MAX_RAY_PANELS = 90;

// The kernel of both paths.
using CoreSix = zev_kernel::PairKernel;

// Where the path leaves the head arch (a_head) and the real axis (lam_top)
// for a pair of vertical separation s. Both paths share this rule.
//
// The far-pair cut pulls both in to the e^-60 point of vertically distant
// pairs. It must not start the tail rays left of the lower medium's branch
// point: the -45 degree ray from lam_top passes Re lam = Re k_m at
// Im lam = -(Re k_m - lam_top) and would cross the cut that runs straight down
// from k_m, where Re g_m < 0 and the height factor explodes. So lam_top never
// falls below max(k_p, Re k_m) + |Im k_m|, from where the ray passes k_m above
// it. Rays that started there or further right before are untouched.
inline void far_pair_extents(double k_p, const cd& k_m, double s, double lam_mult,
                             double& a_head, double& lam_top) {
    const double kk = std::max(k_p, std::abs(k_m));
    a_head = 1.1 * kk;
    lam_top = lam_mult * kk;
    if (s > 0.0 && lam_top > ZEV_FAR_PAIR_KILL / s) {
        const double lam_kill = ZEV_FAR_PAIR_KILL / s;
        a_head = std::max(std::min(a_head, lam_kill), 2.2 * k_p);
        lam_top = std::max(lam_kill, 1.5 * a_head);
    }
    const double ray_floor = std::max(k_p, k_m.real()) + std::fabs(k_m.imag());
    if (lam_top < ray_floor) lam_top = ray_floor;
}

// e^{i pi/4} in double precision, as the complex exponential gives it.
inline constexpr cd ZEV_RAY_DIR{0.7071067811865476, 0.7071067811865475};

// J0(x) = 1 - x^2/4 + ... equals 1 to rounding for |x| <= 2^-26.
inline constexpr double ZEV_J0_FLAT = 0x1p-26;

// Whether the pair may take the on-axis tail (one ray, J0 = 1) although
// rho > 0: when J0(lam rho) is 1 to rounding everywhere the integrand lives,
// up to twice the e^-60 point of the rays (scale, below), the on-axis tail is
// the same integral in double precision. The Hankel split would instead
// carry halves that grow like log(lam rho) and cancel between the two rays,
// and below |lam rho| ~ 2e-305 xsf does not evaluate them at all (NaN): the
// limit rho -> 0+ must come out as rho = 0 does. A NaN rho keeps the split.
inline bool on_axis(double rho, double lam_top, double scale) {
    return rho == 0.0 ||
           rho * (lam_top + 2.0 * ZEV_FAR_PAIR_KILL * scale) <= ZEV_J0_FLAT;
}

// ------------------------------------------------------ rotated-ray tail

enum RayKind : unsigned int { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

// The kernel along the ray lam(t) = lam0 + t dir (|dir| = 1, so dir is the
// Jacobian), times half a Hankel function for rho != 0: J0 = (H1 + H2)/2
// (DLMF 10.4.4), H1 decaying into the upper half plane and H2 into the lower.
struct RayIntegrand {
    const CoreSix& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;

    void operator()(double t, cd* out) const {
        const cd lam = lam0 + t * dir;
        core(lam, out);
        cd fac = dir;
        if (kind == RAY_H1) {
            fac = fac * (0.5 * xsf::cyl_hankel_1(0.0, lam * rho));
        } else if (kind == RAY_H2) {
            fac = fac * (0.5 * xsf::cyl_hankel_2(0.0, lam * rho));
        }
        for (int c = 0; c < 6; ++c) out[c] = out[c] * fac;
    }
};

// Marches along the ray in panels of doubling length, each adaptively, until
// two panels in a row are quiet: a panel is quiet when its largest component
// modulus is at most rtol times the largest of the running total (or the
// total is all zero or NaN). "At most": for a total near the bottom of the
// subnormals rtol times it is 0, and a panel of exact zeros must still count
// as quiet, or the march runs on to where the roots overflow (NaN).
// acc is overwritten. Returns false when the budget of
// ZEV_MAX_RAY_PANELS panels runs out first.
inline bool ray_integral(const RayIntegrand& g, double lam0, double scale, double rtol,
                         int depth, const double* gx, const double* gw, int ng, cd* acc) {
    for (int c = 0; c < 6; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = lam0 < 0.25 * scale ? lam0 : 0.25 * scale;
    int quiet = 0;
    // Invariant: acc holds the integral over [0, t_lo]; quiet counts the quiet
    // panels that ended there.
    for (int p = 0; p < ZEV_MAX_RAY_PANELS; ++p) {
        const double t_hi = t_lo + step;
        cd part[6];
        zev_contour::adaptive_segment<6>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                         part);
        double ref = 0.0, pmax = 0.0;
        for (int c = 0; c < 6; ++c) {
            acc[c] += part[c];
            const double a = std::abs(acc[c]);
            if (a > ref) ref = a;  // strict: NaN never raises it
            const double b = std::abs(part[c]);
            if (b > pmax) pmax = b;
        }
        if (ref == 0.0 || pmax <= rtol * ref) {
            if (++quiet == 2) return true;
        } else {
            quiet = 0;
        }
        t_lo = t_hi;
        step *= 2.0;
    }
    return false;
}

// ------------------------------------------------------ per-point evaluator

// The kernel times J0(lam rho): the integrand of the head arch and of the
// real-axis stretch.
struct J0Core {
    const CoreSix& core;
    double rho;

    J0Core(const CoreSix& c, double r) : core(c), rho(r) {}

    void operator()(const cd& lam, cd* out) const {
        core(lam, out);
        cd b0, b1x;
        zev_contour::bessel_j0_j1x(lam * rho, b0, b1x);
        for (int c = 0; c < 6; ++c) out[c] *= b0;
    }
};

// The six integrals of one pair: head arch from 0 to a_head, real axis to
// lam_top, rays beyond. Writes out and returns true, or returns false without
// writing when a tail ray does not go quiet. Needs z >= 0 >= zp, rho >= 0 and
// rho + z - zp > 0; allocates nothing.
inline bool six_point_one(double k_p, const cd& k_m, double rho, double z, double zp,
                          double rtol, double lam_mult, int depth, double detour,
                          const double* gx, const double* gw, int ng, cd* out) {
    const double s = z - zp;
    double a_head, lam_top;
    far_pair_extents(k_p, k_m, s, lam_mult, a_head, lam_top);

    const CoreSix core{z, zp, cd(k_p, 0.0), k_m, cd(k_p, 0.0) * cd(k_p, 0.0), k_m * k_m};
    const J0Core f_j0(core, rho);

    cd head[6], mid[6];
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    zev_contour::head_contour<6>(f_j0, a_head, rho, marks, 2, rtol, depth, detour, gx, gw, ng,
                                 head);
    const zev_contour::TailWrap<6, J0Core> f_mid(f_j0);
    zev_contour::adaptive_segment<6>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr,
                                     0.0, mid);

    const double scale = std::sqrt(2.0) / (rho + s);
    cd tail[6];
    if (on_axis(rho, lam_top, scale)) {
        const RayIntegrand g{core, cd(lam_top, 0.0), ZEV_RAY_DIR, rho, RAY_ONE};
        if (!ray_integral(g, lam_top, scale, rtol, depth, gx, gw, ng, tail)) return false;
    } else {
        const RayIntegrand up{core, cd(lam_top, 0.0), ZEV_RAY_DIR, rho, RAY_H1};
        const RayIntegrand dn{core, cd(lam_top, 0.0), std::conj(ZEV_RAY_DIR), rho, RAY_H2};
        cd dn_acc[6];
        if (!ray_integral(up, lam_top, scale, rtol, depth, gx, gw, ng, tail)) return false;
        if (!ray_integral(dn, lam_top, scale, rtol, depth, gx, gw, ng, dn_acc)) return false;
        for (int c = 0; c < 6; ++c) tail[c] += dn_acc[c];
    }
    for (int c = 0; c < 6; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return true;
}

}  // namespace zev680

namespace zev899 {

using cd = std::complex<double>;
using zev680::ZEV_FAR_PAIR_KILL;
using zev680::ZEV_RAY_DIR;

// Nodes per block of the member sum: the exponentials of a block are formed
// once and reused by all six components.
inline constexpr int ZEV_BLOCK = 64;

// exp(x) is exactly 0 in double precision for x below -746 (the smallest
// subnormal is about e^-744.4).
inline constexpr double ZEV_EXP_ZERO = -746.0;

// Working storage of one column. column_rule fills the first seven arrays,
// column_factors the rest.
struct Scratch {
    std::vector<double> edges, seeded, t, wt, dt;
    std::vector<cd> lam, w;
    std::vector<double> gpr, gpi, gmr, gmi, fr, fi;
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

// Splits the intervals of an edge list so that none is longer than the J0
// period 2 pi / rho, nor (away from 0) longer than its distance from 0: each
// sub-interval ends at most twice as far out as it starts. Every input edge
// survives in order.
inline void sub_seed(const std::vector<double>& edges, double rho, std::vector<double>& out) {
    const double lat = rho > 0.0 ? 2.0 * zev_contour::ZEV_PI / rho
                                 : std::numeric_limits<double>::infinity();
    out.clear();
    out.push_back(edges[0]);
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e = edges[i];
        for (;;) {
            const double lo = out.back();
            double step = lat < e - lo ? lat : e - lo;
            if (lo > 0.0 && lo < step) step = lo;
            if (lo + step >= e) break;
            out.push_back(lo + step);
        }
        out.push_back(e);
    }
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
    const double H = std::fmax(1e-6 * a_head, std::fmin(detour / std::fmax(1e-12, rho),
                                                       0.35 * a_head));
    double e[zev_contour::ZEV_HEAD_MAX_EDGES];
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    const int ne = zev_contour::zev_head_edges(a_head, marks, 2, e);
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

    // Tail: doubling intervals 0, step, 3 step, 7 step, ... up to the first
    // edge at or beyond the e^-60 point of the closest member.
    const double scale = std::sqrt(2.0) / (s_min + rho);
    double step = std::min(lam_top, 0.25 * scale);
    s.edges.assign({0.0});
    while (s.edges.back() < ZEV_FAR_PAIR_KILL * scale) {
        s.edges.push_back(s.edges.back() + step);
        step *= 2.0;
    }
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
// node weight, component-major (fr[c K + k]) so that one component's block is
// contiguous. They are CoreSix's components with the height factor set to 1,
// from the same code.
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
// exp(-g_p z + g_m zp), in blocks of ZEV_BLOCK nodes. A block whose exponents
// all lie below ZEV_EXP_ZERO adds exact zeros and is skipped. Never inlined,
// for the same reason as prepare_column (below).
[[gnu::noinline]] inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out) {
    double accr[6] = {}, acci[6] = {};
    alignas(32) double ar[ZEV_BLOCK], ai[ZEV_BLOCK], er[ZEV_BLOCK], ei[ZEV_BLOCK];
    const double *gpr = s.gpr.data(), *gpi = s.gpi.data();
    const double *gmr = s.gmr.data(), *gmi = s.gmi.data();
    for (std::size_t k0 = 0; k0 < K; k0 += ZEV_BLOCK) {
        const int nb = static_cast<int>(std::min<std::size_t>(ZEV_BLOCK, K - k0));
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

// ------------------------------------------------------------------ entries

namespace {

using cd = std::complex<double>;
using farray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using iarray = py::array_t<long, py::array::c_style | py::array::forcecast>;
using carray = py::array_t<cd>;

void check_gauss_rule(const farray& gx, const farray& gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gw.shape(0) != gx.shape(0) || gx.shape(0) == 0)
        throw std::invalid_argument("bad Gauss rule");
}

carray near_interface_six_batch(double k_p, cd k_m, const farray& rho, const farray& z,
                                const farray& zp, double rtol, double lam_mult, int depth,
                                double detour, const farray& gx, const farray& gw) {
    // unchecked<1> is the binding layer's own dimension check, rho first.
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const py::ssize_t n = zev_checks::check_same_length(rb, zb, pb);
    check_gauss_rule(gx, gw);
    zev_checks::check_pairs(rb, zb, pb, n);
    if (depth > zev_contour::ZEV_MAX_DEPTH) throw std::invalid_argument("depth out of range");

    carray vals({n, py::ssize_t(6)});
    auto vb = vals.mutable_unchecked<2>();
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    const cd km = k_m;
    std::atomic<bool> ray_failed{false};
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no throws in here.
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            cd out[6];
            if (zev680::six_point_one(k_p, km, rb(i), zb(i), pb(i), rtol, lam_mult, depth,
                                      detour, gxp, gwp, ng, out)) {
                for (int c = 0; c < 6; ++c) vb(i, c) = out[c];
            } else {
                ray_failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (ray_failed.load(std::memory_order_relaxed))
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return vals;
}

carray near_interface_six_columns(double k_p, cd k_m, const farray& rho, const iarray& offsets,
                                  const farray& z, const farray& zp, double lam_mult, int p,
                                  double detour, int n_threads, const farray& gx,
                                  const farray& gw) {
    zev_columns::check_column_dims(rho, offsets, z, zp);
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t nc = rb.shape(0);
    const std::int64_t n = zev_columns::check_column_layout(rb, ob, zb, pb);
    check_gauss_rule(gx, gw);
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    zev_columns::check_column_pairs(rb, ob, zb, pb);
    // The rule's loops end only for a finite, positive spectral extent and a
    // finite lattice spacing 2 pi / rho.
    if (!std::isfinite(k_p) || !std::isfinite(k_m.real()) || !std::isfinite(k_m.imag()) ||
        !std::isfinite(lam_mult))
        throw std::invalid_argument("k_p, k_m and lam_mult must be finite");
    const double lam_top = lam_mult * std::max(k_p, std::abs(k_m));
    if (!(lam_top > 0.0 && lam_top < std::numeric_limits<double>::infinity()))
        throw std::invalid_argument("lam_mult * max(k_p, |k_m|) must be positive and finite");
    zev_columns::check_column_rho_finite(rb, ob);

    carray vals({py::ssize_t(n), py::ssize_t(6)});
    const zev_columns::Plan plan(ob, nc, n, n_threads);
    const zev899::ColumnJob<decltype(rb), decltype(ob)> job{
        k_p, k_m, rb, ob, zb, pb, lam_mult, p, detour, gx.data(), gw.data(),
        static_cast<int>(gx.shape(0)), vals.mutable_data()};
    zev_columns::Failures failures;
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no throws in here.
        zev_columns::run_columns(job, plan, failures);
    }
    failures.raise();
    return vals;
}

}  // namespace

PYBIND11_MODULE(_near_interface_accel, m) {
    m.doc() = "orvane#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
              "_near_interface.six_columns. Optional; _near_interface falls back to the numpy "
              "walks without it.";
    m.attr("near_interface_680") = py::bool_(true);
    m.attr("near_interface_columns_899") = py::bool_(true);

    m.def("near_interface_six_batch", &near_interface_six_batch, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive "
          "derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this "
          "UNIQUE triples only.");

    m.def("near_interface_six_columns", &near_interface_six_columns, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
          py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"),
          py::arg("gx"), py::arg("gw"),
          "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
          "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. "
          "Parallel over columns, and over the MEMBERS of any column too big to be a unit, so "
          "a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own "
          "count and is never raised above it. No rtol: the fixed rule's resolution is `p` and "
          "its extents the e^{-60} dead range.");
}
