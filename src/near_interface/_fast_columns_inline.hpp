// Columns of the fast engine: members (z, zp) that share one rho, integrated
// with one fixed rule made from the adaptive panels of the column's corners.
//
// - Contour: built once per column from its rho and extreme heights (see
//   column_shape), so that every member's integrand is alive only where the
//   pieces run and none oscillates faster along the rays than it decays.
// - Rule: the engine integrates the corner members (min/max z x min/max zp),
//   and for a large contrast members between them in depth
//   (add_depth_makers), on that contour; per piece, the breakpoints of all
//   their final panels are merged, and the Gauss-Kronrod 21-point nodes of
//   every merged panel make the rule. It is at least as fine as each of
//   those members' own panels.
// - Check: the member nearest the middle heights and one pseudo-random member
//   (a hash of the column's size, so the same column always picks the same
//   one) are integrated on their own contours, tighter than rtol; if the
//   rule's miss of either plus the engine's estimate exceeds rtol (or, at the
//   check's rounding floor, twice its estimate), the column goes per pair.
// - Members: the rule's factors are height-independent, so the member sums
//   are A diag(F_c) B^T over the distinct z and zp (GEMM) when the members
//   fill enough of that grid (nz nzp <= 2 distinct members, nz, nzp >= 2),
//   otherwise one direct sum per distinct member (_fast_member_sums_inline.hpp).
// - Errors: per component, the largest ratio of error estimate to scale over
//   the corners (their engine estimates) and the checks (the engine's
//   estimate plus the rule's miss), times the member's own scale; the scale of
//   a component is max(|I_c|, ZEV_FAST_FLOOR max_c' |I_c'|) as in the engine
//   (see scales_of).
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// Everything here may throw std::bad_alloc and nothing else.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "_fast_engine_inline.hpp"
#include "_fast_member_sums_inline.hpp"

