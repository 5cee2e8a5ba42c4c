// Test-only extension: compiles the fast engine's module source as it ships
// and exposes one pair's integration with the route forced, so that tests can
// compare contours (Cauchy's theorem) and count evaluations. Built only with
// -DNEAR_INTERFACE_PROBE=ON and never part of a release wheel.

// Counts kernel evaluations of the calling thread.
static thread_local long long probe_kernel_calls = 0;
#define ZEV_KERNEL_PROBE() (++probe_kernel_calls)

#include "_fast.cpp"

namespace {

// route: 0 automatic, 1 arch and rays, 2 branch cuts; steepest: rays at the
// steepest-descent angle (else at 45 degrees).
py::dict fast_pair(double k_p, cd k_m, double rho, double z, double zp, double rtol,
                   int route, bool steepest, int cap) {
    std::vector<zev_fast::Panel> panels(cap);
    probe_kernel_calls = 0;
    const zev_fast::Outcome o =
        zev_fast::fast_pair(k_p, k_m, rho, z, zp, rtol, panels.data(), cap,
                            static_cast<zev_fast::Route>(route), steepest);
    py::array_t<cd> vals(6);
    py::array_t<double> errs(6);
    for (int c = 0; c < 6; ++c) {
        vals.mutable_data()[c] = o.value[c];
        errs.mutable_data()[c] = o.err[c];
    }
    py::dict d;
    d["values"] = vals;
    d["errors"] = errs;
    d["evaluations"] = o.evaluations;
    d["kernel_calls"] = probe_kernel_calls;
    d["converged"] = o.converged;
    return d;
}

}  // namespace

PYBIND11_MODULE(_fast_probe, m) {
    m.doc() = "test-only view of the engine inside near_interface._fast";
    m.def("fast_pair", &fast_pair, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("route") = 0,
          py::arg("steepest") = true, py::arg("cap") = zev_fast::ZEV_FAST_MAX_PANELS);
    m.def("cut_route_fits", [](double k_p, cd k_m, double rho, double z, double zp) {
        return zev_fast::cut_route_fits(zev_fast::media_of(k_p, k_m), rho, z, zp);
    });
    m.def("hankel0", [](const py::array_t<cd>& x, double sign) {
        py::array_t<cd> out(x.size());
        for (py::ssize_t i = 0; i < x.size(); ++i)
            out.mutable_data()[i] = zev_fast::hankel0(x.data()[i], sign);
        return out;
    });
    m.attr("max_panels") = zev_fast::ZEV_FAST_MAX_PANELS;
}
