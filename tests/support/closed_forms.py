"""The six integrals in one medium (k_m = k_p = k), in closed form.

With k_m = k_p the Sommerfeld identity gives component 0 = G = exp(-ikR)/R,
R = sqrt(rho^2 + u^2), u = z - zp; component 1 = G / k^2; components 2, 3 and
5 vanish; component 4 = d^2/dz dzp of component 1 = -(1/k^2) d^2G/du^2.
"""

import numpy as np


def one_medium(k, rho, z, zp):
    """(n, 6) complex rows of the pairs (rho, z, zp), broadcast to 1-D."""
    rho, z, zp = np.broadcast_arrays(*(np.atleast_1d(np.asarray(a, float)) for a in (rho, z, zp)))
    u = z - zp
    R = np.hypot(rho, u)
    G = np.exp(-1j * k * R) / R
    d2G = G * ((-k * k + 2j * k / R + 2 / R**2) * u**2 / R**2 - (1j * k + 1 / R) * rho**2 / R**3)
    out = np.zeros((len(R), 6), dtype=complex)
    out[:, 0] = G
    out[:, 1] = G / k**2
    out[:, 4] = -d2G / k**2
    return out
