// Fast per-pair engine: one global adaptive Gauss-Kronrod integration of the
// components of a kernel family over a short list of contour pieces, with an
// absolute error estimate per component.
//
// Conventions
// - Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// - The family (its component count NC, its kernel and its residues at the
//   pole, _fast_families_inline.hpp) is a template parameter of the routes,
//   panels, estimates and the adaptive routine; everything else here is the
//   contour of the height factor E = exp(g_m zp - g_p z), z >= 0 >= zp, that
//   every family shares.
// - Domain: every passive pair of media, real k_p > 0 and Re k_m > 0 >= Im k_m,
//   but those within 1e-5 of the surface-plasmon resonance, |1 + eps| <= 1e-5
//   (fast_domain). The cuts of gamma_cut run straight down from k_p and k_m;
//   a lossless k_m (Im k_m = 0) is the limit Im k_m -> 0-, the real axis
//   passing above its branch point. The kernel's only poles are the zeros of
//   D = k_p^2 g_m + k_m^2 g_p at lam_p^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2); one
//   may lie on the integration sheet (a surface wave, as for Re k_m^2 <
//   -k_p^2), below the real axis. For a large contrast |k_m| / k_p the other
//   one lies within about k_p / (2 |k_m / k_p|^2) of the branch point k_p,
//   on the vertical cut line to rounding, on the sheet across that cut.
// - Two routes, both equal to the integral along the real axis by Cauchy's
//   theorem:
//   * arch: lam(t) = t + i H sin(pi t / X) for t in [0, X], X = 1.1 max(k_p,
//     |k_m|, |lam_p| on the sheet) right of both branch points and the pole,
//     then the Hankel halves of J0 = (H1 + H2) / 2 (DLMF 10.4.4) along rays
//     from X at +theta and -theta, theta = atan2(rho, z - zp), the
//     steepest-descent angle of the factor exp(-lam (z - zp)) H(lam rho). At
//     rho = 0 one ray runs along the real axis with J0 = 1. The rays are
//     graded logarithmically, lam = X + L (e^u - 1) e^{+-i theta}. Where Re k_m
//     is far right of k_p the head is two arches, the first over k_p alone,
//     so that its height there does not shrink with the contrast; J0 is
//     followed only where the height factor is alive (alive_end).
//   * cuts (large rho): J0 split into its halves at a small a on the real
//     axis; the H1 half runs up a + i t, the H2 half down a - i t, around
//     k_p's cut on a keyhole (two vertical lines k_p +- delta - i t joined by
//     a half circle over k_p, delta <= 1 / rho), and around k_m's cut, lam =
//     k_m - i u^2 (the u-substitution removes the square-root endpoint; both
//     sides differ by the sign of g_m), or inside the keyhole where Re k_m is
//     within half its radius of k_p. The keyhole keeps its distance from
//     the pole near k_p, which the jump across that cut would pass at
//     rounding distance. k_m's cut is left out where the Hankel half is below
//     e^-(2 KILL) at half its depth: everything swept below that depth is
//     dead. A pole on the sheet outside the keyhole adds its residue. Every
//     piece decays like exp(-rho t), so the cost does not grow with rho.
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

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include <xsf/bessel.h>

#include "_branch_cut_inline.hpp"
#include "_bessel_inline.hpp"
#include "_fast_bessel_inline.hpp"
#include "_fast_lanes_inline.hpp"
#include "_fast_member_sums_inline.hpp"
#include "_kernel_inline.hpp"
#include "_kronrod_rules_inline.hpp"
#include "_shared_rules_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;
using zev_branch::gamma_cut;
using zev_rules::ZEV_PI;

// Gauss-Kronrod 10-21: per evaluation it measured cheaper than 7-15 at the
// tighter tolerances and as cheap at 1e-8.
using Rule = zev_kronrod::KronrodRule<10>;
inline constexpr int ZEV_NODES = Rule::size;

// A panel's nodes rounded up to whole 4-lane vectors, and the lanes of a
// two-sided panel's batch: side q of node i in lane q ZEV_NODE_LANES + i.
inline constexpr int ZEV_NODE_LANES = (ZEV_NODES + 3) / 4 * 4;
inline constexpr int ZEV_LANES = 2 * ZEV_NODE_LANES;

