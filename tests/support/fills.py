"""Fills of pairs (rho, z, zp) that several test files evaluate."""

import numpy as np

TWO_PI = 2 * np.pi
# k_p = 2 pi over wet ground (relative permittivity 12 - 3i): the boxes' fills
WET = (TWO_PI, TWO_PI * np.sqrt(12 - 3j))


def mixed_pairs(n, seed):
    """Log-uniform rho and separations, with some rho = 0 and some z = zp = 0."""
    rng = np.random.default_rng(seed)
    rho = 10.0 ** rng.uniform(-3, 2, n)
    z = 10.0 ** rng.uniform(-3, 1, n)
    zp = -(10.0 ** rng.uniform(-3, 1, n))
    rho[::7] = 0.0
    z[3::7] = 0.0
    zp[3::7] = 0.0
    return rho, z, zp


# ------------------------------------------------------------ wires

def points(p, q, segments, gauss=1):
    """Points along the straight wire p -> q: segment midpoints, or `gauss`
    Gauss-Legendre points per segment."""
    x = np.polynomial.legendre.leggauss(gauss)[0] if gauss > 1 else np.zeros(1)
    t = ((np.arange(segments)[:, None] + 0.5 + 0.5 * x) / segments).ravel()
    return np.asarray(p) + t[:, None] * (np.subtract(q, p))


def wires(a, b):
    """(rho, z, zp) of every pair of a point of a (above) and one of b (below)."""
    i, j = np.meshgrid(np.arange(len(a)), np.arange(len(b)), indexing="ij")
    d = a[i.ravel()] - b[j.ravel()]
    return np.hypot(d[:, 0], d[:, 1]), a[i.ravel(), 2], b[j.ravel(), 2]


ABOVE = ([0.0, 0.0, 0.1], [0.15, 0.05, 0.3])
BELOW = ([0.8, 0.1, -0.1], [0.95, -0.05, -0.3])
FILLS = {
    # two inclined wires, 40 x 40 segment midpoints: one box of 1,600 triples
    "inclined": lambda: wires(points(*ABOVE, 40), points(*BELOW, 40)),
    # the same wires as 10 segments with 4 Gauss points each
    "galerkin": lambda: wires(points(*ABOVE, 10, 4), points(*BELOW, 10, 4)),
    # a horizontal wire above an inclined one: every triple shares z, each
    # height pair has 40 rho (too few for a table); the box is flat in z
    "shared z": lambda: wires(points([0.0, 0.0, 0.2], [0.15, 0.05, 0.2], 40),
                              points(*BELOW, 40)),
}


# ------------------------------------------------------------ the planner's routes

def fill(*parts):
    """The pairs of several (rho, z, zp) parts, concatenated and shuffled."""
    rho, z, zp = (np.concatenate([np.broadcast_to(p[k], np.shape(p[0])) for p in parts])
                  for k in range(3))
    order = np.random.default_rng(4).permutation(len(rho))
    return rho[order], z[order], zp[order]


def vertical(rho=0.5):
    """A column: one rho, a 4 x 4 grid of heights (16 members)."""
    z, zp = np.meshgrid([0.05, 0.2, 0.4, 0.8], [-0.02, -0.1, -0.25, -0.4], indexing="ij")
    return np.full(16, rho), z.ravel(), zp.ravel()


def crossing(lo=0.3, hi=1.1, n=80, z=0.3, zp=-0.2):
    """One height pair over n distinct rho in [lo, hi] (one table piece)."""
    return np.geomspace(lo, hi, n), z, zp


def tilted(n=20):
    """Every triple distinct, heights included: per pair."""
    t = np.linspace(0.1, 1.0, n)
    return 0.2 + t, 0.05 + 0.3 * t, -0.05 - 0.2 * t


def repeated():
    """Three triples, each five times."""
    return np.repeat([0.7, 1.3, 0.0], 5), np.repeat([0.1, 0.3, 0.5], 5), -0.15


# ------------------------------------------------------------ distributed fills

def two_wires(n_a=40, n_b=30, seed=3):
    """Pairs of a slanted wire above the ground and a buried one, shuffled, some repeated.

    Segment centres lie on a grid of 1/64 along x, so equal horizontal
    offsets give bit-equal rho and the pairs fall into columns of many
    members at different heights.
    """
    xa = (np.arange(n_a) + 0.5) / 64
    za = 0.05 + 0.6 * np.arange(n_a) / n_a
    xb = (np.arange(n_b) + 3.5) / 64
    dx = np.subtract.outer(xa, xb).ravel()
    rho = np.hypot(dx, 0.25)
    z = np.repeat(za, n_b)
    zp = np.full(rho.shape, -0.3)
    rng = np.random.default_rng(seed)
    pick = rng.permutation(np.concatenate([np.arange(len(rho)), rng.integers(0, len(rho), 300)]))
    return rho[pick], z[pick], zp[pick]


def every_route():
    """A shuffled fill that takes every route of the fast method: three
    columns, two tabled height pairs (one of several pieces), a box (two
    inclined wires), per pair, duplicates."""
    return fill(vertical(0.5), vertical(0.9), vertical(1.7), crossing(0.05, 3.0, 300),
                crossing(z=0.1, zp=-0.4), tilted(), repeated(),
                wires(points(*ABOVE, 40), points(*BELOW, 40)))
