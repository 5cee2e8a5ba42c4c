// _fast: the fast per-pair engine of near_interface. The same six integrals
// as the _near_interface_accel module, each pair by one global adaptive
// Gauss-Kronrod integration along steepest-descent contours, with an error
// estimate per component; and its column entry, which integrates members of
// equal rho with one fixed rule from the engine's panels at the column's
// corners (_fast_columns_inline.hpp). Valid for every passive pair of media
// but those within 1e-5 of the surface-plasmon resonance (fast_domain). Every
// entry takes a placement: "across" (those six integrals), or "above" and
// "below", the reflected parts with both points on one side
// (_fast_families_inline.hpp), read in one place (with_family).
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "_column_layout_inline.hpp"
#include "_column_rule_edges_inline.hpp"
#include "_column_schedule_inline.hpp"
#include "_fast_box_inline.hpp"
#include "_fast_columns_inline.hpp"
#include "_fast_engine_inline.hpp"
#include "_fast_families_inline.hpp"
#include "_pair_checks_inline.hpp"

namespace py = pybind11;

namespace {

using cd = std::complex<double>;
using farray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using iarray = py::array_t<long, py::array::c_style | py::array::forcecast>;
using carray = py::array_t<cd, py::array::c_style | py::array::forcecast>;

// The tolerances the engine takes: tighter ones sit below what rounding
// leaves of the sums, looser ones below any use.
constexpr double ZEV_RTOL_MIN = 1e-14, ZEV_RTOL_MAX = 1e-2;

// Throws std::invalid_argument unless the engine takes both the tolerance and the media. The
// tolerance is tested first, so a call that is wrong in both reports rtol. The pair and column
// entries and check_settings all go through here, which keeps their messages the same.
void check_rtol_and_media(double rtol, double k_p, const cd& k_m) {
    // The negated form also refuses a NaN rtol: both comparisons are then false, so the negation
    // is true, while testing rtol < min || rtol > max would let it pass. Both ends belong to the
    // range, so 1e-14 and 1e-2 are accepted.
    if (!(rtol >= ZEV_RTOL_MIN && rtol <= ZEV_RTOL_MAX))
        throw std::invalid_argument("rtol out of range");
    // Media that fast_domain refuses but passive_media accepts are the ones at the resonance. For
    // example k_p = 1 and k_m = 1e-6 - 1i give k_m^2 close to -1 - 2e-6i, so |1 + eps| is about
    // 2e-6, below the 1e-5 limit, and the caller gets the resonance message.
    if (zev_fast::fast_domain(k_p, k_m)) return;
    if (zev_fast::passive_media(k_p, k_m))
        throw std::invalid_argument(
            "k_m too close to the surface-plasmon resonance k_m^2 = -k_p^2 for the fast "
            "engine: need |1 + eps| > 1e-5");
    // Reached only when passive_media refuses as well, so this text is about signs, zeros and
    // non-finite values and not about the resonance.
    throw std::invalid_argument(
        "k_p and k_m outside the fast engine's domain: need k_p > 0 and "
        "Re k_m > 0 >= Im k_m, all finite");
}

// The kernel family of a placement, handed to f as a value of its type: the
// one place where a placement is read.
template <class F>
auto with_family(const std::string& placement, F&& f) {
    // Each branch instantiates f for a different type, and the function has one deduced return
    // type, so f must return the same type for every family. That is why the callers' lambdas
    // return a py::tuple, py::object, array, int or nothing and leave the family inside. The match
    // is exact, case included.
    if (placement == "across") return f(zev_fast::Across{});
    if (placement == "above") return f(zev_fast::Above{});
    if (placement == "below") return f(zev_fast::Below{});
    // An unknown placement throws before f runs, so none of the work inside f has begun.
    throw std::invalid_argument("placement must be 'across', 'above' or 'below'");
}

// Runs in three stages: check the input and allocate the result arrays with the interpreter lock
// held, let the threads take pairs one at a time without it, then raise any recorded failure with
// the lock back. The arrays are returned only if every pair converged, so a caller does not see
// partly filled rows.
template <class Family>
py::tuple six_pairs_of(double k_p, cd k_m, const farray& rho, const farray& z,
                       const farray& zp, double rtol) {
    // unchecked<1> is the binding layer's own dimension check, rho first.
    const auto rb = rho.unchecked<1>();
    // These views throw for an array that is not 1-D, but indexing them afterwards is not
    // bounds-checked. The common length must therefore be established before the first indexed
    // read.
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    // The lengths come first because check_pairs indexes all three arrays up to n.
    const std::int64_t n = zev_checks::check_same_length(rb, zb, pb);
    // Each family brings its own rule for where the two points may lie. A call with both a bad
    // pair and a bad rtol reports the pair, since this runs before the tolerance check.
    zev_checks::check_pairs(rb, zb, pb, n, Family::check_pair);
    check_rtol_and_media(rtol, k_p, k_m);

    constexpr int NC = Family::NC;
    // Created here because making a NumPy array needs the interpreter lock. Their contents are
    // undefined until the loop writes them.
    py::array_t<cd> vals({py::ssize_t(n), py::ssize_t(NC)});
    py::array_t<double> errs({py::ssize_t(n), py::ssize_t(NC)});
    // Plain views of the buffers, taken while the lock is held, so that the threads can write
    // without touching a Python object. A thread writes only the rows of the indices it was
    // handed, so the writes need no synchronisation.
    auto vb = vals.mutable_unchecked<2>();
    auto eb = errs.mutable_unchecked<2>();
    // Shared by all threads. Its flags are atomic, so several threads may set one at the same
    // time.
    zev_columns::Failures failures;
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no throws in here. Each
        // thread allocates its panel workspace once, before its first pair.
#pragma omp parallel
        {
            // One workspace per thread, reused for every pair that thread takes. It is declared
            // inside the parallel region, which makes it private.
            std::vector<zev_fast::Panel<NC>> panels;
            try {
                // A resize that throws leaves the vector empty, and the loop below reads that
                // emptiness as the sign that this thread has no workspace.
                panels.resize(zev_fast::ZEV_FAST_MAX_PANELS);
            } catch (const std::bad_alloc&) {
                // Recorded and not rethrown, because an exception may not leave an OpenMP parallel
                // region. The thread still goes on to the loop: every thread of the team has to
                // reach a work-sharing loop.
                failures.out_of_memory.store(true, std::memory_order_relaxed);
            }
#pragma omp for schedule(nonmonotonic : dynamic, 1)
            // Handing out one pair at a time evens the load, since an adaptive integration takes a
            // different amount of work from pair to pair.
            for (std::int64_t i = 0; i < n; ++i) {
                // An OpenMP loop cannot be left with break, so the remaining turns are passed over
                // instead. A thread without a workspace passes over its own turns, and once one
                // pair has failed to converge all threads pass over theirs. The rows left
                // unwritten do not matter, because raise() then throws.
                if (panels.empty() || failures.over_budget.load(std::memory_order_relaxed))
                    continue;
                // The kernel takes the family's height-factor heights, not the caller's z and zp.
                // The input checks above ran on the caller's heights, so the two must not be mixed
                // up.
                const zev_fast::Heights h = Family::heights(zb(i), pb(i));
                // The workspace size is handed over as the panel budget, so a pair that cannot
                // reach rtol within that many panels comes back with converged false.
                const zev_fast::Outcome<NC> o = zev_fast::fast_pair<Family>(
                    k_p, k_m, rb(i), h.z, h.zp, rtol, panels.data(),
                    static_cast<int>(panels.size()));
                if (!o.converged) {
                    // Relaxed order is enough: the flag guards no other data, a thread that sees
                    // it late only does some extra work, and the end of the parallel region
                    // synchronises the threads before raise() reads it.
                    failures.over_budget.store(true, std::memory_order_relaxed);
                    continue;
                }
                // Values and error estimates are stored together, and only for a converged pair.
                for (int c = 0; c < NC; ++c) {
                    vb(i, c) = o.value[c];
                    eb(i, c) = o.err[c];
                }
            }
        }
    }
    // The inner block has closed, so the interpreter lock is held again. It is needed here,
    // because unwinding releases the two arrays and the binding layer turns the exception into a
    // Python one.
    failures.raise();
    return py::make_tuple(vals, errs);
}

// Turns the run-time placement into a compile-time family, so that the pair loop itself contains
// no test of the placement.
py::tuple fast_six_pairs(double k_p, cd k_m, const farray& rho, const farray& z,
                         const farray& zp, double rtol, const std::string& placement) {
    return with_family(placement, [&](auto family) {
        // The family argument is an empty tag as far as this call goes: only its type is used.
        return six_pairs_of<decltype(family)>(k_p, k_m, rho, z, zp, rtol);
    });
}

// The checks of a fast column call in family Family; returns the member
// count.
template <class Family>
std::int64_t check_fast_columns(double k_p, const cd& k_m, const farray& rho,
                                const iarray& offsets, const farray& z, const farray& zp,
                                double rtol) {
    // The dimensions are checked before the views are made and the layout before any member is
    // reached through its offsets. Later checks index rho by column and the heights by member, and
    // would read outside the arrays if the offsets were wrong.
    zev_columns::check_column_dims(rho, offsets, z, zp);
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    // Returns the number of members, which the caller uses to size its results. The pair check
    // below relies on the offsets having passed here.
    const std::int64_t n = zev_columns::check_column_layout(rb, ob, zb, pb);
    zev_columns::check_column_pairs(rb, ob, zb, pb, Family::check_pair);
    // A separate check, because a column without members may carry a rho that is not finite: it
    // takes the offsets as well as rho, so it can tell such a column from one that has members.
    zev_columns::check_column_rho_finite(rb, ob);
    check_rtol_and_media(rtol, k_p, k_m);
    return n;
}