// Where a piece stops: its integrand has decayed by e^-45 (times the algebraic
// growth the rays allow for), below any tolerance the entry accepts.
inline constexpr double ZEV_FAST_KILL = 45.0;

// Largest exponent a height factor may reach on the cut route (e^600, well
// short of overflow at e^709, with room for the kernel's other factors).
inline constexpr double ZEV_FAST_MAX_GROWTH = 600.0;

// Rounding of a sum whose terms have total modulus A is a few eps A; 50 eps
// keeps a safety margin for the 21-term panel sums and their total.
inline constexpr double ZEV_ROUNDOFF = 50.0 * std::numeric_limits<double>::epsilon();

// An argument x rounded by eps moves exp(x), and a Bessel function's phase,
// by eps |x| relative: twice that, 2 eps kappa, is kappa / 25 of
// ZEV_ROUNDOFF.
inline constexpr double ZEV_CONDITION_WEIGHT = 1.0 / 25.0;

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

// Initial head panels right of k_p grow by at most this factor in their
// distance from it: the kernel's tail of that branch point, lam / g_p - 1 ~
// k_p^2 / (2 lam^2), lives on the scale of that distance, and a panel a
// thousand times longer puts no node on it, so that its Gauss and Kronrod
// sums agree on a wrong value (2e-6 at |k_m| / k_p = 1e5, rho = 1e-6).
inline constexpr double ZEV_HEAD_GRADING = 4.0;

// Panels one pair may hold. The dearest validated pairs end with a few dozen;
// this many (21 evaluations each) bounds the work of a pair that will not
// converge to about 80,000 evaluations.
inline constexpr int ZEV_FAST_MAX_PANELS = 4096;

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

// The NC values of an integrand at a panel's nodes and their rounding
// weights (see integrand), node i in lane i, the padding lanes zero.
template <int NC>
struct NodeValues {
    alignas(32) double re[NC][ZEV_NODE_LANES];
    alignas(32) double im[NC][ZEV_NODE_LANES];
    alignas(32) double mag[NC][ZEV_NODE_LANES];
};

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

// Per-call facts about the media.
struct Media {
    double k_p;
    cd k_m;
    cd ks2;  // k_p^2 + k_m^2, accurate near the resonance (zev_kernel::sum_of_squares)
    double X;   // end of the head: 1.1 max(k_p, |k_m|, |lam_p| on the sheet)
    double split;  // end of the head's first arch (X where there is one arch)
    double kr;  // max(k_p, Re k_m): right of both branch points on the axis
    double beta;  // -Im k_m = Re g_m(0), the decay of e^{g_m zp} at lam = 0
    double growth_below_km;  // -Re g_p at k_m: the rate of e^{-g_p z} along that cut
    bool pole;  // a zero of D on the integration sheet, at lam_p
    cd lam_p, g_p_pole, g_m_pole;
};

// The facts about the media and what a family of NC components takes from
// their pole on the sheet.
template <int NC>
struct FamilyMedia : Media {
    cd pole_residue[NC];  // the family's residues at lam_p, without E
};

// The zero of D = k_p^2 g_m + k_m^2 g_p in the right half plane, lam_p =
// k_p k_m / sqrt(k_p^2 + k_m^2) up to sign, and whether it lies on the
// integration sheet: there one of D and k_p^2 g_m - k_m^2 g_p vanishes, and
// on the sheet it is D.
inline bool sheet_pole(double k_p, const cd& k_m, cd& lam) {
    const cd kp2(k_p * k_p, 0.0), km2 = k_m * k_m;
    lam = k_p * k_m / std::sqrt(zev_kernel::sum_of_squares(cd(k_p, 0.0), k_m));
    if (lam.real() < 0.0) lam = -lam;
    const cd a = kp2 * gamma_cut(lam, k_m), b = km2 * gamma_cut(lam, cd(k_p, 0.0));
    return std::abs(a + b) <= std::abs(a - b);
}

