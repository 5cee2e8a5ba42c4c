"""The box route of the fill planner: tensor Chebyshev interpolants over boxes
of (rho, z, zp), for triples that share neither a rho nor a height pair
(inclined wires, several quadrature points per segment).

Plan (from the triples alone): the bounding box of the candidate triples is
cut in halves, along the axis that most exceeds its limit, until every box is
admissible (see `_worst_axis`); a box with fewer than `BOX_MIN_PAIRS` triples
is not cut further and its triples go per pair, since its nodes would cost
more than they save.

Build (per box, from the engine's column entry): the function interpolated is
f = values / phase, the phase e^(i k_m zp - i k_p sqrt(rho^2 + z^2)) taking
out the decay and oscillation in the lower medium and the far field's phase
above. Nodes are Chebyshev-Lobatto points in (u, z, zp), u = asinh(rho / s)
with s the box's smallest separation z - zp: log rho where rho >> s, rho / s
where rho << s, so that the singularities at rho = +-i (z - zp) stay pi/2 off
the real u axis. One column per rho node, its members the (z, zp) grid:
1. pilots: the two end columns on a `BOX_PILOT`^2 height grid (`BOX_LEVELS[-1]`
   along an axis whose last coefficients are still too large) fix the number
   of z and zp nodes: the fewest whose last two coefficients lie below the
   target (the ends are evaluated again on that grid unless it is nested in
   the pilots');
2. rho: levels of `BOX_LEVELS` columns, each holding the last, until the last
   two coefficients along rho lie below the target too;
3. the coefficients are cut back per axis as far as the dropped ones sum to
   less than the target (the evaluation costs the product of the kept
   counts), and the box is checked at `BOX_CHECKS` random members against the
   engine.
The target is `BOX_SAFETY` rtol times the smaller values of the pilots
(their `BOX_QUANTILE` quantile per component).

Errors: per component, the box's estimate in f is the last two coefficients
along each axis, the dropped ones and the nodes' own estimates, summed; times
|phase| it is a row's estimate. A box whose check misses by more than that
estimate plus the engine's, or that needs more nodes than the last level,
fails and its triples go per pair; so does each triple whose estimate exceeds
rtol of its own values (a component near one of its zeros).

Everything is decided from the triples and the media (the checks' seed is
fixed per box), so rows do not depend on the thread count, on the caller's
order or on which other boxes are evaluated with it.
Lengths are in the caller's unit, wavenumbers in its inverse.
"""

from __future__ import annotations

import dataclasses
import functools

import numpy as np

from near_interface._fast import (fast_box_series, fast_six_columns, fast_six_pairs,
                                  relative_floor, rtol_range)

# A box costs as much as 300 to 500 pairs on the engine (its columns, about
# 20, each with the engine on its corners; measured at rtol 1e-8 on wet
# ground and sea water, bench_boxes.py): from this many triples it is at least
# 2x cheaper than the engine per pair.
BOX_MIN_PAIRS = 1000
# Admissible box: its extent in u = asinh(rho / s) at most log(BOX_RATIO) ...
BOX_RATIO = 2.0
# ... and in rho at most this many wavelengths 2 pi / k_p of the upper medium;
BOX_WAVELENGTHS = 0.5
# its extent in z and in zp at most this many wavelengths, and at most
# BOX_HEIGHT_REACH times the box's smallest distance sqrt(rho^2 + (z - zp)^2),
# which keeps the singularity at that distance outside the nodes' reach.
BOX_HEIGHT_WAVELENGTHS = 1.5
BOX_HEIGHT_REACH = 3.0
# Nested Chebyshev-Lobatto levels per axis (2^k + 1 nodes: each level holds
# the last), and the pilots' first height grid.
BOX_LEVELS = (5, 9, 17, 33)
BOX_PILOT = 17
# Random members checked per box against the engine at the tighter tolerance.
BOX_CHECKS = 4
BOX_SEED = 20261216
# The box aims at this fraction of rtol of its smaller values, and the nodes
# and checks are evaluated this much tighter than rtol (but not beyond 1e-14).
BOX_SAFETY = 0.1
BOX_TIGHTER = 1e-3
BOX_QUANTILE = 0.05
# Components below this fraction of a row's largest are judged against that
# floor, as the engine does.
FLOOR = relative_floor


