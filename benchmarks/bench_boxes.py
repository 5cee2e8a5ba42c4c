"""The planner's box route against the fast engine per pair, on fills whose
triples share neither rho nor a height pair.

Fills of two inclined wires, one above the ground and one buried (the
"tilted" wires of `bench_fast_columns.wires`), every pair of points: N x N
segment midpoints (N = 100, 200, 400: 10^4, 4 10^4 and 1.6 10^5 pairs), and
the same wires as N/4 segments with 4 Gauss-Legendre points each (Galerkin
testing). k_p = 2 pi; wet ground (relative permittivity 12 - 3i) and sea
water (81 - 71,900i).

Per fill and medium, in one run: microseconds per pair of the planner
(six_pairs(method="fast"), rtol 1e-8, the whole fill, best of up to three)
and of the engine per pair (fast_six_pairs at 1e-8 on a random sample of the
fill's triples, extrapolated), their ratio, the worst error of each against
fast_six_pairs at 1e-12 on another sample (relative, floored at 1e-12 of the
row's largest), and the box route's figures: boxes, triples per box, and
milliseconds per box for its nodes (the column entry), the rest of its
build, and its check and evaluation. The planner's routes follow each row.

One thread, CPU time (steadier on a shared machine than wall time).

Run:  .venv/bin/python benchmarks/bench_boxes.py [--sizes 100 200 400] [--media wet sea]
      [--fills midpoints galerkin]
"""

import argparse
import os
import sys
import time

import numpy as np

TWO_PI = 2 * np.pi
MEDIA = {"wet": TWO_PI * np.sqrt(12 - 3j), "sea": TWO_PI * np.sqrt(81 - 71900j)}
RTOL = 1e-8
# pairs of the engine's timing sample and of the error check, per medium (the
# engine takes about 1.5 ms a pair in sea water)
SAMPLE = {"wet": 400, "sea": 60}


def wire_points(n, gauss):
    """Points of the two tilted wires: n segment midpoints each, or n / gauss
    segments with `gauss` Gauss-Legendre points each."""
    segments = n // gauss
    x = np.polynomial.legendre.leggauss(gauss)[0] if gauss > 1 else np.zeros(1)
    t = ((np.arange(segments)[:, None] + 0.5 + 0.5 * x) / segments).ravel()
    a = np.column_stack([0.1 + 2.0 * t, 0.3 * t, 0.05 + 0.6 * t])
    b = np.column_stack([0.4 + 1.5 * t, 0.8 - 0.5 * t, -0.05 - 0.4 * t])
    return a, b


def fill(n, gauss):
    """(rho, z, zp) of every pair of a point above and a point below."""
    a, b = wire_points(n, gauss)
    i, j = np.meshgrid(np.arange(len(a)), np.arange(len(b)), indexing="ij")
    d = a[i.ravel()] - b[j.ravel()]
    return np.hypot(d[:, 0], d[:, 1]), a[i.ravel(), 2].copy(), b[j.ravel(), 2].copy()


def rel_error(got, ref):
    mag = np.abs(ref)
    scale = np.maximum(mag, 1e-12 * mag.max(axis=1, keepdims=True))
    return (np.abs(got - ref) / scale).max()


class BoxClock:
    """CPU seconds of the box route's parts, by wrapping its functions: node
    values (the column entry), whole builds, and the whole route."""

    PARTS = {"nodes": ("_boxes", "box_nodes"), "build": ("_boxes", "_build"),
             "total": ("_boxes", "fill_boxes")}

    def __init__(self):
        import importlib
        self.seconds = dict.fromkeys(self.PARTS, 0.0)
        for part, (module, name) in self.PARTS.items():
            mod = importlib.import_module(f"near_interface.{module}")
            setattr(mod, name, self._timed(part, getattr(mod, name)))

    def _timed(self, part, real):
        def call(*args):
            t0 = time.process_time()
            out = real(*args)
            self.seconds[part] += time.process_time() - t0
            return out
        return call

    def reset(self):
        self.seconds = dict.fromkeys(self.PARTS, 0.0)


