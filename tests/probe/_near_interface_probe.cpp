// Test-only extension: compiles the headers of _near_interface_accel's two
// paths as the module does and exposes their internal routines, so that the
// tests can hold them against independent references. Built only with
// -DNEAR_INTERFACE_PROBE=ON and never part of a release wheel.

// Counts kernel evaluations of the calling thread.
static thread_local long long probe_kernel_calls = 0;
// Defined ahead of the engine headers because a macro only takes effect in text that comes after
// it. It bumps a thread-local counter, so evaluations made on another thread do not show in the
// count a binding returns.
#define ZEV_KERNEL_PROBE() (++probe_kernel_calls)

// First, so that its SIMD declarations of the math functions come first.
#include "_column_path_inline.hpp"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "_column_layout_inline.hpp"

namespace py = pybind11;

namespace {

using cd = std::complex<double>;
using carray = py::array_t<cd>;
using farr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using carr = py::array_t<cd, py::array::c_style | py::array::forcecast>;

// Turns a flat row-major buffer into an n by 6 array, so 12 values give 2 rows. The length must be
// a multiple of 6: n is rounded down, but the copy below writes all of v.
carray rows6(const std::vector<cd>& v) {
    const py::ssize_t n = static_cast<py::ssize_t>(v.size() / 6);
    carray out({n, py::ssize_t(6)});
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Goes through a 1 by 6 array and drops the leading axis, so Python sees shape (6,).
carray vec6(const cd* v) { return rows6(std::vector<cd>(v, v + 6)).reshape({6}); }

// Given no base object, py::array_t copies the data, so callers can pass vectors that die when the
// binding returns.
py::array_t<double> as_array(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

py::array_t<cd> as_array(const std::vector<cd>& v) {
    return py::array_t<cd>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Synthetic parameter integrands for the engine; component c is (c + 1) f(t).
// Every evaluation point is appended to trace, in order.
struct Synthetic {
    // An unrecognised kind gives the zero integrand and raises no error.
    std::string kind;
    std::vector<double> par;
    // Borrowed from the caller and must outlive the integrand. Being a pointer, it lets the const
    // call operator append to the vector.
    std::vector<double>* trace;

    void operator()(double t, cd* out) const {
        trace->push_back(t);
        cd f;
        if (kind == "poly") {  // sum par[k] t^k
            f = 0.0;
            // Horner's scheme from the highest coefficient down. With par = {1, 2, 3} and t = 2, f
            // goes 3, 8, 17. The test k-- > 0 stops the unsigned index before it wraps, and an
            // empty par leaves 0.
            for (std::size_t k = par.size(); k-- > 0;) f = f * t + par[k];
        } else if (kind == "exp") {  // exp(par[0] t)
            f = std::exp(par[0] * t);
        } else if (kind == "abs") {  // |t - par[0]|
            f = std::fabs(t - par[0]);
        } else if (kind == "zero_left") {  // 0 left of par[0], 1 right of it
            // The jump point itself belongs to the right side: t == par[0] gives 1.
            f = t < par[0] ? 0.0 : 1.0;
        } else if (kind == "nan") {
            f = cd(std::nan(""), std::nan(""));
        } else {
            f = 0.0;
        }
        // A different factor for each component makes a swapped or dropped component show up in
        // the result, which six equal values would hide.
        for (int c = 0; c < 6; ++c) out[c] = (c + 1.0) * f;
    }
};

// A spectral integrand with a closed-form integral: component c is
// (c + 1) lam exp(-alpha lam).
struct LamExp {
    // Must be nonzero for the closed form: lam exp(-alpha lam) has the antiderivative -(lam /
    // alpha + 1 / alpha^2) exp(-alpha lam). The integrand is entire, so its integral depends on
    // the end points alone and not on the detour taken between them.
    cd alpha;
    void operator()(const cd& lam, cd* out) const {
        const cd f = lam * std::exp(-alpha * lam);
        for (int c = 0; c < 6; ++c) out[c] = (c + 1.0) * f;
    }
};

// The member sum with the scalar math library, node by node: a second opinion
// on the vectorised sum and its baseline in the benchmark.
void column_member_scalar(const zev899::Scratch& s, std::size_t K, double z, double zp,
                          cd* out) {
    // The sum starts from zero here, so out needs no preparation, repeated calls do not
    // accumulate, and K = 0 gives zeros.
    for (int c = 0; c < 6; ++c) out[c] = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        // Real part of the exponent zp * gm - z * gp; the next line forms the imaginary part. Both
        // heights are real, so the two parts never mix.
        const double ar = zp * s.gmr[k] - z * s.gpr[k];
        const double ai = zp * s.gmi[k] - z * s.gpi[k];
        double sn, cs;
        ::sincos(ai, &sn, &cs);
        // exp(ar + i ai) = exp(ar) (cos ai + i sin ai), which takes one real exponential and one
        // sincos per node.
        const double ex = std::exp(ar);
        const cd e(ex * cs, ex * sn);
        // The factors are stored component by component, K nodes each: with K = 100, component 2
        // at node 5 sits at index 205. K must therefore be the node count the factors were laid
        // out with.
        for (int c = 0; c < 6; ++c) out[c] += cd(s.fr[c * K + k], s.fi[c * K + k]) * e;
    }
}

zev680::CoreSix make_core(double z, double zp, cd k_p, cd k_m) {
    return zev680::CoreSix{z, zp, k_p, k_m, k_p * k_p, k_m * k_m};
}

}  // namespace

PYBIND11_MODULE(_near_interface_probe, m) {
    m.doc() = "test-only view of the engine inside _near_interface_accel";

    // The carr argument type converts its input to contiguous row-major storage, which is what
    // makes the flat index valid. The result is one-dimensional whatever the shape of lam.
    m.def("gamma_cut", [](const carr& lam, cd k) {
        carray out(lam.size());
        for (py::ssize_t i = 0; i < lam.size(); ++i)
            out.mutable_data()[i] = zev_branch::gamma_cut(lam.data()[i], k);
        return out;
    });

    m.def("core_six", [](const carr& lam, double z, double zp, cd k_p, cd k_m) {
        const auto core = make_core(z, zp, k_p, k_m);
        // Six values per point, written in place at offset 6 * i, so that rows6 returns one row
        // per lam.
        std::vector<cd> v(6 * lam.size());
        for (py::ssize_t i = 0; i < lam.size(); ++i) core(lam.data()[i], &v[6 * i]);
        return rows6(v);
    });

    m.def("bessel_j0_j1x", [](const carr& x) {
        carray j0(x.size()), j1x(x.size());
        for (py::ssize_t i = 0; i < x.size(); ++i)
            zev_contour::bessel_j0_j1x(x.data()[i], j0.mutable_data()[i], j1x.mutable_data()[i]);
        return py::make_tuple(j0, j1x);
    });

    m.def("gauss_segment", [](std::string kind, std::vector<double> par, double z0, double z1,
                              const farr& gx, const farr& gw) {
        std::vector<double> trace;
        // g writes to the local trace, which is copied into a NumPy array only after the
        // quadrature has run, so the array holds the points in evaluation order.
        const Synthetic g{kind, par, &trace};
        cd out[6];
        zev_contour::gauss_segment<6>(g, z0, z1, gx.data(), gw.data(),
                                      static_cast<int>(gx.size()), out);
        return py::make_tuple(vec6(out), as_array(trace));
    });

    m.def(
        "adaptive_segment",
        [](std::string kind, std::vector<double> par, double z0, double z1, double rtol,
           int depth, const farr& gx, const farr& gw) {
            std::vector<double> trace;
            const Synthetic g{kind, par, &trace};
            cd out[6];
            zev_contour::adaptive_segment<6>(g, z0, z1, rtol, depth, gx.data(), gw.data(),
                                             static_cast<int>(gx.size()), nullptr, 0.0, out);
            return py::make_tuple(vec6(out), as_array(trace));
        });

    m.def("head_edges", [](double a, std::vector<double> marks) {
        // Fixed-size stack buffer; only the first ne entries are filled in and returned.
        double e[zev_contour::ZEV_HEAD_MAX_EDGES];
        const int ne = zev_contour::zev_head_edges(a, marks.data(), static_cast<int>(marks.size()), e);
        return as_array(std::vector<double>(e, e + ne));
    });

    m.def("head_contour_lam_exp", [](cd alpha, double a, double rho, std::vector<double> marks,
                                     double rtol, int depth, double detour, const farr& gx,
                                     const farr& gw) {
        const LamExp f{alpha};
        cd out[6];
        const int ne = zev_contour::head_contour<6>(
            f, a, rho, marks.data(), static_cast<int>(marks.size()), rtol, depth, detour,
            gx.data(), gw.data(), static_cast<int>(gx.size()), out);
        return py::make_tuple(vec6(out), ne);
    });

    m.def("far_pair_extents", [](double k_p, cd k_m, double s, double lam_mult) {
        double a_head, lam_top;
        zev680::far_pair_extents(k_p, k_m, s, lam_mult, a_head, lam_top);
        return py::make_tuple(a_head, lam_top);
    });

    m.def("ray_integral", [](double z, double zp, double k_p, cd k_m, cd lam0, cd dir,
                             double rho, int kind, double scale, double rtol, int depth,
                             const farr& gx, const farr& gw) {
        const auto core = make_core(z, zp, cd(k_p, 0.0), k_m);
        const zev680::RayIntegrand g{core, lam0, dir, rho, kind};
        cd acc[6];
        // Reset right before the call so that the count covers this integral alone and not earlier
        // ones on the same thread.
        probe_kernel_calls = 0;
        const bool ok = zev680::ray_integral(g, lam0.real(), scale, rtol, depth, gx.data(),
                                             gw.data(), static_cast<int>(gx.size()), acc);
        return py::make_tuple(ok, vec6(acc), probe_kernel_calls);
    });

    m.def("six_point_one", [](double k_p, cd k_m, double rho, double z, double zp, double rtol,
                              double lam_mult, int depth, double detour, const farr& gx,
                              const farr& gw) {
        // Zeroed up front, so components the routine leaves unwritten on a false return read as 0.
        cd out[6] = {};
        probe_kernel_calls = 0;
        const bool ok = zev680::six_point_one(k_p, k_m, rho, z, zp, rtol, lam_mult, depth,
                                              detour, gx.data(), gw.data(),
                                              static_cast<int>(gx.size()), out);
        return py::make_tuple(ok, vec6(out), probe_kernel_calls);
    });

    m.def("sub_seed", [](std::vector<double> edges, double rho) {
        std::vector<double> out;
        zev899::sub_seed(edges, rho, out);
        return as_array(out);
    });

    m.def("fixed_gauss", [](std::vector<double> edges, int p, const farr& gx, const farr& gw) {
        std::vector<double> t, wt, dt;
        zev899::fixed_gauss(edges, p, gx.data(), gw.data(), static_cast<int>(gx.size()), t, wt,
                            dt);
        return py::make_tuple(as_array(t), as_array(wt));
    });

    m.def("s_min_of", [](const farr& z, const farr& zp, std::int64_t lo, std::int64_t hi) {
        // unchecked<1> throws unless the array is one-dimensional, but element access is then not
        // bounds-checked, so lo and hi must stay within both arrays.
        const auto zb = z.unchecked<1>();
        const auto pb = zp.unchecked<1>();
        return zev899::s_min_of(zb, pb, lo, hi);
    });

    m.def("column_rule", [](double rho, double k_p, cd k_m, double s_min, double lam_mult, int p,
                            double detour, const farr& gx, const farr& gw) {
        zev899::Scratch s;
        zev899::column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx.data(), gw.data(),
                            static_cast<int>(gx.size()), s);
        return py::make_tuple(as_array(s.lam), as_array(s.w), as_array(s.edges));
    });

    // Members (z[i], zp[i]) summed against one column's rule; with
    // vector=False through the scalar baseline. repeat re-runs the sums, for
    // timing.
    m.def("column_members", [](double rho, double k_p, cd k_m, const farr& z, const farr& zp,
                               double lam_mult, int p, double detour, const farr& gx,
                               const farr& gw, bool vector, int repeat) {
        const auto zb = z.unchecked<1>();
        const auto pb = zp.unchecked<1>();
        const std::int64_t n = zb.shape(0);
        zev899::Scratch s;
        // One rule serves all n members, so it is built from s_min taken over the whole range. The
        // order matters: column_factors works on the scratch that column_rule has filled, and K is
        // read after both.
        zev899::column_rule(rho, k_p, k_m, zev899::s_min_of(zb, pb, 0, n), lam_mult, p, detour,
                            gx.data(), gw.data(), static_cast<int>(gx.size()), s);
        zev899::column_factors(cd(k_p, 0.0), k_m, s);
        const std::size_t K = s.lam.size();
        std::vector<cd> v(6 * n);
        // Each repeat overwrites the same rows, so the last one is returned; repeat = 0 returns
        // zeros.
        for (int r = 0; r < repeat; ++r)
            for (std::int64_t i = 0; i < n; ++i)
                (vector ? zev899::column_member : column_member_scalar)(s, K, zb(i), pb(i),
                                                                        &v[6 * i]);
        return py::make_tuple(rows6(v), K);
    });

    m.def("plan_columns", [](std::vector<long> offsets, int nt) {
        // offsets holds one entry more than there are columns, the last being the member total:
        // {0, 3, 5} means 2 columns and 5 members. It must not be empty, since back() is read
        // below.
        const std::int64_t nc = static_cast<std::int64_t>(offsets.size()) - 1;
        std::vector<std::int64_t> by_column, by_member;
        zev_columns::plan_columns([&](std::int64_t c) { return offsets[c]; }, nc,
                                  offsets.back(), nt, by_column, by_member);
        return py::make_tuple(by_column, by_member);
    });
}