@dataclasses.dataclass(frozen=True)
class Box:
    """A box of the plan: its triples (indices, ascending) and their bounding
    box, lo = (rho, z, zp) smallest and hi largest."""

    members: np.ndarray
    lo: tuple[float, float, float]
    hi: tuple[float, float, float]

    @property
    def separation(self) -> float:
        """The smallest z - zp, the scale of u = asinh(rho / s) (but at least
        1e-9 of the largest rho, which keeps u finite on the interface)."""
        return max(self.lo[1] - self.hi[2], 1e-9 * self.hi[0])

    def u(self, rho):
        """The coordinate the rho nodes are even in: asinh(rho / s)."""
        return np.arcsinh(np.asarray(rho) / self.separation)

    def span(self, axis):
        """The box along axis (0: rho, 1: z, 2: zp) in the nodes' coordinate:
        u for rho, the heights themselves."""
        if axis == 0:
            return self.u(self.lo[0]), self.u(self.hi[0])
        return self.lo[axis], self.hi[axis]

    def nodes(self, axis, n):
        """n Chebyshev-Lobatto nodes along axis, from the top end down; one
        node where the box is flat along it."""
        if n == 1:
            return np.array([self.lo[axis]])
        a, b = self.span(axis)
        x = (a + b) / 2 + (b - a) / 2 * _lobatto(n)
        return self.separation * np.sinh(x) if axis == 0 else x

    def unit(self, rho, z, zp):
        """The triples' coordinates on [-1, 1]^3, shape (n, 3); clipped, so
        rounding never extrapolates, and 0 along a flat axis."""
        t = np.empty((len(rho), 3))
        for axis, x in enumerate((self.u(rho), z, zp)):
            a, b = self.span(axis)
            t[:, axis] = np.clip(2 * (x - a) / (b - a) - 1, -1, 1) if b > a else 0.0
        return t

    def phase(self, k_p, k_m, rho, z, zp):
        """e^(i k_m zp - i k_p sqrt(rho^2 + z^2)), divided by its value at the
        box's largest zp and smallest rho and z, so that its modulus stays at
        most 1."""
        r0 = np.hypot(self.lo[0], self.lo[1])
        return np.exp(1j * k_m * (zp - self.hi[2]) - 1j * k_p * (np.hypot(rho, z) - r0))


def plan_boxes(k_p, rho, z, zp, candidates):
    """Admissible boxes of at least BOX_MIN_PAIRS of the `candidates` (indices
    of distinct triples with rho > 0 that the engine accepts); the rest go per
    pair."""
    boxes, stack = [], [candidates]
    while stack:
        idx = stack.pop()
        if len(idx) < BOX_MIN_PAIRS:
            continue
        pts = (rho[idx], z[idx], zp[idx])
        box = Box(idx, tuple(float(p.min()) for p in pts), tuple(float(p.max()) for p in pts))
        axis = _worst_axis(k_p, box)
        if axis is None:
            boxes.append(box)
            continue
        middle = sum(box.span(axis)) / 2
        cut = box.separation * np.sinh(middle) if axis == 0 else middle
        below = pts[axis] <= cut
        if below.all() or not below.any():  # adjacent floats: cannot be cut
            continue
        stack += [idx[~below], idx[below]]
    return boxes


def _worst_axis(k_p, box):
    """The axis that most exceeds its limit, or None if the box is admissible."""
    wavelength = 2 * np.pi / k_p
    (r0, z0, p0), (r1, z1, p1) = box.lo, box.hi
    reach = min(BOX_HEIGHT_WAVELENGTHS * wavelength, BOX_HEIGHT_REACH * np.hypot(r0, z0 - p1))
    u0, u1 = box.span(0)
    over = [max((u1 - u0) / np.log(BOX_RATIO),
                (r1 - r0) / (BOX_WAVELENGTHS * wavelength)),
            (z1 - z0) / reach if z1 > z0 else 0.0,
            (p1 - p0) / reach if p1 > p0 else 0.0]
    axis = int(np.argmax(over))
    return axis if over[axis] > 1 else None


def box_nodes(k_p, k_m, rho, z, zp, rtol, placement="across"):
    """The engine's column entry on one column per rho, members the z x zp
    grid (a hook for the tests): values and errors, shape (rho, z, zp, 6)."""
    zz, pp = np.meshgrid(z, zp, indexing="ij")
    n = zz.size
    vals, errs = fast_six_columns(k_p, k_m, rho, np.arange(len(rho) + 1) * n,
                                  np.tile(zz.ravel(), len(rho)), np.tile(pp.ravel(), len(rho)),
                                  rtol, 0, placement=placement)
    shape = (len(rho), len(z), len(zp), 6)
    return vals.reshape(shape), errs.reshape(shape)