// The facts about the media and, for family Family, its residues at their
// pole on the sheet.
template <class Family>
inline FamilyMedia<Family::NC> media_of(double k_p, const cd& k_m) {
    FamilyMedia<Family::NC> m{};
    m.k_p = k_p;
    m.k_m = k_m;
    m.ks2 = zev_kernel::sum_of_squares(cd(k_p, 0.0), k_m);
    m.kr = std::max(k_p, k_m.real());
    m.beta = -k_m.imag();
    m.growth_below_km = -gamma_cut(k_m, cd(k_p, 0.0)).real();
    m.pole = sheet_pole(k_p, k_m, m.lam_p);
    double reach = std::max(k_p, std::abs(k_m));
    if (m.pole) {
        reach = std::max(reach, std::abs(m.lam_p));
        m.g_p_pole = gamma_cut(m.lam_p, cd(k_p, 0.0));
        m.g_m_pole = gamma_cut(m.lam_p, k_m);
        Family::residue(2.0 * m.lam_p, m.g_p_pole, m.g_m_pole, cd(k_p * k_p, 0.0), k_m * k_m,
                        m.ks2, m.lam_p, m.pole_residue);
    }
    m.X = zev_rules::head_extent(reach);
    // Where Re k_m lies far right of k_p, the first arch goes over k_p (and a
    // pole on the sheet, which then lies near it) alone.
    m.split = k_m.real() > 3.0 * k_p
                  ? std::max(2.0 * k_p,
                             m.pole ? zev_rules::head_extent(std::abs(m.lam_p)) : 0.0)
                  : m.X;
    return m;
}

// How close to the surface-plasmon resonance eps = -1 (k_m^2 = -k_p^2) the
// engine goes, in |1 + eps|. Approaching it, the pole of D runs off to
// infinity along the diagonal and the head must stretch over it; closer than
// about 1e-7 the arch route's rows lose digits without its estimate seeing
// it (3 % off at |1 + eps| = 2e-8, against mpmath), so the engine keeps a
// margin of a hundred.
inline constexpr double ZEV_RESONANCE_GAP = 1e-5;

// Whether k_m lies within ZEV_RESONANCE_GAP of the resonance eps = -1.
inline bool near_resonance(double k_p, const cd& k_m) {
    return std::abs(cd(k_p * k_p, 0.0) + k_m * k_m) <= ZEV_RESONANCE_GAP * (k_p * k_p);
}

// Finite, k_p > 0 and Re k_m > 0 >= Im k_m: every passive lower medium.
inline bool passive_media(double k_p, const cd& k_m) {
    if (!(std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag())))
        return false;
    return k_p > 0.0 && k_m.real() > 0.0 && k_m.imag() <= 0.0;
}

// Whether the fast engine takes these media: passive, and not near the
// resonance eps = -1.
inline bool fast_domain(double k_p, const cd& k_m) {
    return passive_media(k_p, k_m) && !near_resonance(k_p, k_m);
}

// Where the height factor of heights z >= 0 >= -d dies along the real axis:
// past the returned lam, z Re g_p + d (Re g_m - Re g_m(0)) >= KILL, so that
// |E| is below e^-KILL of its largest value, E(0). Both terms grow with lam
// on the axis. For a large |k_m| and a deep source this is about
// sqrt(KILL |k_m| / d), far short of k_m. X when it does not die before X.
inline double alive_end(const Media& m, double z, double d) {
    const cd k_p(m.k_p, 0.0);
    auto dead = [&](double lam) {
        const double e = z * gamma_cut(lam, k_p).real() +
                         d * (gamma_cut(lam, m.k_m).real() - m.beta);
        return e >= ZEV_FAST_KILL;
    };
    if (!dead(m.X)) return m.X;
    double lo = 0.0, hi = m.X;
    while (hi - lo > 1e-3 * hi) {
        const double mid = 0.5 * (lo + hi);
        (dead(mid) ? hi : lo) = mid;
    }
    return hi;
}

// The cut route's split point of J0 on the axis: left of both branch
// points, within a few periods of J0.
inline double split_point(const Media& m, double rho) {
    return std::min(0.5 * std::min(m.k_p, m.k_m.real()), 4.0 / rho);
}

