// Tensor Chebyshev series of the planner's boxes: the NC complex components
// of a kernel family (a template parameter of every routine here),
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
// for the call's points (see box_cost). Given that axis, a point's arithmetic
// does not depend on which other points share its group, so its row is the
// same for any thread plan (though another set of points may pick the other
// axis and round differently).
//
// Coefficients and rows are complex numbers stored as (re, im) pairs: a row
// is 2 NC doubles, so the inner loops run over 2 NC contiguous doubles.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include <omp.h>

#include "_fast_columns_inline.hpp"
#include "_shared_rules_inline.hpp"

namespace zev_box {

// Doubles per row: NC complex components.
template <int NC>
inline constexpr int ZEV_ROW = 2 * NC;

// Threads for a loop over n items of which one thread does about a
// millisecond's worth (`per_thread`), at most OpenMP's count: short loops
// stay on the calling thread rather than wait for others at the barrier.
inline int threads_for(std::int64_t n, std::int64_t per_thread) {
    return static_cast<int>(
        std::clamp<std::int64_t>(n / per_thread, 1, std::max(1, omp_get_max_threads())));
}

// Work per thread, half a millisecond to a millisecond of it: multiply-adds
// of a coefficient row into a point's sum in the series (about 2 ns each:
// box_cost counts them), points of a box's rows besides the series
// (coordinates and phase, about 0.1 us each), rows of the scales (about 30
// ns each).
inline constexpr std::int64_t ZEV_ROW_UPDATES_PER_THREAD = 500000;
inline constexpr std::int64_t ZEV_POINTS_PER_THREAD = 4096;
inline constexpr std::int64_t ZEV_ROWS_PER_THREAD = 32768;

// T_0(t) .. T_{n-1}(t) by the three-term recurrence (DLMF 18.9.1).
inline void chebyshev_values(int n, double t, double* out) {
    out[0] = 1.0;
    if (n > 1) out[1] = t;
    for (int k = 2; k < n; ++k) out[k] = 2.0 * t * out[k - 1] - out[k - 2];
}

// The shape of a box's coefficients: n[0] x n[1] x n[2] rows of ZEV_ROW<NC> doubles.
struct SeriesShape {
    int n[3];
};

// Multiply-adds of the sum when axis `shared` (1 or 2) is contracted once per
// distinct value (`groups` of them) for `points` points.
inline double box_cost(const SeriesShape& s, int shared, std::int64_t groups, std::int64_t points) {
    const double other = shared == 1 ? s.n[2] : s.n[1];
    return double(groups) * s.n[0] * s.n[1] * s.n[2] + double(points) * s.n[0] * other;
}

// G = the coefficients contracted over axis `shared` at weights w (length
// n[shared]): n[0] x n_other rows, n_other the remaining axis.
template <int NC>
inline void contract_shared(const double* coef, const SeriesShape& s, int shared, const double* w,
                            double* g) {
    constexpr int row = ZEV_ROW<NC>;
    const int n1 = s.n[1], n2 = s.n[2];
    if (shared == 1) {
        // G[i][k] = sum_j w[j] C[i][j][k]: whole slices C[i][j] at a time.
        const std::size_t slice = std::size_t(n2) * row;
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
        const double* c = coef + std::size_t(ij) * n2 * row;
        double acc[row] = {};
        for (int k = 0; k < n2; ++k)
            for (int q = 0; q < row; ++q) acc[q] += w[k] * c[k * row + q];
        std::copy(acc, acc + row, g + std::size_t(ij) * row);
    }
}

// Points evaluated together: each row of G is loaded once per block and
// used for all its points. Three points of six components keep their sums in
// nine of the sixteen AVX2 registers, with room for the row of G and a
// weight; four spilled one sum to memory, which ran at a third of the speed.
inline constexpr int ZEV_SERIES_POINTS = 3;

// The rows of a block of m <= ZEV_SERIES_POINTS points from G (n rows of ZEV_ROW<NC>):
// row p = sum_r w[p][r] G[r], with w[p] (length n) the outer product of the
// point's weights along axis 0 and the other axis; w rows of absent points
// are ignored. A point's sum runs over r in order whatever the block holds,
// so its row does not depend on its neighbours.
template <int NC>
inline void block_rows(const double* g, int n, const double* w, int m, double* const* rows) {
    constexpr int row = ZEV_ROW<NC>;
    double acc[ZEV_SERIES_POINTS][row] = {};
    for (int r = 0; r < n; ++r) {
        const double* gr = g + std::size_t(r) * row;
        for (int p = 0; p < ZEV_SERIES_POINTS; ++p) {
            const double wp = w[p * n + r];
            for (int q = 0; q < row; ++q) acc[p][q] += wp * gr[q];
        }
    }
    for (int p = 0; p < m; ++p) std::copy(acc[p], acc[p] + row, rows[p]);
}

// w[r] for r = i n_other + k: the weight of row (i, k) of G at one point.
inline void outer_weights(const double* w0, int n0, const double* w_other, int n_other,
                          double* w) {
    for (int i = 0; i < n0; ++i)
        for (int k = 0; k < n_other; ++k) w[i * n_other + k] = w0[i] * w_other[k];
}

// The points' distinct values of coordinate `axis` (values) and each
// point's index among them (index), in one pass with a hash (the column
// entry's grouping of heights); column is scratch.
inline void distinct_values(const double* t, std::int64_t n, int axis, std::vector<double>& column,
                            std::vector<double>& values, std::vector<std::int32_t>& index) {
    column.resize(n);
    for (std::int64_t i = 0; i < n; ++i) column[i] = t[3 * i + axis];
    zev_fast::distinct_heights(column.data(), n, values, index);
}

// Points of one group evaluated by one thread at a time: a group may hold
// every point (a box flat along the shared axis), and its contraction, which
// each thread repeats for its share, costs about as much as a few points.
inline constexpr std::int64_t ZEV_SERIES_CHUNK = 1024;

// One series of a call of box_series: coefficients coef (shape s) at n
// points t (n x 3).
struct SeriesJob {
    const double* coef;
    SeriesShape s;
    const double* t;
    std::int64_t n;
};

// How one job's points are summed: grouped by the shared axis of least
// work (a = shared - 1), order[k] the k-th point in group order, ends[q] one
// past the last of group q.
struct SeriesGroups {
    int a = 0;
    double cost = 0.0;
    std::vector<double> values[2];
    std::vector<std::int32_t> index[2];
    std::vector<std::int64_t> order, ends;
};

// Job j's distinct values of coordinate a + 1 into g: a serial pass over its
// points. May throw std::bad_alloc.
inline void distinct_of_job(const SeriesJob& j, int a, SeriesGroups& g) {
    std::vector<double> column;
    distinct_values(j.t, j.n, a + 1, column, g.values[a], g.index[a]);
}

// Job j's shared axis of least work and its points in group order into g,
// from its distinct values. May throw std::bad_alloc.
inline void order_of_job(const SeriesJob& j, SeriesGroups& g) {
    const double costs[2] = {box_cost(j.s, 1, std::int64_t(g.values[0].size()), j.n),
                             box_cost(j.s, 2, std::int64_t(g.values[1].size()), j.n)};
    g.a = costs[0] <= costs[1] ? 0 : 1;
    g.cost = costs[g.a];
    std::vector<std::int64_t> all(j.n);
    std::iota(all.begin(), all.end(), std::int64_t{0});
    zev_fast::counting_sort(g.index[g.a], g.values[g.a].size(), all, g.order, g.ends);
}

// f(k) for k < n tasks of serial passes over `points` points in all, side
// by side (dynamic: tasks differ in size); false if one ran short of memory.
template <class F>
inline bool passes(std::int64_t n, std::int64_t points, const F& f) {
    std::atomic<bool> short_of_memory{false};
#pragma omp parallel for schedule(dynamic, 1) \
    num_threads(std::clamp<std::int64_t>(points / ZEV_SERIES_CHUNK, 1, \
                                         std::min<std::int64_t>(n, omp_get_max_threads())))
    for (std::int64_t k = 0; k < n; ++k) {
        try {
            f(k);
        } catch (const std::bad_alloc&) {
            short_of_memory.store(true, std::memory_order_relaxed);
        }
    }
    return !short_of_memory.load(std::memory_order_relaxed);
}

// The series of every job at its points: point i of job b's row (ZEV_ROW<NC>
// doubles) to emit(b, i, row), on the thread that formed it (emit is called
// concurrently, once per point). Each job's points are grouped by its shared
// axis of least work, each group in index order, exactly as if the job were
// alone; the jobs' groupings, then chunks of every job's groups, are spread
// over the OpenMP threads in one region each. May throw std::bad_alloc,
// outside the parallel regions.
template <int NC, class Emit>
inline void box_series(const std::vector<SeriesJob>& jobs, const Emit& emit) {
    constexpr int row = ZEV_ROW<NC>;
    const std::int64_t n_jobs = std::int64_t(jobs.size());
    std::vector<SeriesGroups> groups(jobs.size());
    std::int64_t points = 0;
    for (const SeriesJob& j : jobs) points += j.n;
    // the groupings side by side: each axis of each job, then each job's order
    if (!passes(2 * n_jobs, 2 * points,
                [&](std::int64_t k) { distinct_of_job(jobs[k / 2], int(k % 2), groups[k / 2]); }) ||
        !passes(n_jobs, points, [&](std::int64_t b) { order_of_job(jobs[b], groups[b]); }))
        throw std::bad_alloc();
    // chunks: (job, group, first point, one past the last) in order
    struct Chunk {
        std::int64_t job, group, begin, end;
    };
    std::vector<Chunk> chunks;
    double cost = 0.0;
    std::size_t largest_g = 0, largest_axis = 1;
    for (std::int64_t b = 0; b < n_jobs; ++b) {
        const SeriesGroups& g = groups[b];
        const SeriesShape& s = jobs[b].s;
        const int other = 3 - (g.a + 1);
        cost += g.cost;
        largest_g = std::max(largest_g, std::size_t(s.n[0]) * s.n[other]);
        largest_axis = std::max({largest_axis, std::size_t(s.n[0]), std::size_t(s.n[1]),
                                 std::size_t(s.n[2])});
        for (std::int64_t q = 0, begin = 0; q < std::int64_t(g.values[g.a].size());
             begin = g.ends[q++])
            for (std::int64_t k = begin; k < g.ends[q]; k += ZEV_SERIES_CHUNK)
                chunks.push_back({b, q, k, std::min(k + ZEV_SERIES_CHUNK, g.ends[q])});
    }

    std::atomic<bool> out_of_memory{false};
#pragma omp parallel num_threads( \
        threads_for(static_cast<std::int64_t>(cost), ZEV_ROW_UPDATES_PER_THREAD))
    {
        std::vector<double> gm, w_shared, w0, w_other, w;
        try {
            gm.resize(largest_g * row);
            w.assign(largest_g * ZEV_SERIES_POINTS, 0.0);
            w_shared.resize(largest_axis);
            w0.resize(largest_axis);
            w_other.resize(largest_axis);
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true, std::memory_order_relaxed);
        }
        // the job and group whose contraction this thread holds
        std::int64_t held_job = -1, held_group = -1;
#pragma omp for schedule(dynamic, 1)
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            if (gm.empty()) continue;
            const Chunk& chunk = chunks[c];
            const SeriesJob& job = jobs[chunk.job];
            const SeriesGroups& g = groups[chunk.job];
            const SeriesShape& s = job.s;
            const int shared = g.a + 1, other = 3 - shared;
            const int n_rows = s.n[0] * s.n[other];
            if (chunk.job != held_job || chunk.group != held_group) {
                chebyshev_values(s.n[shared], g.values[g.a][chunk.group], w_shared.data());
                contract_shared<NC>(job.coef, s, shared, w_shared.data(), gm.data());
                held_job = chunk.job;
                held_group = chunk.group;
            }
            for (std::int64_t k0 = chunk.begin; k0 < chunk.end; k0 += ZEV_SERIES_POINTS) {
                const int m =
                    static_cast<int>(std::min<std::int64_t>(ZEV_SERIES_POINTS, chunk.end - k0));
                for (int p = 0; p < m; ++p) {
                    const std::int64_t i = g.order[k0 + p];
                    chebyshev_values(s.n[0], job.t[3 * i], w0.data());
                    chebyshev_values(s.n[other], job.t[3 * i + other], w_other.data());
                    outer_weights(w0.data(), s.n[0], w_other.data(), s.n[other],
                                  w.data() + std::size_t(p) * n_rows);
                }
                // the block's rows in sums, then handed on
                double sums[ZEV_SERIES_POINTS][row];
                double* block[ZEV_SERIES_POINTS];
                for (int p = 0; p < ZEV_SERIES_POINTS; ++p) block[p] = sums[p];
                block_rows<NC>(gm.data(), n_rows, w.data(), m, block);
                for (int p = 0; p < m; ++p)
                    emit(chunk.job, g.order[k0 + p], static_cast<const double*>(sums[p]));
            }
        }
    }
    if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

