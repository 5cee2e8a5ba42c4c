// _fast: the fast per-pair engine of near_interface. The same six integrals
// as the _near_interface_accel module, each pair by one global adaptive
// Gauss-Kronrod integration along steepest-descent contours, with an error
// estimate per component. Valid for the media of fast_domain; the Python
// front falls back to the accel module for the others.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.

#include <atomic>
#include <complex>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include <omp.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "_fast_engine_inline.hpp"
#include "_pair_checks_inline.hpp"

namespace py = pybind11;

namespace {

using cd = std::complex<double>;
using farray = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::tuple fast_six_pairs(double k_p, cd k_m, const farray& rho, const farray& z,
                         const farray& zp, double rtol) {
    // unchecked<1> is the binding layer's own dimension check, rho first.
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const std::int64_t n = zev_checks::check_same_length(rb, zb, pb);
    zev_checks::check_pairs(rb, zb, pb, n);
    if (!(rtol >= 1e-14 && rtol <= 1e-2)) throw std::invalid_argument("rtol out of range");
    if (!zev_fast::fast_domain(k_p, k_m))
        throw std::invalid_argument(
            "k_p and k_m outside the fast engine's domain: need k_p > 0, Re k_m > 0 > Im k_m "
            "and no pole on the integration sheet");

    py::array_t<cd> vals({py::ssize_t(n), py::ssize_t(6)});
    py::array_t<double> errs({py::ssize_t(n), py::ssize_t(6)});
    auto vb = vals.mutable_unchecked<2>();
    auto eb = errs.mutable_unchecked<2>();
    std::atomic<bool> over_budget{false}, out_of_memory{false};
    {
        py::gil_scoped_release release;
        // No Python objects, no pybind11 copies and no throws in here. Each
        // thread allocates its panel workspace once, before its first pair.
#pragma omp parallel
        {
            std::vector<zev_fast::Panel> panels;
            try {
                panels.resize(zev_fast::ZEV_FAST_MAX_PANELS);
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true, std::memory_order_relaxed);
            }
#pragma omp for schedule(nonmonotonic : dynamic, 1)
            for (std::int64_t i = 0; i < n; ++i) {
                if (panels.empty() || over_budget.load(std::memory_order_relaxed)) continue;
                const zev_fast::Outcome o =
                    zev_fast::fast_pair(k_p, k_m, rb(i), zb(i), pb(i), rtol, panels.data(),
                                        static_cast<int>(panels.size()));
                if (!o.converged) {
                    over_budget.store(true, std::memory_order_relaxed);
                    continue;
                }
                for (int c = 0; c < 6; ++c) {
                    vb(i, c) = o.value[c];
                    eb(i, c) = o.err[c];
                }
            }
        }
    }
    if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (over_budget.load(std::memory_order_relaxed))
        throw std::runtime_error("a pair did not converge within the panel budget");
    return py::make_tuple(vals, errs);
}

}  // namespace

PYBIND11_MODULE(_fast, m) {
    m.doc() = "Fast per-pair engine of near_interface: global adaptive Gauss-Kronrod "
              "integration along steepest-descent contours, with error estimates.";

    m.def("fast_six_pairs", &fast_six_pairs, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("rtol"),
          "fast_six_pairs(k_p, k_m, rho, z, zp, rtol) -> (values, errors)\n\n"
          "The six integrals of each pair (rho[i], z[i], zp[i]) (lengths in the caller's "
          "unit; k_p real, k_m complex, in its inverse) to the relative tolerance rtol "
          "(1e-14 .. 1e-2): values is an (n, 6) complex128 array, errors an (n, 6) float64 "
          "array of absolute error estimates per component. Components below 1e-12 of a "
          "row's largest are resolved to rtol times that floor. Media: k_p > 0 and "
          "Re k_m > 0 > Im k_m (see fast_domain). Raises RuntimeError when a pair does not "
          "converge within the panel budget; then no result is returned.");

    m.def("fast_domain", &zev_fast::fast_domain, py::arg("k_p"), py::arg("k_m"),
          "fast_domain(k_p, k_m) -> bool\n\n"
          "Whether fast_six_pairs accepts these media: k_p > 0, Re k_m > 0 > Im k_m, all "
          "finite, and no pole of the kernel on the integration sheet.");
}
