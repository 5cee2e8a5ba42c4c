"""Accuracy and cost of the two paths against their settings: the table behind
the front's defaults.

Accuracy: the worst component-wise relative error (floored at 1e-12 of the
row's largest value, as in the tests) over the accuracy cases: the mpmath
values of tests/reference/six_point.json and the one-medium closed form
e^{-ikR}/R (with its height derivatives) at k = 1 and 2 pi. The known floor of
component 4 on the interface plane at |k_m| rho >= 50 is reported in a column
of its own ("on-plane c4") and left out of "worst".

Cost: seconds per pair on the demo's fill (`python -m near_interface demo`),
all threads: the six-point path on its distinct (rho, z, zp) triples, the
column path on every fourth of its columns.

Run: .venv/bin/python benchmarks/choose_defaults.py
"""

import itertools
import json
import os
import pathlib

import numpy as np

from near_interface import six_batch, six_columns
from near_interface._demo import K_M, K_P, demo_fill
from near_interface._front import group_columns, group_triples

from bench_columns import best_of

ROOT = pathlib.Path(__file__).resolve().parents[1]
REFERENCE = json.loads((ROOT / "tests" / "reference" / "six_point.json").read_text())["cases"]

ONE_MEDIUM_PAIRS = [
    (0.0, 0.5, 0.0), (0.0, 0.0, -0.5), (0.0, 1.0, -2.0), (0.0, 5.0, -25.0),
    (0.3, 0.0, 0.0), (1.0, 0.0, 0.0), (5.0, 0.0, 0.0),
    (1.0, 0.1, -0.2), (20.0, 0.5, -0.5), (300.0, 1.0, -1.0), (50.0, 0.2, 0.0),
    (1.0, 10.0, -20.0), (0.5, 0.0, -30.0), (3.0, 0.0, -15.0), (100.0, 3.0, -40.0),
]


def one_medium(k, pairs):
    p = np.asarray(pairs, dtype=float)
    rho, u = p[:, 0], p[:, 1] - p[:, 2]
    R = np.hypot(rho, u)
    G = np.exp(-1j * k * R) / R
    d2G = G * ((-k * k + 2j * k / R + 2 / R**2) * u**2 / R**2 - (1j * k + 1 / R) * rho**2 / R**3)
    out = np.zeros((len(p), 6), dtype=complex)
    out[:, 0], out[:, 1], out[:, 4] = G, G / k**2, -d2G / k**2
    return out


def cases():
    """(k_p, k_m, pairs (n, 3), reference (n, 6), on-plane mask (n,)) groups."""
    groups = {}
    for c in REFERENCE:
        groups.setdefault((c["k_p"], complex(*c["k_m"])), []).append(c)
    out = []
    for (k_p, k_m), rows in groups.items():
        pairs = np.array([(c["rho"], c["z"], c["zp"]) for c in rows])
        ref = np.array([[complex(*v) for v in c["values"]] for c in rows])
        on = (pairs[:, 1] - pairs[:, 2] < 0.1) & (abs(k_m) * pairs[:, 0] >= 50)
        out.append((k_p, k_m, pairs, ref, on))
    for k in (1.0, 2 * np.pi):
        pairs = np.array(ONE_MEDIUM_PAIRS)
        on = (pairs[:, 1] - pairs[:, 2] < 0.1) & (k * pairs[:, 0] >= 50)
        out.append((k, complex(k), pairs, one_medium(k, pairs), on))
    return out


def rel_error(got, ref):
    scale = np.maximum(np.abs(ref), 1e-12 * np.max(np.abs(ref), axis=1, keepdims=True))
    return np.abs(got - ref) / scale


def accuracy(evaluate):
    """Worst error apart from on-plane component 4, and that component's worst."""
    worst = plane = 0.0
    for k_p, k_m, pairs, ref, on in cases():
        err = rel_error(evaluate(k_p, k_m, pairs), ref)
        mask = np.zeros_like(err, bool)
        mask[on, 4] = True
        worst = max(worst, err[~mask].max())
        if mask.any():
            plane = max(plane, err[mask].max())
    return worst, plane


def batch_eval(settings):
    def f(k_p, k_m, pairs):
        return six_batch(k_p, k_m, pairs[:, 0], pairs[:, 1], pairs[:, 2], **settings)
    return f


def column_eval(settings):
    def f(k_p, k_m, pairs):
        n = len(pairs)
        return six_columns(k_p, k_m, pairs[:, 0], np.arange(n + 1), pairs[:, 1], pairs[:, 2],
                           **settings)
    return f


def main():
    rho, z, zp = demo_fill()
    t = group_triples(rho, z, zp).first()
    tr, tz, tzp = rho[t], z[t], zp[t]
    g = group_columns(rho)
    keep = np.arange(0, g.n_groups, 4)
    sel = np.concatenate([g.order[g.starts[c]:g.starts[c + 1]] for c in keep])
    offsets = np.concatenate([[0], np.cumsum(np.diff(g.starts)[keep])])
    cr, cz, czp = rho[g.first()[keep]], z[sel], zp[sel]
    print(f"{os.cpu_count()} cores; cost on the demo fill: {len(tr)} distinct triples (batch), "
          f"{len(keep)} columns with {len(sel)} members (columns)")

    print("\nsix-point path (detour 1)")
    print(f"{'rtol':>7} {'lam_mult':>8} {'depth':>5} {'order':>5} {'worst':>9} "
          f"{'on-plane c4':>11} {'us/pair':>9}")
    for rtol, lam_mult, depth, order in itertools.chain(
            itertools.product([1e-6, 1e-7, 1e-8, 1e-9], [20.0, 30.0, 50.0], [20], [8, 16]),
            [(1e-7, 20.0, 16, 16), (1e-7, 20.0, 30, 16), (1e-7, 20.0, 40, 16),
             (1e-7, 15.0, 20, 16)]):
        s = dict(rtol=rtol, lam_mult=lam_mult, depth=depth, order=order)
        worst, plane = accuracy(batch_eval(s))
        sec = best_of(3, lambda: six_batch(K_P, K_M, tr, tz, tzp, **s))
        print(f"{rtol:7.0e} {lam_mult:8g} {depth:5d} {order:5d} {worst:9.1e} {plane:11.1e} "
              f"{sec / len(tr) * 1e6:9.1f}")

    print("\ncolumn path (detour 1)")
    print(f"{'p':>3} {'lam_mult':>8} {'order':>5} {'worst':>9} {'on-plane c4':>11} "
          f"{'us/member':>9}")
    for (p, order), lam_mult in itertools.product(
            [(0, 16), (0, 24), (0, 32), (0, 48), (1, 16), (1, 24), (2, 16), (3, 16)],
            [15.0, 20.0, 30.0, 50.0]):
        s = dict(p=p, lam_mult=lam_mult, order=order)
        worst, plane = accuracy(column_eval(s))
        sec = best_of(3, lambda: six_columns(K_P, K_M, cr, offsets, cz, czp, **s))
        print(f"{p:3d} {lam_mult:8g} {order:5d} {worst:9.1e} {plane:11.1e} "
              f"{sec / len(sel) * 1e6:9.2f}")


if __name__ == "__main__":
    main()
