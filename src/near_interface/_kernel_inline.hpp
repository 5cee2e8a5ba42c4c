// The six-component spectral kernel of a pair, shared by every integration
// route of both extension modules.
//
// With E = exp(g_m zp - g_p z) and D = k_p^2 g_m + k_m^2 g_p, in the
// component order of every result row:
//   0: 2 lam E / (g_p + g_m)      1: 2 lam E / D        2: (g_p - g_m) 2 lam E / D
//   3: -g_p (component 2)         4: -g_p g_m (comp. 1) 5: g_m (component 2)
// Components 3, 5 and 4 are the z, zp and mixed z-zp derivatives of 2, 2 and 1.
#pragma once

#include <cmath>
#include <complex>

#include "_branch_cut_inline.hpp"

// A hook for the test-only probe, which counts kernel evaluations.
#ifndef ZEV_KERNEL_PROBE
#define ZEV_KERNEL_PROBE()
#endif

namespace zev_kernel {

using cd = std::complex<double>;

// 1/v by Smith's method (one real division, scaled by the larger part so
// nothing overflows before the result does): several times cheaper than the
// library's complex division, which also guards inf and NaN operands.
inline cd zev_reciprocal(const cd& v) {
    const double a = v.real(), b = v.imag();
    if (std::fabs(a) >= std::fabs(b)) {
        const double r = b / a, d = 1.0 / (a + b * r);
        return {d, -r * d};
    }
    const double r = a / b, d = 1.0 / (a * r + b);
    return {r * d, -d};
}

// The six components from the common factor e = 2 lam E and the roots g_p,
// g_m, so that a caller can also evaluate them on the other sheet of a cut,
// or fold E in later (the column paths' member sums).
//
// The two quantities that cancel at large lam, where both roots approach
// lam, are formed without a difference of the roots:
//   g_p - g_m = (k_m^2 - k_p^2) / (g_p + g_m),
//   D = (k_p^2 + k_m^2) g_p - k_p^2 (g_p - g_m).
// The plain g_p - g_m keeps only an absolute error eps lam, which swamps its
// true size |k_m^2 - k_p^2| / 2 lam once lam^2 passes that over eps: the
// near-coincident pairs, whose integrands live out to lam ~ 1/R, lose
// components 2, 3 and 5 to it. The plain D = k_p^2 g_m + k_m^2 g_p cancels
// to nothing where k_m^2 ~ -k_p^2. Both forms hold for either sign of either
// root.
inline void six_from_factor(const cd& e, const cd& g_p, const cd& g_m, const cd& kp2,
                            const cd& km2, cd* out) {
    const cd inv_sum = zev_reciprocal(g_p + g_m);
    const cd dk = (km2 - kp2) * inv_sum;  // g_p - g_m
    const cd u = e * inv_sum;
    const cd v = e * zev_reciprocal((kp2 + km2) * g_p - kp2 * dk);
    const cd w = v * dk;
    out[0] = u;
    out[1] = v;
    out[2] = w;
    out[3] = -g_p * w;
    out[4] = -g_p * g_m * v;
    out[5] = g_m * w;
}

// The residues of the six components at a zero lam of D, with the factor e
// = 2 lam E as above: component 0 has no pole there, the others' 1/D becomes
// 1/D'(lam), D' = lam (k_p^2 / g_m + k_m^2 / g_p).
inline void six_residue(const cd& e, const cd& g_p, const cd& g_m, const cd& kp2,
                        const cd& km2, const cd& lam, cd* out) {
    const cd dk = (km2 - kp2) * zev_reciprocal(g_p + g_m);  // g_p - g_m
    const cd v = e * zev_reciprocal(lam * (kp2 * zev_reciprocal(g_m) + km2 * zev_reciprocal(g_p)));
    const cd w = v * dk;
    out[0] = 0.0;
    out[1] = v;
    out[2] = w;
    out[3] = -g_p * w;
    out[4] = -g_p * g_m * v;
    out[5] = g_m * w;
}

// The kernel of a pair at heights z, zp from given roots g_p, g_m, its
// height factor divided by e^{log_scale}.
inline void six_from_roots(const cd& lam, const cd& g_p, const cd& g_m, double z, double zp,
                           const cd& kp2, const cd& km2, cd* out, double log_scale = 0.0) {
    six_from_factor(lam * (2.0 * std::exp(g_m * zp - g_p * z - log_scale)), g_p, g_m, kp2, km2,
                    out);
}

// One pair's kernel on the principal sheet. kp2 and km2 are the squares of
// the wavenumbers, computed by whoever builds the record: the kernel runs
// once per quadrature node.
struct PairKernel {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;

    void operator()(const cd& lam, cd* out) const {
        ZEV_KERNEL_PROBE();
        six_from_roots(lam, zev_branch::gamma_cut(lam, k_p), zev_branch::gamma_cut(lam, k_m), z,
                       zp, kp2, km2, out);
    }
};

}  // namespace zev_kernel
