// Test-only extension: compiles the fast engine's headers as the module does
// and exposes one pair's integration with the route forced, so that tests can
// compare contours (Cauchy's theorem) and count evaluations. Built only with
// -DNEAR_INTERFACE_PROBE=ON and never part of a release wheel.

// Counts kernel evaluations of the calling thread.
static thread_local long long probe_kernel_calls = 0;
#define ZEV_KERNEL_PROBE() (++probe_kernel_calls)

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "_fast_columns_inline.hpp"
#include "_fast_engine_inline.hpp"
#include "_fast_families_inline.hpp"
#include "_fast_member_sums_inline.hpp"

namespace py = pybind11;

namespace {

using cd = std::complex<double>;
using farray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using zev_fast::Across;
constexpr int NC = Across::NC;

// route: 0 automatic, 1 arch and rays, 2 branch cuts; steepest: rays at the
// steepest-descent angle (else at 45 degrees); the pair's heights as the
// entries take them for family Family.
template <class Family>
py::dict pair_of(double k_p, cd k_m, double rho, double z, double zp, double rtol, int route,
                 bool steepest, int cap) {
    std::vector<zev_fast::Panel<NC>> panels(cap);
    probe_kernel_calls = 0;
    const zev_fast::Heights h = Family::heights(z, zp);
    const zev_fast::Outcome<NC> o =
        zev_fast::fast_pair<Family>(k_p, k_m, rho, h.z, h.zp, rtol, panels.data(), cap,
                                    static_cast<zev_fast::Route>(route), steepest);
    py::array_t<cd> vals(6);
    py::array_t<double> errs(6);
    for (int c = 0; c < 6; ++c) {
        vals.mutable_data()[c] = o.value[c];
        errs.mutable_data()[c] = o.err[c];
    }
    py::dict d;
    d["values"] = vals;
    d["errors"] = errs;
    d["evaluations"] = o.evaluations;
    d["kernel_calls"] = probe_kernel_calls;
    d["converged"] = o.converged;
    // The final panels as (piece, path, a, b) and the pieces' paths, to see
    // where a pair spends its evaluations.
    py::list final_panels;
    for (int i = 0; i < o.n_panels; ++i)
        final_panels.append(py::make_tuple(panels[i].piece,
                                           static_cast<int>(o.contour.pieces[panels[i].piece].path),
                                           panels[i].a, panels[i].b));
    d["panels"] = final_panels;
    return d;
}

py::dict fast_pair(double k_p, cd k_m, double rho, double z, double zp, double rtol,
                   int route, bool steepest, int cap, const std::string& placement) {
    if (placement == "above")
        return pair_of<zev_fast::Above>(k_p, k_m, rho, z, zp, rtol, route, steepest, cap);
    if (placement == "below")
        return pair_of<zev_fast::Below>(k_p, k_m, rho, z, zp, rtol, route, steepest, cap);
    return pair_of<Across>(k_p, k_m, rho, z, zp, rtol, route, steepest, cap);
}

// The integrand of one pair as a panel's batch forms it (zev_fast::integrand,
// four lanes at a time) against the same formulas node by node with the
// scalar functions the column rules use (sides_at, factor_at, the family's
// kernel on std::complex), over the nodes of the pair's final panels at
// rtol 1e-8: the largest difference per component relative to that
// component's largest modulus, for the values and for the rounding weights.
template <class Family>
std::pair<double, double> integrand_gap_of(double k_p, cd k_m, double rho, double z, double zp,
                                           int route) {
    namespace zf = zev_fast;
    std::vector<zf::Panel<NC>> panels(zf::ZEV_FAST_MAX_PANELS);
    const zf::Heights h = Family::heights(z, zp);
    const zf::FamilyMedia<NC> m = zf::media_of<Family>(k_p, k_m);
    const zf::Shape sh = zf::pair_shape(m, rho, h.z, h.zp, static_cast<zf::Route>(route), true);
    const zf::Outcome<NC> o = zf::fast_pair_on<Family>(m, sh, h.z, h.zp, 1e-8, panels.data(),
                                                       zf::ZEV_FAST_MAX_PANELS);
    const zf::Pair pr{sh.rho, h.z, h.zp, cd(k_p, 0.0), k_m, cd(k_p * k_p, 0.0), k_m * k_m,
                      m.ks2, 0.0};
    double gap[2][NC] = {}, big[2][NC] = {};
    for (int i = 0; i < o.n_panels; ++i) {
        const zf::Panel<NC>& p = panels[i];
        const zf::Piece& pc = o.contour.pieces[p.piece];
        double t[zf::ZEV_NODES];
        for (int j = 0; j < zf::ZEV_NODES; ++j)
            t[j] = 0.5 * (p.a + p.b) + 0.5 * (p.b - p.a) * zf::Rule::x[j];
        zf::NodeValues<NC> batch;
        zf::integrand<Family>(pr, pc, t, batch);
        for (int j = 0; j < zf::ZEV_NODES; ++j) {
            zf::Side sd[2];
            const int sides = zf::sides_at(pc, pr.k_p, pr.k_m, t[j], sd);
            cd value[NC] = {};
            double weight[NC] = {};
            for (int q = 0; q < sides; ++q) {
                const cd e = sd[q].p.lam * (2.0 * std::exp(sd[q].g_m * pr.zp - sd[q].g_p * pr.z));
                cd f[NC];
                Family::kernel(e, sd[q].g_p, sd[q].g_m, pr.kp2, pr.km2, pr.ks2, f);
                const cd fac = sd[q].sign * zf::factor_at(pc, pr.rho, sd[q].p);
                const double kappa =
                    1.0 + zf::ZEV_CONDITION_WEIGHT * (zf::zev_l1(sd[q].p.lam) * pr.rho +
                                                      zf::zev_l1(sd[q].g_p) * pr.z -
                                                      zf::zev_l1(sd[q].g_m) * pr.zp);
                for (int c = 0; c < NC; ++c) {
                    value[c] += f[c] * fac;
                    weight[c] += kappa * zf::zev_l1(f[c] * fac);
                }
            }
            for (int c = 0; c < NC; ++c) {
                const cd v(batch.re[c][j], batch.im[c][j]);
                gap[0][c] = std::max(gap[0][c], std::abs(v - value[c]));
                big[0][c] = std::max(big[0][c], std::abs(value[c]));
                gap[1][c] = std::max(gap[1][c], std::fabs(batch.mag[c][j] - weight[c]));
                big[1][c] = std::max(big[1][c], weight[c]);
            }
        }
    }
    double worst[2] = {};
    for (int k = 0; k < 2; ++k)
        for (int c = 0; c < NC; ++c)
            if (big[k][c] > 0.0) worst[k] = std::max(worst[k], gap[k][c] / big[k][c]);
    return {worst[0], worst[1]};
}

std::pair<double, double> integrand_gap(double k_p, cd k_m, double rho, double z, double zp,
                                        int route, const std::string& placement) {
    if (placement == "above")
        return integrand_gap_of<zev_fast::Above>(k_p, k_m, rho, z, zp, route);
    if (placement == "below")
        return integrand_gap_of<zev_fast::Below>(k_p, k_m, rho, z, zp, route);
    return integrand_gap_of<Across>(k_p, k_m, rho, z, zp, route);
}

// Synthetic integrands with closed-form integrals for the global adaptive
// routine, on one piece; every component is f(t), its rounding weight |f|.
struct Synthetic {
    std::string kind;
    std::vector<double> par;

