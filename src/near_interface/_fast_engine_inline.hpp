// Fast per-pair engine: one global adaptive Gauss-Kronrod integration of the
// six components over a short list of contour pieces, with an absolute error
// estimate per component.
//
// Conventions
// - Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// - Domain: real k_p > 0 and Re k_m > 0 > Im k_m. The cuts of gamma_cut then
//   run straight down from k_p and k_m, and no pole of the kernel lies on the
//   integration sheet (checked per call by fast_domain).
// - Two routes, both equal to the integral along the real axis by Cauchy's
//   theorem:
//   * arch: lam(t) = t + i H sin(pi t / X) for t in [0, X], X = 1.1 max(k_p,
//     |k_m|) right of both branch points, then the Hankel halves of
//     J0 = (H1 + H2) / 2 (DLMF 10.4.4) along rays from X at +theta and
//     -theta, theta = atan2(rho, z - zp), the steepest-descent angle of the
//     factor exp(-lam (z - zp)) H(lam rho). At rho = 0 one ray runs along the
//     real axis with J0 = 1. The rays are graded logarithmically,
//     lam = X + L (e^u - 1) e^{+-i theta}.
//   * cuts (large rho): J0 split into its halves at a small a on the real
//     axis; the H1 half runs up a + i t, the H2 half down a - i t and around
//     the two vertical cuts, lam = k - i u^2 (the u-substitution removes the
//     square-root endpoint). Both sides of a cut differ by the sign of that
//     medium's root. Every piece decays like exp(-rho t), so the cost does
//     not grow with rho.
// - Tolerance of component c against the whole integral I:
//     tol_c = max(r max(|I_c|, ZEV_FAST_FLOOR max_c' |I_c'|), ZEV_ROUNDOFF A_c),
//   with r = min(rtol, ZEV_FAST_LOOSEST) and A_c the integral of the size of
//   f_c (|f_c|, and on a cut the sum of both sides' moduli, from which the
//   jump is formed, each weighted by the phases formed for it; see
//   ZEV_PHASE_ROUNDOFF): the second term is what rounding alone costs in a
//   sum of that size, and without it tight tolerances run away.
// - Reported error of component c: ZEV_ERR_SAFETY times the summed panel
//   errors plus ZEV_ROUNDOFF A_c, so that a tolerance below what rounding
//   allows is reported as the error reached, not claimed.
// - Panel error (per component, with K and G the Kronrod and Gauss sums and
//   r = the integral of |f - mean| over the panel): r min(1, (|K - G| / r)^1.5).
//   It is the sharpened estimate of QUADPACK's qk21 without its factor 200,
//   which overestimates these integrands by orders of magnitude.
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
#include "_contour_engine_inline.hpp"
#include "_kernel_inline.hpp"
#include "_kronrod_rules_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;
using zev_branch::gamma_cut;
using zev_contour::ZEV_PI;

// Gauss-Kronrod 10-21: per evaluation it measured cheaper than 7-15 at the
// tighter tolerances and as cheap at 1e-8.
using Rule = zev_kronrod::KronrodRule<10>;
inline constexpr int ZEV_NODES = Rule::size;

// Where a piece stops: its integrand has decayed by e^-45 (times the algebraic
// growth the rays allow for), below any tolerance the entry accepts.
inline constexpr double ZEV_FAST_KILL = 45.0;

// Largest exponent a height factor may reach on the cut route (e^600, well
// short of overflow at e^709, with room for the kernel's other factors).
inline constexpr double ZEV_FAST_MAX_GROWTH = 600.0;

// Rounding of a sum whose terms have total modulus A is a few eps A; 50 eps
// keeps a safety margin for the 21-term panel sums and their total.
inline constexpr double ZEV_ROUNDOFF = 50.0 * std::numeric_limits<double>::epsilon();

// A factor exp(i x) is off by about eps |x| once its phase x is formed (lam
// rho for the Bessel and Hankel factors, g z for the heights), and the
// offset is common to neighbouring nodes, so it does not average out: at 300
// wavelengths (k_p rho ~ 1900) the engine's rows were off by 1e-13 relative,
// ten times what 50 eps A allowed. Weighting a node's size by 1 + x / 25
// makes ZEV_ROUNDOFF A cover 2 eps |x| per node.
inline constexpr double ZEV_PHASE_ROUNDOFF = 1.0 / 25.0;

