// The fast engine's contours: their pieces (arches, lines, graded rays, a
// circle, the keyhole's lines and k_m's cut), the points, roots and Bessel or
// Hankel factor along a piece, and a kernel family's integrand on a panel's
// nodes of a piece, the height factor E = exp(g_m zp - g_p z), z >= 0 >= zp,
// that every family shares taken out of its kernel.
//
// Conventions
// - Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// - The cuts of gamma_cut run straight down from k_p and k_m (see the routes
//   in _fast_engine_inline.hpp and the media in _fast_media_inline.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include <xsf/bessel.h>

#include "_bessel_inline.hpp"
#include "_branch_cut_inline.hpp"
#include "_fast_bessel_inline.hpp"
#include "_fast_lanes_inline.hpp"
#include "_fast_member_sums_inline.hpp"
#include "_fast_quadrature_inline.hpp"
#include "_kernel_inline.hpp"
#include "_shared_rules_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;
using zev_branch::gamma_cut;
using zev_rules::ZEV_PI;

// Where a piece stops: its integrand has decayed by e^-45 (times the algebraic
// growth the rays allow for), below any tolerance the entry accepts.
inline constexpr double ZEV_FAST_KILL = 45.0;

// Largest exponent a height factor may reach on the cut route (e^600, well
// short of overflow at e^709, with room for the kernel's other factors).
inline constexpr double ZEV_FAST_MAX_GROWTH = 600.0;

// An argument x rounded by eps moves exp(x), and a Bessel function's phase,
// by eps |x| relative: twice that, 2 eps kappa, is kappa / 25 of
// ZEV_ROUNDOFF.
inline constexpr double ZEV_CONDITION_WEIGHT = 1.0 / 25.0;

enum class Path : std::uint8_t { ARCH, LINE, LOG_RAY, CIRCLE, KEY, CUT_M };
enum class Factor : std::uint8_t { ONE, J0, H1, H2 };

// One piece of the contour; t is its real parameter.
//   ARCH:    lam = lam0 + t + i height sin(pi t / len), t in [0, len]
//   LINE:    lam = lam0 + t dir
//   LOG_RAY: lam = lam0 + len (e^t - 1) dir
//   CIRCLE:  lam = lam0 + len e^{i (pi - t)}, t in [0, pi]: over lam0
//   KEY:     LOG_RAY on two sides, the right one from lam0 and the left one
//            from lam0 - height (the keyhole's lines), right minus left
//   CUT_M:   lam = k_m - i t^2 below k_m = lam0, both sides
struct Piece {
    Path path;
    Factor factor;
    cd lam0;
    cd dir;
    double len;
    double height;
};

// What the integrand needs of one pair; its height factor is divided by
// e^{log_scale}.
struct Pair {
    double rho, z, zp;
    cd k_p, k_m, kp2, km2, ks2;  // ks2 = k_p^2 + k_m^2 (zev_kernel::sum_of_squares)
    double log_scale;
};

// Routes a caller may force (the entry always takes AUTO; tests force the
// others to compare contours).
enum class Route : int { AUTO = 0, ARCH = 1, CUTS = 2 };

// H0^(1) (sign = +1) or H0^(2) (sign = -1) = conj(H0^(1)(conj x)): the
// engine's own wherever its rays and cuts run (hankel1_fast_serves), xsf
// elsewhere.
inline cd hankel0(const cd& x, double sign) {
    const cd y = sign > 0.0 ? x : std::conj(x);
    if (hankel1_fast_serves(y)) {
        const cd h = hankel1_fast(y);
        return sign > 0.0 ? h : std::conj(h);
    }
    return sign > 0.0 ? xsf::cyl_hankel_1(0.0, x) : xsf::cyl_hankel_2(0.0, x);
}

// A point of a piece: lam and dlam/dt at parameter t.
struct Point {
    cd lam, dl;
};

