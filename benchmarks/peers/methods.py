"""The methods under comparison: a registry of named methods and their sweeps.

Every method evaluates one group of pairs (one pair of media) through
``evaluate(k_p, k_m, pairs, kernel, **settings) -> (n, 6) complex``, with
NaN rows where it cannot evaluate a pair. `kernel` is a fresh
`kernel.Kernel`: peers integrate it and its counter gives their kernel
evaluations; the package's methods ignore it and report their cost through
`cost(k_p, k_m, pairs, **settings)` instead (evaluations per pair, or nodes
per column). Adding a method is one `register(Method(...))` call.
"""

import warnings
from dataclasses import dataclass, field
from importlib.metadata import version
from typing import Callable

import numpy as np
import scipy
import scipy.integrate
import scipy.special

import near_interface as ni
from near_interface._front import group_columns


@dataclass
class Method:
    name: str                    # label of the curve and the table rows
    family: str                  # "package" or "peer"
    about: str                   # version and route, for the report
    evaluate: Callable
    sweep: list[dict]
    quick: list[dict]            # the sweep of --quick
    large: list[dict] | None = None  # the sweep of the random and fill sets (default: sweep)
    two_threads: list[dict] = field(default_factory=list)  # package settings timed on 2 threads
    cost: Callable | None = None  # None: count the shared kernel's evaluations
    cost_unit: str = "evals/pair"
    max_pairs: int | None = None  # slow methods: a fixed subsample of larger sets
    notes: list[str] = field(default_factory=list)


REGISTRY: dict[str, Method] = {}


def register(method):
    REGISTRY[method.name] = method
    return method


def _nan_rows(n):
    return np.full((n, 6), np.nan + 0j)


# --- digital linear filters (libdlf) ---------------------------------------

DLF_CHUNK = 200  # pairs per vectorised kernel call: bounds memory at 2001-point filters


def dlf(k_p, k_m, pairs, kernel, filter):
    """Standard DLF: F(rho) = sum_i K(b_i / rho) w_i / rho with libdlf's J0 weights."""
    import libdlf

    base, j0, _ = getattr(libdlf.hankel, filter)()
    rho, z, zp = pairs.T
    out = _nan_rows(len(pairs))
    for lo in range(0, len(pairs), DLF_CHUNK):
        sl = slice(lo, lo + DLF_CHUNK)
        ok = np.flatnonzero(rho[sl] > 0) + lo     # the filter needs rho > 0
        lam = base / rho[ok, None]
        k = kernel(lam, z[ok, None], zp[ok, None])
        out[ok] = (k @ j0).T / rho[ok, None]
    return out


# --- quadrature with extrapolation (empymod.transform.qwe) -----------------