// The height-factor heights of members lo .. hi-1 (Family::heights), which
// the column rule and its member sums take.
template <class Family>
void member_heights(const farray& z, const farray& zp, std::int64_t lo, std::int64_t hi,
                    std::vector<double>& hz, std::vector<double>& hzp) {
    // The output is indexed from lo: with lo = 10 and hi = 13 the vectors have three entries and
    // member 11 is at index 1. The whole call passes lo = 0, so there the index is the member's
    // own; a share passes the start of its column. Needs lo <= hi.
    hz.resize(hi - lo);
    hzp.resize(hi - lo);
    for (std::int64_t i = lo; i < hi; ++i) {
        // The raw pointers are indexed directly, which holds because farray is C-contiguous and
        // both arrays have passed the length checks.
        const zev_fast::Heights h = Family::heights(z.data()[i], zp.data()[i]);
        hz[i - lo] = h.z;
        hzp[i - lo] = h.zp;
    }
}

// A series' coefficients, checked before the work.
template <int NC>
zev_box::SeriesShape series_shape(const carray& coeffs) {
    // The number of dimensions is tested first, since asking for shape(3) of an array with fewer
    // dimensions throws the binding layer's own error in place of this message.
    if (coeffs.ndim() != 4 || coeffs.shape(3) != NC || coeffs.shape(0) < 1 ||
        coeffs.shape(1) < 1 || coeffs.shape(2) < 1)
        throw std::invalid_argument("coeffs must have shape (n0, n1, n2, 6), each n >= 1");
    return {{static_cast<int>(coeffs.shape(0)), static_cast<int>(coeffs.shape(1)),
             static_cast<int>(coeffs.shape(2))}};
}

// Evaluates one series at n points. It is a batch of one job given to zev_box::box_series, whose
// callback copies each finished row to its place in the result.
template <int NC>
py::array_t<cd> box_series_of(const carray& coeffs, const farray& t) {
    const zev_box::SeriesShape s = series_shape<NC>(coeffs);
    if (t.ndim() != 2 || t.shape(1) != 3) throw std::invalid_argument("t must have shape (n, 3)");
    const std::int64_t n = t.shape(0);
    // Allocated before the lock is released; n = 0 gives an array of shape (0, NC).
    py::array_t<cd> rows({py::ssize_t(n), py::ssize_t(NC)});
    bool out_of_memory = false;
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no throws in here.
        try {
            // A std::complex<double> array may be read and written as consecutive real and
            // imaginary doubles, which the standard guarantees. The kernels work on doubles, so
            // values and coefficients are passed in that form.
            double* out = reinterpret_cast<double*>(rows.mutable_data());
            // Building the vector allocates, so it stays inside the try block, where running out
            // of memory is caught before it can cross the lock's release guard.
            const std::vector<zev_box::SeriesJob> jobs{
                {reinterpret_cast<const double*>(coeffs.data()), s, t.data(), n}};
            // The first callback argument is the job's index, unused because there is only one
            // job. Each row has its own slot, ZEV_ROW<NC> doubles long, so the order in which rows
            // arrive does not matter.
            zev_box::box_series<NC>(jobs, [out](std::int64_t, std::int64_t i, const double* row) {
                std::copy(row, row + zev_box::ZEV_ROW<NC>, out + zev_box::ZEV_ROW<NC> * i);
            });
        } catch (const std::bad_alloc&) {
            // Only noted here and thrown below, when the lock is back. A plain bool is enough, as
            // the handler runs on the calling thread.
            out_of_memory = true;
        }
    }
    if (out_of_memory) throw std::bad_alloc();
    return rows;
}

// The series has the placement's component count; its values are whatever
// the coefficients make them.
py::array_t<cd> fast_box_series(const carray& coeffs, const farray& t,
                                const std::string& placement) {
    // Only the family's component count is needed: the series is a polynomial and knows nothing of
    // the media or the sides.
    return with_family(placement, [&](auto family) {
        return box_series_of<decltype(family)::NC>(coeffs, t);
    });
}

// The components of a row, the same for every family.
constexpr int ZEV_ROW_COMPONENTS = zev_fast::Across::NC;
// The row helpers below are written once, for ZEV_ROW_COMPONENTS, and not per family. A family
// with another component count stops the build here, before those helpers could step through its
// rows with the wrong stride.
static_assert(zev_fast::Above::NC == ZEV_ROW_COMPONENTS &&
              zev_fast::Below::NC == ZEV_ROW_COMPONENTS);

using FrameArgs = std::tuple<double, std::array<double, 3>, std::array<double, 3>, double, double>;

// The tuple is unpacked by position: separation, lower corner, upper corner, zp origin, r origin.
// The last two are both plain doubles, so exchanging them would still compile.
zev_box::Frame frame_of(const FrameArgs& a) {
    return {std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a), std::get<4>(a)};
}

// Rows of shape (n, 6), checked before the work.
std::int64_t check_rows(const carray& values, const farray* errors) {
    // The number of dimensions is tested before shape(1) is asked for. The result is the row count
    // n, which may be 0.
    if (values.ndim() != 2 || values.shape(1) != ZEV_ROW_COMPONENTS)
        throw std::invalid_argument("values must have shape (n, 6)");
    // A null errors pointer means that the caller has values only, as row_scales does; then
    // nothing further is checked.
    if (errors && (errors->ndim() != 2 || errors->shape(0) != values.shape(0) ||
                   errors->shape(1) != ZEV_ROW_COMPONENTS))
        throw std::invalid_argument("errors must have the shape of values");
    return values.shape(0);
}

// f(i) for every row i < n, without the interpreter lock, over the threads
// that the rows' work keeps busy.
template <class F>
void over_rows(std::int64_t n, const F& f) {
    // f runs on several threads at once without the interpreter lock. It must therefore use only
    // raw pointers taken beforehand, write only what belongs to its own i, and not throw.
    py::gil_scoped_release release;
#pragma omp parallel for schedule(static) \
    num_threads(zev_box::threads_for(n, zev_box::ZEV_ROWS_PER_THREAD))
    // The rows cost about the same, so fixed equal blocks suffice and no row has to be handed out
    // at run time.
    for (std::int64_t i = 0; i < n; ++i) f(i);
}

// Gives, for each row, the size against which an error in each component is measured. The arrays
// are checked and their pointers taken with the lock held; only the arithmetic runs in over_rows.
py::array_t<double> row_scales(const carray& values) {
    const std::int64_t n = check_rows(values, nullptr);
    py::array_t<double> scales({py::ssize_t(n), py::ssize_t(ZEV_ROW_COMPONENTS)});
    const cd* v = values.data();
    double* out = scales.mutable_data();
    // Row i starts at element 6 i in both arrays, so row 2 covers elements 12 to 17.
    over_rows(n, [&](std::int64_t i) {
        zev_box::row_scales<ZEV_ROW_COMPONENTS>(v + ZEV_ROW_COMPONENTS * i,
                                                out + ZEV_ROW_COMPONENTS * i);
    });
    return scales;
}

// Reduces each row of values and errors to one number, so the result is 1-D with an entry per row,
// while both inputs advance by six elements.
py::array_t<double> row_worst(const carray& values, const farray& errors) {
    const std::int64_t n = check_rows(values, &errors);
    py::array_t<double> worst(n);
    const cd* v = values.data();
    const double* e = errors.data();
    double* out = worst.mutable_data();
    over_rows(n, [&](std::int64_t i) {
        out[i] = zev_box::worst_relative<ZEV_ROW_COMPONENTS>(v + ZEV_ROW_COMPONENTS * i,
                                                            e + ZEV_ROW_COMPONENTS * i);
    });
    return worst;
}

// The module paths' extents (zev680::far_pair_extents) at separations s of
// any shape.
std::pair<py::array_t<double>, py::array_t<double>> module_path_extents(double k_p, cd k_m,
                                                                      const farray& s,
                                                                      double lam_mult) {
    // Copying the shape lets the results match an input of any dimension. A scalar has an empty
    // shape and one element, and so gives two zero-dimensional results.
    const std::vector<py::ssize_t> shape(s.shape(), s.shape() + s.ndim());
    py::array_t<double> a_head(shape), lam_top(shape);
    const double* sv = s.data();
    double* a = a_head.mutable_data();
    double* top = lam_top.mutable_data();
    // All three arrays are C-contiguous with the same shape, so one flat index names the same
    // separation in each. far_pair_extents writes its two results straight into them through
    // references.
    for (py::ssize_t i = 0; i < s.size(); ++i)
        zev680::far_pair_extents(k_p, k_m, sv[i], lam_mult, a[i], top[i]);
    return {a_head, lam_top};
}

py::array_t<double> module_column_nodes(double k_p, cd k_m, const farray& rho,
                                        const farray& s_min, double lam_mult, int p, int order,
                                        double max_nodes) {
    // Both arrays are indexed by column below through raw pointers, so equal length is a
    // precondition of the loop.
    if (rho.ndim() != 1 || s_min.ndim() != 1 || rho.shape(0) != s_min.shape(0))
        throw std::invalid_argument("rho and s_min must be 1-D of the same length");
    py::array_t<double> nodes(rho.shape(0));
    const double* r = rho.data();
    const double* s = s_min.data();
    double* out = nodes.mutable_data();
    // Each interval adds 2^p times order nodes, twice that on a tail of two rays. With p = 1 and
    // order = 8 that is 16 or 32: for max_nodes = 100 a count of 96 grows to 112 on the head or
    // axis, or to 128 on a two-ray tail, and is returned as it stands. A result above max_nodes
    // thus says only that the limit was passed.
    for (py::ssize_t c = 0; c < rho.shape(0); ++c)
        out[c] = zev899::column_rule_nodes(r[c], k_p, k_m, s[c], lam_mult, p, order, max_nodes);
    return nodes;
}

