// Contour quadrature engine of the _near_interface_accel module, one header
// per family, each with its conventions and references:
// - _bessel_inline.hpp: complex Bessel J0 and J1;
// - _gauss_bisection_inline.hpp: Gauss panels with adaptive bisection;
// - _head_arch_inline.hpp: the head contour over the real spectral axis.
// All live in namespace zev_contour. Lengths are in the caller's unit; lambda
// and wavenumbers in its inverse. Integrands are small function objects whose
// const call operator overwrites NC complex values, shared read-only between
// threads; nothing here allocates.
#pragma once

#include "_bessel_inline.hpp"
#include "_gauss_bisection_inline.hpp"
#include "_head_arch_inline.hpp"