def fill_boxes(k_p, k_m, boxes, rho, z, zp, rtol, vals, errs, placement="across"):
    """Build, check and evaluate every box of the engine's `placement`; write
    the rows of the triples it keeps into vals and errs. Returns which boxes
    passed, and for each the mask of its members kept (those not kept go per
    pair)."""
    passed, kept = [], []
    for box in boxes:
        m = box.members
        rows = box_rows(k_p, k_m, box, rho[m], z[m], zp[m], rtol, placement)
        passed.append(rows is not None)
        if rows is None:
            kept.append(np.zeros(len(box.members), bool))
            continue
        v, e, ok = rows
        vals[box.members[ok]] = v[ok]
        errs[box.members[ok]] = e[ok]
        kept.append(ok)
    return np.array(passed, bool), kept


def box_rows(k_p, k_m, box, rho, z, zp, rtol, placement="across"):
    """Values, errors and the kept mask of a box's members, whose triples are
    rho, z and zp (in the members' order), or None if the box fails: the
    route's unit of work, which needs nothing but the box and its triples."""
    table = _build(k_p, k_m, box, rtol, placement)
    if table is None:
        return None
    coeffs, estimate = table
    phase = box.phase(k_p, k_m, rho, z, zp)
    rng = np.random.default_rng([BOX_SEED, len(rho)])
    check = rng.choice(len(rho), BOX_CHECKS, replace=False)
    ref, ref_err = fast_six_pairs(k_p, k_m, rho[check], z[check], zp[check],
                                  max(rtol * BOX_TIGHTER, rtol_range[0]), placement=placement)
    f = fast_box_series(coeffs, box.unit(rho, z, zp), placement=placement)
    miss = np.abs(f[check] * phase[check, None] - ref)
    # Negated, so that a NaN miss fails the box.
    if not (miss <= estimate * np.abs(phase[check, None]) + ref_err).all():
        return None
    # the estimate relative to each row: the phase cancels
    ok = (estimate <= rtol * scales(f)).all(axis=1)
    return f * phase[:, None], estimate * np.abs(phase)[:, None], ok


def _build(k_p, k_m, box, rtol, placement):
    """The box's truncated Chebyshev coefficients of f and its error estimate
    in f per component, or None if the nodes do not resolve it."""
    tight = max(rtol * BOX_TIGHTER, rtol_range[0])
    flat = [box.lo[a] == box.hi[a] for a in range(3)]

    def f_at(rho_nodes, z_nodes, zp_nodes):
        """f at the grid, and the largest estimate of its error per component."""
        v, e = box_nodes(k_p, k_m, rho_nodes, z_nodes, zp_nodes, tight, placement)
        ph = box.phase(k_p, k_m, rho_nodes[:, None, None], z_nodes[None, :, None],
                       zp_nodes[None, None, :])[..., None]
        # a phase that underflows gives non-finite f, and the box fails
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            return v / ph, (e / np.abs(ph)).reshape(-1, 6).max(axis=0)

    # 1. pilots at both rho ends fix the height grid.
    top = BOX_LEVELS[-1]
    grid = [1 if flat[a] else BOX_PILOT for a in (1, 2)]
    rho_nodes = box.nodes(0, 1 if flat[0] else top)
    ends = rho_nodes[[0, -1]] if not flat[0] else rho_nodes
    while True:
        pilots, node_err = f_at(ends, box.nodes(1, grid[0]), box.nodes(2, grid[1]))
        if not np.isfinite(pilots).all():
            return None
        target = BOX_SAFETY * rtol * np.quantile(scales(pilots).reshape(-1, 6),
                                                 BOX_QUANTILE, axis=0)
        counts = [_count(_coefficients(pilots, a), a, target) for a in (1, 2)]
        short = [i for i in (0, 1) if counts[i] is None]
        if not short:
            break
        if any(grid[i] == top for i in short):
            return None
        for i in short:
            grid[i] = top
    z_nodes, zp_nodes = box.nodes(1, counts[0]), box.nodes(2, counts[1])
    picks = [_nested(g, n) for g, n in zip(grid, counts)]
    if picks[0] is not None and picks[1] is not None:
        pilots = pilots[:, picks[0]][:, :, picks[1]]
    else:
        pilots, err = f_at(ends, z_nodes, zp_nodes)
        node_err = np.maximum(node_err, err)

    # 2. rho levels, each holding the last; the pilots are the ends of all.
    # f holds the top level's nodes, those of level n every (top - 1)/(n - 1).
    if flat[0]:
        f = pilots
    else:
        f = np.empty((top,) + pilots.shape[1:], complex)
        f[[0, -1]] = pilots
        have = np.zeros(top, bool)
        have[[0, -1]] = True
        for n in BOX_LEVELS:
            step = (top - 1) // (n - 1)
            fresh = np.flatnonzero(~have[::step]) * step
            f[fresh], err = f_at(rho_nodes[fresh], z_nodes, zp_nodes)
            node_err = np.maximum(node_err, err)
            have[fresh] = True
            if not np.isfinite(f[fresh]).all():
                return None
            last = np.abs(_coefficients(f[::step], 0, last=2)).reshape(-1, 6).max(axis=0)
            if (last <= target).all():
                f = f[::step]
                break
        else:
            return None

    # 3. coefficients, estimate, and the cut to what the target needs.
    c = f
    for a in range(3):
        c = _coefficients(c, a)
    tail = sum(t for t in (_tail(c, a) for a in range(3)) if t is not None)
    c, dropped = _truncate(c, target)
    return c, tail + dropped + node_err