def qwe(k_p, k_m, pairs, kernel, rtol, nquad, maxint=100, atol=1e-30):
    """empymod's QWE (Shanks' transformation by the epsilon algorithm) on the
    intervals between the zeros of J0(lam rho), nquad Gauss points each.

    qwe treats one complex value per row and converges rows one by one; the
    six components of a pair are six rows. It hands the integrand the rows
    still active through its `lambd` argument, which carries row numbers here,
    so that each active pair's kernel is evaluated once for all six rows.
    """
    from empymod.transform import qwe as empymod_qwe

    rho, z, zp = pairs.T
    out = _nan_rows(len(pairs))
    ok = np.flatnonzero(rho > 0)              # the intervals need rho > 0
    if len(ok) == 0:
        return out
    gx, gw = scipy.special.roots_legendre(nquad)
    xint = np.concatenate([[0.0], scipy.special.jn_zeros(0, maxint)])
    bx = (np.diff(xint)[:, None] / 2) * (gx + 1) + xint[:-1, None]   # (maxint, nquad)
    bj0 = scipy.special.j0(bx) * gw
    off = np.repeat(rho[ok], 6)
    rows = np.arange(len(off))[:, None]

    def interval(i, active, off_active, _):
        row = active[:, 0]
        pair, comp = ok[row // 6], row % 6
        uniq, inv = np.unique(pair, return_inverse=True)
        lam = bx[i] / rho[uniq, None]
        k = kernel(lam, z[uniq, None], zp[uniq, None])
        return np.sum(k[comp, inv] * bj0[i], axis=-1)

    val, _, _ = empymod_qwe(rtol, atol, maxint, interval, xint / off[:, None], rows, off,
                            np.ones(len(off)))
    out[ok] = val.reshape(-1, 6)
    return out


# --- Ogata's double-exponential transform (hankel) -------------------------

class _SixCache:
    """The six components of the last abscissae, so that six transforms of the
    same points cost one kernel evaluation."""

    def __init__(self, kernel, z, zp):
        self.kernel, self.z, self.zp = kernel, z, zp
        self.x = self.k = None

    def component(self, c):
        def f(x):
            if self.x is None or self.x.shape != np.shape(x) or not np.array_equal(self.x, x):
                self.x = np.array(x, copy=True)
                self.k = self.kernel(self.x, self.z, self.zp) / self.x
            return self.k[c]
        return f


def ogata(k_p, k_m, pairs, kernel, h, N=None):
    """hankel.HankelTransform(nu=0, N, h), which computes int f(x) J0(x k) x dx:
    f = K / lam. All pairs with rho > 0 in one vectorised transform per
    component; at rho = 0 the package integrates f x itself (scipy quad)."""
    from hankel import HankelTransform

    ht = HankelTransform(nu=0, N=N, h=h)
    rho, z, zp = pairs.T
    out = _nan_rows(len(pairs))
    pos = np.flatnonzero(rho > 0)
    cache = _SixCache(kernel, z[pos, None], zp[pos, None])
    for c in range(6):
        out[pos, c] = ht.transform(cache.component(c), rho[pos], ret_err=False)
    for i in np.flatnonzero(rho == 0):
        one = _SixCache(kernel, z[i], zp[i])
        for c in range(6):
            out[i, c] = ht.transform(one.component(c), 0.0, ret_err=False)
    return out


# --- scipy.integrate.quad ---------------------------------------------------

def _far_point(k_p, k_m):
    # Beyond both branch points by a margin of the loss, where the path may
    # leave the real axis (the kernel's cuts run straight down from k_p, k_m).
    return 1.2 * (max(k_p, k_m.real) + abs(k_m.imag))


def quad(k_p, k_m, pairs, kernel, epsrel, limit=1000):
    """scipy.integrate.quad on the real and imaginary part of every component
    (twelve calls per piece of path), epsabs = 0. Path: the real axis from 0
    to A = 1.2 (max(k_p, Re k_m) + |Im k_m|) with the branch points as break
    points; beyond A the real axis to infinity when z - zp >= rho, otherwise
    J0 = (H0^(1) + H0^(2)) / 2 on two vertical lines from A, up to
    t = 40 / rho (scipy.special.hankel1, hankel2). Kernel values are kept per
    pair, so that the twelve calls share the nodes they have in common."""
    out = np.empty((len(pairs), 6), dtype=complex)
    a = _far_point(k_p, k_m)
    breaks = [b for b in (k_p, k_m.real) if 0 < b < a]
    for i, (rho, z, zp) in enumerate(pairs):
        memo = {}

        def six(lam):
            v = memo.get(lam)
            if v is None:
                v = memo[lam] = kernel(lam, z, zp)
            return v

        def real_axis(lam):
            return six(lam) * scipy.special.j0(lam * rho)

        def up(t):
            lam = a + 1j * t
            return six(lam) * (0.5j * scipy.special.hankel1(0, lam * rho))

        def down(t):
            lam = a - 1j * t
            return six(lam) * (-0.5j * scipy.special.hankel2(0, lam * rho))

        pieces = [(real_axis, 0.0, a, breaks)]
        if z - zp >= rho:
            pieces.append((real_axis, a, np.inf, None))
        else:
            pieces += [(up, 0.0, 40 / rho, None), (down, 0.0, 40 / rho, None)]
        total = np.zeros(6, dtype=complex)
        with warnings.catch_warnings():     # its accuracy is measured, not announced
            warnings.simplefilter("ignore", scipy.integrate.IntegrationWarning)
            for f, lo, hi, points in pieces:
                for c in range(6):
                    for part, unit in ((np.real, 1), (np.imag, 1j)):
                        v, _ = scipy.integrate.quad(lambda t: part(f(t)[c]), lo, hi, epsabs=0.0,
                                                    epsrel=epsrel, limit=limit, points=points)
                        total[c] += unit * v
        out[i] = total
    return out


# --- the package ------------------------------------------------------------

def _probe():
    try:
        import _near_interface_probe
    except ImportError:     # a build without the test-only probe: no counts
        return None
    return _near_interface_probe


def batch(k_p, k_m, pairs, kernel, **settings):
    """The six-point path, adaptive to rtol, on every pair (defaults of
    near_interface.BATCH_DEFAULTS where a setting is not swept)."""
    return ni.six_batch(k_p, k_m, *pairs.T, **settings)


COST_PAIRS = 200  # the batch's evaluations are counted on at most this many pairs


def batch_cost(k_p, k_m, pairs, **settings):
    """Kernel evaluations per pair, counted by the test probe's copy of the
    six-point evaluator (on an evenly spaced subset of COST_PAIRS pairs)."""
    probe = _probe()
    if probe is None:
        return np.nan
    pairs = pairs[np.linspace(0, len(pairs) - 1, min(len(pairs), COST_PAIRS)).astype(int)]
    s = {**ni.BATCH_DEFAULTS, **settings}
    gx, gw = ni.gauss_rule(s["order"])
    total = sum(probe.six_point_one(k_p, k_m, r, z, zp, s["rtol"], s["lam_mult"], s["depth"],
                                    s["detour"], gx, gw)[2] for r, z, zp in pairs)
    return total / len(pairs)


def columns(k_p, k_m, pairs, kernel, **settings):
    """The column path: pairs grouped by exact rho, one fixed rule of 2**p
    Gauss panels of `order` points per interval and column (other settings at
    near_interface.COLUMN_DEFAULTS)."""
    return ni.six_pairs(k_p, k_m, *pairs.T, method="columns", **settings)


def columns_cost(k_p, k_m, pairs, **settings):
    """Mean nodes per column of the column path's rule."""
    probe = _probe()
    if probe is None:
        return np.nan
    s = {**ni.COLUMN_DEFAULTS, **settings}
    gx, gw = ni.gauss_rule(s["order"])
    rho, z, zp = pairs.T
    g = group_columns(rho)
    columns = [g.order[a:b] for a, b in zip(g.starts[:-1], g.starts[1:])]
    nodes = [len(probe.column_rule(rho[c[0]], k_p, k_m, np.min(z[c] - zp[c]), s["lam_mult"],
                                   s["p"], s["detour"], gx, gw)[0])
             for c in columns]
    return float(np.mean(nodes))


def fast(k_p, k_m, pairs, kernel, rtol):
    """The fast engine per pair (six_fast, whose domain every set here is in)."""
    return ni.six_fast(k_p, k_m, *pairs.T, rtol=rtol)[0]


def fast_cost(k_p, k_m, pairs, rtol):
    """Kernel evaluations per pair of the fast engine, from its test probe."""
    try:
        import _fast_probe
    except ImportError:
        return np.nan
    pairs = pairs[np.linspace(0, len(pairs) - 1, min(len(pairs), COST_PAIRS)).astype(int)]
    return float(np.mean([_fast_probe.fast_pair(k_p, k_m, r, z, zp, rtol)["kernel_calls"]
                          for r, z, zp in pairs]))


def fast_columns(k_p, k_m, pairs, kernel, rtol):
    """The fast module's column entry: pairs grouped by exact rho, a rule per
    column from its corner members, member sums as matrix products."""
    from near_interface._fast import fast_six_columns

    rho, z, zp = pairs.T
    g = group_columns(rho)
    rows = fast_six_columns(k_p, k_m, rho[g.first()], g.starts, z[g.order], zp[g.order],
                            rtol, 0)[0]
    out = np.empty_like(rows)
    out[g.order] = rows
    return out


def planner(k_p, k_m, pairs, kernel, rtol):
    """The fast method's fill planner: six_pairs(method='fast') (columns,
    tables in rho, boxes or per pair)."""
    return ni.six_pairs(k_p, k_m, *pairs.T, rtol=rtol)


def _rtols(*exps):
    return [10.0 ** -e for e in exps]


register(Method(
    "ni batch", "package", f"near_interface {version('near_interface')}: six_batch",
    batch,
    sweep=[{"rtol": r} for r in _rtols(4, 5, 6, 7, 8, 9, 10, 11, 12)]
    + [{"rtol": 1e-8, "order": o} for o in (8, 24)]
    + [{"rtol": 1e-8, "lam_mult": m} for m in (20.0, 50.0)]
    + [{"rtol": 1e-8, "detour": d} for d in (0.5, 2.0)],
    quick=[{"rtol": r} for r in _rtols(4, 8)],
    large=[{"rtol": r} for r in _rtols(4, 6, 8, 10)],
    cost=batch_cost,
    two_threads=[{"rtol": 1e-8}],
))

register(Method(
    "ni columns", "package",
    f"near_interface {version('near_interface')}: six_pairs(method='columns')",
    columns,
    sweep=[{"p": p, "order": 16} for p in range(6)] + [{"p": 0, "order": o} for o in (24, 32)],
    quick=[{"p": p, "order": 16} for p in (0, 2)],
    large=[{"p": p, "order": 16} for p in range(4)] + [{"p": 0, "order": 32}],
    cost=columns_cost, cost_unit="nodes/column",
    two_threads=[{"p": 2, "order": 16}],
))

register(Method(
    "ni fast", "package", f"near_interface {version('near_interface')}: six_fast",
    fast,
    sweep=[{"rtol": r} for r in _rtols(4, 6, 8, 10, 12)],
    quick=[{"rtol": r} for r in _rtols(6, 8)],
    cost=fast_cost,
    two_threads=[{"rtol": 1e-8}],
))

register(Method(
    "ni fast columns", "package",
    f"near_interface {version('near_interface')}: _fast.fast_six_columns",
    fast_columns,
    sweep=[{"rtol": r} for r in _rtols(6, 8, 10)],
    quick=[{"rtol": 1e-8}],
    two_threads=[{"rtol": 1e-8}],
    cost=lambda *pairs, **settings: np.nan,   # its rule's nodes are not exposed
))

register(Method(
    "ni planner", "package",
    f"near_interface {version('near_interface')}: six_pairs(method='fast')",
    planner,
    sweep=[{"rtol": r} for r in _rtols(6, 8, 10)],
    quick=[{"rtol": 1e-8}],
    two_threads=[{"rtol": 1e-8}],
    cost=lambda *pairs, **settings: np.nan,   # routes differ per pair
))

register(Method(
    "DLF", "peer", f"libdlf {version('libdlf')} filters, standard DLF",
    dlf,
    sweep=[{"filter": f} for f in ("key_101_2009", "key_201_2009", "key_401_2009",
                                   "anderson_801_1982", "wer_201_2018", "wer_2001_2018")],
    quick=[{"filter": "key_201_2009"}],
    notes=["cannot evaluate rho = 0 (the abscissae b_i / rho): those pairs are left out"],
))

register(Method(
    "QWE", "peer", f"empymod {version('empymod')}: empymod.transform.qwe",
    qwe,
    sweep=[{"rtol": r, "nquad": 51} for r in _rtols(4, 6, 8, 10, 12)]
    + [{"rtol": 1e-8, "nquad": n} for n in (11, 21)],
    quick=[{"rtol": 1e-8, "nquad": 51}],
    notes=["cannot evaluate rho = 0 (intervals between zeros of J0(lam rho)): left out",
           "qwe returns 0 for a value that passes its convergence test at the first check "
           "(after the third interval), which happens where the integrand has died out by "
           "then (small rho, large separation): such values count with their error of 1"],
))

register(Method(
    "Ogata", "peer", f"hankel {version('hankel')}: HankelTransform(nu=0)",
    ogata,
    sweep=[{"h": h} for h in (0.1, 0.05, 0.02, 0.01, 0.005, 0.002)],
    quick=[{"h": 0.05}],
))

register(Method(
    "quad", "peer", f"scipy {scipy.__version__}: scipy.integrate.quad",
    quad,
    sweep=[{"epsrel": r} for r in _rtols(4, 6, 8, 10)],
    quick=[{"epsrel": 1e-6}],
    large=[{"epsrel": r} for r in _rtols(6, 10)],
    max_pairs=60,
))
