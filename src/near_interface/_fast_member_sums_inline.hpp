// Member sums of a column rule: the NC integrals of a member (z, zp) are
//     I_c(z, zp) = sum_n F_c[n] exp(g_m[n] zp - g_p[n] z)
// over the rule's nodes n, with F_c the height-independent factors (weight,
// Jacobian, Bessel or Hankel factor and kernel without its height factor).
// Every routine takes the component count NC of the kernel family as a
// template parameter; the GEMM's register blocking is sized for six.
// Two ways to form them:
// - direct: per member, one complex exponential per node (libmvec's vector
//   exp, cos and sin);
// - GEMM: exp(g_m zp - g_p z) = exp(-g_p z) exp(g_m zp), so with
//   A[i, n] = exp(-g_p[n] z_i) over the distinct z and B[j, n] =
//   exp(g_m[n] zp_j) over the distinct zp, all combinations are
//   A diag(F_c) B^T: per distinct z a row P_c[n] = F_c[n] A[i, n] and a
//   register-blocked complex product with B. Both factors have modulus <= 1
//   where Re g >= 0 (the principal sheet), so nothing overflows.
//
// Vector width: 4 lanes (AVX2, FMA) always; 8 lanes (AVX-512) where the CPU
// has it, chosen at run time. The build targets x86-64-v3, so the 8-lane code
// lives in functions with target("avx512f") that flatten the shared templates
// into themselves: the templates are compiled only once they are inlined
// there, and the 8-lane operations never run on an AVX2-only CPU.
//
// Node counts are padded to a multiple of ZEV_PAD with nodes whose factors
// are zero, so that no loop has a remainder.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "_fast_lanes_inline.hpp"
#include "_shared_rules_inline.hpp"

