"""The fast engine's cost per pair and per evaluation, against an older build.

Builds benchmarks/fast_speed_driver.cpp twice with the module's flags (-O3
-march=x86-64-v3, C++17, linked with libmvec as the module is): once from this
tree's headers and once from those of BASE (extracted with git archive), then
runs both on one thread at rtol 1e-8
over
- wires: bench_fast's two tilted wires, k_m = 2 pi (3 - 0.5i), 1,600 pairs;
- wire fills: choose_defaults' fill of vertical and horizontal wires, per
  medium of the README's defaults table (six media);
- canonical: the stored mpmath references' pairs, per medium;
- random: RANDOM_PAIRS pairs per medium of that table, drawn as
  choose_defaults.sample draws them (fixed seed);
and prints per set the microseconds per pair (best of three passes), the
kernel evaluations per pair (mean and median, counted by the driver's probe),
the nanoseconds per evaluation, and how far this build's rows move from the
older one's (relative, floored at 1e-12 of the row's largest). Then the
profile of one evaluation by part over the nodes of the final panels of every
pair, a panel at a time as each build forms them: the Bessel or Hankel factor,
the contour point with its square roots, the kernel with its exponential, the
rest of the integrand, and the adaptive bookkeeping (the time per evaluation
less the integrand's). Last, from this
tree alone (benchmarks/fast_special_calls.cpp), ns per call of the engine's own
J0, H0^(1) and vertical wavenumber against the general routines they replace.

Run:  .venv/bin/python benchmarks/bench_fast_speed.py [--base COMMIT]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))

import bench_fast  # noqa: E402
import choose_defaults  # noqa: E402

BASE = "43c2aea"
RTOL = 1e-8
RANDOM_PAIRS = 200
FLAGS = ["-std=c++17", "-O3", "-march=x86-64-v3", "-Wall", "-Wextra"]


def xsf_include():
    return subprocess.run([sys.executable, str(ROOT / "tools" / "fetch_xsf.py")], check=True,
                          capture_output=True, text=True).stdout.strip()


def build(headers, exe, source="fast_speed_driver.cpp"):
    """A driver from one set of headers; an engine generic in its kernel
    family (one with _fast_families_inline.hpp) runs the family across the
    interface, and one that forms a panel's nodes four lanes at a time (one
    with _fast_lanes_inline.hpp) is profiled so."""
    headers = pathlib.Path(headers)
    forms = [("_fast_families_inline.hpp", "-DZEV_DRIVER_FAMILY=zev_fast::Across"),
             ("_fast_lanes_inline.hpp", "-DZEV_DRIVER_LANES")]
    family = [flag for name, flag in forms if (headers / name).exists()]
    subprocess.run(["g++", *FLAGS, *family, f"-I{headers}", "-isystem", xsf_include(),
                    str(ROOT / "benchmarks" / source), "-o", str(exe), "-lmvec"], check=True)


def random_pairs(rng, n):
    """(rho, z, zp) as choose_defaults.sample draws them."""
    rho = 10 ** rng.uniform(-2.5, 2.4, n)
    kind = rng.integers(0, 4, n)
    s = np.where(kind == 0, 0.0, np.where(kind == 1, 10 ** rng.uniform(-4, -2, n),
                                          10 ** rng.uniform(-2, 0, n)))
    z = s * rng.uniform(0, 1, n)
    return np.column_stack([rho, z, z - s])


def pair_sets():
    """{set name: [(k_p, k_m, pairs)]}, the random set per medium apart."""
    two_pi = 2 * np.pi
    rho, z, zp = bench_fast.wires(40)
    sets = {"wires": [(two_pi, bench_fast.K_M, np.column_stack([rho, z, zp]))]}
    media = {name: choose_defaults.k_medium(eps) for name, eps in choose_defaults.MEDIA.items()}
    sets["wire fills, six media"] = [(two_pi, km, choose_defaults.wire_fill(km))
                                     for km in media.values()]
    sets["canonical"] = [(k_p, k_m, np.column_stack([r, a, b]))
                         for k_p, k_m, r, a, b, _ in bench_fast.canonical()]
    rng = np.random.default_rng(7)
    for name, km in media.items():
        sets[f"random, {name}"] = [(two_pi, km, random_pairs(rng, RANDOM_PAIRS))]
    return sets


def write_pairs(groups, path):
    parts = []
    for k_p, k_m, pairs in groups:
        parts.append(np.array([k_p, k_m.real, k_m.imag, len(pairs)]))
        parts.append(np.asarray(pairs, float).ravel())
    np.concatenate(parts).astype(np.float64).tofile(path)


def run(exe, pairs_path, rows_path):
    """([(seconds, evaluations)] per group, rows (n, 13), profile (4,))."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([str(exe), str(pairs_path), str(rows_path), repr(RTOL), "3"],
                         env=env, check=True, capture_output=True, text=True).stdout.split("\n")
    groups = [tuple(float(v) for v in line.split()) for line in out if line and
              not line.startswith("profile")]
    profile = np.array([float(v) for v in next(line for line in out
                                                  if line.startswith("profile")).split()[1:]])
    return groups, np.fromfile(rows_path).reshape(-1, 13), profile