// |v| from one square root where its square can neither overflow nor
// underflow (a few times cheaper than hypot), else hypot.
inline double modulus(std::complex<double> v) {
    const double square = std::norm(v);
    return square > 1e-290 && square < 1e290 ? std::sqrt(square) : std::abs(v);
}

// c[b][i][k] = sum_j d[i][j] f[b][j][k], d of m x n, f of nb x n x nk and c
// of nb x m x nk: values at Chebyshev-Lobatto nodes along the middle axis
// of f turned into coefficients when d is the DCT-I matrix. Every element
// sums over j in order, whatever the threads.
inline void axis_product(const double* d, int m, int n, const double* f, std::int64_t nb,
                         std::int64_t nk, double* c) {
    const std::int64_t rows = nb * m;
    // about half a nanosecond a multiply-add, in a loop the compiler vectorises
    const std::int64_t work = rows * n * nk / 2;
#pragma omp parallel for schedule(static) \
    num_threads(threads_for(work, ZEV_ROW_UPDATES_PER_THREAD))
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t b = r / m;
        const int i = static_cast<int>(r % m);
        double* out = c + r * nk;
        std::fill(out, out + nk, 0.0);
        for (int j = 0; j < n; ++j) {
            const double w = d[std::int64_t(i) * n + j];
            const double* in = f + (b * n + j) * nk;
            for (std::int64_t k = 0; k < nk; ++k) out[k] += w * in[k];
        }
    }
}