// Integrals are resolved absolutely to this size at least: panel sums of
// smaller values run into subnormal numbers, which carry too few digits for
// any relative tolerance (a pair whose values are ~1e-308 never converged).
inline constexpr double ZEV_FAST_TINY = 1e-290;

// The panel estimates held with a margin of 20 or more nearly everywhere
// tried, but fell short by up to 1.4 on a very lossy ground at rtol 1e-6: the
// reported estimate carries this factor (the stopping test does not).
inline constexpr double ZEV_ERR_SAFETY = 4.0;

// The loosest tolerance the panels are refined to, whatever rtol asks: above
// it the Gauss and Kronrod sums of a coarse panel can agree by chance, and on
// a very lossy ground at rtol 3e-4 a pair stopped with an error of 5e-3 and
// an estimate five times smaller. A GK21 panel that meets 1e-6 costs little
// more than one that meets 1e-3.
inline constexpr double ZEV_FAST_LOOSEST = 1e-6;

// Components smaller than this fraction of the row's largest are resolved
// absolutely, to rtol times the floor: relative accuracy below it is noise
// next to the other components of the same field.
inline constexpr double ZEV_FAST_FLOOR = 1e-12;

// Panels one pair may hold. The dearest validated pairs end with a few dozen;
// this many (21 evaluations each) bounds the work of a pair that will not
// converge to about 80,000 evaluations.
inline constexpr int ZEV_FAST_MAX_PANELS = 4096;

enum class Path : std::uint8_t { ARCH, LINE, LOG_RAY, CUT_P, CUT_M };
enum class Factor : std::uint8_t { ONE, J0, H1, H2 };

// One piece of the contour; t is its real parameter.
//   ARCH:    lam = t + i height sin(pi t / len)
//   LINE:    lam = lam0 + t dir
//   LOG_RAY: lam = lam0 + len (e^t - 1) dir
//   CUT_P/M: lam = k - i t^2 below k = lam0 (k_p or k_m), both sides
struct Piece {
    Path path;
    Factor factor;
    cd lam0;
    cd dir;
    double len;
    double height;
};

// What the integrand needs of one pair.
struct Pair {
    double rho, z, zp;
    cd k_p, k_m, kp2, km2;
};

// Routes a caller may force (the entry always takes AUTO; tests force the
// others to compare contours).
enum class Route : int { AUTO = 0, ARCH = 1, CUTS = 2 };

// H0^(1) (sign = +1) or H0^(2) (sign = -1): Hankel's expansion where it is
// exact to rounding (|x| >= 25, right half plane, where the rays and cuts
// run), measured several times faster than xsf's; xsf elsewhere.
inline cd hankel0(const cd& x, double sign) {
    if (zev_contour::zev_norm2(x) >= 625.0 && x.real() >= 0.0)
        return zev_contour::hankel0_asymptotic(x, sign);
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
            return {cd(t, pc.height * sn), cd(1.0, pc.height * (ZEV_PI / pc.len) * cs)};
        }
        case Path::LINE:
            return {pc.lam0 + t * pc.dir, pc.dir};
        case Path::LOG_RAY: {
            const double eu = std::exp(t);
            return {pc.lam0 + (pc.len * (eu - 1.0)) * pc.dir,
                    (pc.len * eu) * pc.dir};
        }
        case Path::CUT_P:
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
        case Factor::J0: {
            cd j0, j1x;
            zev_contour::bessel_j0_j1x(p.lam * rho, j0, j1x);
            fac *= j0;
            break;
        }
        case Factor::H1:
            fac *= 0.5 * hankel0(p.lam * rho, 1.0);
            break;
        case Factor::H2:
            fac *= 0.5 * hankel0(p.lam * rho, -1.0);
            break;
    }
    return fac;
}

// The roots (g_p, g_m) at a point of a piece: one side on the principal
// sheet, or, on a cut, the right side then the left. On the cut below k,
// lam - k = -i t^2, so the root of that medium is sqrt(i (k + lam)) (-i t) on
// the right side and its negative on the left; the integrand there is the
// jump across the cut, right minus left. Returns the number of sides.
inline int roots_at(const Piece& pc, const cd& k_p, const cd& k_m, double t, const cd& lam,
                    cd* g_p, cd* g_m) {
    if (pc.path != Path::CUT_P && pc.path != Path::CUT_M) {
        g_p[0] = gamma_cut(lam, k_p);
        g_m[0] = gamma_cut(lam, k_m);
        return 1;
    }
    const cd g_cut = std::sqrt(zev_branch::ZEV_BRANCH_J * (pc.lam0 + lam)) * cd(0.0, -t);
    if (pc.path == Path::CUT_P) {
        g_p[0] = g_cut;
        g_p[1] = -g_cut;
        g_m[0] = g_m[1] = gamma_cut(lam, k_m);
    } else {
        g_p[0] = g_p[1] = gamma_cut(lam, k_p);
        g_m[0] = g_cut;
        g_m[1] = -g_cut;
    }
    return 2;
}