// Depth at which the cut route's lines stop: the Hankel half is e^-(KILL+3)
// there.
inline double line_depth(double rho) { return (ZEV_FAST_KILL + 3.0) / rho; }

// Whether k_m's cut may be left out of the cut route: the Hankel half is
// below e^-(2 KILL + 10) at half the cut's depth, so that the lines, which
// stop at line_depth, stay above that depth, and everything swept below it,
// the cut included, is dead by Cauchy's theorem. The height factor there is
// on the principal sheet and no larger than along the lines.
inline bool km_cut_dead(const Media& m, double rho) {
    return m.beta * rho >= 2.0 * (2.0 * ZEV_FAST_KILL + 10.0);
}

// Whether the rays may leave the axis left of Re k_m, at the end of the
// first arch: the H2 ray then runs above k_m's branch point as long as it
// has not decayed past e^-(2 KILL + 10) (see km_cut_dead), or, at rho = 0,
// runs along the real axis well above a branch point deep below it.
inline bool short_head_fits(const Media& m, double rho) {
    return rho > 0.0 ? km_cut_dead(m, rho) : m.beta >= 0.25 * m.k_m.real();
}

// Where the arch route's head ends for this rho.
inline double head_end(const Media& m, double rho) {
    return m.split < m.X && short_head_fits(m, rho) ? m.split : m.X;
}

// Whether the cut route serves this pair (z, zp the highest and lowest
// heights it must serve): rho long against the head (head_end), the height
// factors turning slowly along the lines, and the growth on the far side of
// each cut mild. Along a line of depth T, e^{-g_p z} turns by about z T and e^{g_m zp}
// by |zp| |g_m(a - i T) - g_m(a)| radians: for a large |k_m|, g_m barely
// moves there and a deep source costs nothing. On the cut below k, Re g ~
// sqrt(|k|) u while the Hankel half decays like exp(-rho u^2); the product
// peaks at exp(|k| h^2 / (4 rho)) for height h, which must stay near 1 or the
// two sides cancel digits away.
//
// Below k_m, where Re k_m < k_p, g_p has a negative real part: the height
// factor e^{-g_p z} grows along that cut while its Hankel half decays like
// e^{rho Im k_m}. Their product is tiny, but each is formed on its own and
// must stay finite, or it comes out as inf times 0 (NaN).
inline bool cut_route_fits(const Media& m, double rho, double z, double zp) {
    if (!(rho * head_end(m, rho) > 30.0)) return false;
    const double d = -zp, T = line_depth(rho), a = split_point(m, rho);
    const double turn = z * T + d * std::abs(gamma_cut(cd(a, -T), m.k_m) -
                                             gamma_cut(cd(a, 0.0), m.k_m));
    if (!(turn < 12.0 && m.k_p * z * z / (4.0 * rho) <= 2.0)) return false;
    return km_cut_dead(m, rho) || (std::abs(m.k_m) * d * d / (4.0 * rho) <= 2.0 &&
                                   m.growth_below_km * z <= ZEV_FAST_MAX_GROWTH);
}

// What a contour is built from: rho, the heights z and d = -zp that set
// where the height factor dies (the initial head panels, the extent of the
// rays) and the angle theta of the rays. A pair's own shape has its heights
// and its steepest-descent angle; a column's has its smallest heights, so
// that every piece reaches the e^-KILL point of every member, and an angle
// between its members' steepest-descent angles. cuts picks the cut route.
struct Shape {
    double rho, z, d, theta;
    bool cuts;
};

// Where a ray of decay rate alpha per unit length, leaving the axis at X,
// ends: the height factor is below e^-KILL there, with room for the
// kernel's growth up to lam^2.5.
inline double ray_end(double alpha, double X) {
    double t_end = 50.0 / alpha;
    for (int it = 0; it < 5; ++it) t_end = (ZEV_FAST_KILL + 2.5 * std::log1p(t_end / X)) / alpha;
    return t_end;
}