namespace zev_fast {

// Columns with at most this many distinct members go per pair: four corners
// and two checks would cost as much as the members themselves.
inline constexpr std::int64_t ZEV_COLUMN_MIN_DISTINCT = 8;

// Largest GEMM table, in distinct zp times nodes: the packed exp(g_m zp) take
// 16 bytes per entry, 256 MiB here, for every column in flight. Past it the
// direct sum, whose memory does not grow with the members, is the one that
// fits: 6 x 10^4 distinct zp on a sea-water rule took 4.5 GB.
inline constexpr double ZEV_GEMM_MAX_TABLE = 16.0 * 1024 * 1024;

// The checks run this much tighter than rtol (but not beyond the engine's
// 1e-14), so that their own estimate leaves room in rtol for the rule's miss:
// a column's reported errors then meet rtol wherever its corners' do.
inline constexpr double ZEV_CHECK_TIGHTER = 0.1;
inline constexpr double ZEV_CHECK_FINEST = 1e-14;

enum class Mode : std::uint8_t { PAIRS, DIRECT, GEMM };

// One column's members grouped by height, its mode and, unless it goes per
// pair, its rule for NC components.
template <int NC>
struct Column {
    std::vector<double> zs, zps;         // distinct z and zp, ascending
    std::vector<std::int32_t> iz, izp;   // each member's index into zs, zps
    std::vector<std::int64_t> order;     // members sorted by (iz, izp)
    std::vector<std::int64_t> runs;      // starts in order of equal (iz, izp), then n
    std::vector<std::int64_t> rows;      // starts in order of each iz, then n
    Mode mode = Mode::PAIRS;
    int width = 4;
    zev_sums::Nodes nodes;
    zev_sums::PackedB packed;
    double ratio[NC] = {};
    std::vector<double> breaks[ZEV_MAX_PIECES];  // merge scratch, per piece
};

// The contour of a column with heights z in [z_lo, z_hi] and zp in [zp_lo,
// zp_hi]. The rays take the smallest separation (the slowest decay sets
// their extent) and the angle halfway between the steepest-descent angles of
// the closest and the farthest member: a member whose own angle is delta
// away turns its phase by tan(delta) <= 1 radian per e-fold of decay, as
// delta <= 45 degrees. The cut route must fit the highest z and the lowest
// zp, which bound the turn of the height factors along its lines and the
// growth on the far side of the cuts.
inline Shape column_shape(const Media& m, double rho, double z_lo, double z_hi, double zp_lo,
                          double zp_hi) {
    const double s_min = z_lo - zp_hi, s_max = z_hi - zp_lo;
    rho = contour_rho(m, rho, s_min);
    const double theta =
        rho > 0.0 ? 0.5 * (std::atan2(rho, s_min) + std::atan2(rho, s_max)) : 0.0;
    return {rho, z_lo, -zp_hi, theta, cut_route_fits(m, rho, z_hi, zp_lo)};
}

// splitmix64's finaliser: a fixed, well-mixed function of its argument
// (the hash of a height's bits, the pick of a column's random check).
inline std::uint64_t zev_mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The distinct values of h[0 .. n-1], ascending, in hs and each member's
// index among them in ih. One pass with a hash of the bit patterns finds the
// distinct values, and only they are sorted: sorting all n heights and
// searching each cost as much as the GEMM of a 400 x 400 column. Equal
// neighbours (rows of a grid) skip the hash.
inline void distinct_heights(const double* h, std::int64_t n, std::vector<double>& hs,
                             std::vector<std::int32_t>& ih) {
    hs.clear();
    ih.resize(n);
    std::vector<std::int32_t> slots(64, -1);
    auto slot_of = [&slots, &hs](double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const std::size_t mask = slots.size() - 1;
        std::size_t q = static_cast<std::size_t>(zev_mix(bits)) & mask;
        while (slots[q] >= 0 && hs[slots[q]] != v) q = (q + 1) & mask;
        return q;
    };
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = h[i] + 0.0;  // -0 and +0 alike
        if (i > 0 && v == h[i - 1]) {
            ih[i] = ih[i - 1];
            continue;
        }
        std::size_t q = slot_of(v);
        if (slots[q] < 0) {
            hs.push_back(v);
            // Kept at most half full, so that probes stay short.
            if (2 * hs.size() > slots.size()) {
                slots.assign(2 * slots.size(), -1);
                for (std::size_t d = 0; d < hs.size(); ++d) slots[slot_of(hs[d])] =
                    static_cast<std::int32_t>(d);
                q = slot_of(v);
            }
            slots[q] = static_cast<std::int32_t>(hs.size() - 1);
        }
        ih[i] = slots[q];
    }
    // From first-seen order to ascending order.
    std::vector<std::int32_t> by_value(hs.size()), rank(hs.size());
    for (std::size_t d = 0; d < hs.size(); ++d) by_value[d] = static_cast<std::int32_t>(d);
    std::sort(by_value.begin(), by_value.end(),
              [&hs](std::int32_t a, std::int32_t b) { return hs[a] < hs[b]; });
    std::vector<double> sorted(hs.size());
    for (std::size_t k = 0; k < hs.size(); ++k) {
        rank[by_value[k]] = static_cast<std::int32_t>(k);
        sorted[k] = hs[by_value[k]];
    }
    hs.swap(sorted);
    for (std::int64_t i = 0; i < n; ++i) ih[i] = rank[ih[i]];
}

// Stable counting sort of the members listed in `in` (all of 0 .. n-1) by
// key, into out; start is scratch.
inline void counting_sort(const std::vector<std::int32_t>& key, std::size_t n_keys,
                          const std::vector<std::int64_t>& in, std::vector<std::int64_t>& out,
                          std::vector<std::int64_t>& start) {
    start.assign(n_keys + 1, 0);
    for (const std::int64_t i : in) ++start[key[i] + 1];
    for (std::size_t q = 0; q < n_keys; ++q) start[q + 1] += start[q];
    out.resize(in.size());
    for (const std::int64_t i : in) out[start[key[i]]++] = i;
}

// Distinct heights, each member's place among them, and the members sorted
// by (iz, izp) with the starts of equal pairs and of equal z. The sort is two
// stable counting passes (by izp, then by iz), linear in n; members of a run
// stay in input order, so its first is the same for every thread plan.
template <int NC>
inline void group_members(const double* z, const double* zp, std::int64_t n, Column<NC>& col) {
    distinct_heights(z, n, col.zs, col.iz);
    distinct_heights(zp, n, col.zps, col.izp);
    // runs and rows serve as scratch until they are found
    col.runs.resize(n);
    for (std::int64_t i = 0; i < n; ++i) col.runs[i] = i;
    counting_sort(col.izp, col.zps.size(), col.runs, col.order, col.rows);
    counting_sort(col.iz, col.zs.size(), col.order, col.runs, col.rows);
    col.order.swap(col.runs);
    col.runs.clear();
    col.rows.clear();
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t i = col.order[k], prev = k > 0 ? col.order[k - 1] : -1;
        if (prev < 0 || col.iz[i] != col.iz[prev]) col.rows.push_back(k);
        if (prev < 0 || col.iz[i] != col.iz[prev] || col.izp[i] != col.izp[prev])
            col.runs.push_back(k);
    }
    col.runs.push_back(n);
    col.rows.push_back(n);
}

