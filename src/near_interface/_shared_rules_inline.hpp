// Rules both extension modules follow, each stated once: the value of pi,
// where the head of a contour ends, how high its arch rises, and how the
// member sums of a column rule read and block its nodes.
//
// Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace zev_rules {

// pi, correctly rounded: the one value every contour and series uses.
inline constexpr double ZEV_PI = 3.141592653589793;

// The head of a contour ends 10 % right of the furthest point it passes over
// (branch points, a pole on the sheet), so that the arch comes down to the
// real axis clear of them.
inline double head_extent(double k) { return 1.1 * k; }

// Height H of the head arch lambda(t) = t + i H sin(pi t / a), 0 <= t <= a:
// J0(lambda rho) grows like e^{Im lambda rho}, so rho H = detour, with rho
// taken as at least 1e-12; clamped to at most 0.35 a and reach, then to at
// least 1e-6 a. A NaN rho counts as 1e-12.
inline double head_arch_height(double a, double rho, double detour,
                               double reach = std::numeric_limits<double>::infinity()) {
    return std::fmax(1e-6 * a,
                     std::fmin(std::fmin(detour / std::fmax(rho, 1e-12), 0.35 * a), reach));
}

// Nodes per block of a direct member sum: the exponentials of a block are
// formed once and reused by all six components, and a block whose exponents
// all lie below ZEV_EXP_ZERO is skipped.
inline constexpr std::size_t ZEV_SUM_BLOCK = 64;

// exp(x) is exactly 0 in double precision for x below -746 (the smallest
// subnormal is about e^-744.4).
inline constexpr double ZEV_EXP_ZERO = -746.0;

// A column rule as the member sums read it: per node k the roots g_p and g_m
// (real and imaginary parts) and the six height-independent factors,
// component-major (fr[c K + k] for K nodes), so that one component's block is
// contiguous.
struct NodeFactors {
    std::vector<double> gpr, gpi, gmr, gmi, fr, fi;
};

}  // namespace zev_rules
