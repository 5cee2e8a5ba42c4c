"""High-precision reference values by mpmath on two contours of our own.

The mpmath kernel, its O(1) scaling and the piecewise quadrature helper come
from tests/reference/make_six_point_reference.py (one definition of the
high-precision kernel in the repository); the contours are chosen here so
that large k rho stays affordable. gamma is the product of principal roots
sqrt(lam - k) sqrt(lam + k): its cuts run horizontally to the left of k and
of -k, unlike the package's vertical ones, so the paths below cross different
territory from the module's.

Head: the real axis from 0 to A, split at k_p and Re k_m and into pieces of
half a period of J0(lam rho) (tanh-sinh on pieces that end at a branch point,
Gauss-Legendre elsewhere). Tail beyond A:
- s = z - zp >= rho: the real axis to infinity (E decays like exp(-lam s));
  the second contour takes a ray at +15 degrees with J0 itself (J0 grows
  like exp(Im(lam) rho) there, slower than E decays since s >= rho);
- otherwise J0 = (H0^(1) + H0^(2)) / 2 on two lines from A, vertical on the
  first contour and at +-60 degrees on the second, where the Hankel functions
  decay like exp(-t rho).
A lies beyond both branch points, 1.2 (max(k_p, Re k_m) + |Im k_m|), unless
the lines are done (exp(-45)) before they reach the depth |Im k_m| of k_m's
cut: then A = 1.5 k_p, which keeps the head short at large |k_m| rho. What the
lines then leave out, the cut beyond that depth, weighs less than
exp(-|Im k_m| rho) < exp(-64). The second contour moves A by 1.4 and shortens
the pieces to 0.7, so the two share no node.
"""

import json
import pathlib
import runpy
import time

import mpmath as mp
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
DPS = 25


# The test suite's mpmath machinery, run as a script's namespace (it is no package).
_ref = runpy.run_path(str(ROOT / "tests" / "reference" / "make_six_point_reference.py"))
kernel, vquad, split = _ref["kernel"], _ref["vquad"], _ref["split"]


def head_end(kp, km, rho, alt):
    """A, where the head on the real axis ends (see the module docstring)."""
    far = rho > 0 and 45 / rho < 0.7 * abs(km.imag)
    a = 1.5 * kp if far else mp.mpf("1.2") * (max(kp, km.real) + abs(km.imag))
    return a * mp.mpf("1.4") if alt else a


def six_integrals(kp, km, rho, z, zp, alt=False):
    """The six integrals (mpc) on the first or second contour."""
    mp.mp.dps = DPS
    kp, km, rho, z, zp = mp.mpf(kp), mp.mpc(km), mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    s = z - zp
    a = head_end(kp, km, rho, alt)
    shrink = mp.mpf("0.7") if alt else 1
    j0k = lambda lam: [v * mp.besselj(0, lam * rho) for v in kernel(lam, kp, km, z, zp)]

    total = [mp.mpc(0)] * 6
    branch = {kp, km.real}
    marks = sorted({mp.mpf(0), a} | {b for b in branch if 0 < b < a})
    h = min(a / 4, mp.pi / (rho + s)) * shrink
    for lo_mark, hi_mark in zip(marks[:-1], marks[1:]):
        pts = split(lo_mark, hi_mark, h)
        for lo, hi in zip(pts[:-1], pts[1:]):
            near = lo in branch or hi in branch
            v, _ = vquad(j0k, [lo, hi], "tanh-sinh" if near else "gauss-legendre")
            total = [x + y for x, y in zip(total, v)]

    if s >= rho:
        if not alt:
            ends = [a + x / s for x in (0, 1, 3, 8, 20, 45)]
            f, step = j0k, min(mp.pi / max(rho, s), 2 / s)
        else:
            d = mp.expjpi(mp.mpf(1) / 12)
            rate = s * mp.cos(mp.pi / 12) - rho * mp.sin(mp.pi / 12)
            f = lambda t: [v * d for v in j0k(a + t * d)]
            ends, step = [x / rate for x in (0, 1, 3, 8, 20, 45)], mp.pi / (rho + s)
        fine = [ends[0]]
        for lo, hi in zip(ends[:-1], ends[1:]):
            fine += split(lo, hi, step)[1:]
        tail, _ = vquad(f, fine + [mp.inf])
    else:
        d = mp.mpc(0, 1) if not alt else mp.expjpi(mp.mpf(1) / 3)
        dc = mp.conj(d)

        def f(t):
            lu, ld = a + t * d, a + t * dc
            hu = mp.hankel1(0, lu * rho) * d / 2
            hd = mp.hankel2(0, ld * rho) * dc / 2
            return [x * hu + y * hd for x, y in zip(kernel(lu, kp, km, z, zp),
                                                    kernel(ld, kp, km, z, zp))]

        rate = rho * d.imag
        ends = [x / rate for x in (0, 0.5, 1.5, 3.5, 7.5, 15, 25, 45)]
        fine = [ends[0]]
        step = min(mp.pi / s if s > 0 else mp.inf, 10 / rate)
        for lo, hi in zip(ends[:-1], ends[1:]):
            fine += split(lo, hi, step)[1:]
        tail, _ = vquad(f, fine, method="gauss-legendre")
    scale = mp.exp(-km.imag * zp)
    return [(x + y) * scale for x, y in zip(total, tail)]


def rel_diff(a, b):
    """Largest component-wise relative difference, floored at 1e-12 of b's largest."""
    big = max(abs(x) for x in b)
    return float(max(abs(x - y) / max(abs(y), 1e-12 * big) for x, y in zip(a, b)))


# --- the cached values -------------------------------------------------------

CACHE = pathlib.Path(__file__).resolve().parent / "references.json"


def _key(k_p, k_m, rho, z, zp):
    k_m = complex(k_m)
    return repr((float(k_p), k_m.real, k_m.imag, float(rho), float(z), float(zp)))


_used = set()


def cached(points, refresh=False, both=True, log=print):
    """mpmath values of points [(k_p, k_m, rho, z, zp)]: (n, 6) complex and the
    difference between the two contours (NaN where only the first was run).

    Points missing from references.json, or all of them with `refresh`, are
    computed, and the file is rewritten after each, so an interrupted run
    keeps what it had.
    """
    store = json.loads(CACHE.read_text()) if CACHE.exists() else {}
    out, xcheck = [], []
    for p in points:
        key = _key(*p)
        entry = store.get(key)
        if entry is None or (both and entry["xcheck"] is None) or (refresh and key not in _used):
            t0 = time.perf_counter()
            v = six_integrals(*p)
            x = rel_diff(six_integrals(*p, alt=True), v) if both else None
            entry = store[key] = {"values": [[float(c.real), float(c.imag)]
                                             for c in map(mp.mpc, v)],
                                  "xcheck": x}
            CACHE.write_text(json.dumps(store, indent=0, sort_keys=True) + "\n")
            log(f"  mpmath k_m={complex(p[1]):.4g} rho={p[2]:.4g} z={p[3]:.4g} zp={p[4]:.4g}: "
                f"contours differ by {x if x is not None else float('nan'):.1e} "
                f"({time.perf_counter() - t0:.0f} s)")
        _used.add(key)
        out.append([complex(*v) for v in entry["values"]])
        xcheck.append(entry["xcheck"] if entry["xcheck"] is not None else float("nan"))
    return np.array(out), np.array(xcheck)


def prune():
    """Drop the values of points that no set asked for in this run."""
    store = json.loads(CACHE.read_text())
    CACHE.write_text(json.dumps({k: v for k, v in store.items() if k in _used},
                                indent=0, sort_keys=True) + "\n")