// Chebyshev coefficients from values at n Chebyshev-Lobatto nodes (a DCT-I),
// row k for T_k: d[k][j] = 2 cos(pi k j / (n - 1)) / (n - 1), halved in the
// first and last column and row. The one definition for the tables and the
// boxes (near_interface._planner.chebyshev reads it); the matrices are made once.
inline constexpr int ZEV_CHEBYSHEV_LARGEST = 65;

// The matrix for 1 <= n <= ZEV_CHEBYSHEV_LARGEST (the tables' 33 nodes and
// the boxes' at most 33 per axis; callers keep to it).
inline const std::vector<double>& chebyshev_matrix(int n) {
    constexpr int largest = ZEV_CHEBYSHEV_LARGEST;
    static const std::vector<std::vector<double>> matrices = [] {
        std::vector<std::vector<double>> all(largest + 1);
        for (int size = 1; size <= largest; ++size) {
            std::vector<double>& d = all[size];
            d.assign(std::size_t(size) * size, 1.0);
            if (size == 1) continue;
            const int m = size - 1;
            for (int k = 0; k < size; ++k)
                for (int j = 0; j < size; ++j) {
                    double v = std::cos(zev_rules::ZEV_PI * double(k * j) / m) * 2 / m;
                    if (j == 0 || j == m) v /= 2;
                    if (k == 0 || k == m) v /= 2;
                    d[std::size_t(k) * size + j] = v;
                }
        }
        return all;
    }();
    return matrices[n];
}