inline Point point_on(const Piece& pc, double t) {
    switch (pc.path) {
        case Path::ARCH: {
            double sn, cs;
            ::sincos(ZEV_PI * t / pc.len, &sn, &cs);
            return {pc.lam0 + cd(t, pc.height * sn),
                    cd(1.0, pc.height * (ZEV_PI / pc.len) * cs)};
        }
        case Path::LINE:
            return {pc.lam0 + t * pc.dir, pc.dir};
        case Path::LOG_RAY:
        case Path::KEY: {
            const double eu = std::exp(t);
            return {pc.lam0 + (pc.len * (eu - 1.0)) * pc.dir,
                    (pc.len * eu) * pc.dir};
        }
        case Path::CIRCLE: {
            const cd e = std::polar(pc.len, ZEV_PI - t);
            return {pc.lam0 + e, cd(0.0, -1.0) * e};
        }
        case Path::CUT_M:
            break;
    }
    return {pc.lam0 - cd(0.0, t * t), cd(0.0, -2.0 * t)};
}

// dlam/dt times the piece's Bessel or Hankel factor at lam rho.
inline cd factor_at(const Piece& pc, double rho, const Point& p) {
    cd fac = p.dl;
    switch (pc.factor) {
        case Factor::ONE:
            break;
        case Factor::J0:
            fac *= bessel_j0(p.lam * rho);
            break;
        case Factor::H1:
            fac *= 0.5 * hankel0(p.lam * rho, 1.0);
            break;
        case Factor::H2:
            fac *= 0.5 * hankel0(p.lam * rho, -1.0);
            break;
    }
    return fac;
}

// factor_at over the lanes l < lanes (a multiple of 4) of a panel's batch
// (see integrand), into (fr[l], fi[l]), 0 on the padding lanes: a group of
// four lanes whose Hankel factors all take Hankel's form has them formed at
// once (hankel1_fraction4), the others lane by lane.
inline void factors_at(const Piece& pc, double rho, const Point* p, int lanes, double* fr,
                       double* fi) {
    const bool hankel = pc.factor == Factor::H1 || pc.factor == Factor::H2;
    const bool second = pc.factor == Factor::H2;
    auto padding = [](int l) { return l % ZEV_NODE_LANES >= ZEV_NODES; };
    for (int l = 0; l < lanes; l += 4) {
        if (hankel) {
            // H0^(2)(x) = conj(H0^(1)(conj x)); a padding lane repeats the
            // group's first lane.
            alignas(32) double yr[4], yi[4];
            bool fraction = true;
            for (int j = 0; j < 4; ++j) {
                cd y = p[padding(l + j) ? l : l + j].lam * rho;
                if (second) y = std::conj(y);
                yr[j] = y.real();
                yi[j] = y.imag();
                fraction = fraction && hankel1_fast_serves(y) && zev_contour::zev_norm2(y) >= 64.0;
            }
            if (fraction) {
                C4 h = hankel1_fraction4(C4(_mm256_load_pd(yr), _mm256_load_pd(yi)));
                if (second) h.im = _mm256_xor_pd(h.im, _mm256_set1_pd(-0.0));
                alignas(32) double dr[4], di[4];
                for (int j = 0; j < 4; ++j) {
                    dr[j] = p[l + j].dl.real();
                    di[j] = p[l + j].dl.imag();
                }
                const C4 fac = C4(_mm256_load_pd(dr), _mm256_load_pd(di)) * (0.5 * h);
                _mm256_storeu_pd(fr + l, fac.re);
                _mm256_storeu_pd(fi + l, fac.im);
                for (int j = 0; j < 4; ++j)
                    if (padding(l + j)) fr[l + j] = fi[l + j] = 0.0;
                continue;
            }
        }
        for (int j = l; j < l + 4; ++j) {
            const cd fac = padding(j) ? 0.0 : factor_at(pc, rho, p[j]);
            fr[j] = fac.real();
            fi[j] = fac.imag();
        }
    }
}

// g_m on the right side of k_m's cut (pc a CUT_M piece) at parameter t and
// its point lam there: sqrt(i (k_m + lam)) (-i t), as lam - k_m = -i t^2.
inline cd cut_root(const Piece& pc, const cd& lam, double t) {
    return zev_sqrt(zev_branch::ZEV_BRANCH_J * (pc.lam0 + lam)) * cd(0.0, -t);
}

// One side of a piece at parameter t: its point, roots and sign.
struct Side {
    Point p;
    cd g_p, g_m;
    double sign;
};