// How far a ray from X in direction dir must run for the shape's heights:
// at least t_end, and on until the height factor and the Hankel half have
// decayed by e^-KILL against E(0), with the roots themselves. A ray that
// leaves the axis left of Re k_m (short_head_fits) meets e^{g_m zp}, which
// there is a Gaussian in lam rather than e^{-lam |zp|}, and t_end, made for
// the latter, falls short of it.
inline double ray_reach(const Media& m, const Shape& sh, double X, const cd& dir,
                        double t_end) {
    const cd k_p(m.k_p, 0.0);
    auto dead = [&](double t) {
        const cd lam = X + t * dir;
        return sh.z * gamma_cut(lam, k_p).real() +
                   sh.d * (gamma_cut(lam, m.k_m).real() - m.beta) +
                   sh.rho * t * std::fabs(dir.imag()) >= ZEV_FAST_KILL;
    };
    for (int it = 0; it < 64 && !dead(t_end); ++it) t_end *= 2.0;
    return t_end;
}

// The rho a contour is built for: 0 (one ray along the real axis, J0 = 1)
// when J0(lam rho) = 1 - (lam rho)^2/4 is 1 to rounding, |lam rho| <= 2^-26,
// out to twice the end of that ray: the pair is then the axis limit to
// double precision. The Hankel halves would instead grow like log(lam rho)
// and cancel between the two rays, and below |lam rho| ~ 2e-305 they are
// not evaluated at all (NaN).
inline double contour_rho(const Media& m, double rho, double s) {
    const bool on_axis = s > 0.0 && rho * (m.X + 2.0 * ray_end(s, m.X)) <= 0x1p-26;
    return on_axis ? 0.0 : rho;
}

// The shape of one pair: the steepest-descent angle atan2(rho, z - zp), or
// 45 degrees when steepest is false; on the axis one ray along the real axis.
inline Shape pair_shape(const Media& m, double rho, double z, double zp, Route route,
                        bool steepest) {
    const double s = z - zp;
    rho = contour_rho(m, rho, s);
    const double theta = rho > 0.0 ? (steepest ? std::atan2(rho, s) : 0.25 * ZEV_PI) : 0.0;
    const bool cuts =
        route == Route::CUTS || (route == Route::AUTO && cut_route_fits(m, rho, z, zp));
    return {rho, z, -zp, theta, cuts};
}

// The engine's integrand of family K on the pieces of a pair's contour, in
// the form the global adaptive routine takes: f(piece, t, out) writes the
// Family::NC values at a panel's parameters t of that piece and what rounding
// may cost them to out.
template <class Family>
struct PairIntegrand {
    const Pair& pr;
    const Contour<Family::NC>& ct;

    void operator()(int piece, const double* t, NodeValues<Family::NC>& out) const {
        integrand<Family>(pr, ct.pieces[piece], t, out);
    }
};

// Appends the panels [edges[i], edges[i+1]] of one piece; false when the
// capacity would be exceeded.
template <class Family>
inline bool add_panels(const Pair& pr, const Contour<Family::NC>& ct, int piece,
                       const double* edges, int n_edges, Panel<Family::NC>* panels, int& n,
                       int cap) {
    const PairIntegrand<Family> f{pr, ct};
    for (int i = 0; i + 1 < n_edges; ++i) {
        if (n == cap) return false;
        eval_panel(f, piece, edges[i], edges[i + 1], panels[n++]);
    }
    return true;
}

// The head's arch over [x0, x1] of the axis as a piece, at the height of a
// detour of 1 (zev_rules::head_arch_height) and at most reach.
inline Piece head_arch(double x0, double x1, double rho, double reach, Factor factor) {
    const double len = x1 - x0;
    return {Path::ARCH, factor, x0, 0.0, len, zev_rules::head_arch_height(len, rho, 1.0, reach)};
}

