"""The three point sets: canonical cases, random triples and a wire fill.

A set is a list of groups, one per pair of media: (label, k_p, k_m, pairs),
pairs an (n, 3) array of (rho, z, zp). Lengths are in units of 1/k_p except
in the fill, which is in wavelengths (k_p = 2 pi).
"""

import numpy as np

# (label, k_p, k_m, depth scale): the source depths of the canonical template
# are multiplied by the depth scale, so that the deepest one stays within a
# few skin depths 1/|Im k_m| of the very lossy ground (deeper ones underflow).
MEDIA = [
    ("moderate loss", 1.0, 3 - 0.5j, 1.0),
    ("low loss", 1.0, 2 - 0.01j, 1.0),
    ("very lossy", 1.0, 141 - 141j, 0.01),
    ("high contrast", 1.0, 30 - 5j, 0.2),
]

# (rho, z, zp) in units of 1/k_p, zp before the depth scale.
CANONICAL_TEMPLATE = [
    (0.0, 0.5, -0.5),     # rho = 0
    (0.0, 0.0, -1.0),     # rho = 0 on the plane z = 0
    (0.5, 0.0, 0.0),      # on the interface
    (20.0, 0.0, 0.0),     # on the interface, large k rho
    (0.02, 0.01, -0.01),  # close pair
    (1.0, 0.3, -0.4),
    (10.0, 0.5, -0.2),
    (100.0, 0.2, -0.1),   # large k rho
    (300.0, 0.1, -0.05),  # largest k rho
    (1.0, 5.0, -2.0),     # large vertical separation
    (2.0, 0.0, -10.0),    # deep source
]


def canonical():
    return [(label, k_p, k_m, np.array([(r, z, zp * depth) for r, z, zp in CANONICAL_TEMPLATE]))
            for label, k_p, k_m, depth in MEDIA]


def random_triples(n=2000, seed=20240611):
    """n triples spread over the four media: rho log-uniform from 1e-2 to
    300 or 2000 / |k_m|, whichever is smaller (beyond, a single pair costs the
    package's batch entry a quarter of a second and more, which would take
    the run past its time budget; the canonical set goes there), and
    separation s = z - zp log-uniform in [1e-3, 10], split at a uniform
    fraction; the source depth is capped at 20 skin depths (deeper rows
    underflow)."""
    rng = np.random.default_rng(seed)
    groups = []
    for i, (label, k_p, k_m, _) in enumerate(MEDIA):
        m = n // len(MEDIA) + (i < n % len(MEDIA))
        rho = 10 ** rng.uniform(-2, np.log10(min(300, 2000 / abs(k_m))), m)
        s = 10 ** rng.uniform(-3, 1, m)
        u = rng.uniform(0, 1, m)
        z = s * u
        zp = -np.minimum(s * (1 - u), 20 / abs(k_m.imag))
        groups.append((label, k_p, k_m, np.column_stack([rho, z, zp])))
    return groups


FILL_K_P, FILL_K_M = 2 * np.pi, 2 * np.pi * (3 - 0.5j)


def wire_fill(n_above=50, n_buried=100):
    """All pairs between a vertical wire above the ground (segments from 0.02 to
    0.52 wavelengths high at the origin) and an inclined buried wire (from
    (0.1, 0.2, -0.02) to (2.1, 0.2, -0.3) wavelengths): every buried segment is
    one distance rho from the vertical wire, so the fill has n_buried columns
    of n_above members, and all its (rho, z, zp) are distinct."""
    z = 0.02 + (np.arange(n_above) + 0.5) * 0.5 / n_above
    t = (np.arange(n_buried) + 0.5) / n_buried
    x, zp = 0.1 + 2.0 * t, -0.02 - 0.28 * t
    rho = np.hypot(x, 0.2)
    pairs = np.column_stack([np.repeat(rho, n_above), np.tile(z, n_buried),
                             np.repeat(zp, n_above)])
    return [("wire fill", FILL_K_P, FILL_K_M, pairs)]
