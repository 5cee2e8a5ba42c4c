// Kernel families of the fast engine: what it integrates against J0(lam rho)
// for one placement of a pair. Every routine of the engine, its column rule
// and its member sums takes the family as a template parameter; a family is
// a struct of static members:
//   NC       its component count, a compile-time constant;
//   kernel   kernel(e, g_p, g_m, kp2, km2, out): its NC components from the
//            common factor e = 2 lam E (E the height factor) and the roots,
//            on whichever sheet the roots are taken;
//   residue  residue(e, g_p, g_m, kp2, km2, lam, out): their residues at a
//            zero lam of D = k_p^2 g_m + k_m^2 g_p, e as above (0 where a
//            component has no pole there).
// The height factor is E = exp(g_m zp - g_p z) with z >= 0 >= zp; the engine
// leaves it to the caller and forms it once per node, so that a column rule
// can fold it into its member sums.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
#pragma once

#include <complex>

#include "_kernel_inline.hpp"

namespace zev_fast {

// Across the interface: observation point above it (z >= 0), source below
// (zp <= 0), the six components of _kernel_inline.hpp.
struct Across {
    static constexpr int NC = 6;

    static void kernel(const std::complex<double>& e, const std::complex<double>& g_p,
                       const std::complex<double>& g_m, const std::complex<double>& kp2,
                       const std::complex<double>& km2, std::complex<double>* out) {
        zev_kernel::six_from_factor(e, g_p, g_m, kp2, km2, out);
    }

    static void residue(const std::complex<double>& e, const std::complex<double>& g_p,
                        const std::complex<double>& g_m, const std::complex<double>& kp2,
                        const std::complex<double>& km2, const std::complex<double>& lam,
                        std::complex<double>* out) {
        zev_kernel::six_residue(e, g_p, g_m, kp2, km2, lam, out);
    }
};

}  // namespace zev_fast