def scales(v):
    """max(|v_c|, FLOOR max_c' |v_c'|), the rows' components along the last
    axis: what an error of component c is measured against."""
    mag = np.abs(v)
    return np.maximum(mag, FLOOR * mag.max(axis=-1, initial=0.0, keepdims=True))


def _lobatto(n):
    return np.cos(np.pi * np.arange(n) / (n - 1))


@functools.cache
def _dct_matrix(n):
    """Chebyshev coefficients from values at n Lobatto nodes (a DCT-I)."""
    if n == 1:
        return np.ones((1, 1))
    m = n - 1
    k = np.arange(n)
    d = np.cos(np.pi * np.outer(k, k) / m) * 2 / m
    d[:, [0, m]] /= 2
    d[[0, m]] /= 2
    return d


def _coefficients(f, axis, last=None):
    """f's values at Lobatto nodes along axis turned into Chebyshev
    coefficients along it (only the last `last` of them if given); f is
    complex, of shape (n0, n1, n2, 6)."""
    d = _dct_matrix(f.shape[axis])
    if last is not None:
        d = d[-last:]
    # One real product on (re, im) pairs, a quarter of the complex one's
    # work, with the axis in the middle of a contiguous block (no transpose).
    # einsum, not BLAS: a multithreaded BLAS product rounds differently from a
    # single-threaded one, and the rows must not depend on the process's BLAS
    # threads (a cluster's workers run one, a single process as many as cores).
    n0, n1, n2 = f.shape[:3]
    block = [(1, n0, -1), (n0, n1, -1), (n0 * n1, n2, -1)][axis]
    c = np.einsum("ij,bjk->bik", d, f.view(float).reshape(block))
    shape = [n0, n1, n2, 6]
    shape[axis] = len(d)
    return c.reshape(shape[:3] + [12]).view(complex)


def _tail(c, axis):
    """Per component, the largest of the last two coefficients along axis
    (None along an axis of fewer than three)."""
    if c.shape[axis] < 3:
        return None
    return np.abs(np.moveaxis(c, axis, 0)[-2:]).reshape(-1, 6).max(axis=0)


def _count(c, axis, target):
    """The fewest nodes (at least 3) along axis whose interpolant's last two
    coefficients, and all beyond, lie below target; 1 along a flat axis;
    None if c's own last two do not."""
    n = c.shape[axis]
    if n == 1:
        return 1
    mags = np.abs(np.moveaxis(c, axis, 0)).reshape(n, -1, 6).max(axis=1)
    above = np.flatnonzero((mags > target).any(axis=1))
    if len(above) and above[-1] >= n - 2:
        return None
    return max(3, above[-1] + 3 if len(above) else 3)


def _nested(grid, n):
    """Indices of n Lobatto nodes among `grid` of them, or None if they are
    not a subset."""
    if n == 1:
        return np.zeros(1, np.int64)
    step, rest = divmod(grid - 1, n - 1)
    return None if rest else np.arange(0, grid, step)


def _truncate(c, budget):
    """c cut back to the smallest leading block, per axis, whose dropped
    coefficients sum to at most budget per component; and that sum."""
    keep = list(c.shape[:3])
    total = np.abs(c).cumsum(0).cumsum(1).cumsum(2)

    def dropped(k):
        return total[-1, -1, -1] - total[k[0] - 1, k[1] - 1, k[2] - 1]

    while True:
        # the cut that saves the most evaluation work, while the budget holds
        best = None
        for a in range(3):
            k = keep.copy()
            k[a] -= 1
            if k[a] >= 1 and (dropped(k) <= budget).all():
                if best is None or keep[a] < keep[best[0]]:
                    best = (a, k)
        if best is None:
            return c[:keep[0], :keep[1], :keep[2]], dropped(keep)
        keep = best[1]
