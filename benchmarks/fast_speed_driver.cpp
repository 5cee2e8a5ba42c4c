// Timing driver for benchmarks/bench_fast_speed.py: the fast engine's
// zev_fast::fast_pair on sets of pairs, compiled from one set of headers (the
// script builds it once from this tree and once from an older commit's, with
// the module's flags), one thread. Where the engine is generic in its kernel
// family, the script defines ZEV_DRIVER_FAMILY as the family of the six
// kernels across the interface; where it forms a panel's nodes four lanes at
// a time, ZEV_DRIVER_LANES, and the parts are timed as that batch forms them.
//
// Usage: fast_speed_driver PAIRS ROWS rtol repeats
//   PAIRS  groups of float64: k_p, Re k_m, Im k_m, n, then n (rho, z, zp)
//   ROWS   written: per pair its six values (re, im) and kernel evaluations
// Prints one line per group: "seconds evaluations", seconds the best of
// `repeats` passes over the group. Then the profile of one evaluation by part
// over the nodes of every pair's final panels (ns per evaluation):
// "profile hankel_bessel roots kernel_exp integrand".
#include <chrono>
#include <cstdio>
#include <vector>

static thread_local long long driver_kernel_calls = 0;
#define ZEV_KERNEL_PROBE() (++driver_kernel_calls)

#include "_fast_engine_inline.hpp"
#ifdef ZEV_DRIVER_FAMILY
#include "_fast_families_inline.hpp"
#endif