// The shape of a box's grid of values or coefficients: n[0] x n[1] x n[2]
// rows of NC complex components (a SeriesShape).
inline std::int64_t grid_rows(const SeriesShape& s) {
    return std::int64_t(s.n[0]) * s.n[1] * s.n[2];
}

// c = the last `last` Chebyshev coefficients along `axis` of the values f at
// Lobatto nodes (grid s; c of grid s with n[axis] = last), by axis_product
// with the axis in the middle of a contiguous block.
template <int NC>
inline void axis_coefficients(const double* f, const SeriesShape& s, int axis, int last,
                              double* c) {
    const int n = s.n[axis];
    const std::int64_t before = axis == 0 ? 1 : axis == 1 ? s.n[0] : std::int64_t(s.n[0]) * s.n[1];
    const std::int64_t after = grid_rows(s) / before / n * ZEV_ROW<NC>;
    axis_product(chebyshev_matrix(n).data() + std::size_t(n - last) * n, last, n, f, before,
                 after, c);
}

// The coefficients along every axis in turn: the series of values f (grid s).
template <int NC>
inline std::vector<double> grid_coefficients(const double* f, const SeriesShape& s) {
    std::vector<double> c(f, f + grid_rows(s) * ZEV_ROW<NC>), next(c.size());
    for (int a = 0; a < 3; ++a) {
        axis_coefficients<NC>(c.data(), s, a, s.n[a], next.data());
        c.swap(next);
    }
    return c;
}

// The larger of a and b, NaN if either is (as NumPy's maximum).
inline double nan_max(double a, double b) { return std::isnan(a) || a >= b ? a : b; }

// Per slice j along axis and component q, the largest |c| over the slice,
// to out[j * NC + q] (NaN if any is NaN): one pass over c.
template <int NC>
inline std::vector<double> largest_per_slice(const double* c, const SeriesShape& s, int axis) {
    std::vector<double> out(std::size_t(s.n[axis]) * NC, 0.0);
    for (int i = 0; i < s.n[0]; ++i)
        for (int j = 0; j < s.n[1]; ++j)
            for (int k = 0; k < s.n[2]; ++k) {
                double* slice = out.data() + std::size_t(axis == 0 ? i : axis == 1 ? j : k) * NC;
                const double* row = c + ((std::int64_t(i) * s.n[1] + j) * s.n[2] + k) * ZEV_ROW<NC>;
                for (int q = 0; q < NC; ++q)
                    slice[q] = nan_max(slice[q], modulus({row[2 * q], row[2 * q + 1]}));
            }
    return out;
}