// max(|v_c|, ZEV_FAST_FLOOR max_c' |v_c'|), the moduli taken as |re| + |im|:
// what an error of component c is measured against. The same measure on
// both sides of a ratio keeps the transferred errors honest, and it costs a
// fraction of hypot, which would otherwise dominate the member sums of small
// rules.
template <int NC>
inline void scales_of(const cd* v, double* scale) {
    double big = 0.0;
    for (int c = 0; c < NC; ++c) big = std::max(big, zev_l1(v[c]));
    for (int c = 0; c < NC; ++c) scale[c] = std::max(zev_l1(v[c]), ZEV_FAST_FLOOR * big);
}

// Raises ratio[c] to err[c] / scale_c(v) (0 / 0 counts as 0).
template <int NC>
inline void raise_ratio(const cd* v, const double* err, double* ratio) {
    double scale[NC];
    scales_of<NC>(v, scale);
    for (int c = 0; c < NC; ++c)
        if (err[c] > 0.0) ratio[c] = std::max(ratio[c], err[c] / scale[c]);
}

// The rule's nodes from the merged breakpoints of col.breaks on the pieces
// of ct: per panel the 21 Gauss-Kronrod nodes, on a two-sided piece each
// node once per side (the left one with negated factors), and a swept pole
// as one more node whose factors are its residue weights.
template <class Family>
inline void build_nodes(const Media& m, const Contour<Family::NC>& ct, double rho,
                        Column<Family::NC>& col) {
    const cd k_p(m.k_p, 0.0), kp2 = k_p * k_p, km2 = m.k_m * m.k_m;
    std::size_t K = ct.residue ? 1 : 0;
    for (int q = 0; q < ct.n_pieces; ++q) {
        auto& b = col.breaks[q];
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
        const std::size_t panels = b.size() > 1 ? b.size() - 1 : 0;
        const bool two_sided = ct.pieces[q].path == Path::KEY || ct.pieces[q].path == Path::CUT_M;
        K += panels * ZEV_NODES * (two_sided ? 2 : 1);
    }
    zev_sums::Nodes& nd = col.nodes;
    zev_sums::resize_nodes<Family::NC>(nd, K);
    std::size_t k = 0;
    // Node k: the kernel's factors f (its height factor left to the member
    // sums) and the roots it is formed from.
    auto put = [&nd, &k](const cd* f, const cd& g_p, const cd& g_m) {
        for (int c = 0; c < Family::NC; ++c) {
            nd.fr[c * nd.K + k] = f[c].real();
            nd.fi[c * nd.K + k] = f[c].imag();
        }
        nd.gpr[k] = g_p.real();
        nd.gpi[k] = g_p.imag();
        nd.gmr[k] = g_m.real();
        nd.gmi[k] = g_m.imag();
        ++k;
    };
    for (int q = 0; q < ct.n_pieces; ++q) {
        const Piece& pc = ct.pieces[q];
        const auto& b = col.breaks[q];
        for (std::size_t i = 0; i + 1 < b.size(); ++i) {
            const double mid = 0.5 * (b[i] + b[i + 1]), half = 0.5 * (b[i + 1] - b[i]);
            for (int j = 0; j < ZEV_NODES; ++j) {
                Side sd[2];
                const int sides = sides_at(pc, k_p, m.k_m, mid + half * Rule::x[j], sd);
                for (int q2 = 0; q2 < sides; ++q2) {
                    cd f[Family::NC];
                    Family::kernel(2.0 * sd[q2].p.lam, sd[q2].g_p, sd[q2].g_m, kp2, km2, m.ks2,
                                   f);
                    const cd w = (sd[q2].sign * half * Rule::wk[j]) * factor_at(pc, rho, sd[q2].p);
                    for (int c = 0; c < Family::NC; ++c) f[c] *= w;
                    put(f, sd[q2].g_p, sd[q2].g_m);
                }
            }
        }
    }
    if (ct.residue) put(ct.residue_weight, m.g_p_pole, m.g_m_pole);
}

