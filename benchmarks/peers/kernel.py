"""The six-component kernel in NumPy, the one integrand every peer integrates.

For wavenumbers k_p (real, upper medium) and k_m (Im k_m < 0, lower medium),
heights z >= 0 >= zp and g = gamma(lam, k) = (lam^2 - k^2)^(1/2):

    E = exp(g_m zp - g_p z),  D = k_p^2 g_m + k_m^2 g_p,
    K0 = 2 lam E / (g_p + g_m),  K1 = 2 lam E / D,  K2 = (g_p - g_m) K1,
    K3 = -g_p K2,  K4 = -g_p g_m K1,  K5 = g_m K2.

gamma is the product of two principal roots, sqrt(i (k + lam)) sqrt(-i (lam - k)),
the package's branch: i sqrt(k^2 - lam^2) for real 0 <= lam < k, the root with
Re > 0 beyond, and cuts running straight down from k (and up from -k), so that
a path may leave the real axis anywhere to the right of Re k_m.
"""

import numpy as np


def gamma(lam, k):
    """Vertical wavenumber (1/length) on the package's branch; lam may be complex."""
    return np.sqrt(1j * (k + lam)) * np.sqrt(-1j * (lam - k))


def six_kernel(lam, k_p, k_m, z, zp):
    """K_0..K_5 at lam (1/length), broadcast against z and zp: shape (6, *broadcast)."""
    lam = np.asarray(lam, dtype=complex)
    g_p, g_m = gamma(lam, k_p), gamma(lam, k_m)
    e = 2 * lam * np.exp(g_m * zp - g_p * z)
    k1 = e / (k_p * k_p * g_m + k_m * k_m * g_p)
    k2 = (g_p - g_m) * k1
    return np.stack([e / (g_p + g_m), k1, k2, -g_p * k2, -g_p * g_m * k1, g_m * k2])


class Kernel:
    """six_kernel for one pair of media, counting evaluations.

    One evaluation is one value of lam for one pair (all six components):
    ``kernel(lam, z, zp)`` adds the size of the broadcast of lam against z and
    zp to `evals`.
    """

    def __init__(self, k_p, k_m):
        self.k_p, self.k_m = float(k_p), complex(k_m)
        self.evals = 0

    def __call__(self, lam, z, zp):
        out = six_kernel(lam, self.k_p, self.k_m, z, zp)
        self.evals += out[0].size
        return out