// Per component, the largest |c| over the last two slices along axis.
template <int NC>
inline void largest_in_last_two(const double* c, const SeriesShape& s, int axis, double* out) {
    const std::vector<double> mags = largest_per_slice<NC>(c, s, axis);
    const std::size_t last = std::size_t(s.n[axis] - 1) * NC;
    for (int q = 0; q < NC; ++q) out[q] = nan_max(mags[last - NC + q], mags[last + q]);
}

// The fewest nodes (at least 3) along axis whose interpolant's last two
// coefficients, and all beyond, lie below target per component, from the
// coefficients c along it; 1 along a flat axis; 0 if c's own last two do
// not.
template <int NC>
inline int node_count(const double* c, const SeriesShape& s, int axis, const double* target) {
    const int n = s.n[axis];
    if (n == 1) return 1;
    const std::vector<double> mags = largest_per_slice<NC>(c, s, axis);
    int above = -1;  // the last slice with a coefficient above target
    for (int j = n - 1; j >= 0 && above < 0; --j)
        for (int q = 0; q < NC; ++q)
            if (mags[std::size_t(j) * NC + q] > target[q]) above = j;
    if (above >= n - 2) return 0;
    return std::max(3, above + 3);
}

// Whether the last two coefficients along rho of the values f (grid s) lie
// at or below target per component (not if any is NaN).
template <int NC>
inline bool rho_resolved(const double* f, const SeriesShape& s, const double* target) {
    SeriesShape last = s;
    last.n[0] = 2;
    std::vector<double> c(std::size_t(grid_rows(last)) * ZEV_ROW<NC>);
    axis_coefficients<NC>(f, s, 0, 2, c.data());
    double mags[NC];
    largest_in_last_two<NC>(c.data(), last, 0, mags);
    for (int q = 0; q < NC; ++q)
        if (!(mags[q] <= target[q])) return false;
    return true;
}

// The coefficients c (grid s) cut back to the smallest leading block, per
// axis, whose dropped coefficients sum to at most budget per component: the
// block's shape to kept, the dropped sum to dropped. Each cut is the one
// that saves the most evaluation work (the axis of fewest kept) while the
// budget holds.
template <int NC>
inline void truncate_series(const double* c, const SeriesShape& s, const double* budget,
                            SeriesShape& kept, double* dropped) {
    // total[i][j][k] = the sum of |c| over the leading block to (i, j, k),
    // summed along axis 0, then 1, then 2
    const int n0 = s.n[0], n1 = s.n[1], n2 = s.n[2];
    std::vector<double> total(std::size_t(grid_rows(s)) * NC);
    const auto at = [&](int i, int j, int k) {
        return total.data() + ((std::int64_t(i) * n1 + j) * n2 + k) * NC;
    };
    for (std::int64_t r = 0; r < grid_rows(s); ++r)
        for (int q = 0; q < NC; ++q)
            total[r * NC + q] = modulus({c[r * ZEV_ROW<NC> + 2 * q], c[r * ZEV_ROW<NC> + 2 * q + 1]});
    for (int i = 1; i < n0; ++i)
        for (int j = 0; j < n1; ++j)
            for (int k = 0; k < n2; ++k)
                for (int q = 0; q < NC; ++q) at(i, j, k)[q] += at(i - 1, j, k)[q];
    for (int i = 0; i < n0; ++i)
        for (int j = 1; j < n1; ++j)
            for (int k = 0; k < n2; ++k)
                for (int q = 0; q < NC; ++q) at(i, j, k)[q] += at(i, j - 1, k)[q];
    for (int i = 0; i < n0; ++i)
        for (int j = 0; j < n1; ++j)
            for (int k = 1; k < n2; ++k)
                for (int q = 0; q < NC; ++q) at(i, j, k)[q] += at(i, j, k - 1)[q];
    const double* whole = at(n0 - 1, n1 - 1, n2 - 1);
    const auto drop = [&](const SeriesShape& k, double* out) {
        const double* block = at(k.n[0] - 1, k.n[1] - 1, k.n[2] - 1);
        for (int q = 0; q < NC; ++q) out[q] = whole[q] - block[q];
    };
    kept = s;
    for (;;) {
        int best = -1;
        for (int a = 0; a < 3; ++a) {
            SeriesShape k = kept;
            if (--k.n[a] < 1 || (best >= 0 && kept.n[a] >= kept.n[best])) continue;
            double d[NC];
            drop(k, d);
            bool holds = true;
            for (int q = 0; q < NC; ++q) holds = holds && d[q] <= budget[q];
            if (holds) best = a;
        }
        if (best < 0) break;
        --kept.n[best];
    }
    drop(kept, dropped);
}

