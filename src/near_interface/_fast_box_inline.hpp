// Tensor Chebyshev series of the planner's boxes: six complex components
//   v_c(t) = sum_{i,j,k} C[i][j][k][c] T_i(t_0) T_j(t_1) T_k(t_2)
// at many points t, each coordinate in [-1, 1] (outside it the series is
// extrapolated; the caller clips).
//
// Points of a matrix fill share their heights: every source point of a row
// has the same z, every one of a column the same zp. The sum is therefore
// contracted over one shared axis (1 or 2) once per distinct value of it,
//   G[i][k][c] = sum_j T_j(t_shared) C[i][j][k][c]   (j over the shared axis),
// and then per point over the other two, at n_0 n_other instead of
// n_0 n_1 n_2 complex multiply-adds. The shared axis is the one of least work
// (see box_cost). A point's arithmetic does not depend on which other points
// share its group, so its row is the same for any thread plan.
//
// Coefficients and rows are complex numbers stored as (re, im) pairs: a row
// is 12 doubles, so the inner loops run over 12 contiguous doubles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace zev_box {

// Doubles per row: six complex components.
inline constexpr int ZEV_ROW = 12;

// T_0(t) .. T_{n-1}(t) by the three-term recurrence (DLMF 18.9.1).
inline void chebyshev_values(int n, double t, double* out) {
    out[0] = 1.0;
    if (n > 1) out[1] = t;
    for (int k = 2; k < n; ++k) out[k] = 2.0 * t * out[k - 1] - out[k - 2];
}

// Shape of a box's coefficients: n[0] x n[1] x n[2] rows of ZEV_ROW doubles.
struct Shape {
    int n[3];
};

// Multiply-adds of the sum when axis `shared` (1 or 2) is contracted once per
// distinct value (`groups` of them) for `points` points.
inline double box_cost(const Shape& s, int shared, std::int64_t groups, std::int64_t points) {
    const double other = shared == 1 ? s.n[2] : s.n[1];
    return double(groups) * s.n[0] * s.n[1] * s.n[2] + double(points) * s.n[0] * other;
}

// The points sorted by coordinate `axis` (ties by index, so the order is a
// function of the points alone) in order, and the starts of equal values,
// then n, in starts. keyed (n entries), order (n) and starts (room for
// n + 1) are the caller's: nothing here allocates.
inline void group_by(const double* t, std::int64_t n, int axis,
                     std::vector<std::pair<double, std::int64_t>>& keyed,
                     std::vector<std::int64_t>& order, std::vector<std::int64_t>& starts) {
    for (std::int64_t i = 0; i < n; ++i) keyed[i] = {t[3 * i + axis], i};
    std::sort(keyed.begin(), keyed.end());
    starts.clear();
    for (std::int64_t k = 0; k < n; ++k) {
        order[k] = keyed[k].second;
        if (k == 0 || keyed[k].first != keyed[k - 1].first) starts.push_back(k);
    }
    starts.push_back(n);
}

// G = the coefficients contracted over axis `shared` at weights w (length
// n[shared]): n[0] x n_other rows, n_other the remaining axis.
inline void contract_shared(const double* coef, const Shape& s, int shared, const double* w,
                            double* g) {
    const int n1 = s.n[1], n2 = s.n[2];
    if (shared == 1) {
        // G[i][k] = sum_j w[j] C[i][j][k]: whole slices C[i][j] at a time.
        const std::size_t slice = std::size_t(n2) * ZEV_ROW;
        std::fill(g, g + s.n[0] * slice, 0.0);
        for (int i = 0; i < s.n[0]; ++i)
            for (int j = 0; j < n1; ++j) {
                const double* c = coef + (std::size_t(i) * n1 + j) * slice;
                double* out = g + i * slice;
                for (std::size_t q = 0; q < slice; ++q) out[q] += w[j] * c[q];
            }
        return;
    }
    // G[i][j] = sum_k w[k] C[i][j][k]: one row at a time.
    for (int ij = 0; ij < s.n[0] * n1; ++ij) {
        const double* c = coef + std::size_t(ij) * n2 * ZEV_ROW;
        double acc[ZEV_ROW] = {};
        for (int k = 0; k < n2; ++k)
            for (int q = 0; q < ZEV_ROW; ++q) acc[q] += w[k] * c[k * ZEV_ROW + q];
        std::copy(acc, acc + ZEV_ROW, g + std::size_t(ij) * ZEV_ROW);
    }
}

// Points evaluated together: each row of G is loaded once per block and
// used for all its points, and the block's sums (ZEV_BLOCK x ZEV_ROW doubles)
// stay in registers.
inline constexpr int ZEV_BLOCK = 3;

// The rows of a block of m <= ZEV_BLOCK points from G (n rows of ZEV_ROW):
// row p = sum_r w[p][r] G[r], with w[p] (length n) the outer product of the
// point's weights along axis 0 and the other axis; w rows of absent points
// are ignored. A point's sum runs over r in order whatever the block holds,
// so its row does not depend on its neighbours.
inline void block_rows(const double* g, int n, const double* w, int m, double* const* rows) {
    double acc[ZEV_BLOCK][ZEV_ROW] = {};
    for (int r = 0; r < n; ++r) {
        const double* gr = g + std::size_t(r) * ZEV_ROW;
        for (int p = 0; p < ZEV_BLOCK; ++p) {
            const double wp = w[p * n + r];
            for (int q = 0; q < ZEV_ROW; ++q) acc[p][q] += wp * gr[q];
        }
    }
    for (int p = 0; p < m; ++p) std::copy(acc[p], acc[p] + ZEV_ROW, rows[p]);
}

// w[r] for r = i n_other + k: the weight of row (i, k) of G at one point.
inline void outer_weights(const double* w0, int n0, const double* w_other, int n_other,
                          double* w) {
    for (int i = 0; i < n0; ++i)
        for (int k = 0; k < n_other; ++k) w[i * n_other + k] = w0[i] * w_other[k];
}

}  // namespace zev_box