// |re| + |im|: at most sqrt(2) above the modulus and never below it, so the
// error estimates built from it stay on the safe side, at a fraction of the
// cost of hypot.
inline double zev_l1(const cd& v) { return std::fabs(v.real()) + std::fabs(v.imag()); }

// The six integrands of one piece at parameter t, Jacobian included, and in
// size the modulus of the terms they were formed from: on a cut the jump
// right minus left, whose two sides may be far larger than their difference
// (the height factor grows on the far side), and whose rounding is that of
// the sides.
inline void integrand(const Pair& pr, const Piece& pc, double t, cd* out, double* size) {
    const Point p = point_on(pc, t);
    cd g_p[2], g_m[2];
    const int sides = roots_at(pc, pr.k_p, pr.k_m, t, p.lam, g_p, g_m);
    ZEV_KERNEL_PROBE();
    zev_kernel::six_from_roots(p.lam, g_p[0], g_m[0], pr.z, pr.zp, pr.kp2, pr.km2, out);
    for (int c = 0; c < 6; ++c) size[c] = zev_l1(out[c]);
    if (sides == 2) {
        cd left[6];
        zev_kernel::six_from_roots(p.lam, g_p[1], g_m[1], pr.z, pr.zp, pr.kp2, pr.km2,
                                         left);
        for (int c = 0; c < 6; ++c) {
            out[c] -= left[c];
            size[c] += zev_l1(left[c]);
        }
    }
    const cd fac = factor_at(pc, pr.rho, p);
    const double phase = std::abs(p.lam) * pr.rho + std::abs(g_p[0]) * pr.z -
                         std::abs(g_m[0]) * pr.zp;
    const double fac_size = zev_l1(fac) * (1.0 + ZEV_PHASE_ROUNDOFF * phase);
    for (int c = 0; c < 6; ++c) {
        out[c] *= fac;
        size[c] *= fac_size;
    }
}

// One Gauss-Kronrod panel [a, b] of a piece and its integrals.
struct Panel {
    double a, b;
    cd value[6];
    double err[6];
    double abs_int[6];  // integral of the integrand's size, for the round-off floor
    int piece;
};

inline void eval_panel(const Pair& pr, const Piece& pc, int piece, double a, double b,
                       Panel& p) {
    const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
    cd f[ZEV_NODES][6];
    double size[ZEV_NODES][6];
    for (int i = 0; i < ZEV_NODES; ++i)
        integrand(pr, pc, mid + half * Rule::x[i], f[i], size[i]);
    p.a = a;
    p.b = b;
    p.piece = piece;
    for (int c = 0; c < 6; ++c) {
        cd kron = 0.0, gauss = 0.0;
        double resabs = 0.0;
        for (int i = 0; i < ZEV_NODES; ++i) {
            kron += Rule::wk[i] * f[i][c];
            gauss += Rule::wg[i] * f[i][c];
            resabs += Rule::wk[i] * size[i][c];
        }
        // The weights sum to 2 on [-1, 1], so the panel mean of f is kron / 2.
        const cd mean = 0.5 * kron;
        double resasc = 0.0;
        for (int i = 0; i < ZEV_NODES; ++i) resasc += Rule::wk[i] * zev_l1(f[i][c] - mean);
        resasc *= half;
        const double diff = zev_l1(kron - gauss) * half;
        p.value[c] = kron * half;
        p.abs_int[c] = resabs * half;
        p.err[c] = resasc > 0.0 ? resasc * std::min(1.0, std::pow(diff / resasc, 1.5)) : diff;
    }
}

// The contour of one pair as pieces and initial panels.
struct Contour {
    Piece pieces[5];
    int n_pieces = 0;
};

// Per-call facts about the media.
struct Media {
    double k_p;
    cd k_m;
    double kk;  // max(k_p, |k_m|)
    double kr;  // max(k_p, Re k_m): right of both branch points on the axis
    bool cuts_apart;  // the two cuts are far enough apart for the cut route
    double growth_below_km;  // -Re g_p at k_m: the rate of e^{-g_p z} along that cut
};

