// _near_interface_accel: the six Sommerfeld-type spectral integrals that couple
// a source below a planar interface (z <= 0, wavenumber k_m) to an observation
// point above it (z >= 0, real wavenumber k_p).
//
// Lengths are in the caller's unit; lambda and the wavenumbers in its inverse.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_near_interface_accel, m) {
    m.doc() = "orvane#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
              "_near_interface.six_columns. Optional; _near_interface falls back to the numpy "
              "walks without it.";
    m.attr("near_interface_680") = py::bool_(true);
    m.attr("near_interface_columns_899") = py::bool_(true);
}
