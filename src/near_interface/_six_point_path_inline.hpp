// The six-point path of _near_interface_accel (zev680): each pair (rho, z,
// zp) adaptively to a relative tolerance along a head arch from 0 to a_head,
// the real axis on to lam_top and rotated rays beyond, with Hankel halves of
// J0 on the rays. The column path (_column_path_inline.hpp) shares its
// extents and rays.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// Core routines trust their inputs: each entry validates everything first.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include <xsf/bessel.h>

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_kernel_inline.hpp"
#include "_shared_rules_inline.hpp"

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
    a_head = zev_rules::head_extent(kk);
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
