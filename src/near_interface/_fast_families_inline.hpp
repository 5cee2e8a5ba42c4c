// Kernel families of the fast engine: what it integrates against J0(lam rho)
// for one placement of a pair. Every routine of the engine, its column rule
// and its member sums takes the family as a template parameter; a family is
// a struct of static members:
//   NC          its component count, a compile-time constant;
//   heights     heights(z, zp): the pair's height-factor heights (z, zp),
//               those the engine takes: the family's height factor is
//               E = exp(g_m zp - g_p z) at them, z >= 0 >= zp;
//   check_pair  check_pair(rho, z, zp): its pair rule, throwing
//               std::invalid_argument with the rule's fixed message;
//   side        0 across the interface, +1 above it, -1 below it, as
//               zev_checks::broken_rule takes it;
//   kernel      kernel(e, g_p, g_m, kp2, km2, ks2, out): its NC components
//               from the common factor e = 2 lam E and the roots, on
//               whichever sheet the roots are taken, ks2 = k_p^2 + k_m^2
//               (zev_kernel::sum_of_squares, accurate near the resonance),
//               a template on the complex type: std::complex for one node,
//               C4 (_fast_lanes_inline.hpp) for four at once;
//   residue     residue(e, g_p, g_m, kp2, km2, ks2, lam, out): their residues
//               at a zero lam of D = k_p^2 g_m + k_m^2 g_p, e as above (0
//               where a component has no pole there).
// The engine leaves E to the caller and forms it once per node, so that a
// column rule can fold it into its member sums.
//
// The families (Sommerfeld's Hertz potentials of a half space, e^{+i w t},
// g_p and g_m the vertical wavenumbers of the upper and the lower medium):
// - Across: observation point above the interface, source below it, the six
//   components of _kernel_inline.hpp.
// - Above and Below: both points on one side, the reflected parts of the
//   Green's function there (the direct terms are closed forms). With S = g_p
//   + g_m, Above, E = exp(-g_p (z + zp)):
//     0: lam (g_p - g_m) E / (g_p S)     1: lam (k_m^2 g_p - k_p^2 g_m) E / (k_p^2 g_p D)
//     2: 2 lam (g_p - g_m) E / D         3: -g_p (2)   4: g_p^2 (1)   5: -g_p (2)
//   Below, E = exp(g_m (z + zp)):
//     0: lam (g_m - g_p) E / (g_m S)     1: lam (k_p^2 g_m - k_m^2 g_p) E / (k_m^2 g_m D)
//     2: 2 lam (g_p - g_m) E / D         3: g_m (2)    4: g_m^2 (1)   5: g_m (2)
//   Every one carries the factor k_m^2 - k_p^2 (they vanish for one medium),
//   which is formed without a difference that cancels: g_p - g_m as (k_m^2 -
//   k_p^2) / S and k_m^2 g_p - k_p^2 g_m as (k_m^2 - k_p^2) (lam^2 + g_p g_m)
//   / S (zev_families::tm_numerator), so that nearly equal media and large
//   contrasts keep their digits. Their 1 / g_p (Above) and 1 / g_m (Below)
//   are integrable branch-point singularities; no contour passes through a
//   branch point, and on k_m's cut, where lam =
//   k_m - i u^2 makes g_m ~ u, the open rules never take u = 0 and 1 / g_m
//   and dlam = -2 i u du are each finite at their nodes. The kernel is
//   evaluated on each side of that cut with its own g_m, 1 / g_m changing
//   sign with it.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
#pragma once

#include <cmath>
#include <complex>

#include "_fast_lanes_inline.hpp"
#include "_kernel_inline.hpp"
#include "_pair_checks_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;

// A pair's height-factor heights: E = exp(g_m zp - g_p z), z >= 0 >= zp.
struct Heights {
    double z, zp;
};

namespace zev_families {

using zev_kernel::zev_reciprocal;

// D = k_p^2 g_m + k_m^2 g_p as the across kernel forms it, ks2 g_p - k_p^2
// (g_p - g_m), with dk = g_p - g_m and ks2 = k_p^2 + k_m^2: the plain sum
// cancels to nothing where k_m^2 ~ -k_p^2.
template <class C>
inline C denominator(const C& g_p, const C& dk, const C& kp2, const C& ks2) {
    return ks2 * g_p - kp2 * dk;
}

// 1 / D'(lam), D' = lam (k_p^2 / g_m + k_m^2 / g_p), where 1 / D becomes
// 1 / D' in a residue: as g_p g_m / (lam (ks2 g_m + k_p^2 dk)), which does
// not cancel where k_m^2 ~ -k_p^2 (see zev_kernel::six_residue).
inline cd inverse_slope(const cd& g_p, const cd& g_m, const cd& dk, const cd& kp2,
                        const cd& ks2, const cd& lam) {
    return g_p * g_m * zev_reciprocal(lam * (ks2 * g_m + kp2 * dk));
}

// g_p - g_m = (k_m^2 - k_p^2) / (g_p + g_m), exact where both roots are
// large and close (see zev_kernel::six_from_factor).
template <class C>
inline C root_difference(const C& inv_sum, const C& kp2, const C& km2) {
    return (km2 - kp2) * inv_sum;
}

// k_m^2 g_p - k_p^2 g_m, the numerator of both reflection coefficients of the
// TM part, as (k_m^2 - k_p^2) (lam^2 + g_p g_m) / (g_p + g_m), inv_sum =
// 1 / (g_p + g_m): the plain difference cancels with nearly equal media, and
// (k_m^2 - k_p^2) g_p + k_p^2 (g_p - g_m) cancels with a large contrast,
// where g_m ~ -k_m^2 / (g_p + g_m) (4e-11 off over a metal-like ground). The
// middle factor is formed from the smaller root, g_p (g_p + g_m) + k_p^2 or
// g_m (g_p + g_m) + k_m^2, whose rounding is eps times the smaller of the
// two; it vanishes only where the numerator truly does (at the zero of
// k_p^2 g_m - k_m^2 g_p, lam^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2)).
template <class C>
inline C tm_numerator(const C& g_p, const C& g_m, const C& inv_sum, const C& kp2, const C& km2) {
    const C sum = g_p + g_m;
    const auto p_smaller = zev_l1(g_p) + zev_l1(kp2) <= zev_l1(g_m) + zev_l1(km2);
    const C middle = zev_pick(p_smaller, g_p * sum + kp2, g_m * sum + km2);
    return (km2 - kp2) * middle * inv_sum;
}

}  // namespace zev_families

