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

// The kernel from given roots g_p, g_m, so that a caller can also evaluate
// it on the other sheet of a cut. The Fast variant forms g_p - g_m as
// (k_m^2 - k_p^2) / (g_p + g_m), equal for either sign of either root and
// free of the cancellation that the plain difference suffers at large lam,
// where both roots approach lam; and it divides through zev_reciprocal.
template <bool Fast>
inline void six_from_roots(const cd& lam, const cd& g_p, const cd& g_m, double z, double zp,
                           const cd& kp2, const cd& km2, cd* out) {
    const cd e = lam * (2.0 * std::exp(g_m * zp - g_p * z));
    const cd sum = g_p + g_m;
    const cd den = kp2 * g_m + km2 * g_p;
    cd u, v, w;
    if (Fast) {
        const cd inv_sum = zev_reciprocal(sum);
        u = e * inv_sum;
        v = e * zev_reciprocal(den);
        w = v * ((km2 - kp2) * inv_sum);
    } else {
        u = e / sum;
        v = e / den;
        w = v * (g_p - g_m);
    }
    out[0] = u;
    out[1] = v;
    out[2] = w;
    out[3] = -g_p * w;
    out[4] = -g_p * g_m * v;
    out[5] = g_m * w;
}

// One pair's kernel on the principal sheet. kp2 and km2 are the squares of
// the wavenumbers, computed by whoever builds the record: the kernel runs
// once per quadrature node.
template <bool Fast = false>
struct PairKernel {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;

    void operator()(const cd& lam, cd* out) const {
        ZEV_KERNEL_PROBE();
        six_from_roots<Fast>(lam, zev_branch::gamma_cut(lam, k_p),
                                         zev_branch::gamma_cut(lam, k_m), z, zp, kp2, km2, out);
    }
};

}  // namespace zev_kernel