    void operator()(int, const double* t, zev_fast::NodeValues<NC>& out) const {
        for (int i = 0; i < zev_fast::ZEV_NODE_LANES; ++i) {
            const cd f = i < zev_fast::ZEV_NODES ? at(t[i]) : 0.0;
            for (int c = 0; c < NC; ++c) {
                out.re[c][i] = f.real();
                out.im[c][i] = f.imag();
                out.mag[c][i] = zev_fast::zev_l1(f);
            }
        }
    }

    cd at(double t) const {
        cd f;
        if (kind == "exp") {  // e^{(par[0] + i par[1]) t}
            f = std::exp(cd(par[0], par[1]) * t);
        } else if (kind == "sqrt") {  // |t - par[0]|^par[1]
            f = std::pow(std::fabs(t - par[0]), par[1]);
        } else if (kind == "peak") {  // 1 / ((t - par[0])^2 + par[1]^2)
            f = 1.0 / ((t - par[0]) * (t - par[0]) + par[1] * par[1]);
        } else {  // "nan"
            f = cd(std::nan(""), std::nan(""));
        }
        return f;
    }
};

// The engine's global adaptive routine on a synthetic integrand, from one
// panel per interval of edges, with a budget of cap panels.
py::dict global_adaptive(const std::string& kind, const std::vector<double>& par,
                         const std::vector<double>& edges, double rtol, int cap) {
    const Synthetic f{kind, par};
    std::vector<zev_fast::Panel<NC>> panels(cap);
    int n = 0;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i)
        zev_fast::eval_panel(f, 0, edges[i], edges[i + 1], panels[n++]);
    long evals = static_cast<long>(n) * zev_fast::ZEV_NODES;
    const cd fixed[6] = {};
    py::array_t<cd> vals(6);
    py::array_t<double> errs(6);
    const bool converged = zev_fast::global_adaptive(f, fixed, rtol, panels.data(), n, cap, evals,
                                                     vals.mutable_data(), errs.mutable_data());
    py::dict d;
    d["values"] = vals;
    d["errors"] = errs;
    d["converged"] = converged;
    d["evaluations"] = evals;
    d["panels"] = n;
    return d;
}

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// One column's rule summed both ways at the given vector width: every member
// by the GEMM over the distinct heights and by the direct sum, whatever mode
// the column itself would take, each repeated `repeats` times; the CPU
// seconds of the calling thread in the fastest repeat of each are returned
// for the benchmark (CPU time, as the machine may be shared).
py::dict column_sums(double k_p, cd k_m, double rho, const farray& z, const farray& zp,
                     double rtol, int width, int repeats) {
    const auto m = zev_fast::media_of<Across>(k_p, k_m);
    const std::int64_t n = z.shape(0);
    constexpr int cap = zev_fast::ZEV_FAST_MAX_PANELS;
    std::vector<zev_fast::Panel<NC>> panels(cap);
    zev_fast::Column<NC> col;
    zev_fast::make_column<Across>(m, rho, z.data(), zp.data(), n, rtol, width, panels.data(),
                                  cap, col);
    py::dict d;
    d["mode"] = static_cast<int>(col.mode);
    d["nodes"] = col.nodes.K;
    if (col.mode == zev_fast::Mode::PAIRS) return d;
    zev_fast::Work work;
    std::vector<double> errs(6 * n);
    auto run = [&](zev_fast::Mode mode, py::array_t<cd>& vals) {
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) {
            const double t0 = thread_seconds();
            col.mode = mode;
            if (mode == zev_fast::Mode::GEMM)
                zev_sums::pack_b(width, col.nodes, col.zps.data(), col.zps.size(), col.packed,
                                 work.gemm);
            cd* v = vals.mutable_data();
            auto rows = [v, &errs](std::int64_t i, const cd* value, const double* err) {
                std::copy(value, value + NC, v + NC * i);
                std::copy(err, err + NC, errs.data() + NC * i);
            };
            for (std::int64_t u = 0; u < zev_fast::units_of(col); ++u)
                zev_fast::column_unit<Across>(m, rho, z.data(), zp.data(), rtol, col, u,
                                              panels.data(), cap, work, rows);
            best = std::min(best, thread_seconds() - t0);
        }
        return best;
    };
    py::array_t<cd> gemm({py::ssize_t(n), py::ssize_t(6)}), direct({py::ssize_t(n),
                                                                     py::ssize_t(6)});
    d["gemm_seconds"] = run(zev_fast::Mode::GEMM, gemm);
    d["direct_seconds"] = run(zev_fast::Mode::DIRECT, direct);
    d["gemm"] = gemm;
    d["direct"] = direct;
    return d;
}

}  // namespace