// The first pair (index and rule) of the placement that breaks a rule of
// zev_checks::broken_rule, if any.
std::optional<std::pair<std::int64_t, std::string>> first_broken_pair(
    const farray& rho, const farray& z, const farray& zp, const std::string& placement) {
    // Tested here so that the caller gets this message; the views below would otherwise throw the
    // binding layer's own.
    if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, z and zp must be 1-D");
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t n = zev_checks::check_same_length(rb, zb, pb);
    // Brings the family's compile-time side back to a plain int, so one loop serves the three
    // placements. An unknown placement throws here, before the lock is released.
    const int side = with_family(placement, [](auto family) { return decltype(family)::side; });
    std::int64_t i = 0;
    const char* rule = nullptr;
    {
        py::gil_scoped_release release;
        // i is advanced once more after the broken pair, before the condition sees that rule is
        // set. A break at pair 0 therefore leaves i = 1, which is why i - 1 is returned. Running
        // in order on one thread makes the pair found the first one.
        for (; i < n && !rule; ++i) rule = zev_checks::broken_rule(side, rb(i), zb(i), pb(i));
    }
    // Also the answer for n = 0. The binding turns the empty optional into None.
    if (!rule) return std::nullopt;
    return std::make_pair(i - 1, std::string(rule));
}

// The first pair past zev_checks::too_far, -1 if none.
std::int64_t first_far_pair(double k_p, cd k_m, const farray& z, const farray& zp) {
    // The views refuse arrays that are not 1-D; equal length is checked next, before the loop
    // indexes both.
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    if (pb.shape(0) != zb.shape(0))
        throw std::invalid_argument("z and zp must have the same length");
    // Taken once outside the loop, as the modulus is the same for every pair.
    const double abs_k_m = std::abs(k_m);
    // The lock stays released until the function returns, from either return statement. Nothing
    // below touches a Python object, and the result becomes a Python int only after the guard has
    // gone.
    py::gil_scoped_release release;
    for (std::int64_t i = 0; i < zb.shape(0); ++i)
        if (zev_checks::too_far(k_p, abs_k_m, zb(i), pb(i))) return i;
    return -1;
}

// The first row whose largest relative error (zev_box::worst_relative) is 1
// or more, -1 if none: the smallest such index whatever the threads.
std::int64_t first_lost_row(const carray& values, const farray& errors) {
    const std::int64_t n = check_rows(values, &errors);
    const cd* v = values.data();
    const double* e = errors.data();
    // n stands for no lost row. It is larger than every valid index, so it cannot win the minimum
    // against a row that was found.
    std::int64_t first = n;
    {
        py::gil_scoped_release release;
#pragma omp parallel for schedule(static) reduction(min : first) \
    num_threads(zev_box::threads_for(n, zev_box::ZEV_ROWS_PER_THREAD))
        // Inside the loop first is the thread's private copy, which a min reduction starts at the
        // largest integer. A thread thus tests its rows until it finds one and then skips the rest
        // of its ascending block. Finds at 7 and 40 on two threads combine to 7. A NaN ratio fails
        // the >= 1.0 test, so such a row does not count as lost.
        for (std::int64_t i = 0; i < n; ++i)
            if (i < first && zev_box::worst_relative<ZEV_ROW_COMPONENTS>(
                                 v + ZEV_ROW_COMPONENTS * i, e + ZEV_ROW_COMPONENTS * i) >= 1.0)
                first = i;
    }
    return first < n ? first : -1;
}

// Produces two results per row in one pass, the largest relative error and whether everything in
// the row is finite, so a NaN or infinity is told apart from a merely large error.
py::tuple row_errors(const carray& values, const farray& errors) {
    const std::int64_t n = check_rows(values, &errors);
    py::array_t<double> largest(n);
    py::array_t<bool> finite(n);
    const cd* v = values.data();
    const double* e = errors.data();
    double* worst = largest.mutable_data();
    bool* ok = finite.mutable_data();
    over_rows(n, [&](std::int64_t i) {
        // worst[i] and ok[i] are passed by reference and filled by the call; no other row's
        // entries are touched.
        zev_box::keep_row_errors<ZEV_ROW_COMPONENTS>(v + ZEV_ROW_COMPONENTS * i,
                                                     e + ZEV_ROW_COMPONENTS * i, worst[i],
                                                     ok[i]);
    });
    return py::make_tuple(largest, finite);
}

// Heights of equal length, checked before the work.
std::int64_t check_points(const farray& rho, const farray& z, const farray& zp) {
    // Making the views already refuses arrays that are not 1-D, so what is left to check is the
    // common length, which is returned.
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    return zev_checks::check_same_length(rb, zb, pb);
}

// A box's grid of values (nr, nz, nzp, 6), checked before the work.
zev_box::SeriesShape check_grid(const carray& f, const char* message) {
    // The message comes from the caller, so that it names the caller's own argument; it is also
    // the one given for an axis that is too long. The upper limit on each axis makes the narrowing
    // to int below exact.
    if (f.ndim() != 4 || f.shape(3) != ZEV_ROW_COMPONENTS || f.shape(0) < 1 || f.shape(1) < 1 ||
        f.shape(2) < 1 || f.shape(0) > zev_box::ZEV_CHEBYSHEV_LARGEST ||
        f.shape(1) > zev_box::ZEV_CHEBYSHEV_LARGEST || f.shape(2) > zev_box::ZEV_CHEBYSHEV_LARGEST)
        throw std::invalid_argument(message);
    return {{static_cast<int>(f.shape(0)), static_cast<int>(f.shape(1)),
             static_cast<int>(f.shape(2))}};
}

// A target or an estimate per component, checked before the work.
void check_components(const farray& a, const char* message) {
    // The dimension test must come first here too, because a scalar has no shape(0).
    if (a.ndim() != 1 || a.shape(0) != ZEV_ROW_COMPONENTS) throw std::invalid_argument(message);
}

