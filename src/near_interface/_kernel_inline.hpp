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

// k_p^2 + k_m^2 to a few eps of itself, as (k_p + i k_m)(k_p - i k_m): the
// factors are formed exactly or nearly so (near the resonance k_m^2 ~ -k_p^2
// the second subtracts numbers within a factor 2 of each other), and a
// complex product is accurate to sqrt(5) eps of its modulus. The sum of the
// rounded squares keeps only eps |k_m|^2 absolute, eps / |1 + eps_r| of
// itself near the resonance: 7e-12 at |1 + eps_r| = 3e-5, which moves the
// surface-wave pole and its residue by 4.5e-11.
inline cd sum_of_squares(const cd& k_p, const cd& k_m) {
    const cd ik_m(-k_m.imag(), k_m.real());
    return (k_p + ik_m) * (k_p - ik_m);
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
// root. ks2 is k_p^2 + k_m^2 (sum_of_squares where it cancels). C is the
// complex type: std::complex, or complex numbers on several lanes with a
// zev_reciprocal of their own.
template <class C>
inline void six_from_factor(const C& e, const C& g_p, const C& g_m, const C& kp2, const C& km2,
                            const C& ks2, C* out) {
    const C inv_sum = zev_reciprocal(g_p + g_m);
    const C dk = (km2 - kp2) * inv_sum;  // g_p - g_m
    const C u = e * inv_sum;
    const C v = e * zev_reciprocal(ks2 * g_p - kp2 * dk);
    const C w = v * dk;
    out[0] = u;
    out[1] = v;
    out[2] = w;
    out[3] = -g_p * w;
    out[4] = -g_p * g_m * v;
    out[5] = g_m * w;
}

// The same with ks2 = kp2 + km2 as rounded (the module's paths). A body of
// its own: formed through the function above, the compiler fuses the
// multiplies and adds of the inlined whole differently, and the module's
// rows would move by rounding.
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
// = 2 lam E and ks2 as above: component 0 has no pole there, the others' 1/D
// becomes 1/D'(lam), D' = lam (k_p^2 / g_m + k_m^2 / g_p), formed as lam
// (ks2 g_m + k_p^2 (g_p - g_m)) / (g_p g_m), which does not cancel where
// k_m^2 ~ -k_p^2.
inline void six_residue(const cd& e, const cd& g_p, const cd& g_m, const cd& kp2,
                        const cd& km2, const cd& ks2, const cd& lam, cd* out) {
    const cd dk = (km2 - kp2) * zev_reciprocal(g_p + g_m);  // g_p - g_m
    const cd v = e * g_p * g_m * zev_reciprocal(lam * (ks2 * g_m + kp2 * dk));
    const cd w = v * dk;
    out[0] = 0.0;
    out[1] = v;
    out[2] = w;
    out[3] = -g_p * w;
    out[4] = -g_p * g_m * v;
    out[5] = g_m * w;
}

// The kernel of a pair at heights z, zp from given roots g_p, g_m, its
// height factor divided by e^{log_scale}; ks2 as for six_from_factor.
inline void six_from_roots(const cd& lam, const cd& g_p, const cd& g_m, double z, double zp,
                           const cd& kp2, const cd& km2, const cd& ks2, cd* out,
                           double log_scale) {
    six_from_factor(lam * (2.0 * std::exp(g_m * zp - g_p * z - log_scale)), g_p, g_m, kp2, km2,
                    ks2, out);
}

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