namespace {

using cd = std::complex<double>;

// The engine's entries the driver calls, for either form of the engine.
#ifdef ZEV_DRIVER_FAMILY
using Family = ZEV_DRIVER_FAMILY;
using Panel = zev_fast::Panel<Family::NC>;

auto media(double k_p, const cd& k_m) { return zev_fast::media_of<Family>(k_p, k_m); }

auto pair_outcome(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                  Panel* panels) {
    return zev_fast::fast_pair<Family>(k_p, k_m, rho, z, zp, rtol, panels,
                                       zev_fast::ZEV_FAST_MAX_PANELS);
}
#else
using zev_fast::Panel;

auto media(double k_p, const cd& k_m) { return zev_fast::media_of(k_p, k_m); }

auto pair_outcome(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                  Panel* panels) {
    return zev_fast::fast_pair(k_p, k_m, rho, z, zp, rtol, panels,
                               zev_fast::ZEV_FAST_MAX_PANELS);
}
#endif

#ifdef ZEV_DRIVER_LANES
// The integrand at the nodes t of one panel (ZEV_NODES of them); returns
// one of its values.
double panel_integrand(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    zev_fast::NodeValues<6> out;
    zev_fast::integrand<Family>(pr, pc, t, out);
    return out.re[0][0] + out.mag[5][zev_fast::ZEV_NODES - 1];
}

// The parts of the integrand on one panel as its batch forms them, each given
// the inputs it takes: the points and roots (four lanes at a time); with
// them the Bessel or Hankel factors; with the roots the height factors and
// the kernel (four lanes at a time). Each returns a value that keeps the work
// alive.
struct Lanes {
    alignas(32) double lr[zev_fast::ZEV_LANES], li[zev_fast::ZEV_LANES];
    alignas(32) double gpr[zev_fast::ZEV_LANES], gpi[zev_fast::ZEV_LANES];
    alignas(32) double gmr[zev_fast::ZEV_LANES], gmi[zev_fast::ZEV_LANES];
    zev_fast::Point pts[zev_fast::ZEV_LANES];
    int lanes;
};

void panel_roots(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t,
                 Lanes& ln) {
    using namespace zev_fast;
    const bool two = pc.path == Path::CUT_M || pc.path == Path::KEY;
    ln.lanes = two ? ZEV_LANES : ZEV_NODE_LANES;
    for (int l = 0; l < ln.lanes; ++l) {
        ln.lr[l] = ln.li[l] = 0.0;
        ln.pts[l] = {0.0, 0.0};
    }
    for (int i = 0; i < ZEV_NODES; ++i) {
        Point p = point_on(pc, t[i]);
        for (int q = 0; q < (two ? 2 : 1); ++q) {
            const int l = q * ZEV_NODE_LANES + i;
            if (q == 1 && pc.path == Path::KEY) p.lam -= pc.height;
            ln.pts[l] = p;
            ln.lr[l] = p.lam.real();
            ln.li[l] = p.lam.imag();
        }
    }
    for (int l = 0; l < ln.lanes; l += 4) {
        gamma_fast4(ln.lr + l, ln.li + l, pr.k_p, ln.gpr + l, ln.gpi + l);
        gamma_fast4(ln.lr + l, ln.li + l, pr.k_m, ln.gmr + l, ln.gmi + l);
    }
}

double part_roots(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    Lanes ln;
    panel_roots(pr, pc, t, ln);
    return ln.gpr[0] + ln.gmi[zev_fast::ZEV_NODES - 1];
}

double part_factor(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    Lanes ln;
    panel_roots(pr, pc, t, ln);
    double fr[zev_fast::ZEV_LANES], fi[zev_fast::ZEV_LANES];
    zev_fast::factors_at(pc, pr.rho, ln.pts, ln.lanes, fr, fi);
    return ln.gpr[0] + fr[0] + fi[zev_fast::ZEV_NODES - 1];
}

double part_kernel(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    using namespace zev_fast;
    Lanes ln;
    panel_roots(pr, pc, t, ln);
    const C4 kp2(pr.kp2), km2(pr.km2), ks2(pr.ks2), scale(cd(pr.log_scale, 0.0));
    const R4 z{_mm256_set1_pd(pr.z)}, zp{_mm256_set1_pd(pr.zp)};
    __m256d acc = _mm256_setzero_pd();
    for (int l = 0; l < ln.lanes; l += 4) {
        const C4 lam(_mm256_load_pd(ln.lr + l), _mm256_load_pd(ln.li + l));
        const C4 g_p(_mm256_load_pd(ln.gpr + l), _mm256_load_pd(ln.gpi + l));
        const C4 g_m(_mm256_load_pd(ln.gmr + l), _mm256_load_pd(ln.gmi + l));
        const C4 w = zp * g_m - z * g_p - scale;
        C4 height;
        zev_sums::Lanes<4>::cexp(height.re, height.im, w.re, w.im);
        C4 f[6];
        Family::kernel(lam * (2.0 * height), g_p, g_m, kp2, km2, ks2, f);
        acc = _mm256_add_pd(acc, _mm256_add_pd(f[1].re, f[4].im));
    }
    alignas(32) double a[4];
    _mm256_store_pd(a, acc);
    return a[0] + a[3];
}
#else
// The integrand node by node, as an engine without the batch forms it.
double panel_integrand(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    cd out[zev_fast::ZEV_NODES][6];
    double mag[zev_fast::ZEV_NODES][6];
    for (int j = 0; j < zev_fast::ZEV_NODES; ++j) {
#ifdef ZEV_DRIVER_FAMILY
        zev_fast::integrand<Family>(pr, pc, t[j], out[j], mag[j]);
#else
        zev_fast::integrand(pr, pc, t[j], out[j], mag[j]);
#endif
    }
    return out[0][0].real() + mag[zev_fast::ZEV_NODES - 1][5];
}

// The parts of the integrand node by node, each with the points and roots
// it needs.
double part_roots(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    double acc = 0.0;
    for (int j = 0; j < zev_fast::ZEV_NODES; ++j) {
        zev_fast::Side sd[2];
        const int s = zev_fast::sides_at(pc, pr.k_p, pr.k_m, t[j], sd);
        acc += sd[0].g_p.real() + sd[s - 1].g_m.real();
    }
    return acc;
}

double part_factor(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    double acc = 0.0;
    for (int j = 0; j < zev_fast::ZEV_NODES; ++j) {
        zev_fast::Side sd[2];
        const int s = zev_fast::sides_at(pc, pr.k_p, pr.k_m, t[j], sd);
        for (int q = 0; q < s; ++q) acc += zev_fast::factor_at(pc, pr.rho, sd[q].p).real();
    }
    return acc;
}

double part_kernel(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    double acc = 0.0;
    for (int j = 0; j < zev_fast::ZEV_NODES; ++j) {
        zev_fast::Side sd[2];
        const int s = zev_fast::sides_at(pc, pr.k_p, pr.k_m, t[j], sd);
        for (int q = 0; q < s; ++q) {
            cd f[6];
            zev_kernel::six_from_roots(sd[q].p.lam, sd[q].g_p, sd[q].g_m, pr.z, pr.zp, pr.kp2,
                                       pr.km2, f, pr.log_scale);
            acc += f[0].real();
        }
    }
    return acc;
}
#endif

struct Group {
    double k_p;
    cd k_m;
    std::vector<double> rho, z, zp;
};

// One node of a final panel, as the integrand meets it.
struct Node {
    zev_fast::Pair pair;
    zev_fast::Piece piece;
    double t;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PAIRS ROWS rtol repeats\n", argv[0]);
        return 2;
    }
    const double rtol = std::atof(argv[3]);
    const int repeats = std::atoi(argv[4]);
    std::vector<Group> groups;
    {
        FILE* in = std::fopen(argv[1], "rb");
        double head[4];
        while (in && std::fread(head, sizeof(double), 4, in) == 4) {
            Group g{head[0], cd(head[1], head[2]), {}, {}, {}};
            for (long i = 0; i < static_cast<long>(head[3]); ++i) {
                double p[3];
                if (std::fread(p, sizeof(double), 3, in) != 3) return 3;
                g.rho.push_back(p[0]);
                g.z.push_back(p[1]);
                g.zp.push_back(p[2]);
            }
            groups.push_back(g);
        }
        if (in) std::fclose(in);
    }
    std::vector<Panel> panels(zev_fast::ZEV_FAST_MAX_PANELS);
    FILE* out = std::fopen(argv[2], "wb");
    std::vector<Node> nodes;
    for (const Group& g : groups) {
        const std::size_t n = g.rho.size();
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) {
            const double t0 = now();
            for (std::size_t i = 0; i < n; ++i)
                pair_outcome(g.k_p, g.k_m, g.rho[i], g.z[i], g.zp[i], rtol, panels.data());
            best = std::min(best, now() - t0);
        }
        long long evaluations = 0;
        for (std::size_t i = 0; i < n; ++i) {
            driver_kernel_calls = 0;
            const auto o =
                pair_outcome(g.k_p, g.k_m, g.rho[i], g.z[i], g.zp[i], rtol, panels.data());
            evaluations += driver_kernel_calls;
            double row[13];
            for (int c = 0; c < 6; ++c) {
                row[2 * c] = o.converged ? o.value[c].real() : NAN;
                row[2 * c + 1] = o.converged ? o.value[c].imag() : NAN;
            }
            row[12] = static_cast<double>(driver_kernel_calls);
            std::fwrite(row, sizeof(double), 13, out);
            // The pair as fast_pair builds it, and the nodes of its final panels.
            const auto m = media(g.k_p, g.k_m);
            const zev_fast::Shape sh =
                zev_fast::pair_shape(m, g.rho[i], g.z[i], g.zp[i], zev_fast::Route::AUTO, true);
#ifdef ZEV_DRIVER_FAMILY
            // the engine's own pair, k_p^2 + k_m^2 from its media
            const zev_fast::Pair pr{sh.rho, g.z[i], g.zp[i], cd(g.k_p, 0.0), g.k_m,
                                    cd(g.k_p * g.k_p, 0.0), g.k_m * g.k_m, m.ks2, 0.0};
#else
            const zev_fast::Pair pr{sh.rho, g.z[i], g.zp[i], cd(g.k_p, 0.0), g.k_m,
                                    cd(g.k_p * g.k_p, 0.0), g.k_m * g.k_m, 0.0};
#endif
            for (int q = 0; q < o.n_panels; ++q) {
                const Panel& p = panels[q];
                for (int j = 0; j < zev_fast::ZEV_NODES; ++j)
                    nodes.push_back({pr, o.contour.pieces[p.piece],
                                     0.5 * (p.a + p.b) + 0.5 * (p.b - p.a) * zev_fast::Rule::x[j]});
            }
        }
        std::printf("%.9g %lld\n", best, evaluations);
    }
    std::fclose(out);

    // The parts of one evaluation over the final panels' nodes, a panel at a
    // time: the Bessel or Hankel factor, the contour point with its roots, the
    // kernel with its exponential, and the whole integrand; ns per node (a
    // node of two sides counts its two kernels and factors).
    const int reps = 3;
    auto ns_per_node = [&](auto part) {
        constexpr int N = zev_fast::ZEV_NODES;
        double best = 1e300, sink = 0.0;
        for (int r = 0; r < reps; ++r) {
            const double t0 = now();
            for (std::size_t k = 0; k + N <= nodes.size(); k += N) {
                double t[N];
                for (int j = 0; j < N; ++j) t[j] = nodes[k + j].t;
                sink += part(nodes[k].pair, nodes[k].piece, t);
            }
            best = std::min(best, now() - t0);
        }
        if (sink == 1.2345) std::puts("");
        return best * 1e9 / static_cast<double>(nodes.size());
    };
    const double t_factor = ns_per_node(part_factor);
    const double t_roots = ns_per_node(part_roots);
    const double t_kernel = ns_per_node(part_kernel);
    const double t_integrand = ns_per_node(panel_integrand);
    // The factor and kernel timings include the points and roots they need.
    std::printf("profile %.2f %.2f %.2f %.2f\n", t_factor - t_roots, t_roots, t_kernel - t_roots,
                t_integrand);
    return 0;
}
