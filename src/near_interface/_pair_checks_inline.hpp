// Argument checks that every entry taking (rho, z, zp) triples shares, so that
// the same bad input gets the same message from either module.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace zev_checks {

// The pair checks, for one pair; NaN heights fail the first.
inline void check_pair(double rho, double z, double zp) {
    if (!(z >= 0.0 && zp <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
    if (rho < 0.0 || rho + (z - zp) <= 0.0) throw std::invalid_argument("need R > 0");
}

// The pair checks of the reflected placements, both points on one side of
// the interface: above it (z, zp >= 0) or below it (z, zp <= 0). Their R is
// the distance from the source's mirror image, (rho^2 + (z + zp)^2)^(1/2).
inline void check_pair_above(double rho, double z, double zp) {
    if (!(z >= 0.0 && zp >= 0.0)) throw std::invalid_argument("need z >= 0 and zp >= 0");
    if (rho < 0.0 || rho + (z + zp) <= 0.0) throw std::invalid_argument("need R > 0");
}

inline void check_pair_below(double rho, double z, double zp) {
    if (!(z <= 0.0 && zp <= 0.0)) throw std::invalid_argument("need z <= 0 and zp <= 0");
    if (rho < 0.0 || rho - (z + zp) <= 0.0) throw std::invalid_argument("need R > 0");
}

// The first rule a pair breaks as the package's front names it (nullptr:
// none), in this order: its values are numbers, its points lie on their
// sides of the interface, rho >= 0, and the distance R between the points
// (from the source's mirror image when both are on one side) is positive.
// side: 0 across the interface, +1 both above it, -1 both below. Stricter in
// its words than the check_pair rules, which leave a NaN rho to the numerics
// and say "need R > 0" of a negative rho.
inline const char* broken_rule(int side, double rho, double z, double zp) {
    if (!(std::isfinite(rho) && std::isfinite(z) && std::isfinite(zp)))
        return "rho, z and zp must be finite";
    if (side == 0 && !(z >= 0.0 && zp <= 0.0)) return "need z >= 0 >= zp";
    if (side > 0 && !(z >= 0.0 && zp >= 0.0)) return "need z >= 0 and zp >= 0";
    if (side < 0 && !(z <= 0.0 && zp <= 0.0)) return "need z <= 0 and zp <= 0";
    if (!(rho >= 0.0)) return "rho must be >= 0";
    const double r = side == 0 ? rho + (z - zp) : side > 0 ? rho + (z + zp) : rho - (z + zp);
    if (!(r > 0.0)) return "need R > 0";
    return nullptr;
}

// Height phase k_p z + |k_m| |zp| (rad) past which the fast engine's height
// factors underflow to zeros (with zero estimates, from about 1.6e8): every
// entry of the package's front refuses pairs past it (1.6e7 wavelengths from
// the interface).
inline constexpr double ZEV_HEIGHT_PHASE_MAX = 1e8;

// Whether a pair at height-factor heights z >= 0 >= zp lies past
// ZEV_HEIGHT_PHASE_MAX, abs_k_m = |k_m|.
inline bool too_far(double k_p, double abs_k_m, double z, double zp) {
    return k_p * z - abs_k_m * zp > ZEV_HEIGHT_PHASE_MAX;
}

// rho, z and zp as 1-D views of one length n.
template <class RB, class ZB, class PB>
std::int64_t check_same_length(const RB& rb, const ZB& zb, const PB& pb) {
    const std::int64_t n = rb.shape(0);
    if (zb.shape(0) != n || pb.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    return n;
}

// The pair checks of rule (check_pair unless given) for pairs 0 .. n-1.
template <class RB, class ZB, class PB, class Rule = void (*)(double, double, double)>
void check_pairs(const RB& rb, const ZB& zb, const PB& pb, std::int64_t n,
                 Rule rule = check_pair) {
    for (std::int64_t i = 0; i < n; ++i) rule(rb(i), zb(i), pb(i));
}

}  // namespace zev_checks