def rows_change(new, old):
    a = new[:, 0:12:2] + 1j * new[:, 1:12:2]
    b = old[:, 0:12:2] + 1j * old[:, 1:12:2]
    scale = np.maximum(np.abs(b), 1e-12 * np.abs(b).max(axis=1, keepdims=True))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.nanmax(np.abs(a - b) / scale)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--base", default=BASE, help="the older commit (default %(default)s)")
    args = ap.parse_args()
    sets = pair_sets()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        old_src = tmp / "old"
        old_src.mkdir()
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", args.base,
                                  "src/near_interface"], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(old_src)], input=archive, check=True)
        builds = {"base": old_src / "src" / "near_interface",
                  "this": ROOT / "src" / "near_interface"}
        for name, headers in builds.items():
            build(headers, tmp / name)
        print(f"rtol {RTOL:g}, one thread; base = {args.base}, this = the working tree\n")
        print("| set | pairs | µs/pair base | µs/pair this | speed-up | evals/pair base "
              "(median) | evals/pair this (median) | ns/eval base | ns/eval this | "
              "rows moved |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        profiles = {}
        totals = {name: [0.0, 0.0] for name in builds}
        for set_name, groups in sets.items():
            write_pairs(groups, tmp / "pairs.bin")
            res = {name: run(tmp / name, tmp / "pairs.bin", tmp / f"{name}.rows")
                   for name in builds}
            n = sum(len(g[2]) for g in groups)
            cells = {}
            for name, (per_group, rows, profile) in res.items():
                seconds = sum(s for s, _ in per_group)
                evals = sum(e for _, e in per_group)
                totals[name][0] += seconds
                totals[name][1] += evals
                cells[name] = (1e6 * seconds / n, evals / n, np.median(rows[:, 12]),
                               1e9 * seconds / evals)
                profiles.setdefault(name, []).append((profile, evals, seconds))
            b, t = cells["base"], cells["this"]
            moved = rows_change(res["this"][1], res["base"][1])
            print(f"| {set_name} | {n} | {b[0]:.1f} | {t[0]:.1f} | {b[0] / t[0]:.2f} | "
                  f"{b[1]:.0f} ({b[2]:.0f}) | {t[1]:.0f} ({t[2]:.0f}) | {b[3]:.0f} | "
                  f"{t[3]:.0f} | {moved:.1e} |")
        print("\nprofile of one evaluation, ns (nodes of the final panels of every set, "
              "weighted by its evaluations)")
        print("| part | base | this |\n|---|---|---|")
        parts = {}
        for name, items in profiles.items():
            w = np.array([e for _, e, _ in items])
            prof = sum(p * e for p, e, _ in items) / w.sum()
            per_eval = 1e9 * totals[name][0] / totals[name][1]
            parts[name] = [prof[0], prof[1], prof[2], prof[3] - prof[0] - prof[1] - prof[2],
                           per_eval - prof[3], per_eval]
        labels = ["Bessel or Hankel factor", "contour point and square roots",
                  "kernel and its exponential", "rest of the integrand",
                  "adaptive bookkeeping", "one evaluation in all"]
        for i, label in enumerate(labels):
            print(f"| {label} | {parts['base'][i]:.0f} | {parts['this'][i]:.0f} |")

        build(builds["this"], tmp / "calls", "fast_special_calls.cpp")
        env = dict(os.environ, OMP_NUM_THREADS="1")
        out = subprocess.run([str(tmp / "calls")], env=env, check=True, capture_output=True,
                             text=True).stdout.split("\n")
        print("\nns per call (H0^(1): |x| in the range, first quadrant; J0: Re x in it, "
              "0 <= Im x < 1; gamma: lam in [0, 30] x [-15, 15], k = 6.28 - 0.3i)")
        print("| function | range | general routine | the engine's own |\n|---|---|---|---|")
        for line in filter(None, out):
            name, rng, general, own = line.split()
            print(f"| {name} | {rng} | {general} | {own} |")


if __name__ == "__main__":
    main()
