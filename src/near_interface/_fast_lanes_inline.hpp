// Complex numbers on four lanes (AVX2): the type the fast engine's kernel
// families are instantiated with to form a panel's nodes four at a time. The
// families' kernels are templates on their complex type; with std::complex
// they are the scalar kernels the column rules use, with C4 the same
// formulas lane by lane.
//
// Conventions
// - A product is (ar br - ai bi, ar bi + ai br), each part one multiply and
//   one fused multiply-add; unlike std::complex it does not recover an
//   infinite product from NaN parts (the engine's values are finite, or NaN
//   from NaN input, which stays NaN).
// - zev_reciprocal is Smith's method, as zev_kernel's scalar one, with both
//   of its branches formed and the lane's taken, so that no lane branches.
// - Comparisons give a lane mask R4 (all bits set where true), which
//   zev_pick uses to choose between two values per lane.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>

#include "_kernel_inline.hpp"

// glibc's libmvec (linked as mvec): the 4-lane AVX2 and 8-lane AVX-512
// variants of exp, cos and sin, each within 4 ulp.
extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_exp(__m512d);
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_cos(__m512d);
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_sin(__m512d);
}

namespace zev_fast {

using zev_kernel::zev_reciprocal;

// Real numbers, or lane masks, on four lanes.
struct R4 {
    __m256d v;
};

// Complex numbers on four lanes.
struct C4 {
    __m256d re, im;

    C4() = default;
    C4(__m256d r, __m256d i) : re(r), im(i) {}
    // A value on every lane.
    explicit C4(const std::complex<double>& c)
        : re(_mm256_set1_pd(c.real())), im(_mm256_set1_pd(c.imag())) {}
};

inline C4 operator+(const C4& a, const C4& b) {
    return {_mm256_add_pd(a.re, b.re), _mm256_add_pd(a.im, b.im)};
}

inline C4 operator-(const C4& a, const C4& b) {
    return {_mm256_sub_pd(a.re, b.re), _mm256_sub_pd(a.im, b.im)};
}

inline C4 operator-(const C4& a) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return {_mm256_xor_pd(a.re, sign), _mm256_xor_pd(a.im, sign)};
}

inline C4 operator*(const C4& a, const C4& b) {
    return {_mm256_fmsub_pd(a.re, b.re, _mm256_mul_pd(a.im, b.im)),
            _mm256_fmadd_pd(a.re, b.im, _mm256_mul_pd(a.im, b.re))};
}

inline C4 operator*(double s, const C4& a) {
    const __m256d v = _mm256_set1_pd(s);
    return {_mm256_mul_pd(v, a.re), _mm256_mul_pd(v, a.im)};
}

inline R4 operator+(const R4& a, const R4& b) { return {_mm256_add_pd(a.v, b.v)}; }

inline R4 operator-(const R4& a, const R4& b) { return {_mm256_sub_pd(a.v, b.v)}; }

inline R4 operator*(const R4& a, const R4& b) { return {_mm256_mul_pd(a.v, b.v)}; }

inline R4 operator*(double s, const R4& a) { return {_mm256_mul_pd(_mm256_set1_pd(s), a.v)}; }

// A real factor on both parts of each lane.
inline C4 operator*(const R4& s, const C4& a) {
    return {_mm256_mul_pd(s.v, a.re), _mm256_mul_pd(s.v, a.im)};
}

inline R4 operator<=(const R4& a, const R4& b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ)}; }

// |re| + |im| per lane.
inline R4 zev_l1(const C4& a) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return {_mm256_add_pd(_mm256_andnot_pd(sign, a.re), _mm256_andnot_pd(sign, a.im))};
}

// a where the mask is set, else b.
inline C4 zev_pick(const R4& mask, const C4& a, const C4& b) {
    return {_mm256_blendv_pd(b.re, a.re, mask.v), _mm256_blendv_pd(b.im, a.im, mask.v)};
}

// 1 / v by Smith's method, scaled by the larger part of each lane.
inline C4 zev_reciprocal(const C4& v) {
    const __m256d sign = _mm256_set1_pd(-0.0), one = _mm256_set1_pd(1.0);
    const __m256d a = v.re, b = v.im;
    const __m256d re_larger =
        _mm256_cmp_pd(_mm256_andnot_pd(sign, a), _mm256_andnot_pd(sign, b), _CMP_GE_OQ);
    // |a| >= |b|: r = b / a, d = 1 / (a + b r), 1 / v = (d, -r d);
    // else:       r = a / b, d = 1 / (a r + b), 1 / v = (r d, -d).
    const __m256d num = _mm256_blendv_pd(a, b, re_larger);
    const __m256d den = _mm256_blendv_pd(b, a, re_larger);
    const __m256d r = _mm256_div_pd(num, den);
    const __m256d d = _mm256_div_pd(one, _mm256_fmadd_pd(num, r, den));
    const __m256d rd = _mm256_mul_pd(r, d);
    return {_mm256_blendv_pd(rd, d, re_larger),
            _mm256_xor_pd(_mm256_blendv_pd(d, rd, re_larger), sign)};
}

// sqrt(v) per lane for Re v >= 0 and |v|^2 = n2 in range, as
// zev_sqrt_in_range takes it there: t = sqrt((|v| + Re v) / 2), (t, Im v / 2t).
inline C4 zev_sqrt_right(const C4& v, const R4& n2) {
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d t =
        _mm256_sqrt_pd(_mm256_mul_pd(half, _mm256_add_pd(_mm256_sqrt_pd(n2.v), v.re)));
    return {t, _mm256_div_pd(_mm256_mul_pd(half, v.im), t)};
}

// |re| + |im|: at most sqrt(2) above the modulus and never below it, so the
// error estimates built from it stay on the safe side, at a fraction of the
// cost of hypot.
inline double zev_l1(const std::complex<double>& v) {
    return std::fabs(v.real()) + std::fabs(v.imag());
}

inline std::complex<double> zev_pick(bool mask, const std::complex<double>& a,
                                     const std::complex<double>& b) {
    return mask ? a : b;
}

}  // namespace zev_fast