// The sides of a piece at parameter t: one on the principal sheet, or two
// whose integrands are subtracted, right minus left. On the keyhole both
// lines lie on the principal sheet. On k_m's cut, lam - k_m = -i t^2, so g_m
// is sqrt(i (k_m + lam)) (-i t) on the right side and its negative on the
// left. Returns the number of sides.
inline int sides_at(const Piece& pc, const cd& k_p, const cd& k_m, double t, Side* sd) {
    sd[0].p = point_on(pc, t);
    sd[0].sign = 1.0;
    const cd lam = sd[0].p.lam;
    if (pc.path == Path::CUT_M) {
        const cd g_cut = cut_root(pc, lam, t);
        sd[0].g_p = gamma_fast(lam, k_p);
        sd[0].g_m = g_cut;
        sd[1] = {sd[0].p, sd[0].g_p, -g_cut, -1.0};
        return 2;
    }
    sd[0].g_p = gamma_fast(lam, k_p);
    sd[0].g_m = gamma_fast(lam, k_m);
    if (pc.path != Path::KEY) return 1;
    const cd left = lam - pc.height;
    sd[1] = {{left, sd[0].p.dl}, gamma_fast(left, k_p), gamma_fast(left, k_m), -1.0};
    return 2;
}

// The family's integrands of one piece at the ZEV_NODES parameters t of a
// panel, Jacobian included, and in mag what rounding may cost them, in units
// of ZEV_ROUNDOFF: per side |f| (1 + ZEV_CONDITION_WEIGHT kappa), kappa =
// |lam rho| + |g_p z| + |g_m zp| the condition of the Bessel and exponential
// factors in their arguments. Two sides count apart, as they are rounded
// before they cancel, and are summed per node. The points are formed node by
// node; the roots (gamma_fast4), the Hankel factors of Hankel's form
// (factors_at), the height factors (libmvec's exp, cos and sin, a few ulp),
// the kernel (the family's, on C4) and the products four sides at a time.
// Never inlined: inlined into its caller, the compiler
// may fuse its multiplies and adds differently, and the rows of the engine
// would change with the code around it.
template <class Family>
[[gnu::noinline]] inline void integrand(const Pair& pr, const Piece& pc, const double* t,
                                        NodeValues<Family::NC>& out) {
    constexpr int NC = Family::NC;
    // Lane q ZEV_NODE_LANES + i holds side q of node i, as sides_at forms
    // it. The padding lanes take lam = 0 and no factor, and are dropped.
    alignas(32) double lr[ZEV_LANES], li[ZEV_LANES], gpr[ZEV_LANES], gpi[ZEV_LANES],
        gmr[ZEV_LANES], gmi[ZEV_LANES], fr[ZEV_LANES], fi[ZEV_LANES];
    const bool cut = pc.path == Path::CUT_M, two_sided = cut || pc.path == Path::KEY;
    const int lanes = two_sided ? ZEV_LANES : ZEV_NODE_LANES;
    for (int l = 0; l < lanes; ++l) lr[l] = li[l] = 0.0;
    Point pts[ZEV_LANES];
    for (int i = 0; i < ZEV_NODES; ++i) {
        Point p = point_on(pc, t[i]);
        for (int q = 0; q < (two_sided ? 2 : 1); ++q) {
            const int l = q * ZEV_NODE_LANES + i;
            if (q == 1 && !cut) p.lam -= pc.height;  // the keyhole's left line
            pts[l] = p;
            lr[l] = p.lam.real();
            li[l] = p.lam.imag();
        }
        ZEV_KERNEL_PROBE();
    }
    for (int l = 0; l < lanes; ++l)
        if (l % ZEV_NODE_LANES >= ZEV_NODES) pts[l] = {0.0, 0.0};
    factors_at(pc, pr.rho, pts, lanes, fr, fi);
    for (int l = ZEV_NODE_LANES; l < lanes; ++l) {  // the left side's sign
        fr[l] = -fr[l];
        fi[l] = -fi[l];
    }
    for (int l = 0; l < lanes; l += 4) {
        gamma_fast4(lr + l, li + l, pr.k_p, gpr + l, gpi + l);
        gamma_fast4(lr + l, li + l, pr.k_m, gmr + l, gmi + l);
    }
    if (cut)  // both sides at one point, g_m of opposite signs
        for (int i = 0; i < ZEV_NODES; ++i) {
            const cd g_cut = cut_root(pc, cd(lr[i], li[i]), t[i]);
            gmr[i] = g_cut.real();
            gmi[i] = g_cut.imag();
            gmr[ZEV_NODE_LANES + i] = -g_cut.real();
            gmi[ZEV_NODE_LANES + i] = -g_cut.imag();
        }

    alignas(32) double vr[NC][ZEV_LANES], vi[NC][ZEV_LANES], vm[NC][ZEV_LANES];
    using V = zev_sums::Lanes<4>;
    const C4 kp2(pr.kp2), km2(pr.km2), ks2(pr.ks2), scale(cd(pr.log_scale, 0.0));
    const R4 rho{_mm256_set1_pd(pr.rho)}, z{_mm256_set1_pd(pr.z)}, zp{_mm256_set1_pd(pr.zp)};
    for (int l = 0; l < lanes; l += 4) {
        const C4 lam(_mm256_load_pd(lr + l), _mm256_load_pd(li + l));
        const C4 g_p(_mm256_load_pd(gpr + l), _mm256_load_pd(gpi + l));
        const C4 g_m(_mm256_load_pd(gmr + l), _mm256_load_pd(gmi + l));
        const C4 fac(_mm256_load_pd(fr + l), _mm256_load_pd(fi + l));
        // The family's common factor 2 lam E, its height factor scaled.
        const C4 w = zp * g_m - z * g_p - scale;
        C4 height;
        V::cexp(height.re, height.im, w.re, w.im);
        C4 f[NC];
        Family::kernel(lam * (2.0 * height), g_p, g_m, kp2, km2, ks2, f);
        const R4 kappa = R4{_mm256_set1_pd(1.0)} +
                         ZEV_CONDITION_WEIGHT * (zev_l1(lam) * rho + zev_l1(g_p) * z -
                                                 zev_l1(g_m) * zp);
        for (int c = 0; c < NC; ++c) {
            const C4 v = f[c] * fac;
            _mm256_store_pd(vr[c] + l, v.re);
            _mm256_store_pd(vi[c] + l, v.im);
            _mm256_store_pd(vm[c] + l, (kappa * zev_l1(v)).v);
        }
    }
    // The sides summed per node; the padding lanes, whose kernel may be
    // anything at lam = 0, set to zero.
    for (int c = 0; c < NC; ++c)
        for (int l = 0; l < ZEV_NODE_LANES; l += 4) {
            __m256d re = _mm256_load_pd(vr[c] + l), im = _mm256_load_pd(vi[c] + l),
                    mg = _mm256_load_pd(vm[c] + l);
            if (two_sided) {
                re = _mm256_add_pd(re, _mm256_load_pd(vr[c] + ZEV_NODE_LANES + l));
                im = _mm256_add_pd(im, _mm256_load_pd(vi[c] + ZEV_NODE_LANES + l));
                mg = _mm256_add_pd(mg, _mm256_load_pd(vm[c] + ZEV_NODE_LANES + l));
            }
            _mm256_store_pd(out.re[c] + l, re);
            _mm256_store_pd(out.im[c] + l, im);
            _mm256_store_pd(out.mag[c] + l, mg);
        }
    for (int c = 0; c < NC; ++c)
        for (int i = ZEV_NODES; i < ZEV_NODE_LANES; ++i)
            out.re[c][i] = out.im[c][i] = out.mag[c][i] = 0.0;
}

// Pieces of a contour at most: two head arches and two rays, or the cut
// route's axis, two lines, the keyhole's circle and lines, and k_m's cut.
inline constexpr int ZEV_MAX_PIECES = 6;

// The contour of one pair as pieces, and the residue of a pole that the
// deformation swept: per component of the NC, what the pole adds per unit of
// the height factor E(lam_p) (-2 pi i times the residue of the Hankel half).
template <int NC>
struct Contour {
    Piece pieces[ZEV_MAX_PIECES];
    int n_pieces = 0;
    bool residue = false;
    cd residue_weight[NC];
};

}  // namespace zev_fast
