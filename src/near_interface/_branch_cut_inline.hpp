// The vertical wavenumber gamma = (lambda^2 - k^2)^(1/2) and its branch.
//
// Convention: gamma is the product of two principal square roots,
//     gamma(lambda, k) = sqrt(i (k + lambda)) * sqrt(-i (lambda - k)),
// with no sign correction. This puts the two branch cuts on vertical
// half-lines, lambda = k - i s (straight down from k) and lambda = -k + i s
// (straight up from -k), s >= 0, and gives:
//   gamma^2 = lambda^2 - k^2,  gamma(0) = i k,  gamma(-lambda) = gamma(lambda);
//   for real k > 0 and real lambda: i sqrt(k^2 - lambda^2) inside |lambda| < k,
//   +sqrt(lambda^2 - k^2) outside;
//   for Im k < 0 the real axis crosses no cut and Re gamma > 0 on it.
// Both the six-point path and the column path take gamma from here alone.
#pragma once

#include <complex>

namespace zev_branch {

using cd = std::complex<double>;

inline constexpr cd ZEV_BRANCH_J{0.0, 1.0};

inline cd gamma_cut(const cd& lam, const cd& k) {
    const cd s1 = std::sqrt((k + lam) * ZEV_BRANCH_J);
    const cd s2 = std::sqrt((lam - k) * (-ZEV_BRANCH_J));
    return s1 * s2;
}

}  // namespace zev_branch