struct Across {
    static constexpr int NC = 6;
    static constexpr int side = 0;

    static Heights heights(double z, double zp) { return {z, zp}; }

    static void check_pair(double rho, double z, double zp) {
        zev_checks::check_pair(rho, z, zp);
    }

    template <class C>
    static void kernel(const C& e, const C& g_p, const C& g_m, const C& kp2, const C& km2,
                       const C& ks2, C* out) {
        zev_kernel::six_from_factor(e, g_p, g_m, kp2, km2, ks2, out);
    }

    static void residue(const cd& e, const cd& g_p, const cd& g_m, const cd& kp2, const cd& km2,
                        const cd& ks2, const cd& lam, cd* out) {
        zev_kernel::six_residue(e, g_p, g_m, kp2, km2, ks2, lam, out);
    }
};

// Both points on one side of the interface, the reflected parts there: Side
// +1 is Above (both in the upper medium, E = exp(-g_p (z + zp)), the across
// factor at (z + zp, 0)), -1 is Below (both in the lower one, E = exp(g_m (z
// + zp)), the across factor at (0, z + zp)). The side's root g_s and k_s^2
// (g_p and k_p^2 above, g_m and k_m^2 below) are all that tells them apart.
template <int Side>
struct Reflected {
    static_assert(Side == 1 || Side == -1, "a side of the interface: +1 above, -1 below");
    static constexpr int NC = 6;
    static constexpr int side = Side;
    static constexpr double sign = Side;

    static Heights heights(double z, double zp) {
        return Side > 0 ? Heights{z + zp, 0.0} : Heights{0.0, z + zp};
    }

    static void check_pair(double rho, double z, double zp) {
        if (Side > 0)
            zev_checks::check_pair_above(rho, z, zp);
        else
            zev_checks::check_pair_below(rho, z, zp);
    }

    // The components from component 0, v = 2 lam E / D (or its residue), dk =
    // g_p - g_m and the TM numerator k_m^2 g_p - k_p^2 g_m.
    template <class C>
    static void from_parts(const C& c0, const C& v, const C& dk, const C& numerator, const C& g_s,
                           const C& ks2, C* out) {
        // +-v (k_m^2 g_p - k_p^2 g_m) / (2 k_s^2 g_s)
        const C c1 = (sign * v) * numerator * zev_reciprocal(2.0 * ks2 * g_s);
        const C c2 = v * dk;
        out[0] = c0;
        out[1] = c1;
        out[2] = c2;
        out[3] = (-sign * g_s) * c2;  // d/dz = d/dzp: the heights enter as z + zp
        out[4] = g_s * g_s * c1;
        out[5] = out[3];
    }

    template <class C>
    static void kernel(const C& e, const C& g_p, const C& g_m, const C& kp2, const C& km2,
                       const C& ks2, C* out) {
        using namespace zev_families;
        const C& g_s = Side > 0 ? g_p : g_m;
        const C inv_sum = zev_reciprocal(g_p + g_m);
        const C dk = root_difference(inv_sum, kp2, km2);
        const C v = e * zev_reciprocal(denominator(g_p, dk, kp2, ks2));
        from_parts((0.5 * sign) * e * dk * inv_sum * zev_reciprocal(g_s), v, dk,
                   tm_numerator(g_p, g_m, inv_sum, kp2, km2), g_s, Side > 0 ? kp2 : km2, out);
    }

    // Component 0 has no pole at a zero of D.
    static void residue(const cd& e, const cd& g_p, const cd& g_m, const cd& kp2, const cd& km2,
                        const cd& ks2, const cd& lam, cd* out) {
        using namespace zev_families;
        const cd inv_sum = zev_reciprocal(g_p + g_m);
        const cd dk = root_difference(inv_sum, kp2, km2);
        const cd v = e * inverse_slope(g_p, g_m, dk, kp2, ks2, lam);
        from_parts(cd(0.0), v, dk, tm_numerator(g_p, g_m, inv_sum, kp2, km2),
                   Side > 0 ? g_p : g_m, Side > 0 ? kp2 : km2, out);
    }
};

using Above = Reflected<1>;
using Below = Reflected<-1>;

}  // namespace zev_fast
