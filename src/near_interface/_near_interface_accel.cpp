// _near_interface_accel: the six Sommerfeld-type spectral integrals that couple
// a source below a planar interface (zp <= 0, complex wavenumber k_m) to an
// observation point above it (z >= 0, real wavenumber k_p).
//
// Component q of a pair (rho, z, zp) is the integral over lambda from 0 to
// infinity of K_q(lambda) J0(lambda rho), the kernel K of CoreSix, along a
// path deformed into the complex lambda plane. Two routes:
// - the six-point path (zev680): each pair adaptively to a relative tolerance,
//   a head arch, a real-axis stretch and rotated rays with Hankel halves;
// - the column path (zev899): one fixed rule per column of equal rho, the
//   Bessel and Hankel factors folded into complex weights, members summed
//   with vectorised exponentials.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// Core routines trust their inputs: each entry validates everything first.

// The declarations of the vectorised math functions come first
// (_column_path_inline.hpp).
#include "_column_path_inline.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "_column_layout_inline.hpp"
#include "_column_schedule_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_pair_checks_inline.hpp"

namespace py = pybind11;

namespace {

using cd = std::complex<double>;
using farray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using iarray = py::array_t<long, py::array::c_style | py::array::forcecast>;
using carray = py::array_t<cd>;

void check_gauss_rule(const farray& gx, const farray& gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gw.shape(0) != gx.shape(0) || gx.shape(0) == 0)
        throw std::invalid_argument("bad Gauss rule");
}

carray near_interface_six_batch(double k_p, cd k_m, const farray& rho, const farray& z,
                                const farray& zp, double rtol, double lam_mult, int depth,
                                double detour, const farray& gx, const farray& gw) {
    // unchecked<1> is the binding layer's own dimension check, rho first.
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const py::ssize_t n = zev_checks::check_same_length(rb, zb, pb);
    check_gauss_rule(gx, gw);
    zev_checks::check_pairs(rb, zb, pb, n);
    if (depth > zev_contour::ZEV_MAX_DEPTH) throw std::invalid_argument("depth out of range");

    carray vals({n, py::ssize_t(6)});
    auto vb = vals.mutable_unchecked<2>();
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    const cd km = k_m;
    std::atomic<bool> ray_failed{false};
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no throws in here.
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            cd out[6];
            if (zev680::six_point_one(k_p, km, rb(i), zb(i), pb(i), rtol, lam_mult, depth,
                                      detour, gxp, gwp, ng, out)) {
                for (int c = 0; c < 6; ++c) vb(i, c) = out[c];
            } else {
                ray_failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (ray_failed.load(std::memory_order_relaxed))
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return vals;
}

carray near_interface_six_columns(double k_p, cd k_m, const farray& rho, const iarray& offsets,
                                  const farray& z, const farray& zp, double lam_mult, int p,
                                  double detour, int n_threads, const farray& gx,
                                  const farray& gw) {
    zev_columns::check_column_dims(rho, offsets, z, zp);
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t nc = rb.shape(0);
    const std::int64_t n = zev_columns::check_column_layout(rb, ob, zb, pb);
    check_gauss_rule(gx, gw);
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    zev_columns::check_column_pairs(rb, ob, zb, pb);
    // The rule's loops end only for a finite, positive spectral extent and a
    // finite lattice spacing 2 pi / rho.
    if (!std::isfinite(k_p) || !std::isfinite(k_m.real()) || !std::isfinite(k_m.imag()) ||
        !std::isfinite(lam_mult))
        throw std::invalid_argument("k_p, k_m and lam_mult must be finite");
    const double lam_top = lam_mult * std::max(k_p, std::abs(k_m));
    if (!(lam_top > 0.0 && lam_top < std::numeric_limits<double>::infinity()))
        throw std::invalid_argument("lam_mult * max(k_p, |k_m|) must be positive and finite");
    zev_columns::check_column_rho_finite(rb, ob);

    carray vals({py::ssize_t(n), py::ssize_t(6)});
    const zev_columns::Plan plan(ob, nc, n, n_threads);
    const zev899::ColumnJob<decltype(rb), decltype(ob)> job{
        k_p, k_m, rb, ob, zb, pb, lam_mult, p, detour, gx.data(), gw.data(),
        static_cast<int>(gx.shape(0)), vals.mutable_data()};
    zev_columns::run_columns<py::gil_scoped_release>(job, plan);
    return vals;
}

}  // namespace

PYBIND11_MODULE(_near_interface_accel, m) {
    m.doc() = "orvane#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
              "_near_interface.six_columns. Optional; _near_interface falls back to the numpy "
              "walks without it.";
    m.attr("near_interface_680") = py::bool_(true);
    m.attr("near_interface_columns_899") = py::bool_(true);

    m.def("near_interface_six_batch", &near_interface_six_batch, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive "
          "derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this "
          "UNIQUE triples only.");

    m.def("near_interface_six_columns", &near_interface_six_columns, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
          py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"),
          py::arg("gx"), py::arg("gw"),
          "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
          "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. "
          "Parallel over columns, and over the MEMBERS of any column too big to be a unit, so "
          "a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own "
          "count and is never raised above it. No rtol: the fixed rule's resolution is `p` and "
          "its extents the e^{-60} dead range.");
}