// A box's table from its values f at the nodes (grid s): its series cut
// back to what target needs (truncate_series), to coef with its shape to
// kept, and its estimate in f per component: the largest of the last two
// coefficients along each axis of at least three nodes, plus the dropped
// ones, plus the nodes' own estimates node_err.
template <int NC>
inline std::vector<double> box_table(const double* f, const SeriesShape& s, const double* target,
                                     const double* node_err, SeriesShape& kept, double* estimate) {
    const std::vector<double> c = grid_coefficients<NC>(f, s);
    double tail[NC] = {};
    for (int a = 0; a < 3; ++a) {
        if (s.n[a] < 3) continue;
        double last[NC];
        largest_in_last_two<NC>(c.data(), s, a, last);
        for (int q = 0; q < NC; ++q) tail[q] += last[q];
    }
    double dropped[NC];
    truncate_series<NC>(c.data(), s, target, kept, dropped);
    for (int q = 0; q < NC; ++q) estimate[q] = tail[q] + dropped[q] + node_err[q];
    std::vector<double> out(std::size_t(grid_rows(kept)) * ZEV_ROW<NC>);
    for (int i = 0; i < kept.n[0]; ++i)
        for (int j = 0; j < kept.n[1]; ++j)
            std::copy_n(c.data() + (std::int64_t(i) * s.n[1] + j) * s.n[2] * ZEV_ROW<NC>,
                        std::size_t(kept.n[2]) * ZEV_ROW<NC>,
                        out.data() + (std::int64_t(i) * kept.n[1] + j) * kept.n[2] * ZEV_ROW<NC>);
    return out;
}

// What an error of component c of a row is measured against:
// max(|v_c|, ZEV_FAST_FLOOR max_c' |v_c'|), the engine's floor; NaN for
// every component of a row with a NaN modulus.
template <int NC>
inline void row_scales(const std::complex<double>* v, double* scale) {
    double mag[NC], big = 0.0;
    bool nan = false;
    for (int c = 0; c < NC; ++c) {
        mag[c] = modulus(v[c]);
        nan = nan || std::isnan(mag[c]);
        big = std::max(big, mag[c]);
    }
    for (int c = 0; c < NC; ++c)
        scale[c] = nan ? std::numeric_limits<double>::quiet_NaN()
                       : std::max(mag[c], zev_fast::ZEV_FAST_FLOOR * big);
}

// The largest of a row's errors relative to their scales (row_scales),
// components whose ratio is NaN (0 / 0: an exact zero with a zero error)
// left out; NaN if every one is.
template <int NC>
inline double worst_relative(const std::complex<double>* v, const double* err) {
    double scale[NC];
    row_scales<NC>(v, scale);
    double worst = std::numeric_limits<double>::quiet_NaN();
    for (int c = 0; c < NC; ++c) worst = std::fmax(worst, err[c] / scale[c]);
    return worst;
}

// target[c] = fraction times the q-quantile of the rows' scales of
// component c (row_scales) over the values f (grid s, finite): linear
// between the order statistics around (rows - 1) q, as NumPy's default
// quantile interpolates them. What a box's coefficients are held to.
template <int NC>
inline void scale_target(const double* f, const SeriesShape& s, double fraction, double q,
                         double* target) {
    const std::int64_t rows = grid_rows(s);
    std::vector<double> scales(std::size_t(rows) * NC), column(rows);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::complex<double> v[NC];
        for (int c = 0; c < NC; ++c) v[c] = {f[r * ZEV_ROW<NC> + 2 * c], f[r * ZEV_ROW<NC> + 2 * c + 1]};
        row_scales<NC>(v, scales.data() + r * NC);
    }
    const double at = double(rows - 1) * q;
    const std::int64_t below = static_cast<std::int64_t>(std::floor(at));
    const double t = at - std::floor(at);
    for (int c = 0; c < NC; ++c) {
        for (std::int64_t r = 0; r < rows; ++r) column[r] = scales[r * NC + c];
        double value;
        if (at >= double(rows - 1)) {
            value = *std::max_element(column.begin(), column.end());
        } else {
            std::nth_element(column.begin(), column.begin() + below, column.end());
            const double a = column[below];
            const double b = *std::min_element(column.begin() + below + 1, column.end());
            const double step = b - a;
            value = t >= 0.5 ? b - step * (1 - t) : a + step * t;
        }
        target[c] = fraction * value;
    }
}