// Initial panels of the arch route: head edges at 0, the branch points and X,
// each panel at most one J0 period 2 pi / rho long where the height factor is
// alive; the rays in panels of 3 in u. Adaptivity places the rest. Where
// Re k_m > 3 k_p the head is two arches split at m.split, and the second one
// is left out where the rays may start at the split (head_end).
template <class Family>
inline bool arch_route(const Pair& pr, const Media& m, const Shape& sh, Contour<Family::NC>& ct,
                       Panel<Family::NC>* panels, int& n, int cap) {
    const double rho = sh.rho, s = sh.z + sh.d;
    const Factor head = rho > 0.0 ? Factor::J0 : Factor::ONE;
    const double split = m.split, X = head_end(m, rho);
    ct.n_pieces = 0;
    // Over k_m's region of a large contrast the height factor is e^{-g_p z +
    // g_m zp} with |g| up to |lam|: at a height beyond 1 / (z - zp) its
    // modulus could exceed the axis value by far (Re g_m falls towards the
    // imaginary axis), and the values would cancel digits away.
    const double inf = std::numeric_limits<double>::infinity();
    ct.pieces[ct.n_pieces++] = head_arch(0.0, split, rho, inf, head);
    if (split < X)
        ct.pieces[ct.n_pieces++] = head_arch(split, X, rho, s > 0.0 ? 1.0 / s : inf, head);

    // Past alive the height factor is below e^-KILL: no need to follow J0.
    const double alive =
        std::min(s > 0.0 ? m.kr + ZEV_FAST_KILL / s : X, alive_end(m, sh.z, sh.d));
    const double period = rho > 0.0 ? 2.0 * ZEV_PI / rho : std::numeric_limits<double>::infinity();
    for (int q = 0; q < ct.n_pieces; ++q) {
        const double x0 = ct.pieces[q].lam0.real(), x1 = x0 + ct.pieces[q].len;
        double edges[4] = {x0, m.k_p, std::fabs(m.k_m.real()), x1};
        for (double& e : edges) e = std::min(std::max(e, x0), x1);
        std::sort(edges, edges + 4);
        const int ne = static_cast<int>(std::unique(edges, edges + 4) - edges);
        for (int i = 0; i + 1 < ne; ++i) {
            // Right of k_p the intervals are graded by ZEV_HEAD_GRADING in
            // their distance from it, then cut into J0 periods.
            for (double a = edges[i], b; a < edges[i + 1]; a = b) {
                b = a > m.k_p ? std::min(edges[i + 1], m.k_p + ZEV_HEAD_GRADING * (a - m.k_p))
                              : edges[i + 1];
                const double span = std::min(b, std::max(a, alive)) - a;
                const double parts = std::ceil(span / period);
                if (!(parts < cap)) return false;  // also catches an infinite count
                const int np = std::max(1, static_cast<int>(parts));
                for (int j = 0; j < np; ++j) {
                    const double lo = a + (b - a) * j / np;
                    const double hi = j + 1 == np ? b : a + (b - a) * (j + 1) / np;
                    const double e2[2] = {lo - x0, hi - x0};
                    if (!add_panels<Family>(pr, ct, q, e2, 2, panels, n, cap)) return false;
                }
            }
        }
    }

    const cd up(std::cos(sh.theta), std::sin(sh.theta));
    const int n_rays = rho > 0.0 ? 2 : 1;
    for (int r = 0; r < n_rays; ++r) {
        const cd dir = r == 0 ? up : std::conj(up);
        const Factor fac = rho > 0.0 ? (r == 0 ? Factor::H1 : Factor::H2) : Factor::ONE;
        // Decay rate per unit length along the ray; the end allows for the
        // kernel's growth up to lam^2.5.
        const double alpha = rho * std::fabs(dir.imag()) + s * dir.real();
        const double L = std::min(0.5 * std::max(X - m.kr, 0.2 * X), 1.0 / alpha);
        const double U = std::log1p(ray_reach(m, sh, X, dir, ray_end(alpha, X)) / L);
        const int nu = std::max(1, static_cast<int>(std::ceil(U / 3.0)));
        ct.pieces[ct.n_pieces++] = {Path::LOG_RAY, fac, cd(X, 0.0), dir, L, 0.0};
        for (int j = 0; j < nu; ++j) {
            const double e2[2] = {U * j / nu, U * (j + 1) / nu};
            if (!add_panels<Family>(pr, ct, ct.n_pieces - 1, e2, 2, panels, n, cap)) return false;
        }
    }
    return true;
}