// f() without the interpreter lock: it may throw std::bad_alloc only, which
// is raised once the lock is back.
template <class F>
void without_gil(const F& f) {
    // f runs on the calling thread, so a plain flag can carry its failure out. Arrays must be
    // created and their pointers fetched before the call, as f may not use Python objects.
    bool out_of_memory = false;
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no other throws in here.
        try {
            f();
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    if (out_of_memory) throw std::bad_alloc();
}

// A grid of `fast_box_divide`: its axes, the engine's values and errors there
// and the box's frame.
using GridArgs = std::tuple<farray, farray, farray, carray, farray, FrameArgs>;

// Works in two passes. The first, with the interpreter lock held, checks every grid and allocates
// its results, leaving only raw pointers in jobs; the second does all grids in a single call
// without the lock. A bad grid anywhere in the list is thus refused before any grid is computed.
py::list box_divide(double k_p, cd k_m, const std::vector<GridArgs>& grids) {
    std::vector<zev_box::NodeGrid> jobs;
    py::list out;
    // Bound by reference to the entries of grids, which own the converted arrays. They live until
    // the function returns, so the pointers stored in jobs stay valid during the work.
    for (const auto& [rho, z, zp, values, errors, frame] : grids) {
        if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
            throw std::invalid_argument("rho, z and zp must be 1-D");
        const char* shape = "values must have shape (len(rho), len(z), len(zp), 6)";
        // One text serves both the grid's own check and the comparison with the axis lengths,
        // since to the caller both are the same mistake.
        const zev_box::SeriesShape s = check_grid(values, shape);
        // The axes are read through raw pointers with the lengths in s, so each must match its
        // dimension exactly.
        if (s.n[0] != rho.shape(0) || s.n[1] != z.shape(0) || s.n[2] != zp.shape(0))
            throw std::invalid_argument(shape);
        if (errors.ndim() != 4 || errors.shape(0) != s.n[0] || errors.shape(1) != s.n[1] ||
            errors.shape(2) != s.n[2] || errors.shape(3) != ZEV_ROW_COMPONENTS)
            throw std::invalid_argument("errors must have the shape of values");
        py::array_t<cd> f({py::ssize_t(s.n[0]), py::ssize_t(s.n[1]), py::ssize_t(s.n[2]),
                           py::ssize_t(ZEV_ROW_COMPONENTS)});
        // One row per rho node and not per grid point, because the errors are reduced to their
        // largest over the two height axes.
        py::array_t<double> col_err({py::ssize_t(s.n[0]), py::ssize_t(ZEV_ROW_COMPONENTS)});
        jobs.push_back({frame_of(frame), rho.data(), z.data(), zp.data(), s, values.data(),
                        errors.data(), f.mutable_data(), col_err.mutable_data()});
        // The list now shares ownership of f and col_err. Their local handles end with this
        // iteration, while jobs still holds bare pointers into both buffers, so without this
        // append those pointers would dangle.
        out.append(py::make_tuple(f, col_err));
    }
    without_gil([&] { zev_box::box_divide<ZEV_ROW_COMPONENTS>(jobs, k_p, k_m); });
    return out;
}

// The steps of a box's build below that take one box run on the calling
// thread (but for their products along an axis, see zev_box::axis_product):
// each is a millisecond at most.

py::tuple box_pilots(const carray& pilots, double fraction, double quantile) {
    // Checked under the lock, together with the quantile, before any memory is set aside.
    const zev_box::SeriesShape s = check_grid(pilots, "pilots must have shape (n0, n1, n2, 6)");
    // Written as a negation so that a NaN quantile is refused as well.
    if (!(quantile >= 0.0 && quantile <= 1.0))
        throw std::invalid_argument("quantile must lie in 0 .. 1");
    const double* f = reinterpret_cast<const double*>(pilots.data());
    py::array_t<double> target(ZEV_ROW_COMPONENTS);
    double* t = target.mutable_data();
    // Filled inside the lock-free work as plain ints and turned into Python objects only
    // afterwards.
    int counts[2];
    without_gil([&] {
        // The target has to be formed first, as both node counts below are measured against it.
        zev_box::scale_target<ZEV_ROW_COMPONENTS>(f, s, fraction, quantile, t);
        // Two doubles for each of six complex components make 12 doubles per grid row. The buffer
        // is reused for both axes, and it is allocated inside the lambda so that without_gil
        // catches a failure.
        std::vector<double> c(std::size_t(zev_box::grid_rows(s)) * 2 * ZEV_ROW_COMPONENTS);
        // Axis 1 is z and axis 2 is zp, stored at counts[0] and counts[1]. The rho axis, 0, is
        // left out here: box_resolved judges that one.
        for (int a = 1; a <= 2; ++a) {
            zev_box::axis_coefficients<ZEV_ROW_COMPONENTS>(f, s, a, s.n[a], c.data());
            counts[a - 1] = zev_box::node_count<ZEV_ROW_COMPONENTS>(c.data(), s, a, t);
        }
    });
    // node_count returns 0 when the pilots do not resolve the axis, which becomes None. Both
    // branches are wrapped as py::object because the conditional operator needs one common type.
    const auto count = [](int n) { return n ? py::object(py::int_(n)) : py::object(py::none()); };
    return py::make_tuple(target, py::make_tuple(count(counts[0]), count(counts[1])));
}

// Judges the rho axis of a box against the target that box_pilots set. All arguments are checked
// first, and only the arithmetic runs without the lock.
bool box_resolved(const carray& f, const farray& target) {
    const zev_box::SeriesShape s = check_grid(f, "f must have shape (n0, n1, n2, 6)");
    // The test reads the last two coefficients along rho, which exist only from two nodes up.
    // check_grid alone would let a single node through.
    if (s.n[0] < 2) throw std::invalid_argument("f must have shape (n0, n1, n2, 6)");
    check_components(target, "target must have shape (6,)");
    const double* v = reinterpret_cast<const double*>(f.data());
    const double* t = target.data();
    bool resolved = false;
    without_gil([&] { resolved = zev_box::rho_resolved<ZEV_ROW_COMPONENTS>(v, s, t); });
    return resolved;
}

// A box's function at its nodes, its target and its nodes' estimate (a
// `fast_box_tables` item).
using TableArgs = std::tuple<carray, farray, farray>;

// Makes each box's coefficient table in three stages: check every box with the lock held, compute
// the tables in parallel into plain vectors, then copy these into new arrays with the lock back.
// The copy is needed because the size of a table is known only after its coefficients have been
// cut, and an array cannot be created without the lock.
py::list box_tables(const std::vector<TableArgs>& boxes) {
    const std::int64_t n = std::int64_t(boxes.size());
    // shapes starts empty and grows by one entry per box, so shapes[b] belongs to boxes[b]. kept
    // has its full size from the start, because the threads write their own entries of it by
    // index.
    std::vector<zev_box::SeriesShape> shapes, kept(boxes.size());
    for (const auto& [f, target, node_err] : boxes) {
        shapes.push_back(check_grid(f, "f must have shape (n0, n1, n2, 6)"));
        check_components(target, "target must have shape (6,)");
        check_components(node_err, "node_err must have shape (6,)");
    }
    // Sized before the parallel region, so that a thread only replaces its own element and the
    // outer vector is not moved while others use it.
    std::vector<std::vector<double>> coeffs(boxes.size());
    std::vector<std::array<double, ZEV_ROW_COMPONENTS>> estimates(boxes.size());
    // Atomic, unlike the flag in without_gil, because several threads may run out of memory at
    // once.
    std::atomic<bool> out_of_memory{false};
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no throws in here: one
        // box a thread (each a millisecond at most, its products on that thread).
#pragma omp parallel for schedule(dynamic, 1) \
    num_threads(static_cast<int>(std::clamp<std::int64_t>(n, 1, omp_get_max_threads())))
        for (std::int64_t b = 0; b < n; ++b) {
            // The reference matters: copying the tuple would change the arrays' Python reference
            // counts, which may not be done without the interpreter lock.
            const auto& [f, target, node_err] = boxes[b];
            try {
                // Returns the coefficients of the cut block as a flat vector, and writes the
                // block's shape and the error estimate through its last two arguments.
                coeffs[b] = zev_box::box_table<ZEV_ROW_COMPONENTS>(
                    reinterpret_cast<const double*>(f.data()), shapes[b], target.data(),
                    node_err.data(), kept[b], estimates[b].data());
            } catch (const std::bad_alloc&) {
                // The other boxes still run to their end; the whole call then fails below and no
                // table is returned.
                out_of_memory.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
    py::list tables;
    for (std::int64_t b = 0; b < n; ++b) {
        // The shape left after the cut, not that of the box's input. For a block of 5 x 4 x 3 the
        // array has 60 rows of six complex values, so coeffs[b] holds 720 doubles.
        const zev_box::SeriesShape& k = kept[b];
        py::array_t<cd> c({py::ssize_t(k.n[0]), py::ssize_t(k.n[1]), py::ssize_t(k.n[2]),
                           py::ssize_t(ZEV_ROW_COMPONENTS)});
        std::copy(coeffs[b].begin(), coeffs[b].end(), reinterpret_cast<double*>(c.mutable_data()));
        py::array_t<double> estimate(ZEV_ROW_COMPONENTS);
        std::copy(estimates[b].begin(), estimates[b].end(), estimate.mutable_data());
        tables.append(py::make_tuple(c, estimate));
    }
    return tables;
}

// Hands Python a copy of the matrix that the box code itself uses.
py::array_t<double> chebyshev_matrix(int n) {
    if (n < 1 || n > zev_box::ZEV_CHEBYSHEV_LARGEST)
        throw std::invalid_argument("n must lie in 1 .. 65");
    // Bound by reference, so the matrix is copied once, into the new array. Python can then change
    // its copy without touching the one the box code reads.
    const std::vector<double>& d = zev_box::chebyshev_matrix(n);
    py::array_t<double> out({py::ssize_t(n), py::ssize_t(n)});
    std::copy(d.begin(), d.end(), out.mutable_data());
    return out;
}

// A fill's arrays that a box's rows go into (`fast_box_rows`' keywords),
// each checked to take them before the work: an array the writes would miss
// (a converted copy) is refused.
struct Destination {
    // Valid in two forms besides all empty: rows, values and errors, or rows, values, largest and
    // finite. The members are plain py::array and not a converting array type, so the checks see
    // the very object the caller passed.
    std::optional<py::array> rows, values, errors, largest, finite;
};

// Whether a is a C-contiguous array of T, by NumPy's equivalence of types
// (an unpickled array's dtype is an equal object, not the same one).
template <class T>
bool is_array_of(const py::array& a) {
    // Only a test, with no conversion: another element type or a strided array gives false.
    return py::isinstance<py::array_t<T, py::array::c_style>>(a);
}

// Refuses an array unless it has exactly the element type, dimension and length wanted, is
// writeable, and, when 2-D, has six columns. Everything after this writes through a raw pointer
// with no further check.
template <class T>
void check_target(const py::array& a, std::int64_t length, int ndim, const char* message) {
    // ndim is compared before shape(0) and shape(1) are asked for, so an array with too few
    // dimensions ends in this message.
    if (!is_array_of<T>(a) || a.ndim() != ndim || a.shape(0) != length ||
        (ndim == 2 && a.shape(1) != ZEV_ROW_COMPONENTS) || !a.writeable())
        throw std::invalid_argument(message);
}

// The elements are read in place through an int64 pointer, so an int32 array is refused and not
// reinterpreted.
bool is_index_array(const py::array& a) { return is_array_of<std::int64_t>(a) && a.ndim() == 1; }

// Where row i of n goes (zev_box::RowsInto), checked: values of shape (m, 6)
// and errors of the same, or largest and finite of shape (m,), and rows of
// int64 within 0 .. m - 1.
template <int NC>
zev_box::RowsInto<NC> rows_into(Destination& d, std::int64_t n) {
    // The error part must come in exactly one form. With errors and largest both given the
    // comparison is true == true, and with neither it is false == false; both are refused. With
    // finite alone that comparison passes, and the last test catches it because largest is
    // missing.
    if (!d.values || !d.rows || d.errors.has_value() == (d.largest || d.finite) ||
        d.largest.has_value() != d.finite.has_value())
        throw std::invalid_argument("need rows and values, and errors or largest and finite");
    // If values is not 2-D, m becomes -1 and check_target refuses it with its message; asking a
    // scalar for shape(0) would throw another error.
    const std::int64_t m = d.values->ndim() == 2 ? d.values->shape(0) : -1;
    // From here m is the number of rows of the destination, which the other arrays have to match.
    check_target<cd>(*d.values, m, 2,
                 "values must be a writeable C-contiguous complex128 array of shape (m, 6)");
    if (d.errors)
        check_target<double>(*d.errors, m, 2,
                     "errors must be a writeable C-contiguous float64 array of the shape "
                     "of values");
    if (d.largest) {
        // The first check has made sure that largest and finite come together, so finite can be
        // dereferenced here.
        check_target<double>(*d.largest, m, 1,
                     "largest must be a writeable float64 array of shape (m,)");
        check_target<bool>(*d.finite, m, 1,
                     "finite must be a writeable bool array of shape (m,)");
    }
    const py::array& rows = *d.rows;
    // rows has one entry per point of the call (n), not per row of the destination (m).
    if (!is_index_array(rows) || rows.shape(0) != n)
        throw std::invalid_argument("rows must be a C-contiguous int64 array of shape (n,)");
    const auto* at = static_cast<const std::int64_t*>(rows.data());
    // Every index is checked now because the writers do not check again: with m = 4, rows 0 and 3
    // pass and row 4 is refused. The rows must also be distinct, which is the caller's part, since
    // different threads may write them at the same time.
    for (std::int64_t i = 0; i < n; ++i)
        if (!(at[i] >= 0 && at[i] < m))
            throw std::invalid_argument("rows must lie in 0 .. len(values) - 1");
    // An array that was not given becomes a null pointer, so the result carries either an errors
    // pointer or the largest and finite pair. The pointers are good only while the arrays in d are
    // alive.
    const auto mutable_of = [](std::optional<py::array>& a) {
        return a ? a->mutable_data() : nullptr;
    };
    return {at, static_cast<cd*>(mutable_of(d.values)), static_cast<double*>(mutable_of(d.errors)),
            static_cast<double*>(mutable_of(d.largest)), static_cast<bool*>(mutable_of(d.finite))};
}

// The rows of a call of n: where the destination d says, or, when it names
// nothing, into new arrays that the call returns (values and errors).
template <int NC>
struct CallRows {
    // When this is true, values and errors below own the result and into points at their buffers.
    // Otherwise the two stay empty and into points at the caller's arrays, so the Destination must
    // outlive this object's use.
    bool returned;
    py::array_t<cd> values;
    py::array_t<double> errors;
    zev_box::RowsInto<NC> into;

    // Naming any one of the five arrays selects the destination form, so an incomplete set such as
    // rows alone is refused by rows_into and does not silently fall back to returned arrays.
    CallRows(Destination& d, std::int64_t n)
        : returned(!(d.rows || d.values || d.errors || d.largest || d.finite)) {
        if (!returned) {
            into = rows_into<NC>(d, n);
            return;
        }
        values = py::array_t<cd>({py::ssize_t(n), py::ssize_t(NC)});
        errors = py::array_t<double>({py::ssize_t(n), py::ssize_t(NC)});
        // With no row indices, point i goes to row i. The last two pointers stay null because
        // errors takes the estimates.
        into = {nullptr, values.mutable_data(), errors.mutable_data(), nullptr, nullptr};
    }
};

// A box of a `fast_box_rows` call: its coefficients, estimate, frame and
// the number of the call's points that are its.
using BoxArgs = std::tuple<carray, farray, FrameArgs, std::int64_t>;

// Evaluates many boxes in one call. The points form one sequence that the boxes divide among
// themselves in order, each taking the next count of them; everything is checked and turned into
// raw pointers before the lock is released.
template <int NC>
py::object box_rows_of(const std::vector<BoxArgs>& boxes, double k_p, cd k_m, const farray& rho,
                       const farray& z, const farray& zp, double rtol,
                       const std::optional<py::array>& members, Destination& d) {
    // The number of triples in rho, z and zp. It differs from n, the number of points of the call,
    // when members picks among them.
    const std::int64_t length = check_points(rho, z, zp);
    // Stays null without members, and point i is then triple i.
    const std::int64_t* at = nullptr;
    if (members) {
        const py::array& m = *members;
        if (!is_index_array(m))
            throw std::invalid_argument("members must be a C-contiguous int64 array of shape (n,)");
        at = static_cast<const std::int64_t*>(m.data());
        // The indices are used unchecked later on, so each is tested here. A triple may be named
        // more than once, as the triples are only read.
        for (std::int64_t i = 0; i < m.shape(0); ++i)
            if (!(at[i] >= 0 && at[i] < length))
                throw std::invalid_argument("members must lie in 0 .. len(rho) - 1");
    }
    const std::int64_t n = members ? members->shape(0) : length;
    std::vector<zev_box::BoxJob> jobs;
    // The first point not yet given to a box. It stays between 0 and n throughout the loop.
    std::int64_t begin = 0;
    for (const auto& [coeffs, estimate, frame, count] : boxes) {
        const zev_box::SeriesShape s = series_shape<NC>(coeffs);
        if (estimate.ndim() != 1 || estimate.shape(0) != NC)
            throw std::invalid_argument("estimate must have shape (6,)");
        // Compared with what is left, not as begin + count > n, so that a huge count cannot
        // overflow. With n = 10, counts of 4 and 6 give the ranges [0, 4) and [4, 10), while 4 and
        // 7 fail because only 6 points remain.
        if (count < 0 || count > n - begin)
            throw std::invalid_argument("the boxes' counts must add up to the points");
        jobs.push_back({reinterpret_cast<const double*>(coeffs.data()), s, estimate.data(),
                        frame_of(frame), begin, begin + count});
        begin += count;
    }
    // Catches points left over: counts of 4 and 5 for n = 10 end at 9. An empty list of boxes
    // passes only when there are no points.
    if (begin != n) throw std::invalid_argument("the boxes' counts must add up to the points");
    // Built after the boxes have been checked and before the work, so a destination that cannot
    // take the rows is refused with nothing written to it.
    const CallRows<NC> out(d, n);
    // Returned in both forms of the call, since it has no counterpart among the destination
    // arrays.
    py::array_t<bool> kept(n);
    bool* k = kept.mutable_data();
    without_gil([&] {
        zev_box::box_rows<NC>(jobs, k_p, k_m, rho.data(), z.data(), zp.data(), at, n, rtol,
                              out.into, k);
    });
    if (out.returned) return py::make_tuple(out.values, out.errors, kept);
    return std::move(kept);
}

// Gathers the five optional arrays into one Destination and picks the component count by
// placement.
py::object fast_box_rows(const std::vector<BoxArgs>& boxes, double k_p, cd k_m,
                         const farray& rho, const farray& z, const farray& zp, double rtol,
                         const std::string& placement, const std::optional<py::array>& members,
                         std::optional<py::array> rows,
                         std::optional<py::array> values, std::optional<py::array> errors,
                         std::optional<py::array> largest, std::optional<py::array> finite) {
    // Initialised by position, so the order must follow the declaration: rows, values, errors,
    // largest, finite. d holds the caller's arrays until the call is over, which keeps the raw
    // pointers made from them valid.
    Destination d{std::move(rows), std::move(values), std::move(errors), std::move(largest),
                  std::move(finite)};
    return with_family(placement, [&](auto family) {
        return box_rows_of<decltype(family)::NC>(boxes, k_p, k_m, rho, z, zp, rtol, members, d);
    });
}

// Checks the call, sets up where rows go, works out the heights and the thread plan, and only then
// runs the columns without the interpreter lock. If a pair fails to converge, run_columns throws;
// with a destination, some of its rows may have been written by then.
template <class Family>
py::object six_columns_of(double k_p, cd k_m, const farray& rho, const iarray& offsets,
                          const farray& z, const farray& zp, double rtol, int n_threads,
                          Destination& d) {
    constexpr int NC = Family::NC;
    // Comes before everything that uses the offsets, as both the plan and the job index with them
    // unchecked.
    const std::int64_t n = check_fast_columns<Family>(k_p, k_m, rho, offsets, z, zp, rtol);
    const CallRows<NC> out(d, n);
    std::vector<double> hz, hzp;
    // Covers all members from 0, so that hz and hzp can be indexed with the call's own offsets.
    // The job keeps pointers into both vectors, so they must not be resized or go out of scope
    // before it has run.
    member_heights<Family>(z, zp, 0, n, hz, hzp);
    // Decides which columns are one task each and which are spread over the threads. It affects
    // only who does the work, not the rows.
    const zev_columns::Plan plan(offsets.unchecked<1>(), rho.shape(0), n, n_threads);
    // Holds plain pointers and values only, no Python objects, so the threads can share it while
    // the lock is released.
    const zev_fast::ColumnJob<Family, zev_box::RowsInto<NC>> job{
        zev_fast::media_of<Family>(k_p, k_m), rho.data(), offsets.data(), hz.data(), hzp.data(),
        rtol, zev_sums::best_width(), out.into};
    // The engine's rules (their GEMM tables at most 256 MiB, against the
    // six-point path's 0.5 GB, which stay one at a time) are made among the
    // column tasks, so that none holds up the threads.
    zev_columns::run_columns<py::gil_scoped_release>(job, plan,
                                                     zev_columns::Rules::among_tasks);
    if (out.returned) return py::make_tuple(out.values, out.errors);
    // The rows are already in the caller's arrays, so there is nothing to return.
    return py::none();
}

py::object fast_six_columns(double k_p, cd k_m, const farray& rho, const iarray& offsets,
                            const farray& z, const farray& zp, double rtol, int n_threads,
                            const std::string& placement, std::optional<py::array> rows,
                            std::optional<py::array> values, std::optional<py::array> errors,
                            std::optional<py::array> largest, std::optional<py::array> finite) {
    // Lives until the work is done, which the raw pointers into the caller's arrays depend on.
    Destination d{std::move(rows), std::move(values), std::move(errors), std::move(largest),
                  std::move(finite)};
    return with_family(placement, [&](auto family) {
        return six_columns_of<decltype(family)>(k_p, k_m, rho, offsets, z, zp, rtol, n_threads,
                                                d);
    });
}

// Computes some members of one column by treating that column as a call of its own. The heights of
// all its members go in, because the rule is made from the whole column; the share's bounds then
// limit which rows are worked out, and those rows are copied from column-sized buffers to the
// result.
template <class Family>
py::tuple six_column_share_of(double k_p, cd k_m, const farray& rho, const iarray& offsets,
                              const farray& z, const farray& zp, double rtol, std::int64_t lo,
                              std::int64_t hi, int n_threads) {
    // Checks the whole call, not just the share, so that a share is refused for the same arguments
    // as the full call.
    const std::int64_t n = check_fast_columns<Family>(k_p, k_m, rho, offsets, z, zp, rtol);
    const auto ob = offsets.unchecked<1>();
    const std::int64_t nc = rho.shape(0);
    if (!(0 <= lo && lo <= hi && hi <= n))
        throw std::invalid_argument("need 0 <= lo <= hi <= len(z)");
    // Finds the column that holds member lo by passing every column that ends at or before it,
    // empty ones included. With offsets 0, 3, 3, 8 and lo = 3, columns 0 and 1 both end at 3 and
    // are passed, giving c = 2. For lo = n the loop ends at c = nc.
    std::int64_t c = 0;
    while (c < nc && ob(c + 1) <= lo) ++c;
    // Testing lo < hi first keeps ob(c + 1) from being read past the end when lo = hi = n and c =
    // nc. With offsets 0, 3, 3, 8, the share 2 .. 3 (lo = 2, hi = 4) is refused, as column 0 ends
    // at 3.
    if (lo < hi && hi > ob(c + 1))
        throw std::invalid_argument("members lo .. hi - 1 must lie in one column");

    constexpr int NC = Family::NC;
    py::array_t<cd> vals({py::ssize_t(hi - lo), py::ssize_t(NC)});
    py::array_t<double> errs({py::ssize_t(hi - lo), py::ssize_t(NC)});
    // An empty share returns arrays of shape (0, 6). It has to leave here, since c may equal nc
    // and the lines below read ob(c + 1).
    if (lo == hi) return py::make_tuple(vals, errs);
    // The share's column as a call of its own (column 0), its rows in
    // col_vals and col_errs.
    const long first = ob(c), column[2] = {0, ob(c + 1) - first};
    // In the example with offsets 0, 3, 3, 8 and c = 2, first is 3 and column is {0, 5}. A share
    // of lo = 4, hi = 6 then becomes members 1 and 2 of this one-column call.
    std::vector<double> hz, hzp;
    member_heights<Family>(z, zp, first, ob(c + 1), hz, hzp);
    // Room for the whole column, as the job numbers its rows by member within the column: 5
    // members take 30 values. Only the rows of the share are read back.
    std::vector<cd> col_vals(NC * column[1]);
    std::vector<double> col_errs(NC * column[1]);
    // The first part is an ordinary column job whose only rho is entry c and whose offsets are
    // column; the two numbers after it are the share within that column. It keeps pointers to
    // column, hz, hzp and both buffers, so all of them must outlive the run.
    const zev_fast::ShareJob<Family, zev_box::RowsInto<NC>> job{
        {zev_fast::media_of<Family>(k_p, k_m),
         rho.data() + c,
         column,
         hz.data(),
         hzp.data(),
         rtol,
         zev_sums::best_width(),
         {nullptr, col_vals.data(), col_errs.data(), nullptr, nullptr}},
        lo - first,
        hi - first};
    // Filled by prepare on the calling thread and then read by all threads, so it is declared out
    // here where it outlives the parallel region.
    typename zev_fast::ShareJob<Family, zev_box::RowsInto<NC>>::Column col;
    // The column index is 0 because the job knows only this one column. Its units are spread over
    // the threads, since there are no other columns to share them with.
    zev_columns::spread_column<py::gil_scoped_release>(job, 0, col,
                                                       zev_columns::column_threads(n_threads));
    // Picks the share out of the column's rows. For members 1 and 2 this copies elements 6 to 17,
    // the 12 values of two rows.
    std::copy(col_vals.begin() + NC * (lo - first), col_vals.begin() + NC * (hi - first),
              vals.mutable_data());
    std::copy(col_errs.begin() + NC * (lo - first), col_errs.begin() + NC * (hi - first),
              errs.mutable_data());
    return py::make_tuple(vals, errs);
}

// The column share's counterpart of fast_six_columns: it only resolves the placement and passes
// the arguments on.
py::tuple fast_six_column_share(double k_p, cd k_m, const farray& rho, const iarray& offsets,
                                const farray& z, const farray& zp, double rtol,
                                std::int64_t lo, std::int64_t hi, int n_threads,
                                const std::string& placement) {
    return with_family(placement, [&](auto family) {
        return six_column_share_of<decltype(family)>(k_p, k_m, rho, offsets, z, zp, rtol, lo,
                                                     hi, n_threads);
    });
}

// Exposes the box code's own product along an axis. d of shape (3, 5) and f of shape (2, 5, 4)
// give a result of shape (2, 3, 4): the middle axis goes from 5 to 3 and the others stay.
py::array_t<double> axis_product(const farray& d, const farray& f) {
    // The dimension counts are tested before any shape is read. The length that must agree is d's
    // second axis and f's middle one, which is summed over.
    if (d.ndim() != 2 || f.ndim() != 3 || f.shape(1) != d.shape(1))
        throw std::invalid_argument("need d of shape (m, n) and f of shape (b, n, k)");
    const int m = static_cast<int>(d.shape(0)), n = static_cast<int>(d.shape(1));
    const std::int64_t nb = f.shape(0), nk = f.shape(2);
    py::array_t<double> c({py::ssize_t(nb), py::ssize_t(m), py::ssize_t(nk)});
    const double *dp = d.data(), *fp = f.data();
    double* cp = c.mutable_data();
    {
        // The result array exists and all pointers are taken by now, so the product needs nothing
        // from Python.
        py::gil_scoped_release release;
        zev_box::axis_product(dp, m, n, fp, nb, nk, cp);
    }
    return c;
}

// Makes the checks that do not depend on the points. The placement goes first, as in the entries,
// which resolve it before they check rtol, so a call wrong in both gets the same error from
// either.
void check_settings(double rtol, double k_p, const cd& k_m, const std::string& placement) {
    // The empty lambda does nothing; the call is made only for the exception that an unknown
    // placement throws.
    with_family(placement, [](auto) {});
    check_rtol_and_media(rtol, k_p, k_m);
}

}  // namespace

// pybind11 turns the C++ exceptions into the Python ones named in the docstrings:
// std::invalid_argument becomes ValueError, std::runtime_error RuntimeError and std::bad_alloc
// MemoryError. The py::arg names are matched to the C++ parameters by position, so the two lists
// must be kept in the same order.
PYBIND11_MODULE(_fast, m) {
    m.doc() = R"doc(Fast engine of near_interface: global adaptive Gauss-Kronrod integration
along steepest-descent contours, with error estimates, per pair or per column
of equal rho, for a pair across the interface or, by its placement, both
points above or both below it.

Lengths are in the caller's unit; wavenumbers in its inverse. rtol_range is
the (tightest, loosest) relative tolerance the engine takes; relative_floor
the fraction of a row's largest component below which a component is
resolved to rtol times that floor rather than relative to itself.)doc";

    // Arguments after py::kw_only() can be given by name only, so a placement cannot be mistaken
    // for a further positional argument.
    m.def("fast_six_pairs", &fast_six_pairs, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("rtol"), py::kw_only(),
          py::arg("placement") = "across",
          R"doc(The six integrals of independent pairs, with error estimates.

Each pair is one global adaptive Gauss-Kronrod integration along
steepest-descent contours, every component to `rtol` relative to itself
(components below `relative_floor` of the row's largest to rtol times that
floor). Pairs are spread over OpenMP's threads.

Parameters
----------
k_p : float
    Wavenumber of the upper medium (1/length), real, > 0.
k_m : complex
    Wavenumber of the lower medium (1/length), Re k_m > 0 >= Im k_m (see
    `fast_domain`).
rho, z, zp : array_like of float64, shape (n,)
    Horizontal distances (length, >= 0), observation heights and source
    heights (length), as the placement wants them.
rtol : float
    Relative tolerance per component (-), within `rtol_range`.
placement : str, optional
    Which six integrals, by where the two points are:

    - ``"across"`` (default): observation point above the interface, source
      below it, z >= 0 >= zp, with rho + z - zp > 0; the transmitted
      components (the module's kernel).
    - ``"above"``: both in the upper medium, z >= 0 and zp >= 0, with rho + z
      + zp > 0; the reflected parts of the Green's function there, whose
      height factor is exp(-g_p (z + zp)).
    - ``"below"``: both in the lower medium, z <= 0 and zp <= 0, with rho - z
      - zp > 0; the reflected parts there, height factor exp(g_m (z + zp)).

    A reflected row depends on z + zp alone, so (rho, z + zp, 0) gives the
    same row as (rho, z, zp).

Returns
-------
values : ndarray of complex128, shape (n, 6)
    The six components of each pair, a row per pair.
errors : ndarray of float64, shape (n, 6)
    An absolute error estimate per value.

Raises
------
ValueError
    On bad arguments (for example ``placement must be 'across', 'above' or
    'below'``, ``need z >= 0 >= zp``, ``need z >= 0 and zp >= 0``, ``need z
    <= 0 and zp <= 0``, ``need R > 0``, ``rtol out of range``), or for media
    outside `fast_domain`.
RuntimeError
    If a pair does not converge within the panel budget; then no result is
    returned.
)doc");

    // The five destination arrays default to None, which arrives as an empty optional and selects
    // the form that returns new arrays.
    m.def("fast_six_columns", &fast_six_columns, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
          py::arg("n_threads"), py::kw_only(), py::arg("placement") = "across",
          py::arg("rows") = py::none(), py::arg("values") = py::none(),
          py::arg("errors") = py::none(), py::arg("largest") = py::none(),
          py::arg("finite") = py::none(),
          R"doc(The six integrals of members grouped in columns of equal rho, with error
estimates.

Each column with more than a few distinct members takes one fixed rule from
the engine's panels at its corner members, checked against the engine on two
further members (else the column goes per pair); member sums run as a complex
matrix product over the distinct heights where they fill that grid. Parallel
over columns, and over the members of a column larger than an even share of
all members; rows do not depend on the thread count.

Parameters
----------
k_p, k_m, rtol
    As for `fast_six_pairs`.
rho : array_like of float64, shape (n_columns,)
    Horizontal distance of each column (length), >= 0, finite where the
    column has members.
offsets : array_like of int, shape (n_columns + 1,)
    Column c owns members offsets[c] .. offsets[c + 1] - 1; non-decreasing,
    from 0 to n.
z : array_like of float64, shape (n,)
    Observation heights of the members (length), as the placement wants.
zp : array_like of float64, shape (n,)
    Source heights of the members (length), as the placement wants.
n_threads : int
    Threads to use (-), whatever ``OMP_NUM_THREADS`` says (up to 4 per
    processor); 0 or less takes OpenMP's count.
placement : str, optional
    As for `fast_six_pairs`; a reflected column's members are grouped by z +
    zp.
rows, values, errors, largest, finite : ndarray, optional
    Where the rows go instead of being returned, as for `fast_box_rows`:
    member i's to row rows[i] of a fill's arrays, written in place by the
    threads that make them (distinct rows).

Returns
-------
values, errors : ndarray, shape (n, 6)
    As for `fast_six_pairs`, a row per member in the members' order; None
    with `rows`.

Raises
------
ValueError
    On bad arguments (for example ``offsets must span 0 .. len(z)``, ``need
    z >= 0 >= zp``, ``rtol out of range``, a placement as for
    `fast_six_pairs`), or for media outside `fast_domain`.
RuntimeError
    If a pair does not converge within the panel budget.
MemoryError
    If work space cannot be allocated.
)doc");

    // Unlike fast_six_columns, where n_threads must be given, it defaults to 0 here, which leaves
    // the number to OpenMP.
    m.def("fast_six_column_share", &fast_six_column_share, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
          py::arg("lo"), py::arg("hi"), py::arg("n_threads") = 0, py::kw_only(),
          py::arg("placement") = "across",
          R"doc(The rows of some members of one column, bit for bit as the whole call gives
them.

The rows of members lo .. hi - 1 of a `fast_six_columns` call with the same
arguments. They must lie in one column: that column's rule is made from all
its members, and only the work that the share's members need is done.

Parameters
----------
k_p, k_m, rho, offsets, z, zp, rtol
    As for `fast_six_columns`.
lo, hi : int
    The share: members lo .. hi - 1 (-), 0 <= lo <= hi <= n.
n_threads : int, optional
    Threads to use (-), as for `fast_six_columns`.
placement : str, optional
    As for `fast_six_pairs`.

Returns
-------
values, errors : ndarray, shape (hi - lo, 6)
    As for `fast_six_columns`, row i for member lo + i.

Raises
------
ValueError, RuntimeError, MemoryError
    As `fast_six_columns`; ValueError also for a range outside the call or
    across columns.
)doc");

    m.def("check_settings", &check_settings, py::arg("rtol"), py::arg("k_p"), py::arg("k_m"),
          py::kw_only(), py::arg("placement") = "across",
          R"doc(Check an engine call's placement, tolerance and media before any work is
planned.

Parameters
----------
rtol : float
    Relative tolerance per component (-).
k_p : float
    Wavenumber of the upper medium (1/length).
k_m : complex
    Wavenumber of the lower medium (1/length).
placement : str, optional
    As for `fast_six_pairs`.

Raises
------
ValueError
    The one `fast_six_pairs` and `fast_six_columns` raise for an unknown
    placement, an rtol outside `rtol_range` or media outside `fast_domain`.
)doc");

    // Taken from the constants that check_rtol_and_media tests, so the range Python sees is the
    // one that is enforced.
    m.attr("rtol_range") = py::make_tuple(ZEV_RTOL_MIN, ZEV_RTOL_MAX);
    m.attr("relative_floor") = zev_fast::ZEV_FAST_FLOOR;

    m.def("fast_box_series", &fast_box_series, py::arg("coeffs"), py::arg("t"), py::kw_only(),
          py::arg("placement") = "across",
          R"doc(A tensor Chebyshev series at many points.

values[p, c] = sum_ijk coeffs[i, j, k, c] T_i(t[p, 0]) T_j(t[p, 1])
T_k(t[p, 2]). Points that share t[:, 1] or t[:, 2] share the contraction over
that axis; rows do not depend on the thread count.

Parameters
----------
coeffs : array_like of complex128, shape (n0, n1, n2, 6)
    Coefficients of the six components, each n >= 1 (unit of the values).
t : array_like of float64, shape (n, 3)
    The points in the series' coordinates (-), [-1, 1] each; outside it the
    series is extrapolated.
placement : str, optional
    The placement whose components the series holds, as for
    `fast_six_pairs` (its component count; six for each).

Returns
-------
values : ndarray of complex128, shape (n, 6)
    The six components at each point, a row per point.

Raises
------
ValueError
    If coeffs is not (n0, n1, n2, 6) with each n >= 1, t not (n, 3), or
    the placement unknown.
)doc");

    m.def("fast_box_rows", &fast_box_rows, py::arg("boxes"), py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::kw_only(),
          py::arg("placement") = "across", py::arg("members") = py::none(),
          py::arg("rows") = py::none(), py::arg("values") = py::none(),
          py::arg("errors") = py::none(), py::arg("largest") = py::none(),
          py::arg("finite") = py::none(),
          R"doc(Boxes' rows at their members, from their series.

The series (as `fast_box_series`) of the function that a box interpolates,
the rows divided by a phase, at each point's coordinates in the box's frame;
times that phase (see `fast_box_divide`). Every stage runs over all the
boxes' points at once, spread over OpenMP's threads; a point's row is the
one its box gives in a call of its own, and does not depend on the thread
count.

Parameters
----------
boxes : sequence of (coeffs, estimate, frame, count)
    Per box: its series' coefficients, array_like of complex128 of shape
    (n0, n1, n2, 6), as for `fast_box_series`; their error estimate per
    component, array_like of float64 of shape (6,) (unit of the values);
    the box, a tuple (separation, lo, hi, zp_origin, r_origin): u =
    asinh(rho / separation) (length), lo and hi its corners in (u, z, zp),
    each coordinate mapped onto [-1, 1] (clamped; 0 where the box is flat),
    and the phase's origin (length); and how many of the points, the next
    ones in order, are its members.
k_p, k_m
    As for `fast_six_pairs`.
rho, z, zp : array_like of float64, shape (p,)
    The points (length), every one of them without `members` (p = n).
rtol : float
    Relative tolerance per component (-), for `kept`.
members : ndarray of int64, shape (n,), optional
    The call's points instead: point i is triple members[i] of rho, z and
    zp (C-contiguous, each within 0 .. p - 1), read in place.
placement : str, optional
    As for `fast_box_series`.
rows : ndarray of int64, shape (n,), optional
    Where the rows go instead of being returned: point i's to row rows[i]
    of `values` and of `errors`, or of `largest` and `finite` (a fill's
    arrays, written in place; distinct rows, each within 0 .. m - 1: a
    row's series is formed in place and then multiplied by its phase).
values : ndarray of complex128, shape (m, 6), optional
    Takes the values (writeable, C-contiguous).
errors : ndarray of float64, shape (m, 6), optional
    Takes the errors; or, instead of them:
largest : ndarray of float64, shape (m,), optional
    Takes each row's largest error relative to its scale (as
    `fast_row_worst` gives it), and
finite : ndarray of bool, shape (m,), optional
    whether the row and its errors are all finite.

Returns
-------
values : ndarray of complex128, shape (n, 6)
    The series times the phase.
errors : ndarray of float64, shape (n, 6)
    The estimate times the phase's modulus.
kept : ndarray of bool, shape (n,)
    Whether each component's estimate is within rtol of the series' value
    (relative as `fast_row_worst` measures it). With `rows`, kept alone is
    returned.

Raises
------
ValueError
    On shapes as for `fast_box_series`, an estimate not of shape (6,), rho,
    z and zp of different lengths, counts that do not add up to the
    points (``the boxes' counts must add up to the points``), members that
    are not int64 or lie outside the triples (``members must lie in 0 ..
    len(rho) - 1``), or an unknown placement; with `rows`, on
    a destination that cannot take the rows (for example ``need rows and
    values, and errors or largest and finite``, ``rows must lie in 0 ..
    len(values) - 1``, ``values must be a writeable C-contiguous complex128
    array of shape (m, 6)``).
MemoryError
    If work space cannot be allocated.
)doc");

    m.def("fast_box_divide", &box_divide, py::arg("k_p"), py::arg("k_m"), py::arg("grids"),
          R"doc(The functions boxes interpolate, on grids of their nodes.

Per grid, the engine's values there divided by the phase e^(i k_m (zp -
zp_origin) - i k_p (sqrt(rho^2 + z^2) - r_origin)) (the decay and
oscillation of the rows in the lower medium and the far field's phase above,
from the frame's origin; at each node as `fast_box_rows` forms it at that
point), and per rho node the largest error divided by the phase's modulus
over the heights. Every grid's rho nodes are spread over OpenMP's threads
in one region.

Parameters
----------
k_p, k_m
    As for `fast_six_pairs`.
grids : sequence of (rho, z, zp, values, errors, frame)
    Per grid: its axes, array_like of float64 of shapes (nr,), (nz,) and
    (nzp,) (length), each at most 65 long; the engine's rows at its points
    and their estimates, array_like of complex128 and of float64 of shape
    (nr, nz, nzp, 6); and its box, as for `fast_box_rows`.

Returns
-------
list of (f, col_err)
    Per grid, f of complex128 and shape (nr, nz, nzp, 6), non-finite where
    the phase underflows; col_err of float64 and shape (nr, 6), NaN where
    an error is.

Raises
------
ValueError
    If rho, z or zp is not 1-D, or values or errors have another shape.
)doc");

    m.def("fast_box_pilots", &box_pilots, py::arg("pilots"), py::arg("fraction"),
          py::arg("quantile"),
          R"doc(The target a box's pilots set, and the z and zp nodes it needs.

The target per component is fraction times the quantile of the pilots'
scales (as `fast_row_scales` gives them) of that component, linear between
order statistics as NumPy's default quantile. Per height axis, the count is
the fewest Chebyshev-Lobatto nodes (at least 3) whose interpolant's last two
coefficients, and all beyond, lie below the target per component, from the
coefficients of the pilots along that axis; 1 along a flat axis.

Parameters
----------
pilots : array_like of complex128, shape (n0, n1, n2, 6)
    The interpolated function at Lobatto nodes (finite), each n at most 65.
fraction : float
    Of the scales' quantile (-).
quantile : float
    In 0 .. 1 (-).

Returns
-------
target : ndarray of float64, shape (6,)
(int or None, int or None)
    The counts along z and zp; None where the pilots' own last two
    coefficients are above target.

Raises
------
ValueError
    On other shapes, or a quantile outside 0 .. 1.
)doc");

    m.def("fast_box_resolved", &box_resolved, py::arg("f"), py::arg("target"),
          R"doc(Whether a box's rho nodes resolve it.

Parameters
----------
f : array_like of complex128, shape (n0, n1, n2, 6)
    The interpolated function at Lobatto nodes, 2 <= n0 and each n at most 65.
target : array_like of float64, shape (6,)

Returns
-------
bool
    Whether the last two Chebyshev coefficients along rho lie at or below
    target per component (False if any is NaN).

Raises
------
ValueError
    On other shapes.
)doc");

    m.def("fast_box_tables", &box_tables, py::arg("boxes"),
          R"doc(Boxes' series and their estimates, from their functions at the nodes.

Per box, the tensor Chebyshev coefficients of f, cut back per axis to the
smallest leading block whose dropped coefficients sum to at most target per
component (each cut the one that saves the most evaluation work); the
estimate per component is the largest of the last two coefficients along
each axis of at least three nodes, plus the dropped ones, plus node_err.
The boxes are spread over OpenMP's threads, one a thread; a box's table
does not depend on the others or on the thread count.

Parameters
----------
boxes : sequence of (f, target, node_err)
    Per box: the interpolated function at Lobatto nodes, array_like of
    complex128 of shape (n0, n1, n2, 6), each n at most 65; the target and
    the nodes' own estimates, array_like of float64 of shape (6,).

Returns
-------
list of (coeffs, estimate)
    Per box, its coefficients, ndarray of complex128 of shape (k0, k1, k2,
    6) for `fast_box_rows`, each k at most its n; and its estimate, ndarray
    of float64 of shape (6,).

Raises
------
ValueError
    On other shapes.
)doc");

    m.def("fast_chebyshev_matrix", &chebyshev_matrix, py::arg("n"),
          R"doc(Chebyshev coefficients from values at n Chebyshev-Lobatto nodes (a DCT-I).

Parameters
----------
n : int
    1 to 65 nodes, cos(pi k / (n - 1)) from 1 down to -1.

Returns
-------
ndarray of float64, shape (n, n)
    Row k gives the coefficient of T_k: 2 cos(pi k j / (n - 1)) / (n - 1),
    halved in the first and last column and row.

Raises
------
ValueError
    For n outside 1 .. 65.
)doc");

    m.def("fast_row_scales", &row_scales, py::arg("values"),
          R"doc(What an error of each component is measured against.

max(|v_c|, relative_floor * max_c' |v_c'|) per row, as the engine measures
its tolerance; NaN throughout a row with a NaN component.

Parameters
----------
values : array_like of complex128, shape (n, 6)

Returns
-------
ndarray of float64, shape (n, 6)
)doc");

    m.def("fast_row_errors", &row_errors, py::arg("values"), py::arg("errors"),
          R"doc(What a fill keeps of its rows' errors: each row's largest error relative
to its scale (as `fast_row_worst` gives it) and whether the row and its
errors are all finite.

Parameters
----------
values : array_like of complex128, shape (n, 6)
errors : array_like of float64, shape (n, 6)

Returns
-------
largest : ndarray of float64, shape (n,)
finite : ndarray of bool, shape (n,)
)doc");

    m.def("fast_row_worst", &row_worst, py::arg("values"), py::arg("errors"),
          R"doc(Each row's largest error relative to its scale (see `fast_row_scales`).

Components whose ratio is 0 / 0 (an exact zero with a zero error) are left
out; a row of nothing else gives NaN, and so does a row with a NaN value.

Parameters
----------
values : array_like of complex128, shape (n, 6)
errors : array_like of float64, shape (n, 6)

Returns
-------
ndarray of float64, shape (n,)
)doc");

    m.def("fast_axis_product", &axis_product, py::arg("d"), py::arg("f"),
          R"doc(A matrix applied along the middle axis of a stack of arrays.

c[b, i, k] = sum_j d[i, j] f[b, j, k], every element summed over j in order
whatever the thread count (the box route's Chebyshev coefficients, with d the
DCT-I matrix).

Parameters
----------
d : array_like of float64, shape (m, n)
f : array_like of float64, shape (b, n, k)

Returns
-------
ndarray of float64, shape (b, m, k)
)doc");

    // The optional pair arrives in Python as a tuple or None through the conversions of
    // pybind11/stl.h.
    m.def("fast_first_broken_pair", &first_broken_pair, py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::kw_only(), py::arg("placement") = "across",
          R"doc(The first pair that breaks a rule of its placement, and the rule.

The rules, in the order a broken one is named: "rho, z and zp must be
finite"; the sides of the placement ("need z >= 0 >= zp" across the
interface, "need z >= 0 and zp >= 0" above it, "need z <= 0 and zp <= 0"
below it); "rho must be >= 0"; "need R > 0", R the distance between the
points, or from the source's mirror image for a reflected placement.

Parameters
----------
rho, z, zp : array_like of float64, shape (n,)
    The pairs (length).
placement : {"across", "above", "below"}, optional
    As for `fast_six_pairs`.

Returns
-------
tuple of (int, str) or None
    The first such pair's index and its first broken rule; None if every
    pair keeps the rules.

Raises
------
ValueError
    If rho, z and zp are not 1-D of one length, or for an unknown placement.
)doc");

    m.def("fast_first_far_pair", &first_far_pair, py::arg("k_p"), py::arg("k_m"), py::arg("z"),
          py::arg("zp"),
          R"doc(The first pair too far from the interface for the engines to resolve.

Past k_p z + |k_m| |zp| = `height_phase_max` (rad) the fast engine's height
factors underflow to zeros.

Parameters
----------
k_p, k_m
    Wavenumbers of the upper and lower medium (1/length).
z, zp : array_like of float64, shape (n,)
    Height-factor heights, z >= 0 >= zp (length).

Returns
-------
int
    The first such pair's index, -1 if none.
)doc");
    m.attr("height_phase_max") = zev_checks::ZEV_HEIGHT_PHASE_MAX;

    m.def("fast_first_lost_row", &first_lost_row, py::arg("values"), py::arg("errors"),
          R"doc(The first row whose largest relative error (`fast_row_worst`) is 1 or more.

Rounding has taken every digit of such a row.

Parameters
----------
values : array_like of complex128, shape (n, 6)
errors : array_like of float64, shape (n, 6)

Returns
-------
int
    The row's index, -1 if none.
)doc");

    m.def("module_path_extents", &module_path_extents, py::arg("k_p"), py::arg("k_m"),
          py::arg("s"), py::arg("lam_mult"),
          R"doc(Where the module's paths end their head arch and leave the real axis.

a_head = 1.1 max(k_p, |k_m|) and lam_top = lam_mult times that, both pulled
in to the e^-60 point 60 / s of vertically distant pairs (a_head not below
2.2 k_p, lam_top not below 1.5 a_head), and lam_top never below
max(k_p, Re k_m) + |Im k_m|: the rule both of the module's paths follow.

Parameters
----------
k_p, k_m
    Wavenumbers of the upper and lower medium (1/length).
s : array_like of float64
    Vertical separations z - zp (length).
lam_mult : float
    The paths' setting (-).

Returns
-------
a_head, lam_top : ndarray of float64, shaped like s
    (1/length).
)doc");

    // The last four settings can be given by name only, since p and order, both integers, could
    // otherwise be exchanged without an error.
    m.def("module_column_nodes", &module_column_nodes, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("s_min"), py::kw_only(), py::arg("lam_mult"), py::arg("p"),
          py::arg("order"), py::arg("max_nodes"),
          R"doc(Nodes of the module's column rule, per column, counted without building it.

The column path puts 2**p panels of an order-point Gauss rule on every
interval of its head arch, its stretch of real axis and its tail rays (two
unless rho is 0), each cut to the J0 period; the tail ends where the
column's closest member decays to e^-60.

Parameters
----------
k_p, k_m
    Wavenumbers of the upper and lower medium (1/length).
rho, s_min : array_like of float64, shape (n_columns,)
    Each column's horizontal distance and smallest z - zp (length).
lam_mult, p, order
    The column path's settings.
max_nodes : float
    Where counting stops: a count is exact up to it, and past it the first
    count above it.

Returns
-------
ndarray of float64, shape (n_columns,)
    Nodes; NaN for a rho or s_min that is not finite.

Raises
------
ValueError
    If rho and s_min are not 1-D of the same length.
)doc");

    // Binds the very function that check_rtol_and_media calls, so media for which this returns
    // True are not refused by the entries.
    m.def("fast_domain", &zev_fast::fast_domain, py::arg("k_p"), py::arg("k_m"),
          R"doc(Whether the fast engine takes these media.

Parameters
----------
k_p : float
    Wavenumber of the upper medium (1/length).
k_m : complex
    Wavenumber of the lower medium (1/length).

Returns
-------
bool
    True for k_p > 0 and Re k_m > 0 >= Im k_m, all finite: every passive
    lower medium (a lossless one, Im k_m = 0, is the limit of vanishing
    loss) but those within 1e-5 of the surface-plasmon resonance,
    |1 + eps| <= 1e-5 with eps = (k_m / k_p)^2.
)doc");
}