inline Media media_of(double k_p, const cd& k_m) {
    return {k_p, k_m, std::max(k_p, std::abs(k_m)), std::max(k_p, k_m.real()),
            std::fabs(k_m.real() - k_p) > 1e-3 * k_p, -gamma_cut(k_m, cd(k_p, 0.0)).real()};
}

// Whether the fast engine's contours are valid for these media: Re k_m > 0
// > Im k_m, k_p > 0, all finite, and no zero of D = k_p^2 g_m + k_m^2 g_p on
// the integration sheet. D vanishes only where lam^2 = k_p^2 k_m^2 /
// (k_p^2 + k_m^2); at that lam one of D and k_p^2 g_m - k_m^2 g_p is zero,
// and it must be the second (the pole then lies on another sheet).
inline bool fast_domain(double k_p, const cd& k_m) {
    if (!(std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag())))
        return false;
    if (!(k_p > 0.0 && k_m.real() > 0.0 && k_m.imag() < 0.0)) return false;
    const cd kp2(k_p * k_p, 0.0), km2 = k_m * k_m;
    const cd lam = k_p * k_m / std::sqrt(kp2 + km2);
    for (const cd l : {lam, -lam}) {
        const cd a = kp2 * gamma_cut(l, k_m), b = km2 * gamma_cut(l, cd(k_p, 0.0));
        if (std::abs(a + b) <= std::abs(a - b)) return false;
    }
    return true;
}

// Whether the cut route serves this pair: rho long against the head, the
// pair not too far apart vertically, and the growth of the height factors
// on the far side of each cut mild. On the cut below k, Re g ~ sqrt(|k|) u
// while the Hankel half decays like exp(-rho u^2); the product peaks at
// exp(|k| h^2 / (4 rho)) for height h, which must stay near 1 or the two
// sides cancel digits away.
//
// Below k_m, where Re k_m < k_p, g_p has a negative real part: the height
// factor e^{-g_p z} grows along that cut while its Hankel half decays like
// e^{rho Im k_m}. Their product is tiny, but each is formed on its own and
// must stay finite, or it comes out as inf times 0 (NaN).
inline bool cut_route_fits(const Media& m, double rho, double z, double zp) {
    const double s = z - zp;
    const double X = 1.1 * m.kk;
    if (!(rho * X > 30.0 && 4.0 * s < rho && m.cuts_apart)) return false;
    const double bump = std::max(m.k_p * z * z, std::abs(m.k_m) * zp * zp) / (4.0 * rho);
    return bump <= 2.0 && m.growth_below_km * z <= ZEV_FAST_MAX_GROWTH;
}