// Radius of the keyhole around k_p: at most 1 / rho (the Hankel half grows
// like e^{Im lam rho} on its circle) and clear of the split point. A pole on
// the sheet near k_p ends up well inside (no residue) or at least the radius
// outside the lines, and so does k_m: inside, the keyhole goes around both
// cuts (keyhole_holds_km), which is how Re k_m close to k_p is served.
inline double keyhole_radius(const Media& m, double rho, double a) {
    double r = std::min({1.0 / rho, 0.25 * m.k_p, 0.5 * (m.k_p - a)});
    if (m.pole) {
        const double off = std::fabs(m.lam_p.real() - m.k_p);
        if (off >= 0.5 * r && off < 2.0 * r) r = 0.5 * off;
    }
    const double off_km = std::fabs(m.k_m.real() - m.k_p);
    if (off_km > 0.5 * r) r = std::min(r, 0.5 * off_km);
    return r;
}

inline bool keyhole_holds_km(const Media& m, double r) {
    return std::fabs(m.k_m.real() - m.k_p) <= 0.5 * r;
}

// Initial edges in u of a vertical line lam = x +- i L (e^u - 1) to depth T:
// its middle, and the depths of k_m and of a pole on the sheet that lie
// above T. Returns their number (at most 5), ascending.
inline int depth_edges(const Media& m, double L, double T, double* edges) {
    const double W = std::log1p(T / L);
    int n = 0;
    edges[n++] = 0.0;
    edges[n++] = 0.5 * W;
    for (const double depth : {m.beta, m.pole ? -m.lam_p.imag() : 0.0})
        if (depth > 0.0 && depth < T) edges[n++] = std::log1p(depth / L);
    edges[n++] = W;
    std::sort(edges, edges + n);
    return static_cast<int>(std::unique(edges, edges + n) - edges);
}

// Initial panels of the cut route: [0, a] on the axis with J0, two panels on
// each vertical line, on the keyhole's circle and lines and on k_m's cut (in
// u = sqrt(depth below k_m)).
template <class Family>
inline bool cut_route(const Pair& pr, const FamilyMedia<Family::NC>& m, const Shape& sh,
                      Contour<Family::NC>& ct, Panel<Family::NC>* panels, int& n, int cap) {
    const double rho = sh.rho;
    const double a = split_point(m, rho), r = keyhole_radius(m, rho, a);
    // The lines at a are graded on the scale of their nearest feature: the
    // branch point k_p, at least a away, or the Hankel factor's 1 / rho.
    const double L = std::min(a, 1.0 / rho);
    const double T = line_depth(rho), U = std::sqrt(T);
    ct.n_pieces = 0;
    ct.pieces[ct.n_pieces++] = {Path::LINE, Factor::J0, 0.0, 1.0, 0.0, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::LOG_RAY, Factor::H1, a, cd(0.0, 1.0), L, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::LOG_RAY, Factor::H2, a, cd(0.0, -1.0), L, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::CIRCLE, Factor::H2, m.k_p, 0.0, r, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::KEY, Factor::H2, m.k_p + r, cd(0.0, -1.0), r, 2.0 * r};
    const double axis[2] = {0.0, a};
    const double circle[3] = {0.0, 0.5 * ZEV_PI, ZEV_PI};
    // The lines pass k_m's branch point (and, going up, -k_m's) and a pole
    // on the sheet (and its mirror -lam_p) at their depths, within a
    // distance far below a panel's length there where Re k_m is small: an
    // edge at each depth keeps them at a panel's end, where bisection finds
    // them, rather than inside one, where both rules may miss them alike.
    double down[5], key[5];
    const int n_down = depth_edges(m, L, T, down), n_key = depth_edges(m, r, T, key);
    if (!(add_panels<Family>(pr, ct, 0, axis, 2, panels, n, cap) &&
          add_panels<Family>(pr, ct, 1, down, n_down, panels, n, cap) &&
          add_panels<Family>(pr, ct, 2, down, n_down, panels, n, cap) &&
          add_panels<Family>(pr, ct, 3, circle, 3, panels, n, cap) &&
          add_panels<Family>(pr, ct, 4, key, n_key, panels, n, cap)))
        return false;
    if (!km_cut_dead(m, rho) && !keyhole_holds_km(m, r)) {
        ct.pieces[ct.n_pieces++] = {Path::CUT_M, Factor::H2, m.k_m, 0.0, 0.0, 0.0};
        const double cut[3] = {0.0, 0.5 * U, U};
        if (!add_panels<Family>(pr, ct, 5, cut, 3, panels, n, cap)) return false;
    }
    // The deformation of the H2 half sweeps everything below [a, oo) but the
    // keyhole: a pole there adds -2 pi i times its residue.
    if (m.pole && m.lam_p.real() > a && std::fabs(m.lam_p.real() - m.k_p) >= r) {
        const cd h2 = 0.5 * hankel0(m.lam_p * rho, -1.0);
        ct.residue = true;
        for (int c = 0; c < Family::NC; ++c)
            ct.residue_weight[c] = cd(0.0, -2.0 * ZEV_PI) * h2 * m.pole_residue[c];
    }
    return true;
}

