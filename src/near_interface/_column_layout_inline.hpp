// What both column entries share: the layout of concatenated columns (column
// c owns members offsets[c] .. offsets[c+1]-1, all at rho[c]), its checks and
// the work lists that spread it over threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "_pair_checks_inline.hpp"

namespace zev_columns {

// The four arrays of a column call are 1-D; checked before the binding
// layer's own dimension check so that the message names them all.
template <class FA, class IA>
void check_column_dims(const FA& rho, const IA& offsets, const FA& z, const FA& zp) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
}

// rho, offsets, z and zp as 1-D views describing whole columns; returns the
// member count. The arrays' own dimension check comes first, in the caller.
template <class RB, class OB, class ZB, class PB>
std::int64_t check_column_layout(const RB& rb, const OB& ob, const ZB& zb, const PB& pb) {
    const std::int64_t nc = rb.shape(0), n = zb.shape(0);
    if (ob.shape(0) != nc + 1)
        throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (pb.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    if (ob(0) != 0 || ob(nc) != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (std::int64_t c = 0; c < nc; ++c)
        if (ob(c + 1) < ob(c)) throw std::invalid_argument("offsets must be non-decreasing");
    return n;
}

// The pair checks of rule (zev_checks::check_pair unless given) for every
// member of every column.
template <class RB, class OB, class ZB, class PB, class Rule = void (*)(double, double, double)>
void check_column_pairs(const RB& rb, const OB& ob, const ZB& zb, const PB& pb,
                        Rule rule = zev_checks::check_pair) {
    for (std::int64_t c = 0; c + 1 < ob.shape(0); ++c)
        for (std::int64_t i = ob(c); i < ob(c + 1); ++i) rule(rb(c), zb(i), pb(i));
}

// A column's rule follows J0 over the lattice 2 pi / rho: only a finite rho
// gives one. Empty columns build no rule and may have any rho.
template <class RB, class OB>
void check_column_rho_finite(const RB& rb, const OB& ob) {
    for (std::int64_t c = 0; c + 1 < ob.shape(0); ++c)
        if (ob(c + 1) > ob(c) && std::isinf(rb(c)))
            throw std::invalid_argument("rho of a column must be finite");
}

// Threads of a column call: n_threads when positive, never above OpenMP's count.
inline int column_threads(int n_threads) {
    const int nt = omp_get_max_threads();
    return std::max(1, n_threads > 0 && n_threads < nt ? n_threads : nt);
}

// The work lists of a column entry: a column larger than an even share of all
// members (ceil(n / nt)) would hold up a whole thread, so its members are
// spread over the threads instead; the others are one task each. Empty
// columns are in neither list.
template <class OB>
void plan_columns(const OB& ob, std::int64_t nc, std::int64_t n, int nt,
                  std::vector<std::int64_t>& by_column, std::vector<std::int64_t>& by_member) {
    const std::int64_t share = (n + nt - 1) / nt;
    for (std::int64_t c = 0; c < nc; ++c) {
        const std::int64_t size = ob(c + 1) - ob(c);
        if (size == 0) continue;
        (size > share ? by_member : by_column).push_back(c);
    }
}

}  // namespace zev_columns
