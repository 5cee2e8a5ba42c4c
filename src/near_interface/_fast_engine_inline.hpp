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
// - The pieces and the integrand are in _fast_contour_inline.hpp, the media
//   and the domain in _fast_media_inline.hpp, the panels, estimates and the
//   adaptive routine in _fast_quadrature_inline.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>

#include "_fast_contour_inline.hpp"
#include "_fast_media_inline.hpp"
#include "_fast_quadrature_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;
using zev_rules::ZEV_PI;

// Initial head panels right of k_p grow by at most this factor in their
// distance from it: the kernel's tail of that branch point, lam / g_p - 1 ~
// k_p^2 / (2 lam^2), lives on the scale of that distance, and a panel a
// thousand times longer puts no node on it, so that its Gauss and Kronrod
// sums agree on a wrong value (2e-6 at |k_m| / k_p = 1e5, rho = 1e-6).
inline constexpr double ZEV_HEAD_GRADING = 4.0;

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
    // By insertion: at most five edges, where GCC 12, inlining std::sort,
    // reports its threshold of 16 as an overflow of the array.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && edges[j] < edges[j - 1]; --j) std::swap(edges[j], edges[j - 1]);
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