def best(fn, clock, tries=3):
    """(CPU seconds, result, box clock figures) of the fastest of up to
    `tries` runs, one run when it takes over two seconds."""
    runs = []
    for _ in range(tries):
        clock.reset()
        t0 = time.process_time()
        out = fn()
        runs.append((time.process_time() - t0, out, dict(clock.seconds)))
        if sum(r[0] for r in runs) > 2.0:
            break
    return min(runs, key=lambda r: r[0])


def run(sizes, media, fills):
    import near_interface as ni
    from near_interface._fast import fast_six_pairs

    clock = BoxClock()
    print(f"rtol {RTOL:g}, 1 thread, CPU time; us per pair (all pairs of the fill), engine "
          f"on a sample of {SAMPLE['wet']} (wet) or {SAMPLE['sea']} (sea) triples; "
          "ms per box: nodes / rest of build / check and evaluation")
    print(f"{'fill':10s} {'medium':6s} {'pairs':>7s} | {'planner':>8s} {'engine':>8s} "
          f"{'gain':>6s} | {'err plan':>8s} {'err eng':>8s} | {'boxes':>5s} "
          f"{'per box':>7s} {'ms per box':>20s}")
    rng = np.random.default_rng(5)
    for kind in fills:
        gauss = 4 if kind == "galerkin" else 1
        for n in sizes:
            rho, z, zp = fill(n, gauss)
            pairs = len(rho)
            for name in media:
                k_m = MEDIA[name]
                timing = rng.choice(pairs, SAMPLE[name], replace=False)
                check = rng.choice(pairs, SAMPLE[name], replace=False)
                t, (rows, plan), part = best(
                    lambda: ni.six_pairs(TWO_PI, k_m, rho, z, zp, rtol=RTOL, explain=True),
                    clock)
                t0 = time.process_time()
                fast_six_pairs(TWO_PI, k_m, rho[timing], z[timing], zp[timing], RTOL)
                per_pair = (time.process_time() - t0) / len(timing)
                tight, _ = fast_six_pairs(TWO_PI, k_m, rho[check], z[check], zp[check], 1e-12)
                engine, _ = fast_six_pairs(TWO_PI, k_m, rho[check], z[check], zp[check], RTOL)
                nb = max(plan.n_boxes + plan.failed_boxes, 1)
                ms = [1e3 * x / nb for x in (part["nodes"], part["build"] - part["nodes"],
                                             part["total"] - part["build"])]
                boxes = (f"{plan.n_boxes:5d} {plan.box // max(plan.n_boxes, 1):7d} "
                         f"{ms[0]:6.1f} /{ms[1]:5.1f} /{ms[2]:5.1f}")
                print(f"{kind:10s} {name:6s} {pairs:7d} | {1e6 * t / pairs:8.2f} "
                      f"{1e6 * per_pair:8.1f} {per_pair * pairs / t:5.1f}x | "
                      f"{rel_error(rows[check], tight):8.1e} {rel_error(engine, tight):8.1e} | "
                      f"{boxes}")
                print(f"{'':18s}{plan.routes()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[100, 200, 400],
                    help="points per wire (pairs: the square)")
    ap.add_argument("--media", nargs="+", default=list(MEDIA), choices=list(MEDIA))
    ap.add_argument("--fills", nargs="+", default=["midpoints", "galerkin"],
                    choices=["midpoints", "galerkin"])
    args = ap.parse_args()
    if os.environ.get("OMP_NUM_THREADS") != "1":
        # the thread count must be set before OpenMP starts
        os.execve(sys.executable, [sys.executable, *sys.argv],
                  dict(os.environ, OMP_NUM_THREADS="1"))
    run(args.sizes, args.media, args.fills)


if __name__ == "__main__":
    main()