// Where k_m is far larger than k_p, e^{g_m zp} ~ e^{-Im k_m zp} e^{i lam^2 zp
// / 2 k_m} is a Gaussian in lam whose width shrinks and whose phase turns
// faster with depth: the corners do not bound the members between them, as
// the deepest one dies where the shallower ones still turn. The rule then
// also takes the panels of members at z_lo at depths a factor 2 apart from
// the shallowest nonzero depth to the deepest.
inline void add_depth_makers(const Media& m, double z_lo, const std::vector<double>& zps,
                             std::vector<std::pair<double, double>>& makers) {
    if (!(m.k_m.real() > 3.0 * m.k_p)) return;
    const double d_hi = -zps.front();
    double d = 0.0;
    for (auto it = zps.rbegin(); it != zps.rend() && d == 0.0; ++it) d = -*it;
    for (d *= 2.0; d < d_hi; d *= 2.0) makers.emplace_back(z_lo, -d);
}

// Groups the column's n members, picks its mode and, unless it goes per
// pair, makes and checks its rule of family Family. panels is a workspace of
// cap panels.
template <class Family>
inline void make_column(const FamilyMedia<Family::NC>& m, double rho, const double* z,
                        const double* zp, std::int64_t n, double rtol, int width,
                        Panel<Family::NC>* panels, int cap, Column<Family::NC>& col) {
    group_members(z, zp, n, col);
    col.mode = Mode::PAIRS;
    col.width = width;
    const std::int64_t n_distinct = static_cast<std::int64_t>(col.runs.size()) - 1;
    if (n_distinct <= ZEV_COLUMN_MIN_DISTINCT) return;

    const double z_lo = col.zs.front(), z_hi = col.zs.back();
    const double zp_lo = col.zps.front(), zp_hi = col.zps.back();
    const Shape sh = column_shape(m, rho, z_lo, z_hi, zp_lo, zp_hi);

    for (auto& b : col.breaks) b.clear();
    for (double& r : col.ratio) r = 0.0;
    Contour<Family::NC> ct;
    std::vector<std::pair<double, double>> makers = {
        {z_lo, zp_hi}, {z_lo, zp_lo}, {z_hi, zp_hi}, {z_hi, zp_lo}};
    add_depth_makers(m, z_lo, col.zps, makers);
    for (std::size_t q = 0; q < makers.size(); ++q) {
        const double cz = makers[q].first, czp = makers[q].second;
        bool seen = false;
        for (std::size_t r = 0; r < q; ++r) seen |= makers[r] == makers[q];
        if (seen) continue;
        // Scaled by e^{-Im k_m zp}, the factor e^{g_m zp} has at lam = 0: a
        // deep corner whose values underflow still resolves the shape of its
        // integrand, which the members above it share.
        const Outcome<Family::NC> o =
            fast_pair_on<Family>(m, sh, cz, czp, rtol, panels, cap, m.beta * czp);
        if (!o.converged) return;
        ct = o.contour;
        for (int i = 0; i < o.n_panels; ++i) {
            col.breaks[panels[i].piece].push_back(panels[i].a);
            col.breaks[panels[i].piece].push_back(panels[i].b);
        }
        raise_ratio<Family::NC>(o.value, o.err, col.ratio);
    }
    build_nodes<Family>(m, ct, rho, col);

    // The checks: nearest the middle heights, and a pseudo-random member.
    const double z_mid = 0.5 * (z_lo + z_hi), zp_mid = 0.5 * (zp_lo + zp_hi);
    std::int64_t middle = 0;
    for (std::int64_t i = 1; i < n; ++i)
        if (std::fabs(z[i] - z_mid) + std::fabs(zp[i] - zp_mid) <
            std::fabs(z[middle] - z_mid) + std::fabs(zp[middle] - zp_mid))
            middle = i;
    const std::int64_t picked = static_cast<std::int64_t>(
        zev_mix(static_cast<std::uint64_t>(n)) % static_cast<std::uint64_t>(n));
    for (const std::int64_t i : {middle, picked}) {
        cd rule[Family::NC];
        zev_sums::direct_member<Family::NC>(width, col.nodes, z[i], zp[i], rule);
        const Outcome<Family::NC> o =
            fast_pair<Family>(m.k_p, m.k_m, rho, z[i], zp[i],
                              std::max(ZEV_CHECK_TIGHTER * rtol, ZEV_CHECK_FINEST), panels, cap);
        if (!o.converged) return;
        double scale[Family::NC], miss[Family::NC];
        scales_of<Family::NC>(o.value, scale);
        for (int c = 0; c < Family::NC; ++c) {
            const double d = zev_l1(rule[c] - o.value[c]);
            // Negated, so that a NaN miss fails the check. The miss bounds
            // the rule's error up to the check's own, and the sum becomes
            // the column's error ratio: it must meet rtol, or, where the
            // check's estimate sits at its rounding floor (above half of
            // rtol), the rule must agree with the check within that floor.
            if (!(d + o.err[c] <= std::max(rtol * scale[c], 2.0 * o.err[c]))) return;
            miss[c] = d + o.err[c];
        }
        raise_ratio<Family::NC>(o.value, miss, col.ratio);
    }

    const std::int64_t nz = static_cast<std::int64_t>(col.zs.size());
    const std::int64_t nzp = static_cast<std::int64_t>(col.zps.size());
    const bool table_fits = static_cast<double>(nzp) * col.nodes.K <= ZEV_GEMM_MAX_TABLE;
    col.mode = nz >= 2 && nzp >= 2 && nz * nzp <= 2 * n_distinct && table_fits ? Mode::GEMM
                                                                                : Mode::DIRECT;
    if (col.mode == Mode::GEMM) {
        zev_sums::GemmRows ws;
        zev_sums::pack_b(width, col.nodes, col.zps.data(), col.zps.size(), col.packed, ws);
    }
}

