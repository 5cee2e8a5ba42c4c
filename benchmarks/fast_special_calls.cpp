// ns per call of the fast engine's own J0, H0^(1) and vertical wavenumber
// against the general routines they replace in its hot loop (xsf's
// cyl_hankel_1, zev_contour::bessel_j0_j1x, zev_branch::gamma_cut), on fixed
// samples of each range; one thread. Built and run by bench_fast_speed.py.
// Prints "name range general own" lines.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <xsf/bessel.h>

#include "_fast_engine_inline.hpp"

namespace {

using cd = std::complex<double>;

// Best of five passes over the sample, ns per call.
template <class F>
double ns_per_call(const std::vector<cd>& xs, F f) {
    double best = 1e300;
    cd sink = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const cd& x : xs) sink += f(x);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    if (sink.real() == 1.2345) std::puts("");
    return best / static_cast<double>(xs.size());
}

}  // namespace

int main() {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto sample = [&](auto draw) {
        std::vector<cd> xs(8192);
        for (cd& x : xs) x = draw();
        return xs;
    };
    // |x| uniform in [r0, r1), arg x uniform in the first quadrant.
    const double bands[][2] = {{0.05, 1.5}, {1.5, 8.0}, {8.0, 16.0}, {16.0, 25.0}, {25.0, 100.0}};
    for (const auto& b : bands) {
        const auto xs = sample([&] {
            return std::polar(b[0] + (b[1] - b[0]) * u(gen), 0.5 * zev_rules::ZEV_PI * u(gen));
        });
        std::printf("H0 %g-%g %.1f %.1f\n", b[0], b[1],
                    ns_per_call(xs, [](const cd& x) { return xsf::cyl_hankel_1(0.0, x); }),
                    ns_per_call(xs, [](const cd& x) { return zev_fast::hankel0(x, 1.0); }));
    }
    // Re x uniform in [0, r1), Im x in [0, 1): the head pieces.
    for (const double r1 : {8.0, 16.0, 60.0}) {
        const auto xs = sample([&] { return cd(r1 * u(gen), u(gen)); });
        std::printf("J0 0-%g %.1f %.1f\n", r1, ns_per_call(xs, [](const cd& x) {
                        cd j0, j1x;
                        zev_contour::bessel_j0_j1x(x, j0, j1x);
                        return j0;
                    }),
                    ns_per_call(xs, [](const cd& x) { return zev_fast::bessel_j0(x); }));
    }
    const cd k(6.28, -0.3);
    const auto lams = sample([&] { return cd(30.0 * u(gen), 30.0 * (u(gen) - 0.5)); });
    std::printf("gamma lam-in-30x30 %.1f %.1f\n",
                ns_per_call(lams, [&](const cd& x) { return zev_branch::gamma_cut(x, k); }),
                ns_per_call(lams, [&](const cd& x) { return zev_fast::gamma_fast(x, k); }));
    return 0;
}
