// Contour quadrature engine: complex Bessel J0 and J1 (_bessel_inline.hpp),
// Gauss panels with adaptive bisection (_gauss_bisection_inline.hpp), and the
// head contour over the real spectral axis (_head_arch_inline.hpp), all in
// namespace zev_contour.
//
// Conventions
// - Lengths are in the caller's unit; lambda and wavenumbers in its inverse.
// - An integrand is a small function object whose const call operator
//   overwrites NC complex values. A parameter integrand takes a real t, a
//   spectral integrand a complex lambda; HeadWrap and TailWrap turn the second
//   into the first. Integrands are shared read-only between threads.
// - Gauss rule: gx, gw hold ng nodes and weights on [-1, 1]; an interval
//   [z0, z1] uses nodes mid + half gx[i] and weights half gw[i].
// - Numerics never report errors: NaN in gives NaN out. Running maxima are
//   replaced only when a new value is strictly greater, so a NaN never raises
//   them (and never fails a convergence test that has already passed).
// - Nothing here allocates; every loop has a fixed bound.
//
// References: DLMF 10.8.1 (power series), 10.17.1-10.17.4 (Hankel's
// asymptotic expansion), 10.23.3 with 10.6.1 (Miller's backward recurrence
// normalised by J0 + 2 sum J_2k = 1).
#pragma once

#include "_bessel_inline.hpp"
#include "_gauss_bisection_inline.hpp"
#include "_head_arch_inline.hpp"