// Work units of a prepared column: blocks of ZEV_GEMM_ROWS distinct z, or
// runs of equal members.
template <int NC>
inline std::int64_t units_of(const Column<NC>& col) {
    if (col.mode == Mode::GEMM) {
        const std::int64_t rows = static_cast<std::int64_t>(col.zs.size());
        const std::int64_t block = static_cast<std::int64_t>(zev_sums::ZEV_GEMM_ROWS);
        return (rows + block - 1) / block;
    }
    return static_cast<std::int64_t>(col.runs.size()) - 1;
}

// The members of unit u of a prepared column: positions k0 .. k1-1 of
// col.order.
template <int NC>
inline void unit_members(const Column<NC>& col, std::int64_t u, std::int64_t& k0,
                         std::int64_t& k1) {
    if (col.mode == Mode::GEMM) {
        const std::size_t r0 = u * zev_sums::ZEV_GEMM_ROWS;
        k0 = col.rows[r0];
        k1 = col.rows[std::min(r0 + zev_sums::ZEV_GEMM_ROWS, col.zs.size())];
        return;
    }
    k0 = col.runs[u];
    k1 = col.runs[u + 1];
}

// Per-thread scratch of the member work.
struct Work {
    zev_sums::GemmRows gemm;
    std::vector<cd> rows;
};

// Writes the rows of the members of unit u of a prepared column: rows(i, v,
// e) takes member i's values and errors (NC each; i indexes z and zp).
// Returns false when a pair of a column that goes per pair does not converge
// within cap panels.
template <class Family, class Rows>
inline bool column_unit(const Media& m, double rho, const double* z, const double* zp,
                        double rtol, const Column<Family::NC>& col, std::int64_t u,
                        Panel<Family::NC>* panels, int cap, Work& w, const Rows& rows) {
    constexpr int NC = Family::NC;
    // Gives v to members order[k0 .. k1-1], with the column's error ratios
    // times v's scales as errors unless e is given.
    auto put = [&](std::int64_t k0, std::int64_t k1, const cd* v, const double* e) {
        double re[NC];
        if (!e) {
            scales_of<NC>(v, re);
            for (int c = 0; c < NC; ++c) re[c] *= col.ratio[c];
            e = re;
        }
        for (std::int64_t k = k0; k < k1; ++k) rows(col.order[k], v, e);
    };
    if (col.mode == Mode::GEMM) {
        const std::size_t nzp = col.zps.size(), r0 = u * zev_sums::ZEV_GEMM_ROWS;
        const std::size_t nr = std::min(zev_sums::ZEV_GEMM_ROWS, col.zs.size() - r0);
        w.rows.resize(nr * NC * nzp);
        zev_sums::gemm_rows<NC>(col.nodes, col.zs.data() + r0, nr, col.packed, nzp, w.gemm,
                                w.rows.data(), nzp);
        for (std::size_t r = 0; r < nr; ++r)
            for (std::int64_t k = col.rows[r0 + r]; k < col.rows[r0 + r + 1]; ++k) {
                cd v[NC];
                for (int c = 0; c < NC; ++c)
                    v[c] = w.rows[(r * NC + c) * nzp + col.izp[col.order[k]]];
                put(k, k + 1, v, nullptr);
            }
        return true;
    }
    const std::int64_t k0 = col.runs[u], k1 = col.runs[u + 1], first = col.order[k0];
    if (col.mode == Mode::DIRECT) {
        cd v[NC];
        zev_sums::direct_member<NC>(col.width, col.nodes, z[first], zp[first], v);
        put(k0, k1, v, nullptr);
        return true;
    }
    const Outcome<NC> o =
        fast_pair<Family>(m.k_p, m.k_m, rho, z[first], zp[first], rtol, panels, cap);
    if (!o.converged) return false;
    put(k0, k1, o.value, o.err);
    return true;
}