// Where a box's points sit (near_interface._planner.boxes.Box): the series is in
// t = the box mapped onto [-1, 1]^3 in (u, z, zp), u = asinh(rho /
// separation), and interpolates the rows divided by a phase that takes out
// their decay and oscillation, e^(i k_m (zp - zp_origin) - i k_p
// (sqrt(rho^2 + z^2) - r_origin)).
struct Frame {
    double separation;
    std::array<double, 3> lo, hi;  // the box in (u, z, zp)
    double zp_origin, r_origin;
};

// A point's series coordinates: clamped, so rounding never extrapolates,
// and 0 along an axis where the box is flat.
inline void frame_unit(const Frame& f, double rho, double z, double zp, double* t) {
    const double x[3] = {std::asinh(rho / f.separation), z, zp};
    for (int a = 0; a < 3; ++a)
        t[a] = f.hi[a] > f.lo[a]
                   ? std::clamp(2.0 * (x[a] - f.lo[a]) / (f.hi[a] - f.lo[a]) - 1.0, -1.0, 1.0)
                   : 0.0;
}

inline std::complex<double> frame_phase(const Frame& f, double k_p, std::complex<double> k_m,
                                        double rho, double z, double zp) {
    const std::complex<double> i(0.0, 1.0);
    return std::exp(i * k_m * (zp - f.zp_origin) - i * k_p * (std::hypot(rho, z) - f.r_origin));
}

// v / w by Smith's method (as NumPy divides): no |w|^2, which underflows
// for the phases of a box's deepest nodes; w = 0 gives infinities or NaN.
inline std::complex<double> smith_divide(std::complex<double> v, std::complex<double> w) {
    const double vr = v.real(), vi = v.imag(), wr = w.real(), wi = w.imag();
    if (std::fabs(wr) >= std::fabs(wi)) {
        if (wr == 0.0 && wi == 0.0) return {vr / std::fabs(wr), vi / std::fabs(wr)};
        const double rat = wi / wr, scl = 1.0 / (wr + wi * rat);
        return {(vr + vi * rat) * scl, (vi - vr * rat) * scl};
    }
    const double rat = wr / wi, scl = 1.0 / (wi + wr * rat);
    return {(vr * rat + vi) * scl, (vi * rat - vr) * scl};
}

// A grid of a box's nodes, rho x z x zp (n[0], n[1] and n[2] of them), with
// the engine's values and errors there (n[0] x n[1] x n[2] rows of NC), and
// where its f (rows of NC too) and col_err (n[0] rows of NC) go.
struct NodeGrid {
    Frame frame;
    const double *rho, *z, *zp;
    SeriesShape s;
    const std::complex<double>* values;
    const double* errors;
    std::complex<double>* f;
    double* col_err;
};

// The function each box interpolates on its grid: f = values / phase
// (frame_phase), and per rho node and component the largest error / |phase|
// over the heights, to col_err (NaN if any is). A phase that underflows
// gives non-finite f. One region over every grid's rho nodes.
template <int NC>
inline void box_divide(const std::vector<NodeGrid>& grids, double k_p, std::complex<double> k_m) {
    // items: (grid, rho node), all of them in order
    std::vector<std::pair<std::int32_t, std::int32_t>> items;
    std::int64_t nodes = 0;
    for (std::size_t g = 0; g < grids.size(); ++g) {
        for (int r = 0; r < grids[g].s.n[0]; ++r) items.emplace_back(std::int32_t(g), r);
        nodes += grid_rows(grids[g].s);
    }
#pragma omp parallel for schedule(dynamic, 1) \
    num_threads(threads_for(nodes, ZEV_POINTS_PER_THREAD))
    for (std::size_t q = 0; q < items.size(); ++q) {
        const NodeGrid& g = grids[items[q].first];
        const int r = items[q].second;
        const std::int64_t heights = std::int64_t(g.s.n[1]) * g.s.n[2];
        double* worst = g.col_err + std::int64_t(r) * NC;
        std::fill(worst, worst + NC, 0.0);
        for (std::int64_t h = 0; h < heights; ++h) {
            const std::int64_t at = (r * heights + h) * NC;
            const std::complex<double> ph =
                frame_phase(g.frame, k_p, k_m, g.rho[r], g.z[h / g.s.n[2]], g.zp[h % g.s.n[2]]);
            const double mod = modulus(ph);
            for (int c = 0; c < NC; ++c) {
                g.f[at + c] = smith_divide(g.values[at + c], ph);
                worst[c] = nan_max(worst[c], g.errors[at + c] / mod);
            }
        }
    }
}