// Outcome of one pair, NC components. Its final panels stay in the caller's
// workspace (panels[0 .. n_panels-1], on the pieces of contour), for callers
// that reuse the rule.
template <int NC>
struct Outcome {
    cd value[NC];
    double err[NC];
    long evaluations;
    int n_panels;
    Contour<NC> contour;
    bool converged;  // false: the panel budget ran out
};

// The integrals of family Family for the pair (sh.rho, z, zp) to rtol on the
// contour of shape sh, divided by e^{log_scale}. panels is the caller's
// workspace of cap panels. Needs z >= 0 >= zp, rho >= 0, rho + z - zp > 0,
// media inside fast_domain and a shape whose heights are at most z and -zp
// and whose cut route, if taken, fits this pair.
template <class Family>
inline Outcome<Family::NC> fast_pair_on(const FamilyMedia<Family::NC>& m, const Shape& sh,
                                        double z, double zp, double rtol,
                                        Panel<Family::NC>* panels, int cap,
                                        double log_scale = 0.0) {
    const double k_p = m.k_p;
    const cd k_m = m.k_m;
    const Pair pr{sh.rho, z, zp, cd(k_p, 0.0), k_m, cd(k_p * k_p, 0.0), k_m * k_m, m.ks2,
                  log_scale};
    Outcome<Family::NC> out{};
    Contour<Family::NC> ct;
    int n = 0;
    const bool built = sh.cuts ? cut_route<Family>(pr, m, sh, ct, panels, n, cap)
                               : arch_route<Family>(pr, m, sh, ct, panels, n, cap);
    long evals = static_cast<long>(n) * ZEV_NODES;
    out.contour = ct;
    if (!built) {
        out.evaluations = evals;
        return out;
    }

    // The swept pole's term, exact but for rounding.
    cd pole_term[Family::NC] = {};
    if (ct.residue) {
        const cd e = std::exp(m.g_m_pole * zp - m.g_p_pole * z - log_scale);
        for (int c = 0; c < Family::NC; ++c) pole_term[c] = ct.residue_weight[c] * e;
    }
    out.converged = global_adaptive(PairIntegrand<Family>{pr, ct}, pole_term, rtol, panels, n, cap,
                                    evals, out.value, out.err);
    out.evaluations = evals;
    out.n_panels = n;
    return out;
}

// The integrals of family Family for one pair to rtol on its own contour
// (route and steepest as for pair_shape). Never inlined, so that every entry
// that evaluates a pair on its own (the pairs, a column's checks and its
// small columns) runs the one compiled body: inlined copies may fuse the
// media's, the sums' and the stopping test's multiply-adds differently and
// give one pair rows a rounding apart.
template <class Family>
[[gnu::noinline]] inline Outcome<Family::NC> fast_pair(double k_p, const cd& k_m, double rho,
                                                       double z, double zp, double rtol,
                                                       Panel<Family::NC>* panels, int cap,
                                                       Route route = Route::AUTO,
                                                       bool steepest = true) {
    const FamilyMedia<Family::NC> m = media_of<Family>(k_p, k_m);
    return fast_pair_on<Family>(m, pair_shape(m, rho, z, zp, route, steepest), z, zp, rtol,
                                panels, cap);
}

}  // namespace zev_fast
