// The media as the fast engine sees them: the facts of a call that its
// contours are built from (the head's end, the decay rates, the pole on the
// integration sheet and a family's residues there) and the engine's domain.
//
// Conventions
// - Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// - Domain: every passive pair of media, real k_p > 0 and Re k_m > 0 >= Im k_m,
//   but those within 1e-5 of the surface-plasmon resonance, |1 + eps| <= 1e-5
//   (fast_domain). The cuts of gamma_cut run straight down from k_p and k_m;
//   a lossless k_m (Im k_m = 0) is the limit Im k_m -> 0-, the real axis
//   passing above its branch point. The kernel's only poles are the zeros of
//   D = k_p^2 g_m + k_m^2 g_p at lam_p^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2); one
//   may lie on the integration sheet (a surface wave, as for Re k_m^2 <
//   -k_p^2), below the real axis. For a large contrast |k_m| / k_p the other
//   one lies within about k_p / (2 |k_m / k_p|^2) of the branch point k_p,
//   on the vertical cut line to rounding, on the sheet across that cut.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "_branch_cut_inline.hpp"
#include "_kernel_inline.hpp"
#include "_shared_rules_inline.hpp"

namespace zev_fast {

using cd = std::complex<double>;
using zev_branch::gamma_cut;

// Per-call facts about the media.
struct Media {
    double k_p;
    cd k_m;
    cd ks2;  // k_p^2 + k_m^2, accurate near the resonance (zev_kernel::sum_of_squares)
    double X;   // end of the head: 1.1 max(k_p, |k_m|, |lam_p| on the sheet)
    double split;  // end of the head's first arch (X where there is one arch)
    double kr;  // max(k_p, Re k_m): right of both branch points on the axis
    double beta;  // -Im k_m = Re g_m(0), the decay of e^{g_m zp} at lam = 0
    double growth_below_km;  // -Re g_p at k_m: the rate of e^{-g_p z} along that cut
    bool pole;  // a zero of D on the integration sheet, at lam_p
    cd lam_p, g_p_pole, g_m_pole;
};

// The facts about the media and what a family of NC components takes from
// their pole on the sheet.
template <int NC>
struct FamilyMedia : Media {
    cd pole_residue[NC];  // the family's residues at lam_p, without E
};

// The zero of D = k_p^2 g_m + k_m^2 g_p in the right half plane, lam_p =
// k_p k_m / sqrt(k_p^2 + k_m^2) up to sign, and whether it lies on the
// integration sheet: there one of D and k_p^2 g_m - k_m^2 g_p vanishes, and
// on the sheet it is D.
inline bool sheet_pole(double k_p, const cd& k_m, cd& lam) {
    const cd kp2(k_p * k_p, 0.0), km2 = k_m * k_m;
    lam = k_p * k_m / std::sqrt(zev_kernel::sum_of_squares(cd(k_p, 0.0), k_m));
    if (lam.real() < 0.0) lam = -lam;
    const cd a = kp2 * gamma_cut(lam, k_m), b = km2 * gamma_cut(lam, cd(k_p, 0.0));
    return std::abs(a + b) <= std::abs(a - b);
}

// The facts about the media and, for family Family, its residues at their
// pole on the sheet.
template <class Family>
inline FamilyMedia<Family::NC> media_of(double k_p, const cd& k_m) {
    FamilyMedia<Family::NC> m{};
    m.k_p = k_p;
    m.k_m = k_m;
    m.ks2 = zev_kernel::sum_of_squares(cd(k_p, 0.0), k_m);
    m.kr = std::max(k_p, k_m.real());
    m.beta = -k_m.imag();
    m.growth_below_km = -gamma_cut(k_m, cd(k_p, 0.0)).real();
    m.pole = sheet_pole(k_p, k_m, m.lam_p);
    double reach = std::max(k_p, std::abs(k_m));
    if (m.pole) {
        reach = std::max(reach, std::abs(m.lam_p));
        m.g_p_pole = gamma_cut(m.lam_p, cd(k_p, 0.0));
        m.g_m_pole = gamma_cut(m.lam_p, k_m);
        Family::residue(2.0 * m.lam_p, m.g_p_pole, m.g_m_pole, cd(k_p * k_p, 0.0), k_m * k_m,
                        m.ks2, m.lam_p, m.pole_residue);
    }
    m.X = zev_rules::head_extent(reach);
    // Where Re k_m lies far right of k_p, the first arch goes over k_p (and a
    // pole on the sheet, which then lies near it) alone.
    m.split = k_m.real() > 3.0 * k_p
                  ? std::max(2.0 * k_p,
                             m.pole ? zev_rules::head_extent(std::abs(m.lam_p)) : 0.0)
                  : m.X;
    return m;
}

// How close to the surface-plasmon resonance eps = -1 (k_m^2 = -k_p^2) the
// engine goes, in |1 + eps|. Approaching it, the pole of D runs off to
// infinity along the diagonal and the head must stretch over it; closer than
// about 1e-7 the arch route's rows lose digits without its estimate seeing
// it (3 % off at |1 + eps| = 2e-8, against mpmath), so the engine keeps a
// margin of a hundred.
inline constexpr double ZEV_RESONANCE_GAP = 1e-5;

// Whether k_m lies within ZEV_RESONANCE_GAP of the resonance eps = -1.
inline bool near_resonance(double k_p, const cd& k_m) {
    return std::abs(cd(k_p * k_p, 0.0) + k_m * k_m) <= ZEV_RESONANCE_GAP * (k_p * k_p);
}

// Finite, k_p > 0 and Re k_m > 0 >= Im k_m: every passive lower medium.
inline bool passive_media(double k_p, const cd& k_m) {
    if (!(std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag())))
        return false;
    return k_p > 0.0 && k_m.real() > 0.0 && k_m.imag() <= 0.0;
}

// Whether the fast engine takes these media: passive, and not near the
// resonance eps = -1.
inline bool fast_domain(double k_p, const cd& k_m) {
    return passive_media(k_p, k_m) && !near_resonance(k_p, k_m);
}

}  // namespace zev_fast