// What a fill keeps of a row's errors: their largest relative one
// (worst_relative) and whether the row and they are all finite.
template <int NC>
inline void keep_row_errors(const std::complex<double>* v, const double* e, double& largest,
                            bool& finite) {
    bool ok = true;
    for (int c = 0; c < NC; ++c)
        ok = ok && std::isfinite(v[c].real()) && std::isfinite(v[c].imag()) &&
             std::isfinite(e[c]);
    largest = worst_relative<NC>(v, e);
    finite = ok;
}

// Where the rows of a call go (a box's, a column's members'): row i to row
// rows[i] of values (distinct rows; row i without rows), its errors to the
// same row of errors, or, for a fill that keeps only what its checks read of
// them (errors null), the row's largest relative error (worst_relative) to
// largest and whether the row and its errors are all finite to finite.
template <int NC>
struct RowsInto {
    const std::int64_t* rows;
    std::complex<double>* values;
    double* errors;
    double* largest;
    bool* finite;

    // Writes row i of the call, v with its errors e.
    void operator()(std::int64_t i, const std::complex<double>* v, const double* e) const {
        const std::int64_t row = rows ? rows[i] : i;
        std::copy(v, v + NC, values + NC * row);
        if (errors) {
            std::copy(e, e + NC, errors + NC * row);
            return;
        }
        keep_row_errors<NC>(v, e, largest[row], finite[row]);
    }
};

// One box of a box_rows call: its coefficients (shape s) of the
// interpolated function f, their estimate per component (NC), its frame,
// and its points, begin .. end - 1 of the call's.
struct BoxJob {
    const double* coef;
    SeriesShape s;
    const double* estimate;
    Frame frame;
    std::int64_t begin, end;
};

// The boxes' rows at their n points in all, point i at (rho, z, zp)[at[i]]
// (at[i] = i without at), written as `into` says: values f times the phase,
// errors the estimate times its modulus; and kept[i] whether every
// component's estimate meets rtol of f's own (the phase cancels). Every
// stage runs over all the boxes at once; a point's row is the one its box
// would give alone (box_series). May throw std::bad_alloc, outside the
// parallel regions.
template <int NC>
inline void box_rows(const std::vector<BoxJob>& boxes, double k_p, std::complex<double> k_m,
                     const double* rho, const double* z, const double* zp,
                     const std::int64_t* at, std::int64_t n, double rtol,
                     const RowsInto<NC>& into, bool* kept) {
    // each point's coordinates in its box, all written by the loop below
    // before the series reads them (blocks: box, first point, one past the last)
    const std::unique_ptr<double[]> t(new double[std::size_t(n) * 3]);
    std::vector<std::array<std::int64_t, 3>> blocks;
    std::vector<SeriesJob> jobs;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const BoxJob& box = boxes[b];
        for (std::int64_t k = box.begin; k < box.end; k += ZEV_POINTS_PER_THREAD)
            blocks.push_back({std::int64_t(b), k, std::min(k + ZEV_POINTS_PER_THREAD, box.end)});
        jobs.push_back({box.coef, box.s, t.get() + 3 * box.begin, box.end - box.begin});
    }
#pragma omp parallel for schedule(dynamic, 1) \
    num_threads(threads_for(n, ZEV_POINTS_PER_THREAD))
    for (std::size_t q = 0; q < blocks.size(); ++q) {
        const Frame& f = boxes[blocks[q][0]].frame;
        for (std::int64_t i = blocks[q][1]; i < blocks[q][2]; ++i) {
            const std::int64_t p = at ? at[i] : i;
            frame_unit(f, rho[p], z[p], zp[p], &t[3 * i]);
        }
    }
    // each point's row finished where the series forms it: one write of the
    // fill's row, wherever it lies
    box_series<NC>(jobs, [&](std::int64_t b, std::int64_t local, const double* series) {
        const BoxJob& box = boxes[b];
        const double* estimate = box.estimate;
        const std::int64_t i = box.begin + local;
        std::complex<double> v[NC];
        for (int c = 0; c < NC; ++c) v[c] = {series[2 * c], series[2 * c + 1]};
        double scale[NC];
        row_scales<NC>(v, scale);
        bool ok = true;
        for (int c = 0; c < NC; ++c) ok = ok && estimate[c] <= rtol * scale[c];
        kept[i] = ok;
        const std::int64_t p = at ? at[i] : i;
        const std::complex<double> ph = frame_phase(box.frame, k_p, k_m, rho[p], z[p], zp[p]);
        const double mod = modulus(ph);
        double err[NC];
        for (int c = 0; c < NC; ++c) {
            v[c] *= ph;
            err[c] = estimate[c] * mod;
        }
        into(i, v, err);
    });
}

}  // namespace zev_box
