// Where the column path's fixed rule puts its intervals (zev899): the edges
// of its head arch, its stretch of real axis and its tail rays, stated once
// for the rule itself (_column_path_inline.hpp) and for its node count, which
// the _fast module exports so that the front budgets and costs columns by the
// rule the column path builds.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "_head_arch_inline.hpp"
#include "_six_point_path_inline.hpp"

namespace zev899 {

// Visits, in order, the edges of edges[0..n-1] split so that no interval is
// longer than the J0 period 2 pi / rho, nor (away from 0) longer than its
// distance from 0: each sub-interval ends at most twice as far out as it
// starts. Every input edge is visited. Stops early when visit returns false;
// returns whether it ran to the end. rho must not be infinite (the period
// would be 0).
template <class Visit>
bool each_seeded_edge(const double* edges, std::size_t n, double rho, Visit&& visit) {
    const double lat = rho > 0.0 ? 2.0 * zev_contour::ZEV_PI / rho
                                 : std::numeric_limits<double>::infinity();
    double lo = edges[0];
    if (!visit(lo)) return false;
    for (std::size_t i = 1; i < n; ++i) {
        const double e = edges[i];
        for (;;) {
            double step = lat < e - lo ? lat : e - lo;
            if (lo > 0.0 && lo < step) step = lo;
            if (lo + step >= e) break;
            lo += step;
            if (!visit(lo)) return false;
        }
        lo = e;
        if (!visit(lo)) return false;
    }
    return true;
}

// The head arch's edges (before seeding) in e[0..ZEV_HEAD_MAX_EDGES-1], as
// the module's adaptive head contour places them; returns their count.
inline int column_head_edges(double a_head, double k_p, const std::complex<double>& k_m,
                             double* e) {
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    return zev_contour::zev_head_edges(a_head, marks, 2, e);
}

// Scale of the tail rays of a column whose closest member has z - zp = s_min:
// the e^-60 point of its height factor lies at ZEV_FAR_PAIR_KILL times it.
inline double column_tail_scale(double rho, double s_min) {
    return std::sqrt(2.0) / (s_min + rho);
}

// Visits the tail rays' edges in their parameter: doubling intervals 0,
// step, 3 step, 7 step, ... up to the first edge at or beyond the e^-60
// point of the closest member. Stops early when visit returns false.
template <class Visit>
void each_tail_edge(double lam_top, double scale, Visit&& visit) {
    double step = std::min(lam_top, 0.25 * scale), edge = 0.0;
    if (!visit(edge)) return;
    while (edge < zev680::ZEV_FAR_PAIR_KILL * scale) {
        edge += step;
        step *= 2.0;
        if (!visit(edge)) return;
    }
}

// Nodes of the rule column_rule builds for a column at rho whose closest
// member has z - zp = s_min, with 2^p panels of an ng-point Gauss rule on
// every interval, counted without building it. The count is exact up to
// max_nodes; past it counting stops, at the first count above max_nodes.
// NaN for a rho or s_min that is not finite (the column path refuses such a
// column, or builds no tail for it).
inline double column_rule_nodes(double rho, double k_p, const std::complex<double>& k_m,
                                double s_min, double lam_mult, int p, int ng,
                                double max_nodes) {
    if (!std::isfinite(rho) || !std::isfinite(s_min))
        return std::numeric_limits<double>::quiet_NaN();
    const double per_interval = std::ldexp(static_cast<double>(ng), p);
    double a_head, lam_top;
    zev680::far_pair_extents(k_p, k_m, s_min, lam_mult, a_head, lam_top);
    double nodes = 0.0;
    // A counter of one piece's intervals, each worth weight intervals of the
    // rule (two for two rays): its first edge opens the piece, every later
    // one closes an interval.
    auto count_piece = [&nodes, per_interval, max_nodes](double weight) {
        return [&nodes, per_interval, max_nodes, weight, opened = false](double) mutable {
            if (opened) nodes += weight * per_interval;
            opened = true;
            return nodes <= max_nodes;
        };
    };
    double head[zev_contour::ZEV_HEAD_MAX_EDGES];
    const int ne = column_head_edges(a_head, k_p, k_m, head);
    if (!each_seeded_edge(head, static_cast<std::size_t>(ne), rho, count_piece(1.0)))
        return nodes;
    const double middle[2] = {a_head, lam_top};
    if (!each_seeded_edge(middle, 2, rho, count_piece(1.0))) return nodes;
    const double scale = column_tail_scale(rho, s_min);
    each_tail_edge(lam_top, scale, count_piece(zev680::on_axis(rho, lam_top, scale) ? 1.0 : 2.0));
    return nodes;
}

}  // namespace zev899