PYBIND11_MODULE(_fast_probe, m) {
    m.doc() = "test-only view of the engine inside near_interface._fast";
    m.def("fast_pair", &fast_pair, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("route") = 0,
          py::arg("steepest") = true, py::arg("cap") = zev_fast::ZEV_FAST_MAX_PANELS,
          py::arg("placement") = "across");
    m.def("integrand_gap", &integrand_gap, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("route") = 0, py::arg("placement") = "across");
    m.def("cut_route_fits", [](double k_p, cd k_m, double rho, double z, double zp) {
        return zev_fast::cut_route_fits(zev_fast::media_of<Across>(k_p, k_m), rho, z, zp);
    });
    m.def("hankel0", [](const py::array_t<cd>& x, double sign) {
        py::array_t<cd> out(x.size());
        for (py::ssize_t i = 0; i < x.size(); ++i)
            out.mutable_data()[i] = zev_fast::hankel0(x.data()[i], sign);
        return out;
    });
    // H0^(1) (sign 1) or H0^(2) (sign -1) as a panel's batch forms them
    // (zev_fast::factors_at on a Hankel piece, lam = x, rho = 1, dlam = 1),
    // x taken ZEV_NODES lanes at a time in order.
    m.def("hankel0_lanes", [](const py::array_t<cd>& x, double sign) {
        namespace zf = zev_fast;
        const zf::Piece ray{zf::Path::LINE, sign > 0 ? zf::Factor::H1 : zf::Factor::H2,
                            0.0, 1.0, 0.0, 0.0};
        py::array_t<cd> out(x.size());
        for (py::ssize_t i0 = 0; i0 < x.size(); i0 += zf::ZEV_NODES) {
            zf::Point pts[zf::ZEV_NODE_LANES] = {};
            const py::ssize_t n = std::min<py::ssize_t>(zf::ZEV_NODES, x.size() - i0);
            for (py::ssize_t j = 0; j < zf::ZEV_NODES; ++j)
                pts[j] = {x.data()[i0 + std::min(j, n - 1)], 1.0};
            double fr[zf::ZEV_NODE_LANES], fi[zf::ZEV_NODE_LANES];
            zf::factors_at(ray, 1.0, pts, zf::ZEV_NODE_LANES, fr, fi);
            for (py::ssize_t j = 0; j < n; ++j) out.mutable_data()[i0 + j] = 2.0 * cd(fr[j], fi[j]);
        }
        return out;
    });
    // J0(x) as the head pieces take it: the J0 factor at lam = x, rho = 1.
    m.def("bessel_j0", [](const py::array_t<cd>& x) {
        py::array_t<cd> out(x.size());
        const zev_fast::Piece head{zev_fast::Path::LINE, zev_fast::Factor::J0, 0.0, 1.0, 0.0, 0.0};
        for (py::ssize_t i = 0; i < x.size(); ++i)
            out.mutable_data()[i] = zev_fast::factor_at(head, 1.0, {x.data()[i], 1.0});
        return out;
    });
    // The vertical wavenumber of the engine's contour points (fast) or of the
    // module's paths (zev_branch::gamma_cut).
    m.def("gamma", [](const py::array_t<cd>& lam, cd k, bool fast) {
        py::array_t<cd> out(lam.size());
        for (py::ssize_t i = 0; i < lam.size(); ++i)
            out.mutable_data()[i] = fast ? zev_fast::gamma_fast(lam.data()[i], k)
                                         : zev_branch::gamma_cut(lam.data()[i], k);
        return out;
    });
    // gamma_fast4, the engine's roots four lanes at a time (the last group
    // padded with the first lam).
    m.def("gamma_lanes", [](const py::array_t<cd>& lam, cd k) {
        py::array_t<cd> out(lam.size());
        for (py::ssize_t i0 = 0; i0 < lam.size(); i0 += 4) {
            double lr[4], li[4], gr[4], gi[4];
            for (py::ssize_t j = 0; j < 4; ++j) {
                const cd l = lam.data()[i0 + j < lam.size() ? i0 + j : 0];
                lr[j] = l.real();
                li[j] = l.imag();
            }
            zev_fast::gamma_fast4(lr, li, k, gr, gi);
            for (py::ssize_t j = 0; j < 4 && i0 + j < lam.size(); ++j)
                out.mutable_data()[i0 + j] = cd(gr[j], gi[j]);
        }
        return out;
    });
    m.def("global_adaptive", &global_adaptive, py::arg("kind"), py::arg("par"), py::arg("edges"),
          py::arg("rtol"), py::arg("cap") = zev_fast::ZEV_FAST_MAX_PANELS);
    m.def("column_sums", &column_sums, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("width"), py::arg("repeats") = 1);
    m.attr("max_panels") = zev_fast::ZEV_FAST_MAX_PANELS;
    // Vector widths of the member sums this CPU runs.
    m.attr("widths") = zev_sums::best_width() == 8 ? py::tuple(py::make_tuple(4, 8))
                                                   : py::tuple(py::make_tuple(4));
    m.attr("modes") = py::make_tuple("pairs", "direct", "gemm");
}