// fast_six_columns' work for the column schedule (_column_schedule_inline.hpp)
// in family Family: column c at rho[c] owns members offsets[c] ..
// offsets[c+1]-1 of z and zp, and rows(i, v, e) takes member i's values and
// errors (Family::NC each, i indexed like z) from the threads, each member's
// once.
template <class Family, class Rows>
struct ColumnJob {
    FamilyMedia<Family::NC> m;
    const double* rho;
    const long* offsets;
    const double *z, *zp;
    double rtol;
    int width;
    Rows rows;

    using Column = zev_fast::Column<Family::NC>;
    // The panels are sized when first needed: by a rule, or by a column that
    // goes per pair.
    struct Worker {
        std::vector<Panel<Family::NC>> panels;
        Work work;
    };
    static constexpr int unit_chunk = 1;
    static constexpr int cap = ZEV_FAST_MAX_PANELS;

    void prepare(std::int64_t c, Column& col, Worker& w) const {
        const std::int64_t lo = offsets[c];
        w.panels.resize(cap);
        make_column<Family>(m, rho[c], z + lo, zp + lo, offsets[c + 1] - lo, rtol, width,
                            w.panels.data(), cap, col);
    }

    std::int64_t units(std::int64_t, const Column& col) const { return units_of(col); }

    bool unit(std::int64_t c, const Column& col, std::int64_t u, Worker& w) const {
        const std::int64_t lo = offsets[c];
        if (col.mode == Mode::PAIRS) w.panels.resize(cap);
        return column_unit<Family>(
            m, rho[c], z + lo, zp + lo, rtol, col, u, w.panels.data(), cap, w.work,
            [this, lo](std::int64_t i, const cd* v, const double* e) { rows(lo + i, v, e); });
    }
};

// fast_six_column_share's work: of the whole job's column c, the units that
// hold one of its members lo .. hi-1 (counted from the column's first). The
// rule is made from all the column's members and the units are the whole
// column's, so the share's rows are those of the whole column's call.
template <class Family, class Rows>
struct ShareJob {
    ColumnJob<Family, Rows> whole;
    std::int64_t lo, hi;

    struct Column {
        zev_fast::Column<Family::NC> col;
        std::vector<std::int64_t> wanted;  // the units holding a member of the share
    };
    using Worker = typename ColumnJob<Family, Rows>::Worker;
    static constexpr int unit_chunk = 1;

    void prepare(std::int64_t c, Column& s, Worker& w) const {
        whole.prepare(c, s.col, w);
        s.wanted.clear();
        const std::int64_t units = units_of(s.col);
        for (std::int64_t u = 0; u < units; ++u) {
            std::int64_t k0, k1;
            unit_members(s.col, u, k0, k1);
            bool in_share = false;
            for (std::int64_t k = k0; k < k1 && !in_share; ++k)
                in_share = s.col.order[k] >= lo && s.col.order[k] < hi;
            if (in_share) s.wanted.push_back(u);
        }
    }

    std::int64_t units(std::int64_t, const Column& s) const {
        return static_cast<std::int64_t>(s.wanted.size());
    }

    bool unit(std::int64_t c, const Column& s, std::int64_t j, Worker& w) const {
        return whole.unit(c, s.col, s.wanted[j], w);
    }
};

}  // namespace zev_fast
