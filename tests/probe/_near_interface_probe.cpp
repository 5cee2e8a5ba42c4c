// Test-only extension: compiles the module source as it ships and exposes its
// internal routines to the test suite. Never installed by a release build.

#include "_near_interface_accel.cpp"

PYBIND11_MODULE(_near_interface_probe, m) {
    m.doc() = "test-only view of the engine inside _near_interface_accel";
}
