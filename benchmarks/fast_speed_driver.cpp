// Timing driver for benchmarks/bench_fast_speed.py: the fast engine's
// zev_fast::fast_pair on sets of pairs, compiled from one set of headers (the
// script builds it once from this tree and once from an older commit's, with
// the module's flags), one thread. Where the engine is generic in its kernel
// family, the script defines ZEV_DRIVER_FAMILY as the family of the six
// kernels across the interface.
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

// The integrand at the nodes t of one panel (ZEV_NODES of them); returns
// one of its values.
double panel_integrand(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    zev_fast::NodeValues<6> out;
    zev_fast::integrand<Family>(pr, pc, t, out);
    return out.re[0][0] + out.mag[5][zev_fast::ZEV_NODES - 1];
}
#else
using zev_fast::Panel;

auto media(double k_p, const cd& k_m) { return zev_fast::media_of(k_p, k_m); }

auto pair_outcome(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                  Panel* panels) {
    return zev_fast::fast_pair(k_p, k_m, rho, z, zp, rtol, panels,
                               zev_fast::ZEV_FAST_MAX_PANELS);
}

double panel_integrand(const zev_fast::Pair& pr, const zev_fast::Piece& pc, const double* t) {
    cd out[zev_fast::ZEV_NODES][6];
    double mag[zev_fast::ZEV_NODES][6];
    for (int j = 0; j < zev_fast::ZEV_NODES; ++j) zev_fast::integrand(pr, pc, t[j], out[j], mag[j]);
    return out[0][0].real() + mag[zev_fast::ZEV_NODES - 1][5];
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

// Best time of `repeats` runs of f, in ns per node, with a sink that keeps
// the work alive.
template <class F>
double ns_per_node(const std::vector<Node>& nodes, int repeats, F f) {
    double best = 1e300, sink = 0.0;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = now();
        for (const Node& nd : nodes) sink += f(nd);
        best = std::min(best, now() - t0);
    }
    if (sink == 1.2345) std::puts("");
    return best * 1e9 / static_cast<double>(nodes.size());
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
            const zev_fast::Pair pr{sh.rho, g.z[i], g.zp[i], cd(g.k_p, 0.0), g.k_m,
                                    cd(g.k_p * g.k_p, 0.0), g.k_m * g.k_m, 0.0};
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

    // The parts of one evaluation over the final panels' nodes: the Bessel or
    // Hankel factor, the contour point with its roots, the kernel with its
    // exponential, and the whole integrand; ns per node (a node of two sides
    // counts its two kernels and factors).
    using namespace zev_fast;
    const int reps = 3;
    const double t_factor = ns_per_node(nodes, reps, [](const Node& nd) {
        Side sd[2];
        const int s = sides_at(nd.piece, nd.pair.k_p, nd.pair.k_m, nd.t, sd);
        double acc = 0.0;
        for (int q = 0; q < s; ++q) acc += factor_at(nd.piece, nd.pair.rho, sd[q].p).real();
        return acc;
    });
    const double t_roots = ns_per_node(nodes, reps, [](const Node& nd) {
        Side sd[2];
        const int s = sides_at(nd.piece, nd.pair.k_p, nd.pair.k_m, nd.t, sd);
        return sd[0].g_p.real() + sd[s - 1].g_m.real();
    });
    const double t_kernel = ns_per_node(nodes, reps, [](const Node& nd) {
        Side sd[2];
        const int s = sides_at(nd.piece, nd.pair.k_p, nd.pair.k_m, nd.t, sd);
        double acc = 0.0;
        for (int q = 0; q < s; ++q) {
            cd f[6];
            zev_kernel::six_from_roots(sd[q].p.lam, sd[q].g_p, sd[q].g_m, nd.pair.z, nd.pair.zp,
                                       nd.pair.kp2, nd.pair.km2, f, nd.pair.log_scale);
            acc += f[0].real();
        }
        return acc;
    });
    // The whole integrand a panel at a time, as the engine calls it: the
    // nodes come in panels of ZEV_NODES.
    double t_integrand = 1e300;
    {
        constexpr int N = zev_fast::ZEV_NODES;
        double sink = 0.0;
        for (int r = 0; r < reps; ++r) {
            const double t0 = now();
            for (std::size_t k = 0; k + N <= nodes.size(); k += N) {
                double t[N];
                for (int j = 0; j < N; ++j) t[j] = nodes[k + j].t;
                sink += panel_integrand(nodes[k].pair, nodes[k].piece, t);
            }
            t_integrand = std::min(t_integrand, now() - t0);
        }
        if (sink == 1.2345) std::puts("");
        t_integrand *= 1e9 / static_cast<double>(nodes.size());
    }
    // The factor and kernel timings include the points and roots they need.
    std::printf("profile %.2f %.2f %.2f %.2f\n", t_factor - t_roots, t_roots, t_kernel - t_roots,
                t_integrand);
    return 0;
}