// What a contour is built from: rho, a separation s that sets where the
// height factor dies (the initial head panels, the extent of the rays) and
// the angle theta of the rays. A pair's own shape has its s and its
// steepest-descent angle; a column's has its smallest s, so that every piece
// reaches the e^-KILL point of every member, and an angle between its
// members' steepest-descent angles. cuts picks the cut route.
struct Shape {
    double rho, s, theta;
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

// The rho a contour is built for: 0 (one ray along the real axis, J0 = 1)
// when J0(lam rho) = 1 - (lam rho)^2/4 is 1 to rounding, |lam rho| <= 2^-26,
// out to twice the end of that ray: the pair is then the axis limit to
// double precision. The Hankel halves would instead grow like log(lam rho)
// and cancel between the two rays, and below |lam rho| ~ 2e-305 they are
// not evaluated at all (NaN).
inline double contour_rho(const Media& m, double rho, double s) {
    const double X = 1.1 * m.kk;
    const bool on_axis = s > 0.0 && rho * (X + 2.0 * ray_end(s, X)) <= 0x1p-26;
    return on_axis ? 0.0 : rho;
}

// The shape of one pair: the steepest-descent angle atan2(rho, s), or 45
// degrees when steepest is false; on the axis one ray along the real axis.
inline Shape pair_shape(const Media& m, double rho, double z, double zp, Route route,
                        bool steepest) {
    const double s = z - zp;
    rho = contour_rho(m, rho, s);
    const double theta = rho > 0.0 ? (steepest ? std::atan2(rho, s) : 0.25 * ZEV_PI) : 0.0;
    const bool cuts =
        route == Route::CUTS || (route == Route::AUTO && cut_route_fits(m, rho, z, zp));
    return {rho, s, theta, cuts};
}

// Appends the panels [edges[i], edges[i+1]] of one piece; false when the
// capacity would be exceeded.
inline bool add_panels(const Pair& pr, const Contour& ct, int piece, const double* edges,
                       int n_edges, Panel* panels, int& n, int cap) {
    for (int i = 0; i + 1 < n_edges; ++i) {
        if (n == cap) return false;
        eval_panel(pr, ct.pieces[piece], piece, edges[i], edges[i + 1], panels[n++]);
    }
    return true;
}

// Initial panels of the arch route: head edges at 0, the branch points and X,
// each panel at most one J0 period 2 pi / rho long where the height factor is
// alive; the rays in panels of 3 in u. Adaptivity places the rest.
inline bool arch_route(const Pair& pr, const Media& m, const Shape& sh, Contour& ct,
                       Panel* panels, int& n, int cap) {
    const double rho = sh.rho, s = sh.s;
    const double X = 1.1 * m.kk;
    const double H = std::max(1e-6 * X, std::min(1.0 / std::max(rho, 1e-12), 0.35 * X));
    ct.n_pieces = 0;
    ct.pieces[ct.n_pieces++] = {Path::ARCH, rho > 0.0 ? Factor::J0 : Factor::ONE, 0.0, 0.0, X, H};

    double edges[4] = {0.0, m.k_p, std::fabs(m.k_m.real()), X};
    std::sort(edges, edges + 4);
    const int ne = static_cast<int>(std::unique(edges, edges + 4) - edges);

    // Past alive the height factor is below e^-KILL: no need to follow J0.
    const double alive = s > 0.0 ? m.kr + ZEV_FAST_KILL / s : X;
    const double period = rho > 0.0 ? 2.0 * ZEV_PI / rho : std::numeric_limits<double>::infinity();
    for (int i = 0; i + 1 < ne; ++i) {
        const double a = edges[i], b = edges[i + 1];
        const double span = std::min(b, std::max(a, alive)) - a;
        const double parts = std::ceil(span / period);
        if (!(parts < cap)) return false;  // also catches an infinite count
        const int np = std::max(1, static_cast<int>(parts));
        for (int j = 0; j < np; ++j) {
            const double lo = a + (b - a) * j / np;
            const double hi = j + 1 == np ? b : a + (b - a) * (j + 1) / np;
            const double e2[2] = {lo, hi};
            if (!add_panels(pr, ct, 0, e2, 2, panels, n, cap)) return false;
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
        const double U = std::log1p(ray_end(alpha, X) / L);
        const int nu = std::max(1, static_cast<int>(std::ceil(U / 3.0)));
        ct.pieces[ct.n_pieces++] = {Path::LOG_RAY, fac, cd(X, 0.0), dir, L, 0.0};
        for (int j = 0; j < nu; ++j) {
            const double e2[2] = {U * j / nu, U * (j + 1) / nu};
            if (!add_panels(pr, ct, ct.n_pieces - 1, e2, 2, panels, n, cap)) return false;
        }
    }
    return true;
}

// Initial panels of the cut route: [0, a] on the axis with J0, two panels on
// each vertical line and on each cut (in u = sqrt(depth below k)).
inline bool cut_route(const Pair& pr, const Media& m, const Shape& sh, Contour& ct,
                      Panel* panels, int& n, int cap) {
    const double rho = sh.rho;
    const double a = std::min(0.5 * std::min(m.k_p, m.k_m.real()), 4.0 / rho);
    const double T = (ZEV_FAST_KILL + 3.0) / rho;
    const double U = std::sqrt(T);
    ct.n_pieces = 0;
    ct.pieces[ct.n_pieces++] = {Path::LINE, Factor::J0, 0.0, 1.0, 0.0, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::LINE, Factor::H1, a, cd(0.0, 1.0), 0.0, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::LINE, Factor::H2, a, cd(0.0, -1.0), 0.0, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::CUT_P, Factor::H2, m.k_p, 0.0, 0.0, 0.0};
    ct.pieces[ct.n_pieces++] = {Path::CUT_M, Factor::H2, m.k_m, 0.0, 0.0, 0.0};
    const double axis[2] = {0.0, a};
    const double line[3] = {0.0, 0.5 * T, T};
    const double cut[3] = {0.0, 0.5 * U, U};
    return add_panels(pr, ct, 0, axis, 2, panels, n, cap) &&
           add_panels(pr, ct, 1, line, 3, panels, n, cap) &&
           add_panels(pr, ct, 2, line, 3, panels, n, cap) &&
           add_panels(pr, ct, 3, cut, 3, panels, n, cap) &&
           add_panels(pr, ct, 4, cut, 3, panels, n, cap);
}

// Outcome of one pair. Its final panels stay in the caller's workspace
// (panels[0 .. n_panels-1], on the pieces of contour), for callers that
// reuse the rule.
struct Outcome {
    cd value[6];
    double err[6];
    long evaluations;
    int n_panels;
    Contour contour;
    bool converged;  // false: the panel budget ran out
};

// The six integrals of the pair (sh.rho, z, zp) to rtol on the contour of
// shape sh. panels is the caller's workspace of cap panels. Needs z >= 0 >=
// zp, rho >= 0, rho + z - zp > 0, media inside fast_domain and a shape whose
// s is at most z - zp and whose cut route, if taken, fits this pair.
inline Outcome fast_pair_on(const Media& m, const Shape& sh, double z, double zp,
                            double rtol, Panel* panels, int cap) {
    const double k_p = m.k_p;
    const cd k_m = m.k_m;
    const Pair pr{sh.rho, z, zp, cd(k_p, 0.0), k_m, cd(k_p * k_p, 0.0), k_m * k_m};
    Outcome out{};
    Contour ct;
    int n = 0;
    const bool built = sh.cuts ? cut_route(pr, m, sh, ct, panels, n, cap)
                               : arch_route(pr, m, sh, ct, panels, n, cap);
    long evals = static_cast<long>(n) * ZEV_NODES;
    out.contour = ct;
    if (!built) {
        out.evaluations = evals;
        return out;
    }

    cd total[6] = {};
    double err[6] = {}, abs_int[6] = {};
    auto add = [&](const Panel& p, double sign) {
        for (int c = 0; c < 6; ++c) {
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
    double tol[6];
    const double resolved = std::min(rtol, ZEV_FAST_LOOSEST);
    bool converged = false;
    for (;;) {
        double mag[6], big = 0.0;
        for (int c = 0; c < 6; ++c) big = std::max(big, mag[c] = std::abs(total[c]));
        bool done = true, finite = true;
        for (int c = 0; c < 6; ++c) {
            tol[c] = std::max({resolved * std::max(mag[c], ZEV_FAST_FLOOR * big),
                               ZEV_ROUNDOFF * abs_int[c], ZEV_FAST_TINY});
            if (!(err[c] <= tol[c])) done = false;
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
            for (int c = 0; c < 6; ++c)
                r = std::max(r, panels[i].err[c] / std::max(tol[c], 1e-300));
            if (r > worst_ratio) {
                worst_ratio = r;
                worst = i;
            }
        }
        const Panel old = panels[worst];
        const double mid = 0.5 * (old.a + old.b);
        add(old, -1.0);
        const Piece& pc = ct.pieces[old.piece];
        eval_panel(pr, pc, old.piece, old.a, mid, panels[worst]);
        eval_panel(pr, pc, old.piece, mid, old.b, panels[n]);
        add(panels[worst], 1.0);
        add(panels[n], 1.0);
        ++n;
        evals += 2 * ZEV_NODES;
        for (int c = 0; c < 6; ++c) err[c] = std::max(err[c], 0.0);
    }

    // Fresh sums: the running ones carry the rounding of every update.
    for (int c = 0; c < 6; ++c) {
        out.value[c] = 0.0;
        out.err[c] = 0.0;
        abs_int[c] = 0.0;
    }
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 6; ++c) {
            out.value[c] += panels[i].value[c];
            out.err[c] += panels[i].err[c];
            abs_int[c] += panels[i].abs_int[c];
        }
    for (int c = 0; c < 6; ++c)
        out.err[c] = ZEV_ERR_SAFETY * out.err[c] + ZEV_ROUNDOFF * abs_int[c];
    out.evaluations = evals;
    out.n_panels = n;
    out.converged = converged;
    return out;
}

// The six integrals of one pair to rtol on its own contour (route and
// steepest as for pair_shape).
inline Outcome fast_pair(double k_p, const cd& k_m, double rho, double z, double zp,
                         double rtol, Panel* panels, int cap, Route route = Route::AUTO,
                         bool steepest = true) {
    const Media m = media_of(k_p, k_m);
    return fast_pair_on(m, pair_shape(m, rho, z, zp, route, steepest), z, zp, rtol, panels,
                        cap);
}

}  // namespace zev_fast