namespace zev_sums {

using cd = std::complex<double>;
using zev_rules::ZEV_EXP_ZERO;
using zev_rules::ZEV_SUM_BLOCK;

// Node counts are multiples of this (the widest vector).
inline constexpr std::size_t ZEV_PAD = 8;

// The vector operations of one width. Results come back through references:
// a vector returned by value from a function compiled without AVX-512 would
// change the ABI.
template <int W>
struct Lanes;

template <>
struct Lanes<4> {
    using v = __m256d;
    static void zero(v& x) { x = _mm256_setzero_pd(); }
    static void load(v& x, const double* p) { x = _mm256_loadu_pd(p); }
    static void bcast(v& x, double s) { x = _mm256_set1_pd(s); }
    static void store(double* p, const v& x) { _mm256_storeu_pd(p, x); }
    static void mul(v& x, const v& a, const v& b) { x = _mm256_mul_pd(a, b); }
    static void fma(v& acc, const v& a, const v& b) { acc = _mm256_fmadd_pd(a, b, acc); }
    static void fnma(v& acc, const v& a, const v& b) { acc = _mm256_fnmadd_pd(a, b, acc); }
    static void cexp(v& re, v& im, const v& x, const v& y) {
        const v e = _ZGVdN4v_exp(x);
        re = _mm256_mul_pd(e, _ZGVdN4v_cos(y));
        im = _mm256_mul_pd(e, _ZGVdN4v_sin(y));
    }
};

template <>
struct Lanes<8> {
    using v = __m512d;
    __attribute__((target("avx512f"))) static void zero(v& x) { x = _mm512_setzero_pd(); }
    __attribute__((target("avx512f"))) static void load(v& x, const double* p) {
        x = _mm512_loadu_pd(p);
    }
    __attribute__((target("avx512f"))) static void bcast(v& x, double s) {
        x = _mm512_set1_pd(s);
    }
    __attribute__((target("avx512f"))) static void store(double* p, const v& x) {
        _mm512_storeu_pd(p, x);
    }
    __attribute__((target("avx512f"))) static void mul(v& x, const v& a, const v& b) {
        x = _mm512_mul_pd(a, b);
    }
    __attribute__((target("avx512f"))) static void fma(v& acc, const v& a, const v& b) {
        acc = _mm512_fmadd_pd(a, b, acc);
    }
    __attribute__((target("avx512f"))) static void fnma(v& acc, const v& a, const v& b) {
        acc = _mm512_fnmadd_pd(a, b, acc);
    }
    __attribute__((target("avx512f"))) static void cexp(v& re, v& im, const v& x, const v& y) {
        const v e = _ZGVeN8v_exp(x);
        re = _mm512_mul_pd(e, _ZGVeN8v_cos(y));
        im = _mm512_mul_pd(e, _ZGVeN8v_sin(y));
    }
};

// The widest vector this CPU runs.
inline int best_width() { return __builtin_cpu_supports("avx512f") ? 8 : 4; }

// The rule of a column as the sums read it (zev_rules::NodeFactors) and its
// node count K, a multiple of ZEV_PAD.
struct Nodes : zev_rules::NodeFactors {
    std::size_t K = 0;
};

// Sets the node count to K rounded up to ZEV_PAD, with room for NC factors
// per node; the padding nodes have g = 0 and zero factors, so they add
// nothing.
template <int NC>
inline void resize_nodes(Nodes& nd, std::size_t K) {
    nd.K = (K + ZEV_PAD - 1) / ZEV_PAD * ZEV_PAD;
    for (auto* a : {&nd.gpr, &nd.gpi, &nd.gmr, &nd.gmi}) a->assign(nd.K, 0.0);
    nd.fr.assign(NC * nd.K, 0.0);
    nd.fi.assign(NC * nd.K, 0.0);
}

// ------------------------------------------------------------ direct sums

// One member's NC integrals, one complex exponential per node.
template <int W, int NC>
void direct_member_w(const Nodes& nd, double z, double zp, cd* out) {
    using L = Lanes<W>;
    using v = typename L::v;
    const std::size_t K = nd.K;
    v accr[NC], acci[NC];
    for (int c = 0; c < NC; ++c) {
        L::zero(accr[c]);
        L::zero(acci[c]);
    }
    v vz, vzp;
    L::bcast(vz, z);
    L::bcast(vzp, zp);
    // Invariant: accr/acci hold, lane-wise, the sums over the blocks before k0.
    for (std::size_t k0 = 0; k0 < K; k0 += ZEV_SUM_BLOCK) {
        const std::size_t nb = std::min(ZEV_SUM_BLOCK, K - k0);
        double amax = -std::numeric_limits<double>::infinity();
        for (std::size_t j = k0; j < k0 + nb; ++j) {
            const double a = zp * nd.gmr[j] - z * nd.gpr[j];
            if (a > amax) amax = a;  // strict: a NaN exponent never raises it
        }
        if (amax < ZEV_EXP_ZERO) continue;
        for (std::size_t j = k0; j < k0 + nb; j += W) {
            v x, y, t, er, ei;
            L::load(t, &nd.gmr[j]);
            L::mul(x, vzp, t);
            L::load(t, &nd.gpr[j]);
            L::fnma(x, vz, t);
            L::load(t, &nd.gmi[j]);
            L::mul(y, vzp, t);
            L::load(t, &nd.gpi[j]);
            L::fnma(y, vz, t);
            L::cexp(er, ei, x, y);
            for (int c = 0; c < NC; ++c) {
                v fr, fi;
                L::load(fr, &nd.fr[c * K + j]);
                L::load(fi, &nd.fi[c * K + j]);
                L::fma(accr[c], fr, er);
                L::fnma(accr[c], fi, ei);
                L::fma(acci[c], fr, ei);
                L::fma(acci[c], fi, er);
            }
        }
    }
    for (int c = 0; c < NC; ++c) {
        alignas(64) double r[W], i[W];
        L::store(r, accr[c]);
        L::store(i, acci[c]);
        double sr = 0.0, si = 0.0;
        for (int l = 0; l < W; ++l) {
            sr += r[l];
            si += i[l];
        }
        out[c] = cd(sr, si);
    }
}

template <int NC>
__attribute__((flatten)) inline void direct_member_4(const Nodes& nd, double z, double zp,
                                                     cd* out) {
    direct_member_w<4, NC>(nd, z, zp, out);
}

template <int NC>
__attribute__((target("avx512f"), flatten)) inline void direct_member_8(const Nodes& nd,
                                                                        double z, double zp,
                                                                        cd* out) {
    direct_member_w<8, NC>(nd, z, zp, out);
}

template <int NC>
inline void direct_member(int width, const Nodes& nd, double z, double zp, cd* out) {
    if (width == 8)
        direct_member_8<NC>(nd, z, zp, out);
    else
        direct_member_4<NC>(nd, z, zp, out);
}

// ------------------------------------------------------------------ GEMM

// exp(h g[n]) for the K nodes of one root (real and imaginary parts).
template <int W>
void exp_row_w(const double* gr, const double* gi, double h, std::size_t K, double* outr,
               double* outi) {
    using L = Lanes<W>;
    using v = typename L::v;
    v vh;
    L::bcast(vh, h);
    for (std::size_t n = 0; n < K; n += W) {
        v x, y, t, er, ei;
        L::load(t, gr + n);
        L::mul(x, vh, t);
        L::load(t, gi + n);
        L::mul(y, vh, t);
        L::cexp(er, ei, x, y);
        L::store(outr + n, er);
        L::store(outi + n, ei);
    }
}

// Members per block of B: NV vectors of W lanes. Eight lanes take two
// vectors (24 accumulators of 32 registers), four lanes one (12 of 16).
template <int W>
inline constexpr int ZEV_NV = W == 8 ? 2 : 1;

// Distinct z per GEMM unit: the packed B is read once per this many rows.
inline constexpr std::size_t ZEV_GEMM_ROWS = 8;

// Nodes per chunk of the GEMM: one chunk of a B block (256 x 16 complex
// numbers, 64 KB at 8 lanes) and of the unit's P rows (192 KB) stay in the L2
// cache while the unit's rows pass over them.
inline constexpr std::size_t ZEV_GEMM_CHUNK = 256;

// One tile: the NC sums over nodes [0, kc) for one row P (P[2 NC n + 2 c] and
// P[2 NC n + 2 c + 1] the real and imaginary parts of F_c[n] A[i, n]) against
// one block of JB = W NV members of the packed B (per node JB real parts,
// then JB imaginary parts), added to acc (per component, JB real parts then
// JB imaginary parts; overwritten instead when first).
template <int W, int NC>
void gemm_tile_w(std::size_t kc, const double* P, const double* Bp, double* acc, bool first) {
    static_assert(NC == 6, "the tile's accumulators are counted for six components");
    using L = Lanes<W>;
    using v = typename L::v;
    constexpr int NV = ZEV_NV<W>, JB = W * NV;
    v cr[NC][NV], ci[NC][NV];
    for (int c = 0; c < NC; ++c)
        for (int u = 0; u < NV; ++u) {
            if (first) {
                L::zero(cr[c][u]);
                L::zero(ci[c][u]);
            } else {
                L::load(cr[c][u], acc + c * 2 * JB + u * W);
                L::load(ci[c][u], acc + c * 2 * JB + JB + u * W);
            }
        }
    for (std::size_t n = 0; n < kc; ++n) {
        const double* b = Bp + n * 2 * JB;
        const double* p = P + 2 * NC * n;
        v br[NV], bi[NV];
        for (int u = 0; u < NV; ++u) {
            L::load(br[u], b + u * W);
            L::load(bi[u], b + JB + u * W);
        }
        for (int c = 0; c < NC; ++c) {
            v pr, pi;
            L::bcast(pr, p[2 * c]);
            L::bcast(pi, p[2 * c + 1]);
            for (int u = 0; u < NV; ++u) {
                L::fma(cr[c][u], pr, br[u]);
                L::fnma(cr[c][u], pi, bi[u]);
                L::fma(ci[c][u], pr, bi[u]);
                L::fma(ci[c][u], pi, br[u]);
            }
        }
    }
    for (int c = 0; c < NC; ++c)
        for (int u = 0; u < NV; ++u) {
            L::store(acc + c * 2 * JB + u * W, cr[c][u]);
            L::store(acc + c * 2 * JB + JB + u * W, ci[c][u]);
        }
}

// The packed B of a column: exp(g_m zp_j) for the distinct zp, in blocks of
// JB members (the last padded with zeros), per block K nodes of JB real
// parts then JB imaginary parts.
struct PackedB {
    int width = 4;
    std::size_t n_blocks = 0;
    std::vector<double> data;
};

// Work space of the GEMM: a row of exponentials, the P rows and the tile
// accumulators of one unit.
struct GemmRows {
    std::vector<double> ar, ai, P, acc;
};

template <int W>
void pack_b_w(const Nodes& nd, const double* zps, std::size_t nzp, PackedB& pb,
              GemmRows& ws) {
    constexpr std::size_t JB = W * ZEV_NV<W>;
    const std::size_t K = nd.K;
    pb.width = W;
    pb.n_blocks = (nzp + JB - 1) / JB;
    pb.data.assign(pb.n_blocks * K * 2 * JB, 0.0);
    ws.ar.resize(K);
    ws.ai.resize(K);
    for (std::size_t j = 0; j < nzp; ++j) {
        exp_row_w<W>(nd.gmr.data(), nd.gmi.data(), zps[j], K, ws.ar.data(), ws.ai.data());
        double* blk = pb.data.data() + (j / JB) * K * 2 * JB + j % JB;
        for (std::size_t n = 0; n < K; ++n) {
            blk[n * 2 * JB] = ws.ar[n];
            blk[n * 2 * JB + JB] = ws.ai[n];
        }
    }
}

// Rows z[0 .. nr-1] (nr <= ZEV_GEMM_ROWS) of the GEMM: the NC sums of
// (z[r], zp_j) for every distinct zp_j, written to out[(r * NC + c) * ldr + j]
// (ldr >= nzp). The result of a row does not depend on the others.
template <int W, int NC>
void gemm_rows_w(const Nodes& nd, const double* z, std::size_t nr, const PackedB& pb,
                 std::size_t nzp, GemmRows& ws, cd* out, std::size_t ldr) {
    constexpr std::size_t JB = W * ZEV_NV<W>, row = 2 * NC;
    const std::size_t K = nd.K, tile = row * JB;
    ws.ar.resize(K);
    ws.ai.resize(K);
    ws.P.resize(nr * row * K);
    ws.acc.resize(nr * pb.n_blocks * tile);
    for (std::size_t r = 0; r < nr; ++r) {
        exp_row_w<W>(nd.gpr.data(), nd.gpi.data(), -z[r], K, ws.ar.data(), ws.ai.data());
        double* P = ws.P.data() + r * row * K;
        for (int c = 0; c < NC; ++c) {
            const double* fr = nd.fr.data() + c * K;
            const double* fi = nd.fi.data() + c * K;
            for (std::size_t n = 0; n < K; ++n) {
                P[row * n + 2 * c] = fr[n] * ws.ar[n] - fi[n] * ws.ai[n];
                P[row * n + 2 * c + 1] = fr[n] * ws.ai[n] + fi[n] * ws.ar[n];
            }
        }
    }
    // Invariant: after chunk k0, acc holds every tile's sums over nodes
    // [0, k0 + kc).
    for (std::size_t k0 = 0; k0 < K; k0 += ZEV_GEMM_CHUNK) {
        const std::size_t kc = std::min(ZEV_GEMM_CHUNK, K - k0);
        for (std::size_t b = 0; b < pb.n_blocks; ++b) {
            const double* Bp = pb.data.data() + (b * K + k0) * 2 * JB;
            for (std::size_t r = 0; r < nr; ++r)
                gemm_tile_w<W, NC>(kc, ws.P.data() + (r * K + k0) * row, Bp,
                               ws.acc.data() + (r * pb.n_blocks + b) * tile, k0 == 0);
        }
    }
    for (std::size_t r = 0; r < nr; ++r)
        for (std::size_t b = 0; b < pb.n_blocks; ++b) {
            const double* acc = ws.acc.data() + (r * pb.n_blocks + b) * tile;
            const std::size_t j0 = b * JB, nj = std::min(JB, nzp - j0);
            for (int c = 0; c < NC; ++c)
                for (std::size_t u = 0; u < nj; ++u)
                    out[(r * NC + c) * ldr + j0 + u] =
                        cd(acc[c * 2 * JB + u], acc[c * 2 * JB + JB + u]);
        }
}

__attribute__((flatten)) inline void pack_b_4(const Nodes& nd, const double* zps,
                                              std::size_t nzp, PackedB& pb, GemmRows& ws) {
    pack_b_w<4>(nd, zps, nzp, pb, ws);
}

__attribute__((target("avx512f"), flatten)) inline void pack_b_8(const Nodes& nd,
                                                                 const double* zps,
                                                                 std::size_t nzp, PackedB& pb,
                                                                 GemmRows& ws) {
    pack_b_w<8>(nd, zps, nzp, pb, ws);
}

template <int NC>
__attribute__((flatten)) inline void gemm_rows_4(const Nodes& nd, const double* z,
                                                 std::size_t nr, const PackedB& pb,
                                                 std::size_t nzp, GemmRows& ws, cd* out,
                                                 std::size_t ldr) {
    gemm_rows_w<4, NC>(nd, z, nr, pb, nzp, ws, out, ldr);
}

template <int NC>
__attribute__((target("avx512f"), flatten)) inline void gemm_rows_8(
    const Nodes& nd, const double* z, std::size_t nr, const PackedB& pb, std::size_t nzp,
    GemmRows& ws, cd* out, std::size_t ldr) {
    gemm_rows_w<8, NC>(nd, z, nr, pb, nzp, ws, out, ldr);
}

// B packed for the given width (4 or 8). May throw std::bad_alloc.
inline void pack_b(int width, const Nodes& nd, const double* zps, std::size_t nzp,
                   PackedB& pb, GemmRows& ws) {
    if (width == 8)
        pack_b_8(nd, zps, nzp, pb, ws);
    else
        pack_b_4(nd, zps, nzp, pb, ws);
}

// GEMM rows at the width B was packed for. May throw std::bad_alloc.
template <int NC>
inline void gemm_rows(const Nodes& nd, const double* z, std::size_t nr, const PackedB& pb,
                      std::size_t nzp, GemmRows& ws, cd* out, std::size_t ldr) {
    if (pb.width == 8)
        gemm_rows_8<NC>(nd, z, nr, pb, nzp, ws, out, ldr);
    else
        gemm_rows_4<NC>(nd, z, nr, pb, nzp, ws, out, ldr);
}

}  // namespace zev_sums
